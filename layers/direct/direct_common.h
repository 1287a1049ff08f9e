// What the layer paths of the pooling and depthwise drivers share: the
// shape of what a read delivers, and the checks on the host rows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "emu/layer_path.h"

namespace kvra::accel {

// Pixels a read of a row of `width` pixels delivers: whole 16-byte units of
// two slots, never fewer than four.
constexpr int64_t delivered_pixels(int64_t width) {
  return std::max<int64_t>(4, width + (width & 1));
}

// Bytes from the first to one past the last byte of `rows` rows of
// `row_bytes` bytes, `stride` bytes apart.
constexpr std::size_t map_span(int64_t stride, int64_t rows, int64_t row_bytes) {
  return rows < 1 ? 0 : static_cast<std::size_t>(stride * (rows - 1) + row_bytes);
}

inline bool aligned16(const void* p) { return reinterpret_cast<uintptr_t>(p) % 16 == 0; }

// A map's rows at `base` and `stride` all 16-byte aligned, as the
// transfers want them.
inline bool rows_aligned(const void* base, int64_t stride) {
  return aligned16(base) && stride % 16 == 0;
}

// Whether the written region lies apart from [src, src + src_bytes).
inline bool apart(const int8_t* src, std::size_t src_bytes, WrittenRegion dst) {
  const auto s0 = reinterpret_cast<uintptr_t>(src);
  const auto d0 = reinterpret_cast<uintptr_t>(dst.begin);
  return s0 + src_bytes <= d0 || d0 + dst.bytes <= s0;
}

}  // namespace kvra::accel
