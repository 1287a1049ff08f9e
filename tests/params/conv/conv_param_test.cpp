// make_conv2d_param: where every weight, bias byte and requantisation byte of
// a convolution layer lands in its parameter set.

#include <gtest/gtest.h>

#include <vector>

#include "params/conv_param.h"
#include "tests/params/conv/block_set.h"

using namespace pconv_test;

namespace {

// A convolution weight table: O*I*k*k weights, O bias bytes, 8 trailer bytes.
struct ConvTable {
  ConvTable(int k, int in, int out)
      : k(k), in(in), out(out), bytes(static_cast<size_t>(out * in * k * k + out + 8), 0) {}
  uint8_t& w(int o, int i, int y, int x) { return bytes[((o * in + i) * k + y) * k + x]; }
  uint8_t& bias(int o) { return bytes[out * in * k * k + o]; }
  uint8_t& trailer(int n) { return bytes[out * in * k * k + out + n]; }
  int k, in, out;
  std::vector<uint8_t> bytes;
};

// Every block of the set, with its form and whether its run ends the chain.
struct BlockInfo {
  int taps;
  bool is_final;
  int group;
};
std::vector<BlockInfo> conv_blocks(int k, int in, int out) {
  const int groups = (out + 7) / 8;
  const int tiles = k == 1 ? (in + 23) / 24 : (in + 7) / 8;
  const int pieces = pieces_of(k);
  std::vector<BlockInfo> info;
  for (int g = 0; g < groups; ++g)
    for (int t = 0; t < tiles; ++t)
      for (int s = 0; s < pieces; ++s)
        info.push_back({conv_form(k, s), t == tiles - 1 && s == pieces - 1, g});
  return info;
}

void build(ConvTable& table, BlockSet& set, int out_mult = 64, int add_mult = 0, int hi = 127,
           int lo = -128) {
  make_conv2d_param(table.bytes.data(), set.para(), table.k, table.in, table.out, out_mult,
                    add_mult, hi, lo);
}

// One nonzero weight in the table must come out as one nonzero weight byte in
// the whole set, at the hand-worked block and byte.  Tap t of a block is at
// byte 64*t; inside it output lane j, input lane l is byte 8*j + l.
TEST(ConvParam, EachWeightLandsAtItsTapAndLanes) {
  struct Case {
    int k, in, out, o, i, y, x;
    int blocks, block, byte;
  };
  const Case cases[] = {
      // 1x1: a 24-channel tile, its groups in the centre taps 5, 0, 2.
      {1, 3, 8, 0, 2, 0, 0, 1, 0, 322},     // group 0 -> tap 5, lanes (0, 2)
      {1, 8, 8, 7, 7, 0, 0, 1, 0, 383},     // tap 5, lanes (7, 7)
      {1, 16, 8, 3, 15, 0, 0, 1, 0, 31},    // group 1 -> tap 0, lanes (3, 7)
      {1, 24, 8, 2, 9, 0, 0, 1, 0, 17},     // group 1 -> tap 0, lanes (2, 1)
      {1, 24, 8, 2, 23, 0, 0, 1, 0, 151},   // group 2 -> tap 2, lanes (2, 7)
      {1, 64, 16, 9, 50, 0, 0, 6, 5, 330},  // tile 2 (group 6 -> tap 5), block 1*3+2
      {1, 64, 16, 15, 40, 0, 0, 6, 4, 184}, // tile 1 (group 5 -> tap 2), block 1*3+1
      // 2x2: tap x + 2y.
      {2, 8, 8, 1, 3, 1, 0, 1, 0, 139},     // tap 2
      {2, 8, 8, 6, 5, 1, 1, 1, 0, 245},     // tap 3
      {2, 16, 8, 0, 12, 0, 1, 2, 1, 68},    // input group 1, tap 1
      // 3x3: rows 4,5,6 / 7,0,1 / 8,2,3.
      {3, 8, 8, 2, 4, 0, 0, 1, 0, 276},     // tap 4
      {3, 8, 8, 3, 6, 0, 1, 1, 0, 350},     // tap 5
      {3, 3, 16, 9, 2, 0, 2, 2, 1, 394},    // tap 6 of output group 1
      {3, 16, 8, 4, 10, 1, 0, 2, 1, 482},   // tap 7 of input group 1
      {3, 3, 16, 5, 1, 1, 1, 2, 0, 41},     // tap 0
      {3, 8, 8, 1, 0, 1, 2, 1, 0, 72},      // tap 1
      {3, 3, 16, 0, 0, 2, 0, 2, 0, 512},    // tap 8
      {3, 8, 8, 7, 1, 2, 1, 1, 0, 185},     // tap 2
      {3, 8, 8, 0, 0, 2, 2, 1, 0, 192},     // tap 3
      // 5x5: pieces (rows 0-2, cols 0-2), (rows 0-2, cols 3-4),
      // (rows 3-4, cols 0-2), four taps (rows 3-4, cols 3-4).
      {5, 8, 8, 0, 0, 0, 0, 4, 0, 256},     // piece 0 tap 4
      {5, 8, 8, 0, 0, 0, 2, 4, 0, 384},     // column 2 only in piece 0 (tap 6)
      {5, 8, 8, 0, 1, 2, 2, 4, 0, 193},     // piece 0 tap 3
      {5, 8, 8, 2, 5, 1, 3, 4, 1, 21},      // piece 1 window (1, 1): tap 0
      {5, 8, 8, 0, 0, 2, 3, 4, 1, 128},     // piece 1 window (2, 1): tap 2
      {5, 8, 8, 1, 0, 2, 4, 4, 1, 200},     // piece 1 window (2, 2): tap 3
      {5, 8, 8, 0, 7, 3, 0, 4, 2, 455},     // piece 2 window (1, 0): tap 7
      {5, 8, 8, 3, 3, 4, 1, 4, 2, 155},     // piece 2 window (2, 1): tap 2
      {5, 8, 8, 0, 0, 4, 2, 4, 2, 192},     // piece 2 window (2, 2): tap 3
      {5, 8, 8, 0, 0, 3, 3, 4, 3, 0},       // piece 3 tap 0
      {5, 8, 8, 4, 2, 3, 4, 4, 3, 98},      // piece 3 tap 1
      {5, 8, 8, 0, 0, 4, 4, 4, 3, 192},     // piece 3 tap 3
      {5, 16, 16, 9, 3, 4, 4, 16, 11, 203}, // (g 1, t 0, piece 3) = block 11
      {5, 16, 16, 9, 11, 0, 0, 16, 12, 267},// (g 1, t 1, piece 0) = block 12
      // 7x7: three windows across, three down, the last column and row
      // in column 0 / row 0 of their windows, element (6, 6) alone.
      {7, 8, 8, 0, 0, 2, 2, 9, 0, 192},     // piece 0 tap 3
      {7, 8, 8, 0, 0, 0, 3, 9, 1, 256},     // piece 1 window (0, 0)
      {7, 8, 8, 0, 0, 2, 5, 9, 1, 192},     // piece 1 window (2, 2)
      {7, 8, 8, 2, 1, 1, 6, 9, 2, 465},     // piece 2 window (1, 0): tap 7
      {7, 8, 8, 0, 0, 3, 0, 9, 3, 256},     // piece 3 window (0, 0)
      {7, 8, 8, 0, 0, 5, 5, 9, 4, 192},     // piece 4 window (2, 2)
      {7, 8, 8, 0, 0, 4, 6, 9, 5, 448},     // piece 5 window (1, 0)
      {7, 8, 8, 0, 0, 5, 6, 9, 5, 512},     // piece 5 window (2, 0): tap 8
      {7, 8, 8, 0, 0, 6, 0, 9, 6, 256},     // piece 6 window (0, 0)
      {7, 8, 8, 0, 0, 6, 2, 9, 6, 384},     // piece 6 window (0, 2)
      {7, 8, 8, 0, 0, 6, 3, 9, 7, 256},     // piece 7 window (0, 0)
      {7, 8, 8, 0, 0, 6, 5, 9, 7, 384},     // piece 7 window (0, 2)
      {7, 8, 8, 3, 4, 6, 6, 9, 8, 28},      // piece 8, the one tap
      {7, 16, 8, 0, 8, 6, 6, 18, 17, 0},    // input group 1, piece 8
  };
  constexpr int8_t kWeight = 91;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "k=" << c.k << " I=" << c.in << " O=" << c.out
                                    << " w(" << c.o << "," << c.i << "," << c.y << "," << c.x
                                    << ")");
    ConvTable table(c.k, c.in, c.out);
    table.w(c.o, c.i, c.y, c.x) = kWeight;
    BlockSet set(c.blocks);
    build(table, set);
    const std::vector<BlockInfo> info = conv_blocks(c.k, c.in, c.out);
    ASSERT_EQ(static_cast<int>(info.size()), c.blocks);
    for (int n = 0; n < c.blocks; ++n) {
      const int weights_end = 64 * info[n].taps;
      const bool here = n == c.block;
      EXPECT_EQ(set.count_not(n, 0, weights_end, 0), here ? 1 : 0) << "block " << n;
      if (here) {
        EXPECT_EQ(set.at(n, c.byte), kWeight);
      }
      // The bias is zero in this table; past the requantisation bytes the
      // block is cleared.
      EXPECT_EQ(set.count_not(n, weights_end, weights_end + 8, 0), 0) << "block " << n;
      EXPECT_EQ(set.count_not(n, weights_end + 16, kBlock, 0), 0) << "block " << n;
    }
  }
}

