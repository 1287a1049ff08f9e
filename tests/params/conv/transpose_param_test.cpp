// make_convtranspose2d_param: the input-major table, the half-turn of the
// kernel, and the final block of each output group.

#include <gtest/gtest.h>

#include <vector>

#include "params/transpose_param.h"
#include "tests/params/conv/block_set.h"

using namespace pconv_test;

namespace {

// A transposed weight table: I*O*k*k weights (input-major), O bias bytes,
// 8 trailer bytes.
struct TransposeTable {
  TransposeTable(int k, int in, int out)
      : k(k), in(in), out(out), bytes(static_cast<size_t>(in * out * k * k + out + 8), 0) {}
  uint8_t& w(int i, int o, int r, int q) { return bytes[((i * out + o) * k + r) * k + q]; }
  uint8_t& bias(int o) { return bytes[in * out * k * k + o]; }
  uint8_t& trailer(int b) { return bytes[in * out * k * k + out + b]; }
  int k, in, out;
  std::vector<uint8_t> bytes;
};

int set_size(int in, int out) { return ((out + 7) / 8) * ((in + 7) / 8); }
int form(int k) { return k == 3 ? 9 : k == 2 ? 4 : 1; }

void build(TransposeTable& table, BlockSet& set, int out_mult = 64, int add_mult = 0,
           int hi = 127, int lo = -128) {
  make_convtranspose2d_param(table.bytes.data(), set.para(), table.k, table.in, table.out,
                             out_mult, add_mult, hi, lo);
}

TEST(TransposeParam, EachWeightLandsAtItsRotatedTap) {
  struct Case {
    int k, in, out, i, o, r, q;
    int block, byte;
  };
  const Case cases[] = {
      // 1x1: read at i*O + o; lanes (o, i).
      {1, 3, 5, 1, 4, 0, 0, 0, 33},
      {1, 3, 5, 2, 0, 0, 0, 0, 2},
      {1, 16, 8, 9, 3, 0, 0, 1, 25},    // input group 1
      // 2x2, lanes (5, 3) = byte 43 of the tap: (1,1) -> tap 0, (0,0) -> tap 3.
      {2, 8, 8, 3, 5, 1, 1, 0, 43},
      {2, 8, 8, 3, 5, 1, 0, 0, 107},    // tap 1
      {2, 8, 8, 3, 5, 0, 1, 0, 171},    // tap 2
      {2, 8, 8, 3, 5, 0, 0, 0, 235},    // tap 3
      {2, 8, 16, 0, 15, 0, 0, 1, 248},  // output group 1, tap 3, lanes (7, 0)
      // 3x3, lanes (1, 2) = byte 10 of the tap: table (r, q) -> block
      // position (2 - r, 2 - q).
      {3, 8, 8, 2, 1, 1, 1, 0, 10},     // centre stays: tap 0
      {3, 8, 8, 2, 1, 2, 2, 0, 266},    // -> (0, 0): tap 4
      {3, 8, 8, 2, 1, 2, 1, 0, 330},    // -> (0, 1): tap 5
      {3, 8, 8, 2, 1, 2, 0, 0, 394},    // -> (0, 2): tap 6
      {3, 8, 8, 2, 1, 1, 2, 0, 458},    // -> (1, 0): tap 7
      {3, 8, 8, 2, 1, 1, 0, 0, 74},     // -> (1, 2): tap 1
      {3, 8, 8, 2, 1, 0, 2, 0, 522},    // -> (2, 0): tap 8
      {3, 8, 8, 2, 1, 0, 1, 0, 138},    // -> (2, 1): tap 2
      {3, 8, 8, 2, 1, 0, 0, 0, 202},    // -> (2, 2): tap 3
      {3, 16, 12, 13, 9, 2, 2, 3, 269}, // block og*Gin + ig = 1*2 + 1, tap 4, lanes (1, 5)
  };
  constexpr int8_t kWeight = 58;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "k=" << c.k << " I=" << c.in << " O=" << c.out
                                    << " w(" << c.i << "," << c.o << "," << c.r << "," << c.q
                                    << ")");
    TransposeTable table(c.k, c.in, c.out);
    table.w(c.i, c.o, c.r, c.q) = kWeight;
    BlockSet set(set_size(c.in, c.out));
    build(table, set);
    const int weights_end = 64 * form(c.k);
    for (int n = 0; n < set.size(); ++n) {
      EXPECT_EQ(set.count_not(n, 0, weights_end, 0), n == c.block ? 1 : 0) << "block " << n;
      EXPECT_EQ(set.count_not(n, weights_end, weights_end + 8, 0), 0) << "block " << n;
      EXPECT_EQ(set.count_not(n, weights_end + 16, kBlock, 0), 0) << "block " << n;
    }
    EXPECT_EQ(set.at(c.block, c.byte), kWeight);
  }
}

// Every block of an output group holds the bias; only the last input group's
// block carries bias_scale, add_mult and the clamps.
TEST(TransposeParam, FinalBlockIsTheLastInputGroup) {
  const uint8_t trailer[8] = {8, 130, 11, 255, 9, 9, 9, 9};
  const Requant final_bytes = {{8, -126, 11, -1, 32, 16, 90, -90}};
  const Requant partial = {{8, -126, 11, 0, 32, 0, 127, -128}};
  struct Case {
    int k, in, out;
  };
  const Case cases[] = {{3, 16, 8}, {1, 8, 12}, {2, 24, 8}, {3, 20, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "k=" << c.k << " I=" << c.in << " O=" << c.out);
    TransposeTable table(c.k, c.in, c.out);
    for (int o = 0; o < c.out; ++o) table.bias(o) = static_cast<uint8_t>(40 + o);
    for (int b = 0; b < 8; ++b) table.trailer(b) = trailer[b];
    BlockSet set(set_size(c.in, c.out));
    build(table, set, 32, 16, 90, -90);
    const int in_groups = (c.in + 7) / 8;
    const int bias_at = 64 * form(c.k);
    for (int n = 0; n < set.size(); ++n) {
      SCOPED_TRACE(testing::Message() << "block " << n);
      const int og = n / in_groups, ig = n % in_groups;
      for (int j = 0; j < 8; ++j) {
        const int o = 8 * og + j;
        EXPECT_EQ(set.at(n, bias_at + j), o < c.out ? 40 + o : 0) << "lane " << j;
      }
      const Requant& want = ig == in_groups - 1 ? final_bytes : partial;
      for (int b = 0; b < 8; ++b) EXPECT_EQ(set.at(n, bias_at + 8 + b), want.b[b]) << "byte " << b;
    }
  }
}

TEST(TransposeParam, UnknownKernelLeavesTheBlocksCleared) {
  for (int k : {0, 4, 5, -2}) {
    SCOPED_TRACE(testing::Message() << "k=" << k);
    TransposeTable table(1, 16, 8);
    for (uint8_t& b : table.bytes) b = 0x44;
    BlockSet set(2);
    make_convtranspose2d_param(table.bytes.data(), set.para(), k, 16, 8, 64, 0, 127, -128);
    EXPECT_EQ(set.count_not(0, 0, kBlock, 0), 0);
    EXPECT_EQ(set.count_not(1, 0, kBlock, 0), 0);
  }
}

}  // namespace
