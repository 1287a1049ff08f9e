// cpu_maxpool2d, cpu_avgpool2d and cpu_upsample on maps worked out by hand.

#include <gtest/gtest.h>

#include "layers/ref/pool_ref.h"
#include "tests/layers/twins/test_map.h"

using reftest::kSentinel;
using reftest::TestMap;

namespace {

// The map starts at the lowest int8 value, so a maximum that began at 0 would show up in each
// window holding neither raised pixel.
TEST(CpuMaxpool, AllMinimumStaysMinimumAndASingleValueSpreads) {
  TestMap in(5, 5, 1, 32, -128);
  in.at(0, 2, 2) = 5;   // centre
  in.at(0, 0, 4) = 3;   // top-right corner
  TestMap out(5, 5, 1, 32);
  int w = 5, h = 5;
  // After the null pointer come kernel, channels, stride and padding, then the source and
  // destination strides. w and h go in as the input size and come back as the output size.
  cpu_maxpool2d(out.data(), in.data(), &w, &h, nullptr, 3, 1, 1, 1, 32, 32);
  ASSERT_EQ(w, 5);
  ASSERT_EQ(h, 5);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) {
      // The two areas overlap at (3, 1), whose window holds both raised pixels. The check for 5
      // comes last so that the larger value stands there.
      int expected = -128;
      if (y <= 1 && x >= 3) expected = 3;
      if (y >= 1 && y <= 3 && x >= 1 && x <= 3) expected = 5;
      EXPECT_EQ(out.at(0, y, x), expected) << x << "," << y;
    }
}

// Padding counted as 0 would beat -100 and turn the border outputs into 0.
TEST(CpuMaxpool, PaddingNeverWinsAgainstNegativeValues) {
  // Every value -100: padded windows at the border still give -100.
  TestMap in(4, 3, 10, 48, -100);
  in.at(9, 2, 3) = -7;  // second channel group, bottom-right pixel
  TestMap out(4, 3, 10, 48);
  int w = 4, h = 3;
  cpu_maxpool2d(out.data(), in.data(), &w, &h, nullptr, 3, 10, 1, 1, 48, 48);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x)
      for (int c = 0; c < 10; ++c) {
        // Channel 8 shares a group with channel 9 and must still give -100, which catches a
        // maximum taken across lanes.
        const int expected = (c == 9 && y >= 1 && x >= 2) ? -7 : -100;
        ASSERT_EQ(out.at(c, y, x), expected) << c << " " << x << "," << y;
      }
}

TEST(CpuMaxpool, StrideTwoHalvesAndDropsTheOddColumn) {
  // K = 2, s = 2, p = 0 on 5 x 4: Wout = (5 - 2) / 2 + 1 = 2, Hout = 2.
  TestMap in(5, 4, 1, 32);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) in.at(0, y, x) = static_cast<int8_t>(10 * y + x);
  // The windows cover columns 0..1 and 2..3, so 120 appears only if a window reaches too far
  // right.
  in.at(0, 0, 4) = 120;  // in the dropped column
  TestMap out(2, 2, 1, 32);
  int w = 5, h = 4;
  cpu_maxpool2d(out.data(), in.data(), &w, &h, nullptr, 2, 1, 2, 0, 32, 32);
  ASSERT_EQ(w, 2);
  ASSERT_EQ(h, 2);
  // Values grow to the right and downward, so each maximum is the window's lower right pixel: 10 *
  // 1 + 1 = 11 here, 10 * 3 + 3 = 33 in the last.
  EXPECT_EQ(out.at(0, 0, 0), 11);
  EXPECT_EQ(out.at(0, 0, 1), 13);
  EXPECT_EQ(out.at(0, 1, 0), 31);
  EXPECT_EQ(out.at(0, 1, 1), 33);
}

