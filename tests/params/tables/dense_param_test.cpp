// Dense, batch-normalisation and layer-normalisation blocks.

#include <gtest/gtest.h>

#include <vector>

#include "params/dense_param.h"
#include "tests/params/tables/block_fixture.h"

using namespace ptest;

namespace {

// Parameter bytes of a linear layer: w[o][f] = o*cin + f - 96 wrapped into a
// byte (distinct in every position that a test looks at), biases 100 + o,
// then the four requantisation bytes.
std::vector<uint8_t> linear_table(int cin, int cout) {
  std::vector<uint8_t> t;
  for (int o = 0; o < cout; ++o)
    for (int f = 0; f < cin; ++f) t.push_back(static_cast<uint8_t>(o * cin + f - 96));
  for (int o = 0; o < cout; ++o) t.push_back(static_cast<uint8_t>(100 + o));
  for (uint8_t b : {9, 200, 11, 250}) t.push_back(b);
  return t;
}

int8_t weight(const std::vector<uint8_t>& t, int cin, int o, int f) {
  return static_cast<int8_t>(t[o * cin + f]);
}

constexpr int kTap5 = 320, kTap0 = 0, kTap2 = 128;

// Checks the parts of a block that do not depend on its weights.
void expect_linear_frame(const int8_t* b) {
  const int rq[8] = {9, 200, 11, 250, 64, 64, 127, 0x80};
  for (int j = 0; j < 8; ++j) EXPECT_EQ(u8(b[584 + j]), rq[j]) << "byte " << 584 + j;
  for (int i = 592; i < kBlock; ++i) ASSERT_EQ(b[i], kMarker) << "byte " << i;
  // The nine-tap form's other six taps hold nothing.
  for (int tap : {1, 3, 4, 6, 7, 8})
    for (int i = 0; i < 64; ++i) ASSERT_EQ(b[64 * tap + i], 0) << "tap " << tap << " byte " << i;
}

TEST(LinearParam, TwentyFourInputsFillOneBlock) {
  const int cin = 24, cout = 8;
  const auto t = linear_table(cin, cout);
  Blocks<1> blocks;
  make_linear_param(t.data(), blocks.para, cin, cout);
  const int8_t* b = blocks.block(0);
  for (int o = 0; o < 8; ++o) {
    for (int lane = 0; lane < 8; ++lane) {
      // Features 3L, 3L + 1, 3L + 2 go to lane L of taps 5, 0 and 2.
      EXPECT_EQ(b[kTap5 + 8 * o + lane], weight(t, cin, o, 3 * lane)) << o << "," << lane;
      EXPECT_EQ(b[kTap0 + 8 * o + lane], weight(t, cin, o, 3 * lane + 1)) << o << "," << lane;
      EXPECT_EQ(b[kTap2 + 8 * o + lane], weight(t, cin, o, 3 * lane + 2)) << o << "," << lane;
    }
    EXPECT_EQ(b[576 + o], 100 + o);
  }
  expect_linear_frame(b);
}

TEST(LinearParam, ThirtyInputsTenOutputs) {
  const int cin = 30, cout = 10;
  const auto t = linear_table(cin, cout);
  Blocks<4, 32> blocks;
  make_linear_param(t.data(), blocks.para, cin, cout);
  // Blocks: (group 0, triple 0), (0, 1), (1, 0), (1, 1).
  for (int b = 0; b < 4; ++b) {
    SCOPED_TRACE(testing::Message() << "block " << b);
    const int8_t* blk = blocks.block(b);
    const int group = b / 2, triple = b % 2;
    expect_linear_frame(blk);
    for (int ol = 0; ol < 8; ++ol) {
      const int o = 8 * group + ol;
      for (int lane = 0; lane < 8; ++lane) {
        const int f = 24 * triple + 3 * lane;
        const bool real = o < cout && f < cin;  // f + 2 < cin whenever f < cin here
        EXPECT_EQ(blk[kTap5 + 8 * ol + lane], real ? weight(t, cin, o, f) : 0) << ol << "," << lane;
        EXPECT_EQ(blk[kTap0 + 8 * ol + lane], real ? weight(t, cin, o, f + 1) : 0) << ol << "," << lane;
        EXPECT_EQ(blk[kTap2 + 8 * ol + lane], real ? weight(t, cin, o, f + 2) : 0) << ol << "," << lane;
      }
      // Biases only in the last triple block of each group.
      const int bias = (triple == 1 && o < cout) ? 100 + o : 0;
      EXPECT_EQ(blk[576 + ol], bias) << ol;
    }
  }
  // Second triple of group 0: features 24..29 in lanes 0 and 1 only.
  EXPECT_EQ(blocks.block(1)[kTap5 + 0], weight(t, cin, 0, 24));
  EXPECT_EQ(blocks.block(1)[kTap2 + 1], weight(t, cin, 0, 29));
  EXPECT_EQ(blocks.block(1)[kTap5 + 2], 0);
  for (int i = 4 * kBlock; i < 4 * kBlock + 32; ++i) ASSERT_EQ(blocks.bytes[i], kMarker) << i;
}

TEST(LinearParam, EmptyLayerWritesNothing) {
  const auto t = linear_table(8, 8);
  const std::pair<int, int> shapes[] = {{0, 8}, {8, 0}, {-5, 8}};
  for (auto [cin, cout] : shapes) {
    Blocks<1> blocks;
    make_linear_param(t.data(), blocks.para, cin, cout);
    for (int i = 0; i < kBlock; ++i) ASSERT_EQ(blocks.block(0)[i], kMarker) << cin << "," << cout;
  }
}

// --- batch normalisation ------------------------------------------------------

std::vector<uint8_t> batchnorm_table(int c) {
  std::vector<uint8_t> t;
  for (int i = 0; i < c; ++i) t.push_back(static_cast<uint8_t>(-60 + 7 * i));  // gamma
  for (int i = 0; i < c; ++i) t.push_back(static_cast<uint8_t>(40 - 3 * i));   // beta
  for (uint8_t b : {8, 100, 9, 130, 11, 22, 33, 44}) t.push_back(b);
  return t;
}

void expect_batchnorm_block(const int8_t* b, const int (&gamma)[8], const int (&beta)[8]) {
  for (int i = 0; i < kBlock; ++i) {
    int expected = 0;
    if (i < 64 && i % 9 == 0) expected = gamma[i / 9];
    if (i >= 64 && i < 72) expected = beta[i - 64];
    const int rq[8] = {8, 100, 9, 130, 64, 0, 127, -128};
    if (i >= 72 && i < 80) expected = rq[i - 72];
    ASSERT_EQ(b[i], static_cast<int8_t>(expected)) << "byte " << i;
  }
}

TEST(BatchNormParam, EightChannels) {
  const auto t = batchnorm_table(8);
  Blocks<1> blocks;
  make_batchnorm2d_param(t.data(), blocks.para, 8);
  expect_batchnorm_block(blocks.block(0), {-60, -53, -46, -39, -32, -25, -18, -11},
                         {40, 37, 34, 31, 28, 25, 22, 19});
}

TEST(BatchNormParam, PartialLastGroupReadsOnIntoTheTable) {
  const auto t = batchnorm_table(12);
  Blocks<2, 32> blocks;
  make_batchnorm2d_param(t.data(), blocks.para, 12);
  expect_batchnorm_block(blocks.block(0), {-60, -53, -46, -39, -32, -25, -18, -11},
                         {40, 37, 34, 31, 28, 25, 22, 19});
  // Lanes 4..7 of group 1 take beta[0..3] as gamma and the trailer as beta.
  expect_batchnorm_block(blocks.block(1), {-4, 3, 10, 17, 40, 37, 34, 31},
                         {16, 13, 10, 7, 8, 100, 9, static_cast<int8_t>(130)});
  for (int i = 2 * kBlock; i < 2 * kBlock + 32; ++i) ASSERT_EQ(blocks.bytes[i], kMarker) << i;
}

// --- layer normalisation --------------------------------------------------------

std::vector<uint8_t> layernorm_table(const std::vector<int>& gamma, const std::vector<int>& beta,
                                     int g0, int b0, int o0) {
  std::vector<uint8_t> t;
  for (int g : gamma) t.push_back(static_cast<uint8_t>(g));
  for (int b : beta) t.push_back(static_cast<uint8_t>(b));
  for (int e : {g0, b0, o0}) t.push_back(static_cast<uint8_t>(e));
  return t;
}

struct LayerNormCase {
  const char* name;
  std::vector<int> gamma, beta;
  int g0, b0, o0;
  std::vector<int> gamma_px, beta_px;  // expected pixel values
  int d;
};

const LayerNormCase kLayerNormCases[] = {
    // (gamma*128) >> 4 = 8*gamma, largest 120: no rescaling.
    {"d = 0", {10, -15, 3, 0}, {1, -2, 100, -128}, 4, 5, 2, {80, -120, 24, 0}, {1, -2, 100, -128}, 0},
    // 75*128 >> 5 = 300: log_2 gives 8, so d = 2 and the pixels are >> 7.
    {"largest 300", {75, -3}, {5, 6}, 5, 7, 0, {75, -3}, {5, 6}, 2},
    {"largest -300", {-75, 3}, {5, 6}, 5, 7, 0, {-75, 3}, {5, 6}, 2},
    // Shifts floor: 16256 >> 9 = 31, -16256 >> 9 = -32, -128 >> 9 = -1.
    {"floors", {127, -127, -1}, {0, 0, 0}, 9, 7, 0, {31, -32, -1}, {0, 0, 0}, 0},
    // N = 7: e = 8, beta pixels from byte 64, trailer at 128 and 129.
    // Largest 7*128 = 896: d = 9 - 6 = 3, so gamma pixels are 16*gamma.
    {"odd N", {1, 2, 3, 4, 5, 6, 7}, {-1, -2, -3, -4, -5, -6, -7}, 0, 7, 0,
     {16, 32, 48, 64, 80, 96, 112}, {-1, -2, -3, -4, -5, -6, -7}, 3},
    // beta * 128 >> 6 = 200 does not fit: stored as its low byte.
    {"beta low byte", {1}, {100}, 7, 0, 6, {1}, {200}, 0},
    // Exponents of a byte's range shift everything away.
    {"huge exponents", {-100, 100}, {-100, 100}, 255, 200, 100, {-1, 0}, {-1, 0}, 0},
};

TEST(LayerNormParam, TableLayout) {
  for (const LayerNormCase& c : kLayerNormCases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.gamma.size());
    const int e = (n + 1) / 2 * 2;
    const auto t = layernorm_table(c.gamma, c.beta, c.g0, c.b0, c.o0);
    Blocks<1, 64> area;
    make_layernorm_param(t.data(), area.para, n);
    int expected[kBlock] = {};
    for (int i = 0; i < n; ++i)
      for (int lane = 0; lane < 8; ++lane) {
        expected[8 * i + lane] = static_cast<int8_t>(c.gamma_px[i]);
        expected[8 * (e + i) + lane] = static_cast<int8_t>(c.beta_px[i]);
      }
    expected[16 * e] = static_cast<int8_t>(c.o0);
    expected[16 * e + 1] = c.d;
    for (int i = 0; i < kBlock; ++i) ASSERT_EQ(area.bytes[i], expected[i]) << "byte " << i;
    for (int i = kBlock; i < kBlock + 64; ++i) ASSERT_EQ(area.bytes[i], kMarker) << "byte " << i;
  }
}

