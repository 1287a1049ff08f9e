// Feature-map addressing and 32-bit integer helpers shared by the host twins.
//
// A feature map of C channels keeps one block per row and eight-channel
// group; the block of row y and group g starts at base + S * (y * G + g) and
// each pixel takes min(C, 8) bytes of it.  The twins read and write single
// elements through MapOf, which keeps that arithmetic in one place.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace kvra::ref {

// Channel groups of a map of `channels` channels, counted in 64 bits so that
// no channel count can overflow; a map without channels has none.
inline int groups_of(int channels) {
  return channels > 0 ? static_cast<int>((std::int64_t{channels} + 7) / 8) : 0;
}

template <class Byte>
struct MapOf {
  Byte* base;
  int width;
  int height;
  int channels;
  std::ptrdiff_t stride;

  // Channel groups and bytes per pixel; a map without channels has neither.
  int groups() const { return groups_of(channels); }
  int lanes() const { return std::clamp(channels, 0, 8); }

  bool contains(std::int64_t y, std::int64_t x) const {
    return y >= 0 && y < height && x >= 0 && x < width;
  }

  std::ptrdiff_t offset(int c, int y, int x) const {
    return stride * (static_cast<std::ptrdiff_t>(groups()) * y + c / 8) +
           static_cast<std::ptrdiff_t>(lanes()) * x + c % 8;
  }
  Byte& at(int c, int y, int x) const { return base[offset(c, y, x)]; }
};

using SrcMap = MapOf<const int8_t>;
using DstMap = MapOf<int8_t>;

// Bytes covered by `rows` rows of `groups` blocks each, as handed to the
// cache-clean hook.  Empty or nonsensical shapes clean nothing rather than
// passing a negative length that would read as an enormous one.
inline std::uint64_t block_bytes(std::int64_t groups, std::int64_t rows,
                                 std::int64_t stride) {
  if (groups <= 0 || rows <= 0 || stride <= 0) return 0;
  return static_cast<std::uint64_t>(groups) * static_cast<std::uint64_t>(rows) *
         static_cast<std::uint64_t>(stride);
}



// Narrows a size computed in 64 bits; only absurd arguments get near the
// limits, and they must not wrap into a plausible size.
inline int to_int(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

// Output extent of a sliding window: (n + 2p - k) / s + 1 with the division
// truncating toward zero.  The caller guarantees s > 0.
inline int window_out_size(int n, int kernel, int pad, int step) {
  const std::int64_t span = std::int64_t{n} + 2 * std::int64_t{pad} - kernel;
  return to_int(span / step + 1);
}

// The sizes of a windowed layer: the input size read through width and
// height, and the output size stored there before the layer computes.  A
// stride below 1 has no output size: the layer reports an empty map.
struct WindowSizes {
  int in_width, in_height, out_width, out_height;
};

inline WindowSizes store_window_sizes(int* width, int* height, int kernel, int pad, int step) {
  const WindowSizes s{*width, *height,
                      step > 0 ? window_out_size(*width, kernel, pad, step) : 0,
                      step > 0 ? window_out_size(*height, kernel, pad, step) : 0};
  *width = s.out_width;
  *height = s.out_height;
  return s;
}

// The accelerator's arithmetic is 32-bit two's complement: products, sums
// and left shifts wrap.  These helpers wrap explicitly, so that extreme
// weights or scales never become signed overflow.
inline int32_t wrap_add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t wrap_mul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
inline int32_t shift_left(int32_t v, unsigned n) {
  return static_cast<int32_t>(static_cast<uint32_t>(v) << std::min(n, 31u));
}
// Arithmetic shift; distances of 31 and more leave only the sign.
inline int32_t shift_right(int32_t v, unsigned n) { return v >> std::min(n, 31u); }

// v * 2^(7 - shift): the meaning of every shift byte in a requantisation.
inline int32_t scale_by_shift(int32_t v, unsigned shift) {
  return shift <= 7 ? shift_left(v, 7 - shift) : shift_right(v, shift - 7);
}

inline int8_t saturate8(int32_t v) {
  return static_cast<int8_t>(std::clamp<int32_t>(v, -128, 127));
}

}  // namespace kvra::ref
