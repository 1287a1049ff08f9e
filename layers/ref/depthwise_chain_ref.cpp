// Host twins of the fused depthwise chains.

#include "layers/ref/depthwise_chain_ref.h"

#include "emu/kvra_emu.h"
#include "emu/ram_map.h"
#include "layers/ref/depthwise_ref.h"

namespace {

using namespace kvra::ref;

// One stage of a chain. The flag decides how the table is laid out: with 8 inputs, 8 outputs and
// kernel 3, a depthwise table holds 8*3*3 = 72 weights before its bias bytes, a convolution table
// 8*8*3*3 = 576, so a wrong flag takes bias and trailer from the wrong offsets.
struct StepArgs {
  const int8_t* table;
  int kernel;
  // Sets the map depth for the first step only; later steps read the preceding step's
  // out_channels, so the two must agree.
  int in_channels;
  int out_channels;
  bool depthwise;
};

struct ChainArgs {
  int8_t* dst;
  const int8_t* src;
  const int8_t* addend;  // null without the add
  // Dereferenced only when addend is set; entry 0 is the block used.
  int8_t** add_para;
  int width, height;
  int src_stride, dst_stride;
  StepArgs steps[3];
  // Steps in use, from 1 to 3, since steps[count - 1] supplies the output depth and at most two
  // intermediates have room.
  int count;
};

// Row stride of an intermediate map: the caller's src_stride, unless a row
// of its pixels (min(C, 8) bytes, the width rounded up to even and at least
// 4, as reads deliver) needs more.  The twins' layout must not let rows
// overlap when the input has fewer lanes than the intermediate.
std::int64_t scratch_stride(int src_stride, int channels, int width) {
  // For 3 channels at width 5, 3 lanes * 6 pixels = 18 bytes round up to 32; a src_stride of 16 is
  // raised to 32, one of 64 stays.
  const std::int64_t lanes = std::clamp(channels, 1, 8);
  const std::int64_t pixels = std::max(4, width + (width & 1));
  return std::max<std::int64_t>(src_stride, (lanes * pixels + 15) / 16 * 16);
}

// Lays out the intermediates, runs the steps in order, then applies the optional add in place on
// dst. All early returns come before the first step, so a rejected chain leaves dst untouched.
void run_chain(const ChainArgs& c) {
  if (c.width < 1 || c.height < 1 || zorv_tmp == nullptr) return;
  for (int n = 0; n < c.count; ++n)
    if (c.steps[n].kernel < 1 || c.steps[n].in_channels < 1) return;

  // The intermediates one after the other, each wholly past the one
  // before, so that a step never writes the map it reads.
  DstMap between[2]{};
  std::int64_t used = 0;
  for (int n = 0; n + 1 < c.count; ++n) {
    const int channels = c.steps[n].out_channels;
    const std::int64_t stride = scratch_stride(c.src_stride, channels, c.width);
    between[n] = DstMap{zorv_tmp + used, c.width, c.height, channels, stride};
    // Rows of all channel groups count, so the next map starts after the last group's last row.
    used += stride * groups_of(channels) * c.height;
    if (used > kvra::kZorvTmpBytes) return;
  }

  // The caller's src is read by the first step alone; each later step reads what the one before it
  // wrote.
  SrcMap in{c.src, c.width, c.height, c.steps[0].in_channels, c.src_stride};
  for (int n = 0; n < c.count; ++n) {
    const StepArgs& s = c.steps[n];
    const bool last = n + 1 == c.count;
    const DstMap out =
        last ? DstMap{c.dst, c.width, c.height, s.out_channels, c.dst_stride} : between[n];
    // Kernel 3 pads by 1 and kernel 5 by 2. The output size comes from the map built above, not
    // from the window.
    const Window w{s.kernel, 1, (s.kernel - 1) / 2};
    if (s.depthwise)
      depthwise_step(out, in, s.table, w, nullptr);
    else
      conv_step(out, in, s.table, w, nullptr);
    in = SrcMap{out.base, out.width, out.height, out.channels, out.stride};
  }

  const DstMap out{c.dst, c.width, c.height, c.steps[c.count - 1].out_channels, c.dst_stride};
  // The last step has already filled dst here, so an addend overlapping dst would be read after
  // being overwritten. The add takes the requantised, clamped byte, not the raw sum.
  if (c.addend != nullptr) {
    // The block add, element by element over the stored result; the addend
    // has the output's shape and is read at the output's positions.
    const SrcMap addend{c.addend, c.width, c.height, out.channels, c.dst_stride};
    for (int y = 0; y < out.height; ++y)
      for (int x = 0; x < out.width; ++x)
        for (int ch = 0; ch < out.channels; ++ch)
          out.at(ch, y, x) = block_add(c.add_para[0], out.at(ch, y, x), addend.at(ch, y, x));
  }
  // Comes after the add so that the cleaned range holds the final bytes.
  arm64_clean_dcache_area(c.dst, block_bytes(out.groups(), out.height, c.dst_stride));
}

}  // namespace

