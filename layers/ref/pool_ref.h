// Host twins of the pooling and resampling drivers.
//
// Pooling stores Wout = (W + 2p - K) / s + 1 and Hout likewise through
// `width` and `height` before computing; upsampling stores f*W and f*H.
#pragma once

#include <cstdint>

// K x K maximum, starting from -128, over the window's positions inside the
// map (padding never wins).  `param` is accepted and ignored.
void cpu_maxpool2d(int8_t* dst, const int8_t* src, int* width, int* height,
                   int8_t** param, int kernel, int channels, int step, int pad,
                   int src_stride, int dst_stride);

// Nearest-neighbour enlargement by `factor` in both directions.  `reserved`
// is ignored.
void cpu_upsample(int8_t* dst, const int8_t* src, int* width, int* height,
                  int channels, int factor, int reserved, int src_stride,
                  int dst_stride);

// K x K average over a zero-padded window, computed as one run of the
// accelerator's average-pooling block would (multiplier 256 / K^2), but
// with the twins' final division by 64 truncating toward zero: a negative
// average comes out one above the accelerator's.  `param` is ignored.
void cpu_avgpool2d(int8_t* dst, const int8_t* src, int* width, int* height,
                   int8_t** param, int kernel, int channels, int step, int pad,
                   int src_stride, int dst_stride);
