// The transposed convolution drivers against their host twins over a grid
// of shapes, the fused member against the composition of the standalone
// drivers, and hand-worked cases of the zero insertion.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "layers/accel/conv2d.h"
#include "layers/accel/convtranspose.h"
#include "layers/ref/conv_ref.h"
#include "layers/ref/convtranspose_ref.h"
#include "params/conv_param.h"
#include "params/transpose_param.h"
#include "tests/layers/fused_drivers/fused_fixture.h"

namespace fused_test {
namespace {

struct Shape {
  int kernel, step, pad, width, height, in_ch, out_ch;
};

std::string describe(const Shape& s) {
  std::ostringstream o;
  o << "k=" << s.kernel << " d=" << s.step << " p=" << s.pad << " " << s.width << "x"
    << s.height << " I=" << s.in_ch << " O=" << s.out_ch;
  return o.str();
}

constexpr int kWidths[] = {1, 2, 3, 5, 13, 24};
constexpr int kHeights[] = {1, 2, 3, 5};
constexpr int kChannels[] = {1, 3, 8, 12, 16, 24, 27};

// A transposed table and its parameter set; a sum has about I * ceil(k/d)^2
// nonzero products, U being mostly zero.
struct Transposed {
  std::vector<int8_t> table;
  std::vector<int8_t*> set;
};

class TransposeTest : public FusedTest {
 protected:
  Transposed transposed(Random& rnd, int k, int step, int in, int out, int hi, int lo) {
    Transposed t;
    const int reach = (k + step - 1) / step;
    t.table = random_table(rnd, in * out * k * k, out, in * reach * reach, hi, lo);
    t.set = blocks(ceil_div(out, 8) * ceil_div(in, 8));
    make_convtranspose2d_param(bytes_of(t.table), t.set.data(), k, in, out, 64, 0, hi, lo);
    return t;
  }

