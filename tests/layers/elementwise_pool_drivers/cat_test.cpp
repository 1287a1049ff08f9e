// zorv_cat on both of its paths against hand-worked values, against the
// rescaling rules (rounded on the accelerator, floored on the host) and
// against cpu_cat.

#include <gtest/gtest.h>

#include <array>
#include <random>

#include "layers/accel/cat.h"
#include "layers/ref/shape_ref.h"
#include "misc_fixture.h"
#include "params/cat_param.h"

namespace misc_test {
namespace {

int sat(int v) { return std::clamp(v, -128, 127); }

// The accelerator path's value for x with shift s and exponent e: Q rounds
// x * 2^(7 - e) half up and saturates, R rounds Q / 2^s half up.
int accel_value(int x, int s, int e) {
  int q;
  if (e <= 7)
    q = sat(x * (1 << (7 - e)));
  else
    q = floor_div(x + (1 << (e - 8)), 1 << (e - 7));
  return s == 0 ? q : floor_div(q + (1 << (s - 1)), 1 << s);
}

// The host path's value: floored shifts; above e = 7 the exponent's halving
// is one more floored shift.
int host_value(int x, int s, int e) {
  if (e <= 7) return sat(floor_div(x * (1 << (7 - e)), 1 << s));
  return floor_div(x, 1 << (e - 7 + s));
}

class CatTest : public DriverTest {
 protected:
  void build(std::array<uint8_t, 3> p) {
    param = p;
    make_cat_param(param.data(), para, 127, -128);
  }
  // Channel concatenation of a and b through the driver.
  Map cat(const Map& a, const Map& b) {
    Map out(a.width, a.height, a.channels + b.channels, a.stride);
    int w = a.width, h = a.height;
    kvra::set_reg(kvra::kRunMode, 0);
    text = stdout_of([&] {
      zorv_cat(out.data(), a.data(), b.data(), &w, &h, para, a.channels, -1, -1, b.channels, -1,
               -1, 1, a.stride);
    });
    EXPECT_EQ(w, a.width);
    EXPECT_EQ(h, a.height);
    ran_on_accelerator = kvra::reg(kvra::kRunMode) == 0x10;
    return out;
  }
  bool ran_on_accelerator = false;
  static Map pattern(int w, int h, int c, int stride, int base) {
    Map m(w, h, c, stride);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int k = 0; k < c; ++k) m.at(k, y, x) = static_cast<int8_t>(base + 20 * y + 5 * x + k);
    return m;
  }

  Block b0, b1;
  int8_t* para[2] = {b0.bytes, b1.bytes};
  std::array<uint8_t, 3> param{};
  std::string text;
};

// Parameter bytes (0, 0, 7) copy on both paths: the first input's channels,
// then the second's, per pixel.
TEST_F(CatTest, NeutralBytesCopyOnBothPaths) {
  build({0, 0, 7});
  struct Case {
    int c1, c2;
  };
  for (const Case cs : {Case{8, 8}, Case{16, 16}, Case{8, 24}, Case{4, 1}, Case{3, 8}, Case{8, 3}}) {
    const int stride = stride_for(3, 8);
    const Map a = pattern(3, 2, cs.c1, stride, -100);
    const Map b = pattern(3, 2, cs.c2, stride, 40);
    const Map out = cat(a, b);
    EXPECT_EQ(text, "");
    EXPECT_EQ(ran_on_accelerator, cs.c1 % 8 == 0 && cs.c2 >= 8) << cs.c1 << "+" << cs.c2;
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) {
        for (int k = 0; k < cs.c1; ++k) ASSERT_EQ(out.at(k, y, x), a.at(k, y, x)) << cs.c1;
        for (int k = 0; k < cs.c2; ++k)
          ASSERT_EQ(out.at(cs.c1 + k, y, x), b.at(k, y, x)) << cs.c1 << "+" << cs.c2;
      }
  }
}

