// Fused convolution chains: two to four convolutions in a row, optionally
// followed by an addition, in one pass over the input map.  Every
// intermediate row is written by a run straight into a line of line memory
// and read from there by the next convolution's runs; only the input rows
// enter and only the final rows leave the accelerator.
//
// Chain steps (every driver here but zorv_conv2d_add) are stride-1
// convolutions with "same" padding (k - 1) / 2 for k = 1, 2 or 3: a 2 x 2
// step reads the pixel, its right neighbour and the row below.  The map keeps
// its size; `width` and `height` are only read.  No padding pixel is written:
// every run is W wide at edge mode 0, whose nine- and four-tap forms leave
// out the taps beyond the row's ends, and rows beyond the map are the zero
// line.  Step j's parameter set is make_conv2d_param's for that step's kernel
// and channel counts.
//
// Line memory: one bank per line (W up to 512).  The input and each
// intermediate map have a region of 9 * ceil(C / 24) banks in which channel
// group g keeps its last three rows, row m in bank base + 3g + m mod 3; two
// scratch banks follow the last region.  Runs that add no map name the zero
// line as their addend, so `add_mult` of the steps that do not add has no
// effect.
//
// The addend map of the `_add` members has the output's shape but is laid
// out like the input map (row stride `src_stride`, min(I, 8) bytes per
// pixel), since it enters line memory through the input descriptor: both
// channel counts must be at least 8, or equal.  The host twins read it with
// the output's stride and pixel size, so the two agree when those are the
// same.
//
// Not supported (nothing is issued, the maps are left alone): a chain step
// kernel other than 1, 2 or 3, a width or height below 1, a channel count
// below 1.  Regions beyond the 64 banks and rows wider than 511 draw the
// emulator's messages.
#pragma once

#include <cstdint>

// T2(T1(x)): I -> M -> O.
void zorv_conv2dx2(int8_t* dst, const int8_t* src, int* width, int* height, int8_t** para1,
                   int kernel1, int8_t** para2, int kernel2, int in_channels, int mid_channels,
                   int out_channels, int src_stride, int dst_stride);

// T2(T1(x)) with `addend` added by T2's final block (its add_mult).
void zorv_conv2dx2_add(int8_t* dst, const int8_t* src, const int8_t* addend, int* width,
                       int* height, int8_t** para1, int kernel1, int8_t** para2, int kernel2,
                       int in_channels, int mid_channels, int out_channels, int src_stride,
                       int dst_stride);

// T3(T2(T1(x))): I -> M1 -> M2 -> O.
void zorv_conv2dx3(int8_t* dst, const int8_t* src, int* width, int* height, int8_t** para1,
                   int kernel1, int in_channels, int8_t** para2, int kernel2, int mid1_channels,
                   int8_t** para3, int kernel3, int mid2_channels, int out_channels,
                   int src_stride, int dst_stride);

// T3(T2(T1(x))) with `addend` added by T3's final block.
void zorv_conv2dx3_add(int8_t* dst, const int8_t* src, const int8_t* addend, int* width,
                       int* height, int8_t** para1, int kernel1, int in_channels,
                       int8_t** para2, int kernel2, int mid1_channels, int8_t** para3,
                       int kernel3, int mid2_channels, int out_channels, int src_stride,
                       int dst_stride);

// A(T1(x), addend): the convolution's row, then one one-tap run of the add
// block add_para[0] (make_add_param) with the row as first operand and the
// addend as second.  `unused1` and `unused2` are ignored.
void zorv_conv2d_add_clip(int8_t* dst, const int8_t* src, const int8_t* addend, int* width,
                          int* height, int8_t** para, int8_t** add_para, int kernel,
                          int in_channels, int out_channels, int unused1, int unused2,
                          int src_stride, int dst_stride);

// A(T2(T1(x)), addend).
void zorv_conv2dx2_add_clip(int8_t* dst, const int8_t* src, const int8_t* addend, int* width,
                            int* height, int8_t** para1, int kernel1, int in_channels,
                            int8_t** para2, int kernel2, int mid_channels, int8_t** add_para,
                            int out_channels, int src_stride, int dst_stride);

// A(T3(T2(T1(x))), addend).
void zorv_conv2dx3_add_clip(int8_t* dst, const int8_t* src, const int8_t* addend, int* width,
                            int* height, int8_t** para1, int kernel1, int in_channels,
                            int8_t** para2, int kernel2, int mid1_channels, int8_t** para3,
                            int kernel3, int mid2_channels, int8_t** add_para, int out_channels,
                            int src_stride, int dst_stride);

// x1 = T1(x): I -> M; x2 = T2(x1) + x1; x3 = T3(x2) + x1; out = T4(x3) + x1,
// T2 to T4 mapping M -> M and each adding x1 through its final block's
// add_mult.  x1 keeps six rows per group (it is needed as addend up to three
// rows after it was computed), x2 and x3 three; the input region is 3 banks
// per group.  The output has M channels.  A 1 x 1 step works here too: its
// tile runs name the three groups' lines wherever they lie.
void zorv_conv2d_conv2dx3(int8_t* dst, const int8_t* src, int* width, int* height,
                          int8_t** para1, int kernel1, int8_t** para2, int kernel2,
                          int8_t** para3, int kernel3, int8_t** para4, int kernel4,
                          int in_channels, int mid_channels, int src_stride, int dst_stride);

// One convolution of kernel 1, 2, 3 or 5 with any stride (1 to 15) and the
// paddings of zorv_conv2d (0 to 15), with `addend` (W' x H' pixels, laid out like the
// input map) added by the final block.  Stores W' and H' through `width` and
// `height`.  Plan without segments: input group j in bank j for kernel 1
// (tile t is banks 3t to 3t + 2), in the ring of banks 3j to 3j + 2 (5j to
// 5j + 4 for kernel 5) otherwise; the addend row in the bank after them.  A
// 7 x 7 kernel, a stride or padding beyond 15 or an output without pixels
// only sets the sizes and the descriptors.
void zorv_conv2d_add(int8_t* dst, const int8_t* src, const int8_t* addend, int* width,
                     int* height, int8_t** para, int kernel, int in_channels, int out_channels,
                     int step, int pad, int src_stride, int dst_stride);
