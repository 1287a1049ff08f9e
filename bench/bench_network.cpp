// The program's set-up, once, as a fresh process meets it (ai_init, the RAM
// map, make_param with its commit of the memory plan, the demo picture into
// the input tensor), and the whole network pass, models() on that input
// tensor, on each run engine: the figure the program prints as "Time :".
// The reference engine takes seconds per pass, so it runs a single
// iteration.  Run the set-up benchmark in a process of its own for the cold
// figure: --benchmark_filter=SetUp.

#include <benchmark/benchmark.h>

#include <string>

#include "app/picture/image.h"
#include "app/detect/input_tensor.h"
#include "emu/fast_engine.h"
#include "emu/isa.h"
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
  clear_input_tensor();
  int w = 0, h = 0;
  // The picture lies beside this file's folder.
  std::string path = __FILE__;
  path = path.substr(0, path.find_last_of('/') + 1) + "../pictures/astronaut.bmp";
  if (load_bmp(path.c_str(), &w, &h) != 1) return false;
  mirror_planes(w, h);
  fill_input_tensor(w, h, kvra::kTensorRowStride);
  ready = 1;
  return true;
}

void BM_SetUp(benchmark::State& state) {
  static bool done = false;
  if (done) {
    state.SkipWithError("the set-up happens once a process: run this benchmark on its own");
    return;
  }
  done = true;
  for (auto _ : state) {
    if (!prepare()) state.SkipWithError("cannot prepare the network or load the demo picture");
  }
}
BENCHMARK(BM_SetUp)->Iterations(1)->Unit(benchmark::kMillisecond);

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
  state.SetLabel(state.range(0) == 0 ? "reference"
                                     : std::string("fast, ") + kvra::isa_name(kvra::active_isa));
}
BENCHMARK(BM_NetworkPass)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NetworkPass)->Arg(1)->MinTime(2.0)->Unit(benchmark::kMillisecond);

}  // namespace
