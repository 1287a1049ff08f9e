// The whole network pass, models() on the demo picture's input tensor, on
// each run engine: the figure the program prints as "Time :".  The set-up
// (make_param, the picture) is outside the timed loop.  The reference engine
// takes seconds per pass, so it runs a single iteration.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "app/image.h"
#include "emu/fast_engine.h"
#include "emu/kvra_emu.h"
#include "emu/ram_map.h"
#include "model/yolox.h"

namespace {

constexpr int kSide = 416;

// The program's own preparation: the picture top-down, R, G and B halved.
bool prepare() {
  static int ready = 0;
  if (ready != 0) return ready > 0;
  ready = -1;
  if (!allocate_planes() || ai_init() != 0) return false;
  set_ram_map();
  make_param();
  for (int y = 0; y < kSide; ++y) std::memset(ai_x + y * kvra::kTensorRowStride, 0, 3 * kSide);
  int w = 0, h = 0;
  // The picture lies beside this file's folder.
  std::string path = __FILE__;
  path = path.substr(0, path.find_last_of('/') + 1) + "../pictures/astronaut.bmp";
  if (load_bmp(path.c_str(), &w, &h) != 1) return false;
  w = std::min(w, kSide);
  h = std::min(h, kSide);
  for (int y = 0; y < h; ++y) {
    int8_t* row = ai_x + y * kvra::kTensorRowStride;
    const int src = (h - 1 - y) * kPlaneSide;  // planes are bottom row first
    for (int x = 0; x < w; ++x) {
      row[3 * x] = static_cast<int8_t>(imgpt_r[src + x] >> 1);
      row[3 * x + 1] = static_cast<int8_t>(imgpt_g[src + x] >> 1);
      row[3 * x + 2] = static_cast<int8_t>(imgpt_b[src + x] >> 1);
    }
  }
  ready = 1;
  return true;
}

void BM_NetworkPass(benchmark::State& state) {
  if (!prepare()) {
    state.SkipWithError("cannot prepare the network or load the demo picture");
    return;
  }
  const kvra::RunEngine saved = kvra::run_engine;
  kvra::run_engine = state.range(0) == 0 ? kvra::RunEngine::reference : kvra::RunEngine::fast;
  for (auto _ : state) {
    models(ai_x, kSide, kSide, ai_y, kvra::kTensorRowStride, kvra::kTensorRowStride);
    benchmark::ClobberMemory();
  }
  kvra::run_engine = saved;
  state.SetLabel(state.range(0) == 0 ? "reference" : "fast");
}
BENCHMARK(BM_NetworkPass)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NetworkPass)->Arg(1)->MinTime(2.0)->Unit(benchmark::kMillisecond);

}  // namespace
