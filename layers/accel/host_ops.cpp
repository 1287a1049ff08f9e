// The host-side operators under their driver names: each forwards to its
// twin, dereferencing the parameter-pointer address where there is one.

#include "layers/accel/host_ops.h"

#include "layers/ref/host_ops.h"

// *param is loaded before cpu_clip is entered, so param itself must point to a readable pointer.
// width and height go on as pointers, so a size written through them reaches the caller's
// variables.
void zorv_clip(int8_t* dst, const int8_t* src, int* width, int* height, float lo,
               float hi, int8_t** param, int channels, int stride) {
  cpu_clip(dst, src, width, height, lo, hi, *param, channels, stride);
}

// Goes through zorv_clip with param still an address, so the single load of *param happens there
// and both names give the same result.
void zorv_clamp(int8_t* dst, const int8_t* src, int* width, int* height, float lo,
                float hi, int8_t** param, int channels, int stride) {
  zorv_clip(dst, src, width, height, lo, hi, param, channels, stride);
}

// The block pointer is read afresh on each call: repointing *param between calls takes effect at
// the next one.
void zorv_relu(int8_t* dst, const int8_t* src, int* width, int* height,
               int8_t** param, int channels, int stride) {
  cpu_relu(dst, src, width, height, *param, channels, stride);
}

void zorv_shift(int8_t* dst, const int8_t* src, int* width, int* height,
                int8_t** param, int channels, int stride) {
  cpu_shift(dst, src, width, height, *param, channels, stride);
}

// One width, height and stride serve both sources and dst, so a source with its own row stride
// cannot be described here. The operands keep their order, which matters for a difference.
void zorv_sub(int8_t* dst, const int8_t* src0, const int8_t* src1, int* width,
              int* height, int8_t** param, int channels, int stride) {
  cpu_sub(dst, src0, src1, width, height, *param, channels, stride);
}

void zorv_mul(int8_t* dst, const int8_t* src0, const int8_t* src1, int* width,
              int* height, int8_t** param, int channels, int stride) {
  cpu_mul(dst, src0, src1, width, height, *param, channels, stride);
}

// There is no parameter block, so nothing is dereferenced here and each pointer goes on
// unexamined.
void zorv_move(int8_t* dst, const int8_t* src, int* width, int* height,
               int channels, int stride) {
  cpu_move(dst, src, width, height, channels, stride);
}

// values is the float array itself, not the address of a pointer to it as with param, so it is
// handed on without a load.
void zorv_init(int8_t* dst, int* width, int* height, int channels, int count,
               const float* values, int stride) {
  cpu_init(dst, width, height, channels, count, values, stride);
}

// Source and destination have separate strides. Both are plain ints side by side, so a swapped
// pair would still compile.
void zorv_reshape(int8_t* dst, const int8_t* src, int* width, int* height,
                  int channels, int new_width, int form, int src_stride,
                  int dst_stride) {
  cpu_reshape(dst, src, width, height, channels, new_width, form, src_stride,
              dst_stride);
}

void zorv_transpose(int8_t* dst, const int8_t* src, int* width, int* height,
                    int channels, int stride) {
  cpu_transpose(dst, src, width, height, channels, stride);
}

// first and last go on unadjusted and unchecked, even when first is above last.
void zorv_split(int8_t* dst, const int8_t* src, int* width, int* height,
                int channels, int first, int last, int stride) {
  cpu_split(dst, src, width, height, channels, first, last, stride);
}

// Six ints of the same type follow the sizes, each pair horizontal before vertical; the compiler
// cannot catch a mix-up.
void zorv_roll(int8_t* dst, const int8_t* src, int* width, int* height,
               int wrap_width, int wrap_height, int shift_x, int shift_y,
               int channels, int stride) {
  cpu_roll(dst, src, width, height, wrap_width, wrap_height, shift_x, shift_y,
           channels, stride);
}

void zorv_window_partition(int8_t* dst, const int8_t* src, int* width, int* height,
                           int win_w, int win_h, int channels, int stride) {
  cpu_window_partition(dst, src, width, height, win_w, win_h, channels, stride);
}

// Unlike zorv_window_partition, this also takes full_width, placed between the window size and
// channels.
void zorv_window_reverse(int8_t* dst, const int8_t* src, int* width, int* height,
                         int win_w, int win_h, int full_width, int channels,
                         int stride) {
  cpu_window_reverse(dst, src, width, height, win_w, win_h, full_width, channels,
                     stride);
}

// There is no source map: the input is the block whose pointer is loaded from table. head comes
// before heads, and neither is range-checked here.
void zorv_biasgen(int8_t* dst, int* width, int* height, int8_t** table,
                  int win_w, int win_h, int head, int heads, int channels,
                  int stride) {
  cpu_biasgen(dst, width, height, *table, win_w, win_h, head, heads, channels,
              stride);
}
