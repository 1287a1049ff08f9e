// Property test: the convolution and depthwise drivers against their host
// twins on seeded random maps and weight tables over a grid of shapes.
//
// Every element must agree exactly, except where the twins' truncating
// division by 64 documentedly lifts a negative result by one (see
// twin_matches).  A wrong ring slot, tap placement, piece shift, stride or
// channel mapping breaks that somewhere in the grid, which hand-made cases
// rarely reach.  No emulator message may appear for these in-range shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "layers/accel/conv2d.h"
#include "layers/accel/depthwise.h"
#include "layers/ref/conv_ref.h"
#include "layers/ref/depthwise_ref.h"
#include "params/conv_param.h"
#include "params/depthwise_param.h"
#include "tests/layers/conv_drivers/accel_fixture.h"

namespace accel_test {
namespace {

enum class Driver { kConv, kDepthwise };

struct Shape {
  int kernel, step, pad, width, height, in_ch, out_ch;
};

std::string describe(Driver d, const Shape& s) {
  std::ostringstream o;
  o << (d == Driver::kConv ? "conv" : "depthwise") << " k=" << s.kernel << " s=" << s.step
    << " p=" << s.pad << " " << s.width << "x" << s.height << " I=" << s.in_ch
    << " O=" << s.out_ch;
  return o.str();
}

int extent(int n, const Shape& s) { return (n + 2 * s.pad - s.kernel) / s.step + 1; }
int ceil_div(int a, int b) { return (a + b - 1) / b; }
int pieces(int k) { return k == 5 ? 4 : k == 7 ? 9 : 1; }

// Rough work of one case (emulator products plus twin products), to keep the
// grid's run time small: big channel counts go with small maps.
double cost(Driver d, const Shape& s) {
  const int gin = ceil_div(s.in_ch, 8), gout = ceil_div(s.out_ch, 8);
  const double chains = (s.height + 2.0 * s.pad + s.kernel) / s.step + 1;
  const double runs = d == Driver::kDepthwise ? gout * pieces(s.kernel)
                      : s.kernel == 1         ? gout * ceil_div(gin, 3)
                                              : gout * gin * pieces(s.kernel);
  const double emu = chains * runs * (s.width + 2.0 * s.pad + 2) * 576;
  const double twin = double{1} * extent(s.width, s) * extent(s.height, s) * s.out_ch *
                      (d == Driver::kConv ? s.in_ch : 1) * s.kernel * s.kernel;
  return emu + twin;
}

constexpr int kWidths[] = {1, 2, 3, 13, 26, 52, 104};
constexpr int kHeights[] = {1, 2, 3, 4, 5, 9, 14};
constexpr int kChannels[] = {1, 3, 8, 16, 24, 80, 128};
constexpr double kCostCap = 4e6;

// Paddings per kernel: the convolution driver's documented ones (and 0 or 1
// for kernels 2 and 3); any padding for the depthwise driver.
std::vector<int> paddings(Driver d, int k) {
  if (d == Driver::kConv) {
    switch (k) {
      case 1: return {0};
      case 2: return {0, 1};
      case 3: return {0, 1};
      case 5: return {2};
      default: return {3};
    }
  }
  switch (k) {
    case 1: return {0, 1};
    case 2: return {0, 1};
    case 3: return {0, 1, 2};
    case 5: return {0, 2, 3};
    default: return {1, 3};
  }
}

// Every width, stride and padding of the kernel, with heights and channel
// counts cycled through their lists so that each appears with each kernel.
// The depthwise grid takes O = I and channel multipliers of two and three.
std::vector<Shape> grid(Driver d, int k) {
  std::vector<Shape> shapes;
  int n = 0;
  for (int pad : paddings(d, k))
    for (int step = 1; step <= 3; ++step)
      for (int width : kWidths)
        for (int rep = 0; rep < 2; ++rep, ++n) {
          int a = (n + n / 7) % 7;
          int b = (n * 3 + rep * 2 + 1) % 7;
          Shape s{k, step, pad, width, kHeights[n % 7], 0, 0};
          // A kernel wider than the padded map is no layer: its one output
          // pixel (by the truncating size formula) would read line slots
          // past the written row.
          if (width + 2 * pad < k) continue;
          while (s.height + 2 * pad < k) ++s.height;
          auto set_channels = [&] {
            s.in_ch = kChannels[a];
            s.out_ch = d == Driver::kConv ? kChannels[b]
                       : rep == 0         ? s.in_ch
                                          : s.in_ch * (2 + n % 2);
          };
          set_channels();
          while (cost(d, s) > kCostCap && (a > 0 || b > 0)) {
            if (a >= b && a > 0) --a; else --b;
            set_channels();
          }
          shapes.push_back(s);
        }
  return shapes;
}

// Tallies over a kernel's grid, to show the comparison is not vacuous.
struct Tally {
  long compared = 0;
  long inside_clamps = 0;     // strictly between clip_min and clip_max
  long rounding_differs = 0;  // negative results the twin lifts by one
};

// The model's clamp pairs and a few more, cycled over the cases.
constexpr int kClamps[][2] = {{127, -128}, {99, -53}, {9, -116}, {127, 0}, {0, -65}, {66, -128}};

std::vector<int8_t> random_table(Driver d, const Shape& s, Random& rnd, Trailer& t) {
  const int taps = s.kernel * s.kernel;
  const int per_output = (d == Driver::kConv ? s.in_ch : 1) * taps;
  std::vector<int8_t> table(static_cast<std::size_t>(s.out_ch) * per_output + s.out_ch + 8);
  const int max_weight = 40;
  for (int n = 0; n < s.out_ch * per_output; ++n)
    table[n] = static_cast<int8_t>(rnd.range(-max_weight, max_weight));
  for (int o = 0; o < s.out_ch; ++o)
    table[s.out_ch * per_output + o] = static_cast<int8_t>(rnd.range(-128, 127));

  // Pick acc_shift so that the requantised values spread over roughly
  // +-80: the sum of per_output products of ~23 * ~74 has a deviation of
  // about 1700 * sqrt(per_output), and q is about sum * scale / 2^(shift + 7).
  t.acc_scale = rnd.range(64, 255);
  const double ratio = 1700.0 * std::sqrt(double(per_output)) * t.acc_scale / (16384.0 * 80.0);
  t.acc_shift = std::clamp(7 + static_cast<int>(std::lround(std::log2(ratio))), 0, 20);
  t.bias_shift = rnd.range(8, 12);
  t.bias_scale = rnd.range(0, 255);
  t.out_scale = 64;
  t.add_scale = 0;
  const auto& clamp = kClamps[rnd.range(0, 5)];
  t.clip_max = clamp[0];
  t.clip_min = clamp[1];
  int8_t* tr = table.data() + s.out_ch * per_output + s.out_ch;
  const int bytes[8] = {t.acc_shift, t.acc_scale, t.bias_shift, t.bias_scale,
                        t.out_scale, t.add_scale, t.clip_max, t.clip_min};
  for (int i = 0; i < 8; ++i) tr[i] = static_cast<int8_t>(bytes[i]);
  return table;
}

class TwinCheck : public AccelTest {
 protected:
  // Runs one shape through driver and twin; failures are reported with the
  // shape and the first differing elements.
  void check(Driver d, const Shape& s, uint64_t seed, Tally& tally) {
    reset_ram();
    SCOPED_TRACE(describe(d, s));
    Random rnd(seed);
    Trailer t{};
    const std::vector<int8_t> table = random_table(d, s, rnd, t);

    // Every byte of the input is random, also the lanes beyond the channel
    // count and the block padding: the drivers must not let them through.
    Map src = new_map(s.width, s.height, s.in_ch);
    for (std::size_t n = 0; n < src.bytes(); ++n) src.base[n] = static_cast<int8_t>(rnd.next());

    const int out_w = extent(s.width, s), out_h = extent(s.height, s);
    Map accel = new_map(out_w, out_h, s.out_ch, 0x5A);
    int8_t* guard = take(64);
    std::memset(guard, 0x5A, 64);
    Map twin = new_map(out_w, out_h, s.out_ch, 0x5A);

    const int gout = ceil_div(s.out_ch, 8);
    const int tiles = d == Driver::kDepthwise ? 1
                      : s.kernel == 1         ? ceil_div(s.in_ch, 24)
                                              : ceil_div(s.in_ch, 8);
    int8_t** para = new_blocks(gout * tiles * pieces(s.kernel));
    const auto* table_bytes = reinterpret_cast<const uint8_t*>(table.data());
    if (d == Driver::kConv)
      make_conv2d_param(table_bytes, para, s.kernel, s.in_ch, s.out_ch, t.out_scale, t.add_scale,
                        t.clip_max, t.clip_min);
    else
      make_depthwiseconv2d_param(table_bytes, para, s.kernel, s.in_ch, s.out_ch, t.out_scale,
                                 t.add_scale, t.clip_max, t.clip_min);

    int w = s.width, h = s.height;
    const std::string printed = stdout_of([&] {
      if (d == Driver::kConv)
        zorv_conv2d(accel.base, src.base, &w, &h, para, s.kernel, s.in_ch, s.out_ch, s.step, s.pad,
                    src.stride, accel.stride);
      else
        zorv_depthwiseconv2d(accel.base, src.base, &w, &h, para, s.kernel, s.in_ch, s.out_ch,
                             s.step, s.pad, src.stride, accel.stride);
    });
    EXPECT_EQ(printed, "");
    EXPECT_EQ(w, out_w);
    EXPECT_EQ(h, out_h);

    int tw = s.width, th = s.height;
    if (d == Driver::kConv)
      cpu_conv2d(twin.base, src.base, &tw, &th, table.data(), s.kernel, s.in_ch, s.out_ch, s.step,
                 s.pad, src.stride, twin.stride);
    else
      cpu_depthwiseconv2d(twin.base, src.base, &tw, &th, table.data(), s.kernel, s.in_ch,
                          s.out_ch, s.step, s.pad, src.stride, twin.stride);
    ASSERT_EQ(tw, out_w);
    ASSERT_EQ(th, out_h);

    int reported = 0;
    for (int y = 0; y < out_h; ++y)
      for (int x = 0; x < out_w; ++x)
        for (int c = 0; c < s.out_ch; ++c) {
          const int a = accel.at(c, y, x), r = twin.at(c, y, x);
          ++tally.compared;
          tally.inside_clamps += a > t.clip_min && a < t.clip_max;
          tally.rounding_differs += r == a + 1;
          if (!twin_matches(a, r, t.clip_min) && reported++ < 5)
            ADD_FAILURE() << "channel " << c << " row " << y << " column " << x
                          << ": driver " << a << ", twin " << r << " (clamps " << t.clip_min
                          << ".." << t.clip_max << ")";
        }
    for (int n = 0; n < 64; ++n) ASSERT_EQ(guard[n], 0x5A) << "write past the output map";
  }

};

class DriverTwinTest : public TwinCheck, public ::testing::WithParamInterface<int> {
 protected:
  void check_grid(Driver d) {
    const int k = GetParam();
    Tally tally;
    uint64_t seed = 1000 * k + (d == Driver::kConv ? 0 : 500);
    for (const Shape& s : grid(d, k)) {
      check(d, s, seed++, tally);
      if (HasFatalFailure()) return;
    }
    // The grid must reach both sides of the rounding rule, and most results
    // must lie inside the clamps, or the comparison says little.
    EXPECT_GT(tally.rounding_differs, 0);
    EXPECT_GT(tally.inside_clamps, tally.compared / 2);
  }
};

TEST_P(DriverTwinTest, ConvolutionMatchesTwin) { check_grid(Driver::kConv); }
TEST_P(DriverTwinTest, DepthwiseMatchesTwin) { check_grid(Driver::kDepthwise); }

INSTANTIATE_TEST_SUITE_P(Kernels, DriverTwinTest, ::testing::Values(1, 2, 3, 5, 7),
                         [](const auto& info) {
                           // Appending, not operator+: g++ 12 warns falsely
                           // about "literal" + std::string (-Wrestrict).
                           std::string name = "k";
                           name += std::to_string(info.param);
                           return name;
                         });

// Shapes beside the grid: the network's own (its 416-pixel input layer, a
// 1x1 layer over 256 channels, its first depthwise layer and its 13 x 13 x
// 128 depthwise layers, on fewer rows), and channel counts that are not
// multiples of eight, whose last group carries junk in its spare lanes.
TEST_F(TwinCheck, NetworkShapesAndPartialGroups) {
  const Shape conv_shapes[] = {
      {3, 2, 1, 416, 4, 3, 16}, {1, 1, 0, 104, 3, 16, 32}, {1, 1, 0, 13, 3, 256, 24},
      {3, 1, 1, 13, 4, 12, 20}, {1, 2, 0, 26, 5, 20, 12},  {5, 2, 2, 13, 6, 12, 9},
      {7, 1, 3, 13, 7, 20, 4},  {2, 2, 1, 26, 5, 12, 20},
  };
  const Shape depthwise_shapes[] = {
      {3, 2, 1, 208, 5, 16, 16}, {3, 1, 1, 13, 13, 128, 128}, {3, 1, 1, 13, 5, 12, 12},
      {5, 1, 2, 26, 5, 20, 20},  {7, 2, 3, 26, 7, 12, 12},    {1, 1, 0, 13, 3, 20, 20},
      {3, 1, 1, 52, 4, 3, 12},
  };
  Tally tally;
  uint64_t seed = 77;
  for (const Shape& s : conv_shapes) check(Driver::kConv, s, seed++, tally);
  for (const Shape& s : depthwise_shapes) check(Driver::kDepthwise, s, seed++, tally);
  EXPECT_GT(tally.rounding_differs, 0);
}

}  // namespace
}  // namespace accel_test
