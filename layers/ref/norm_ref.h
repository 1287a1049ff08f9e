// Host twins of the normalisation and softmax drivers, and the transposition
// that both layer normalisations use.
//
// The twins compute with the integer kernels of imath/ (n2e, idiv, isqrt,
// imul, zorv_iexp) where the drivers use run statistics and lookup tables,
// so the two agree in intent, not bit for bit.
//
// Layer-normalisation parameter bytes: gamma[N], beta[N], then the gamma,
// beta and output exponents g0, b0, o0.  Softmax: byte 0 is the input's
// scale exponent p.
#pragma once

#include <cstddef>
#include <cstdint>

// Normalises every lane along the N = *width pixels of its line (each row
// and channel group of a map of `lanes` channels), then gamma and beta per
// pixel.  Lanes past `lanes` in the last group are left alone.
void cpu_layernorm_transpose(int8_t* dst, const int8_t* src, int* width, int* height,
                             const int8_t* param, int lanes, int stride);

// Normalises every pixel over its C channels: the map is transposed into
// zorv_tmp (C pixels whose lanes are the W pixels), normalised there by
// cpu_layernorm_transpose and transposed back.  *width is C meanwhile.
void cpu_layernorm(int8_t* dst, const int8_t* src, int* width, int* height, const int8_t* param,
                   int channels, int stride);

// Softmax along each row of N values of a one-channel map, rows `stride`
// bytes apart; *width is not read.
void cpu_softmax(int8_t* dst, const int8_t* src, int* width, int* height, const int8_t* param,
                 int n, int stride);

namespace kvra::ref {

// The map that the layer normalisations build in zorv_tmp: C pixels (the
// channels) of at least eight lanes (the pixels), eight bytes a pixel, at a
// stride of its own that holds a whole line, so that the transposition works
// for any width and channel count.  Lanes past W are 0.
struct TransposedMap {
  int pixels;       // C
  int lanes;        // W rounded up to a multiple of 8
  int groups;       // (W + 7) / 8
  int height;
  std::ptrdiff_t stride;

  static TransposedMap of(int width, int height, int channels);
  std::size_t bytes() const;  // one map
  std::ptrdiff_t element(int pixel, int row, int lane) const {
    return stride * (static_cast<std::ptrdiff_t>(groups) * row + lane / 8) + 8 * pixel + lane % 8;
  }
};

// Channels to lanes: element (x, y, c) of the C-channel map of width W goes
// to lane x of pixel c in `t`.
void transpose_to_lanes(int8_t* t, const TransposedMap& map, const int8_t* src, int width,
                        int channels, int stride);
// And back: lane x of pixel c of `t` to element (x, y, c) of `dst`.
void transpose_from_lanes(int8_t* dst, const TransposedMap& map, const int8_t* t, int width,
                          int channels, int stride);

}  // namespace kvra::ref
