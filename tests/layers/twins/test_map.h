// A feature map in host memory for the twin tests, laid out as the layers
// expect: block (row y, group g) at S * (y * G + g), min(C, 8) bytes per
// pixel.  Bytes outside every element start as a sentinel, so tests can
// check that a twin writes nothing it should not.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace reftest {

constexpr int8_t kSentinel = 0x5A;

struct TestMap {
  int width, height, channels, stride;
  std::vector<int8_t> bytes;

  TestMap(int w, int h, int c, int s, int8_t fill = 0)
      : width(w), height(h), channels(c), stride(s),
        bytes(static_cast<size_t>(s) * groups() * std::max(h, 1) + 64, kSentinel) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int k = 0; k < c; ++k) at(k, y, x) = fill;
  }
  int groups() const { return (channels + 7) / 8; }
  int lanes() const { return std::min(channels, 8); }
  size_t offset(int c, int y, int x) const {
    return static_cast<size_t>(stride) * (groups() * y + c / 8) + lanes() * x + c % 8;
  }
  int8_t& at(int c, int y, int x) { return bytes[offset(c, y, x)]; }
  int at(int c, int y, int x) const { return bytes[offset(c, y, x)]; }
  int8_t* data() { return bytes.data(); }
};

}  // namespace reftest
