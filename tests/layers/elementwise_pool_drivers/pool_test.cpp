// zorv_maxpool2d, zorv_upsample and zorv_pixelshuffle against hand-worked
// maps and against the host twins cpu_maxpool2d and cpu_upsample, which the
// accelerator must match exactly (no rounding is involved).

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "layers/accel/pool.h"
#include "layers/ref/pool_ref.h"
#include "layers/ref/shape_ref.h"
#include "misc_fixture.h"

namespace misc_test {
namespace {

class PoolTest : public DriverTest {
 protected:
  // Pools `in` and checks the stored size.
  Map pool(const Map& in, int kernel, int step, int pad, int out_w, int out_h) {
    Map out(std::max(out_w, 1), std::max(out_h, 1), in.channels);
    int w = in.width, h = in.height;
    zorv_maxpool2d(out.data(), in.data(), &w, &h, nullptr, kernel, in.channels, step, pad,
                   in.stride, out.stride);
    EXPECT_EQ(w, out_w);
    EXPECT_EQ(h, out_h);
    return out;
  }
  static Map ramp(int w, int h, int sign) {
    Map m(w, h, 1);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) m.at(0, y, x) = static_cast<int8_t>(sign * (10 * y + x));
    return m;
  }
  static Map peak(int w, int h, int c, int px, int py, int value) {
    Map m(w, h, c);
    m.fill(-128);
    for (int k = 0; k < c; ++k) m.at(k, py, px) = static_cast<int8_t>(value);
    return m;
  }
};

TEST_F(PoolTest, KernelOneStrideTwoKeepsEverySecondRowAndColumn) {
  const Map out = pool(ramp(5, 3, 1), 1, 2, 0, 3, 2);
  const int expected[2][3] = {{0, 2, 4}, {20, 22, 24}};
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(out.at(0, i, j), expected[i][j]) << j << "," << i;
}

// An odd width drops the last column; increasing values put the maximum in
// the window's bottom-right corner, decreasing ones in its top-left.
TEST_F(PoolTest, KernelTwoStrideTwoHalvesTheMap) {
  const Map up = pool(ramp(5, 4, 1), 2, 2, 0, 2, 2);
  const Map down = pool(ramp(5, 4, -1), 2, 2, 0, 2, 2);
  const int up_expected[2][2] = {{11, 13}, {31, 33}};
  const int down_expected[2][2] = {{0, -2}, {-20, -22}};
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) {
      EXPECT_EQ(up.at(0, i, j), up_expected[i][j]);
      EXPECT_EQ(down.at(0, i, j), down_expected[i][j]);
    }
}

// Padding counts as -128: a 3x3 stride-2 window at the border keeps the
// largest real value.
TEST_F(PoolTest, KernelThreeStrideTwoPaddedBorder) {
  const Map out = pool(ramp(4, 4, 1), 3, 2, 1, 2, 2);
  const int expected[2][2] = {{11, 13}, {31, 33}};
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) EXPECT_EQ(out.at(0, i, j), expected[i][j]);
}

// A single value among -128s spreads to exactly the outputs whose window
// holds it.  Stride 1 with p = (K - 1) / 2 keeps the size.
TEST_F(PoolTest, PeakSpreadsOverItsWindow) {
  struct Case {
    int kernel, px, py;
  };
  for (const Case cs : {Case{3, 2, 2}, Case{3, 0, 0}, Case{5, 0, 0}, Case{5, 8, 7},
                        Case{9, 8, 0}, Case{13, 6, 6}}) {
    const int p = (cs.kernel - 1) / 2;
    const int n = cs.kernel == 3 ? 5 : cs.kernel == 13 ? 13 : 9;
    const Map out = pool(peak(n, n, 8, cs.px, cs.py, 7), cs.kernel, 1, p, n, n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        const bool covered = std::abs(j - cs.px) <= p && std::abs(i - cs.py) <= p;
        for (int k = 0; k < 8; k += 7)
          ASSERT_EQ(out.at(k, i, j), covered ? 7 : -128)
              << "K=" << cs.kernel << " peak " << cs.px << "," << cs.py << " at " << j << "," << i;
      }
  }
}

TEST_F(PoolTest, AllMinimumPoolsToMinimum) {
  for (int k : {1, 2, 3, 5, 9, 13}) {
    Map in(6, 6, 8);
    in.fill(-128);
    const int p = k / 2;
    const int n = (6 + 2 * p - k) + 1;
    const Map out = pool(in, k, 1, p, n, n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) ASSERT_EQ(out.at(3, i, j), -128) << k;
  }
}

