// Shared fixture of the fused-chain and table-convolution tests: layers
// (weight table plus parameter set) with a controlled spread of results,
// maps with a chosen row stride, and the accelerator's output stage written
// out for the comparisons.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "emu/kvra_emu.h"
#include "params/conv_param.h"
#include "tests/layers/conv_drivers/accel_fixture.h"

namespace chain_test {

using accel_test::Map;
using accel_test::Random;
using accel_test::Trailer;

inline int ceil_div(int a, int b) { return (a + b - 1) / b; }

// The model's clamp pairs (clip_max, clip_min) and a few more.
inline constexpr int kClampPairs[][2] = {{127, -128}, {99, -53}, {9, -116},
                                         {127, 0},    {0, -65},  {66, -20}};
inline constexpr int kClampPairCount = 6;
// Add tables whose block weights are 64 >> x and 64 >> y (x, y >= 0).
inline constexpr uint8_t kAddTables[][3] = {{0, 0, 7}, {0, 1, 7}, {1, 0, 7}, {0, 0, 8}};

// How widely a layer's requantised values q spread, and its clamps.
struct Spread {
  double target;     // rough standard deviation of q
  double input_rms;  // rough r.m.s. of the layer's inputs
  int clip_max, clip_min;
  int out_scale = 64;
  int add_scale = 0;
};

// A convolution layer: its weight table (as the twins read it) and the
// parameter set built from the same trailer (as the drivers run it).
struct Layer {
  int kernel = 0, in_ch = 0, out_ch = 0;
  std::vector<int8_t> table;
  Trailer trailer{};
  int8_t** para = nullptr;
};

inline int blocks_of(int kernel, int in_ch, int out_ch) {
  const int tiles = kernel == 1 ? ceil_div(in_ch, 24) : ceil_div(in_ch, 8);
  const int pieces = kernel == 5 ? 4 : kernel == 7 ? 9 : 1;
  return ceil_div(out_ch, 8) * tiles * pieces;
}

// The accelerator's output stage for a saturated q: (K q + L a + 32) >> 6,
// then the clamps.
inline int engine_stage(int q, int addend, int out_scale, int add_scale, int hi, int lo) {
  const int v = (out_scale * q + add_scale * addend + 32) >> 6;
  return std::max(std::min(v, hi), lo);
}

class ChainTest : public accel_test::AccelTest {
 protected:
  void SetUp() override {
    AccelTest::SetUp();
    block_sets_.clear();
  }

  void reset() {
    reset_ram();
    block_sets_.clear();
  }

  // A map with the given row stride (0: the smallest that holds a read);
  // every byte, padding included, holds `fill`.
  Map map(int width, int height, int channels, int stride = 0, int8_t fill = 0) {
    Map m;
    m.width = width;
    m.height = height;
    m.channels = channels;
    m.stride = stride > 0 ? stride : accel_test::stride_for(width, channels);
    m.base = take(m.bytes());
    std::memset(m.base, static_cast<uint8_t>(fill), m.bytes());
    return m;
  }

  // Every byte random, the padding and the spare lanes too: the drivers must
  // not let them through.
  Map random_map(Random& rnd, int width, int height, int channels, int stride = 0) {
    Map m = map(width, height, channels, stride);
    for (std::size_t n = 0; n < m.bytes(); ++n) m.base[n] = static_cast<int8_t>(rnd.next());
    return m;
  }

  int8_t** blocks(int count) {
    block_sets_.emplace_back(static_cast<std::size_t>(std::max(count, 1)), nullptr);
    std::vector<int8_t*>& set = block_sets_.back();
    for (int n = 0; n < count; ++n) set[n] = take(kvra::kBlockBytes);
    return set.data();
  }

