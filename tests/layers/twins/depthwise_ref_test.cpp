// cpu_depthwiseconv2d on maps worked out by hand.

#include <gtest/gtest.h>

#include <vector>

#include "layers/ref/depthwise_ref.h"
#include "tests/layers/twins/test_map.h"

using reftest::TestMap;

namespace {

// Depthwise table: N * k * k weights, N bias bytes, and a trailer under
// which a sum of 64 * x comes out as x (acc_shift 6, acc_scale 128,
// out_scale 64, no bias term, clamps 127 and -128).
std::vector<int8_t> dw_table(const std::vector<int>& weights, int channels) {
  std::vector<int8_t> table;
  for (int w : weights) table.push_back(static_cast<int8_t>(w));
  for (int m = 0; m < channels; ++m) table.push_back(0);
  for (int v : {6, 128, 7, 0, 64, 0, 127, -128}) table.push_back(static_cast<int8_t>(v));
  return table;
}

TEST(CpuDepthwise, EveryOutputChannelReadsOnlyItsOwnInput) {
  // 16 -> 16 channels, 3x3, stride 2, pad 1 on 208 x 208 gives 104 x 104.
  // All weights are 64; the only nonzero input is channel 5 at (10, 20).
  // Output (x, y) covers rows 2y-1..2y+1 and columns 2x-1..2x+1, so only
  // output (5, 10) sees it, through the centre tap: 64 * 64 / 64 = 64.
  const int C = 16, W = 208;
  const auto table = dw_table(std::vector<int>(C * 9, 64), C);
  TestMap in(W, W, C, 2048);
  in.at(5, 20, 10) = 64;
  TestMap out(104, 104, C, 1024, 1);
  int w = W, h = W;
  cpu_depthwiseconv2d(out.data(), in.data(), &w, &h, table.data(), 3, C, C, 2, 1, 2048, 1024);
  ASSERT_EQ(w, 104);
  ASSERT_EQ(h, 104);
  for (int y = 0; y < 104; ++y)
    for (int x = 0; x < 104; ++x)
      for (int m = 0; m < C; ++m) {
        const int expected = (m == 5 && x == 5 && y == 10) ? 64 : 0;
        ASSERT_EQ(out.at(m, y, x), expected) << m << " " << x << "," << y;
      }
}

TEST(CpuDepthwise, ChannelMultiplierRepeatsTheInputs) {
  // 8 inputs, 16 outputs, 1x1: output m reads input m mod 8.
  std::vector<int> weights(16, 64);
  weights[8] = 127;  // output 8 weighs input 0 by 127/64
  const auto table = dw_table(weights, 16);
  TestMap in(2, 1, 8, 64);
  for (int x = 0; x < 2; ++x)
    for (int c = 0; c < 8; ++c) in.at(c, 0, x) = static_cast<int8_t>(10 * c + x + 1);
  TestMap out(2, 1, 16, 64);
  int w = 2, h = 1;
  cpu_depthwiseconv2d(out.data(), in.data(), &w, &h, table.data(), 1, 8, 16, 1, 0, 64, 64);
  EXPECT_EQ(out.at(0, 0, 0), 1);
  EXPECT_EQ(out.at(8, 0, 0), 2);    // S = 127: (3 + 1) >> 1 = 2
  EXPECT_EQ(out.at(8, 0, 1), 4);    // S = 254: (7 + 1) >> 1 = 4
  EXPECT_EQ(out.at(3, 0, 1), 32);
  EXPECT_EQ(out.at(11, 0, 1), 32);  // input 3 again
  EXPECT_EQ(out.at(15, 0, 0), 71);
}

TEST(CpuDepthwise, NegativeResultsTruncateTowardZero) {
  // q = -1 stores 0 and q = -2 stores -1, where the engine stores -1 and -2.
  const auto table = dw_table({64}, 1);
  TestMap in(3, 1, 1, 32);
  in.at(0, 0, 0) = -1;
  in.at(0, 0, 1) = -2;
  in.at(0, 0, 2) = -100;
  TestMap out(3, 1, 1, 32);
  int w = 3, h = 1;
  cpu_depthwiseconv2d(out.data(), in.data(), &w, &h, table.data(), 1, 1, 1, 1, 0, 32, 32);
  EXPECT_EQ(out.at(0, 0, 0), 0);
  EXPECT_EQ(out.at(0, 0, 1), -1);
  EXPECT_EQ(out.at(0, 0, 2), -99);
}

TEST(CpuDepthwise, KernelTapsAndWeightOrder) {
  // Two channels of a 3x3 kernel on a 3x3 map, pad 1.  Channel 0: weight
  // 64 at row 0, column 2 (out(x, y) = in(x + 1, y - 1)); channel 1: weight
  // 64 at row 2, column 1 (out(x, y) = in(x, y + 1)).  Weight (m, r, q) at
  // (m * 3 + r) * 3 + q.
  std::vector<int> weights(18, 0);
  weights[(0 * 3 + 0) * 3 + 2] = 64;
  weights[(1 * 3 + 2) * 3 + 1] = 64;
  const auto table = dw_table(weights, 2);
  TestMap in(3, 3, 2, 32);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) {
      in.at(0, y, x) = static_cast<int8_t>(3 * y + x + 1);
      in.at(1, y, x) = static_cast<int8_t>(-(3 * y + x + 1));
    }
  TestMap out(3, 3, 2, 32);
  int w = 3, h = 3;
  cpu_depthwiseconv2d(out.data(), in.data(), &w, &h, table.data(), 3, 2, 2, 1, 1, 32, 32);
  // Channel 0, rows: (0 0 0), (2 3 0), (5 6 0).
  const int ch0[3][3] = {{0, 0, 0}, {2, 3, 0}, {5, 6, 0}};
  // Channel 1: -(row below), each negative value truncated one up; the
  // last row sees zeros: (-3 -4 -5), (-6 -7 -8), (0 0 0).
  const int ch1[3][3] = {{-3, -4, -5}, {-6, -7, -8}, {0, 0, 0}};
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) {
      EXPECT_EQ(out.at(0, y, x), ch0[y][x]) << x << "," << y;
      EXPECT_EQ(out.at(1, y, x), ch1[y][x]) << x << "," << y;
    }
}

TEST(CpuDepthwise, BadShapesDoNotCrash) {
  const auto table = dw_table({64, 64}, 2);
  TestMap in(2, 2, 1, 32, 5);
  TestMap out(2, 2, 2, 32, 9);
  int w = 2, h = 2;
  // No input channels: nothing to read, so every sum is 0.
  cpu_depthwiseconv2d(out.data(), in.data(), &w, &h, table.data(), 1, 0, 2, 1, 0, 32, 32);
  EXPECT_EQ(w, 2);
  EXPECT_EQ(out.at(1, 1, 1), 0);
  // A zero stride has no output size.
  w = 2, h = 2;
  cpu_depthwiseconv2d(out.data(), in.data(), &w, &h, table.data(), 1, 1, 2, 0, 0, 32, 32);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
}

}  // namespace