  void check(const Shape& s, uint64_t seed, Tally& tally) {
    reset_ram();
    SCOPED_TRACE(describe(s));
    Random rnd(seed);
    const auto& clamp = kClamps[rnd.range(0, 5)];
    Transposed t = transposed(rnd, s.kernel, s.step, s.in_ch, s.out_ch, clamp[0], clamp[1]);
    const Map src = random_map(rnd, s.width, s.height, s.in_ch);
    const int ow = s.step * s.width, oh = s.step * s.height;
    Map twin = new_map(ow, oh, s.out_ch, 0x5A);
    Map accel = output_map(ow, oh, s.out_ch);

    int w = s.width, h = s.height;
    // `reserved` means nothing to either.
    const std::string printed = accel_test::stdout_of([&] {
      zorv_convtranspose2d(accel.base, src.base, &w, &h, t.set.data(), s.kernel, s.in_ch,
                           s.out_ch, s.step, s.pad, static_cast<int>(rnd.next()), src.stride,
                           accel.stride);
    });
    EXPECT_EQ(printed, "");
    EXPECT_EQ(w, ow);
    EXPECT_EQ(h, oh);
    int tw = s.width, th = s.height;
    cpu_convtranspose2d(twin.base, src.base, &tw, &th, t.table.data(), s.kernel, s.in_ch,
                        s.out_ch, s.step, s.pad, static_cast<int>(rnd.next()), src.stride,
                        twin.stride);
    ASSERT_EQ(tw, ow);
    ASSERT_EQ(th, oh);
    compare(accel, twin, clamp[1], clamp[0], tally);
    expect_guard_intact();
  }
};

// Every kernel, step and padding (0 and 1 for every kernel, 2 for kernel
// 3), with the widths, heights and channel counts cycled through.
TEST_F(TransposeTest, MatchesTwinOverTheGrid) {
  Tally tally;
  uint64_t seed = 3000;
  int n = 0;
  for (int k = 1; k <= 3; ++k)
    for (int step = 2; step <= 3; ++step)
      for (int pad = 0; pad <= (k == 3 ? 2 : 1); ++pad)
        for (int width : kWidths)
          for (int rep = 0; rep < 2; ++rep, ++n) {
            int in = kChannels[(n + rep) % 7], out = kChannels[(3 * n + 1) % 7];
            // keep the big channel counts to narrow maps
            if (width * step > 24 && in * out > 16 * 16) in = 8;
            check({k, step, pad, width, kHeights[n % 4], in, out}, seed++, tally);
            if (HasFatalFailure()) return;
          }
  EXPECT_GT(tally.rounding_differs, 0);
  EXPECT_GT(tally.inside_clamps, tally.compared / 2);
}

// The widest rows a bank holds (kernel 3, pad 1: an up-sampled width of
// 507) and the most input groups the rings hold (21, 168 channels).
TEST_F(TransposeTest, WidestRowsAndMostGroups) {
  Tally tally;
  check({3, 3, 1, 169, 2, 8, 8}, 51, tally);
  check({2, 2, 0, 253, 2, 3, 9}, 52, tally);
  check({3, 2, 1, 3, 3, 168, 9}, 53, tally);
  EXPECT_GT(tally.rounding_differs, 0);
}

// Kernel 2, step 2, no padding: output (2x + a, 2y + b) is input (x, y)
// times kernel element (b, a), so with the identity requantisation (acc_shift
// 5, acc_scale 64, out_scale 64) and weights 16, 32 / 48, -16 a row 4, 8
// becomes 1, 2, 2, 4 over 3, -1, 6, -2 on the accelerator.  The twin's
// truncating division turns -64 / 64 into 0 and -128 / 64 into -1.
TEST_F(TransposeTest, HandWorkedKernel2) {
  const int8_t table[] = {16, 32, 48, -16, /*bias*/ 0, 5, 64, 8, 0, 64, 0, 127, -128};
  std::vector<int8_t*> set = blocks(1);
  make_convtranspose2d_param(reinterpret_cast<const uint8_t*>(table), set.data(), 2, 1, 1, 64, 0,
                             127, -128);
  Map src = new_map(2, 1, 1);
  src.at(0, 0, 0) = 4;
  src.at(0, 0, 1) = 8;
  Map out = output_map(4, 2, 1);
  int w = 2, h = 1;
  zorv_convtranspose2d(out.base, src.base, &w, &h, set.data(), 2, 1, 1, 2, 0, 0, src.stride,
                       out.stride);
  Map twin = new_map(4, 2, 1);
  int tw = 2, th = 1;
  cpu_convtranspose2d(twin.base, src.base, &tw, &th, table, 2, 1, 1, 2, 0, 0, src.stride,
                      twin.stride);
  const int expected[2][4] = {{1, 2, 2, 4}, {3, -1, 6, -2}};
  const int expected_twin[2][4] = {{1, 2, 2, 4}, {3, 0, 6, -1}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(out.at(0, y, x), expected[y][x]) << x << "," << y;
      EXPECT_EQ(twin.at(0, y, x), expected_twin[y][x]) << x << "," << y;
    }
  expect_guard_intact();
}

// Kernel 3, step 2, pad 1 with only the kernel's centre weight: output (x,
// y) is U (x, y), so input pixel (x, y) reappears at (2x + 1, 2y + 1) and
// every other output is the bias alone (0 here).  A window placed one row
// off would move every value.
TEST_F(TransposeTest, HandWorkedCentreTapPlacesEveryPixel) {
  std::vector<int8_t> table(9 + 1 + 8, 0);
  table[4] = 64;
  const int8_t trailer[] = {5, 64, 8, 0, 64, 0, 127, -128};
  std::memcpy(table.data() + 10, trailer, 8);
  std::vector<int8_t*> set = blocks(1);
  make_convtranspose2d_param(bytes_of(table), set.data(), 3, 1, 1, 64, 0, 127, -128);
  Random rnd(5);
  const Map src = random_map(rnd, 3, 2, 1);
  Map out = output_map(6, 4, 1);
  int w = 3, h = 2;
  zorv_convtranspose2d(out.base, src.base, &w, &h, set.data(), 3, 1, 1, 2, 1, 0, src.stride,
                       out.stride);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) {
      const int expected = (x % 2 == 1 && y % 2 == 1) ? src.at(0, y / 2, x / 2) : 0;
      EXPECT_EQ(out.at(0, y, x), expected) << x << "," << y;
    }
}

// Arguments outside the drivers' range leave the output map alone, and a
// step without a row schedule leaves the sizes alone too.
TEST_F(TransposeTest, OutsideTheRangeWritesNothing) {
  struct Case {
    int kernel, step, pad;
    bool sizes_stored;
  };
  const Case cases[] = {{3, 1, 1, false}, {3, 4, 1, false}, {3, 0, 1, false},
                        {4, 2, 1, true},  {0, 2, 0, true},  {3, 2, 16, true},
                        {2, 3, -1, true}};
  std::vector<int8_t*> set = blocks(1);
  Random rnd(9);
  const Map src = random_map(rnd, 4, 4, 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "k=" << c.kernel << " d=" << c.step << " p=" << c.pad);
    Map out = output_map(16, 16, 8);
    int w = 4, h = 4;
    const std::string printed = accel_test::stdout_of([&] {
      zorv_convtranspose2d(out.base, src.base, &w, &h, set.data(), c.kernel, 8, 8, c.step, c.pad,
                           0, src.stride, out.stride);
    });
    EXPECT_EQ(printed, "");
    EXPECT_EQ(w, c.sizes_stored ? 4 * c.step : 4);
    for (std::size_t n = 0; n < out.bytes(); ++n) ASSERT_EQ(out.base[n], 0x5A);
  }
}

