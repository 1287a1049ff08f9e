// Host twins of the fused convolution chains.

#include "layers/ref/conv_chain_ref.h"

#include <array>
#include <cstdio>

#include "emu/kvra_emu.h"
#include "emu/ram_map.h"
#include "layers/ref/conv_ref.h"

namespace kvra::ref {

// The name is kept as a bare pointer for the message in take(), so it must outlive the object; the
// callers pass string literals. Each object starts at the first byte of zorv_tmp, so two of them
// in use at once would hand out the same bytes.
ScratchMaps::ScratchMaps(const char* caller) : caller_(caller) {}

// Hands out the next free bytes without clearing them. A refusal leaves `map` and used_ as they
// were. A positive stride is taken as given, with no check against the width.
bool ScratchMaps::take(DstMap& map, int width, int height, int channels, std::ptrdiff_t stride) {
  // Room for what a read of the row delivers: the width rounded up to even,
  // at least four pixels, in 16-byte units.
  const std::int64_t lanes = std::clamp(channels, 0, 8);
  // Width 5 at 3 channels gives 6 pixels of 3 bytes, 18 in all, and so a stride of 32; width 2 at
  // 8 channels still gets 4 pixels, 32 bytes.
  const std::int64_t pixels = std::max<std::int64_t>(4, width + (width & 1));
  if (stride <= 0) stride = static_cast<std::ptrdiff_t>((lanes * pixels + 15) / 16 * 16);
  // Formed in 64 bits; a negative height asks for no bytes.
  const std::int64_t bytes = std::int64_t{stride} * groups_of(channels) * std::max(height, 0);
  if (zorv_tmp == nullptr || bytes > kZorvTmpBytes - used_) {
    std::fprintf(stderr, "%s: the intermediate maps do not fit the %ld-byte scratch area\n",
                 caller_, kZorvTmpBytes);
    return false;
  }
  map = DstMap{zorv_tmp + used_, width, height, channels, stride};
  // A map of 100 bytes advances used_ by 128, so each map starts at a multiple of 64 from
  // zorv_tmp.
  used_ += (bytes + 63) / 64 * 64;
  return true;
}

}  // namespace kvra::ref

namespace {

using namespace kvra::ref;

// A view of the same bytes, not a copy: what is written to the map later is seen through it.
SrcMap as_source(const DstMap& m) { return SrcMap{m.base, m.width, m.height, m.channels, m.stride}; }

// The input channel count is not held here, since it is that of the map the step before wrote. The
// table is borrowed.
struct ChainStep {
  const int8_t* table;
  int kernel;
  int out_channels;
};

// The "same" step of every chain: stride 1, padding (k - 1) / 2.
void same_step(const DstMap& out, const SrcMap& in, const ChainStep& s, const SrcMap* addend) {
  // Kernel 1 gives padding 0, kernel 3 gives 1 and kernel 5 gives 2. The output size comes from
  // `out` and is not worked out from the window, so an even kernel keeps the size too; its taps
  // past the edge are skipped.
  conv_step(out, in, s.table, Window{s.kernel, 1, (s.kernel - 1) / 2}, addend);
}

// How the chain's last step ends.
enum class Finish { store, add_in_step, block_add };

// Runs the steps over whole maps, each into a scratch map but the last,
// which writes `dst`; then the finish.
template <std::size_t N>
void run_chain(const char* name, int8_t* dst, const int8_t* src, const int8_t* addend,
               int8_t** para, const int* width, const int* height, int in_channels,
               const std::array<ChainStep, N>& steps, Finish finish, int src_stride,
               int dst_stride) {
  // Copied once and never written back, unlike in cpu_conv2d_add.
  const int w = *width, h = *height;
  const DstMap out{dst, w, h, steps.back().out_channels, dst_stride};
  // Under Finish::store `addend` is null and this view is never read.
  const SrcMap extra{addend, w, h, out.channels, dst_stride};
  ScratchMaps scratch(name);
  std::array<DstMap, N> maps{};
  // All intermediates are reserved before the first step runs, so a refusal leaves `dst`
  // untouched. A chain of one step takes none.
  for (std::size_t j = 0; j + 1 < N; ++j)
    if (!scratch.take(maps[j], w, h, steps[j].out_channels)) return;
  maps[N - 1] = out;

  // `in` moves along the chain. With channels 16, 32 and 8 the first step reads 16 and writes 32,
  // and the second reads those 32 and writes 8. With two or more steps `src` is read to the end
  // before `dst` is first written.
  SrcMap in{src, w, h, in_channels, src_stride};
  for (std::size_t j = 0; j < N; ++j) {
    // Earlier steps never see the addend. Under block_add the last step does not either: it stores
    // a plain convolution, and the sum is made below.
    const bool adds = j + 1 == N && finish == Finish::add_in_step;
    same_step(maps[j], in, steps[j], adds ? &extra : nullptr);
    in = as_source(maps[j]);
  }
  // Works on bytes the last step has already requantised and clamped, not on its 32-bit sums.
  // `dst` is complete before the addend is read, so the two must not overlap here. `para` is read
  // in this branch alone, which is why the other chains may pass null.
  if (finish == Finish::block_add)
    for (int y = 0; y < out.height; ++y)
      for (int x = 0; x < out.width; ++x)
        for (int c = 0; c < out.channels; ++c)
          out.at(c, y, x) = block_add(para[0], out.at(c, y, x), extra.at(c, y, x));
  // Comes after the last write to `dst`, so that the block add's results are covered too. The
  // intermediates are not cleaned.
  arm64_clean_dcache_area(dst, block_bytes(out.groups(), out.height, dst_stride));
}

}  // namespace

