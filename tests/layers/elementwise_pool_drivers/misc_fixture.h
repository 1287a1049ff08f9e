// Shared helpers of the driver tests: feature maps on 16-byte boundaries,
// seeded random content, stdout capture and a freshly initialised emulator.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "emu/kvra_emu.h"
#include "emu/ram_map.h"
#include "tests/captured_stdout.h"

namespace misc_test {

constexpr int8_t kSentinel = 0x5A;

// A 16-byte aligned heap buffer of exactly the bytes asked for (rounded up to
// whole 16-byte units), so that the sanitizers see any access past it.
struct AlignedBytes {
  struct Free {
    void operator()(int8_t* p) const { std::free(p); }
  };
  std::unique_ptr<int8_t, Free> ptr;
  std::size_t size = 0;

  explicit AlignedBytes(std::size_t bytes, int8_t fill = kSentinel) {
    size = std::max<std::size_t>(16, (bytes + 15) / 16 * 16);
    ptr.reset(static_cast<int8_t*>(std::aligned_alloc(16, size)));
    std::memset(ptr.get(), static_cast<uint8_t>(fill), size);
  }
  int8_t* data() const { return ptr.get(); }
};

// Row stride that holds what a read delivers: the width rounded up to even,
// at least 4 pixels, of min(C, 8) bytes, in whole 16-byte units.
inline int stride_for(int width, int channels) {
  const int lanes = std::min(channels, 8);
  const int pixels = std::max(4, (width + 1) / 2 * 2);
  return (pixels * lanes + 15) / 16 * 16;
}

// A feature map: block (row y, group g) at S * (y * G + g), min(C, 8) bytes
// per pixel.  Every byte starts as the sentinel.
struct Map {
  int width, height, channels, stride;
  AlignedBytes bytes;

  Map(int w, int h, int c, int s)
      : width(w), height(h), channels(c), stride(s),
        bytes(static_cast<std::size_t>(s) * groups() * std::max(h, 1)) {}
  Map(int w, int h, int c) : Map(w, h, c, stride_for(w, c)) {}

  int groups() const { return (channels + 7) / 8; }
  int lanes() const { return std::min(channels, 8); }
  std::size_t offset(int c, int y, int x) const {
    return static_cast<std::size_t>(stride) * (groups() * y + c / 8) + lanes() * x + c % 8;
  }
  int8_t& at(int c, int y, int x) { return bytes.data()[offset(c, y, x)]; }
  int at(int c, int y, int x) const { return bytes.data()[offset(c, y, x)]; }
  int8_t* data() const { return bytes.data(); }

  void fill(int v) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        for (int c = 0; c < channels; ++c) at(c, y, x) = static_cast<int8_t>(v);
  }
  // Uniform bytes with extra weight on the extremes and on zero, where
  // saturation and rounding faults show.
  void randomise(std::mt19937& rng) {
    std::uniform_int_distribution<int> any(-128, 127);
    std::uniform_int_distribution<int> pick(0, 15);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        for (int c = 0; c < channels; ++c) {
          const int k = pick(rng);
          at(c, y, x) = static_cast<int8_t>(k == 0 ? -128 : k == 1 ? 127 : k == 2 ? 0 : any(rng));
        }
  }
};

// A 768-byte parameter block or a 256-byte table on a 16-byte boundary,
// with a pointer variable to pass as a parameter set.
struct Block {
  alignas(16) int8_t bytes[kvra::kBlockBytes] = {};
  int8_t* ptr = bytes;
};
struct Table {
  alignas(16) int8_t bytes[kvra::kLutBytes] = {};
  int8_t* ptr = bytes;
};

using kvra_test::stdout_of;

// Every case starts from a freshly initialised emulator and RAM map.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ai_init(), 0);
    set_ram_map();
  }
};

// The shapes of the property tests.
inline constexpr int kWidths[] = {1, 2, 3, 13, 26, 52, 104};
inline constexpr int kHeights[] = {1, 2, 3, 4, 5, 9};
inline constexpr int kChannels[] = {1, 3, 8, 16, 24, 80, 128};

// Floor division, the meaning of an arithmetic right shift.
constexpr int floor_div(int a, int b) {
  const int q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace misc_test