TEST(LayerNormParam, LongRowsRunPastTheFirstBlock) {
  // N = 50: 16e + 2 = 802 bytes; the trailer sits past byte 767.
  std::vector<int> gamma(50, 1), beta(50, 2);
  beta[49] = -9;
  const auto t = layernorm_table(gamma, beta, 7, 7, 0);
  Blocks<1, 64> area;
  make_layernorm_param(t.data(), area.para, 50);
  for (int i = 792; i < 800; ++i) EXPECT_EQ(area.bytes[i], -9) << i;
  EXPECT_EQ(area.bytes[800], 0);  // o0
  EXPECT_EQ(area.bytes[801], 0);  // d
  for (int i = 802; i < kBlock + 64; ++i) ASSERT_EQ(area.bytes[i], kMarker) << i;
}

TEST(LayerNormParam, EmptyAndNegativeCounts) {
  const uint8_t exps[3] = {4, 5, 6};
  Blocks<1> empty;
  make_layernorm_param(exps, empty.para, 0);
  EXPECT_EQ(empty.bytes[0], 6);  // o0
  EXPECT_EQ(empty.bytes[1], 0);  // d
  for (int i = 2; i < kBlock; ++i) ASSERT_EQ(empty.bytes[i], 0) << i;

  Blocks<1> negative;
  make_layernorm_param(exps, negative.para, -2);
  for (int i = 0; i < kBlock; ++i) ASSERT_EQ(negative.bytes[i], kMarker) << i;
}

}  // namespace
