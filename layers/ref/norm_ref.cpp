// Host twins of the normalisation and softmax drivers.

#include "layers/ref/norm_ref.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "emu/kvra_emu.h"
#include "emu/ram_map.h"
#include "imath/imath.h"
#include "layers/ref/ref_map.h"

namespace kvra::ref {

// Source channels become the pixels of a row and source x becomes the lane, so a line over
// channels turns into a line over pixels. Three channels still take 4 pixels, 32 bytes, while five
// take 6 pixels, 48 bytes.
TransposedMap TransposedMap::of(int width, int height, int channels) {
  const int groups = groups_of(width);
  // A read of C pixels delivers C rounded up to even, at least 4, pixels.
  const std::ptrdiff_t line = 8 * std::max<std::ptrdiff_t>(4, (std::ptrdiff_t{channels} + 1) / 2 * 2);
  return {channels, 8 * groups, groups, height, (line + 15) / 16 * 16};
}

std::size_t TransposedMap::bytes() const {
  return static_cast<std::size_t>(stride) * static_cast<std::size_t>(groups) *
         static_cast<std::size_t>(std::max(height, 0));
}

void transpose_to_lanes(int8_t* t, const TransposedMap& map, const int8_t* src, int width,
                        int channels, int stride) {
  const SrcMap in{src, width, map.height, channels, stride};
  // The normalisation also runs over the padding lanes, so bytes that no source element fills need
  // a defined value.
  std::memset(t, 0, map.bytes());
  for (int y = 0; y < map.height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c) t[map.element(c, y, x)] = in.at(c, y, x);
}

void transpose_from_lanes(int8_t* dst, const TransposedMap& map, const int8_t* t, int width,
                          int channels, int stride) {
  const DstMap out{dst, width, map.height, channels, stride};
  for (int y = 0; y < map.height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c) out.at(c, y, x) = t[map.element(c, y, x)];
}

}  // namespace kvra::ref

using namespace kvra::ref;

namespace {

// shift(s, z): z >> (s - 7) for s > 7, else z * 2^(7 - s).
std::int64_t exponent_shift(unsigned s, std::int64_t z) {
  // The cap keeps the count below 64 for exponents up to 255. With z = 12, s = 9 gives 3 and s = 5
  // gives 48.
  return s > 7 ? z >> std::min(s - 7, 63u) : z * (std::int64_t{1} << (7 - s));
}

// 256 times the mean of a line, rounded, halves away from zero.
std::int64_t mean256(std::int64_t sum, int n) {
  return sum >= 0 ? idiv(sum << 9, n) : -idiv((-sum) << 9, n);
}

}  // namespace

// Normalises each lane of each row along the width: one pass gathers the sum and the sum of
// squares, a second rescales and writes. param holds n gamma bytes, n beta bytes, then three
// exponent bytes.
void cpu_layernorm_transpose(int8_t* dst, const int8_t* src, int* width, int* height,
                             const int8_t* param, int lanes, int stride) {
  const int n = *width;
  const SrcMap in{src, n, *height, lanes, stride};
  const DstMap out{dst, n, *height, lanes, stride};
  if (n <= 0) return;
  const int8_t* gamma = param;
  const int8_t* beta = param + n;
  const unsigned g0 = static_cast<uint8_t>(param[2 * n]);
  const unsigned b0 = static_cast<uint8_t>(param[2 * n + 1]);
  const unsigned o0 = static_cast<uint8_t>(param[2 * n + 2]);
  for (int y = 0; y < in.height; ++y)
    for (int j = 0; j < lanes; ++j) {
      std::int64_t m = 0, q = 0;
      for (int l = 0; l < n; ++l) {
        m += in.at(j, y, l);
        q += std::int64_t{in.at(j, y, l)} * in.at(j, y, l);
      }
      const std::int64_t t = mean256(m, n);
      const std::int64_t r =
          idiv(std::int64_t{n} << 24, isqrt(n2e(n, 33) + ((n * q - m * m) << 18)));
      for (int l = 0; l < n; ++l) {
        std::int64_t v = imul(256 * std::int64_t{in.at(j, y, l)} - t, r, 8);
        v = (v * gamma[l]) >> 7;
        v = exponent_shift(g0, v) + exponent_shift(b0, beta[l]);
        // Adding 64 rounds to nearest, halves upward: 64 becomes 1, -64 becomes 0.
        const std::int64_t a = (exponent_shift(o0, v) + 64) >> 7;
        out.at(j, y, l) = static_cast<int8_t>(std::clamp<std::int64_t>(a, -128, 127));
      }
    }
  arm64_clean_dcache_area(dst, block_bytes(in.groups(), in.height, stride));
}

// Normalises each pixel over its channels by way of two transposed maps laid end to end in
// zorv_tmp. If both do not fit, it returns with dst unwritten.
void cpu_layernorm(int8_t* dst, const int8_t* src, int* width, int* height, const int8_t* param,
                   int channels, int stride) {
  const int w = *width;
  const int h = *height;
  if (w <= 0 || h <= 0 || channels <= 0) return;
  const TransposedMap t = TransposedMap::of(w, h, channels);
  if (2 * t.bytes() > static_cast<std::size_t>(kvra::kZorvTmpBytes)) return;
  int8_t* normalised = zorv_tmp + t.bytes();
  transpose_to_lanes(zorv_tmp, t, src, w, channels, stride);
  *width = channels;
  // The callee takes its line length from *width, which must therefore hold the channel count
  // during this call.
  cpu_layernorm_transpose(normalised, zorv_tmp, width, height, param, t.lanes,
                          static_cast<int>(t.stride));
  transpose_from_lanes(dst, t, normalised, w, channels, stride);
  *width = w;
  arm64_clean_dcache_area(dst, block_bytes(groups_of(channels), h, stride));
}

// Each row is n contiguous bytes. Subtracting the row's maximum keeps the exponential's arguments
// at or below zero.
void cpu_softmax(int8_t* dst, const int8_t* src, int* /*width*/, int* height, const int8_t* param,
                 int n, int stride) {
  const int p = static_cast<uint8_t>(param[0]);
  const int rows = *height;
  for (int y = 0; y < rows; ++y) {
    const int8_t* x = src + static_cast<std::ptrdiff_t>(stride) * y;
    int8_t* out = dst + static_cast<std::ptrdiff_t>(stride) * y;
    int h = -128;
    for (int k = 0; k < n; ++k) h = std::max<int>(h, x[k]);
    std::int64_t s = 0;
    for (int k = 0; k < n; ++k) s += zorv_iexp(x[k] - h, p, 8);
    // The maximum alone contributes 128, so s > 0 whenever n > 0.
    const std::int64_t r = s > 0 ? 16384 / s : 0;
    // Two equal elements give s = 256, r = 64 and an output of 64 each; a lone element reaches 128
    // and is cut to 127.
    for (int k = 0; k < n; ++k)
      out[k] = static_cast<int8_t>(std::min<std::int64_t>((zorv_iexp(x[k] - h, p, 8) * r) >> 7, 127));
  }
  arm64_clean_dcache_area(dst, block_bytes(1, rows, stride));
}
