// Shared fixture of the convolution and depthwise driver tests: feature maps
// and parameter sets placed in accelerator RAM (as the model places them),
// weight tables in host memory, and the comparison rule between a driver and
// its host twin.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "emu/kvra_emu.h"
#include "emu/ram_map.h"
#include "tests/captured_stdout.h"

namespace accel_test {

// A feature map in the shared layout: block (row y, group g) at
// base + stride * (y * G + g), min(C, 8) bytes per pixel.
struct Map {
  int8_t* base = nullptr;
  int width = 0, height = 0, channels = 0;
  int stride = 0;

  int groups() const { return (channels + 7) / 8; }
  int lanes() const { return std::min(channels, 8); }
  std::size_t bytes() const {
    return static_cast<std::size_t>(stride) * groups() * std::max(height, 1);
  }
  std::size_t offset(int c, int y, int x) const {
    return static_cast<std::size_t>(stride) * (groups() * y + c / 8) + lanes() * x + c % 8;
  }
  int8_t& at(int c, int y, int x) const { return base[offset(c, y, x)]; }
};

// Row stride with room for what a read delivers (the width rounded up to
// even, at least 4 pixels), rounded to 16 bytes, plus 16 bytes of slack so
// that a driver confusing strides shows up.
inline int stride_for(int width, int channels) {
  const int lanes = std::min(channels, 8);
  const int pixels = std::max(4, width + (width & 1));
  return (lanes * pixels + 15) / 16 * 16 + 16;
}

// A deterministic random source (splitmix64), the same on every platform.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi].
  int range(int lo, int hi) {
    return lo + static_cast<int>(next() % static_cast<uint64_t>(hi - lo + 1));
  }

 private:
  uint64_t state_;
};

// The requantisation trailer of a weight table.
struct Trailer {
  int acc_shift, acc_scale, bias_shift, bias_scale, out_scale, add_scale, clip_max, clip_min;
};

// Every case starts from a freshly initialised emulator with the RAM map in
// place; maps and blocks are carved from the network's area at ai_param.
class AccelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ai_init(), 0);
    set_ram_map();
    reset_ram();
  }

  void reset_ram() {
    next_ = ai_param;
    blocks_.clear();
  }

  int8_t* take(std::size_t bytes) {
    int8_t* p = next_;
    next_ += (bytes + 63) / 64 * 64;
    return p;
  }

  // A map whose every byte (also the padding of each block and the lanes
  // beyond the channel count) holds `fill`.
  Map new_map(int width, int height, int channels, int8_t fill = 0) {
    Map m;
    m.width = width;
    m.height = height;
    m.channels = channels;
    m.stride = stride_for(width, channels);
    m.base = take(m.bytes());
    std::memset(m.base, static_cast<uint8_t>(fill), m.bytes());
    return m;
  }

  // `count` 768-byte blocks, 16-byte aligned, and the pointer array.
  int8_t** new_blocks(int count) {
    blocks_.assign(static_cast<std::size_t>(std::max(count, 1)), nullptr);
    for (int n = 0; n < count; ++n) blocks_[n] = take(kvra::kBlockBytes);
    return blocks_.data();
  }

 private:
  int8_t* next_ = nullptr;
  std::vector<int8_t*> blocks_;
};

using kvra_test::stdout_of;

// The documented difference between the accelerator and the twins, with an
// out_scale of 64 and clamps lo <= 0 <= hi: both compute the same
// unsaturated value q; the accelerator stores clamp(q), the twin, whose
// division by 64 truncates toward zero, clamp(q + 1) for negative q.  So a
// result of 0 or more is equal, a negative result above lo is exactly one
// higher in the twin, and at lo itself either can happen (q = lo, or q below
// lo where both clamp).
inline bool twin_matches(int accel, int twin, int lo) {
  if (accel >= 0) return twin == accel;
  if (accel > lo) return twin == accel + 1;
  return twin == accel || twin == accel + 1;
}

}  // namespace accel_test
