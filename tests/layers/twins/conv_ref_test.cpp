// cpu_conv2d, cpu_add and cpu_add_clip on small maps worked out by hand.

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "layers/ref/conv_ref.h"
#include "tests/layers/twins/test_map.h"

using reftest::kSentinel;
using reftest::TestMap;

namespace {

// Trailer bytes in table order.
struct Trailer {
  int acc_shift = 6, acc_scale = 128, bias_shift = 7, bias_scale = 0;
  int out_scale = 64, add_scale = 0, clip_max = 127, clip_min = -128;
};
// With the defaults a sum of 64 * x comes out as q = x: the rounding step
// gives x, 128 * x * 2 = 256 * x, and (256 * x + 128) >> 8 = x.

// Builds a weight table: weights, one bias byte per output, trailer.
std::vector<int8_t> conv_table(const std::vector<int>& weights, const std::vector<int>& bias,
                               const Trailer& t = {}) {
  std::vector<int8_t> table;
  for (int w : weights) table.push_back(static_cast<int8_t>(w));
  for (int b : bias) table.push_back(static_cast<int8_t>(b));
  for (int v : {t.acc_shift, t.acc_scale, t.bias_shift, t.bias_scale, t.out_scale,
                t.add_scale, t.clip_max, t.clip_min})
    table.push_back(static_cast<int8_t>(v));
  return table;
}

// One 1x1 convolution of a single input value.
int conv_one(int weight, int input, int bias, const Trailer& t) {
  TestMap in(1, 1, 1, 32, static_cast<int8_t>(input));
  TestMap out(1, 1, 1, 32);
  const auto table = conv_table({weight}, {bias}, t);
  int w = 1, h = 1;
  cpu_conv2d(out.data(), in.data(), &w, &h, table.data(), 1, 1, 1, 1, 0, 32, 32);
  return out.at(0, 0, 0);
}

struct RequantCase {
  const char* what;
  int weight, input, bias;
  Trailer trailer;
  int expected;
};

Trailer with(Trailer t, int Trailer::*field, int value) {
  t.*field = value;
  return t;
}

TEST(CpuConv2d, RequantisationFollowsTheHandWorkedSteps) {
  const Trailer base;
  const Trailer q300 = with(base, &Trailer::acc_shift, 5);  // q = 4 * t
  Trailer bias_left = base;                                  // 2u = 256 * bias
  bias_left.bias_scale = 128;
  Trailer bias_right = bias_left;                            // u = bias * 128 / 4
  bias_right.bias_shift = 9;
  Trailer clamp = base;
  clamp.clip_max = 20;
  clamp.clip_min = -10;

  const RequantCase cases[] = {
      {"positive q passes", 64, 5, 0, base, 5},
      // (64 * -1 + 32) / 64 = -0.5 truncates to 0; the engine's shift gives -1.
      {"q = -1 stores 0", 64, -1, 0, base, 0},
      {"q = -2 stores -1", 64, -2, 0, base, -1},
      // S = 9600: t = (300 + 1) >> 1 = 150, 128 * 150 * 4 = 76800, q = 300.
      {"q = 300 clamps at 127", 120, 80, 0, q300, 127},
      // q is not saturated before out_scale: (16 * 300 + 32) / 64 = 75.
      {"q = 300 with out_scale 16", 120, 80, 0, with(q300, &Trailer::out_scale, 16), 75},
      // out_scale is unsigned: 192, not -64.  (192 * 10 + 32) / 64 = 30.5.
      {"out_scale 192", 64, 10, 0, with(base, &Trailer::out_scale, 192), 30},
      // acc_scale 200 (unsigned), acc_shift 7: (2000 + 128) >> 8 = 8.
      {"acc_scale 200", 64, 10, 0,
       with(with(base, &Trailer::acc_scale, 200), &Trailer::acc_shift, 7), 8},
      // acc_shift 9 shifts right: 12800 >> 2 = 3200, (3200 + 128) >> 8 = 13.
      {"acc_shift 9", 64, 100, 0, with(base, &Trailer::acc_shift, 9), 13},
      // Rounding of the sum: S = 31 gives 0, S = 32 gives 1.
      {"S = 31", 1, 31, 0, base, 0},
      {"S = 32", 1, 32, 0, base, 1},
      // S = -33: (-2 + 1) >> 1 = -1; with out_scale 128: (-128 + 32) / 64 = -1.
      {"S = -33", -1, 33, 0, with(base, &Trailer::out_scale, 128), -1},
      {"S = -32", -1, 32, 0, with(base, &Trailer::out_scale, 128), 0},
      // Bias -3 alone: q = (-768 + 128) >> 8 = -3, (-192 + 32) / 64 = -2.5 -> -2.
      {"bias term, left shift", 0, 0, -3, bias_left, -2},
      // Bias 8, bias_shift 9: u = 1024 >> 2 = 256, q = (512 + 128) >> 8 = 2.
      {"bias term, right shift", 0, 0, 8, bias_right, 2},
      {"clip_max", 64, 50, 0, clamp, 20},
      {"clip_min", 64, -50, 0, clamp, -10},
  };
  for (const RequantCase& c : cases)
    EXPECT_EQ(conv_one(c.weight, c.input, c.bias, c.trailer), c.expected) << c.what;
}

TEST(CpuConv2d, ThreeByThreeKernelReadsEachTapAtItsPlace) {
  // Input 1..9 row by row; weight 64 at kernel row 0, column 2 and 127 at
  // row 2, column 0, so S(x, y) = 64 * in(x + 1, y - 1) + 127 * in(x - 1, y + 1)
  // with zeros outside the map, and the result is S / 64 rounded half up.
  TestMap in(3, 3, 1, 32);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) in.at(0, y, x) = static_cast<int8_t>(3 * y + x + 1);
  std::vector<int> weights(9, 0);
  weights[0 * 3 + 2] = 64;
  weights[2 * 3 + 0] = 127;  // the largest signed weight, close to 2.0
  const auto table = conv_table(weights, {0});
  TestMap out(3, 3, 1, 32);
  int w = 3, h = 3;
  cpu_conv2d(out.data(), in.data(), &w, &h, table.data(), 3, 1, 1, 1, 1, 32, 32);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 3);
  // (0,0): in(1,-1) = 0, in(-1,1) = 0.                  -> 0
  // (1,0): in(2,-1) = 0, in(0,1) = 4: S = 508, t = 8    -> 8
  // (2,0): in(3,-1) = 0, in(1,1) = 5: S = 635, t = 10   -> 10
  // (0,1): in(1,0) = 2, in(-1,2) = 0: S = 128           -> 2
  // (1,1): in(2,0) = 3, in(0,2) = 7: S = 192 + 889 = 1081, t = 17 -> 17
  // (2,1): in(3,0) = 0, in(1,2) = 8: S = 1016, t = 16   -> 16
  // (0,2): in(1,1) = 5, row 3 missing: S = 320          -> 5
  // (1,2): in(2,1) = 6                                   -> 6
  // (2,2): in(3,1) outside                               -> 0
  const int expected[3][3] = {{0, 8, 10}, {2, 17, 16}, {5, 6, 0}};
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(out.at(0, y, x), expected[y][x]) << x << "," << y;
}

