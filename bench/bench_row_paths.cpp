// The row-by-row drivers of the network on its shapes, plain (argument 0:
// kvra::layer_paths_enabled off, every row through a transfer, a run and a
// read) and through their layer paths (argument 1): the concatenation of
// two 64-channel 26 x 26 maps (the second halved), the sum of two 32-channel
// 52 x 52 maps, the sigmoid table over 80 channels of 52 x 52.  Beside them
// the host twins the network calls on its detection heads: the join of 5
// and 80 channels of 52 x 52 (the second source shifted), and the clip of
// the 85-channel output row of 3549 pixels.  All on the default (fast)
// engine.

#include <benchmark/benchmark.h>

#include <random>

#include "emu/kvra_emu.h"
#include "emu/layer_path.h"
#include "emu/ram_map.h"
#include "layers/accel/add.h"
#include "layers/accel/cat.h"
#include "layers/accel/lut_act.h"
#include "layers/ref/host_ops.h"
#include "layers/ref/shape_ref.h"
#include "params/add_param.h"
#include "params/cat_param.h"

namespace {

constexpr int kStride = 512;

struct Maps {
  int8_t* a;
  int8_t* b;
  int8_t* dst;
  int8_t* blocks[2];
  int8_t* lut;
};

Maps& maps() {
  static Maps m = [] {
    ai_init();
    set_ram_map();
    int8_t* next = ai_param;
    auto take = [&](std::size_t bytes) {
      int8_t* p = next;
      next += (bytes + 63) / 64 * 64;
      return p;
    };
    // Room for 11 groups of 52 rows, or one row of 3549 pixels of 11 groups.
    constexpr std::size_t kMapBytes = std::size_t{kStride} * 11 * 64;
    Maps t{take(kMapBytes), take(kMapBytes), take(kMapBytes), {}, nullptr};
    std::mt19937 rng(13);
    for (int8_t* p : {t.a, t.b})
      for (std::size_t i = 0; i < kMapBytes; ++i) p[i] = static_cast<int8_t>(rng() % 128);
    t.blocks[0] = take(kvra::kBlockBytes);
    t.blocks[1] = take(kvra::kBlockBytes);
    t.lut = take(256);
    for (int i = 0; i < 256; ++i) t.lut[i] = static_cast<int8_t>(i / 2);
    return t;
  }();
  return m;
}

void with_layer_paths(const benchmark::State& state) {
  kvra::layer_paths_enabled = state.range(0) != 0;
}

void BM_Cat(benchmark::State& state) {
  Maps& m = maps();
  const uint8_t param[3] = {0, 1, 7};
  make_cat_param(param, m.blocks, 127, -128);
  with_layer_paths(state);
  for (auto _ : state) {
    int w = 26, h = 26;
    zorv_cat(m.dst, m.a, m.b, &w, &h, m.blocks, 64, 26, 26, 64, 26, 26, 1, kStride);
    benchmark::ClobberMemory();
  }
  kvra::layer_paths_enabled = true;
}
BENCHMARK(BM_Cat)->Arg(0)->Arg(1);

void BM_Add(benchmark::State& state) {
  Maps& m = maps();
  const uint8_t param[3] = {1, 0, 7};
  make_add_param(param, m.blocks, 127, -128);
  with_layer_paths(state);
  for (auto _ : state) {
    int w = 52, h = 52;
    zorv_add(m.dst, m.a, m.b, &w, &h, m.blocks, 32, kStride);
    benchmark::ClobberMemory();
  }
  kvra::layer_paths_enabled = true;
}
BENCHMARK(BM_Add)->Arg(0)->Arg(1);

void BM_Sigmoid(benchmark::State& state) {
  Maps& m = maps();
  with_layer_paths(state);
  for (auto _ : state) {
    int w = 52, h = 52;
    zorv_sigmoid(m.dst, m.a, &w, &h, &m.lut, 80, kStride);
    benchmark::ClobberMemory();
  }
  kvra::layer_paths_enabled = true;
}
BENCHMARK(BM_Sigmoid)->Arg(0)->Arg(1);

void BM_HostCatHeads(benchmark::State& state) {
  Maps& m = maps();
  const uint8_t param[3] = {0, 2, 7};
  for (auto _ : state) {
    int w = 52, h = 52;
    cpu_cat(m.dst, m.a, m.b, &w, &h, param, 5, 52, 52, 80, 52, 52, 1, kStride);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_HostCatHeads);

void BM_HostClipOutput(benchmark::State& state) {
  Maps& m = maps();
  const int8_t param[1] = {5};
  for (auto _ : state) {
    int w = 3549, h = 1;
    cpu_clip(m.dst, m.a, &w, &h, -4.0f, 3.96875f, param, 85, 8 * 3549);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_HostClipOutput);

}  // namespace
