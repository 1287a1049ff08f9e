// Host twins of the fused convolution chains and of the convolution with an
// addend.
//
// Every chain step is the reference convolution step (conv_ref.h) at stride
// 1 with padding (k - 1) / 2, so that the map keeps its size (a 2 x 2 step
// reads the pixel, its right neighbour and the row below); `width` and
// `height` are only read.  Step j reads its own weight table.  The chain is
// computed step after step over whole maps: the intermediate maps lie in
// zorv_tmp (at most three at once); a chain whose intermediates do not fit
// there computes nothing and says so on standard error.
//
// `addend` is a map of the output's shape, read at the output's positions
// with the output's row stride and pixel size.  The steps that add it (the
// last of the `_add` chains, steps 2 to 4 of cpu_conv2d_conv2dx3) weight it
// with their table's add_scale; the `_add_clip` chains close with the add
// block's arithmetic (cpu_add_clip).
#pragma once

#include <cstddef>
#include <cstdint>

#include "layers/ref/ref_map.h"

// Convolution with stride `step` and padding `pad`, adding `addend` with the
// table's add_scale; stores W' and H' through `width` and `height`.
void cpu_conv2d_add(int8_t* dst, const int8_t* src, const int8_t* addend, int* width,
                    int* height, const int8_t* param, int kernel, int in_channels,
                    int out_channels, int step, int pad, int src_stride, int dst_stride);

void cpu_conv2dx2(int8_t* dst, const int8_t* src, int* width, int* height, const int8_t* param1,
                  int kernel1, const int8_t* param2, int kernel2, int in_channels,
                  int mid_channels, int out_channels, int src_stride, int dst_stride);

void cpu_conv2dx2_add(int8_t* dst, const int8_t* src, const int8_t* addend, int* width,
                      int* height, const int8_t* param1, int kernel1, const int8_t* param2,
                      int kernel2, int in_channels, int mid_channels, int out_channels,
                      int src_stride, int dst_stride);

void cpu_conv2dx3(int8_t* dst, const int8_t* src, int* width, int* height, const int8_t* param1,
                  int kernel1, int in_channels, const int8_t* param2, int kernel2,
                  int mid1_channels, const int8_t* param3, int kernel3, int mid2_channels,
                  int out_channels, int src_stride, int dst_stride);

void cpu_conv2dx3_add(int8_t* dst, const int8_t* src, const int8_t* addend, int* width,
                      int* height, const int8_t* param1, int kernel1, int in_channels,
                      const int8_t* param2, int kernel2, int mid1_channels,
                      const int8_t* param3, int kernel3, int mid2_channels, int out_channels,
                      int src_stride, int dst_stride);

// `para` is the add block's pointer; `unused1` and `unused2` are ignored.
void cpu_conv2d_add_clip(int8_t* dst, const int8_t* src, const int8_t* addend, int* width,
                         int* height, const int8_t* param, int8_t** para, int kernel,
                         int in_channels, int out_channels, int unused1, int unused2,
                         int src_stride, int dst_stride);

void cpu_conv2dx2_add_clip(int8_t* dst, const int8_t* src, const int8_t* addend, int* width,
                           int* height, const int8_t* param1, int kernel1, int in_channels,
                           const int8_t* param2, int kernel2, int mid_channels, int8_t** para,
                           int out_channels, int src_stride, int dst_stride);

void cpu_conv2dx3_add_clip(int8_t* dst, const int8_t* src, const int8_t* addend, int* width,
                           int* height, const int8_t* param1, int kernel1, int in_channels,
                           const int8_t* param2, int kernel2, int mid1_channels,
                           const int8_t* param3, int kernel3, int mid2_channels, int8_t** para,
                           int out_channels, int src_stride, int dst_stride);

// x1 = T1(x); x2 = T2(x1) + x1; x3 = T3(x2) + x1; out = T4(x3) + x1.
void cpu_conv2d_conv2dx3(int8_t* dst, const int8_t* src, int* width, int* height,
                         const int8_t* param1, int kernel1, const int8_t* param2, int kernel2,
                         const int8_t* param3, int kernel3, const int8_t* param4, int kernel4,
                         int in_channels, int mid_channels, int src_stride, int dst_stride);

namespace kvra::ref {

// Intermediate maps carved one after the other from zorv_tmp, each with the
// row stride a read of its width needs.  take() returns false once the
// scratch area is exhausted; the caller then computes nothing.
class ScratchMaps {
 public:
  explicit ScratchMaps(const char* caller);
  bool take(DstMap& map, int width, int height, int channels, std::ptrdiff_t stride = 0);

 private:
  const char* caller_;
  std::int64_t used_ = 0;
};

}  // namespace kvra::ref
