// The fused members of the depthwise family: a depthwise stage chained with
// one or two convolution stages, optionally closed by a residual add with
// clamping, in one pass that keeps the intermediate maps in line memory.
//
// Every stage has stride 1 and padding (k - 1) / 2 with k = 1, 2 or 3, so
// the map keeps its size (a 2 x 2 window reaches one pixel beyond the map on
// the right and at the bottom, where it reads zero); `width` and `height`
// are left as they are.  Each member computes what the standalone drivers of
// its stages compute one after the other (zorv_depthwiseconv2d and
// zorv_conv2d with that padding, where their sizes agree), every
// intermediate map requantised to int8 by its stage's blocks.
//
// Line memory, with pack segments per bank from 512 / (W + 4): the input
// rows in rings of three banks (a depthwise first stage: group j in banks
// 3 (j / pack) .. + 2, segment j mod pack; a convolution first stage: the
// groups taken in threes, as every intermediate map), then each
// intermediate map in rings of three banks per group, the groups in threes
// (group g, row r: bank B0 + 9 ((g / 3) / pack) + 3 (g mod 3) + r mod 3,
// segment (g / 3) mod pack), then, for the add members, the add line and
// the addend line in the next two banks.  Step i writes input row i; stage
// n then computes its row i - (k1/2 + ... + kn/2) straight into its ring,
// and the last stage's row is read back (or added to the addend row first).
//
// Not supported, and then nothing is done at all: a stage kernel other than
// 1, 2 or 3; a width or height below 1; a channel count below 1; a
// depthwise stage whose output groups would each need lanes of two input
// groups (see depthwise_groups_aligned in depthwise.h).  Plans needing more
// than the 64 banks give line indices the emulator reports.
#pragma once

#include <cstdint>

// Depthwise (para1, kernel1, in_channels -> mid_channels) then convolution
// (para2, kernel2, mid_channels -> out_channels).
void zorv_depthwiseconv2d_conv2d(int8_t* dst, const int8_t* src, int* width, int* height,
                                 int8_t** para1, int kernel1, int in_channels, int8_t** para2,
                                 int kernel2, int mid_channels, int out_channels, int src_stride,
                                 int dst_stride);

// Convolution (para1, kernel1, in_channels -> mid1_channels), depthwise
// (para2, kernel2, mid1_channels -> mid2_channels), convolution (para3,
// kernel3, mid2_channels -> out_channels).
void zorv_conv2d_depthwiseconv2d_conv2d(int8_t* dst, const int8_t* src, int* width, int* height,
                                        int8_t** para1, int kernel1, int in_channels,
                                        int8_t** para2, int kernel2, int mid1_channels,
                                        int8_t** para3, int kernel3, int mid2_channels,
                                        int out_channels, int src_stride, int dst_stride);

// As zorv_depthwiseconv2d_conv2d, then the add block add_para[0] (of
// make_add_param) adds `addend`, a map of the output's shape read with
// `src_stride`, and clamps.
void zorv_depthwiseconv2d_conv2d_add_clip(int8_t* dst, const int8_t* src, const int8_t* addend,
                                          int* width, int* height, int8_t** para1, int kernel1,
                                          int in_channels, int8_t** para2, int kernel2,
                                          int mid_channels, int8_t** add_para, int out_channels,
                                          int src_stride, int dst_stride);

// As zorv_conv2d_depthwiseconv2d_conv2d, then the add of `addend` as above.
void zorv_conv2d_depthwiseconv2d_conv2d_add_clip(
    int8_t* dst, const int8_t* src, const int8_t* addend, int* width, int* height,
    int8_t** para1, int kernel1, int in_channels, int8_t** para2, int kernel2, int mid1_channels,
    int8_t** para3, int kernel3, int mid2_channels, int8_t** add_para, int out_channels,
    int src_stride, int dst_stride);
