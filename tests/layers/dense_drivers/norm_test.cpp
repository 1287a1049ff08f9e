// The normalisation and softmax drivers against their host twins.
//
// The drivers work from run statistics and a lookup table, the twins from
// integer kernels, so the two agree in intent only: the tests bound the
// difference (a couple of units, or a few per cent of a large result) over
// grids of shapes, and ask for exact results where both paths are exact.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "emu/ram_map.h"
#include "layers/accel/norm.h"
#include "layers/ref/norm_ref.h"
#include "params/dense_param.h"
#include "params/lut_tables.h"
#include "tests/layers/dense_drivers/dense_fixture.h"

namespace {

using namespace dense_test;
using misc_test::DriverTest;

// Layer-normalisation parameters: gamma, beta, then g0, b0, o0; and the
// driver's table built from them.
struct LayerNormParams {
  std::vector<int8_t> bytes;
  AlignedBytes table;
  int8_t* para[1];

  LayerNormParams(std::mt19937& rng, int n, int gamma_max, int o0)
      : table(std::max(768, 16 * ((n + 1) / 2 * 2) + 2)) {
    bytes = random_bytes(rng, std::size_t(n), -gamma_max, gamma_max);
    const auto beta = random_bytes(rng, std::size_t(n), -30, 30);
    bytes.insert(bytes.end(), beta.begin(), beta.end());
    for (int b : {7, 7, o0}) bytes.push_back(static_cast<int8_t>(b));
    para[0] = table.data();
    make_layernorm_param(reinterpret_cast<const uint8_t*>(bytes.data()), para, n);
  }
};

// How far the statistics path may stray from the twin's: two units at a
// fine output exponent; at a coarse one the truncated mean and the
// seven-bit scale weights show, by up to a quarter of the result on short
// lines.
int tolerance(int twin, int o0) { return o0 >= 7 ? 2 : 4 + std::abs(twin) / 4; }

struct Worst {
  int excess = -1000;
  std::string where;
  void note(int diff, int allowed, const std::string& w) {
    if (diff - allowed > excess) excess = diff - allowed, where = w;
  }
};

using NormTest = DriverTest;

// Lines of two values are left out of the grids: their deviation is half
// their spread, and the centring block's whole-unit mean (truncated) then
// moves both values by up to a deviation.
TEST_F(NormTest, LayerNormTransposeStaysCloseToItsTwin) {
  std::mt19937 rng(21);
  for (int o0 : {7, 2})
    for (int c : {8, 13, 24})
      for (int n : {1, 3, 7, 64, 256})
        for (int rows : {1, 3}) {
          Map src(n, rows, c), drv(n, rows, c), twin(n, rows, c);
          src.randomise(rng);
          LayerNormParams p(rng, n, 127, o0);
          int w = n, h = rows;
          EXPECT_EQ(stdout_of([&] {
                      zorv_layernorm_transpose(drv.data(), src.data(), &w, &h, p.para, c,
                                               src.stride);
                    }),
                    "");
          EXPECT_EQ(w, n);
          EXPECT_EQ(h, rows);
          cpu_layernorm_transpose(twin.data(), src.data(), &w, &h, p.bytes.data(), c, src.stride);
          Worst worst;
          for (int y = 0; y < rows; ++y)
            for (int x = 0; x < n; ++x)
              for (int k = 0; k < c; ++k) {
                const int t = twin.at(k, y, x);
                worst.note(std::abs(drv.at(k, y, x) - t), tolerance(t, o0),
                           std::to_string(x) + "," + std::to_string(y) + " lane " + std::to_string(k));
              }
          EXPECT_LE(worst.excess, 0) << "o0 " << o0 << " C " << c << " N " << n << " at "
                                     << worst.where;
          for (std::size_t i : bytes_past_reads(drv)) ASSERT_EQ(drv.data()[i], kSentinel) << i;
        }
}

TEST_F(NormTest, LayerNormTransposeAtTheWidestLine) {
  // N = 511 is past the twin's kernels (n2e serves lengths up to 256), so
  // the line is built from four distinct values and checked for order.
  constexpr int n = 511;
  std::mt19937 rng(22);
  Map src(n, 1, 8), dst(n, 1, 8);
  for (int x = 0; x < n; ++x)
    for (int k = 0; k < 8; ++k) src.at(k, 0, x) = static_cast<int8_t>((x % 4) * 20 - 30 + k);
  LayerNormParams p(rng, n, 1, 2);
  std::fill(p.bytes.begin(), p.bytes.begin() + 2 * n, int8_t{0});
  std::fill(p.bytes.begin(), p.bytes.begin() + n, int8_t{100});
  make_layernorm_param(reinterpret_cast<const uint8_t*>(p.bytes.data()), p.para, n);
  int w = n, h = 1;
  EXPECT_EQ(stdout_of([&] {
              zorv_layernorm_transpose(dst.data(), src.data(), &w, &h, p.para, 8, src.stride);
            }),
            "");
  for (int k = 0; k < 8; ++k) {
    EXPECT_LT(dst.at(k, 0, 0), dst.at(k, 0, 1));
    EXPECT_LT(dst.at(k, 0, 1), 0);
    EXPECT_GT(dst.at(k, 0, 2), 0);
    EXPECT_LT(dst.at(k, 0, 2), dst.at(k, 0, 3));
    EXPECT_EQ(dst.at(k, 0, 507), dst.at(k, 0, 3));
  }
}

TEST_F(NormTest, ConstantLaneTakesBetaAndLeavesTheOtherLanesScaled) {
  // Lane 0 is constant, the others spread widely.  A shared shift fitted to
  // lane 0's zero deviation would leave every other lane's weight at 0.
  std::mt19937 rng(23);
  constexpr int n = 64;
  Map src(n, 1, 8), drv(n, 1, 8), twin(n, 1, 8);
  src.randomise(rng);
  for (int x = 0; x < n; ++x) src.at(0, 0, x) = 17;
  LayerNormParams p(rng, n, 60, 2);
  int w = n, h = 1;
  zorv_layernorm_transpose(drv.data(), src.data(), &w, &h, p.para, 8, src.stride);
  cpu_layernorm_transpose(twin.data(), src.data(), &w, &h, p.bytes.data(), 8, src.stride);
  for (int x = 0; x < n; ++x) {
    // beta' = (beta * 128) >> (b0 + o0), here beta >> 2; the twin rounds
    // where the table floors.
    EXPECT_EQ(drv.at(0, 0, x), p.bytes[n + x] >> 2) << x;
    EXPECT_LE(std::abs(twin.at(0, 0, x) - drv.at(0, 0, x)), 1) << x;
    for (int k = 1; k < 8; ++k) {
      const int t = twin.at(k, 0, x);
      EXPECT_LE(std::abs(drv.at(k, 0, x) - t), tolerance(t, 2)) << x << " lane " << k;
    }
  }
}

TEST_F(NormTest, LayerNormStaysCloseToItsTwinWhateverZorvTmpHeld) {
  std::mt19937 rng(24);
  for (int o0 : {7, 2})
    for (int w0 : {1, 5, 8, 13})
      for (int c : {1, 3, 8, 16, 127})
        for (int rows : {1, 2}) {
          Map src(w0, rows, c), drv(w0, rows, c), again(w0, rows, c), twin(w0, rows, c);
          src.randomise(rng);
          LayerNormParams p(rng, c, 127, o0);
          int w = w0, h = rows;
          std::memset(zorv_tmp, 0x5A, 1 << 16);
          EXPECT_EQ(stdout_of([&] {
                      zorv_layernorm(drv.data(), src.data(), &w, &h, p.para, c, src.stride);
                    }),
                    "");
          EXPECT_EQ(w, w0);
          std::memset(zorv_tmp, 0x81, 1 << 16);
          zorv_layernorm(again.data(), src.data(), &w, &h, p.para, c, src.stride);
          cpu_layernorm(twin.data(), src.data(), &w, &h, p.bytes.data(), c, src.stride);
          EXPECT_EQ(w, w0);
          Worst worst;
          for (int y = 0; y < rows; ++y)
            for (int x = 0; x < w0; ++x)
              for (int k = 0; k < c; ++k) {
                ASSERT_EQ(drv.at(k, y, x), again.at(k, y, x)) << "W " << w0 << " C " << c;
                const int t = twin.at(k, y, x);
                worst.note(std::abs(drv.at(k, y, x) - t), tolerance(t, o0),
                           std::to_string(x) + "," + std::to_string(y) + " channel " +
                               std::to_string(k));
              }
          EXPECT_LE(worst.excess, 0) << "o0 " << o0 << " W " << w0 << " C " << c << " at "
                                     << worst.where;
          ASSERT_TRUE(std::equal(drv.data(), drv.data() + drv.bytes.size, again.data()));
          for (std::size_t i : non_pixel_bytes(drv)) ASSERT_EQ(drv.data()[i], kSentinel) << i;
        }
}

// ---------------------------------------------------------------------------
// Softmax

// A one-channel map: rows of N values, `stride` bytes apart.
struct Rows {
  int n, rows, stride;
  AlignedBytes bytes;
  Rows(int n_, int rows_)
      : n(n_), rows(rows_), stride((std::max(4, (n_ + 1) / 2 * 2) + 15) / 16 * 16),
        bytes(std::size_t(stride) * rows_) {}
  int8_t& at(int y, int x) { return bytes.data()[std::size_t(stride) * y + x]; }
};

struct SoftmaxTable {
  alignas(16) int8_t lut[256];
  int8_t* ptr = lut;
  int8_t param[1];
  explicit SoftmaxTable(int p) : param{static_cast<int8_t>(p)} {
    make_softmax_lut(reinterpret_cast<const uint8_t*>(param), &ptr);
  }
};

// Row kinds: random, negative maximum, all equal, one dominant value.
void fill_row(Rows& r, int y, int kind, std::mt19937& rng) {
  std::uniform_int_distribution<int> any(-128, 127), negative(-128, -1);
  for (int x = 0; x < r.n; ++x) {
    switch (kind) {
      case 0: r.at(y, x) = static_cast<int8_t>(any(rng)); break;
      case 1: r.at(y, x) = static_cast<int8_t>(negative(rng)); break;
      case 2: r.at(y, x) = -3; break;
      default: r.at(y, x) = static_cast<int8_t>(x == r.n / 2 ? 120 : -100 + x % 5); break;
    }
  }
}

TEST_F(NormTest, SoftmaxStaysCloseToItsTwin) {
  std::mt19937 rng(25);
  for (int p : {0, 3, 5, 7})
    for (int n : {1, 2, 4, 7, 64, 258}) {
      Rows src(n, 4), drv(n, 4), twin(n, 4);
      for (int y = 0; y < 4; ++y) fill_row(src, y, y, rng);
      SoftmaxTable t(p);
      int w = 0, h = 4;
      EXPECT_EQ(stdout_of([&] {
                  zorv_softmax(drv.bytes.data(), src.bytes.data(), &w, &h, &t.ptr, n, src.stride);
                }),
                "");
      cpu_softmax(twin.bytes.data(), src.bytes.data(), &w, &h, t.param, n, src.stride);
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < n; ++x)
          ASSERT_LE(std::abs(drv.at(y, x) - twin.at(y, x)), 2 + twin.at(y, x) / 32)
              << "p " << p << " N " << n << " row kind " << y << " at " << x;
      // Each row's read covers N rounded up to even, at least 4 values.
      const int covered = std::max(4, (n + 1) / 2 * 2);
      for (int y = 0; y < 4; ++y)
        for (int x = covered; x < src.stride; ++x) ASSERT_EQ(drv.at(y, x), kSentinel);
    }
}

