// A fused chain against its steps one driver call at a time: two 3 x 3
// convolutions of 16 channels over a 104 x 104 map, as zorv_conv2dx2 (the
// intermediate rows stay in line memory) and as two zorv_conv2d calls (the
// intermediate map goes out to accelerator RAM and back); and the same
// convolution once, plain and with a table through zorv_conv2d_lut.  Both run on the
// default (fast) engine.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "emu/kvra_emu.h"
#include "emu/ram_map.h"
#include "layers/accel/conv2d.h"
#include "layers/accel/conv_chain.h"
#include "layers/accel/conv_lut.h"
#include "params/conv_param.h"
#include "params/lut_tables.h"

namespace {

constexpr int kSize = 104;
constexpr int kChannels = 16;
constexpr int kStride = 8 * kSize;
constexpr int kBlocks = 4;  // 2 output groups x 2 input groups, 3 x 3

struct Setup {
  int8_t* src;
  int8_t* mid;
  int8_t* dst;
  int8_t* table;
  int8_t* lut[1];
  std::vector<int8_t*> para1, para2;
};

Setup& setup() {
  static Setup s = [] {
    ai_init();
    set_ram_map();
    Setup t;
    int8_t* next = ai_param;
    auto take = [&](std::size_t bytes) {
      int8_t* p = next;
      next += (bytes + 63) / 64 * 64;
      return p;
    };
    const std::size_t map_bytes = std::size_t{kStride} * 2 * kSize;
    t.src = take(map_bytes);
    t.mid = take(map_bytes);
    t.dst = take(map_bytes);
    std::mt19937 rng(9);
    for (std::size_t i = 0; i < map_bytes; ++i) t.src[i] = static_cast<int8_t>(rng() % 128);
    std::vector<int8_t> weights(kChannels * kChannels * 9 + kChannels + 8);
    for (auto& w : weights) w = static_cast<int8_t>(rng() % 31) - 15;
    const int8_t trailer[8] = {10, 100, 11, 40, 64, 0, 127, 0};
    std::memcpy(weights.data() + weights.size() - 8, trailer, 8);
    for (auto* set : {&t.para1, &t.para2}) {
      for (int b = 0; b < kBlocks; ++b) set->push_back(take(kvra::kBlockBytes));
      make_conv2d_param(reinterpret_cast<const uint8_t*>(weights.data()), set->data(), 3,
                        kChannels, kChannels, 64, 0, 127, 0);
    }
    t.table = take(256);
    t.lut[0] = t.table;
    make_relu_lut(nullptr, t.lut);
    return t;
  }();
  return s;
}

void BM_Conv2dx2Fused(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    int w = kSize, h = kSize;
    zorv_conv2dx2(s.dst, s.src, &w, &h, s.para1.data(), 3, s.para2.data(), 3, kChannels,
                  kChannels, kChannels, kStride, kStride);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Conv2dx2Fused)->Unit(benchmark::kMicrosecond);

void BM_Conv2dTwice(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    int w = kSize, h = kSize;
    zorv_conv2d(s.mid, s.src, &w, &h, s.para1.data(), 3, kChannels, kChannels, 1, 1, kStride,
                kStride);
    zorv_conv2d(s.dst, s.mid, &w, &h, s.para2.data(), 3, kChannels, kChannels, 1, 1, kStride,
                kStride);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Conv2dTwice)->Unit(benchmark::kMicrosecond);

void BM_Conv2dOnce(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    int w = kSize, h = kSize;
    zorv_conv2d(s.dst, s.src, &w, &h, s.para1.data(), 3, kChannels, kChannels, 1, 1, kStride,
                kStride);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Conv2dOnce)->Unit(benchmark::kMicrosecond);

void BM_Conv2dLut(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    int w = kSize, h = kSize;
    zorv_conv2d_lut(s.dst, s.src, &w, &h, s.para1.data(), s.lut, 3, kChannels, kChannels, 1, 1,
                    kStride, kStride);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Conv2dLut)->Unit(benchmark::kMicrosecond);

}  // namespace