TEST(CpuConv2d, StrideAndPaddingSetTheOutputSize) {
  TestMap in(5, 5, 1, 32);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) in.at(0, y, x) = static_cast<int8_t>(10 * y + x);

  {  // 1x1, stride 2: (5 - 1) / 2 + 1 = 3, out(x, y) = in(2x, 2y).
    const auto table = conv_table({64}, {0});
    TestMap out(3, 3, 1, 32);
    int w = 5, h = 5;
    cpu_conv2d(out.data(), in.data(), &w, &h, table.data(), 1, 1, 1, 2, 0, 32, 32);
    ASSERT_EQ(w, 3);
    ASSERT_EQ(h, 3);
    EXPECT_EQ(out.at(0, 0, 0), 0);
    EXPECT_EQ(out.at(0, 1, 2), 24);
    EXPECT_EQ(out.at(0, 2, 1), 42);
    EXPECT_EQ(out.at(0, 2, 2), 44);
  }
  {  // 3x3 box of ones (weight 64 = 1.0), stride 2, no padding: 2 x 2.
    const auto table = conv_table(std::vector<int>(9, 64), {0});
    TestMap out(2, 2, 1, 32);
    int w = 5, h = 5;
    cpu_conv2d(out.data(), in.data(), &w, &h, table.data(), 3, 1, 1, 2, 0, 32, 32);
    ASSERT_EQ(w, 2);
    ASSERT_EQ(h, 2);
    // Window at (0,0): rows 0..2, columns 0..2: 3 * (0+1+2) + 3 * (0+10+20) = 99.
    EXPECT_EQ(out.at(0, 0, 0), 99);
    // Window at (1,1): rows 2..4, columns 2..4: 3 * (2+3+4) + 3 * (20+30+40) = 297 -> 127.
    EXPECT_EQ(out.at(0, 1, 1), 127);
    // Window at (1,0): rows 0..2, columns 2..4: 3 * 9 + 3 * 30 = 117.
    EXPECT_EQ(out.at(0, 0, 1), 117);
  }
  {  // 2x2 kernel without padding reads the pixel and its right and lower
     // neighbours: (4 - 2) + 1 = 3 columns, (3 - 2) + 1 = 2 rows.
    std::vector<int> weights = {0, 64, 0, 0};  // right neighbour only
    const auto table = conv_table(weights, {0});
    TestMap in2(4, 3, 1, 32);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) in2.at(0, y, x) = static_cast<int8_t>(10 * y + x);
    TestMap out(3, 2, 1, 32);
    int w = 4, h = 3;
    cpu_conv2d(out.data(), in2.data(), &w, &h, table.data(), 2, 1, 1, 1, 0, 32, 32);
    ASSERT_EQ(w, 3);
    ASSERT_EQ(h, 2);
    EXPECT_EQ(out.at(0, 0, 0), 1);
    EXPECT_EQ(out.at(0, 1, 2), 13);
  }
}

