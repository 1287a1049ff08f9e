// Times of the max pooling and depthwise drivers on the fast engine with
// their layer paths (argument 1) and without (argument 0, the plain
// drivers' runs): the network's 13 x 13 pool over 13 x 13 x 128, its 5 x 5
// pool, and 3 x 3 depthwise convolutions over 52 x 52 x 64 at stride 1 and
// 104 x 104 x 32 at stride 2.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "emu/fast_engine.h"
#include "emu/kvra_emu.h"
#include "emu/layer_path.h"
#include "emu/ram_map.h"
#include "layers/accel/depthwise.h"
#include "layers/accel/pool.h"
#include "params/depthwise_param.h"

namespace {

// Fits a row of 104 pixels of 8 channels, 832 bytes; rows of 52 pixels need 416 and use half the
// stride.
constexpr int kStride = 1024;

struct Setup {
  int8_t *src, *dst;
  std::vector<int8_t*> blocks;
  Setup() {
    ai_init();
    set_ram_map();
    int8_t* next = ai_param;
    auto take = [&](std::size_t bytes) {
      int8_t* p = next;
      next += (bytes + 63) / 64 * 64;
      return p;
    };
    // Sized for the largest map, 4 groups of 104 rows; the pools' 16 groups of 13 rows fill half
    // of it.
    const std::size_t map = std::size_t{kStride} * 4 * 104;
    src = take(map);
    dst = take(map);
    std::mt19937 rng(7);
    for (std::size_t n = 0; n < map; ++n) src[n] = static_cast<int8_t>(rng());
    blocks.resize(8);
    for (auto& b : blocks) b = take(kvra::kBlockBytes);
    std::vector<uint8_t> table(64 * 9 + 64 + 8);
    // This also fills the last 8 bytes, so the trailer has to be written afterwards.
    for (auto& v : table) v = static_cast<uint8_t>(rng() % 81 - 40);
    const uint8_t trailer[8] = {12, 128, 10, 64, 64, 0, 127, 0};
    for (int n = 0; n < 8; ++n) table[64 * 9 + 64 + n] = trailer[n];
    make_depthwiseconv2d_param(table.data(), blocks.data(), 3, 64, 64, 64, 0, 127, 0);
  }
};

// Built on first use and shared by the four benchmarks, which overwrite dst but leave src and the
// blocks to the drivers as inputs.
Setup& setup() {
  static Setup s;
  return s;
}

// Sets both global switches before timing, so a result does not depend on which benchmark ran
// earlier, and turns the layer paths back on afterwards. The call is a plain function pointer, so
// the lambdas passed in cannot capture and reach their buffers through Setup.
void with_layer_paths(benchmark::State& state, void (*call)(Setup&)) {
  Setup& s = setup();
  kvra::run_engine = kvra::RunEngine::fast;
  kvra::layer_paths_enabled = state.range(0) != 0;
  for (auto _ : state) call(s);
  kvra::layer_paths_enabled = true;
}

// Padding 6 keeps the size: 13 + 12 - 13 + 1 = 13.
void BM_MaxPool13(benchmark::State& state) {
  with_layer_paths(state, [](Setup& s) {
    int w = 13, h = 13;
    zorv_maxpool2d(s.dst, s.src, &w, &h, nullptr, 13, 128, 1, 6, kStride, kStride);
  });
}
BENCHMARK(BM_MaxPool13)->Arg(0)->Arg(1);

void BM_MaxPool5(benchmark::State& state) {
  with_layer_paths(state, [](Setup& s) {
    int w = 13, h = 13;
    zorv_maxpool2d(s.dst, s.src, &w, &h, nullptr, 5, 128, 1, 2, kStride, kStride);
  });
}
BENCHMARK(BM_MaxPool5)->Arg(0)->Arg(1);

// Both strides are 512, since input and output rows are 52 pixels wide.
void BM_Depthwise52(benchmark::State& state) {
  with_layer_paths(state, [](Setup& s) {
    int w = 52, h = 52;
    zorv_depthwiseconv2d(s.dst, s.src, &w, &h, s.blocks.data(), 3, 64, 64, 1, 1, kStride / 2,
                         kStride / 2);
  });
}
BENCHMARK(BM_Depthwise52)->Arg(0)->Arg(1);

// The output side is (104 + 2 - 3) / 2 + 1 = 52, so only the destination can use the half stride.
// The blocks are those packed for 64 channels.
void BM_Depthwise104Stride2(benchmark::State& state) {
  with_layer_paths(state, [](Setup& s) {
    int w = 104, h = 104;
    zorv_depthwiseconv2d(s.dst, s.src, &w, &h, s.blocks.data(), 3, 32, 32, 2, 1, kStride,
                         kStride / 2);
  });
}
BENCHMARK(BM_Depthwise104Stride2)->Arg(0)->Arg(1);

}  // namespace
