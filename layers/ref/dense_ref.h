// Host twins of the dense-layer drivers.
//
// They read the parameter bytes the builders read (weights, biases and the
// trailer of make_linear_param and make_batchnorm2d_param; byte 0 of `param`
// as the products' output exponent e) and compute in plain integers.
//
// cpu_linear equals zorv_linear.  cpu_batchnorm2d runs the convolution
// twin, whose final division by 64 truncates toward zero: a negative result
// comes out one above the accelerator's.  The products round every term by
// 64 but, unlike the accelerator, neither clamp a term to eight bits nor
// wrap the sum to 16 bits.
#pragma once

#include <cstdint>

void cpu_linear(int8_t* dst, const int8_t* src, int* width, int* height, const int8_t* param,
                int in_channels, int out_channels, int src_stride, int dst_stride);

void cpu_batchnorm2d(int8_t* dst, const int8_t* src, int* width, int* height, const int8_t* param,
                     int channels, int stride);

void cpu_matmul(int8_t* dst, const int8_t* src0, const int8_t* src1, int* width, int* height,
                const int8_t* param, int channels, int src_stride, int dst_stride);

void cpu_matmul_qk(int8_t* dst, const int8_t* src0, const int8_t* src1, int* width, int* height,
                   const int8_t* param, int depth, int src_stride, int dst_stride);

void cpu_matmul_av(int8_t* dst, const int8_t* src0, const int8_t* src1, int* width, int* height,
                   const int8_t* param, int depth, int src_stride, int dst_stride);

namespace kvra::ref {

// floor(p / 64 + 1/2): a product rounded as the accumulator stage rounds.
inline std::int64_t round64(std::int64_t p) { return ((p >> 5) + 1) >> 1; }

// z * 2^(7 - e) for e < 8, else z >> (e - 7), in 64 bits, saturated to a byte.
int8_t exponent_shift_saturate(std::int64_t z, unsigned exponent);

}  // namespace kvra::ref