// Four box channels and one objectness channel make five lanes per pixel.
TEST_F(CatTest, FourPlusOneChannelsShareOneGroup) {
  build({0, 0, 7});
  Map a(2, 1, 4), b(2, 1, 1);
  for (int x = 0; x < 2; ++x) {
    for (int k = 0; k < 4; ++k) a.at(k, 0, x) = static_cast<int8_t>(10 * x + k);
    b.at(0, 0, x) = static_cast<int8_t>(-1 - x);
  }
  const Map out = cat(a, b);
  const int8_t expected[] = {0, 1, 2, 3, -1, 10, 11, 12, 13, -2};
  EXPECT_EQ(std::memcmp(out.data(), expected, 10), 0);
  EXPECT_EQ(out.data()[10], kSentinel);  // the host path writes no read overhang
}

TEST_F(CatTest, SixteenPlusSixteenFillsFourGroups) {
  build({0, 0, 7});
  Map a(2, 2, 16), b(2, 2, 16);
  a.fill(11);
  b.fill(-22);
  const Map out = cat(a, b);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x)
      for (int g = 0; g < 4; ++g)
        for (int k = 0; k < 8; ++k) ASSERT_EQ(out.at(8 * g + k, y, x), g < 2 ? 11 : -22);
}

// e = 8 halves with rounding half up on the accelerator.
TEST_F(CatTest, ExponentEightHalvesRoundingHalfUp) {
  build({0, 0, 8});
  Map a(6, 1, 8), b(6, 1, 8);
  const int in[] = {1, -1, 127, -128, 2, 3};
  const int half[] = {1, 0, 64, -64, 1, 2};
  for (int x = 0; x < 6; ++x)
    for (int k = 0; k < 8; ++k) {
      a.at(k, 0, x) = static_cast<int8_t>(in[x]);
      b.at(k, 0, x) = static_cast<int8_t>(in[x]);
    }
  const Map out = cat(a, b);
  for (int x = 0; x < 6; ++x) {
    EXPECT_EQ(out.at(0, 0, x), half[x]) << in[x];
    EXPECT_EQ(out.at(15, 0, x), half[x]) << in[x];
  }
}

// s1 = 1: the accelerator rounds half up, the host path floors.
TEST_F(CatTest, ShiftRoundsOnTheAcceleratorAndFloorsOnTheHost) {
  build({0, 1, 7});
  Map a8(2, 1, 8), b8(2, 1, 8), a3(2, 1, 3, a8.stride), b3(2, 1, 3, a8.stride);
  for (int k = 0; k < 8; ++k) {
    b8.at(k, 0, 0) = 3;
    b8.at(k, 0, 1) = -3;
  }
  for (int k = 0; k < 3; ++k) {
    b3.at(k, 0, 0) = 3;
    b3.at(k, 0, 1) = -3;
  }
  a8.fill(9);
  a3.fill(9);
  const Map accel = cat(a8, b8);
  EXPECT_EQ(accel.at(0, 0, 0), 9);
  EXPECT_EQ(accel.at(8, 0, 0), 2);
  EXPECT_EQ(accel.at(8, 0, 1), -1);
  const Map host = cat(a3, b3);
  EXPECT_EQ(host.at(0, 0, 0), 9);
  EXPECT_EQ(host.at(3, 0, 0), 1);
  EXPECT_EQ(host.at(3, 0, 1), -2);
}

