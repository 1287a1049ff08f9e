// Hand-checked cases of the convolution and depthwise drivers: tiny maps
// whose outputs are worked out by hand in the comments.
//
// Unless a case says otherwise the weight tables use the trailer
// 5, 64, 7, 128, 64, 0, 127, -128: the sum S of weight x input becomes
// round(S / 64) + bias exactly, so a weight of 64 means 1.0 and a bias byte
// is added as it stands.
#include <gtest/gtest.h>

#include <vector>

#include "layers/accel/conv2d.h"
#include "layers/accel/depthwise.h"
#include "params/conv_param.h"
#include "params/depthwise_param.h"
#include "tests/layers/conv_drivers/accel_fixture.h"

namespace accel_test {
namespace {

constexpr int kUnitTrailer[8] = {5, 64, 7, 128, 64, 0, 127, -128};

// A weight table built element by element.  Convolution tables hold
// w(o, i, r, c) at ((o * I + i) * k + r) * k + c; depthwise tables have one
// input per output (I = 1 in that formula).
struct Table {
  int outputs, inputs, kernel;
  std::vector<int8_t> bytes;

  Table(int o, int i, int k)
      : outputs(o), inputs(i), kernel(k), bytes(std::size_t(o) * i * k * k + o + 8, 0) {
    for (int n = 0; n < 8; ++n) bytes[bytes.size() - 8 + n] = static_cast<int8_t>(kUnitTrailer[n]);
  }
  int8_t& w(int o, int i, int r, int c) { return bytes[((o * inputs + i) * kernel + r) * kernel + c]; }
  int8_t& bias(int o) { return bytes[std::size_t(outputs) * inputs * kernel * kernel + o]; }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(bytes.data()); }
};

struct Layer {
  int kernel, step, pad;
};

class HandCaseTest : public AccelTest {
 protected:
  // A one-channel map from rows of values.
  Map map_of(const std::vector<std::vector<int>>& rows) {
    Map m = new_map(int(rows[0].size()), int(rows.size()), 1);
    for (int y = 0; y < m.height; ++y)
      for (int x = 0; x < m.width; ++x) m.at(0, y, x) = static_cast<int8_t>(rows[y][x]);
    return m;
  }

  // Runs the convolution driver into a fresh output map of out_w x out_h,
  // checking the size it reports and that it prints nothing.
  Map conv(const Map& src, const Table& t, Layer l, int out_w, int out_h) {
    const int tiles = l.kernel == 1 ? (t.inputs + 23) / 24 : (t.inputs + 7) / 8;
    const int pieces = l.kernel == 5 ? 4 : l.kernel == 7 ? 9 : 1;
    int8_t** para = new_blocks((t.outputs + 7) / 8 * tiles * pieces);
    make_conv2d_param(t.data(), para, l.kernel, t.inputs, t.outputs, 64, 0, 127, -128);
    Map dst = new_map(out_w, out_h, t.outputs, 0x5A);
    int w = src.width, h = src.height;
    EXPECT_EQ(stdout_of([&] {
                zorv_conv2d(dst.base, src.base, &w, &h, para, l.kernel, t.inputs, t.outputs,
                            l.step, l.pad, src.stride, dst.stride);
              }),
              "");
    EXPECT_EQ(w, out_w);
    EXPECT_EQ(h, out_h);
    return dst;
  }

  Map depthwise(const Map& src, const Table& t, Layer l, int out_w, int out_h) {
    const int pieces = l.kernel == 5 ? 4 : l.kernel == 7 ? 9 : 1;
    int8_t** para = new_blocks((t.outputs + 7) / 8 * pieces);
    make_depthwiseconv2d_param(t.data(), para, l.kernel, src.channels, t.outputs, 64, 0, 127,
                               -128);
    Map dst = new_map(out_w, out_h, t.outputs, 0x5A);
    int w = src.width, h = src.height;
    EXPECT_EQ(stdout_of([&] {
                zorv_depthwiseconv2d(dst.base, src.base, &w, &h, para, l.kernel, src.channels,
                                     t.outputs, l.step, l.pad, src.stride, dst.stride);
              }),
              "");
    EXPECT_EQ(w, out_w);
    EXPECT_EQ(h, out_h);
    return dst;
  }

