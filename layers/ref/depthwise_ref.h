// Host twin of the depthwise convolution.
//
// Weight table of a depthwise layer with N outputs and kernel k: N*k*k
// weights at (m*k + r)*k + q, then N bias bytes, then the eight-byte
// trailer of the convolution tables.  Output channel m is computed from
// input channel m mod I alone, so I < N repeats the inputs (a channel
// multiplier).  The requantisation is the convolution twins' one, with its
// truncating division by 64.
#pragma once

#include <cstdint>

#include "layers/ref/conv_ref.h"

// Stores (W + 2p - k) / s + 1 (and likewise H) through `width` and
// `height`, then computes the layer.
void cpu_depthwiseconv2d(int8_t* dst, const int8_t* src, int* width,
                         int* height, const int8_t* param, int kernel,
                         int in_channels, int out_channels, int step, int pad,
                         int src_stride, int dst_stride);

namespace kvra::ref {

// One depthwise step over the whole output map `out` (sized by the caller),
// for reuse by the fused depthwise chains.
void depthwise_step(const DstMap& out, const SrcMap& in, const int8_t* table,
                    Window w, const SrcMap* addend);

}  // namespace kvra::ref
