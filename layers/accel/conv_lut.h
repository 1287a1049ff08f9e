// Convolutions with a table activation: the last run of every chain passes
// its requantised row through the 256-entry lookup table (its Run_mode
// carries `lut`), after the addend stage and before the final block's
// clamps.  The host twins clamp before the table instead.
//
// The convolution is zorv_conv2d's (kernels 1, 2, 3 and 5 with their
// paddings and run shapes), on the plan without segments: input group j in
// bank j for kernel 1, in the ring of banks 3j to 3j + 2 (5j to 5j + 4 for
// kernel 5) otherwise; S, the first bank after them, and the next hold the
// scratch rows.  Every run names the zero line as addend, so the final
// block's add_mult has no effect.  `lut` is the address of the variable that
// holds the table's address; the table is loaded once per call and stays
// loaded.
//
// A 7 x 7 kernel is not supported, nor strides or paddings beyond 15 (the
// descriptors' fields): the sizes and descriptors are set and the table is
// loaded, but nothing else is issued; likewise for an output without pixels.
#pragma once

#include <cstdint>

// LUT(T(x)) with stride `step` (1 to 15) and padding `pad`; stores W' and H'.
void zorv_conv2d_lut(int8_t* dst, const int8_t* src, int* width, int* height, int8_t** para,
                     int8_t** lut, int kernel, int in_channels, int out_channels, int step,
                     int pad, int src_stride, int dst_stride);

// A(LUT(T(x)), addend): after each row's chain, one one-tap run of the add
// block add_para[0] (make_add_param) with the table's row as first operand
// and the addend's row as second.  The addend (W' x H' pixels) is laid out
// like the input map: row stride `src_stride`, min(I, 8) bytes per pixel.
void zorv_conv2d_lut_add(int8_t* dst, const int8_t* src, const int8_t* addend, int* width,
                         int* height, int8_t** para, int8_t** lut, int8_t** add_para, int kernel,
                         int in_channels, int out_channels, int step, int pad, int src_stride,
                         int dst_stride);

// maxpool(LUT(T(x))): the convolution at stride 1 with padding `pad` gives
// W1 x H1 rows (W1 = W + 2 pad - k + 1), which go straight into a ring of
// `pool` banks per output group; a pool x pool maximum with stride
// `pool_step` and `pool_pad` rows and columns of -128 around them follows,
// and W2 = (W1 + 2 pool_pad - pool) / pool_step + 1 by H2 likewise are
// stored through `width` and `height`.  Pools of 1, 2, 3 and 5, pool_step 1
// to 15 and pool_pad 0 to 15 are supported; any other, or a convolution
// without output, issues nothing after the sizes (0 x 0 for a pool_step
// below 1), the descriptors and the table.  W1 + 3 pool_pad + 6 must stay
// within a 512-slot bank.
void zorv_conv2d_lut_maxpool2d(int8_t* dst, const int8_t* src, int* width, int* height,
                               int8_t** para, int8_t** lut, int kernel, int pad, int pool,
                               int pool_step, int pool_pad, int in_channels, int out_channels,
                               int src_stride, int dst_stride);