  // A layer whose q spreads about `spread.target` for inputs of the given
  // r.m.s.: weights in -40..40, acc_shift chosen from the sum's deviation.
  Layer layer(Random& rnd, int kernel, int in_ch, int out_ch, const Spread& spread) {
    Layer l;
    l.kernel = kernel;
    l.in_ch = in_ch;
    l.out_ch = out_ch;
    const int n = in_ch * kernel * kernel;
    l.table.assign(static_cast<std::size_t>(out_ch) * n + out_ch + 8, 0);
    for (int i = 0; i < out_ch * n; ++i) l.table[i] = static_cast<int8_t>(rnd.range(-40, 40));
    for (int o = 0; o < out_ch; ++o) l.table[out_ch * n + o] = static_cast<int8_t>(rnd.range(-128, 127));
    Trailer& t = l.trailer;
    t.acc_scale = rnd.range(64, 255);
    const double deviation = 23.4 * spread.input_rms * std::sqrt(double(n));
    const double ratio = deviation * t.acc_scale / (16384.0 * spread.target);
    t.acc_shift = std::clamp(7 + static_cast<int>(std::lround(std::log2(ratio))), 0, 24);
    t.bias_shift = rnd.range(11, 13);
    t.bias_scale = rnd.range(0, 100);
    t.out_scale = spread.out_scale;
    t.add_scale = spread.add_scale;
    t.clip_max = spread.clip_max;
    t.clip_min = spread.clip_min;
    const int bytes[8] = {t.acc_shift, t.acc_scale, t.bias_shift, t.bias_scale,
                          t.out_scale, t.add_scale, t.clip_max, t.clip_min};
    for (int i = 0; i < 8; ++i) l.table[out_ch * n + out_ch + i] = static_cast<int8_t>(bytes[i]);
    l.para = params_of(l, t);
    return l;
  }

  // The parameter set of `l` with another output stage.
  int8_t** params_of(const Layer& l, const Trailer& t) {
    int8_t** para = blocks(blocks_of(l.kernel, l.in_ch, l.out_ch));
    make_conv2d_param(reinterpret_cast<const uint8_t*>(l.table.data()), para, l.kernel, l.in_ch,
                      l.out_ch, t.out_scale, t.add_scale, t.clip_max, t.clip_min);
    return para;
  }

  // The layer's blocks with the neutral output stage (out_scale 64, no
  // addend, full clamps): a zorv_conv2d over them returns the engine's
  // saturated q itself.
  int8_t** raw_params(const Layer& l) {
    Trailer t = l.trailer;
    t.out_scale = 64;
    t.add_scale = 0;
    t.clip_max = 127;
    t.clip_min = -128;
    return params_of(l, t);
  }

  // A guard area after the maps: the drivers must not write past them.
  int8_t* guard() {
    int8_t* g = take(64);
    std::memset(g, 0x5A, 64);
    return g;
  }
  static void expect_guard(const int8_t* g) {
    for (int n = 0; n < 64; ++n) ASSERT_EQ(g[n], 0x5A) << "write past the output map";
  }

 private:
  std::deque<std::vector<int8_t*>> block_sets_;
};

// Every element of two maps of one shape (the lanes of their channels only).
inline void expect_same_map(const Map& got, const Map& want, const std::string& what) {
  int reported = 0;
  for (int y = 0; y < want.height; ++y)
    for (int x = 0; x < want.width; ++x)
      for (int c = 0; c < want.channels; ++c)
        if (got.at(c, y, x) != want.at(c, y, x) && reported++ < 5)
          ADD_FAILURE() << what << ": channel " << c << " row " << y << " column " << x
                        << ": got " << int(got.at(c, y, x)) << ", want " << int(want.at(c, y, x));
}

// The window of `src` from (dx, dy) on, copied into `dst` (of its own shape).
inline void copy_window(const Map& dst, const Map& src, int dx, int dy) {
  for (int y = 0; y < dst.height; ++y)
    for (int x = 0; x < dst.width; ++x)
      for (int c = 0; c < dst.channels; ++c) dst.at(c, y, x) = src.at(c, y + dy, x + dx);
}

}  // namespace chain_test