// ---------------------------------------------------------------------------
// The fused member.

struct ChainShape {
  int kernel1, kernel2, step, width, height, in_ch, mid_ch, out_ch;
};

std::string describe(const ChainShape& s) {
  std::ostringstream o;
  o << "k1=" << s.kernel1 << " k2=" << s.kernel2 << " d=" << s.step << " " << s.width << "x"
    << s.height << " I=" << s.in_ch << " M=" << s.mid_ch << " O=" << s.out_ch;
  return o.str();
}

class TransposeChainTest : public TransposeTest {
 protected:
  // The fused driver against its twin, against the standalone drivers one
  // after the other (where they compute the same map), and the twin against
  // the standalone twins.  The intermediate map is clamped at 0 from below,
  // so the twins' rounding cannot move it and the rule applies to the last
  // stage alone.
  void check_chain(const ChainShape& s, uint64_t seed, Tally& tally) {
    reset_ram();
    SCOPED_TRACE(describe(s));
    Random rnd(seed);
    const int hi1 = rnd.range(60, 127);
    Transposed up = transposed(rnd, s.kernel1, s.step, s.in_ch, s.mid_ch, hi1, 0);
    const auto& clamp = kClamps[rnd.range(0, 5)];
    const int k2 = s.kernel2;
    const std::vector<int8_t> conv = random_table(rnd, s.out_ch * s.mid_ch * k2 * k2, s.out_ch,
                                                  s.mid_ch * k2 * k2 / 2, clamp[0], clamp[1]);
    const int tiles = k2 == 1 ? ceil_div(s.mid_ch, 24) : ceil_div(s.mid_ch, 8);
    std::vector<int8_t*> conv_set = blocks(ceil_div(s.out_ch, 8) * tiles);
    make_conv2d_param(bytes_of(conv), conv_set.data(), k2, s.mid_ch, s.out_ch, 64, 0, clamp[0],
                      clamp[1]);

    const Map src = random_map(rnd, s.width, s.height, s.in_ch);
    const int ow = s.step * s.width, oh = s.step * s.height;
    Map twin = new_map(ow, oh, s.out_ch, 0x5A);
    Map mid = new_map(ow, oh, s.mid_ch, 0x5A);
    Map composed = new_map(ow, oh, s.out_ch, 0x5A);
    Map accel = output_map(ow, oh, s.out_ch);

    int w = s.width, h = s.height;
    const std::string printed = accel_test::stdout_of([&] {
      zorv_convtranspose2d_conv2d(accel.base, src.base, &w, &h, up.set.data(), s.kernel1,
                                  conv_set.data(), k2, s.in_ch, s.mid_ch, s.out_ch, s.step,
                                  src.stride, accel.stride);
    });
    EXPECT_EQ(printed, "");
    EXPECT_EQ(w, ow);
    EXPECT_EQ(h, oh);
    expect_guard_intact();

    int tw = s.width, th = s.height;
    cpu_convtranspose2d_conv2d(twin.base, src.base, &tw, &th, up.table.data(), s.kernel1,
                               conv.data(), k2, s.in_ch, s.mid_ch, s.out_ch, s.step, src.stride,
                               twin.stride);
    ASSERT_EQ(tw, ow);
    compare(accel, twin, clamp[1], clamp[0], tally);

    // A 2 x 2 second stage computes a map one row and column larger than
    // the standalone convolution's; the others compute the same map.
    if (k2 == 2) return;
    int mw = s.width, mh = s.height;
    zorv_convtranspose2d(mid.base, src.base, &mw, &mh, up.set.data(), s.kernel1, s.in_ch,
                         s.mid_ch, s.step, (s.kernel1 - 1) / 2, 0, src.stride, mid.stride);
    zorv_conv2d(composed.base, mid.base, &mw, &mh, conv_set.data(), k2, s.mid_ch, s.out_ch, 1,
                (k2 - 1) / 2, mid.stride, composed.stride);
    {
      SCOPED_TRACE("standalone drivers");
      expect_same(accel, composed);
    }
    mw = s.width, mh = s.height;
    cpu_convtranspose2d(mid.base, src.base, &mw, &mh, up.table.data(), s.kernel1, s.in_ch,
                        s.mid_ch, s.step, (s.kernel1 - 1) / 2, 0, src.stride, mid.stride);
    cpu_conv2d(composed.base, mid.base, &mw, &mh, conv.data(), k2, s.mid_ch, s.out_ch, 1,
               (k2 - 1) / 2, mid.stride, composed.stride);
    SCOPED_TRACE("standalone twins");
    expect_same(twin, composed);
  }
};