// A map one row high: the window's other rows are padding, whatever earlier
// calls left in the line-memory banks.
TEST_F(PoolTest, OneRowMapSeesNoStaleBanks) {
  Map full(4, 3, 8);
  full.fill(100);
  pool(full, 3, 1, 1, 4, 3);  // leaves rows of 100 in banks 0 to 2

  Map row(4, 1, 8);
  const int values[] = {1, 5, 2, 3};
  for (int x = 0; x < 4; ++x)
    for (int k = 0; k < 8; ++k) row.at(k, 0, x) = static_cast<int8_t>(values[x] - k);
  for (int kernel : {2, 3}) {
    const int p = kernel / 2;
    const int n = (1 + 2 * p - kernel) + 1;
    const int wn = (4 + 2 * p - kernel) + 1;
    const Map out = pool(row, kernel, 1, p, wn, n);
    const int k3[] = {5, 5, 5, 3};
    const int k2[] = {1, 5, 5, 3, 3};
    for (int x = 0; x < wn; ++x)
      for (int k = 0; k < 8; ++k)
        EXPECT_EQ(out.at(k, 0, x), (kernel == 3 ? k3[x] : k2[x]) - k) << kernel << " x=" << x;
  }
}

// The registers of the last run of a call, worked out from the row-group
// rule: below the map the first line keeps the last input row.
TEST_F(PoolTest, LastRunFollowsTheRowGroupRule) {
  Map in(4, 4, 8);
  in.fill(1);
  // K = 3, p = 1, H = 4: the counter ends at j = 7, so r = q = 6 > H; the
  // last input row 3 sits in bank 3 mod 3 = 0.
  pool(in, 3, 1, 1, 4, 4);
  EXPECT_EQ(kvra::reg(kvra::kLineBuf0), 0u);
  EXPECT_EQ(kvra::reg(kvra::kLineBuf1), 0x100001u);
  EXPECT_EQ(kvra::reg(kvra::kLineBuf2), 0x100001u);
  EXPECT_EQ(kvra::reg(kvra::kLineAdd), 0x100001u);
  EXPECT_EQ(kvra::reg(kvra::kLineOut), 0x100000u);
  EXPECT_EQ(kvra::reg(kvra::kWidth), 8u);
  EXPECT_EQ(kvra::reg(kvra::kRunMode), 0x30231u);
  // K = 5, p = 2: the counter ends at j = 9, r = q = 7; the last run is the
  // 2x2 at column offset 2, reading bank 3 (row 3), adding result bank 6 and
  // writing result bank 5, 4 + 4 + 2 pixels wide.
  pool(in, 5, 1, 2, 4, 4);
  EXPECT_EQ(kvra::reg(kvra::kLineBuf0), 3u * 512 + 2);
  EXPECT_EQ(kvra::reg(kvra::kLineBuf1), 0x100001u);
  EXPECT_EQ(kvra::reg(kvra::kLineAdd), 6u * 512);
  EXPECT_EQ(kvra::reg(kvra::kLineOut), 5u * 512);
  EXPECT_EQ(kvra::reg(kvra::kWidth), 10u);
  EXPECT_EQ(kvra::reg(kvra::kRunMode), 0x30221u);
}

// A window wider than the padded row still gives one output column (the
// size formula truncates toward zero); the slots past the row must count as
// padding, not as what an earlier call left in the banks.
TEST_F(PoolTest, WindowWiderThanTheRowSeesPaddingOnly) {
  Map full(8, 3, 8);
  full.fill(100);
  pool(full, 3, 1, 1, 8, 3);  // rows of 100 in banks 0 to 2, slots 0 to 9

  Map in(2, 2, 8);
  const int values[2][2] = {{1, -5}, {-7, 2}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x)
      for (int k = 0; k < 8; ++k) in.at(k, y, x) = static_cast<int8_t>(values[y][x] - k);
  Map out(1, 1, 8);
  int w = 2, h = 2;
  const std::string text = stdout_of([&] {
    zorv_maxpool2d(out.data(), in.data(), &w, &h, nullptr, 3, 8, 2, 0, in.stride, out.stride);
  });
  EXPECT_EQ(text, "");
  EXPECT_EQ(w, 1);  // (2 - 3) / 2 + 1
  EXPECT_EQ(h, 1);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(out.at(k, 0, 0), 2 - k);
}

