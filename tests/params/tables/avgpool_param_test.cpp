// Average-pooling blocks: the taps each block sums, its requantisation bytes,
// and the averages the runs of one window produce.

#include <gtest/gtest.h>

#include <vector>

#include "params/avgpool_param.h"
#include "tests/params/tables/block_fixture.h"

using namespace ptest;

namespace {

constexpr int kOut = 50, kAdd = 7, kHi = 100, kLo = -100;

struct BlockLayout {
  int form;                 // taps of the form: 1, 4 or 9
  std::vector<int> taps;    // taps whose diagonal is 64
  int requant[8];           // bytes at 64*form + 8
};

const std::vector<int> kNine = {0, 1, 2, 3, 4, 5, 6, 7, 8};

struct KernelCase {
  int kernel;
  std::vector<BlockLayout> blocks;
};

const KernelCase kKernels[] = {
    {1, {{1, {0}, {6, 128, 6, 0, kOut, kAdd, kHi, kLo}}}},
    {2, {{4, {0, 1, 2, 3}, {7, 64, 6, 0, kOut, kAdd, kHi, kLo}}}},
    {3, {{9, kNine, {7, 28, 6, 0, kOut, kAdd, kHi, kLo}}}},
    {5,
     {{9, kNine, {7, 10, 6, 0, kOut, kAdd, 127, -128}},
      // Pixels x and x + 1 of all three lines.
      {9, {0, 1, 2, 3, 5, 6}, {7, 10, 6, 0, kOut, 64, 127, -128}},
      // All pixels of the second and third line.
      {9, {0, 1, 2, 3, 7, 8}, {7, 10, 6, 0, kOut, 64, 127, -128}},
      {4, {0, 1, 2, 3}, {7, 10, 6, 0, kOut, 64, kHi, kLo}}}},
    {7,
     {{9, kNine, {7, 5, 6, 0, kOut, kAdd, 127, -128}},
      {9, kNine, {7, 5, 6, 0, kOut, 64, 127, -128}},
      {9, {4, 7, 8}, {7, 5, 6, 0, kOut, 64, 127, -128}},  // pixel x - 1
      {9, kNine, {7, 5, 6, 0, kOut, 64, 127, -128}},
      {9, kNine, {7, 5, 6, 0, kOut, 64, 127, -128}},
      {9, {4, 7, 8}, {7, 5, 6, 0, kOut, 64, 127, -128}},
      {9, {4, 5, 6}, {7, 5, 6, 0, kOut, 64, 127, -128}},  // first line
      {9, {4, 5, 6}, {7, 5, 6, 0, kOut, 64, 127, -128}},
      {1, {0}, {7, 5, 6, 0, kOut, 64, kHi, kLo}}}},
};

TEST(AvgPoolParam, EveryByteOfEveryBlock) {
  for (const KernelCase& k : kKernels) {
    Blocks<10> blocks;
    make_avgpool2d_param(blocks.para, k.kernel, kOut, kAdd, kHi, kLo);
    const int used = static_cast<int>(k.blocks.size());
    for (int b = 0; b < used; ++b) {
      SCOPED_TRACE(testing::Message() << "K = " << k.kernel << ", block " << b);
      const BlockLayout& layout = k.blocks[b];
      int expected[kBlock] = {};
      for (int t : layout.taps)
        for (int lane = 0; lane < 8; ++lane) expected[64 * t + 9 * lane] = 64;
      for (int j = 0; j < 8; ++j) expected[64 * layout.form + 8 + j] = layout.requant[j] & 0xFF;
      for (int i = 0; i < kBlock; ++i) ASSERT_EQ(u8(blocks.block(b)[i]), expected[i]) << "byte " << i;
    }
    // Blocks past the kernel's set are not touched.
    for (int b = used; b < 10; ++b)
      for (int i = 0; i < kBlock; ++i) ASSERT_EQ(blocks.block(b)[i], kMarker) << k.kernel << ":" << b;
  }
}

TEST(AvgPoolParam, UnknownKernelClearsBlockZeroOnly) {
  for (int kernel : {0, 4, 6, 9, -3}) {
    Blocks<2> blocks;
    make_avgpool2d_param(blocks.para, kernel, kOut, kAdd, kHi, kLo);
    for (int i = 0; i < kBlock; ++i) ASSERT_EQ(blocks.block(0)[i], 0) << kernel << ":" << i;
    for (int i = 0; i < kBlock; ++i) ASSERT_EQ(blocks.block(1)[i], kMarker) << kernel << ":" << i;
  }
}

// One window over a constant map, the runs chained through the addend as the
// driver chains them: run k adds the result of run k - 1.  Unset taps have
// zero weights, so feeding every tap the value is harmless.
int window_average(int kernel, int value) {
  Blocks<9> blocks;
  make_avgpool2d_param(blocks.para, kernel, 64, 0, 127, -128);
  const int runs = kernel == 5 ? 4 : (kernel == 7 ? 9 : 1);
  const int form[] = {0, 1, 4, 9, 0, 9, 0, 9};
  int partial = 0;
  for (int k = 0; k < runs; ++k) {
    int taps = form[kernel];
    if (kernel == 5 && k == 3) taps = 4;
    if (kernel == 7 && k == 8) taps = 1;
    partial = run_lane(blocks.block(k), taps, uniform_inputs(taps, value), partial, 3);
  }
  return partial;
}

TEST(AvgPoolParam, RunsAverageTheirWindow) {
  struct Case { int kernel, value, expected; };
  const Case cases[] = {
      {1, 90, 90}, {1, -128, -128},
      // n = 64: (64*4v + 128) >> 8 = v.
      {2, 90, 90}, {2, -7, -7}, {2, 127, 127}, {2, -128, -128},
      // n = 28 approximates 1/9 from below: (28*810 + 128) >> 8 = 89.
      {3, 90, 89},
      // Each run rounds its own partial sum: 35 + 23 + 23 + 16 of 25 taps.
      {5, 100, 97},
      // 4*18 + 4*6 + 2 over 49 taps.
      {7, 100, 98},
  };
  for (const Case& c : cases)
    EXPECT_EQ(window_average(c.kernel, c.value), c.expected) << "K = " << c.kernel << ", v = " << c.value;
}

TEST(AvgPoolParam, ThreeByThreeCountsPaddingAsZero) {
  Blocks<1> blocks;
  make_avgpool2d_param(blocks.para, 3, 64, 0, 127, -128);
  auto with_real_taps = [&](std::initializer_list<int> real) {
    TapInputs in{};
    for (int t : real) in[t].fill(90);
    return run_lane(blocks.block(0), 9, in, 0, 0);
  };
  // An edge pixel: the column x - 1 (taps 4, 7, 8) is padding.
  EXPECT_EQ(with_real_taps({0, 1, 2, 3, 5, 6}), 59);
  // A corner: only the 2 x 2 of taps 0 to 3.
  EXPECT_EQ(with_real_taps({0, 1, 2, 3}), 39);
}

TEST(AvgPoolParam, OnlyTheLastRunClamps) {
  Blocks<9> blocks;
  make_avgpool2d_param(blocks.para, 5, 64, 0, 20, -20);
  // Partial results of 35 pass runs 0 to 2 unclamped; run 3 clamps at 20.
  EXPECT_EQ(run_lane(blocks.block(0), 9, uniform_inputs(9, 100), 0, 0), 35);
  EXPECT_EQ(run_lane(blocks.block(3), 4, uniform_inputs(4, 100), 81, 0), 20);
  EXPECT_EQ(run_lane(blocks.block(3), 4, uniform_inputs(4, -100), -81, 0), -20);
}

}  // namespace
