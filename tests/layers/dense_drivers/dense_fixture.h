// Shared pieces of the dense, normalisation and softmax driver tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "tests/layers/elementwise_pool_drivers/misc_fixture.h"

namespace dense_test {

using misc_test::AlignedBytes;
using misc_test::Map;
using misc_test::kSentinel;
using misc_test::stdout_of;

// Bytes of the buffer outside every pixel of the map (a pixel spans
// min(C, 8) bytes of its group's block, padding lanes included).
inline std::vector<std::size_t> non_pixel_bytes(const Map& m) {
  std::vector<bool> pixel(m.bytes.size, false);
  for (int y = 0; y < m.height; ++y)
    for (int g = 0; g < m.groups(); ++g)
      for (int x = 0; x < m.width; ++x)
        for (int l = 0; l < m.lanes(); ++l) pixel[m.offset(8 * g, y, x) + l] = true;
  std::vector<std::size_t> rest;
  for (std::size_t i = 0; i < pixel.size(); ++i)
    if (!pixel[i]) rest.push_back(i);
  return rest;
}

// Bytes of the buffer that no read of the map's rows delivers: a read of W
// pixels delivers W rounded up to even, at least 4.
inline std::vector<std::size_t> bytes_past_reads(const Map& m) {
  const int delivered = std::max(4, (m.width + 1) / 2 * 2);
  std::vector<std::size_t> rest;
  for (std::size_t i = 0; i < m.bytes.size; ++i) {
    const std::size_t block = i / m.stride;
    if (block >= std::size_t(m.groups()) * m.height || i % m.stride >= std::size_t(delivered * m.lanes()))
      rest.push_back(i);
  }
  return rest;
}

// Whether every byte of the buffer still holds the sentinel.
inline bool untouched(const Map& m) {
  for (std::size_t i = 0; i < m.bytes.size; ++i)
    if (m.data()[i] != kSentinel) return false;
  return true;
}

inline std::vector<int8_t> random_bytes(std::mt19937& rng, std::size_t n, int lo = -128,
                                        int hi = 127) {
  std::uniform_int_distribution<int> any(lo, hi);
  std::vector<int8_t> v(n);
  for (auto& b : v) b = static_cast<int8_t>(any(rng));
  return v;
}

}  // namespace dense_test
