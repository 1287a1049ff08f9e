// Host twins of the transposed convolutions.
//
// Transposed weight table with I inputs, O outputs and kernel k: I*O*k*k
// weights, input-major, at ((i*O + o)*k + r)*k + q, then O bias bytes, then
// the eight-byte trailer of the convolution tables.  The twins build the
// zero-inserted map U in zorv_tmp (input pixel (x, y) at (d*x + d - 1,
// d*y + d - 1) of a d*W x d*H map, every other pixel zero) and convolve it
// with the kernel turned by half a turn.  The requantisation is the
// convolution twins' one, with its truncating division by 64.
#pragma once

#include <cstdint>

#include "layers/ref/conv_ref.h"

// Stores W' = d*W and H' = d*H through `width` and `height`, d = `step`,
// then computes output (x, y, o) from the window of U rows y - p .. y - p +
// k - 1 and columns x - p .. x - p + k - 1.  `reserved` is ignored.  U takes
// d*src_stride*ceil(I/8)*d*H bytes of zorv_tmp; a step below 1, or a U that
// does not fit there, computes nothing after the sizes are stored.
void cpu_convtranspose2d(int8_t* dst, const int8_t* src, int* width, int* height,
                         const int8_t* param, int kernel, int in_channels, int out_channels,
                         int step, int pad, int reserved, int src_stride, int dst_stride);

// A transposed step (`param1`, kernel1, padding (kernel1 - 1) / 2) into an
// intermediate map M of mid_channels channels, placed in zorv_tmp after U,
// then a convolution (`param2`, a convolution table, kernel2, stride 1,
// padding (kernel2 - 1) / 2) of M into `dst`.  Sizes as cpu_convtranspose2d;
// nothing is computed when U and M do not fit in zorv_tmp together.
void cpu_convtranspose2d_conv2d(int8_t* dst, const int8_t* src, int* width, int* height,
                                const int8_t* param1, int kernel1, const int8_t* param2,
                                int kernel2, int in_channels, int mid_channels,
                                int out_channels, int step, int src_stride, int dst_stride);
