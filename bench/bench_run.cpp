// Times of the emulator's hot paths, for comparing later engines with the
// reference: one 3x3 convolution run of Width 416 (nine taps, 8 lanes, edge
// mode 3, so 414 output pixels), one one-tap copy run of 416 pixels, and a
// write plus read of a 416-pixel row.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "emu/kvra_emu.h"

namespace {

constexpr int kWidth = 416;

// Random operand lines and block; the rows are at 0, 0x200 and 0x400, the
// output goes to 0x600.
void prepare() {
  static bool ready = false;
  if (ready) return;
  ai_init();
  std::mt19937 rng(42);
  for (int b = 0; b < 8 * 0x800; ++b) emu_line_buf[b] = static_cast<int8_t>(rng());
  alignas(16) static int8_t block[768];
  for (int b = 0; b < 576; ++b) block[b] = static_cast<int8_t>(rng() % 31) - 15;
  for (int b = 576; b < 584; ++b) block[b] = static_cast<int8_t>(rng());
  const int8_t requant[8] = {9, 120, 8, 64, 64, 32, 127, -128};
  std::memcpy(block + 584, requant, 8);
  ai_parameter_write(block, 3);
  ready = true;
}

void BM_ConvRun3x3(benchmark::State& state) {
  prepare();
  for (auto _ : state) {
    ai_run(0x000, 0x200, 0x400, 0x100000, 0x600, kWidth, 0x30030);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * (kWidth - 2));
}
BENCHMARK(BM_ConvRun3x3);

void BM_CopyRun(benchmark::State& state) {
  prepare();
  for (auto _ : state) {
    ai_run(0x000, 0x200, 0x400, 0x100000, 0x600, kWidth, 0x11);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kWidth);
}
BENCHMARK(BM_CopyRun);

void BM_WriteReadRow(benchmark::State& state) {
  prepare();
  alignas(16) static int8_t row[8 * kWidth];
  alignas(16) static int8_t out[8 * kWidth];
  std::mt19937 rng(5);
  for (int8_t& b : row) b = static_cast<int8_t>(rng());
  ai_data_channel_stride(8, 0, 1, 0, 8, 0, 1, 0, 0x100);
  for (auto _ : state) {
    ai_data_write_fast(0x800, row, kWidth);
    ai_data_read_fast(out, kWidth);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kWidth);
}
BENCHMARK(BM_WriteReadRow);

}  // namespace
