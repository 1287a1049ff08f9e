// Depthwise convolution driver: every output channel is the k x k
// convolution of one input channel, on the accelerator through the ai_*
// calls only.
//
// It follows the convolution driver's line plan (conv2d.h): input rows
// stream into per-group rings of lines, and each output row of each output
// group is one chain of runs read back from the output buffer.  A depthwise
// output group needs one input group only, so the chain is a single run for
// kernels 1, 2 and 3 and the four or nine accumulating pieces of kernels 5
// and 7.
#pragma once

#include <cstdint>

// Depthwise convolution with kernel 1, 2, 3, 5 or 7, stride `step` (at least
// 1) and `pad` zero pixels around the map.  Output channel m reads input
// channel m mod `in_channels`; output group g reads input group g mod
// ceil(in_channels / 8), and the blocks of make_depthwiseconv2d_param pick the
// lanes.  Stores the output size (W + 2p - k) / s + 1 (and likewise for H)
// through `width` and `height` before the first transfer.  Any other kernel
// size, and channel counts for which depthwise_groups_aligned is false, set
// the output size and the descriptors and leave `dst` alone.
void zorv_depthwiseconv2d(int8_t* dst, const int8_t* src, int* width, int* height,
                          int8_t** para, int kernel, int in_channels, int out_channels,
                          int step, int pad, int src_stride, int dst_stride);

namespace kvra::accel {

// Whether every output group's channels m come from input group
// g mod ceil(I / 8), the one group a block can read.  That holds when I is at
// most 8 or a multiple of 8, or when O <= I; otherwise (for example I = 12,
// O = 24) output channel I reads input channel 0, and its group mixes lanes
// of two input groups, which no single block of the run can do.
constexpr bool depthwise_groups_aligned(int in_channels, int out_channels) {
  return in_channels <= 8 || in_channels % 8 == 0 || out_channels <= in_channels;
}

}  // namespace kvra::accel
