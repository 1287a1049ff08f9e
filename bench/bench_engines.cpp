// Times of one run per shape on both run engines: the shapes the network's
// layers run (1x1 tiles, 3x3 dense and depthwise convolutions, one-tap adds,
// copies and tables, max pooling, lane products).  Each run is a whole ai_run
// of a 416-pixel row (418 with the 3x3 padding), checks and statistics
// included.  Run with --benchmark_filter=Fast or =Reference to see one side.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>

#include "emu/deferred_runs.h"
#include "emu/fast_engine.h"
#include "emu/kvra_emu.h"

namespace {

using kvra::RunEngine;

constexpr int kRow = 416;

enum class BlockKind { dense, tile_1x1, diagonal };

// The first line of the banks whose bytes are like a ReLU layer's outputs:
// 0 to 127, a third of them 0.
constexpr int kReluLines = 0x2000;

// Random lines in the first 16 banks and ReLU-like ones in the next 8, a
// block of the given structure with usual requantisation bytes, and a
// random table.
void prepare(BlockKind kind, int taps) {
  static bool lines_ready = false;
  if (!lines_ready) {
    ai_init();
    std::mt19937 rng(42);
    for (int b = 0; b < 8 * 512 * 16; ++b) emu_line_buf[b] = static_cast<int8_t>(rng());
    for (int b = 0; b < 8 * 512 * 8; ++b) {
      const uint32_t r = rng();
      emu_line_buf[8 * kReluLines + b] = r % 3 == 0 ? int8_t{0} : static_cast<int8_t>((r >> 8) % 128);
    }
    for (int b = 0; b < kvra::kLutBytes; ++b) emu_lut[b] = static_cast<int8_t>(rng());
    lines_ready = true;
  }
  std::mt19937 rng(7);
  alignas(16) int8_t block[768] = {};
  for (int i = 0; i < 64 * taps; ++i) {
    const int t = i / 64, o = (i % 64) / 8, in = i % 8;
    const bool kept = kind == BlockKind::dense ||
                      (kind == BlockKind::tile_1x1 && (t == 5 || t == 0 || t == 2)) ||
                      (kind == BlockKind::diagonal && o == in);
    block[i] = kept ? static_cast<int8_t>(static_cast<int>(rng() % 31) - 15) : int8_t{0};
  }
  for (int o = 0; o < 8; ++o) block[64 * taps + o] = static_cast<int8_t>(rng());
  const int8_t requant[8] = {9, 120, 8, 64, 64, 32, 127, -128};
  std::memcpy(block + 64 * taps + 8, requant, 8);
  ai_parameter_write(block, taps == 1 ? 1 : taps == 4 ? 2 : 3);
}

struct Shape {
  BlockKind kind;
  int taps;
  int b0, b1, b2, add, out, width, mode;
};

void time_run(benchmark::State& state, const Shape& s) {
  prepare(s.kind, s.taps);
  const RunEngine saved = kvra::run_engine;
  kvra::run_engine = state.range(0) == 0 ? RunEngine::reference : RunEngine::fast;
  for (auto _ : state) {
    ai_run(s.b0, s.b1, s.b2, s.add, s.out, s.width, s.mode);
    benchmark::ClobberMemory();
  }
  kvra::run_engine = saved;
  state.SetItemsProcessed(state.iterations() * s.width);
  state.SetLabel(state.range(0) == 0 ? "reference" : "fast");
}

constexpr int kZero = kvra::kZeroLine;
constexpr int kMin = kvra::kMinLine;

// A one-tap block with an addend: the elementwise add.
void BM_OneTapAdd(benchmark::State& st) {
  time_run(st, {BlockKind::dense, 1, kZero, 0x200, kZero, 0x400, kZero, kRow, 0x10});
}
// 2 x 2 kernel over a padded row.
void BM_FourTapDense(benchmark::State& st) {
  time_run(st, {BlockKind::dense, 4, kZero, 0x200, 0x400, kZero, kZero, kRow + 1, 0x20020});
}
// 3 x 3 convolution, one 8 x 8 channel tile, accumulating.
void BM_NineTapDense(benchmark::State& st) {
  time_run(st, {BlockKind::dense, 9, 0x000, 0x200, 0x400, kZero, kZero, kRow + 2, 0x70030});
}
// 1 x 1 convolution over 24 input channels: taps 5, 0 and 2 only.
void BM_NineTapTile1x1(benchmark::State& st) {
  time_run(st, {BlockKind::tile_1x1, 9, 0x000, 0x200, 0x400, kZero, kZero, kRow, 0x40030});
}
// 3 x 3 depthwise convolution: diagonal blocks.
void BM_NineTapDepthwise(benchmark::State& st) {
  time_run(st, {BlockKind::diagonal, 9, 0x000, 0x200, 0x400, kZero, kZero, kRow + 2, 0x30030});
}
// 3 x 3 max pooling over -128 padding.
void BM_MaxPool(benchmark::State& st) {
  time_run(st, {BlockKind::dense, 9, 0x000, 0x200, 0x400, kMin, kZero, kRow + 2, 0x30231});
}
// Lane product of two lines.
void BM_Product(benchmark::State& st) {
  time_run(st, {BlockKind::dense, 1, 0x000, 0x200, kZero, kZero, kZero, kRow, 0x2011});
}
// Identity copy into a line, and the table activation.
void BM_Copy(benchmark::State& st) {
  time_run(st, {BlockKind::dense, 1, kZero, 0x200, kZero, kZero, 0x600, kRow, 0x11});
}
void BM_Table(benchmark::State& st) {
  time_run(st, {BlockKind::dense, 1, 0x200, 0x200, 0x200, kZero, kZero, kRow, 0x1011});
}

#define ENGINES ->Arg(0)->Arg(1)
BENCHMARK(BM_OneTapAdd) ENGINES;
BENCHMARK(BM_FourTapDense) ENGINES;
BENCHMARK(BM_NineTapDense) ENGINES;
BENCHMARK(BM_NineTapTile1x1) ENGINES;
BENCHMARK(BM_NineTapDepthwise) ENGINES;
BENCHMARK(BM_MaxPool) ENGINES;
BENCHMARK(BM_Product) ENGINES;
BENCHMARK(BM_Copy) ENGINES;
BENCHMARK(BM_Table) ENGINES;

// The run as the network mostly issues it: a 1 x 1 tile of 24 input channels
// (taps 5, 0 and 2) on the outputs of ReLU layers, accumulating into the
// discard line, its block loaded before the run as the convolution driver
// does, on the short rows of the network's later layers.  Shows the fixed
// cost of a run beside the cost per pixel.  Arguments: engine (0 reference,
// 1 fast, 2 fast inside a driver's call, as the convolution driver issues
// it: each run of the chain rewrites the output stage and the statistics
// the one before left pending, which are dropped undone), width.
void BM_ShortChainRun(benchmark::State& state) {
  prepare(BlockKind::tile_1x1, 9);
  alignas(16) static int8_t block[768];
  std::memcpy(block, emu_param, sizeof block);
  // A chain's inner runs carry no bias term, addend or clamp.
  const int8_t partial[8] = {9, 120, 8, 0, 64, 0, 127, -128};
  std::memcpy(block + 64 * 9 + 8, partial, sizeof partial);
  const int width = static_cast<int>(state.range(1));
  const RunEngine saved = kvra::run_engine;
  kvra::run_engine = state.range(0) == 0 ? RunEngine::reference : RunEngine::fast;
  std::optional<kvra::DriverCall> call;
  if (state.range(0) == 2) call.emplace();
  for (auto _ : state) {
    ai_parameter_write_fast(block, 3);
    ai_run_fast(kReluLines, kReluLines + 0x200, kReluLines + 0x400, kZero, kZero, width, 0x40030);
    benchmark::ClobberMemory();
  }
  call.reset();
  kvra::run_engine = saved;
  state.SetItemsProcessed(state.iterations() * width);
  static const char* const kLabels[3] = {"reference", "fast", "fast, in a driver"};
  state.SetLabel(kLabels[state.range(0)]);
}
BENCHMARK(BM_ShortChainRun)->ArgsProduct({{0, 1, 2}, {1, 13, 26, 52}});

}  // namespace
