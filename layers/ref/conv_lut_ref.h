// Host twins of the convolutions with a table activation.
//
// The convolution is the reference step (conv_ref.h) with the table's own
// clamps; the table then replaces each clamped value r by lut[r mod 256].
// The accelerator applies the table before the clamps and to its saturated
// value, so besides the twins' rounding of negative values the two differ
// wherever the table's entry falls outside the clamps.  `lut` is the
// address of the variable holding the table's address.
#pragma once

#include <cstdint>

// LUT(T(x)) with stride `step` and padding `pad`; stores W' and H'.
void cpu_conv2d_lut(int8_t* dst, const int8_t* src, int* width, int* height,
                    const int8_t* param, int8_t** lut, int kernel, int in_channels,
                    int out_channels, int step, int pad, int src_stride, int dst_stride);

// (Ka * LUT(T(x)) + Kb * addend + 32) / 64, truncated toward zero and
// saturated, with Ka = 2^-x and Kb = 2^-z in units of 64 from the three-byte
// add table {s0, s1, s2} (read as signed): x = s0 + s2 - 7, z = s1 + s2 - 7.
// `addend` has the output's shape, row stride and pixel size.
void cpu_conv2d_lut_add(int8_t* dst, const int8_t* src, const int8_t* addend, int* width,
                        int* height, const int8_t* param, int8_t** lut, const int8_t* add_table,
                        int kernel, int in_channels, int out_channels, int step, int pad,
                        int src_stride, int dst_stride);

// The W1 x H1 map LUT(T(x)) at stride 1 and padding `pad` (in zorv_tmp, row
// stride `dst_stride`), then the pool x pool maximum (starting from -128,
// positions outside the map skipped) with stride `pool_step` and padding
// `pool_pad`; stores the pooled size (0 x 0 for a pool_step below 1).  A
// convolution without output computes nothing.
void cpu_conv2d_lut_maxpool2d(int8_t* dst, const int8_t* src, int* width, int* height,
                              const int8_t* param, int8_t** lut, int kernel, int pad, int pool,
                              int pool_step, int pool_pad, int in_channels, int out_channels,
                              int src_stride, int dst_stride);
