// make_depthwiseconv2d_param: diagonal weights, the channel multiplier, the
// pieces of kernels 5 and 7 and their requantisation bytes.

#include <gtest/gtest.h>

#include <vector>

#include "params/depthwise_param.h"
#include "tests/params/conv/block_set.h"

using namespace pconv_test;

namespace {

// A depthwise weight table: N*k*k weights, N bias bytes, 8 trailer bytes.
struct DepthwiseTable {
  DepthwiseTable(int k, int channels)
      : k(k), n(channels), bytes(static_cast<size_t>(channels * k * k + channels + 8), 0) {}
  uint8_t& w(int m, int r, int q) { return bytes[(m * k + r) * k + q]; }
  uint8_t& bias(int m) { return bytes[n * k * k + m]; }
  uint8_t& trailer(int b) { return bytes[n * k * k + n + b]; }
  int k, n;
  std::vector<uint8_t> bytes;
};

int set_size(int k, int channels) { return ((channels + 7) / 8) * pieces_of(k); }

void build(DepthwiseTable& table, BlockSet& set, int in_channels, int out_mult = 64,
           int add_mult = 0, int hi = 127, int lo = 0) {
  make_depthwiseconv2d_param(table.bytes.data(), set.para(), table.k, in_channels, table.n,
                             out_mult, add_mult, hi, lo);
}

TEST(DepthwiseParam, EachWeightLandsOnItsLanePair) {
  struct Case {
    int k, in, out, m, r, q;
    int block, byte;
  };
  const Case cases[] = {
      {1, 8, 8, 5, 0, 0, 0, 45},       // tap 0, lanes (5, 5)
      {2, 8, 8, 3, 1, 0, 0, 155},      // tap 2
      {2, 8, 8, 6, 0, 1, 0, 118},      // tap 1
      {3, 16, 16, 0, 1, 1, 0, 0},      // centre: tap 0
      {3, 16, 16, 10, 0, 2, 1, 402},   // group 1, lanes (2, 2), tap 6
      {3, 16, 16, 15, 2, 0, 1, 575},   // tap 8, lanes (7, 7)
      {3, 12, 12, 11, 1, 2, 1, 91},    // tap 1, lanes (3, 3)
      // Channel multiplier: output m reads input m mod in_channels.
      {3, 8, 16, 8, 1, 1, 1, 0},       // output lane 0 of group 1 <- input lane 0
      {3, 8, 16, 13, 0, 0, 1, 301},    // tap 4, lanes (5, 5)
      {3, 4, 8, 5, 1, 1, 0, 41},       // input channel 1: lanes (5, 1)
      {3, 3, 8, 7, 2, 2, 0, 249},      // input channel 1: tap 3, lanes (7, 1)
      // 5x5 and 7x7 pieces.
      {5, 8, 8, 0, 0, 0, 0, 256},      // piece 0 tap 4
      {5, 8, 8, 2, 0, 2, 0, 402},      // column 2 in piece 0 only (tap 6)
      {5, 8, 8, 1, 1, 3, 1, 9},        // piece 1 window (1, 1): tap 0
      {5, 8, 8, 2, 4, 1, 2, 146},      // piece 2 window (2, 1): tap 2
      {5, 8, 8, 7, 4, 4, 3, 255},      // piece 3 tap 3
      {5, 16, 16, 9, 3, 3, 7, 9},      // group 1 piece 3, tap 0
      {7, 8, 8, 0, 1, 6, 2, 448},      // piece 2 window (1, 0): tap 7
      {7, 8, 8, 0, 6, 4, 7, 320},      // piece 7 window (0, 1): tap 5
      {7, 8, 8, 4, 6, 6, 8, 36},       // piece 8, the one tap
      {7, 16, 16, 12, 5, 3, 13, 548},  // group 1 piece 4 window (2, 0): tap 8
  };
  constexpr int8_t kWeight = -77;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "k=" << c.k << " I=" << c.in << " N=" << c.out
                                    << " w(" << c.m << "," << c.r << "," << c.q << ")");
    DepthwiseTable table(c.k, c.out);
    table.w(c.m, c.r, c.q) = static_cast<uint8_t>(kWeight);
    BlockSet set(set_size(c.k, c.out));
    build(table, set, c.in);
    for (int n = 0; n < set.size(); ++n) {
      const int weights_end = 64 * depthwise_form(c.k, n % pieces_of(c.k));
      EXPECT_EQ(set.count_not(n, 0, weights_end, 0), n == c.block ? 1 : 0) << "block " << n;
      EXPECT_EQ(set.count_not(n, weights_end, weights_end + 8, 0), 0) << "block " << n;
      EXPECT_EQ(set.count_not(n, weights_end + 16, kBlock, 0), 0) << "block " << n;
    }
    EXPECT_EQ(set.at(c.block, c.byte), kWeight);
  }
}

