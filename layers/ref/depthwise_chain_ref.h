// Host twins of the fused depthwise chains.
//
// Every step has stride 1 and padding (k - 1) / 2, so the map keeps its
// size and `width` and `height` are read and written back unchanged.  Each
// step runs over the whole map before the next starts; the intermediate
// maps lie in zorv_tmp, the first at its start and the second right after
// it, with the row stride src_stride or, where their pixels need more, the
// stride of a row of min(C, 8)-byte pixels.  When they do not fit in
// zorv_tmp nothing is computed.  The depthwise step reads input channel
// m mod I for output channel m; the add members close with the block add of
// cpu_add_clip (add_para[0]) on `addend`, a map of the output's shape read
// at the output's positions with `dst_stride`, as the convolution chains'
// twins read theirs.  (The drivers write their addend to line memory through
// the input descriptor, so they read it with `src_stride`; the two agree
// whenever the strides do.)
#pragma once

#include <cstdint>

#include "layers/ref/conv_ref.h"

void cpu_depthwiseconv2d_conv2d(int8_t* dst, const int8_t* src, int* width, int* height,
                                const int8_t* param1, int kernel1, int in_channels,
                                const int8_t* param2, int kernel2, int mid_channels,
                                int out_channels, int src_stride, int dst_stride);

void cpu_conv2d_depthwiseconv2d_conv2d(int8_t* dst, const int8_t* src, int* width, int* height,
                                       const int8_t* param1, int kernel1, int in_channels,
                                       const int8_t* param2, int kernel2, int mid1_channels,
                                       const int8_t* param3, int kernel3, int mid2_channels,
                                       int out_channels, int src_stride, int dst_stride);

void cpu_depthwiseconv2d_conv2d_add_clip(int8_t* dst, const int8_t* src, const int8_t* addend,
                                         int* width, int* height, const int8_t* param1,
                                         int kernel1, int in_channels, const int8_t* param2,
                                         int kernel2, int mid_channels, int8_t** add_para,
                                         int out_channels, int src_stride, int dst_stride);

void cpu_conv2d_depthwiseconv2d_conv2d_add_clip(
    int8_t* dst, const int8_t* src, const int8_t* addend, int* width, int* height,
    const int8_t* param1, int kernel1, int in_channels, const int8_t* param2, int kernel2,
    int mid1_channels, const int8_t* param3, int kernel3, int mid2_channels, int8_t** add_para,
    int out_channels, int src_stride, int dst_stride);