  static void expect_channel(const Map& m, int c, const std::vector<std::vector<int>>& rows) {
    ASSERT_EQ(m.height, int(rows.size()));
    for (int y = 0; y < m.height; ++y) {
      ASSERT_EQ(m.width, int(rows[y].size()));
      for (int x = 0; x < m.width; ++x)
        EXPECT_EQ(m.at(c, y, x), rows[y][x]) << "channel " << c << " row " << y << " column " << x;
    }
  }
};

const std::vector<std::vector<int>> kOneToNine = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};

// 3x3 box filter with padding 1: each output is the sum of the input pixels
// around it, e.g. the corner 1 + 2 + 4 + 5 = 12 and the centre 45.  A bias
// of -50 makes every result negative, where the accelerator rounds toward
// minus infinity exactly: 12 - 50 = -38 and so on.
TEST_F(HandCaseTest, Conv3x3BoxFilterWithNegativeBias) {
  Table t(2, 1, 3);
  for (int o = 0; o < 2; ++o)
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) t.w(o, 0, r, c) = 64;
  t.bias(1) = -50;
  const Map out = conv(map_of(kOneToNine), t, {3, 1, 1}, 3, 3);
  expect_channel(out, 0, {{12, 21, 16}, {27, 45, 33}, {24, 39, 28}});
  expect_channel(out, 1, {{-38, -29, -34}, {-23, -5, -17}, {-26, -11, -22}});
}

// A single weight at kernel (0, 0) copies the pixel up and to the left:
// out(x, y) = in(x - 1, y - 1); one at kernel (2, 1) the pixel below:
// out(x, y) = in(x, y + 1).  A flipped or misplaced tap shows at once.
TEST_F(HandCaseTest, Conv3x3SingleTapsShiftTheMap) {
  Table t(2, 1, 3);
  t.w(0, 0, 0, 0) = 64;
  t.w(1, 0, 2, 1) = 64;
  const Map out = conv(map_of(kOneToNine), t, {3, 1, 1}, 3, 3);
  expect_channel(out, 0, {{0, 0, 0}, {0, 1, 2}, {0, 4, 5}});
  expect_channel(out, 1, {{4, 5, 6}, {7, 8, 9}, {0, 0, 0}});
}

// Stride 2 keeps the box sums centred on input pixels (0, 0), (2, 0),
// (0, 2) and (2, 2): 12, 16, 24, 28.
TEST_F(HandCaseTest, Conv3x3StrideTwo) {
  Table t(1, 1, 3);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) t.w(0, 0, r, c) = 64;
  const Map out = conv(map_of(kOneToNine), t, {3, 2, 1}, 2, 2);
  expect_channel(out, 0, {{12, 16}, {24, 28}});
}

// A single input row: the output row sees the zero line above and below,
// so the box filter gives 1 + 2 = 3, 1 + 2 + 3 = 6, 2 + 3 = 5.
TEST_F(HandCaseTest, Conv3x3SingleRow) {
  Table t(1, 1, 3);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) t.w(0, 0, r, c) = 64;
  const Map out = conv(map_of({{1, 2, 3}}), t, {3, 1, 1}, 3, 1);
  expect_channel(out, 0, {{3, 6, 5}});
}

// 2x2 kernel without padding: w = [[1 1] [1 -1]] over [[1 2 3] [4 5 6]]:
// x = 0: 1 + 2 + 4 - 5 = 2;  x = 1: 2 + 3 + 5 - 6 = 4.
TEST_F(HandCaseTest, Conv2x2) {
  Table t(1, 1, 2);
  t.w(0, 0, 0, 0) = 64;
  t.w(0, 0, 0, 1) = 64;
  t.w(0, 0, 1, 0) = 64;
  t.w(0, 0, 1, 1) = -64;
  const Map out = conv(map_of({{1, 2, 3}, {4, 5, 6}}), t, {2, 1, 0}, 2, 1);
  expect_channel(out, 0, {{2, 4}});
}

// 1x1 over 40 input channels: two tiles (channels 0-23 and 24-39) whose
// runs accumulate.  Input channel c of pixel x holds c + 1 + 5x; output o
// takes channel o + 7 with weight 1 and channel 39 - o with weight -1:
// (o + 8 + 5x) - (40 - o + 5x) = 2o - 32, from -32 for o = 0 to -16 for
// o = 8.  Nine outputs also use a second output group of one channel.
TEST_F(HandCaseTest, Conv1x1AcrossTilesAndGroups) {
  Map src = new_map(2, 1, 40);
  for (int c = 0; c < 40; ++c)
    for (int x = 0; x < 2; ++x) src.at(c, 0, x) = static_cast<int8_t>(c + 1 + 5 * x);
  Table t(9, 40, 1);
  for (int o = 0; o < 9; ++o) {
    t.w(o, o + 7, 0, 0) = 64;
    t.w(o, 39 - o, 0, 0) = -64;
  }
  const Map out = conv(src, t, {1, 1, 0}, 2, 1);
  for (int o = 0; o < 9; ++o)
    for (int x = 0; x < 2; ++x) EXPECT_EQ(out.at(o, 0, x), 2 * o - 32) << "output " << o;
}