// Every weight of a full table, run back through the tap geometry and the
// driver's piece placement, reaches exactly its own kernel element on the
// lane pair (m mod 8, (m mod I) mod 8), and nothing reaches anything else.
TEST(DepthwiseParam, PiecesReassembleEveryChannelsKernel) {
  struct Case {
    int k, in, out;
  };
  const Case cases[] = {{1, 12, 12}, {2, 12, 12}, {3, 16, 16}, {3, 8, 16}, {3, 3, 8},
                        {5, 12, 12}, {7, 12, 12}, {7, 8, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "k=" << c.k << " I=" << c.in << " N=" << c.out);
    DepthwiseTable table(c.k, c.out);
    for (int n = 0; n < c.out * c.k * c.k; ++n) table.bytes[n] = nonzero_byte(n);
    BlockSet set(set_size(c.k, c.out));
    build(table, set, c.in);
    const int pieces = pieces_of(c.k);
    std::vector<int> sum(static_cast<size_t>(c.out * c.k * c.k), 0);
    int stray = 0;
    for (int n = 0; n < set.size(); ++n) {
      const int g = n / pieces, s = n % pieces;
      for (int tap = 0; tap < depthwise_form(c.k, s); ++tap)
        for (int j = 0; j < 8; ++j)
          for (int lane = 0; lane < 8; ++lane) {
            const int v = set.at(n, 64 * tap + 8 * j + lane);
            if (v == 0) continue;
            const int m = 8 * g + j;
            const KernelPos p = kernel_position(c.k, s, tap);
            if (m >= c.out || lane != (m % c.in) % 8 || p.y < 0 || p.y >= c.k || p.x < 0 ||
                p.x >= c.k) {
              ++stray;
              continue;
            }
            sum[(m * c.k + p.y) * c.k + p.x] += v;
          }
    }
    EXPECT_EQ(stray, 0);
    int wrong = 0;
    for (size_t n = 0; n < sum.size(); ++n) wrong += sum[n] != static_cast<int8_t>(table.bytes[n]);
    EXPECT_EQ(wrong, 0);
  }
}