// Runs every block of a full table back through the tap geometry and the
// driver's piece placement: the sum over tiles and pieces of the weights that
// reach kernel element (y, x) from input channel i into output channel o must
// be exactly the table's weight, and no weight may reach anything else (lanes
// beyond the channel counts, pixels outside the kernel).
TEST(ConvParam, PiecesReassembleTheWholeKernel) {
  struct Case {
    int k, in, out;
  };
  const Case cases[] = {{1, 40, 10}, {1, 16, 8}, {1, 64, 4}, {2, 12, 9}, {3, 3, 16},
                        {3, 12, 10}, {5, 12, 10}, {5, 8, 1}, {7, 10, 9}, {7, 16, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "k=" << c.k << " I=" << c.in << " O=" << c.out);
    ConvTable table(c.k, c.in, c.out);
    for (size_t n = 0; n < static_cast<size_t>(c.out * c.in * c.k * c.k); ++n)
      table.bytes[n] = nonzero_byte(static_cast<uint32_t>(n));
    const int tiles = c.k == 1 ? (c.in + 23) / 24 : (c.in + 7) / 8;
    const int pieces = pieces_of(c.k);
    BlockSet set(((c.out + 7) / 8) * tiles * pieces);
    build(table, set);

    std::vector<int> sum(static_cast<size_t>(c.out * c.in * c.k * c.k), 0);
    int stray = 0;
    for (int n = 0; n < set.size(); ++n) {
      const int g = n / (tiles * pieces), t = (n / pieces) % tiles, s = n % pieces;
      for (int tap = 0; tap < conv_form(c.k, s); ++tap)
        for (int j = 0; j < 8; ++j)
          for (int lane = 0; lane < 8; ++lane) {
            const int v = set.at(n, 64 * tap + 8 * j + lane);
            if (v == 0) continue;
            const int o = 8 * g + j;
            KernelPos p{};
            int i = 0;
            if (c.k == 1) {  // the tile's groups sit in the three lines
              i = 8 * (3 * t + kTapRead[tap].line) + lane;
              p = {0, kTapRead[tap].dx};
            } else {
              i = 8 * t + lane;
              p = kernel_position(c.k, s, tap);
            }
            if (o >= c.out || i >= c.in || p.y < 0 || p.y >= c.k || p.x < 0 || p.x >= c.k) {
              ++stray;
              continue;
            }
            sum[((o * c.in + i) * c.k + p.y) * c.k + p.x] += v;
          }
    }
    EXPECT_EQ(stray, 0);
    int wrong = 0;
    for (size_t n = 0; n < sum.size(); ++n) wrong += sum[n] != static_cast<int8_t>(table.bytes[n]);
    EXPECT_EQ(wrong, 0);
  }
}

