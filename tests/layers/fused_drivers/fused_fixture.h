// Shared pieces of the transposed and fused depthwise driver tests: random
// weight tables with a requantisation that spreads the results over the
// clamps, random maps in accelerator RAM, and the element-wise comparison of
// a driver's map with its twin's under the documented rounding rule.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/layers/conv_drivers/accel_fixture.h"

namespace fused_test {

using accel_test::Map;
using accel_test::Random;
using accel_test::Trailer;

inline int ceil_div(int a, int b) { return (a + b - 1) / b; }

// A weight table of `weights` random weights, `outputs` bias bytes and the
// trailer.  acc_shift is chosen so that a sum of `products` products of
// random bytes lands at roughly +-80; clip_min and clip_max are given.
inline std::vector<int8_t> random_table(Random& rnd, int weights, int outputs, int products,
                                        int clip_max, int clip_min, Trailer* trailer = nullptr) {
  std::vector<int8_t> table(static_cast<std::size_t>(weights) + outputs + 8);
  for (int n = 0; n < weights; ++n) table[n] = static_cast<int8_t>(rnd.range(-40, 40));
  for (int o = 0; o < outputs; ++o) table[weights + o] = static_cast<int8_t>(rnd.range(-128, 127));
  Trailer t{};
  t.acc_scale = rnd.range(64, 255);
  const double ratio =
      1700.0 * std::sqrt(double(std::max(products, 1))) * t.acc_scale / (16384.0 * 80.0);
  t.acc_shift = std::clamp(7 + static_cast<int>(std::lround(std::log2(ratio))), 0, 20);
  t.bias_shift = rnd.range(8, 12);
  t.bias_scale = rnd.range(0, 255);
  t.out_scale = 64;
  t.add_scale = 0;
  t.clip_max = clip_max;
  t.clip_min = clip_min;
  const int bytes[8] = {t.acc_shift, t.acc_scale, t.bias_shift, t.bias_scale,
                        t.out_scale, t.add_scale, t.clip_max, t.clip_min};
  for (int i = 0; i < 8; ++i) table[weights + outputs + i] = static_cast<int8_t>(bytes[i]);
  if (trailer != nullptr) *trailer = t;
  return table;
}

inline const uint8_t* bytes_of(const std::vector<int8_t>& table) {
  return reinterpret_cast<const uint8_t*>(table.data());
}

// Tallies over a grid, to show the comparison is not vacuous.
struct Tally {
  long compared = 0;
  long inside_clamps = 0;
  long rounding_differs = 0;  // negative results the twin lifts by one
};

class FusedTest : public accel_test::AccelTest {
 protected:
  // A map of random bytes, also in the lanes beyond the channel count and in
  // the block padding, which no driver may let through.
  Map random_map(Random& rnd, int width, int height, int channels) {
    Map m = new_map(width, height, channels);
    for (std::size_t n = 0; n < m.bytes(); ++n) m.base[n] = static_cast<int8_t>(rnd.next());
    return m;
  }

  // `count` parameter blocks of 768 bytes in accelerator RAM; the vector
  // holds the set's pointer array.
  std::vector<int8_t*> blocks(int count) {
    std::vector<int8_t*> set(static_cast<std::size_t>(std::max(count, 1)), nullptr);
    for (int n = 0; n < count; ++n) set[n] = take(kvra::kBlockBytes);
    return set;
  }

  // An output map filled with 0x5A and followed by 64 guard bytes.
  Map output_map(int width, int height, int channels) {
    Map m = new_map(width, height, channels, 0x5A);
    guard_ = take(64);
    std::memset(guard_, 0x5A, 64);
    return m;
  }
  void expect_guard_intact() {
    for (int n = 0; n < 64; ++n) ASSERT_EQ(guard_[n], 0x5A) << "write past the output map";
  }

  // Every element of `accel` against `twin`: equal, or lifted by one in the
  // twin where its truncating division documentedly does so.
  void compare(const Map& accel, const Map& twin, int clip_min, int clip_max, Tally& tally) {
    int reported = 0;
    for (int y = 0; y < accel.height; ++y)
      for (int x = 0; x < accel.width; ++x)
        for (int c = 0; c < accel.channels; ++c) {
          const int a = accel.at(c, y, x), r = twin.at(c, y, x);
          ++tally.compared;
          tally.inside_clamps += a > clip_min && a < clip_max;
          tally.rounding_differs += r == a + 1;
          if (!accel_test::twin_matches(a, r, clip_min) && reported++ < 5)
            ADD_FAILURE() << "channel " << c << " row " << y << " column " << x << ": driver "
                          << a << ", twin " << r << " (clamps " << clip_min << ".." << clip_max
                          << ")";
        }
  }

  // Byte for byte over the map's pixels (two drivers computing the same).
  void expect_same(const Map& a, const Map& b) {
    int reported = 0;
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x)
        for (int c = 0; c < a.channels; ++c)
          if (a.at(c, y, x) != b.at(c, y, x) && reported++ < 5)
            ADD_FAILURE() << "channel " << c << " row " << y << " column " << x << ": "
                          << int{a.at(c, y, x)} << " against " << int{b.at(c, y, x)};
  }

 private:
  int8_t* guard_ = nullptr;
};

// The model's clamp pairs and a few more, for the last stage of a layer.
constexpr int kClamps[][2] = {{127, -128}, {99, -53}, {9, -116}, {127, 0}, {0, -65}, {66, -128}};

}  // namespace fused_test