void cpu_conv2d_add(int8_t* dst, const int8_t* src, const int8_t* addend, int* width,
                    int* height, const int8_t* param, int kernel, int in_channels,
                    int out_channels, int step, int pad, int src_stride, int dst_stride) {
  // Overwrites `width` and `height` with the output size, so the input size must be taken from
  // `size` from here on.
  const WindowSizes size = store_window_sizes(width, height, kernel, pad, step);
  const SrcMap in{src, size.in_width, size.in_height, in_channels, src_stride};
  const DstMap out{dst, size.out_width, size.out_height, out_channels, dst_stride};
  const SrcMap extra{addend, size.out_width, size.out_height, out_channels, dst_stride};
  conv_step(out, in, param, Window{kernel, step, pad}, &extra);
  arm64_clean_dcache_area(dst, block_bytes(groups_of(out_channels), size.out_height, dst_stride));
}

void cpu_conv2dx2(int8_t* dst, const int8_t* src, int* width, int* height, const int8_t* param1,
                  int kernel1, const int8_t* param2, int kernel2, int in_channels,
                  int mid_channels, int out_channels, int src_stride, int dst_stride) {
  // No addend and no add block: the nulls match Finish::store, which reads neither.
  run_chain<2>("cpu_conv2dx2", dst, src, nullptr, nullptr, width, height, in_channels,
               {{{param1, kernel1, mid_channels}, {param2, kernel2, out_channels}}},
               Finish::store, src_stride, dst_stride);
}

void cpu_conv2dx2_add(int8_t* dst, const int8_t* src, const int8_t* addend, int* width,
                      int* height, const int8_t* param1, int kernel1, const int8_t* param2,
                      int kernel2, int in_channels, int mid_channels, int out_channels,
                      int src_stride, int dst_stride) {
  // The addend is weighted by the add_scale in param2's table; param1's plays no part.
  run_chain<2>("cpu_conv2dx2_add", dst, src, addend, nullptr, width, height, in_channels,
               {{{param1, kernel1, mid_channels}, {param2, kernel2, out_channels}}},
               Finish::add_in_step, src_stride, dst_stride);
}

void cpu_conv2dx3(int8_t* dst, const int8_t* src, int* width, int* height, const int8_t* param1,
                  int kernel1, int in_channels, const int8_t* param2, int kernel2,
                  int mid1_channels, const int8_t* param3, int kernel3, int mid2_channels,
                  int out_channels, int src_stride, int dst_stride) {
  run_chain<3>("cpu_conv2dx3", dst, src, nullptr, nullptr, width, height, in_channels,
               {{{param1, kernel1, mid1_channels},
                 {param2, kernel2, mid2_channels},
                 {param3, kernel3, out_channels}}},
               Finish::store, src_stride, dst_stride);
}