// Doubling (e = 6) saturates; on the host path e = 8 halves by a floored
// shift, so the host and the accelerator differ by one at odd values.
TEST_F(CatTest, HostPathRescalesBothWays) {
  Map a(2, 1, 3), b(2, 1, 2);
  a.at(0, 0, 0) = 100;
  a.at(1, 0, 0) = -3;
  a.at(2, 0, 0) = 5;
  b.at(0, 0, 0) = -100;
  b.at(1, 0, 0) = 7;
  build({0, 1, 6});
  Map out = cat(a, b);
  EXPECT_EQ(out.at(0, 0, 0), 127);   // 200 saturated
  EXPECT_EQ(out.at(1, 0, 0), -6);
  EXPECT_EQ(out.at(3, 0, 0), -100);  // -200 >> 1
  EXPECT_EQ(out.at(4, 0, 0), 7);     // 14 >> 1
  build({0, 0, 8});
  out = cat(a, b);
  EXPECT_EQ(out.at(1, 0, 0), -2);  // -3 >> 1
  EXPECT_EQ(out.at(2, 0, 0), 2);   // 5 >> 1
  EXPECT_EQ(out.at(4, 0, 0), 3);
}

// The model's last join: three heads' flattened outputs along the width.
TEST_F(CatTest, WidthConcatenationOfTheHeads) {
  build({0, 0, 7});
  const int stride = 27040;  // 3380 pixels of 8 bytes
  Map a(2704, 1, 85, stride), b(676, 1, 85, stride);
  for (int x = 0; x < 2704; ++x)
    for (int k = 0; k < 85; ++k) a.at(k, 0, x) = static_cast<int8_t>(x + k);
  for (int x = 0; x < 676; ++x)
    for (int k = 0; k < 85; ++k) b.at(k, 0, x) = static_cast<int8_t>(-x - k);
  Map out(3380, 1, 85, stride);
  int w = 13, h = 1;
  zorv_cat(out.data(), a.data(), b.data(), &w, &h, para, 85, 2704, -1, 85, 676, -1, 2, stride);
  EXPECT_EQ(w, 3380);
  EXPECT_EQ(h, 1);
  for (int x = 0; x < 3380; ++x)
    for (int k = 0; k < 85; ++k)
      ASSERT_EQ(out.at(k, 0, x), static_cast<int8_t>(x < 2704 ? x + k : -(x - 2704) - k));
}

// Accelerator path over the shape grid with random maps and bytes: the
// driver follows the rounding rule exactly; against cpu_cat it is equal
// where no shift drops bits (s = 0, e <= 7) and one above exactly where the
// highest dropped bit is set; with e >= 8 it is at most one above.  Where
// doubling saturates, the accelerator shifts the saturated value and the
// twin the unsaturated one, so those elements are only held to the rule.
TEST_F(CatTest, AcceleratorPathMatchesTheRulesAndTheTwin) {
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> shift(0, 3), exponent(6, 9);
  const int c1s[] = {0, 8, 16, 24, 80, 128};
  const int c2s[] = {8, 16, 24, 80, 128, 9, 13};
  int higher_seen = 0;
  for (int iw = 0; iw < 7; ++iw)
    for (int ih = 0; ih < 6; ++ih) {
      const int w0 = kWidths[iw], h0 = kHeights[ih];
      const int c1 = c1s[(iw + ih) % 6], c2 = c2s[(iw + 2 * ih) % 7];
      build({static_cast<uint8_t>(shift(rng)), static_cast<uint8_t>(shift(rng)),
             static_cast<uint8_t>(exponent(rng))});
      const int stride = stride_for(w0, 8);
      Map a(w0, h0, c1, stride), b(w0, h0, c2, stride);
      a.randomise(rng);
      b.randomise(rng);
      const Map out = cat(a, b);
      ASSERT_EQ(text, "") << w0 << "x" << h0 << " " << c1 << "+" << c2;
      ASSERT_TRUE(ran_on_accelerator);
      Map twin(w0, h0, c1 + c2, stride);
      int w = w0, h = h0;
      cpu_cat(twin.data(), a.data(), b.data(), &w, &h, param.data(), c1, -1, -1, c2, -1, -1, 1,
              stride);
      const int e = param[2];
      for (int y = 0; y < h0; ++y)
        for (int x = 0; x < w0; ++x)
          for (int k = 0; k < c1 + c2; ++k) {
            const bool first = k < c1;
            const int v = first ? a.at(k, y, x) : b.at(k - c1, y, x);
            const int s = param[first ? 0 : 1];
            const int got = out.at(k, y, x), ref = twin.at(k, y, x);
            ASSERT_EQ(got, accel_value(v, s, e)) << "v=" << v << " s=" << s << " e=" << e;
            ASSERT_EQ(ref, host_value(v, s, e)) << "v=" << v << " s=" << s << " e=" << e;
            if (e <= 7) {
              const int scaled = v * (1 << (7 - e));
              if (scaled != sat(scaled)) continue;
              const int dropped_half = s == 0 ? 0 : (scaled >> (s - 1)) & 1;
              ASSERT_EQ(got, ref + dropped_half) << "v=" << v << " s=" << s << " e=" << e;
            } else {
              ASSERT_TRUE(got == ref || got == ref + 1) << "v=" << v << " s=" << s << " e=" << e;
            }
            higher_seen += got == ref + 1;
          }
    }
  EXPECT_GT(higher_seen, 0);
}

