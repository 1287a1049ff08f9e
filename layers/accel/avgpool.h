// Average pooling on the accelerator.
#pragma once

#include <cstdint>

// K x K average with stride `step` and `pad` zero pixels on every side, for
// K = 1, 2, 3, 5 and 7, with the blocks of make_avgpool2d_param (out_mult 64
// and add_mult 0 for true averages).  Stores Wout = (W + 2p - K) / s + 1
// and Hout likewise through `width` and `height` first.  Each run sums the
// values under its taps (diagonal weights of 64) and scales by 256 / K^2;
// K = 5 and 7 add several runs' rounded partial averages through two result
// banks.  Other kernel sizes store the size and write nothing.
// Limits (an outside call prints one line and writes nothing): stride
// 1..15, pad 0..15 (four-bit descriptor fields), and a padded row of at
// most 504 pixels, so that the widest run with its column offsets stays in
// one 512-slot bank.
void zorv_avgpool2d(int8_t* dst, const int8_t* src, int* width, int* height, int8_t** para,
                    int kernel, int channels, int step, int pad, int src_stride, int dst_stride);