TEST(CpuMaxpool, LargeKernelsKeepTheSizeWithMatchingPadding) {
  // The spatial-pyramid shapes: 13 x 13, stride 1, K = 5, 9, 13 with
  // p = (K - 1) / 2.  A single 9 at (0, 0) reaches every output whose window
  // holds it: columns and rows 0 .. p.
  for (int k : {5, 9, 13}) {
    // The output size is 13 + 2p - k + 1 = 13 for each kernel. With k = 13, p = 6, the window at x
    // = 6 covers columns 0..12, while the one at x = 7 starts at column 1 and misses the 9.
    const int p = (k - 1) / 2;
    TestMap in(13, 13, 1, 32, -128);
    in.at(0, 0, 0) = 9;
    TestMap out(13, 13, 1, 32);
    int w = 13, h = 13;
    cpu_maxpool2d(out.data(), in.data(), &w, &h, nullptr, k, 1, 1, p, 32, 32);
    ASSERT_EQ(w, 13) << k;
    ASSERT_EQ(h, 13) << k;
    for (int y = 0; y < 13; ++y)
      for (int x = 0; x < 13; ++x)
        ASSERT_EQ(out.at(0, y, x), (x <= p && y <= p) ? 9 : -128) << k << " " << x << "," << y;
  }
}

TEST(CpuMaxpool, ZeroStrideReportsAnEmptyMap) {
  TestMap in(3, 3, 1, 32, 1);
  // The input is all 1 and the output all 0, so a value pooled into (0, 0) would be visible.
  TestMap out(3, 3, 1, 32, 0);
  int w = 3, h = 3;
  cpu_maxpool2d(out.data(), in.data(), &w, &h, nullptr, 3, 1, 0, 1, 32, 32);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(out.at(0, 0, 0), 0);
}

// ---------------------------------------------------------------------------

int avg_of_constant(int value, int k, int s, int p, int size, int y, int x) {
  TestMap in(size, size, 1, 32, static_cast<int8_t>(value));
  // The input size is enough room because no case enlarges the map. y and x must lie inside the
  // real output, which is only 2 x 2 for size 4, k = 2, s = 2.
  TestMap out(size, size, 1, 32);
  int w = size, h = size;
  cpu_avgpool2d(out.data(), in.data(), &w, &h, nullptr, k, 1, s, p, 32, 32);
  return out.at(0, y, x);
}

// Padded positions add nothing to the sum, yet the divisor stays that of a full window, so edges
// and corners come out lower. The last step, (64 * Q + 32) / 64, keeps a positive Q but raises a
// negative one, because the division truncates: Q = -3 gives -160 / 64 = -2.
TEST(CpuAvgpool, HandWorkedAverages) {
  struct Case { const char* what; int value, k, s, p, size, y, x, expected; };
  const Case cases[] = {
      // S = -20, u = 64 * -20 = -1280, Q = -1152 >> 8 = -5, R = -288 / 64 = -4.
      {"K2 of -5", -5, 2, 2, 0, 4, 1, 1, -4},
      {"K2 of 5", 5, 2, 2, 0, 4, 1, 1, 5},
      // n = 28: (28 * 810 + 128) >> 8 = 89; edge 540 -> 59; corner 360 -> 39.
      {"K3 interior", 90, 3, 1, 1, 5, 2, 2, 89},
      {"K3 edge", 90, 3, 1, 1, 5, 0, 2, 59},
      {"K3 corner", 90, 3, 1, 1, 5, 4, 4, 39},
      // K = 1: n = 128, doubled: Q = v; negatives come out one up.
      {"K1 of 7", 7, 1, 1, 0, 2, 1, 1, 7},
      {"K1 of -3", -3, 1, 1, 0, 2, 1, 1, -2},
      {"K1 of -128", -128, 1, 1, 0, 2, 0, 0, -127},
      // K = 5: n = 10, S = 2250: (22500 + 128) >> 8 = 88.
      {"K5 interior", 90, 5, 1, 2, 5, 2, 2, 88},
      // K = 2 on -128: Q = (64 * -512 + 128) >> 8 = -128, R = -127.
      {"K2 of -128", -128, 2, 2, 0, 2, 0, 0, -127},
  };
  for (const Case& c : cases)
    EXPECT_EQ(avg_of_constant(c.value, c.k, c.s, c.p, c.size, c.y, c.x), c.expected) << c.what;
}

