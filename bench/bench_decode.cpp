// Decoding the network's output tensor into boxes (decode_boxes), on the
// demo picture's own output cells with the shipped network's output
// exponent, at the program's default threshold and at the evaluation's 0.001.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "app/draw/boxes.h"
#include "model/yolox.h"

namespace {

std::vector<int8_t> demo_cells() {
  std::vector<int8_t> cells(static_cast<std::size_t>(kvra::kOutputCells) * kvra::kCellBytes);
  std::FILE* f = std::fopen(KVRA_BENCH_SOURCE_DIR "/tests/data/model/astronaut_cells.bin", "rb");
  if (f == nullptr) return {};
  const std::size_t got = std::fread(cells.data(), 1, cells.size(), f);
  std::fclose(f);
  if (got != cells.size()) return {};
  return cells;
}

void BM_DecodeBoxes(benchmark::State& state) {
  const std::vector<int8_t> cells = demo_cells();
  if (cells.empty()) {
    state.SkipWithError("no tests/data/model/astronaut_cells.bin");
    return;
  }
  const float conf = static_cast<float>(state.range(0)) / 1000.0f;
  kvra::Box boxes[kvra::kMaxBoxes];
  int found = 0;
  for (auto _ : state) {
    found = kvra::decode_boxes(cells.data(), parameter_output[0], conf, boxes,
                               kvra::kMaxBoxes);
    benchmark::DoNotOptimize(boxes);
  }
  state.counters["boxes"] = found;
}
// The threshold in thousandths: the evaluation's 0.001 and the program's 0.3.
BENCHMARK(BM_DecodeBoxes)->Arg(1)->Arg(300)->Unit(benchmark::kMicrosecond);

}  // namespace