void cpu_conv2dx3_add(int8_t* dst, const int8_t* src, const int8_t* addend, int* width,
                      int* height, const int8_t* param1, int kernel1, int in_channels,
                      const int8_t* param2, int kernel2, int mid1_channels,
                      const int8_t* param3, int kernel3, int mid2_channels, int out_channels,
                      int src_stride, int dst_stride) {
  // Each mid count is one step's output and the next one's input, so it fixes the weight count of
  // two tables; a wrong one also moves where their biases are looked for.
  run_chain<3>("cpu_conv2dx3_add", dst, src, addend, nullptr, width, height, in_channels,
               {{{param1, kernel1, mid1_channels},
                 {param2, kernel2, mid2_channels},
                 {param3, kernel3, out_channels}}},
               Finish::add_in_step, src_stride, dst_stride);
}

void cpu_conv2d_add_clip(int8_t* dst, const int8_t* src, const int8_t* addend, int* width,
                         int* height, const int8_t* param, int8_t** para, int kernel,
                         int in_channels, int out_channels, int /*unused1*/, int /*unused2*/,
                         int src_stride, int dst_stride) {
  // A single step, so no scratch memory is needed and `dst` holds the plain convolution until the
  // block add replaces it. Stride and padding cannot be chosen.
  run_chain<1>("cpu_conv2d_add_clip", dst, src, addend, para, width, height, in_channels,
               {{{param, kernel, out_channels}}}, Finish::block_add, src_stride, dst_stride);
}

void cpu_conv2dx2_add_clip(int8_t* dst, const int8_t* src, const int8_t* addend, int* width,
                           int* height, const int8_t* param1, int kernel1, int in_channels,
                           const int8_t* param2, int kernel2, int mid_channels, int8_t** para,
                           int out_channels, int src_stride, int dst_stride) {
  run_chain<2>("cpu_conv2dx2_add_clip", dst, src, addend, para, width, height, in_channels,
               {{{param1, kernel1, mid_channels}, {param2, kernel2, out_channels}}},
               Finish::block_add, src_stride, dst_stride);
}

void cpu_conv2dx3_add_clip(int8_t* dst, const int8_t* src, const int8_t* addend, int* width,
                           int* height, const int8_t* param1, int kernel1, int in_channels,
                           const int8_t* param2, int kernel2, int mid1_channels,
                           const int8_t* param3, int kernel3, int mid2_channels, int8_t** para,
                           int out_channels, int src_stride, int dst_stride) {
  // Two scratch maps are live, and the addend joins only after the third step has been clamped by
  // its own table.
  run_chain<3>("cpu_conv2dx3_add_clip", dst, src, addend, para, width, height, in_channels,
               {{{param1, kernel1, mid1_channels},
                 {param2, kernel2, mid2_channels},
                 {param3, kernel3, out_channels}}},
               Finish::block_add, src_stride, dst_stride);
}

void cpu_conv2d_conv2dx3(int8_t* dst, const int8_t* src, int* width, int* height,
                         const int8_t* param1, int kernel1, const int8_t* param2, int kernel2,
                         const int8_t* param3, int kernel3, const int8_t* param4, int kernel4,
                         int in_channels, int mid_channels, int src_stride, int dst_stride) {
  const int w = *width, h = *height;
  ScratchMaps scratch("cpu_conv2d_conv2dx3");
  DstMap x1, x2, x3;
  // All three are reserved before anything is computed, so `dst` stays untouched if one does not
  // fit.
  if (!scratch.take(x1, w, h, mid_channels) || !scratch.take(x2, w, h, mid_channels) ||
      !scratch.take(x3, w, h, mid_channels))
    return;
  const DstMap out{dst, w, h, mid_channels, dst_stride};
  // Taken before x1 is filled, which works because the view shares x1's bytes; it must not be read
  // until the step below has run.
  const SrcMap first = as_source(x1);
  same_step(x1, SrcMap{src, w, h, in_channels, src_stride}, {param1, kernel1, mid_channels},
            nullptr);
  // x1 is both the input and the addend. It stays an addend up to the last step, so its bytes
  // cannot be reused for x3.
  same_step(x2, first, {param2, kernel2, mid_channels}, &first);
  const SrcMap second = as_source(x2);
  same_step(x3, second, {param3, kernel3, mid_channels}, &first);
  const SrcMap third = as_source(x3);
  // The addend must have the output's shape, which is why all four steps write mid_channels
  // channels.
  same_step(out, third, {param4, kernel4, mid_channels}, &first);
  arm64_clean_dcache_area(dst, block_bytes(out.groups(), out.height, dst_stride));
}
