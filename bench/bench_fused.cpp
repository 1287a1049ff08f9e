// Times of the fused depthwise chain against its two standalone drivers one
// after the other, and of a transposed convolution, on the fast engine: a
// 52 x 52 x 64 map through a 3 x 3 depthwise stage and a 1 x 1 convolution
// to 64 channels (a mobile network's block), and 26 x 26 x 64 up-sampled by 2
// with a 3 x 3 kernel to 32 channels.  The fused chain saves the
// intermediate map's write-back and its re-reading; the runs are the same.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "emu/kvra_emu.h"
#include "emu/ram_map.h"
#include "layers/accel/conv2d.h"
#include "layers/accel/convtranspose.h"
#include "layers/accel/depthwise.h"
#include "layers/accel/depthwise_fused.h"
#include "params/conv_param.h"
#include "params/depthwise_param.h"
#include "params/transpose_param.h"

namespace {

constexpr int kSide = 52, kChannels = 64, kStride = 512;

struct Arena {
  int8_t* next;
  int8_t* take(std::size_t bytes) {
    int8_t* p = next;
    next += (bytes + 63) / 64 * 64;
    return p;
  }
  std::vector<int8_t*> blocks(int count) {
    std::vector<int8_t*> set(count);
    for (auto& b : set) b = take(kvra::kBlockBytes);
    return set;
  }
};

// A weight table of random weights with a requantisation that keeps the
// values spread.
std::vector<uint8_t> table(std::mt19937& rng, int weights, int outputs) {
  std::vector<uint8_t> t(weights + outputs + 8);
  for (int n = 0; n < weights + outputs; ++n) t[n] = static_cast<uint8_t>(rng() % 81 - 40);
  const uint8_t trailer[8] = {12, 128, 10, 64, 64, 0, 127, 0};
  for (int n = 0; n < 8; ++n) t[weights + outputs + n] = trailer[n];
  return t;
}

struct Setup {
  Arena arena;
  int8_t *src, *mid, *dst;
  std::vector<int8_t*> dw, conv, up;
  Setup() {
    ai_init();
    set_ram_map();
    arena.next = ai_param;
    const std::size_t map = std::size_t{kStride} * 8 * kSide;
    src = arena.take(map);
    mid = arena.take(map);
    dst = arena.take(4 * map);
    std::mt19937 rng(5);
    for (std::size_t n = 0; n < map; ++n) src[n] = static_cast<int8_t>(rng() % 128);
    dw = arena.blocks(8);
    conv = arena.blocks(8 * 3);
    up = arena.blocks(4 * 8);
    const auto dw_table = table(rng, kChannels * 9, kChannels);
    make_depthwiseconv2d_param(dw_table.data(), dw.data(), 3, kChannels, kChannels, 64, 0, 127, 0);
    const auto conv_table = table(rng, kChannels * kChannels, kChannels);
    make_conv2d_param(conv_table.data(), conv.data(), 1, kChannels, kChannels, 64, 0, 127, 0);
    const auto up_table = table(rng, kChannels * 32 * 9, 32);
    make_convtranspose2d_param(up_table.data(), up.data(), 3, kChannels, 32, 64, 0, 127, 0);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_DepthwiseThenConvStandalone(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    int w = kSide, h = kSide;
    zorv_depthwiseconv2d(s.mid, s.src, &w, &h, s.dw.data(), 3, kChannels, kChannels, 1, 1,
                         kStride, kStride);
    zorv_conv2d(s.dst, s.mid, &w, &h, s.conv.data(), 1, kChannels, kChannels, 1, 0, kStride,
                kStride);
    benchmark::DoNotOptimize(s.dst[0]);
  }
}
BENCHMARK(BM_DepthwiseThenConvStandalone)->Unit(benchmark::kMillisecond);

void BM_DepthwiseThenConvFused(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    int w = kSide, h = kSide;
    zorv_depthwiseconv2d_conv2d(s.dst, s.src, &w, &h, s.dw.data(), 3, kChannels, s.conv.data(), 1,
                                kChannels, kChannels, kStride, kStride);
    benchmark::DoNotOptimize(s.dst[0]);
  }
}
BENCHMARK(BM_DepthwiseThenConvFused)->Unit(benchmark::kMillisecond);

void BM_TransposedStep2Kernel3(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    int w = kSide / 2, h = kSide / 2;
    zorv_convtranspose2d(s.dst, s.src, &w, &h, s.up.data(), 3, kChannels, 32, 2, 1, 0, kStride,
                         kStride);
    benchmark::DoNotOptimize(s.dst[0]);
  }
}
BENCHMARK(BM_TransposedStep2Kernel3)->Unit(benchmark::kMillisecond);

}  // namespace
