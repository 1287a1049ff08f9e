// Normalisation and softmax drivers.
//
// Each line is measured on the accelerator (a copy run and its statistics),
// the host turns the eight lane statistics into one-tap parameter blocks
// assembled in ai_tmp_param (the functions in kvra:: below), and the
// accelerator applies them.  Lines live in banks 0 to 4.
//
// Limits of the data paths (each outside call prints one line and does
// nothing): zorv_layernorm_transpose needs C >= 8 lanes (its gamma and beta
// pixels are transferred eight bytes each) and a line of 1..511 pixels;
// zorv_layernorm takes 1..127 channels and a map whose two transposed copies
// fit zorv_tmp; zorv_softmax takes rows of 1..258 values (a lane sum of up
// to 127 * N must come through the 16-bit sum statistic).
#pragma once

#include <cstdint>

// Normalises every lane of the map along the N = *width pixels of its lines
// (row y, group g), then multiplies by gamma and adds beta per pixel.  para[0]
// is the table of make_layernorm_param built for N elements.  Rewrites
// *width and *height with their own values.
void zorv_layernorm_transpose(int8_t* dst, const int8_t* src, int* width, int* height,
                              int8_t** para, int lanes, int stride);

// Normalises every pixel over its C channels by transposing the map into
// zorv_tmp, normalising the transposed lines and transposing back.  The
// table must be built for N = C.  *width is C while it works.
void zorv_layernorm(int8_t* dst, const int8_t* src, int* width, int* height, int8_t** para,
                    int channels, int stride);

// Softmax along each of the *height rows of N values of a one-channel map
// (rows `stride` bytes apart) with the table of make_softmax_lut, which it
// leaves loaded.  *width is not read.
void zorv_softmax(int8_t* dst, const int8_t* src, int* width, int* height, int8_t** lut, int n,
                  int stride);

namespace kvra {

// --- Layer normalisation, per line ---------------------------------------

// Bias byte of the centring block: minus the mean (mean256 / 256, truncated).
// A mean of -128 (every value -128) would need +128; 127 is stored, and the
// lane's zero deviation makes its scale weight 0 anyway.
int8_t centre_bias(int mean256);

// The smallest nonzero deviation among the first `lanes` lanes (0 when all
// are 0): the one the shared shift of the scale block is fitted to.
int smallest_deviation(const int deviation256[8], int lanes);

// The scale block's exponent k: log_2(smallest) + 7, raised where needed so
// that the block's acc_shift k + o0 - d - 14 is not negative.
int scale_exponent(int smallest, int o0, int d);

// min(2^k / deviation256, 127); 0 for a lane without deviation.
int8_t scale_weight(int k, int deviation256);

// --- Softmax, per row --------------------------------------------------------

// 1 when the row maximum is negative: the shift bias 127 - max then exceeds
// a byte, so it is halved and the block's bias_shift doubles it back.
int softmax_halving(int row_max);

// Bias byte of the shift block: (127 - max) >> halving.
int8_t softmax_shift_bias(int row_max, int halving);

// acc_shift and acc_scale that multiply by about 2^(k + 8) / T.
struct Reciprocal {
  int acc_shift;
  int acc_scale;
};
Reciprocal softmax_reciprocal(int t);

// Weight byte of a lane of the normalising block: T / sum, or T for 0.
int8_t softmax_weight(int t, int sum);

}  // namespace kvra