// An impulse of 64 at the centre of a 5x5 map gives back the kernel turned
// by half a turn: out(x, y) = w(4 - y, 4 - x).  With w(r, c) = 5r + c + 1
// that is 25 - 5y - x, every kernel element exactly once, so a wrong piece
// shift or row offset shows.
TEST_F(HandCaseTest, Conv5x5ImpulseResponse) {
  Map src = new_map(5, 5, 1);
  src.at(0, 2, 2) = 64;
  Table t(1, 1, 5);
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 5; ++c) t.w(0, 0, r, c) = static_cast<int8_t>(5 * r + c + 1);
  const Map out = conv(src, t, {5, 1, 2}, 5, 5);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(out.at(0, y, x), 25 - 5 * y - x) << x << "," << y;
}

// The same at stride 2: out(X, Y) = w(4 - 2Y, 4 - 2X) = 25 - 10Y - 2X.
TEST_F(HandCaseTest, Conv5x5ImpulseStrideTwo) {
  Map src = new_map(5, 5, 1);
  src.at(0, 2, 2) = 64;
  Table t(1, 1, 5);
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 5; ++c) t.w(0, 0, r, c) = static_cast<int8_t>(5 * r + c + 1);
  const Map out = conv(src, t, {5, 2, 2}, 3, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(out.at(0, y, x), 25 - 10 * y - 2 * x) << x << "," << y;
}

// 7x7 impulse in input channel 9 (the second input group) of 16; the other
// channels hold 100 but meet zero weights.  out(x, y) = w(6 - y, 6 - x) with
// w(r, c) = 7r + c + 1: 49 - 7y - x.
TEST_F(HandCaseTest, Conv7x7ImpulseInSecondGroup) {
  Map src = new_map(7, 7, 16, 100);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 7; ++x) src.at(9, y, x) = 0;
  src.at(9, 3, 3) = 64;
  Table t(1, 16, 7);
  for (int r = 0; r < 7; ++r)
    for (int c = 0; c < 7; ++c) t.w(0, 9, r, c) = static_cast<int8_t>(7 * r + c + 1);
  const Map out = conv(src, t, {7, 1, 3}, 7, 7);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 7; ++x) EXPECT_EQ(out.at(0, y, x), 49 - 7 * y - x) << x << "," << y;
}

// Depthwise 3x3 over two channels of one map: channel 0 with the box
// filter, channel 1 with the single top-left tap (out = in shifted down and
// right).  Channel 1's input is ten times channel 0's.
TEST_F(HandCaseTest, Depthwise3x3ChannelsKeepTheirOwnKernels) {
  Map src = new_map(3, 3, 2);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) {
      src.at(0, y, x) = static_cast<int8_t>(kOneToNine[y][x]);
      src.at(1, y, x) = static_cast<int8_t>(10 * kOneToNine[y][x]);
    }
  Table t(2, 1, 3);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) t.w(0, 0, r, c) = 64;
  t.w(1, 0, 0, 0) = 64;
  const Map out = depthwise(src, t, {3, 1, 1}, 3, 3);
  expect_channel(out, 0, {{12, 21, 16}, {27, 45, 33}, {24, 39, 28}});
  expect_channel(out, 1, {{0, 0, 0}, {0, 10, 20}, {0, 40, 50}});
}

// Channel multiplier: one input channel, two outputs with centre weights 1
// and -2.  Kernel 1 with stride 2 and padding 1 on 3x3 gives 3x3 outputs
// whose pixel (X, Y) reads input (2X - 1, 2Y - 1): only (1, 1) reads a real
// pixel (the centre, 5); all others are padding and give the bias, 0.
TEST_F(HandCaseTest, Depthwise1x1MultiplierWithStrideAndPadding) {
  Table t(2, 1, 1);
  t.w(0, 0, 0, 0) = 64;
  t.w(1, 0, 0, 0) = -128;
  const Map out = depthwise(map_of(kOneToNine), t, {1, 2, 1}, 3, 3);
  expect_channel(out, 0, {{0, 0, 0}, {0, 5, 0}, {0, 0, 0}});
  expect_channel(out, 1, {{0, 0, 0}, {0, -10, 0}, {0, 0, 0}});
}

