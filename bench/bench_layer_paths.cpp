// Times of zorv_conv2d on the network's costliest shapes, its layer path
// (argument 1) against the plain driver on the fast engine (argument 0):
// the stem (416 x 416 x 3 at stride 2 to 12 channels), a 3 x 3 layer of
// 12 to 16 channels at 208 x 208, a 3 x 3 layer of 64 channels at 52 x 52,
// and 1 x 1 layers of 128 to 128 at 26 x 26 and 16 to 32 at 104 x 104.
// The label names the instruction set in use (KVRA_ISA=portable|avx2|avx512).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "emu/isa.h"
#include "emu/kvra_emu.h"
#include "emu/layer_path.h"
#include "emu/ram_map.h"
#include "layers/accel/conv2d.h"
#include "params/conv_param.h"

namespace {

// One benchmarked layer; pad is added on both sides of a side x side map.
struct Shape {
  int kernel, in_ch, out_ch, step, pad, side;
};

constexpr Shape kShapes[] = {
    {3, 3, 12, 2, 1, 416}, {3, 12, 16, 1, 1, 208}, {3, 64, 64, 1, 1, 52},
    {1, 128, 128, 1, 0, 26}, {1, 16, 32, 1, 0, 104},
};

// Channels are held in groups of 8, rounded up: 12 channels take 2 groups.
int groups(int channels) { return (channels + 7) / 8; }
int lanes(int channels) { return channels < 8 ? channels : 8; }
// Bytes of one group's row with a spare pixel, rounded up to 16: 416 pixels of 3 channels need 3 *
// 417 = 1251, so 1264.
int stride_for(int width, int channels) { return (lanes(channels) * (width + 1) + 15) / 16 * 16; }

struct Layer {
  Shape s;
  int8_t *src, *dst;
  std::vector<int8_t*> blocks;
  int src_stride, dst_stride;

  // Lays everything out from the start of ai_param, so each new Layer overwrites the previous
  // one's memory; the fixed seed gives both path settings the same data.
  explicit Layer(const Shape& shape) : s(shape) {
    ai_init();
    set_ram_map();
    std::mt19937 rng(7);
    int8_t* next = ai_param;
    auto take = [&](std::size_t bytes) {
      int8_t* p = next;
      next += (bytes + 63) / 64 * 64;
      return p;
    };
    // The stem gives (416 + 2 - 3) / 2 + 1 = 208, the division rounding down.
    const int out = (s.side + 2 * s.pad - s.kernel) / s.step + 1;
    src_stride = stride_for(s.side, s.in_ch);
    dst_stride = stride_for(out, s.out_ch);
    const std::size_t src_bytes = std::size_t(src_stride) * groups(s.in_ch) * s.side;
    src = take(src_bytes);
    for (std::size_t i = 0; i < src_bytes; ++i) src[i] = static_cast<int8_t>(rng() % 128);
    dst = take(std::size_t(dst_stride) * groups(s.out_ch) * out);
    // A block covers 24 input channels for a 1 x 1 kernel, otherwise 8: 128 to 128 needs 6 tiles
    // for each of 16 output groups, 96 blocks.
    const int tiles = s.kernel == 1 ? (s.in_ch + 23) / 24 : groups(s.in_ch);
    blocks.resize(std::size_t(groups(s.out_ch) * tiles));
    for (auto& b : blocks) b = take(kvra::kBlockBytes);
    const int weights = s.out_ch * s.in_ch * s.kernel * s.kernel;
    std::vector<uint8_t> table(weights + s.out_ch + 8);
    // The cast stores -40 to 40 as two's complement bytes.
    for (int n = 0; n < weights + s.out_ch; ++n) table[n] = static_cast<uint8_t>(rng() % 81 - 40);
    const uint8_t trailer[8] = {12, 128, 10, 64, 64, 0, 127, 0};
    for (int n = 0; n < 8; ++n) table[weights + s.out_ch + n] = trailer[n];
    make_conv2d_param(table.data(), blocks.data(), s.kernel, s.in_ch, s.out_ch, 64, 0, 127, 0);
  }

  void run() {
    // Fresh copies for each call, because the driver gets their addresses and may change them.
    int w = s.side, h = s.side;
    zorv_conv2d(dst, src, &w, &h, blocks.data(), s.kernel, s.in_ch, s.out_ch, s.step, s.pad,
                src_stride, dst_stride);
  }
};

void BM_Conv2d(benchmark::State& state) {
  const Shape& s = kShapes[state.range(0)];
  Layer layer(s);
  kvra::layer_paths_enabled = state.range(1) != 0;
  for (auto _ : state) layer.run();
  kvra::layer_paths_enabled = true;
  const int out = (s.side + 2 * s.pad - s.kernel) / s.step + 1;
  state.counters["MACs"] = benchmark::Counter(
      double(out) * out * s.out_ch * s.in_ch * s.kernel * s.kernel,
      benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(kvra::isa_name(kvra::active_isa));  // KVRA_ISA chooses
}
BENCHMARK(BM_Conv2d)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})
    ->ArgNames({"shape", "layer_path"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