TEST_F(NormTest, SoftmaxHandCases) {
  struct Case {
    const char* what;
    int p;
    std::vector<int> row;
    std::vector<int> expected;  // of driver and twin alike
  };
  const Case cases[] = {
      {"four equal values", 0, {5, 5, 5, 5}, {32, 32, 32, 32}},
      {"one dominant value", 5, {120, -100, -100, -100}, {127, 0, 0, 0}},
      {"negative maximum, equal values", 0, {-1, -1, -1, -1}, {32, 32, 32, 32}},
      // Entry 126 of this table is 0: on the halved path the padding lanes
      // sum to 0, and taking the smallest lane sum would give 0 throughout.
      {"negative maximum, steep table", 10, {-1, -1, -1, -1}, {32, 32, 32, 32}},
      {"negative maximum, odd distance", 0, {-2, -2}, {64, 64}},
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.row.size());
    Rows src(n, 1), drv(n, 1), twin(n, 1);
    for (int x = 0; x < n; ++x) src.at(0, x) = static_cast<int8_t>(c.row[x]);
    SoftmaxTable t(c.p);
    int w = 0, h = 1;
    zorv_softmax(drv.bytes.data(), src.bytes.data(), &w, &h, &t.ptr, n, src.stride);
    cpu_softmax(twin.bytes.data(), src.bytes.data(), &w, &h, t.param, n, src.stride);
    for (int x = 0; x < n; ++x) {
      EXPECT_EQ(drv.at(0, x), c.expected[x]) << c.what << " at " << x;
      EXPECT_EQ(twin.at(0, x), c.expected[x]) << c.what << " at " << x;
    }
  }
}

