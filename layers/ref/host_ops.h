// Host-side tensor operators: elementwise clipping, shifts and arithmetic,
// fills, and shape operators (reshape, transpose, channel split, roll, window
// partition and reverse, relative-position bias).
//
// Maps are in the accelerator's feature-map layout: C channels in
// G = ceil(C/8) groups, L = min(C, 8) bytes per pixel of a group; element
// (x, y, k) of a map with row stride S lies at byte
// S*(G*y + k/8) + L*x + k%8.  Source and destination share shape and stride
// unless an operator says otherwise.
//
// `param` points at the operator's parameter bytes, read as unsigned; shift
// counts taken from them are used modulo 32.  The operators that change the
// shape store the new width and height through `width` and `height`; the
// others only read them.  Every operator but cpu_split hands the destination
// to arm64_clean_dcache_area when done.
#pragma once

#include <cstdint>

// Clamps to [lo, hi] given in real units, on a map whose unit is
// 2^(param[0]-7).  The lower bound is applied first.
void cpu_clip(int8_t* dst, const int8_t* src, int* width, int* height, float lo,
              float hi, const int8_t* param, int channels, int stride);
void cpu_clamp(int8_t* dst, const int8_t* src, int* width, int* height, float lo,
               float hi, const int8_t* param, int channels, int stride);

// max(src >> param[0], 0).
void cpu_relu(int8_t* dst, const int8_t* src, int* width, int* height,
              const int8_t* param, int channels, int stride);

// Moves a map from scale exponent 7 to scale exponent param[0], saturating.
void cpu_shift(int8_t* dst, const int8_t* src, int* width, int* height,
               const int8_t* param, int channels, int stride);

// (src0 >> param[0]) - (src1 >> param[1]), moved to scale exponent param[2],
// saturated.
void cpu_sub(int8_t* dst, const int8_t* src0, const int8_t* src1, int* width,
             int* height, const int8_t* param, int channels, int stride);

// (src0 * src1) >> param[0], saturated.
void cpu_mul(int8_t* dst, const int8_t* src0, const int8_t* src1, int* width,
             int* height, const int8_t* param, int channels, int stride);

// Copies the map's channels; lanes beyond the channel count are untouched.
void cpu_move(int8_t* dst, const int8_t* src, int* width, int* height,
              int channels, int stride);

// Fills with trunc(128 * values[j]) saturated, j cycling through 0..count-1
// over the elements in loop order.
void cpu_init(int8_t* dst, int* width, int* height, int channels, int count,
              const float* values, int stride);

// form 2: C planes of W*H bytes, *width = new_width, *height = 1.
// Any other form: each channel group's rows end to end in one row, groups
// dst_stride bytes apart, *width = W*H, *height = 1.
void cpu_reshape(int8_t* dst, const int8_t* src, int* width, int* height,
                 int channels, int new_width, int form, int src_stride,
                 int dst_stride);

// Swaps pixels and channels within each row; *width = channels.
void cpu_transpose(int8_t* dst, const int8_t* src, int* width, int* height,
                   int channels, int stride);

// Channels first..last (inclusive) into a map of last - first + 1 channels.
void cpu_split(int8_t* dst, const int8_t* src, int* width, int* height,
               int channels, int first, int last, int stride);

// Cyclic shift by (shift_x, shift_y) over a wrap_width x wrap_height area;
// rows that wrap round from the bottom under a positive vertical shift
// arrive as zeros.  Source and destination must not overlap.
void cpu_roll(int8_t* dst, const int8_t* src, int* width, int* height,
              int wrap_width, int wrap_height, int shift_x, int shift_y,
              int channels, int stride);

// Each win_w x win_h window becomes one row, windows in row-major order.
void cpu_window_partition(int8_t* dst, const int8_t* src, int* width, int* height,
                          int win_w, int win_h, int channels, int stride);

// The inverse of cpu_window_partition for a map full_width pixels wide.
void cpu_window_reverse(int8_t* dst, const int8_t* src, int* width, int* height,
                        int win_w, int win_h, int full_width, int channels,
                        int stride);

// Relative-position bias of attention head `head`: element (x, y, k) is the
// bias-table entry named by index byte C*x + k; every row is the same.
void cpu_biasgen(int8_t* dst, int* width, int* height, const int8_t* table,
                 int win_w, int win_h, int head, int heads, int channels,
                 int stride);