TEST_F(TransposeChainTest, MatchesTwinAndStandaloneDrivers) {
  Tally tally;
  uint64_t seed = 4000;
  int n = 0;
  for (int k1 = 1; k1 <= 3; ++k1)
    for (int k2 = 1; k2 <= 3; ++k2)
      for (int step = 2; step <= 3; ++step)
        for (int rep = 0; rep < 2; ++rep, ++n) {
          const int width = kWidths[n % 5], height = kHeights[(n + rep) % 4];
          const int in = kChannels[n % 7], mid = kChannels[(2 * n + 3) % 7];
          const int out = kChannels[(5 * n + rep) % 7];
          check_chain({k1, k2, step, width, height, in, mid, out}, seed++, tally);
          if (HasFatalFailure()) return;
        }
  EXPECT_GT(tally.rounding_differs, 0);
  EXPECT_GT(tally.inside_clamps, tally.compared / 2);
}

// Shapes beside the grid: 1 x 1 second stages over two and three tiles of
// middle groups (the last one partial), one-pixel rows into many middle
// groups, and the widest rows a bank holds.
TEST_F(TransposeChainTest, TilesAndWideRows) {
  const ChainShape shapes[] = {
      {3, 1, 2, 5, 3, 12, 27, 9},  {1, 1, 3, 3, 2, 8, 64, 16}, {2, 3, 3, 1, 2, 3, 48, 16},
      {3, 3, 2, 253, 2, 8, 8, 8}, {2, 2, 2, 13, 1, 27, 12, 3},
  };
  Tally tally;
  uint64_t seed = 700;
  for (const ChainShape& s : shapes) check_chain(s, seed++, tally);
  EXPECT_GT(tally.rounding_differs, 0);
}

}  // namespace
}  // namespace fused_test
