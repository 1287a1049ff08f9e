// Transposed convolution drivers: up-sampling by `step` d (2 or 3) on the
// accelerator, through the ai_* calls only.
//
// A transposed convolution is an ordinary convolution over the zero-inserted
// input U: input pixel (x, y) sits at (d*x + d - 1, d*y + d - 1) of a map of
// d*W x d*H pixels whose other pixels are zero, and the blocks of
// make_convtranspose2d_param carry the kernel rotated by half a turn.  The
// line transfer inserts the zero columns (In_stride step d, phase 1); the row
// schedule puts the all-zero line where U has a zero row.  So no zero-filled
// map is ever built or transferred.
//
// Output pixel (x, y) is the window of U rows y - p .. y - p + k - 1 and
// columns x - p .. x - p + k - 1 (positions outside U count as zero): the
// function of cpu_convtranspose2d.  Output row y is computed as soon as the
// last input row it needs is in line memory.
//
// Line memory: input row v of group j lies in bank 3j + v mod 3 (one group
// per bank, no packing), so the rings of up to 21 input groups fit.  The
// fused member keeps its intermediate map in three banks per group after
// them.
#pragma once

#include <cstdint>

// Transposed convolution with kernel 1, 2 or 3, step d = 2 or 3 and `pad`
// from 0 to 15; `para` is the set of make_convtranspose2d_param with the same
// kernel and channel counts.  Stores W' = d*W and H' = d*H through `width`
// and `height` before the first transfer; `reserved` is ignored.  A step
// other than 2 and 3 has no row schedule and does nothing at all; another
// kernel or padding stores the output size and does nothing else.
void zorv_convtranspose2d(int8_t* dst, const int8_t* src, int* width, int* height,
                          int8_t** para, int kernel, int in_channels, int out_channels,
                          int step, int pad, int reserved, int src_stride, int dst_stride);

// A transposed convolution (kernel1, padding (kernel1 - 1) / 2, `para1` from
// make_convtranspose2d_param) followed in the same pass by a convolution
// (kernel2, stride 1, padding (kernel2 - 1) / 2, `para2` from
// make_conv2d_param) whose input, the d*W x d*H intermediate map of
// `mid_channels` channels, stays in line memory.  Both kernels are 1, 2 or
// 3 (otherwise only the output size d*W x d*H is stored), and d is 2 or 3
// (otherwise nothing is done).
// The output has d*W x d*H pixels: a 2 x 2 second stage reads zero below
// and right of the intermediate map.
void zorv_convtranspose2d_conv2d(int8_t* dst, const int8_t* src, int* width, int* height,
                                 int8_t** para1, int kernel1, int8_t** para2, int kernel2,
                                 int in_channels, int mid_channels, int out_channels, int step,
                                 int src_stride, int dst_stride);
