// The table activations' layer path (zorv_sigmoid, zorv_lut) against the
// plain driver from random states (the pixels a read delivers past each
// row's end included), its AVX2 rows against the run's stages byte by byte
// over every table index, its fallbacks, its counts and the checked mode's
// stop.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "layers/accel/lut_act.h"
#include "layers/direct/lut_direct.h"
#include "tests/layers/row_paths/row_driver_fixture.h"

namespace {

struct Case {
  int channels, width, height;
};

std::string describe(const Case& c) {
  std::ostringstream o;
  o << c.channels << " channels " << c.width << "x" << c.height;
  return o.str();
}

// The network's sigmoids (80 and 1 channels, with fewer rows), odd widths,
// narrow maps whose reads deliver four pixels, a last group partly filled.
const Case kCases[] = {{80, 52, 2}, {80, 13, 3}, {1, 26, 3}, {1, 13, 2}, {8, 1, 2},
                       {3, 5, 2},   {12, 7, 2},  {16, 511, 1}};

class TableLayerPathTest : public row_path_test::RowDriverTest {
 protected:
  // Random source, destination and table.
  void build(const Case& c) {
    case_ = c;
    stride_ = accel_test::stride_for(c.width, c.channels);
    dst_bytes_ = static_cast<std::size_t>(stride_) * ((c.channels + 7) / 8) * c.height;
    src_ = take(dst_bytes_);
    dst_ = take(dst_bytes_);
    lut_ = take(kvra::kLutBytes);
  }

  void call() override {
    int w = case_.width, h = case_.height;
    zorv_sigmoid(dst_, src_, &w, &h, &lut_, case_.channels, stride_);
  }

  kvra::accel::TableCall direct() const {
    return {dst_, src_, lut_, case_.width, case_.height, (case_.channels + 7) / 8,
            case_.channels < 8 ? case_.channels : 8, stride_};
  }

  Case case_{};
  int stride_ = 0;
  int8_t* src_ = nullptr;
  int8_t* lut_ = nullptr;
};

TEST_P(TableLayerPathTest, LeavesWhatThePlainDriverLeaves) {
  for (const Case& c : kCases) {
    build(c);
    ASSERT_TRUE(kvra::accel::direct_table_takes(direct())) << describe(c);
    expect_same_as_plain(describe(c));
    expect_same_as_plain(describe(c) + ", again from other bytes");
  }
}

TEST_P(TableLayerPathTest, RowsAgreeWithTheStagesByteByByte) {
  for (const Case& c : kCases) {
    build(c);
    if (c.width == 511)  // every byte value, each at every place of a 32-byte step
      for (std::size_t i = 0; i < dst_bytes_; ++i) src_[i] = static_cast<int8_t>(i * 7);
    const std::vector<int8_t> before = destination();
    kvra::accel::direct_table_reference(direct());
    const std::vector<int8_t> reference = destination();
    std::memcpy(dst_, before.data(), dst_bytes_);
    kvra::accel::direct_table(direct());
    EXPECT_EQ(destination(), reference) << describe(c);
  }
}

TEST_P(TableLayerPathTest, CallsItCannotComputeExactlyTakeThePlainDriver) {
  const Case c{16, 6, 2};
  build(c);
  dst_ = src_;  // in place
  EXPECT_FALSE(kvra::accel::direct_table_takes(direct())) << "in place";
  expect_same_as_plain("in place");

  build(c);
  lut_ += 8;  // the plain table write says so
  EXPECT_FALSE(kvra::accel::direct_table_takes(direct())) << "an unaligned table";

  build(c);
  lut_ = dst_ + 16;
  EXPECT_FALSE(kvra::accel::direct_table_takes(direct())) << "the table inside the destination";

  build({8, 3, 2});
  stride_ = 16;  // a read delivers four pixels: they would reach the next row
  EXPECT_FALSE(kvra::accel::direct_table_takes(direct())) << "rows closer than a read";

  build({8, 512, 1});
  EXPECT_FALSE(kvra::accel::direct_table_takes(direct())) << "a run wider than the line buffer";
}

TEST_P(TableLayerPathTest, CountsAreThePlainDriversOnEveryShape) {
  for (const int channels : {1, 8, 20})
    for (int h = 1; h <= 5; h += 2)
      for (int w = 1; w <= 10; w += 3) {
        build({channels, w, h});
        expect_counts(kvra::accel::plain_table_counts(direct()), describe(case_));
      }
}

TEST_P(TableLayerPathTest, CheckedModeComparesAndStopsALayerPathThatDiffers) {
  build({80, 13, 2});
  expect_checked_mode_stops("zorv_sigmoid", kvra::accel::table_destination_of(direct()));
}

KVRA_ROW_PATH_SETS(TableLayerPathTest);

}  // namespace