TEST(CpuConv2d, ChannelsFollowTheGroupedLayout) {
  // 10 inputs (two groups) to 9 outputs; out o = in(o + 1).  Weight
  // (o, i) lies at o * 10 + i.
  const int I = 10, O = 9;
  std::vector<int> weights(O * I, 0);
  for (int o = 0; o < O; ++o) weights[o * I + o + 1] = 64;
  const auto table = conv_table(weights, std::vector<int>(O, 0));
  TestMap in(3, 2, I, 32);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      for (int c = 0; c < I; ++c) in.at(c, y, x) = static_cast<int8_t>(10 * c + 3 * y + x);
  TestMap out(3, 2, O, 32);
  int w = 3, h = 2;
  cpu_conv2d(out.data(), in.data(), &w, &h, table.data(), 1, I, O, 1, 0, 32, 32);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      for (int o = 0; o < O; ++o)
        ASSERT_EQ(out.at(o, y, x), 10 * (o + 1) + 3 * y + x) << o << " " << x << "," << y;
  // Output channel 8 of row 1, pixel 2: block (1, group 1) at 32 * 3, byte 8 * 2.
  EXPECT_EQ(out.bytes[32 * 3 + 16], 10 * 9 + 3 + 2);
  // Lanes 1..7 of that group carry no channel and stay untouched.
  for (int lane = 1; lane < 8; ++lane) EXPECT_EQ(out.bytes[32 * 3 + 16 + lane], kSentinel);
}

TEST(CpuConv2d, ZeroStrideReportsAnEmptyMap) {
  const auto table = conv_table({64}, {0});
  TestMap in(2, 2, 1, 32, 7);
  TestMap out(2, 2, 1, 32, 0);
  int w = 2, h = 2;
  cpu_conv2d(out.data(), in.data(), &w, &h, table.data(), 1, 1, 1, 0, 0, 32, 32);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(out.at(0, 0, 0), 0);
}

// ---------------------------------------------------------------------------

int add_one(std::array<int, 3> shifts, int a, int b) {
  const int8_t table[3] = {static_cast<int8_t>(shifts[0]), static_cast<int8_t>(shifts[1]),
                           static_cast<int8_t>(shifts[2])};
  TestMap ma(1, 1, 1, 32, static_cast<int8_t>(a));
  TestMap mb(1, 1, 1, 32, static_cast<int8_t>(b));
  TestMap out(1, 1, 1, 32);
  int w = 1, h = 1;
  cpu_add(out.data(), ma.data(), mb.data(), &w, &h, table, 1, 32);
  return out.at(0, 0, 0);
}

TEST(CpuAdd, ShiftsAndScalesTheOperands) {
  struct Case { std::array<int, 3> table; int a, b, expected; };
  const Case cases[] = {
      {{0, 1, 7}, 3, -3, 1},       // 3 + (-3 >> 1) = 3 - 2
      {{0, 0, 6}, 10, 5, 30},      // (a + b) * 2
      {{0, 0, 6}, 50, 20, 127},    // 140 saturates
      {{0, 0, 6}, -50, -20, -128},
      {{0, 0, 9}, 7, 0, 1},        // 7 >> 2
      {{0, 0, 9}, -7, 0, -2},      // arithmetic shift floors
      {{1, 0, 7}, -3, 0, -2},
      {{200, 0, 7}, -5, 0, -1},    // shift bytes are unsigned; only the sign survives
      {{200, 0, 7}, 5, 0, 0},
      {{0, 0, 7}, 100, 100, 127},
  };
  for (const Case& c : cases)
    EXPECT_EQ(add_one(c.table, c.a, c.b), c.expected)
        << c.table[0] << "," << c.table[1] << "," << c.table[2] << " a=" << c.a << " b=" << c.b;
}