// Bias in every block of its output group; bias_scale, add_mult and the
// clamps only in the group's last block.
TEST(ConvParam, OnlyTheLastBlockOfAGroupAddsBiasAddendAndClamps) {
  struct Case {
    int k, in, out;
  };
  const Case cases[] = {
      {1, 24, 8},   // one tile: the only block is final
      {1, 64, 16},  // three tiles: blocks 2 and 5 final
      {2, 16, 8},   // four-tap form, two input groups
      {3, 3, 16},   // the model's input layer: two blocks, both final
      {3, 12, 4},   // four output lanes only
      {5, 16, 8},   // final block = piece 3 (four taps) of input group 1
      {7, 8, 16},   // final blocks = piece 8 (one tap) of each group
  };
  // Trailer bytes 4 to 7 are deliberately not the arguments: the builder
  // takes those from its arguments.
  const uint8_t trailer[8] = {7, 200, 10, 150, 11, 22, 33, 44};
  const Requant final_bytes = {{7, -56, 10, -106, 64, 32, 100, -20}};
  const Requant partial = {{7, -56, 10, 0, 64, 0, 127, -128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "k=" << c.k << " I=" << c.in << " O=" << c.out);
    ConvTable table(c.k, c.in, c.out);
    for (int o = 0; o < c.out; ++o) table.bias(o) = static_cast<uint8_t>(10 + o);
    for (int n = 0; n < 8; ++n) table.trailer(n) = trailer[n];
    const std::vector<BlockInfo> info = conv_blocks(c.k, c.in, c.out);
    BlockSet set(static_cast<int>(info.size()));
    build(table, set, 64, 32, 100, -20);
    for (int n = 0; n < set.size(); ++n) {
      SCOPED_TRACE(testing::Message() << "block " << n);
      const int bias_at = 64 * info[n].taps;
      for (int j = 0; j < 8; ++j) {
        const int o = 8 * info[n].group + j;
        EXPECT_EQ(set.at(n, bias_at + j), o < c.out ? 10 + o : 0) << "lane " << j;
      }
      const Requant& want = info[n].is_final ? final_bytes : partial;
      for (int b = 0; b < 8; ++b) EXPECT_EQ(set.at(n, bias_at + 8 + b), want.b[b]) << "byte " << b;
    }
  }
  // Spot checks of the positions worked out by hand.
  ConvTable table(7, 8, 8);
  for (int n = 0; n < 8; ++n) table.trailer(n) = trailer[n];
  BlockSet set(9);
  build(table, set, 64, 32, 100, -20);
  EXPECT_EQ(set.at(8, 78), 100);   // clip_max of the one-tap final block
  EXPECT_EQ(set.at(8, 79), -20);
  EXPECT_EQ(set.at(7, 590), 127);  // a nine-tap partial block
  EXPECT_EQ(set.at(7, 591), -128);
  EXPECT_EQ(set.at(7, 588), 64);   // out_scale is in every block
}

