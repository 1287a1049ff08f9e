// Times of the fused drivers on the network's costliest fused shapes, their
// layer path (argument 1) against the plain loop on the fast engine
// (argument 0), beside the standalone drivers that compute the same through
// their own layer paths (what the network compiled with --no-fuse calls):
// zorv_conv2dx2 of two 3 x 3 steps of 64 channels at 52 x 52;
// zorv_conv2d_depthwiseconv2d_conv2d_add_clip of 64 channels (1 x 1, 3 x 3
// depthwise, 1 x 1, add) at 26 x 26; zorv_conv2d_lut of 64 to 80 channels
// (1 x 1, a table) at 52 x 52.  The label names the instruction set in use
// (KVRA_ISA=portable|avx2|avx512).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "emu/isa.h"
#include "emu/kvra_emu.h"
#include "emu/layer_path.h"
#include "emu/ram_map.h"
#include "layers/accel/add.h"
#include "layers/accel/conv2d.h"
#include "layers/accel/conv_chain.h"
#include "layers/accel/conv_lut.h"
#include "layers/accel/depthwise.h"
#include "layers/accel/depthwise_fused.h"
#include "layers/accel/lut_act.h"
#include "params/add_param.h"
#include "params/conv_param.h"
#include "params/depthwise_param.h"
#include "params/lut_tables.h"

namespace {

// Rounds up to whole groups of eight channels, so a partly filled last group still takes a full
// one: 64 channels give 8 groups, 80 give 10.
int groups(int channels) { return (channels + 7) / 8; }

// Maps and parameter sets in accelerator RAM, random weights with a
// requantisation that keeps the maps busy, rectified inner stages.
class Arena {
 public:
  // Each Arena starts handing out memory at ai_param again, so a new one reuses the bytes of the
  // one before: keep only one alive at a time.
  Arena() {
    ai_init();
    set_ram_map();
    next_ = ai_param;
  }
  // Packs the rows without gaps at 8 * side bytes per group row, which is the stride the
  // benchmarks pass to the drivers. At side 52 with 64 channels that is 416 * 8 * 52 = 173056
  // bytes, plus 64 spare.
  int8_t* map(int side, int channels) {
    int8_t* p = take(std::size_t(8 * side) * groups(channels) * side + 64);
    // Values stay within 0 to 127, as a rectified layer would leave them. Destination maps are
    // filled too, so every map advances the generator.
    for (int i = 0; i < 8 * side * groups(channels) * side; ++i)
      p[i] = static_cast<int8_t>(rng_() % 128);
    return p;
  }
  // The returned vector owns only the pointers; the blocks themselves lie in the arena. `lo` is 0
  // for a rectified stage and -128 where negative results must survive.
  std::vector<int8_t*> conv(int k, int in, int out, int lo) {
    // A 1 x 1 kernel packs 24 input channels into a block, a larger one 8. So 64 to 80 channels at
    // 1 x 1 take 10 * 3 = 30 blocks, and 64 to 64 at 3 x 3 take 8 * 8 = 64.
    const int per_group = k == 1 ? (in + 23) / 24 : groups(in);
    std::vector<int8_t*> set(std::size_t(groups(out) * per_group));
    for (auto& b : set) b = take(kvra::kBlockBytes);
    const std::vector<uint8_t> table = weights(out * in * k * k, out);
    make_conv2d_param(table.data(), set.data(), k, in, out, 64, 0, 127, lo);
    return set;
  }
  // One block serves a group of eight channels, since each output depends on its own channel
  // alone: 64 channels take 8 blocks and 576 weights.
  std::vector<int8_t*> depthwise(int channels) {
    std::vector<int8_t*> set(std::size_t(groups(channels)));
    for (auto& b : set) b = take(kvra::kBlockBytes);
    const std::vector<uint8_t> table = weights(channels * 9, channels);
    make_depthwiseconv2d_param(table.data(), set.data(), 3, channels, channels, 64, 0, 127, 0);
    return set;
  }
  std::vector<int8_t*> add() {
    std::vector<int8_t*> set{take(kvra::kBlockBytes)};
    const uint8_t shifts[3] = {4, 4, 3};
    make_add_param(shifts, set.data(), 127, 0);
    return set;
  }
  // Returns a pointer to a member, so the result is usable only while this Arena lives.
  int8_t** sigmoid() {
    lut_[0] = take(256);
    const uint8_t exponent[1] = {4};
    make_sigmoid_lut(exponent, lut_);
    return lut_;
  }

