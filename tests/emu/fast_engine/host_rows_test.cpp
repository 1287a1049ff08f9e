// cpu_clip and cpu_cat walk contiguous rows of bytes where they can; these
// tests hold them to the element-by-element loops (rows, pixels, channels)
// written out here, on random maps of every channel count up to three groups,
// with exact and loose strides, rows that overlap one another, and outputs in
// place, apart from their sources, or overlapping them one byte off (where
// only the element order defines the result).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "layers/ref/host_ops.h"
#include "layers/ref/shape_ref.h"

namespace {

constexpr int kArena = 1 << 16;

int64_t offset(int stride, int channels, int x, int y, int k) {
  const int groups = (channels + 7) / 8;
  const int lanes = std::min(channels, 8);
  return int64_t{stride} * (int64_t{groups} * y + k / 8) + int64_t{lanes} * x + k % 8;
}

int8_t saturate(int v) { return static_cast<int8_t>(std::clamp(v, -128, 127)); }

// The rescaling of a cat input: exponent e, extra right shift s.
int8_t rescale(int8_t x, unsigned e, unsigned s) {
  if (e <= 7) return saturate((x * (1 << (7 - e))) >> std::min(s, 31u));
  return saturate(x >> std::min(e - 7 + s, 31u));
}

struct Arena {
  std::vector<int8_t> bytes = std::vector<int8_t>(kArena);
  explicit Arena(std::mt19937& rng) {
    for (auto& b : bytes) b = static_cast<int8_t>(rng());
  }
};

// Where the output goes relative to the source: in place, far apart, or
// one byte after it.
enum class Placement { in_place, apart, one_byte_on };

int dst_at(Placement p) {
  switch (p) {
    case Placement::in_place: return 4096;
    case Placement::apart: return 4096 + kArena / 2;
    default: return 4097;
  }
}

TEST(HostRows, ClipMatchesTheElementLoop) {
  std::mt19937 rng(21);
  int cases = 0;
  for (int channels = 1; channels <= 24; ++channels)
    for (const Placement place : {Placement::in_place, Placement::apart, Placement::one_byte_on})
      for (int shape = 0; shape < 6; ++shape) {
        const int width = shape == 0 ? 1 : 1 + static_cast<int>(rng() % 40);
        const int height = 1 + static_cast<int>(rng() % 4);
        const int lanes = std::min(channels, 8);
        // exact, loose, and rows overlapping the next ones
        const int stride = shape % 3 == 0   ? lanes * width
                           : shape % 3 == 1 ? lanes * width + 5
                                            : std::max(1, lanes * width / 2);
        Arena start(rng);
        std::vector<int8_t> expected = start.bytes;
        std::vector<int8_t> got = start.bytes;
        const int src = 4096;
        const int dst = dst_at(place);
        // lo = -0.5 and hi = 0.25 with no shift: bounds -64 and 32.
        for (int y = 0; y < height; ++y)
          for (int x = 0; x < width; ++x)
            for (int k = 0; k < channels; ++k) {
              const int64_t at = offset(stride, channels, x, y, k);
              expected[dst + at] =
                  static_cast<int8_t>(std::min(std::max(int{expected[src + at]}, -64), 32));
            }
        int w = width, h = height;
        const int8_t param[8] = {};
        cpu_clip(got.data() + dst, got.data() + src, &w, &h, -0.5f, 0.25f, param, channels, stride);
        ASSERT_EQ(got, expected) << "channels " << channels << " width " << width << " height "
                                 << height << " stride " << stride << " placement "
                                 << static_cast<int>(place);
        ++cases;
      }
  EXPECT_GT(cases, 0);
}

TEST(HostRows, CatMatchesTheElementLoop) {
  std::mt19937 rng(8);
  // Exponent, and the two inputs' extra shifts: the identity, and scalings.
  const unsigned scales[][3] = {{7, 0, 0}, {6, 1, 2}, {9, 0, 1}, {7, 0, 3}};
  for (int mode = 1; mode <= 2; ++mode)
    for (const int c1 : {1, 3, 8, 16, 5, 13, 24})
      for (const int c2 : {8, 16, 2, 1})
        for (const auto& sc : scales)
          for (const Placement place : {Placement::apart, Placement::one_byte_on})
            for (int shape = 0; shape < 3; ++shape) {
              const int channels2 = mode == 1 ? c2 : c1;  // along the width: one count
              const int w1 = 1 + static_cast<int>(rng() % 30);
              const int w2 = mode == 1 ? w1 : 1 + static_cast<int>(rng() % 30);
              const int h = 1 + static_cast<int>(rng() % 3);
              const int out_channels = mode == 1 ? c1 + channels2 : c1;
              const int out_width = mode == 1 ? w1 : w1 + w2;
              const int lanes = std::min(out_channels, 8);
              const int stride = shape == 0   ? lanes * out_width
                                 : shape == 1 ? lanes * out_width + 3
                                              : std::max(1, lanes * out_width / 2);
              Arena start(rng);
              std::vector<int8_t> expected = start.bytes;
              std::vector<int8_t> got = start.bytes;
              const int a = 4096, b = 4096 + kArena / 4;
              const int dst = place == Placement::apart ? 4096 + kArena / 2 : a + 1;
              // The element loop reads the arena as it is being written.
              for (int y = 0; y < h; ++y) {
                if (mode == 1) {
                  for (int x = 0; x < w1; ++x) {
                    for (int c = 0; c < c1; ++c)
                      expected[dst + offset(stride, out_channels, x, y, c)] =
                          rescale(expected[a + offset(stride, c1, x, y, c)], sc[0], sc[1]);
                    for (int c = 0; c < channels2; ++c)
                      expected[dst + offset(stride, out_channels, x, y, c1 + c)] =
                          rescale(expected[b + offset(stride, channels2, x, y, c)], sc[0], sc[2]);
                  }
                } else {
                  for (int x = 0; x < w1; ++x)
                    for (int c = 0; c < c1; ++c)
                      expected[dst + offset(stride, c1, x, y, c)] =
                          rescale(expected[a + offset(stride, c1, x, y, c)], sc[0], sc[1]);
                  for (int x = 0; x < w2; ++x)
                    for (int c = 0; c < c1; ++c)
                      expected[dst + offset(stride, c1, w1 + x, y, c)] =
                          rescale(expected[b + offset(stride, c1, x, y, c)], sc[0], sc[2]);
                }
              }
              const uint8_t param[3] = {static_cast<uint8_t>(sc[1]), static_cast<uint8_t>(sc[2]),
                                        static_cast<uint8_t>(sc[0])};
              int w = w1, hh = h;
              cpu_cat(got.data() + dst, got.data() + a, got.data() + b, &w, &hh, param, c1, w1, h,
                      channels2, w2, h, mode, stride);
              ASSERT_EQ(got, expected)
                  << "mode " << mode << " c1 " << c1 << " c2 " << channels2 << " widths " << w1
                  << "/" << w2 << " height " << h << " stride " << stride << " scale " << sc[0]
                  << "/" << sc[1] << "/" << sc[2] << " placement " << static_cast<int>(place);
            }
}

}  // namespace
