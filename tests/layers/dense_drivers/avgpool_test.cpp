// zorv_avgpool2d against cpu_avgpool2d.  Kernels 1 to 3 are one run: the
// two differ only where the twin's truncating division lifts a negative
// average by one.  Kernels 5 and 7 add rounded partial averages of four and
// nine runs, so they may stray from the twin's single rounding by a few
// units.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "layers/accel/avgpool.h"
#include "layers/ref/pool_ref.h"
#include "params/avgpool_param.h"
#include "tests/layers/dense_drivers/dense_fixture.h"

namespace {

using namespace dense_test;
using misc_test::DriverTest;

struct AvgBlocks {
  std::vector<misc_test::Block> blocks{9};
  std::vector<int8_t*> ptrs;
  explicit AvgBlocks(int kernel) {
    for (auto& b : blocks) ptrs.push_back(b.bytes);
    make_avgpool2d_param(ptrs.data(), kernel, 64, 0, 127, -128);
  }
};

int out_size(int n, int k, int p, int s) { return (n + 2 * p - k) / s + 1; }

// Largest allowed distance from the twin: one for the twin's truncation,
// plus half a unit for each partial rounding of a multi-run window.
int allowed(int kernel) { return kernel == 5 ? 3 : kernel == 7 ? 5 : 1; }

using AvgPoolTest = DriverTest;

TEST_F(AvgPoolTest, StaysWithinTheDocumentedDistanceOfItsTwin) {
  std::mt19937 rng(51);
  int lifted[8] = {}, strayed[8] = {};
  struct Shape {
    int w, h;
  };
  const Shape shapes[] = {{1, 1}, {6, 7}, {13, 4}};
  for (int k : {1, 2, 3, 5, 7})
    for (int s : {1, 2})
      for (int p : {0, (k - 1) / 2, k - 1})
        for (const Shape& sh : shapes)
          for (int c : {5, 12}) {
            const int ow = out_size(sh.w, k, p, s), oh = out_size(sh.h, k, p, s);
            if (sh.w + 2 * p < k || sh.h + 2 * p < k) continue;
            Map src(sh.w, sh.h, c), drv(ow, oh, c), twin(ow, oh, c);
            src.randomise(rng);
            AvgBlocks blocks(k);
            int w = sh.w, h = sh.h;
            EXPECT_EQ(stdout_of([&] {
                        zorv_avgpool2d(drv.data(), src.data(), &w, &h, blocks.ptrs.data(), k, c, s,
                                       p, src.stride, drv.stride);
                      }),
                      "");
            ASSERT_EQ(w, ow);
            ASSERT_EQ(h, oh);
            w = sh.w, h = sh.h;
            cpu_avgpool2d(twin.data(), src.data(), &w, &h, nullptr, k, c, s, p, src.stride,
                          twin.stride);
            for (int y = 0; y < oh; ++y)
              for (int x = 0; x < ow; ++x)
                for (int ch = 0; ch < c; ++ch) {
                  const int d = drv.at(ch, y, x), t = twin.at(ch, y, x);
                  const auto where = [&] {
                    return testing::Message() << "K " << k << " s " << s << " p " << p << " "
                                              << sh.w << "x" << sh.h << " C " << c << " at " << x
                                              << "," << y << " channel " << ch << ": " << d
                                              << " vs " << t;
                  };
                  if (k <= 3) {
                    ASSERT_TRUE(t == d || (d < 0 && t == d + 1)) << where();
                    lifted[k] += t != d;
                  } else {
                    ASSERT_LE(std::abs(t - d), allowed(k)) << where();
                    strayed[k] += std::abs(t - d) > 1;
                  }
                }
            for (std::size_t i : bytes_past_reads(drv)) ASSERT_EQ(drv.data()[i], kSentinel) << i;
          }
  for (int k : {1, 2, 3}) EXPECT_GT(lifted[k], 0) << k;
  for (int k : {5, 7}) EXPECT_GT(strayed[k], 0) << k;
}

TEST_F(AvgPoolTest, WidestRowsAndOverhangingWindows) {
  struct Case {
    int k, w, h, s, p;
  };
  // A padded row of 504 pixels; windows wider than the padded map, whose
  // slots past the row must read as zero.
  const Case cases[] = {{3, 504, 2, 1, 0}, {7, 498, 7, 2, 3}, {5, 1, 1, 2, 1}, {7, 2, 3, 3, 2}};
  std::mt19937 rng(52);
  for (const Case& c : cases) {
    const int ow = out_size(c.w, c.k, c.p, c.s), oh = out_size(c.h, c.k, c.p, c.s);
    Map src(c.w, c.h, 8), drv(ow, oh, 8), twin(ow, oh, 8);
    src.randomise(rng);
    // Leave stale values in line memory where an overhanging window reads.
    for (std::size_t i = 0; i < kvra::kLineBytes; ++i) emu_line_buf[i] = 100;
    AvgBlocks blocks(c.k);
    int w = c.w, h = c.h;
    EXPECT_EQ(stdout_of([&] {
                zorv_avgpool2d(drv.data(), src.data(), &w, &h, blocks.ptrs.data(), c.k, 8, c.s,
                               c.p, src.stride, drv.stride);
              }),
              "");
    w = c.w, h = c.h;
    cpu_avgpool2d(twin.data(), src.data(), &w, &h, nullptr, c.k, 8, c.s, c.p, src.stride,
                  twin.stride);
    for (int y = 0; y < oh; ++y)
      for (int x = 0; x < ow; ++x)
        for (int ch = 0; ch < 8; ++ch)
          ASSERT_LE(std::abs(drv.at(ch, y, x) - twin.at(ch, y, x)), allowed(c.k))
              << "K " << c.k << " W " << c.w << " at " << x << "," << y;
  }
}

TEST_F(AvgPoolTest, ConstantMaps) {
  struct Case {
    int k, s, p, value, x, y, expected;
  };
  const Case cases[] = {
      {2, 2, 0, -37, 1, 1, -37},  // (64 * 4v + 128) >> 8 = v
      {3, 1, 1, 90, 2, 2, 89},    // interior: (28 * 810 + 128) >> 8
      {3, 1, 1, 90, 0, 2, 59},    // edge: six values
      {3, 1, 1, 90, 0, 0, 39},    // corner: four values
  };
  for (const Case& c : cases) {
    Map src(5, 5, 3), dst(out_size(5, c.k, c.p, c.s), out_size(5, c.k, c.p, c.s), 3);
    src.fill(c.value);
    AvgBlocks blocks(c.k);
    int w = 5, h = 5;
    zorv_avgpool2d(dst.data(), src.data(), &w, &h, blocks.ptrs.data(), c.k, 3, c.s, c.p,
                   src.stride, dst.stride);
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(dst.at(ch, c.y, c.x), c.expected) << c.k;
  }
}

}  // namespace