TEST_F(PoolTest, UnsupportedKernelStoresTheSizeOnly) {
  Map in(13, 13, 8), out(13, 13, 8);
  in.fill(1);
  int w = 13, h = 13;
  const std::string text = stdout_of([&] {
    zorv_maxpool2d(out.data(), in.data(), &w, &h, nullptr, 4, 8, 1, 1, in.stride, out.stride);
  });
  EXPECT_EQ(text, "");
  EXPECT_EQ(w, 12);
  EXPECT_EQ(h, 12);
  for (std::size_t i = 0; i < out.bytes.size; ++i) ASSERT_EQ(out.data()[i], kSentinel);
}

TEST_F(PoolTest, StrideBelowOneHasNoOutput) {
  Map in(13, 13, 8), out(13, 13, 8);
  in.fill(1);
  for (int step : {0, -1}) {
    int w = 13, h = 13;
    zorv_maxpool2d(out.data(), in.data(), &w, &h, nullptr, 3, 8, step, 1, in.stride, out.stride);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
  }
  for (std::size_t i = 0; i < out.bytes.size; ++i) ASSERT_EQ(out.data()[i], kSentinel);
}

// A map too wide for one bank: the run's width warning appears, and the
// driver carries on without touching memory outside the maps.
TEST_F(PoolTest, OverWideMapDrawsTheWarning) {
  Map in(510, 3, 8), out(510, 3, 8);
  in.fill(1);
  int w = 510, h = 3;
  const std::string text = stdout_of([&] {
    zorv_maxpool2d(out.data(), in.data(), &w, &h, nullptr, 3, 8, 1, 1, in.stride, out.stride);
  });
  EXPECT_NE(text.find("Width(202h) is more than P_AI_LINE_BUF"), std::string::npos) << text;
  EXPECT_EQ(w, 510);
}

// Random maps over the shape grid, for every kernel with strides 1 to 3 and
// paddings from none to a window's worth (and beyond, for the small
// kernels): the driver equals the twin at every element.  The large kernels
// cost up to 25 runs per output row, so they take fewer shapes, one channel
// group (the pyramid case below has two) and, on wide rows, only the
// size-keeping padding.
TEST_F(PoolTest, MaxPoolMatchesTwinOnRandomMaps) {
  std::mt19937 rng(9);
  int calls = 0, outputs = 0;
  for (int kernel : {1, 2, 3, 5, 9, 13})
    for (int step = 1; step <= 3; ++step) {
      std::vector<int> pads = {0};
      if (kernel > 2) pads.push_back((kernel - 1) / 2);
      if (kernel % 2 == 0) pads.push_back(kernel / 2);
      if (kernel <= 3) pads.push_back(kernel);  // windows wholly in the padding
      for (std::size_t pi = 0; pi < pads.size(); ++pi)
        for (int iw = 0; iw < 7; ++iw)
          for (int ih = 0; ih < 6; ++ih) {
            const int pad = pads[pi];
            const int w0 = kWidths[iw];
            const bool large = kernel >= 5;
            const int combo = static_cast<int>((step - 1) * pads.size() + pi);
            if (large) {
              // One height per width and stride; kernels 9 and 13 also take
              // only a third of the stride and padding pairs per width, and
              // rows of 52 (kernel 9) or 26 (kernel 13) pixels at most.
              if (ih != (iw + step + pad) % 6) continue;
              if (kernel >= 9 && (iw + combo) % 3 != 0) continue;
              if (w0 > (kernel == 5 ? 104 : kernel == 9 ? 52 : 26)) continue;
              if (w0 >= 52 && (step != 1 || pad != (kernel - 1) / 2)) continue;
            } else if ((iw + ih + combo) % 2 != 0) {
              continue;  // every other shape; each still meets every width and height
            }
            const bool tall = large && w0 <= (kernel == 13 ? 3 : 26) && (iw + ih) % 2 == 0;
            const int h0 = kHeights[ih] + (tall ? kernel : 0);
            int c = kChannels[(iw + 2 * ih + kernel + combo) % 7];
            if (w0 >= 3) c = std::min(c, 24);
            if (large && (w0 >= 13 || kernel >= 9)) c = std::min(c, 8);
            if (w0 >= 52) c = std::min(c, large ? 3 : 8);

            Map in(w0, h0, c);
            in.randomise(rng);
            const int exp_w = (w0 + 2 * pad - kernel) / step + 1;
            const int exp_h = (h0 + 2 * pad - kernel) / step + 1;
            Map out(std::max(exp_w, 1), std::max(exp_h, 1), c);
            Map twin(std::max(exp_w, 1), std::max(exp_h, 1), c);
            int ow = w0, oh = h0;
            const std::string text = stdout_of([&] {
              zorv_maxpool2d(out.data(), in.data(), &ow, &oh, nullptr, kernel, c, step, pad,
                             in.stride, out.stride);
            });
            ++calls;
            const std::string where = "K=" + std::to_string(kernel) + " s=" +
                                      std::to_string(step) + " p=" + std::to_string(pad) + " " +
                                      std::to_string(w0) + "x" + std::to_string(h0) + "x" +
                                      std::to_string(c);
            ASSERT_EQ(text, "") << where;
            ASSERT_EQ(ow, exp_w) << where;
            ASSERT_EQ(oh, exp_h) << where;
            int tw = w0, th = h0;
            cpu_maxpool2d(twin.data(), in.data(), &tw, &th, nullptr, kernel, c, step, pad,
                          in.stride, twin.stride);
            for (int i = 0; i < exp_h; ++i)
              for (int j = 0; j < exp_w; ++j)
                for (int k = 0; k < c; ++k) {
                  ASSERT_EQ(out.at(k, i, j), twin.at(k, i, j))
                      << where << " at " << j << "," << i << " ch " << k;
                  ++outputs;
                }
          }
    }
  EXPECT_GT(calls, 150);
  EXPECT_GT(outputs, 20000);
}

