// zorv_cat's layer path against the plain driver: from the same random state
// (every memory of the emulator holding random bytes, the destination too),
// the layer path and the plain driver on the fast engine leave the same
// memories, registers, counters and destination bytes, including the pixels
// a read delivers past each row's end; the tabled and shifted rows agree
// with the output stage taken byte by byte; calls it cannot compute exactly
// go to the plain driver; and the checked mode stops a layer path that
// differs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "layers/accel/cat.h"
#include "layers/direct/cat_direct.h"
#include "params/cat_param.h"
#include "tests/layers/row_paths/row_driver_fixture.h"

namespace {

// Channels of both sources, the size, and make_cat_param's bytes: the two
// sources' extra right shifts and the exponent.
struct Case {
  int c1, c2, width, height, s0, s1, e;
};

std::string describe(const Case& c) {
  std::ostringstream o;
  o << c.c1 << "+" << c.c2 << " " << c.width << "x" << c.height << " shifts " << c.s0 << "/"
    << c.s1 << " e" << c.e;
  return o.str();
}

int groups(int channels) { return (channels + 7) / 8; }

// The network's joins (with fewer rows), odd widths whose reads deliver a
// pixel past the row, narrow ones that deliver four, a second source whose
// last group is partly filled, and scales that copy, shift right with
// rounding, or need the tables (a left shift that saturates, a block with
// exponent 9).
const Case kCases[] = {
    {16, 16, 104, 2, 0, 0, 7}, {32, 32, 52, 2, 0, 1, 7},   {64, 64, 26, 3, 0, 0, 7},
    {128, 128, 13, 4, 1, 0, 7}, {256, 128, 13, 2, 0, 0, 7}, {384, 128, 13, 2, 0, 1, 7},
    {8, 8, 1, 3, 0, 2, 7},     {8, 16, 3, 2, 3, 0, 7},     {16, 8, 7, 5, 7, 1, 7},
    {8, 12, 5, 2, 0, 1, 7},    {24, 8, 9, 2, 0, 0, 6},     {8, 8, 6, 3, 2, 1, 9},
    {8, 8, 511, 1, 1, 0, 7},
};

class CatLayerPathTest : public row_path_test::RowDriverTest {
 protected:
  // Random sources and destination, blocks by make_cat_param.
  void build(const Case& c) {
    case_ = c;
    stride_ = accel_test::stride_for(c.width, 8);
    src0_ = take(static_cast<std::size_t>(stride_) * groups(c.c1) * c.height);
    src1_ = take(static_cast<std::size_t>(stride_) * groups(c.c2) * c.height);
    dst_bytes_ = static_cast<std::size_t>(stride_) * (groups(c.c1) + groups(c.c2)) * c.height;
    dst_ = take(dst_bytes_);
    blocks_[0] = take(kvra::kBlockBytes);
    blocks_[1] = take(kvra::kBlockBytes);
    const uint8_t param[3] = {static_cast<uint8_t>(c.s0), static_cast<uint8_t>(c.s1),
                              static_cast<uint8_t>(c.e)};
    make_cat_param(param, blocks_, 127, -128);
  }

  void call() override {
    int w = case_.width, h = case_.height;
    zorv_cat(dst_, src0_, src1_, &w, &h, blocks_, case_.c1, w, h, case_.c2, w, h, 1, stride_);
  }

  kvra::accel::CatCall direct() const {
    return {dst_,
            {src0_, src1_},
            blocks_,
            case_.width,
            case_.height,
            {groups(case_.c1), groups(case_.c2)},
            stride_};
  }

  Case case_{};
  int8_t* src0_ = nullptr;
  int8_t* src1_ = nullptr;
  int8_t* blocks_[2] = {};
  int stride_ = 0;
};

TEST_P(CatLayerPathTest, LeavesWhatThePlainDriverLeaves) {
  for (const Case& c : kCases) {
    build(c);
    ASSERT_TRUE(kvra::accel::direct_cat_takes(direct())) << describe(c);
    expect_same_as_plain(describe(c));
    expect_same_as_plain(describe(c) + ", again from other bytes");
  }
}

TEST_P(CatLayerPathTest, RowsAgreeWithTheOutputStageByteByByte) {
  auto expect_reference = [&](const std::string& what) {
    const std::vector<int8_t> before = destination();
    kvra::accel::direct_cat_reference(direct());
    const std::vector<int8_t> reference = destination();
    std::memcpy(dst_, before.data(), dst_bytes_);
    kvra::accel::direct_cat(direct());
    EXPECT_EQ(destination(), reference) << what;
  };
  for (const Case& c : kCases) {
    build(c);
    expect_reference(describe(c));
  }
  // Diagonal blocks of random weights and biases with a bias scale: a table
  // for each lane.
  build({16, 8, 11, 3, 0, 0, 7});
  for (int8_t* block : blocks_) {
    for (int o = 0; o < 8; ++o) {
      block[9 * o] = static_cast<int8_t>(rnd_.range(-100, 100));
      block[64 + o] = static_cast<int8_t>(rnd_.range(-128, 127));
    }
    block[72 + 3] = 17;  // bias_scale
  }
  ASSERT_TRUE(kvra::accel::direct_cat_takes(direct()));
  expect_reference("random diagonal blocks");
  expect_same_as_plain("random diagonal blocks");
}

TEST_P(CatLayerPathTest, CallsItCannotComputeExactlyTakeThePlainDriver) {
  const Case c{16, 8, 6, 2, 0, 1, 7};
  build(c);
  blocks_[1][8 * 2 + 5] = 3;  // lane 5 into lane 2: not a copy of each lane
  EXPECT_FALSE(kvra::accel::direct_cat_takes(direct())) << "a weight off the diagonal";
  expect_same_as_plain("a weight off the diagonal");

  build(c);
  stride_ += 8;  // rows off 16 bytes: the plain transfers say so
  EXPECT_FALSE(kvra::accel::direct_cat_takes(direct())) << "unaligned rows";

  build({16, 8, 3, 2, 0, 1, 7});
  stride_ = 16;  // a read delivers four pixels: they would reach the next row
  EXPECT_FALSE(kvra::accel::direct_cat_takes(direct())) << "rows closer than a read";

  build(c);
  dst_ = src1_;  // over the second source
  EXPECT_FALSE(kvra::accel::direct_cat_takes(direct())) << "a destination over a source";

  build(c);
  blocks_[0] = dst_ + stride_;
  EXPECT_FALSE(kvra::accel::direct_cat_takes(direct())) << "a block inside the destination";

  build({8, 8, 512, 1, 0, 0, 7});
  EXPECT_FALSE(kvra::accel::direct_cat_takes(direct())) << "a run wider than the line buffer";
}

TEST_P(CatLayerPathTest, CountsAreThePlainDriversOnEveryShape) {
  for (const int c1 : {8, 24})
    for (int h = 1; h <= 5; h += 2)
      for (int w = 1; w <= 10; w += 3) {
        build({c1, 16, w, h, 0, 1, 7});
        expect_counts(kvra::accel::plain_cat_counts(direct()), describe(case_));
      }
}

TEST_P(CatLayerPathTest, CheckedModeComparesAndStopsALayerPathThatDiffers) {
  build({16, 16, 13, 3, 0, 1, 7});
  expect_checked_mode_stops("zorv_cat", kvra::accel::cat_destination_of(direct()));
}

KVRA_ROW_PATH_SETS(CatLayerPathTest);

}  // namespace
