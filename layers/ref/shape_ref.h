// Host twins of the shape operators: pixel shuffle and concatenation.
//
// They read and write feature maps in host memory only.  Both are also the
// computation behind a driver: zorv_pixelshuffle always calls
// cpu_pixelshuffle, and zorv_cat falls back to cpu_cat for every case whose
// channel groups do not line up.
#pragma once

#include <cstdint>

// Pixel shuffle by `factor` f: C input channels become C / f^2 output
// channels and the map grows by f both ways (f*W and f*H are stored through
// `width` and `height`).  Output channel m at sub-position (i, j) of input
// pixel (x, y) is input channel f*f*m + f*i + j.  The output is written as a
// single-group map of C / f^2 bytes per pixel:
//   dst[m + dst_stride * (f*y + i) + (C / f^2) * (f*x + j)].
// A factor below 1 stores the sizes and writes nothing.
void cpu_pixelshuffle(int8_t* dst, const int8_t* src, int* width, int* height,
                      int channels, int factor, int src_stride,
                      int dst_stride);

// Concatenation of two maps with a power-of-two rescaling of each.
// param = {s0, s1, e}: every value x of input k becomes
//   saturate((x * 2^(7 - e)) >> sk)   for e <= 7,
//   saturate(x >> (e - 7 + sk))        for e >= 8,
// all shifts arithmetic (so truncating toward minus infinity, where the
// accelerator path rounds half up: the two can differ by one).
// mode 1: along the channels.  *width x *height is the shape of both inputs
//   (c1 and c2 channels) and of the output (c1 + c2 channels, whose groups
//   may mix channels of both inputs); w1, h1, w2, h2 are ignored.
// other modes: along the width.  Both inputs have c1 channels and *height
//   rows; the output row is the w1 pixels of the first followed by the w2
//   pixels of the second, and *width becomes w1 + w2.  c2, h1, h2 are
//   ignored.
// All three maps use the row stride `stride`.  Negative channel counts or
// widths count as empty.
void cpu_cat(int8_t* dst, const int8_t* src0, const int8_t* src1, int* width,
             int* height, const uint8_t* param, int c1, int w1, int h1, int c2,
             int w2, int h2, int mode, int stride);
