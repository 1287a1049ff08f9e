// zorv_add_clip's layer path against the plain driver from random states
// (the pixels a read delivers past each row's end included), its AVX2 rows
// and tables against the stages byte by byte, its fallbacks, its counts and
// the checked mode's stop.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "layers/accel/add.h"
#include "layers/direct/add_direct.h"
#include "params/add_param.h"
#include "tests/layers/row_paths/row_driver_fixture.h"

namespace {

// Channels, size, make_add_param's bytes (the operands' shifts and the
// output's), and the clamps.
struct Case {
  int channels, width, height, s0, s1, s2, hi, lo;
};

std::string describe(const Case& c) {
  std::ostringstream o;
  o << c.channels << " channels " << c.width << "x" << c.height << " shifts " << c.s0 << "/"
    << c.s1 << "/" << c.s2 << " clamp " << c.lo << ".." << c.hi;
  return o.str();
}

// The network's sums (with fewer rows), odd widths, narrow maps whose reads
// deliver four pixels, fewer channels than a group and a last group partly
// filled, clamps that cut, and a first operand scaled by almost four (its
// requantisation is no longer the byte itself: the tables).
const Case kCases[] = {
    {16, 104, 2, 0, 0, 7, 127, -128}, {32, 52, 2, 1, 0, 7, 127, -128},
    {32, 52, 1, 2, 1, 7, 127, 0},     {64, 26, 3, 1, 1, 7, 127, -128},
    {64, 13, 2, 0, 0, 7, 100, -20},   {8, 1, 3, 0, 0, 7, 127, -128},
    {3, 7, 2, 0, 2, 7, 127, -128},    {12, 5, 2, 0, 1, 7, 60, -60},
    {8, 511, 1, 0, 0, 7, 127, -128},  {16, 9, 2, 0, 0, 5, 127, -128},
};

class AddLayerPathTest : public row_path_test::RowDriverTest {
 protected:
  void build(const Case& c) {
    case_ = c;
    lanes_ = c.channels < 8 ? c.channels : 8;
    stride_ = accel_test::stride_for(c.width, c.channels);
    dst_bytes_ = static_cast<std::size_t>(stride_) * ((c.channels + 7) / 8) * c.height;
    src_ = take(dst_bytes_);
    addend_ = take(dst_bytes_);
    dst_ = take(dst_bytes_);
    block_ = take(kvra::kBlockBytes);
    const uint8_t param[3] = {static_cast<uint8_t>(c.s0), static_cast<uint8_t>(c.s1),
                              static_cast<uint8_t>(c.s2)};
    make_add_param(param, &block_, c.hi, c.lo);
  }

  void call() override {
    int w = case_.width, h = case_.height;
    zorv_add_clip(dst_, src_, addend_, &w, &h, &block_, case_.channels, stride_);
  }

  kvra::accel::AddCall direct() const {
    return {dst_, src_, addend_, block_, case_.width, case_.height, (case_.channels + 7) / 8,
            lanes_, stride_};
  }

  Case case_{};
  int lanes_ = 0;
  int stride_ = 0;
  int8_t* src_ = nullptr;
  int8_t* addend_ = nullptr;
  int8_t* block_ = nullptr;
};

TEST_P(AddLayerPathTest, LeavesWhatThePlainDriverLeaves) {
  for (const Case& c : kCases) {
    build(c);
    ASSERT_TRUE(kvra::accel::direct_add_takes(direct())) << describe(c);
    expect_same_as_plain(describe(c));
    expect_same_as_plain(describe(c) + ", again from other bytes");
  }
}

TEST_P(AddLayerPathTest, RowsAgreeWithTheStagesByteByByte) {
  auto expect_reference = [&](const std::string& what) {
    const std::vector<int8_t> before = destination();
    kvra::accel::direct_add_reference(direct());
    const std::vector<int8_t> reference = destination();
    std::memcpy(dst_, before.data(), dst_bytes_);
    kvra::accel::direct_add(direct());
    EXPECT_EQ(destination(), reference) << what;
  };
  for (const Case& c : kCases) {
    build(c);
    expect_reference(describe(c));
  }
  // Extreme scales: both operands at 255, so the sums reach the 16-bit
  // pack's limits before the clamps.
  build({16, 21, 2, 0, 0, 7, 127, -128});
  block_[72 + 4] = static_cast<int8_t>(255);
  block_[72 + 5] = static_cast<int8_t>(255);
  expect_reference("out and add scales of 255");
  expect_same_as_plain("out and add scales of 255");
  // A diagonal block of random weights and biases: a table for each lane.
  build({8, 17, 2, 0, 0, 7, 127, -128});
  for (int o = 0; o < 8; ++o) {
    block_[9 * o] = static_cast<int8_t>(rnd_.range(-100, 100));
    block_[64 + o] = static_cast<int8_t>(rnd_.range(-128, 127));
  }
  ASSERT_TRUE(kvra::accel::direct_add_takes(direct()));
  expect_reference("random diagonal block");
  expect_same_as_plain("random diagonal block");
}

TEST_P(AddLayerPathTest, CallsItCannotComputeExactlyTakeThePlainDriver) {
  const Case c{16, 6, 2, 0, 1, 7, 127, -128};
  build(c);
  block_[8 * 1 + 4] = 2;  // lane 4 into lane 1
  EXPECT_FALSE(kvra::accel::direct_add_takes(direct())) << "a weight off the diagonal";
  expect_same_as_plain("a weight off the diagonal");

  build(c);
  dst_ = src_;  // in place
  EXPECT_FALSE(kvra::accel::direct_add_takes(direct())) << "a destination over an operand";
  expect_same_as_plain("in place");

  build(c);
  addend_ += 8;  // off 16 bytes: the plain transfers say so
  EXPECT_FALSE(kvra::accel::direct_add_takes(direct())) << "an unaligned addend";

  build({8, 3, 2, 0, 0, 7, 127, -128});
  stride_ = 16;  // a read delivers four pixels: they would reach the next row
  EXPECT_FALSE(kvra::accel::direct_add_takes(direct())) << "rows closer than a read";

  build({8, 512, 1, 0, 0, 7, 127, -128});
  EXPECT_FALSE(kvra::accel::direct_add_takes(direct())) << "a run wider than the line buffer";
}

TEST_P(AddLayerPathTest, CountsAreThePlainDriversOnEveryShape) {
  for (const int channels : {3, 8, 20})
    for (int h = 1; h <= 5; h += 2)
      for (int w = 1; w <= 10; w += 3) {
        build({channels, w, h, 0, 1, 7, 127, -128});
        expect_counts(kvra::accel::plain_add_counts(direct()), describe(case_));
      }
}

TEST_P(AddLayerPathTest, CheckedModeComparesAndStopsALayerPathThatDiffers) {
  build({16, 13, 3, 0, 1, 7, 127, -128});
  expect_checked_mode_stops("zorv_add_clip", kvra::accel::add_destination_of(direct()));
}

KVRA_ROW_PATH_SETS(AddLayerPathTest);

}  // namespace