// Host path (channel groups that do not line up, and width joins): the
// driver hands the bytes of the blocks back to cpu_cat and matches it byte
// for byte, and both follow the floored rule.
TEST_F(CatTest, HostPathMatchesTheTwin) {
  std::mt19937 rng(19);
  std::uniform_int_distribution<int> shift(0, 7), exponent(5, 9);
  for (int iw = 0; iw < 7; ++iw)
    for (int ih = 0; ih < 6; ++ih) {
      const int w0 = kWidths[iw], h0 = kHeights[ih];
      const bool by_width = (iw + ih) % 3 == 0;
      const int c1 = by_width ? kChannels[(iw + ih) % 7] : kChannels[(iw + ih) % 3];  // 1, 3, 8
      const int c2 = by_width ? c1 : kChannels[(2 * iw + ih) % 7];
      if (!by_width && c1 == 8 && c2 >= 8) continue;  // that one runs on the accelerator
      const int w2 = by_width ? kWidths[(iw + 3) % 7] : w0;
      build({static_cast<uint8_t>(shift(rng)), static_cast<uint8_t>(shift(rng)),
             static_cast<uint8_t>(exponent(rng))});
      const int out_w = by_width ? w0 + w2 : w0;
      const int out_c = by_width ? c1 : c1 + c2;
      const int stride = stride_for(out_w, 8);
      Map a(w0, h0, c1, stride), b(w2, h0, c2, stride);
      a.randomise(rng);
      b.randomise(rng);
      Map out(out_w, h0, out_c, stride), twin(out_w, h0, out_c, stride);
      const int mode = by_width ? 2 : 1;
      int w = w0, h = h0;
      kvra::set_reg(kvra::kRunMode, 0);
      zorv_cat(out.data(), a.data(), b.data(), &w, &h, para, c1, w0, -1, c2, w2, -1, mode, stride);
      ASSERT_EQ(kvra::reg(kvra::kRunMode), 0u);  // no run: the host did the work
      ASSERT_EQ(w, out_w);
      ASSERT_EQ(h, h0);
      w = w0, h = h0;
      cpu_cat(twin.data(), a.data(), b.data(), &w, &h, param.data(), c1, w0, -1, c2, w2, -1, mode,
              stride);
      ASSERT_EQ(std::memcmp(out.data(), twin.data(), out.bytes.size), 0);
      const int e = param[2];
      for (int y = 0; y < h0; ++y)
        for (int x = 0; x < out_w; ++x)
          for (int k = 0; k < out_c; ++k) {
            const bool first = by_width ? x < w0 : k < c1;
            const int v = by_width ? (first ? a.at(k, y, x) : b.at(k, y, x - w0))
                                   : (first ? a.at(k, y, x) : b.at(k - c1, y, x));
            const int s = param[first ? 0 : 1];
            ASSERT_EQ(out.at(k, y, x), host_value(v, s, e)) << "v=" << v << " s=" << s << " e=" << e;
          }
    }
}

}  // namespace
}  // namespace misc_test