// The network's pyramid block: 13x13 maps, kernels 5, 9 and 13 at stride 1
// with the size-keeping padding, two channel groups.
TEST_F(PoolTest, PyramidKernelsKeepTheSizeAndMatchTheTwin) {
  std::mt19937 rng(10);
  for (int kernel : {5, 9, 13}) {
    Map in(13, 13, 16), twin(13, 13, 16);
    in.randomise(rng);
    const int p = (kernel - 1) / 2;
    Map out = Map(13, 13, 16);
    int w = 13, h = 13;
    const std::string text = stdout_of([&] {
      zorv_maxpool2d(out.data(), in.data(), &w, &h, nullptr, kernel, 16, 1, p, in.stride,
                     out.stride);
    });
    EXPECT_EQ(text, "");
    ASSERT_EQ(w, 13);
    ASSERT_EQ(h, 13);
    int tw = 13, th = 13;
    cpu_maxpool2d(twin.data(), in.data(), &tw, &th, nullptr, kernel, 16, 1, p, in.stride,
                  twin.stride);
    for (int i = 0; i < 13; ++i)
      for (int j = 0; j < 13; ++j)
        for (int k = 0; k < 16; ++k) ASSERT_EQ(out.at(k, i, j), twin.at(k, i, j)) << kernel;
  }
}

TEST_F(PoolTest, UpsampleByOneCopiesAndByTwoMakesBlocks) {
  Map in(3, 2, 3);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      for (int k = 0; k < 3; ++k) in.at(k, y, x) = static_cast<int8_t>(30 * y + 10 * x + k);
  Map same(3, 2, 3), big(6, 4, 3);
  int w = 3, h = 2;
  zorv_upsample(same.data(), in.data(), &w, &h, 3, 1, 0, in.stride, same.stride);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 2);
  w = 3, h = 2;
  zorv_upsample(big.data(), in.data(), &w, &h, 3, 2, 0, in.stride, big.stride);
  EXPECT_EQ(w, 6);
  EXPECT_EQ(h, 4);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      for (int k = 0; k < 3; ++k) {
        const int v = 30 * y + 10 * x + k;
        EXPECT_EQ(same.at(k, y, x), v);
        for (int l = 0; l < 2; ++l)
          for (int m = 0; m < 2; ++m) EXPECT_EQ(big.at(k, 2 * y + l, 2 * x + m), v);
      }
}

TEST_F(PoolTest, UpsampleMatchesTwinOnRandomMaps) {
  std::mt19937 rng(11);
  for (int factor : {1, 2, 3, 4, 15})
    for (int iw = 0; iw < 7; ++iw)
      for (int ih = 0; ih < 6; ++ih) {
        const int w0 = kWidths[iw], h0 = kHeights[ih];
        if (factor * w0 > 511 || (factor == 15 && ih > 1)) continue;
        int c = kChannels[(iw + ih + factor) % 7];
        if (factor * w0 > 64) c = std::min(c, 8);
        Map in(w0, h0, c), out(factor * w0, factor * h0, c), twin(factor * w0, factor * h0, c);
        in.randomise(rng);
        int w = w0, h = h0;
        const std::string text = stdout_of([&] {
          zorv_upsample(out.data(), in.data(), &w, &h, c, factor, 0, in.stride, out.stride);
        });
        ASSERT_EQ(text, "") << factor << " " << w0 << "x" << h0 << "x" << c;
        ASSERT_EQ(w, factor * w0);
        ASSERT_EQ(h, factor * h0);
        int tw = w0, th = h0;
        cpu_upsample(twin.data(), in.data(), &tw, &th, c, factor, 0, in.stride, twin.stride);
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x)
            for (int k = 0; k < c; ++k)
              ASSERT_EQ(out.at(k, y, x), twin.at(k, y, x))
                  << factor << " " << w0 << "x" << h0 << "x" << c << " at " << x << "," << y;
      }
}