TEST(CpuAdd, CoversEveryElementAndNothingElse) {
  // Three channels, 2 x 2, stride 16: each block uses 6 bytes.
  const int8_t table[3] = {0, 0, 7};
  TestMap a(2, 2, 3, 16), b(2, 2, 3, 16), out(2, 2, 3, 16);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x)
      for (int c = 0; c < 3; ++c) {
        a.at(c, y, x) = static_cast<int8_t>(c + 10 * y);
        b.at(c, y, x) = static_cast<int8_t>(x - 20);
      }
  int w = 2, h = 2;
  cpu_add(out.data(), a.data(), b.data(), &w, &h, table, 3, 16);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x)
      for (int c = 0; c < 3; ++c) EXPECT_EQ(out.at(c, y, x), c + 10 * y + x - 20);
  for (int row = 0; row < 2; ++row)
    for (int i = 6; i < 16; ++i) EXPECT_EQ(out.bytes[16 * row + i], kSentinel) << row << " " << i;
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 2);
}

// ---------------------------------------------------------------------------

// An add block as the add builder lays it out: only bytes 72..79 matter here.
std::array<int8_t, 768> add_block(int acc_shift, int out_scale, int add_scale, int hi, int lo) {
  std::array<int8_t, 768> block{};
  for (int j = 0; j < 8; ++j) block[8 * j + j] = 64;
  const int bytes[8] = {acc_shift, 128, 6, 128, out_scale, add_scale, hi, lo};
  for (int i = 0; i < 8; ++i) block[72 + i] = static_cast<int8_t>(bytes[i]);
  return block;
}

int add_clip_one(std::array<int8_t, 768>& block, int a, int b) {
  int8_t* para[1] = {block.data()};
  TestMap ma(1, 1, 1, 32, static_cast<int8_t>(a));
  TestMap mb(1, 1, 1, 32, static_cast<int8_t>(b));
  TestMap out(1, 1, 1, 32);
  int w = 1, h = 1;
  cpu_add_clip(out.data(), ma.data(), mb.data(), &w, &h, para, 1, 32);
  return out.at(0, 0, 0);
}

TEST(CpuAddClip, BlockArithmeticWithTruncatingDivision) {
  auto plain = add_block(6, 64, 64, 127, -128);   // table (0, 0, 7)
  auto half_b = add_block(6, 64, 32, 127, -128);  // table (0, 1, 7)
  auto clamped = add_block(6, 64, 64, 20, -10);
  auto doubled = add_block(5, 127, 64, 127, -128);  // x = -2
  struct Case { const char* what; std::array<int8_t, 768>* block; int a, b, expected; };
  const Case cases[] = {
      {"100 + 100", &plain, 100, 100, 127},
      {"-100 + -100", &plain, -100, -100, -128},
      // (192 - 320 + 32) / 64 = -1.5 truncates to -1 (the engine gives -2).
      {"3 + -5", &plain, 3, -5, -1},
      {"3 + 5", &plain, 3, 5, 8},
      {"b = 1 halved", &half_b, 0, 1, 1},
      {"b = -1 halved", &half_b, 0, -1, 0},
      {"b = -3 halved", &half_b, 0, -3, -1},  // (-96 + 32) / 64 = -1
      {"clip_max", &clamped, 50, 0, 20},
      {"clip_min", &clamped, -50, 0, -10},
      // q = (-512 + 128) >> 8 = -2, (127 * -2 + 32) / 64 = -3.47 -> -3.
      {"acc_shift 5", &doubled, -1, 0, -3},
      // q = 200 unsaturated, (25400 + 32) / 64 = 397 -> 127.
      {"acc_shift 5, large", &doubled, 100, 0, 127},
  };
  for (const Case& c : cases) EXPECT_EQ(add_clip_one(*c.block, c.a, c.b), c.expected) << c.what;
}

TEST(CpuAddClip, SixteenChannelsUseBothGroups) {
  auto block = add_block(6, 64, 64, 127, -128);
  int8_t* para[1] = {block.data()};
  TestMap a(3, 2, 16, 32), b(3, 2, 16, 32), out(3, 2, 16, 32);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      for (int c = 0; c < 16; ++c) {
        a.at(c, y, x) = static_cast<int8_t>(c);
        b.at(c, y, x) = static_cast<int8_t>(20 * y + x);
      }
  int w = 3, h = 2;
  cpu_add_clip(out.data(), a.data(), b.data(), &w, &h, para, 16, 32);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      for (int c = 0; c < 16; ++c) EXPECT_EQ(out.at(c, y, x), c + 20 * y + x);
}

}  // namespace