 private:
  int8_t* take(std::size_t bytes) {
    int8_t* p = next_;
    // Rounds each piece up to a multiple of 64 bytes, so every piece keeps the alignment of
    // ai_param: 65 bytes advance by 128.
    next_ += (bytes + 63) / 64 * 64;
    return p;
  }
  // Lays out the weights, then one byte per output, then eight trailer bytes. For the depthwise
  // set that is 576 + 64 + 8 = 648 bytes.
  std::vector<uint8_t> weights(int count, int outputs) {
    std::vector<uint8_t> t(std::size_t(count + outputs + 8));
    // The remainder becomes an int before the subtraction, giving -15 to 15; the byte then holds
    // it in two's complement, so -15 is stored as 241.
    for (int i = 0; i < count + outputs; ++i) t[i] = static_cast<uint8_t>(int(rng_() % 31) - 15);
    const uint8_t trailer[8] = {10, 100, 11, 40, 64, 0, 127, 0};
    for (int i = 0; i < 8; ++i) t[count + outputs + i] = trailer[i];
    return t;
  }
  // The fixed seed gives both arguments of a benchmark the same maps and weights, as long as the
  // order of the Arena calls stays the same.
  std::mt19937 rng_{11};
  int8_t* next_ = nullptr;
  int8_t* lut_[1] = {nullptr};
};

void label(benchmark::State& state) { state.SetLabel(kvra::isa_name(kvra::active_isa)); }

void BM_Conv2dx2(benchmark::State& state) {
  constexpr int side = 52, c = 64, stride = 8 * side;
  Arena a;
  int8_t* src = a.map(side, c);
  int8_t* dst = a.map(side, c);
  auto p1 = a.conv(3, c, c, 0), p2 = a.conv(3, c, c, -128);
  // A global switch, set after the set-up and put back to true below, because the standalone
  // benchmarks never set it and count on their layer paths being on.
  kvra::layer_paths_enabled = state.range(0) != 0;
  for (auto _ : state) {
    // The drivers take the sizes by pointer, so each pass starts from fresh copies.
    int w = side, h = side;
    zorv_conv2dx2(dst, src, &w, &h, p1.data(), 3, p2.data(), 3, c, c, c, stride, stride);
    benchmark::ClobberMemory();
  }
  kvra::layer_paths_enabled = true;
  label(state);
}
BENCHMARK(BM_Conv2dx2)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Same shapes and value ranges as the fused pair, but not the same weights: the extra middle map
// draws from the generator first.
void BM_Conv2dTwice(benchmark::State& state) {
  constexpr int side = 52, c = 64, stride = 8 * side;
  Arena a;
  int8_t* src = a.map(side, c);
  int8_t* mid = a.map(side, c);
  int8_t* dst = a.map(side, c);
  auto p1 = a.conv(3, c, c, 0), p2 = a.conv(3, c, c, -128);
  for (auto _ : state) {
    int w = side, h = side;
    zorv_conv2d(mid, src, &w, &h, p1.data(), 3, c, c, 1, 1, stride, stride);
    // Step 1 and padding 1 keep a 3 x 3 layer at 52 x 52, so both calls share one stride and one
    // map size.
    zorv_conv2d(dst, mid, &w, &h, p2.data(), 3, c, c, 1, 1, stride, stride);
    benchmark::ClobberMemory();
  }
  label(state);
}
BENCHMARK(BM_Conv2dTwice)->Unit(benchmark::kMicrosecond);

void BM_Bottleneck(benchmark::State& state) {
  constexpr int side = 26, c = 64, stride = 8 * side;
  Arena a;
  int8_t* src = a.map(side, c);
  int8_t* dst = a.map(side, c);
  auto p1 = a.conv(1, c, c, 0), p3 = a.conv(1, c, c, 0);
  auto p2 = a.depthwise(c);
  auto padd = a.add();
  kvra::layer_paths_enabled = state.range(0) != 0;
  for (auto _ : state) {
    int w = side, h = side;
    // The source is passed twice: as the input of the first convolution and as the addend of the
    // final sum.
    zorv_conv2d_depthwiseconv2d_conv2d_add_clip(dst, src, src, &w, &h, p1.data(), 1, c,
                                                p2.data(), 3, c, p3.data(), 1, c, padd.data(), c,
                                                stride, stride);
    benchmark::ClobberMemory();
  }
  kvra::layer_paths_enabled = true;
  label(state);
}
BENCHMARK(BM_Bottleneck)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_BottleneckStandalone(benchmark::State& state) {
  constexpr int side = 26, c = 64, stride = 8 * side;
  Arena a;
  int8_t* src = a.map(side, c);
  int8_t* m1 = a.map(side, c);
  int8_t* m2 = a.map(side, c);
  int8_t* m3 = a.map(side, c);
  int8_t* dst = a.map(side, c);
  auto p1 = a.conv(1, c, c, 0), p3 = a.conv(1, c, c, 0);
  auto p2 = a.depthwise(c);
  auto padd = a.add();
  for (auto _ : state) {
    int w = side, h = side;
    zorv_conv2d(m1, src, &w, &h, p1.data(), 1, c, c, 1, 0, stride, stride);
    zorv_depthwiseconv2d(m2, m1, &w, &h, p2.data(), 3, c, c, 1, 1, stride, stride);
    zorv_conv2d(m3, m2, &w, &h, p3.data(), 1, c, c, 1, 0, stride, stride);
    // Adds the untouched source to the third stage's output, which is why the stages write to maps
    // of their own.
    zorv_add_clip(dst, m3, src, &w, &h, padd.data(), c, stride);
    benchmark::ClobberMemory();
  }
  label(state);
}
BENCHMARK(BM_BottleneckStandalone)->Unit(benchmark::kMicrosecond);

void BM_Conv2dLut(benchmark::State& state) {
  constexpr int side = 52, in = 64, out = 80, stride = 8 * side;
  Arena a;
  int8_t* src = a.map(side, in);
  int8_t* dst = a.map(side, out);
  // A lower bound of -128 lets negative results reach the table; with 0, only half of its 256
  // entries could be looked up.
  auto p = a.conv(1, in, out, -128);
  int8_t** lut = a.sigmoid();
  kvra::layer_paths_enabled = state.range(0) != 0;
  for (auto _ : state) {
    int w = side, h = side;
    zorv_conv2d_lut(dst, src, &w, &h, p.data(), lut, 1, in, out, 1, 0, stride, stride);
    benchmark::ClobberMemory();
  }
  kvra::layer_paths_enabled = true;
  label(state);
}
BENCHMARK(BM_Conv2dLut)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Conv2dThenSigmoid(benchmark::State& state) {
  constexpr int side = 52, in = 64, out = 80, stride = 8 * side;
  Arena a;
  int8_t* src = a.map(side, in);
  int8_t* mid = a.map(side, out);
  int8_t* dst = a.map(side, out);
  auto p = a.conv(1, in, out, -128);
  int8_t** lut = a.sigmoid();
  for (auto _ : state) {
    int w = side, h = side;
    zorv_conv2d(mid, src, &w, &h, p.data(), 1, in, out, 1, 0, stride, stride);
    // The table is applied in a second pass over the whole 80-channel map, which the fused driver
    // does not need an intermediate map for.
    zorv_sigmoid(dst, mid, &w, &h, lut, out, stride);
    benchmark::ClobberMemory();
  }
  label(state);
}
BENCHMARK(BM_Conv2dThenSigmoid)->Unit(benchmark::kMicrosecond);

}  // namespace