void cpu_depthwiseconv2d_conv2d(int8_t* dst, const int8_t* src, int* width, int* height,
                                const int8_t* param1, int kernel1, int in_channels,
                                const int8_t* param2, int kernel2, int mid_channels,
                                int out_channels, int src_stride, int dst_stride) {
  // The third step is left zeroed, and a count of 2 keeps the loops away from it.
  run_chain(ChainArgs{dst, src, nullptr, nullptr, *width, *height, src_stride, dst_stride,
                      {{param1, kernel1, in_channels, mid_channels, true},
                       {param2, kernel2, mid_channels, out_channels, false}},
                      2});
}

void cpu_conv2d_depthwiseconv2d_conv2d(int8_t* dst, const int8_t* src, int* width, int* height,
                                       const int8_t* param1, int kernel1, int in_channels,
                                       const int8_t* param2, int kernel2, int mid1_channels,
                                       const int8_t* param3, int kernel3, int mid2_channels,
                                       int out_channels, int src_stride, int dst_stride) {
  run_chain(ChainArgs{dst, src, nullptr, nullptr, *width, *height, src_stride, dst_stride,
                      {{param1, kernel1, in_channels, mid1_channels, false},
                       {param2, kernel2, mid1_channels, mid2_channels, true},
                       {param3, kernel3, mid2_channels, out_channels, false}},
                      3});
}

// A null addend skips the add, giving the same bytes as cpu_depthwiseconv2d_conv2d.
void cpu_depthwiseconv2d_conv2d_add_clip(int8_t* dst, const int8_t* src, const int8_t* addend,
                                         int* width, int* height, const int8_t* param1,
                                         int kernel1, int in_channels, const int8_t* param2,
                                         int kernel2, int mid_channels, int8_t** add_para,
                                         int out_channels, int src_stride, int dst_stride) {
  run_chain(ChainArgs{dst, src, addend, add_para, *width, *height, src_stride, dst_stride,
                      {{param1, kernel1, in_channels, mid_channels, true},
                       {param2, kernel2, mid_channels, out_channels, false}},
                      2});
}

void cpu_conv2d_depthwiseconv2d_conv2d_add_clip(
    int8_t* dst, const int8_t* src, const int8_t* addend, int* width, int* height,
    const int8_t* param1, int kernel1, int in_channels, const int8_t* param2, int kernel2,
    int mid1_channels, const int8_t* param3, int kernel3, int mid2_channels, int8_t** add_para,
    int out_channels, int src_stride, int dst_stride) {
  // Both intermediates must fit in zorv_tmp together, although the first is no longer needed once
  // the depthwise step has run.
  run_chain(ChainArgs{dst, src, addend, add_para, *width, *height, src_stride, dst_stride,
                      {{param1, kernel1, in_channels, mid1_channels, false},
                       {param2, kernel2, mid1_channels, mid2_channels, true},
                       {param3, kernel3, mid2_channels, out_channels, false}},
                      3});
}