TEST(ConvParam, MultipliersAndClampsKeepTheirLowEightBits) {
  ConvTable table(3, 8, 8);
  BlockSet set(1);
  build(table, set, 0x140, -1, 0x17F, 0x180);
  EXPECT_EQ(set.at(0, 588), 64);
  EXPECT_EQ(set.at(0, 589), -1);
  EXPECT_EQ(set.at(0, 590), 127);
  EXPECT_EQ(set.at(0, 591), -128);
}

// A kernel size the builder does not know clears the set (one block per
// output group and 8-channel input group) and writes nothing else.
TEST(ConvParam, UnknownKernelLeavesTheBlocksCleared) {
  for (int k : {0, 4, 6, 9, -3}) {
    SCOPED_TRACE(testing::Message() << "k=" << k);
    ConvTable table(1, 16, 8);  // any table: it is not read
    for (uint8_t& b : table.bytes) b = 0x33;
    BlockSet set(2);
    make_conv2d_param(table.bytes.data(), set.para(), k, 16, 8, 64, 0, 127, -128);
    EXPECT_EQ(set.count_not(0, 0, kBlock, 0), 0);
    EXPECT_EQ(set.count_not(1, 0, kBlock, 0), 0);
  }
}

// A set with a missing block, or a missing table, is left alone rather than
// written through a null pointer.
TEST(ConvParam, MissingBlockOrTableWritesNothing) {
  ConvTable table(3, 16, 8);
  BlockSet set(2);
  set.para()[1] = nullptr;
  build(table, set);
  EXPECT_EQ(set.count_not(0, 0, kBlock, static_cast<int8_t>(kSentinel)), 0);

  BlockSet whole(2);
  make_conv2d_param(nullptr, whole.para(), 3, 16, 8, 64, 0, 127, -128);
  EXPECT_EQ(whole.count_not(0, 0, kBlock, static_cast<int8_t>(kSentinel)), 0);
  make_conv2d_param(table.bytes.data(), nullptr, 3, 16, 8, 64, 0, 127, -128);  // must not crash
}

}  // namespace
