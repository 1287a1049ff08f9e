// Operators that carry the accelerator-driver name but run on the host.
//
// Each calls its host twin in layers/ref/host_ops.h with the same arguments
// and touches no accelerator state.  Where the twin takes the parameter
// bytes, these take the address of the pointer to them (a model's para_<n>)
// and pass on the pointer held there.
#pragma once

#include <cstdint>

void zorv_clip(int8_t* dst, const int8_t* src, int* width, int* height, float lo,
               float hi, int8_t** param, int channels, int stride);
void zorv_clamp(int8_t* dst, const int8_t* src, int* width, int* height, float lo,
                float hi, int8_t** param, int channels, int stride);
void zorv_relu(int8_t* dst, const int8_t* src, int* width, int* height,
               int8_t** param, int channels, int stride);
void zorv_shift(int8_t* dst, const int8_t* src, int* width, int* height,
                int8_t** param, int channels, int stride);
void zorv_sub(int8_t* dst, const int8_t* src0, const int8_t* src1, int* width,
              int* height, int8_t** param, int channels, int stride);
void zorv_mul(int8_t* dst, const int8_t* src0, const int8_t* src1, int* width,
              int* height, int8_t** param, int channels, int stride);
void zorv_move(int8_t* dst, const int8_t* src, int* width, int* height,
               int channels, int stride);
void zorv_init(int8_t* dst, int* width, int* height, int channels, int count,
               const float* values, int stride);
void zorv_reshape(int8_t* dst, const int8_t* src, int* width, int* height,
                  int channels, int new_width, int form, int src_stride,
                  int dst_stride);
void zorv_transpose(int8_t* dst, const int8_t* src, int* width, int* height,
                    int channels, int stride);
void zorv_split(int8_t* dst, const int8_t* src, int* width, int* height,
                int channels, int first, int last, int stride);
void zorv_roll(int8_t* dst, const int8_t* src, int* width, int* height,
               int wrap_width, int wrap_height, int shift_x, int shift_y,
               int channels, int stride);
void zorv_window_partition(int8_t* dst, const int8_t* src, int* width, int* height,
                           int win_w, int win_h, int channels, int stride);
void zorv_window_reverse(int8_t* dst, const int8_t* src, int* width, int* height,
                         int win_w, int win_h, int full_width, int channels,
                         int stride);
void zorv_biasgen(int8_t* dst, int* width, int* height, int8_t** table,
                  int win_w, int win_h, int head, int heads, int channels,
                  int stride);