// Channel h = f*f*m + f*i + j feeds sub-position (i, j) of output channel m.
TEST_F(PoolTest, PixelShuffleHandWorked) {
  Map in(1, 1, 4);
  for (int k = 0; k < 4; ++k) in.at(k, 0, 0) = static_cast<int8_t>(10 + k);
  AlignedBytes out(2 * 16);
  int w = 1, h = 1;
  zorv_pixelshuffle(out.data(), in.data(), &w, &h, 4, 2, in.stride, 16);
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 2);
  // One byte per pixel: (0,0), (1,0) in row 0, (0,1), (1,1) in row 1.
  EXPECT_EQ(out.data()[0], 10);
  EXPECT_EQ(out.data()[1], 11);
  EXPECT_EQ(out.data()[16], 12);
  EXPECT_EQ(out.data()[17], 13);
  EXPECT_EQ(out.data()[2], kSentinel);

  // Eight channels, factor 2: two output channels per pixel.
  Map in8(2, 1, 8);
  for (int x = 0; x < 2; ++x)
    for (int k = 0; k < 8; ++k) in8.at(k, 0, x) = static_cast<int8_t>(10 * x + k);
  AlignedBytes out8(2 * 32);
  w = 2, h = 1;
  zorv_pixelshuffle(out8.data(), in8.data(), &w, &h, 8, 2, in8.stride, 32);
  EXPECT_EQ(w, 4);
  EXPECT_EQ(h, 2);
  // Output pixel (X, Y), channel m at m + 32*Y + 2*X; input channel 4m + 2i + j.
  const int expected[2][4][2] = {{{0, 4}, {1, 5}, {10, 14}, {11, 15}},
                                 {{2, 6}, {3, 7}, {12, 16}, {13, 17}}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x)
      for (int m = 0; m < 2; ++m)
        EXPECT_EQ(out8.data()[m + 32 * y + 2 * x], expected[y][x][m]) << x << "," << y << "," << m;
}

// Several input groups (C > 8): the input is read group by group, the
// output written as one group of C / f^2 bytes per pixel.
TEST_F(PoolTest, PixelShuffleReadsEveryGroup) {
  std::mt19937 rng(13);
  struct Case {
    int channels, factor;
  };
  for (const Case cs : {Case{16, 2}, Case{24, 2}, Case{128, 4}, Case{9, 3}, Case{80, 2}})
    for (int w0 : {1, 3, 13})
      for (int h0 : {1, 2, 5}) {
        const int f = cs.factor, cout = cs.channels / (f * f);
        Map in(w0, h0, cs.channels);
        in.randomise(rng);
        const int dst_stride = (cout * f * w0 + 15) / 16 * 16;
        AlignedBytes out(static_cast<std::size_t>(dst_stride) * f * h0);
        int w = w0, h = h0;
        zorv_pixelshuffle(out.data(), in.data(), &w, &h, cs.channels, f, in.stride, dst_stride);
        ASSERT_EQ(w, f * w0);
        ASSERT_EQ(h, f * h0);
        for (int y = 0; y < h0; ++y)
          for (int x = 0; x < w0; ++x)
            for (int i = 0; i < f; ++i)
              for (int j = 0; j < f; ++j)
                for (int m = 0; m < cout; ++m)
                  ASSERT_EQ(out.data()[m + dst_stride * (f * y + i) + cout * (f * x + j)],
                            in.at(f * f * m + f * i + j, y, x))
                      << cs.channels << "/" << f << " " << w0 << "x" << h0;
      }
}

TEST_F(PoolTest, PixelShuffleFactorBelowOneWritesNothing) {
  Map in(2, 2, 8);
  in.fill(3);
  AlignedBytes out(64);
  int w = 2, h = 2;
  cpu_pixelshuffle(out.data(), in.data(), &w, &h, 8, 0, in.stride, 16);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  for (std::size_t i = 0; i < out.size; ++i) ASSERT_EQ(out.data()[i], kSentinel);
}

}  // namespace
}  // namespace misc_test