TEST(NormHostArithmetic, SoftmaxReciprocalAndShift) {
  // Four equal exponentials of 127: T = 127 * 508, k = 14, f = 65.
  EXPECT_EQ(kvra::softmax_reciprocal(127 * 508).acc_shift, 8);
  EXPECT_EQ(kvra::softmax_reciprocal(127 * 508).acc_scale, 65);
  // One exponential of 127: T = 16129, k = 13, f = 130.
  EXPECT_EQ(kvra::softmax_reciprocal(16129).acc_shift, 7);
  EXPECT_EQ(kvra::softmax_reciprocal(16129).acc_scale, 130);
  EXPECT_EQ(kvra::softmax_reciprocal(0).acc_scale, 0);
  EXPECT_EQ(kvra::softmax_shift_bias(-1, kvra::softmax_halving(-1)), 64);
  EXPECT_EQ(kvra::softmax_shift_bias(-128, kvra::softmax_halving(-128)), 127);
  EXPECT_EQ(kvra::softmax_shift_bias(0, kvra::softmax_halving(0)), 127);
  EXPECT_EQ(kvra::centre_bias(-128 * 256), 127);
  EXPECT_EQ(kvra::centre_bias(-300), 1);
  const int deviations[8] = {0, 900, 300, 0, 700, 0, 100, 50};
  EXPECT_EQ(kvra::smallest_deviation(deviations, 8), 50);
  EXPECT_EQ(kvra::smallest_deviation(deviations, 5), 300);
  EXPECT_EQ(kvra::smallest_deviation(deviations, 1), 0);
}

}  // namespace