TEST(CpuAvgpool, StoresTheOutputSizeAndWritesEveryChannel) {
  // 12 channels, K = 3, s = 2, p = 1 on 7 x 5: (7 + 2 - 3) / 2 + 1 = 4, (5 + 2 - 3) / 2 + 1 = 3.
  TestMap in(7, 5, 12, 64, 90);
  // The strides differ on purpose of the check: seven source pixels of 8 lanes take 56 of 64
  // bytes, while four output pixels fill all 32.
  TestMap out(4, 3, 12, 32);
  int w = 7, h = 5;
  cpu_avgpool2d(out.data(), in.data(), &w, &h, nullptr, 3, 12, 2, 1, 64, 32);
  ASSERT_EQ(w, 4);
  ASSERT_EQ(h, 3);
  // Channels 8..11 lie in the second, partly filled group.
  for (int c = 0; c < 12; ++c) {
    EXPECT_EQ(out.at(c, 0, 0), 39) << c;  // window rows/cols -1..1: 4 values
    EXPECT_EQ(out.at(c, 1, 1), 89) << c;  // rows 1..3, cols 1..3: all 9
    EXPECT_EQ(out.at(c, 2, 3), 39) << c;  // rows 3..5, cols 5..7: 2 x 2 inside
  }
}

// ---------------------------------------------------------------------------

TEST(CpuUpsample, FactorTwoTurnsThirteenIntoTwentySix) {
  TestMap in(13, 13, 3, 64);
  for (int y = 0; y < 13; ++y)
    for (int x = 0; x < 13; ++x)
      for (int c = 0; c < 3; ++c) in.at(c, y, x) = static_cast<int8_t>(y * 9 + x - 60 + c);
  TestMap out(26, 26, 3, 128);
  int w = 13, h = 13;
  // The expected values do not depend on 12345; the other upsample tests pass 0 in that place.
  cpu_upsample(out.data(), in.data(), &w, &h, 3, 2, 12345, 64, 128);
  ASSERT_EQ(w, 26);
  ASSERT_EQ(h, 26);
  // Integer division sends output pixels 2i and 2i + 1 back to input pixel i in both directions.
  for (int y = 0; y < 26; ++y)
    for (int x = 0; x < 26; ++x)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(out.at(c, y, x), (y / 2) * 9 + (x / 2) - 60 + c) << c << " " << x << "," << y;
  // Row 0 holds 26 pixels of 3 bytes; the rest of its 128-byte block is untouched.
  for (int i = 78; i < 128; ++i) EXPECT_EQ(out.bytes[i], kSentinel) << i;
}

TEST(CpuUpsample, FactorThreeWithTwoGroups) {
  TestMap in(2, 1, 16, 32);
  for (int x = 0; x < 2; ++x)
    for (int c = 0; c < 16; ++c) in.at(c, 0, x) = static_cast<int8_t>(16 * x + c);
  // Each row has one 64-byte block per group, so row 2, group 1 is block 2 * 2 + 1 = 5.
  TestMap out(6, 3, 16, 64);
  int w = 2, h = 1;
  cpu_upsample(out.data(), in.data(), &w, &h, 16, 3, 0, 32, 64);
  ASSERT_EQ(w, 6);
  ASSERT_EQ(h, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 6; ++x)
      for (int c = 0; c < 16; ++c) ASSERT_EQ(out.at(c, y, x), 16 * (x / 3) + c);
  // Row 2, group 1, pixel 5, lane 7 (channel 15 of input pixel 1): 64 * 5 + 40 + 7.
  EXPECT_EQ(out.bytes[64 * 5 + 47], 31);
}

TEST(CpuUpsample, FactorOneCopies) {
  TestMap in(3, 2, 5, 32);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      for (int c = 0; c < 5; ++c) in.at(c, y, x) = static_cast<int8_t>(-(c + 5 * x + 15 * y));
  TestMap out(3, 2, 5, 32);
  int w = 3, h = 2;
  cpu_upsample(out.data(), in.data(), &w, &h, 5, 1, 0, 32, 32);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 2);
  // This compares the whole buffers, including the bytes past the 3 * 5 = 15 used in each row,
  // which start with the same default fill in both maps.
  EXPECT_EQ(out.bytes, in.bytes);
}

}  // namespace
