// Run statistics: the measurements over Width slots of the output line, the
// readers, and sequences carried on with ai_run_continue.

#include <cmath>
#include <vector>

#include "tests/emu/interface/emu_fixture.h"

using namespace kvra;
using namespace emu_test;

namespace {

constexpr int kL1 = 0x200, kLO = 0x800;

struct Stats {
  int count;
  int sum[8], sum2[8], mean[8], dev[8];
  int8_t max[8], min[8];
};

Stats read_stats() {
  ai_run_wait();
  Stats s{};
  ai_stat_num(&s.count);
  ai_stat_sum(s.sum);
  ai_stat_sum2(s.sum2);
  ai_stat_avr(s.mean);
  ai_stat_var(s.dev);
  ai_stat_max(s.max);
  ai_stat_min(s.min);
  return s;
}

class StatsTest : public EmuTest {
 protected:
  // Copies `values` (lane 0; lane k gets value + k, saturated) through a copy
  // run into the output line.
  void copy_row(const std::vector<int>& values, bool carry_on = false) {
    for (std::size_t x = 0; x < values.size(); ++x) {
      Slot s;
      for (int k = 0; k < 8; ++k) s[k] = static_cast<int8_t>(sat8(values[x] + k));
      set_slot(kL1, static_cast<int>(x), s);
    }
    const int w = static_cast<int>(values.size());
    if (carry_on)
      ai_run_continue(0, kL1, 0x400, kZeroLine, kLO, w, 0x11);
    else
      ai_run(0, kL1, 0x400, kZeroLine, kLO, w, 0x11);
  }
};

TEST_F(StatsTest, WidthFourOneToFour) {
  copy_row({1, 2, 3, 4});
  const Stats s = read_stats();
  EXPECT_EQ(s.count, 4);
  EXPECT_EQ(s.sum[0], 10);
  EXPECT_EQ(s.sum2[0], 30);
  EXPECT_EQ(s.max[0], 4);
  EXPECT_EQ(s.min[0], 1);
  EXPECT_EQ(s.mean[0], 640);
  EXPECT_EQ(s.dev[0], 256);  // floor(sqrt(120 - 100)) * 256 / 4
  // Lane 7 holds 8, 9, 10, 11: sum 38, squares 64 + 81 + 100 + 121 = 366.
  EXPECT_EQ(s.sum[7], 38);
  EXPECT_EQ(s.sum2[7], 366);
  EXPECT_EQ(s.mean[7], 38 * 256 / 4);
  EXPECT_EQ(s.max[7], 11);
  EXPECT_EQ(s.min[7], 8);
}

TEST_F(StatsTest, ConstantNegativeLane) {
  copy_row({-3, -3, -3, -3, -3});
  const Stats s = read_stats();
  EXPECT_EQ(s.sum[0], -15);
  EXPECT_EQ(s.sum2[0], 45);
  EXPECT_EQ(s.mean[0], -768);
  EXPECT_EQ(s.dev[0], 0);
  EXPECT_EQ(s.max[0], -3);
  EXPECT_EQ(s.min[0], -3);
}

TEST_F(StatsTest, DivisionsTruncateTowardZero) {
  copy_row({-1, 0, 0});
  const Stats s = read_stats();
  EXPECT_EQ(s.mean[0], -85);  // -256 / 3 = -85.3
  // 3 * 1 - 1 = 2, floor(sqrt(2)) = 1, 256 / 3 = 85.3.
  EXPECT_EQ(s.dev[0], 85);

  copy_row({-128, 127});
  const Stats t = read_stats();
  EXPECT_EQ(t.sum[0], -1);
  EXPECT_EQ(t.sum2[0], 16384 + 16129);
  EXPECT_EQ(t.mean[0], -128);
  EXPECT_EQ(t.dev[0], 255 * 256 / 2);  // 2 * 32513 - 1 = 65025 = 255^2
  EXPECT_EQ(t.max[0], 127);
  EXPECT_EQ(t.min[0], -128);
}

TEST_F(StatsTest, SumReaderDeliversSixteenBits) {
  std::vector<int> row(315, 127);
  row[314] = 122;  // 314 * 127 + 122 = 40000
  copy_row(row);
  const Stats s = read_stats();
  EXPECT_EQ(emu_stat32[0], 40000);
  EXPECT_EQ(s.sum[0], -25536);
  EXPECT_EQ(s.sum2[0], 314 * 16129 + 122 * 122);
  EXPECT_EQ(s.mean[0], 10240000 / 315);
  // 315 * 5079390 - 40000^2 = 7850, floor(sqrt) = 88.
  EXPECT_EQ(s.dev[0], 88 * 256 / 315);
}

TEST_F(StatsTest, RunThenContinue) {
  copy_row({1, 2, 3, 4});
  copy_row({5, 6, 7, 8}, true);
  const Stats s = read_stats();
  EXPECT_EQ(s.count, 8);
  EXPECT_EQ(s.sum[0], 36);
  EXPECT_EQ(s.sum2[0], 204);
  EXPECT_EQ(s.max[0], 8);
  EXPECT_EQ(s.min[0], 1);
  EXPECT_EQ(s.mean[0], 1152);
  EXPECT_EQ(s.dev[0], 18 * 256 / 8);  // 8 * 204 - 1296 = 336
}

TEST_F(StatsTest, ContinueOverFiveRows) {
  const std::vector<std::vector<int>> rows = {
      {3, -7, 12, 0, 5}, {-20, 4, 4, 9, -1}, {100, -100, 50, -50, 0},
      {1, 1, 1, 1, 1}, {-128, 127, 60, -3, 17}};
  // Independent totals over all 25 values, per lane (lane k adds k, with the
  // copy's saturation to 127).
  int64_t sum[8] = {}, sum2[8] = {};
  int max[8], min[8];
  for (int k = 0; k < 8; ++k) max[k] = -128, min[k] = 127;
  for (const auto& row : rows)
    for (int v : row)
      for (int k = 0; k < 8; ++k) {
        const int y = static_cast<int>(sat8(v + k));
        sum[k] += y;
        sum2[k] += y * y;
        max[k] = std::max(max[k], y);
        min[k] = std::min(min[k], y);
      }
  for (std::size_t r = 0; r < rows.size(); ++r) copy_row(rows[r], r > 0);
  const Stats s = read_stats();
  EXPECT_EQ(s.count, 25);
  for (int k = 0; k < 8; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(s.sum[k], sum[k]);
    EXPECT_EQ(s.sum2[k], sum2[k]);
    EXPECT_EQ(s.max[k], max[k]);
    EXPECT_EQ(s.min[k], min[k]);
    EXPECT_EQ(s.mean[k], sum[k] * 256 / 25);
    const int64_t root = static_cast<int64_t>(std::sqrt(static_cast<double>(25 * sum2[k] - sum[k] * sum[k])));
    EXPECT_EQ(s.dev[k], root * 256 / 25);
  }

  // A plain run afterwards restarts the measurement.
  copy_row({2, 2});
  EXPECT_EQ(read_stats().count, 2);
  EXPECT_EQ(read_stats().sum[0], 4);
}

TEST_F(StatsTest, MeasuresWidthSlotsOfTheOutputLineWrittenOrNot) {
  // Edge mode 3 over 6 pixels writes output slots 0 to 3; slots 4 and 5 of
  // the output line keep 50 and are measured too.
  for (int x = 0; x < 6; ++x) set_slot(kL1, x, all_lanes(x));
  set_slot(kLO, 4, all_lanes(50));
  set_slot(kLO, 5, all_lanes(50));
  ai_run(0, kL1, 0x400, kZeroLine, kLO, 6, 0x30011);
  const Stats s = read_stats();
  EXPECT_EQ(s.count, 6);
  EXPECT_EQ(s.sum[3], 1 + 2 + 3 + 4 + 50 + 50);
  EXPECT_EQ(s.max[3], 50);
  EXPECT_EQ(s.min[3], 1);
}

TEST_F(StatsTest, MeasuresTheDiscardLineWhenDiscarding) {
  for (int x = 0; x < 4; ++x) set_slot(kL1, x, all_lanes(-x));
  ai_run(0, kL1, 0x400, kZeroLine, kZeroLine, 4, 0x11);
  const Stats s = read_stats();
  EXPECT_EQ(s.sum[0], -6);
  EXPECT_EQ(s.min[0], -3);
}

TEST_F(StatsTest, WidthZeroGivesZeroMeanAndDeviation) {
  ai_run(0, kL1, 0x400, kZeroLine, kLO, 0, 0x11);
  const Stats s = read_stats();
  EXPECT_EQ(s.count, 0);
  EXPECT_EQ(s.sum[0], 0);
  EXPECT_EQ(s.mean[0], 0);
  EXPECT_EQ(s.dev[0], 0);
  EXPECT_EQ(s.max[0], -128);
  EXPECT_EQ(s.min[0], 127);
}

TEST_F(StatsTest, AreaLayoutInTheRegisterFile) {
  copy_row({1, 2, 3, 4});
  // Even lanes in the low half of a word, odd lanes in the high half.
  EXPECT_EQ(reg(256) & 0xFFFFFFFF, 10u);            // lane 0 sum
  EXPECT_EQ(reg(256) >> 32, 14u);                   // lane 1 sum
  EXPECT_EQ(reg(264) & 0xFFFFFFFF, 30u);            // lane 0 sum of squares
  EXPECT_EQ(reg(272) & 0xFF, 4u);                   // lane 0 maximum
  EXPECT_EQ(reg(274) & 0xFF, 1u);                   // lane 0 minimum
  EXPECT_EQ(reg(276) & 0xFFFFFFFF, 4u);             // count
  EXPECT_EQ(reg(288) & 0xFFFFFFFF, 640u);           // lane 0 mean
  EXPECT_EQ(reg(296) & 0xFFFFFFFF, 256u);           // lane 0 deviation
}

}  // namespace
