// zorv_conv2d_add and the three table convolutions against what their
// convolution gives through zorv_conv2d, and their host twins against the
// same.
//
// Every case first runs zorv_conv2d over the layer's blocks with the neutral
// output stage, which returns the engine's saturated q of every element.
// From q the accelerator's result follows by its output stage (addend, table,
// clamps, add block, max pooling: each is also one standalone driver), and
// the twin's by its own arithmetic: the unsaturated q (known wherever the
// saturated one is not at a bound), the division by 64 truncating toward
// zero, its clamps before the table.  So every element of driver and twin is
// checked exactly, and each grid must meet elements where the two differ.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "layers/accel/add.h"
#include "layers/accel/conv2d.h"
#include "layers/accel/conv_chain.h"
#include "layers/accel/conv_lut.h"
#include "layers/accel/pool.h"
#include "layers/ref/conv_chain_ref.h"
#include "layers/ref/conv_lut_ref.h"
#include "params/add_param.h"
#include "tests/layers/chain_drivers/chain_fixture.h"

namespace chain_test {
namespace {

enum class Driver { conv_add, lut, lut_add, lut_maxpool };

struct Shape {
  int kernel, step, pad, width, height, in_ch, out_ch;
  int pool = 0, pool_step = 1, pool_pad = 0;
};

std::string describe(Driver d, const Shape& s) {
  static constexpr const char* kNames[] = {"conv2d_add", "conv2d_lut", "conv2d_lut_add",
                                           "conv2d_lut_maxpool2d"};
  std::ostringstream o;
  o << kNames[static_cast<int>(d)] << " k=" << s.kernel << " s=" << s.step << " p=" << s.pad
    << " " << s.width << "x" << s.height << " I=" << s.in_ch << " O=" << s.out_ch;
  if (d == Driver::lut_maxpool)
    o << " pool=" << s.pool << " pool_step=" << s.pool_step << " pool_pad=" << s.pool_pad;
  return o.str();
}

int extent(int n, int k, int pad, int step) { return (n + 2 * pad - k) / step + 1; }

// The twins' division: toward zero.
int twin_stage(int q, int addend, int out_scale, int add_scale, int hi, int lo) {
  const int v = (out_scale * q + add_scale * addend + 32) / 64;
  return std::max(std::min(v, hi), lo);
}

// The add block of make_add_param for tables with x, y >= 0 and the full
// clamps: Q = a, then (K a + L b + 32) >> 6.
int engine_add(int a, int b, int ka, int kb) { return std::clamp((ka * a + kb * b + 32) >> 6, -128, 127); }

struct Tally {
  long compared = 0;
  long differing = 0;  // elements where twin and driver differ, as documented
};


class SingleStep : public ChainTest {
 protected:
  void check(Driver d, const Shape& s, uint64_t seed, Tally& tally) {
    reset();
    SCOPED_TRACE(describe(d, s));
    Random rnd(seed);
    const bool pooled = d == Driver::lut_maxpool;
    const int step = pooled ? 1 : s.step;
    const auto& clamp = kClampPairs[rnd.range(0, kClampPairCount - 1)];
    // The twin reads out_scale and add_scale from the table; 64 keeps its
    // q * 64 + 32 off every multiple of 64, so a negative result is always
    // lifted by one.
    const int add_scale = d == Driver::conv_add ? 64 : 0;
    const Layer l = layer(rnd, s.kernel, s.in_ch, s.out_ch, Spread{22, 74, clamp[0], clamp[1], 64, add_scale});
    const int w1 = extent(s.width, s.kernel, s.pad, step), h1 = extent(s.height, s.kernel, s.pad, step);
    const int stride = accel_test::stride_for(s.width, 8) + 16;  // shared by all maps
    const Map src = random_map(rnd, s.width, s.height, s.in_ch, stride);
    const Map addend = random_map(rnd, w1, h1, s.out_ch, stride);

    // The engine's saturated q.
    const Map q = map(w1, h1, s.out_ch, stride);
    int w = s.width, h = s.height;
    zorv_conv2d(q.base, src.base, &w, &h, raw_params(l), s.kernel, s.in_ch, s.out_ch, step,
                s.pad, stride, stride);

    // A table: a permutation, so that every entry tells which index it came
    // from, and the twin's index one above shows.
    int8_t* table = take(256);
    std::vector<int> order(256);
    std::iota(order.begin(), order.end(), 0);
    for (int i = 255; i > 0; --i) std::swap(order[i], order[rnd.range(0, i)]);
    for (int i = 0; i < 256; ++i) table[i] = static_cast<int8_t>(order[i]);
    int8_t* table_ptr[1] = {table};
    auto lookup = [&](int v) { return static_cast<int>(table[v & 255]); };

    int8_t** add_block = blocks(1);
    const auto& add_table = kAddTables[rnd.range(0, 3)];
    make_add_param(add_table, add_block, 127, 128);
    const int ka = 64 >> (add_table[0] + add_table[2] - 7);
    const int kb = 64 >> (add_table[1] + add_table[2] - 7);
    const int8_t add_table_bytes[3] = {static_cast<int8_t>(add_table[0]),
                                       static_cast<int8_t>(add_table[1]),
                                       static_cast<int8_t>(add_table[2])};

    // Both back ends.
    const int out_w = pooled ? extent(w1, s.pool, s.pool_pad, s.pool_step) : w1;
    const int out_h = pooled ? extent(h1, s.pool, s.pool_pad, s.pool_step) : h1;
    const Map got = map(out_w, out_h, s.out_ch, stride, 0x5A);
    const int8_t* fence = guard();
    const Map twin = map(out_w, out_h, s.out_ch, stride, 0x5A);
    int gw = s.width, gh = s.height, tw = s.width, th = s.height;
    const std::string printed = accel_test::stdout_of([&] {
      switch (d) {
        case Driver::conv_add:
          zorv_conv2d_add(got.base, src.base, addend.base, &gw, &gh, l.para, s.kernel, s.in_ch,
                          s.out_ch, step, s.pad, stride, stride);
          break;
        case Driver::lut:
          zorv_conv2d_lut(got.base, src.base, &gw, &gh, l.para, table_ptr, s.kernel, s.in_ch,
                          s.out_ch, step, s.pad, stride, stride);
          break;
        case Driver::lut_add:
          zorv_conv2d_lut_add(got.base, src.base, addend.base, &gw, &gh, l.para, table_ptr,
                              add_block, s.kernel, s.in_ch, s.out_ch, step, s.pad, stride,
                              stride);
          break;
        case Driver::lut_maxpool:
          zorv_conv2d_lut_maxpool2d(got.base, src.base, &gw, &gh, l.para, table_ptr, s.kernel,
                                    s.pad, s.pool, s.pool_step, s.pool_pad, s.in_ch, s.out_ch,
                                    stride, stride);
          break;
      }
    });
    EXPECT_EQ(printed, "");
    EXPECT_EQ(gw, out_w);
    EXPECT_EQ(gh, out_h);
    expect_guard(fence);
    switch (d) {
      case Driver::conv_add:
        cpu_conv2d_add(twin.base, src.base, addend.base, &tw, &th, l.table.data(), s.kernel,
                       s.in_ch, s.out_ch, step, s.pad, stride, stride);
        break;
      case Driver::lut:
        cpu_conv2d_lut(twin.base, src.base, &tw, &th, l.table.data(), table_ptr, s.kernel,
                       s.in_ch, s.out_ch, step, s.pad, stride, stride);
        break;
      case Driver::lut_add:
        cpu_conv2d_lut_add(twin.base, src.base, addend.base, &tw, &th, l.table.data(), table_ptr,
                           add_table_bytes, s.kernel, s.in_ch, s.out_ch, step, s.pad, stride,
                           stride);
        break;
      case Driver::lut_maxpool:
        cpu_conv2d_lut_maxpool2d(twin.base, src.base, &tw, &th, l.table.data(), table_ptr,
                                 s.kernel, s.pad, s.pool, s.pool_step, s.pool_pad, s.in_ch,
                                 s.out_ch, stride, stride);
        break;
    }
    ASSERT_EQ(tw, out_w);
    ASSERT_EQ(th, out_h);

    // The expected values element by element, from q.
    const Trailer& t = l.trailer;
    auto known = [&](int c, int y, int x) {
      const int v = q.at(c, y, x);
      return v > -128 && v < 127;  // unsaturated: the twin's q is the same
    };
    auto engine_value = [&](int c, int y, int x) {  // before the table and clamps
      return engine_stage(q.at(c, y, x), d == Driver::conv_add ? addend.at(c, y, x) : 0, 64,
                          add_scale, 127, -128);
    };
    auto engine_table = [&](int c, int y, int x) {
      return std::clamp(lookup(engine_value(c, y, x)), t.clip_min, t.clip_max);
    };
    auto twin_table = [&](int c, int y, int x) {
      return lookup(twin_stage(q.at(c, y, x), 0, 64, 0, t.clip_max, t.clip_min));
    };

    Map want = map(out_w, out_h, s.out_ch, stride);
    if (pooled) {  // the pooling of the table's rows by the standalone drivers
      const Map rows = map(w1, h1, s.out_ch, stride);
      int rw = s.width, rh = s.height;
      zorv_conv2d_lut(rows.base, src.base, &rw, &rh, l.para, table_ptr, s.kernel, s.in_ch,
                      s.out_ch, 1, s.pad, stride, stride);
      zorv_maxpool2d(want.base, rows.base, &rw, &rh, nullptr, s.pool, s.out_ch, s.pool_step,
                     s.pool_pad, stride, stride);
    }
    int reported = 0;
    auto expect_at = [&](int c, int y, int x, int want_driver, bool twin_known, int want_twin) {
      ++tally.compared;
      const int a = got.at(c, y, x), r = twin.at(c, y, x);
      if (a != want_driver && reported++ < 5)
        ADD_FAILURE() << "driver at channel " << c << " row " << y << " column " << x << ": "
                      << a << ", want " << want_driver;
      if (!twin_known) return;
      tally.differing += r != a;
      if (r != want_twin && reported++ < 5)
        ADD_FAILURE() << "twin at channel " << c << " row " << y << " column " << x << ": " << r
                      << ", want " << want_twin << " (driver " << a << ")";
    };
    for (int y = 0; y < out_h; ++y)
      for (int x = 0; x < out_w; ++x)
        for (int c = 0; c < s.out_ch; ++c) {
          switch (d) {
            case Driver::conv_add: {
              const int qa = q.at(c, y, x), A = addend.at(c, y, x);
              expect_at(c, y, x, engine_stage(qa, A, 64, 64, t.clip_max, t.clip_min),
                        known(c, y, x), twin_stage(qa, A, 64, 64, t.clip_max, t.clip_min));
              break;
            }
            case Driver::lut:
              expect_at(c, y, x, engine_table(c, y, x), known(c, y, x), twin_table(c, y, x));
              break;
            case Driver::lut_add: {
              const int A = addend.at(c, y, x);
              expect_at(c, y, x, engine_add(engine_table(c, y, x), A, ka, kb), known(c, y, x),
                        std::clamp((ka * twin_table(c, y, x) + kb * A + 32) / 64, -128, 127));
              break;
            }
            case Driver::lut_maxpool: {
              // The twin's maximum over the window, where every q in it is known.
              bool all_known = true;
              int best = -128;
              for (int r = 0; r < s.pool; ++r)
                for (int k = 0; k < s.pool; ++k) {
                  const int yy = y * s.pool_step - s.pool_pad + r;
                  const int xx = x * s.pool_step - s.pool_pad + k;
                  if (yy < 0 || yy >= h1 || xx < 0 || xx >= w1) continue;
                  all_known = all_known && known(c, yy, xx);
                  best = std::max(best, twin_table(c, yy, xx));
                }
              expect_at(c, y, x, want.at(c, y, x), all_known, best);
              break;
            }
          }
        }
  }
};

constexpr int kWidths[] = {1, 2, 3, 5, 13, 26};
constexpr int kHeights[] = {1, 2, 3, 5, 9};
// Pairs of equal pixel size (the addend shares the input's), and free ones.
constexpr int kEqualLanes[][2] = {{8, 16}, {12, 20}, {3, 3}, {24, 9}, {40, 8}, {16, 30}, {1, 1}};
constexpr int kAnyChannels[][2] = {{3, 16}, {8, 1}, {20, 12}, {30, 5}, {1, 24}, {16, 8}, {48, 3}};

std::vector<int> paddings(int k) {
  switch (k) {
    case 1: return {0};
    case 2: return {0, 1};
    case 3: return {0, 1};
    default: return {2};
  }
}

// Every kernel with its paddings and strides 1 to 3, the widths, heights and
// channel pairs cycled through.
std::vector<Shape> grid(Driver d) {
  std::vector<Shape> shapes;
  int n = 0;
  for (int k : {1, 2, 3, 5})
    for (int pad : paddings(k))
      for (int step = 1; step <= 3; ++step, ++n) {
        const bool addend = d == Driver::conv_add || d == Driver::lut_add;
        const auto& ch = addend ? kEqualLanes[n % 7] : kAnyChannels[n % 7];
        Shape s{k, step, pad, kWidths[n % 6], kHeights[(n + n / 6) % 5], ch[0], ch[1]};
        while (s.width + 2 * pad < k) ++s.width;
        while (s.height + 2 * pad < k) ++s.height;
        shapes.push_back(s);
        // A second, wider case of the same kernel.
        s.width = kWidths[(n + 3) % 6] + 7;
        s.height = kHeights[(n + 2) % 5] + 1;
        shapes.push_back(s);
      }
  return shapes;
}

// The pooling grid: every pool size with strides 1 to 3 and paddings 0 to 2
// below the pool, over every convolution kernel; strides that do not divide
// pool - pool_pad are in it.
std::vector<Shape> pool_grid() {
  std::vector<Shape> shapes;
  int n = 0;
  for (int pool : {1, 2, 3, 5})
    for (int pool_step = 1; pool_step <= 3; ++pool_step)
      for (int pool_pad = 0; pool_pad < std::min(pool, 3); ++pool_pad, ++n) {
        const int k = 1 + n % 4 == 4 ? 5 : 1 + n % 4;
        const int pad = k == 5 ? 2 : (k > 1 && n % 2) ? 1 : 0;
        const auto& ch = kAnyChannels[n % 7];
        Shape s{k, 1, pad, kWidths[n % 6] + 4, kHeights[n % 5] + 3, ch[0], ch[1],
                pool, pool_step, pool_pad};
        shapes.push_back(s);
      }
  return shapes;
}

class SingleStepGrid : public SingleStep, public ::testing::WithParamInterface<Driver> {};

TEST_P(SingleStepGrid, DriverAndTwinFollowFromTheConvolution) {
  const Driver d = GetParam();
  Tally tally;
  uint64_t seed = 5000 + 1000 * static_cast<int>(d);
  for (const Shape& s : d == Driver::lut_maxpool ? pool_grid() : grid(d)) {
    check(d, s, seed++, tally);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(tally.differing, 0) << "no element where the twin's rounding shows";
  EXPECT_GT(tally.compared, 1000);
}

std::string driver_name(const ::testing::TestParamInfo<Driver>& p) {
  static constexpr const char* kNames[] = {"conv2d_add", "lut", "lut_add", "lut_maxpool"};
  return kNames[static_cast<int>(p.param)];
}

INSTANTIATE_TEST_SUITE_P(Drivers, SingleStepGrid,
                         ::testing::Values(Driver::conv_add, Driver::lut, Driver::lut_add,
                                           Driver::lut_maxpool),
                         driver_name);

}  // namespace
}  // namespace chain_test
