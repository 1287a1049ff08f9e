// Dense-layer drivers: a fully connected layer over every pixel's channels,
// a per-channel batch normalisation, and three matrix products built on the
// run's lane product and the per-lane sum statistic.
//
// Maps follow the usual layout (block of row y and group g at
// S * (G * y + g), min(C, 8) bytes per pixel).  Width and height are only
// read.  The matrix products take the address of a parameter pointer whose
// first byte is the output exponent e; every dot product is
// sum over terms of clamp((a * b + 32) >> 6), as the 16-bit sum statistic
// delivers it, then scaled by 2^(7 - e) and saturated.
//
// Limits the data paths impose (each outside call prints one line and does
// nothing): zorv_linear takes 1..1536 input channels (64 triples of
// features in one 512-slot bank); the batch normalisation's width and the
// products' run widths (N for zorv_matmul and zorv_matmul_av, D for
// zorv_matmul_qk) are 1..511.
#pragma once

#include <cstdint>

// Cout outputs from Cin inputs at every pixel, with the blocks of
// make_linear_param.  Uses ai_input, ai_output and ai_add as staging areas.
void zorv_linear(int8_t* dst, const int8_t* src, int* width, int* height, int8_t** para,
                 int in_channels, int out_channels, int src_stride, int dst_stride);

// gamma * x + beta per channel with the blocks of make_batchnorm2d_param.
void zorv_batchnorm2d(int8_t* dst, const int8_t* src, int* width, int* height, int8_t** para,
                      int channels, int stride);

// Per channel: out[i][j] = sum over x < N of A[i][x] * B[x][j]; A is M rows
// (*height) of N pixels (*width), B is N rows of N pixels, out is M rows of
// N pixels of C channels.  Uses zorv_tmp.
void zorv_matmul(int8_t* dst, const int8_t* src0, const int8_t* src1, int* width, int* height,
                 int8_t** param, int channels, int src_stride, int dst_stride);

// Attention scores: channel k of pixel i of row y is the dot product over
// the D channels of query pixel i and key pixel k of that row.  The output
// has N pixels of N channels per row.  Uses zorv_tmp.
void zorv_matmul_qk(int8_t* dst, const int8_t* src0, const int8_t* src1, int* width, int* height,
                    int8_t** param, int depth, int src_stride, int dst_stride);

// Attention output: channel c of pixel i of row y is the sum over j < N of
// score (i, channel j) times value (j, channel c).  Scores have N channels,
// values and output D.  Uses zorv_tmp.
void zorv_matmul_av(int8_t* dst, const int8_t* src0, const int8_t* src1, int* width, int* height,
                    int8_t** param, int depth, int src_stride, int dst_stride);

namespace kvra {

// The host side of the matrix products: a lane sum as ai_stat_sum delivers
// it, moved by the output exponent (s * 2^(7 - e) for e < 8, else s >> (e - 7))
// and saturated.
int8_t product_sum_to_byte(int sum, int exponent);

}  // namespace kvra
