// cpu_cat's word-wise paths (groups that do not line up, a last group of
// fewer channels than lanes) and cpu_clip's vector and pixel-wise paths
// against the element loops written out here, on the network's shapes (the
// detection heads' joins of 4 + 1 and 5 + 80 channels along the channels
// and of 85 channels along the width, their clips of 85 channels) and every
// plain right shift, in maps that end at their last element's byte, so that
// the sanitizers catch an eight-byte load reaching past them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "layers/ref/host_ops.h"
#include "layers/ref/shape_ref.h"

namespace {

int64_t offset(int stride, int channels, int x, int y, int k) {
  const int groups = (channels + 7) / 8;
  const int lanes = std::min(channels, 8);
  return int64_t{stride} * (int64_t{groups} * y + k / 8) + int64_t{lanes} * x + k % 8;
}

// A map of random bytes that ends at its last element's byte, so that the
// sanitizers catch a read past it.
struct Map {
  int channels, stride;
  std::vector<int8_t> bytes;
  Map(int c, int w, int h, int s, std::mt19937& rng)
      : channels(c), stride(s),
        bytes(static_cast<std::size_t>(s) * ((c + 7) / 8 * h - 1) + std::min(c, 8) * w) {
    for (auto& b : bytes) b = static_cast<int8_t>(rng());
  }
  int8_t& at(int x, int y, int k) { return bytes[offset(stride, channels, x, y, k)]; }
};

struct Join {
  int mode, c1, w1, c2, w2, height;
};

TEST(HostCat, WordPathsMatchTheElementLoop) {
  std::mt19937 rng(85);
  const Join joins[] = {{1, 4, 13, 1, 13, 3}, {1, 5, 26, 80, 26, 2}, {1, 5, 7, 80, 7, 1},
                        {1, 3, 9, 13, 9, 2},  {2, 85, 9, 85, 4, 2},  {2, 85, 1, 85, 3, 1}};
  for (const Join& j : joins)
    for (unsigned shift = 0; shift < 9; ++shift) {
      const int out_channels = j.mode == 1 ? j.c1 + j.c2 : j.c1;
      const int out_width = j.mode == 1 ? j.w1 : j.w1 + j.w2;
      // One stride for all three maps: the output's exact row.
      const int stride = std::min(out_channels, 8) * out_width;
      Map a(j.c1, j.w1, j.height, stride, rng);
      Map b(j.mode == 1 ? j.c2 : j.c1, j.w2, j.height, stride, rng);
      Map expected(out_channels, out_width, j.height, stride, rng);
      Map got = expected;
      for (int y = 0; y < j.height; ++y) {
        for (int x = 0; x < j.w1; ++x)
          for (int k = 0; k < j.c1; ++k) expected.at(x, y, k) = a.at(x, y, k);
        for (int x = 0; x < j.w2; ++x)
          for (int k = 0; k < b.channels; ++k) {
            const int8_t v = static_cast<int8_t>(b.at(x, y, k) >> std::min(shift, 31u));
            if (j.mode == 1) expected.at(x, y, j.c1 + k) = v;
            else expected.at(j.w1 + x, y, k) = v;
          }
      }
      const uint8_t param[3] = {0, static_cast<uint8_t>(shift), 7};
      int w = j.w1, h = j.height;
      cpu_cat(got.bytes.data(), a.bytes.data(), b.bytes.data(), &w, &h, param, j.c1, j.w1,
              j.height, j.c2, j.w2, j.height, j.mode, stride);
      ASSERT_EQ(got.bytes, expected.bytes) << "mode " << j.mode << " " << j.c1 << "+" << j.c2
                                           << " widths " << j.w1 << "/" << j.w2 << " shift "
                                           << shift;
    }
}

TEST(HostClip, VectorAndPixelPathsMatchTheElementLoop) {
  std::mt19937 rng(86);
  struct Shape {
    int channels, width, height;
  };
  const Shape shapes[] = {{85, 13, 2}, {85, 1, 1}, {85, 3549, 1}, {80, 26, 2},
                          {5, 7, 3},   {16, 5, 2}, {13, 33, 1}};
  for (const Shape& m : shapes)
    for (const float lo : {0.0f, -4.0f}) {
      const int stride = std::min(m.channels, 8) * m.width;
      Map src(m.channels, m.width, m.height, stride, rng);
      Map expected(m.channels, m.width, m.height, stride, rng);
      Map got = expected;
      // lo = 0 or -4, hi = 1 with a shift of 2: bounds 0 or -128, and 32.
      const int lower = lo == 0.0f ? 0 : -128;
      for (int y = 0; y < m.height; ++y)
        for (int x = 0; x < m.width; ++x)
          for (int k = 0; k < m.channels; ++k) {
            const int64_t at = offset(stride, m.channels, x, y, k);
            expected.bytes[at] =
                static_cast<int8_t>(std::min(std::max(int{src.bytes[at]}, lower), 32));
          }
      int w = m.width, h = m.height;
      const int8_t param[1] = {2};
      cpu_clip(got.bytes.data(), src.bytes.data(), &w, &h, lo, 1.0f, param, m.channels, stride);
      ASSERT_EQ(got.bytes, expected.bytes) << m.channels << " channels, " << m.width << " x "
                                           << m.height << ", lower " << lo;
    }
}

}  // namespace