// Bias and requantisation bytes of each block.  For kernels 1 to 3 the one
// block of a group takes everything; for 5 and 7 the first piece takes the
// add_mult, the later ones 64, and the last piece the bias, bias_scale and
// clamps.
TEST(DepthwiseParam, BiasAndRequantisationBytesPerPiece) {
  const uint8_t trailer[8] = {6, 180, 9, 140, 1, 2, 3, 4};
  const Requant only = {{6, -76, 9, -116, 64, 5, 110, 3}};
  const Requant first = {{6, -76, 9, 0, 64, 5, 127, -128}};
  const Requant middle = {{6, -76, 9, 0, 64, 64, 127, -128}};
  const Requant last = {{6, -76, 9, -116, 64, 64, 110, 3}};
  struct Case {
    int k, channels;
  };
  const Case cases[] = {{1, 8}, {2, 12}, {3, 16}, {5, 8}, {7, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "k=" << c.k << " N=" << c.channels);
    DepthwiseTable table(c.k, c.channels);
    for (int m = 0; m < c.channels; ++m) table.bias(m) = static_cast<uint8_t>(-20 - m);
    for (int b = 0; b < 8; ++b) table.trailer(b) = trailer[b];
    BlockSet set(set_size(c.k, c.channels));
    build(table, set, c.channels, 64, 5, 110, 3);
    const int pieces = pieces_of(c.k);
    for (int n = 0; n < set.size(); ++n) {
      SCOPED_TRACE(testing::Message() << "block " << n);
      const int g = n / pieces, s = n % pieces;
      const int bias_at = 64 * depthwise_form(c.k, s);
      const bool is_last = s == pieces - 1;
      for (int j = 0; j < 8; ++j) {
        const int m = 8 * g + j;
        EXPECT_EQ(set.at(n, bias_at + j), is_last && m < c.channels ? -20 - m : 0) << "lane " << j;
      }
      const Requant& want = pieces == 1 ? only : is_last ? last : s == 0 ? first : middle;
      for (int b = 0; b < 8; ++b) EXPECT_EQ(set.at(n, bias_at + 8 + b), want.b[b]) << "byte " << b;
    }
  }
  // The model's 7x7 example worked by hand: 16 channels, 18 blocks; blocks 8
  // and 17 carry the bias at 64..71 and the clamp at 78 and 79.
  DepthwiseTable table(7, 16);
  for (int m = 0; m < 16; ++m) table.bias(m) = static_cast<uint8_t>(m + 1);
  BlockSet set(18);
  build(table, set, 16, 64, 0, 100, 0);
  EXPECT_EQ(set.at(17, 64), 9);
  EXPECT_EQ(set.at(17, 71), 16);
  EXPECT_EQ(set.at(8, 78), 100);
  EXPECT_EQ(set.at(8, 79), 0);
  EXPECT_EQ(set.at(9, 576), 0);
  EXPECT_EQ(set.at(9, 590), 127);
  EXPECT_EQ(set.at(9, 591), -128);
}

// The model's 16-channel 3x3 layer: a 168-byte table, two blocks; block 1
// has one weight per output lane and tap, on the diagonal.
TEST(DepthwiseParam, ModelThreeByThreeLayerIsDiagonal) {
  DepthwiseTable table(3, 16);
  ASSERT_EQ(table.bytes.size(), 168u);
  for (int n = 0; n < 16 * 9; ++n) table.bytes[n] = nonzero_byte(n);
  BlockSet set(2);
  build(table, set, 16, 64, 0, 110, 0);
  for (int tap = 0; tap < 9; ++tap)
    for (int o = 0; o < 8; ++o)
      for (int i = 0; i < 8; ++i)
        EXPECT_EQ(set.at(1, 64 * tap + 8 * o + i) != 0, o == i) << tap << " " << o << " " << i;
  // Channel 8 + o's centre weight w(1, 1) is at tap 0.
  for (int o = 0; o < 8; ++o)
    EXPECT_EQ(set.at(1, 9 * o), static_cast<int8_t>(table.w(8 + o, 1, 1)));
}

// An unknown kernel size or no input channel: the blocks keep what they held.
TEST(DepthwiseParam, InvalidKernelOrChannelsWritesNothing) {
  for (int k : {0, 4, 6, 8, -1}) {
    SCOPED_TRACE(testing::Message() << "k=" << k);
    DepthwiseTable table(1, 8);
    BlockSet set(1);
    make_depthwiseconv2d_param(table.bytes.data(), set.para(), k, 8, 8, 64, 0, 127, 0);
    EXPECT_EQ(set.count_not(0, 0, kBlock, static_cast<int8_t>(kSentinel)), 0);
  }
  DepthwiseTable table(3, 8);
  BlockSet set(1);
  build(table, set, 0);
  EXPECT_EQ(set.count_not(0, 0, kBlock, static_cast<int8_t>(kSentinel)), 0);
}

}  // namespace
