// cpu_sigmoid and cpu_lut against hand-computed values.

#include <gtest/gtest.h>

#include "layers/ref/lut_ref.h"
#include "tests/layers/twins/test_map.h"

using reftest::kSentinel;
using reftest::TestMap;

namespace {

int sigmoid_of(int p, int v) {
  const int8_t param[1] = {static_cast<int8_t>(p)};
  TestMap in(1, 1, 1, 32, static_cast<int8_t>(v));
  TestMap out(1, 1, 1, 32);
  int w = 1, h = 1;
  cpu_sigmoid(out.data(), in.data(), &w, &h, param, 1, 32);
  return out.at(0, 0, 0);
}

TEST(CpuSigmoid, TruncatesTheScaledSigmoid) {
  // p = 5: x = v / 4.  v = 1: 128 / (1 + e^-0.25) = 71.96 -> 71 (the table
  // rounds to 72); v = 8: 112.7; v = 16: 125.7; v = -1: 56.04.
  struct Case { int p, v, expected; };
  const Case cases[] = {
      {5, 0, 64},    {5, 1, 71},    {5, 8, 112},  {5, 16, 125}, {5, -1, 56},
      {5, -128, 0},  {0, -128, 34}, {0, 127, 93}, {0, 0, 64},
  };
  for (const Case& c : cases) EXPECT_EQ(sigmoid_of(c.p, c.v), c.expected) << c.p << " " << c.v;
}

TEST(CpuSigmoid, SaturatesAt127FromTwentyTwoUpward) {
  // v = 21: 128 / (1 + e^-5.25) = 127.33 -> 127 already; from v = 22 on and
  // for v >= 70, where the quotient rounds to 128.0, the result is 127.
  for (int v = 22; v <= 127; ++v) EXPECT_EQ(sigmoid_of(5, v), 127) << v;
}

TEST(CpuSigmoid, WritesOnlyTheChannelsOfTheMap) {
  // One channel: one byte per pixel; the rest of each 16-byte row is untouched.
  const int8_t param[1] = {5};
  TestMap in(3, 2, 1, 16, 0);
  TestMap out(3, 2, 1, 16);
  int w = 3, h = 2;
  cpu_sigmoid(out.data(), in.data(), &w, &h, param, 1, 16);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) EXPECT_EQ(out.at(0, y, x), 64);
    for (int i = 3; i < 16; ++i) EXPECT_EQ(out.bytes[16 * y + i], kSentinel);
  }
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 2);
}

TEST(CpuLut, IdentityTableCopiesTheMap) {
  int8_t table[256];
  for (int i = 0; i < 256; ++i) table[i] = static_cast<int8_t>(i);
  int8_t* lut = table;
  TestMap in(4, 3, 12, 64);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x)
      for (int c = 0; c < 12; ++c) in.at(c, y, x) = static_cast<int8_t>(37 * c - 19 * x + 50 * y);
  TestMap out(4, 3, 12, 64);
  int w = 4, h = 3;
  cpu_lut(out.data(), in.data(), &w, &h, &lut, 12, 64);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x)
      for (int c = 0; c < 12; ++c) EXPECT_EQ(out.at(c, y, x), in.at(c, y, x));
}

TEST(CpuLut, NegativeValuesIndexFromTheUpperHalf) {
  // Entry i holds 255 - i: v = -1 reads entry 255 (0), v = -128 entry 128
  // (127), v = 0 entry 0 (-1), v = 127 entry 127 (-128).
  int8_t table[256];
  for (int i = 0; i < 256; ++i) table[i] = static_cast<int8_t>(255 - i);
  int8_t* lut = table;
  TestMap in(4, 1, 1, 32);
  const int inputs[4] = {-1, -128, 0, 127};
  const int expected[4] = {0, 127, -1, -128};
  for (int x = 0; x < 4; ++x) in.at(0, 0, x) = static_cast<int8_t>(inputs[x]);
  TestMap out(4, 1, 1, 32);
  int w = 4, h = 1;
  cpu_lut(out.data(), in.data(), &w, &h, &lut, 1, 32);
  for (int x = 0; x < 4; ++x) EXPECT_EQ(out.at(0, 0, x), expected[x]) << inputs[x];
}

}  // namespace