// 8 input channels and 16 outputs: output groups 0 and 1 both read input
// group 0.  Output m takes input m mod 8 with weight 1 for m < 8 and -1 for
// m >= 8, and the bias m: out = in + m or -in + m.
TEST_F(HandCaseTest, Depthwise1x1OutputGroupsShareTheirInputGroup) {
  Map src = new_map(2, 1, 8);
  for (int c = 0; c < 8; ++c)
    for (int x = 0; x < 2; ++x) src.at(c, 0, x) = static_cast<int8_t>(10 * c + x);
  Table t(16, 1, 1);
  for (int m = 0; m < 16; ++m) {
    t.w(m, 0, 0, 0) = m < 8 ? 64 : -64;
    t.bias(m) = static_cast<int8_t>(m);
  }
  const Map out = depthwise(src, t, {1, 1, 0}, 2, 1);
  for (int m = 0; m < 16; ++m)
    for (int x = 0; x < 2; ++x) {
      const int in = 10 * (m % 8) + x;
      EXPECT_EQ(out.at(m, 0, x), (m < 8 ? in : -in) + m) << "output " << m << " pixel " << x;
    }
}

// Depthwise 2x2, padding 0: w = [[1 0] [0 -1]] over [[1 2 3] [4 5 6]]:
// x = 0: 1 - 5 = -4; x = 1: 2 - 6 = -4.  With padding 1 the output is 4x3
// (W' = 3 + 2 - 2 + 1, H' = 2 + 2 - 2 + 1).
TEST_F(HandCaseTest, Depthwise2x2WithAndWithoutPadding) {
  Table t(1, 1, 2);
  t.w(0, 0, 0, 0) = 64;
  t.w(0, 0, 1, 1) = -64;
  expect_channel(depthwise(map_of({{1, 2, 3}, {4, 5, 6}}), t, {2, 1, 0}, 2, 1), 0, {{-4, -4}});
  // Padding 1: out(x, y) = in(x - 1, y - 1) - in(x, y), padding reading 0:
  //   row 0: -1, -2, -3, 0 (in(3, 0) is padding);
  //   row 1: 0 - 4, 1 - 5, 2 - 6, 3 - 0 = -4, -4, -4, 3;
  //   row 2: 0, 4, 5, 6 (row 2 of the input is padding).
  expect_channel(depthwise(map_of({{1, 2, 3}, {4, 5, 6}}), t, {2, 1, 1}, 4, 3), 0,
                 {{-1, -2, -3, 0}, {-4, -4, -4, 3}, {0, 4, 5, 6}});
}

// Depthwise 7x7 impulse with stride 3 in channel 9 of 10 (second group):
// out(X, Y) = w(6 - 3Y, 6 - 3X) with w(r, c) = 7r + c + 1: 49 - 21Y - 3X.
TEST_F(HandCaseTest, Depthwise7x7ImpulseStrideThree) {
  Map src = new_map(7, 7, 10);
  src.at(9, 3, 3) = 64;
  src.at(1, 3, 3) = 64;  // channel 1 has a zero kernel
  Table t(10, 1, 7);
  for (int r = 0; r < 7; ++r)
    for (int c = 0; c < 7; ++c) t.w(9, 0, r, c) = static_cast<int8_t>(7 * r + c + 1);
  const Map out = depthwise(src, t, {7, 3, 3}, 3, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) {
      EXPECT_EQ(out.at(9, y, x), 49 - 21 * y - 3 * x) << x << "," << y;
      EXPECT_EQ(out.at(1, y, x), 0);
    }
}

// Depthwise 5x5 impulse without padding on a 6x5 map: W' = 2, H' = 1, and
// out(x, 0) = sum of w(r, c) in(x + c, r); the impulse at (2, 2) meets
// w(2, 2 - x) = 5*2 + (2 - x) + 1 = 13 - x.
TEST_F(HandCaseTest, Depthwise5x5WithoutPadding) {
  Map src = new_map(6, 5, 1);
  src.at(0, 2, 2) = 64;
  Table t(1, 1, 5);
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 5; ++c) t.w(0, 0, r, c) = static_cast<int8_t>(5 * r + c + 1);
  expect_channel(depthwise(src, t, {5, 1, 0}, 2, 1), 0, {{13, 12}});
}

}  // namespace
}  // namespace accel_test
