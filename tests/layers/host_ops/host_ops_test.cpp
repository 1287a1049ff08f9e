// Host-side tensor operators against hand-worked values.

#include "layers/ref/host_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "layers/accel/host_ops.h"

namespace {

constexpr int8_t kUntouched = -77;

// A feature map in its own buffer of exactly G*H*S bytes, so that any access
// outside it shows under AddressSanitizer.
struct Map {
  int w, h, c, s;
  std::vector<int8_t> bytes;

  Map(int width, int height, int channels, int stride)
      : w(width), h(height), c(channels), s(stride),
        bytes(static_cast<size_t>(groups()) * height * stride, kUntouched) {}

  int groups() const { return (c + 7) / 8; }
  int lanes() const { return c < 8 ? c : 8; }
  size_t offset(int x, int y, int k) const {
    return static_cast<size_t>(s) * (groups() * y + k / 8) + lanes() * x + k % 8;
  }
  int8_t& at(int x, int y, int k) { return bytes[offset(x, y, k)]; }
  int8_t* data() { return bytes.data(); }

  // Every element set from fn(x, y, k).
  template <typename Fn>
  void fill(Fn fn) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int k = 0; k < c; ++k) at(x, y, k) = static_cast<int8_t>(fn(x, y, k));
  }
};

// One row of single-channel pixels holding `values`.
Map row_of(const std::vector<int>& values) {
  const int n = static_cast<int>(values.size());
  Map m(n, 1, 1, std::max(4, n + (n & 1)));
  for (int x = 0; x < n; ++x) m.at(x, 0, 0) = static_cast<int8_t>(values[x]);
  return m;
}

std::vector<int> row_values(Map& m) {
  std::vector<int> out;
  for (int x = 0; x < m.w; ++x) out.push_back(m.at(x, 0, 0));
  return out;
}

// ---------------------------------------------------------------------------
// clip

struct ClipCase {
  float lo, hi;
  uint8_t p;
  std::vector<int> in, out;
};

TEST(HostClip, BoundsFromFloats) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const ClipCase cases[] = {
      // 128 * 9.8148117 = 1256.3 -> 1256 >> 4 = 78.
      {0.0f, 9.8148117f, 4, {-128, -1, 0, 50, 78, 79, 127}, {0, 0, 0, 50, 78, 78, 78}},
      // -210.7 -> -210 >> 2 = -53 (floor of -52.5); 392.97 -> 392 >> 2 = 98.
      {-1.6460166f, 3.0700984f, 2, {-128, -54, -53, 0, 98, 99}, {-53, -53, -53, 0, 98, 98}},
      // 100.8 -> 100.
      {0.0f, 0.78768075f, 0, {-3, 100, 101, 127}, {0, 100, 100, 100}},
      // A plain ReLU that saturates at 127.
      {0.0f, 100.0f, 0, {-128, -5, 0, 5, 127}, {0, 0, 0, 5, 127}},
      // Shift count 36 is 4 modulo 32.
      {0.0f, 9.8148117f, 36, {-1, 79, 127}, {0, 78, 78}},
      // lower 128 saturates to 127, upper 64: the lower bound goes first, so
      // every element becomes the upper one.
      {1.0f, 0.5f, 0, {-128, 0, 64, 127}, {64, 64, 64, 64}},
      // Far out of range: both bounds saturate even after a shift of 31.
      {-1e30f, 1e30f, 31, {-128, 0, 127}, {-128, 0, 127}},
      // NaN counts as 0.
      {-1e30f, nan, 0, {-5, 0, 5}, {-5, 0, 0}},
  };
  for (const ClipCase& c : cases) {
    Map src = row_of(c.in);
    Map dst(src.w, 1, 1, src.s);
    int w = src.w, h = 1;
    const int8_t param[1] = {static_cast<int8_t>(c.p)};
    cpu_clip(dst.data(), src.data(), &w, &h, c.lo, c.hi, param, 1, src.s);
    EXPECT_EQ(row_values(dst), c.out) << "lo " << c.lo << " hi " << c.hi << " p " << int(c.p);
    EXPECT_EQ(w, src.w);
    EXPECT_EQ(h, 1);
  }
}

TEST(HostClip, EveryChannelAndRowOfAMultiGroupMap) {
  // 3 pixels x 2 rows x 12 channels: groups of 8 and 4 channels, 8 bytes per
  // pixel each; lanes 4..7 of the second group are not channels.
  Map src(3, 2, 12, 32);
  src.fill([](int x, int y, int k) { return (x + 3 * y + 6 * k) * 3 - 100; });
  Map dst(3, 2, 12, 32);
  int w = 3, h = 2;
  const int8_t param[1] = {2};
  int8_t* set[1] = {const_cast<int8_t*>(param)};
  zorv_clamp(dst.data(), src.data(), &w, &h, -1.6460166f, 3.0700984f, set, 12, 32);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      for (int k = 0; k < 12; ++k) {
        const int v = (x + 3 * y + 6 * k) * 3 - 100;
        EXPECT_EQ(dst.at(x, y, k), std::min(std::max(v, -53), 98)) << x << y << k;
      }
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      for (int lane = 4; lane < 8; ++lane)
        EXPECT_EQ(dst.bytes[32 * (2 * y + 1) + 8 * x + lane], kUntouched);
}

// ---------------------------------------------------------------------------
// relu, shift, sub, mul: one row of single-channel pixels each.

struct UnaryCase {
  uint8_t p;
  std::vector<int> in, out;
};

void run_unary(const char* name,
               const std::function<void(int8_t*, const int8_t*, int*, int*,
                                        const int8_t*, int, int)>& op,
               const std::vector<UnaryCase>& cases) {
  for (const UnaryCase& c : cases) {
    Map src = row_of(c.in);
    Map dst(src.w, 1, 1, src.s);
    int w = src.w, h = 1;
    const int8_t param[1] = {static_cast<int8_t>(c.p)};
    op(dst.data(), src.data(), &w, &h, param, 1, src.s);
    EXPECT_EQ(row_values(dst), c.out) << name << " p " << int(c.p);
  }
}

TEST(HostRelu, ShiftsThenDropsNegatives) {
  run_unary("relu", cpu_relu,
            {{0, {-128, -1, 0, 1, 127}, {0, 0, 0, 1, 127}},
             {1, {-100, 7, 100}, {0, 3, 50}},
             {33, {-100, 7, 100}, {0, 3, 50}}});  // 33 is 1 modulo 32
}

TEST(HostShift, MovesToAnotherScaleExponent) {
  run_unary("shift", cpu_shift,
            {// b = 7 copies.
             {7, {-128, -1, 0, 1, 127}, {-128, -1, 0, 1, 127}},
             // b = 5 multiplies by 4 and saturates.
             {5, {40, -40, 3, -3}, {127, -128, 12, -12}},
             // b = 0 multiplies by 128.
             {0, {1, -1, 0}, {127, -128, 0}},
             // b = 9 divides by 4 toward minus infinity.
             {9, {-5, 5, -128}, {-2, 1, -32}},
             // b = 39: shift count 32, which is 0 modulo 32.
             {39, {-5, 100}, {-5, 100}},
             // b = 200: shift count 193, which is 1 modulo 32.
             {200, {-5, 100}, {-3, 50}},
             // b = 35: the count is b - 7 = 28, not a left shift by 7 - (b mod 32).
             {35, {-5, 100}, {-1, 0}},
             // b = 38: the widest shift, 31.
             {38, {-128, -1, 0, 127}, {-1, -1, 0, 0}}});
}

struct BinaryCase {
  std::vector<uint8_t> param;
  std::vector<int> a, b, out;
};

void run_binary(const char* name,
                const std::function<void(int8_t*, const int8_t*, const int8_t*, int*,
                                         int*, const int8_t*, int, int)>& op,
                const std::vector<BinaryCase>& cases) {
  for (const BinaryCase& c : cases) {
    Map a = row_of(c.a), b = row_of(c.b);
    Map dst(a.w, 1, 1, a.s);
    int w = a.w, h = 1;
    std::vector<int8_t> param(c.param.begin(), c.param.end());
    op(dst.data(), a.data(), b.data(), &w, &h, param.data(), 1, a.s);
    EXPECT_EQ(row_values(dst), c.out) << name << " p0 " << int(c.param[0]);
  }
}

TEST(HostSub, ShiftsSubtractsRescalesSaturates) {
  run_binary("sub", cpu_sub,
             {// A saturating subtraction.
              {{0, 0, 7}, {100, -100, 5}, {-100, 100, 3}, {127, -128, 2}},
              // (9 >> 1) - (-9 >> 2) = 4 + 3 = 7, times 2 for e = 6.
              {{1, 2, 6}, {9, -128}, {-9, 127}, {14, -128}},
              // 100 + 27 = 127, divided by 4 toward minus infinity for e = 9.
              {{0, 0, 9}, {100, -100}, {-27, 27}, {31, -32}},
              // Shift counts 33 and 34 are 1 and 2 modulo 32.
              {{33, 34, 6}, {9}, {-9}, {14}}});
}

TEST(HostMul, ProductShiftedAndSaturated) {
  run_binary("mul", cpu_mul,
             {{{7}, {127, -128, -128, 3, 0}, {127, -128, 127, -5, 99}, {126, 127, -127, -1, 0}},
              {{0}, {20, -20, 3}, {20, 20, -4}, {127, -128, -12}},
              {{39}, {127}, {127}, {126}}});  // 39 is 7 modulo 32
}

// Every parameter byte is a valid shift count: p and p + 32 give the same
// map (the shift counts of shift and sub are b - 7 and e - 7 there).  Run
// over all bytes, this also leaves no shift undefined under the sanitizers.
TEST(HostParams, ShiftCountsAreTakenModulo32) {
  const std::vector<int> in = {-128, -77, -1, 0, 1, 63, 127};
  const std::vector<int> in2 = {127, -128, 5, -6, 100, -100, 0};
  auto unary = [&](auto op, int p) {
    Map src = row_of(in), dst = row_of(in);
    int w = src.w, h = 1;
    const int8_t param[3] = {static_cast<int8_t>(p), static_cast<int8_t>(p),
                             static_cast<int8_t>(p)};
    op(dst.data(), src.data(), &w, &h, param, 1, src.s);
    return row_values(dst);
  };
  auto binary = [&](auto op, int p0, int p1, int p2) {
    Map a = row_of(in), b = row_of(in2), dst = row_of(in);
    int w = a.w, h = 1;
    const int8_t param[3] = {static_cast<int8_t>(p0), static_cast<int8_t>(p1),
                             static_cast<int8_t>(p2)};
    op(dst.data(), a.data(), b.data(), &w, &h, param, 1, a.s);
    return row_values(dst);
  };
  auto clip = [&](int8_t* d, const int8_t* s, int* w, int* h, const int8_t* p, int c, int st) {
    cpu_clip(d, s, w, h, -0.9f, 0.6f, p, c, st);
  };
  for (int p = 0; p + 32 < 256; ++p) {
    EXPECT_EQ(unary(cpu_relu, p), unary(cpu_relu, p + 32)) << p;
    EXPECT_EQ(unary(clip, p), unary(clip, p + 32)) << p;
    EXPECT_EQ(binary(cpu_mul, p, 0, 0), binary(cpu_mul, p + 32, 0, 0)) << p;
    EXPECT_EQ(binary(cpu_sub, p, 3, 7), binary(cpu_sub, p + 32, 3, 7)) << p;
    EXPECT_EQ(binary(cpu_sub, 3, p, 7), binary(cpu_sub, 3, p + 32, 7)) << p;
    if (p >= 8) {
      EXPECT_EQ(unary(cpu_shift, p), unary(cpu_shift, p + 32)) << p;
      EXPECT_EQ(binary(cpu_sub, 1, 2, p), binary(cpu_sub, 1, 2, p + 32)) << p;
    }
  }
}

// ---------------------------------------------------------------------------
// move, init

TEST(HostMove, CopiesChannelsOnly) {
  Map src(2, 1, 10, 32);
  for (auto& b : src.bytes) b = 9;  // lanes beyond channel 9 hold data too
  src.fill([](int x, int, int k) { return 10 * x + k; });
  Map dst(2, 1, 10, 32);
  int w = 2, h = 1;
  zorv_move(dst.data(), src.data(), &w, &h, 10, 32);
  for (int x = 0; x < 2; ++x) {
    for (int k = 0; k < 10; ++k) EXPECT_EQ(dst.at(x, 0, k), 10 * x + k);
    for (int lane = 2; lane < 8; ++lane) EXPECT_EQ(dst.bytes[32 + 8 * x + lane], kUntouched);
  }
}

TEST(HostInit, SingleValueFillsSaturated) {
  struct Case { float v; int8_t fill; };
  const Case cases[] = {{1.0f, 127}, {-1.0f, -128}, {0.5f, 64}, {-0.3f, -38}, {0.0f, 0}};
  for (const Case& c : cases) {
    Map dst(3, 2, 5, 20);
    int w = 3, h = 2;
    cpu_init(dst.data(), &w, &h, 5, 1, &c.v, 20);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x)
        for (int k = 0; k < 5; ++k) EXPECT_EQ(dst.at(x, y, k), c.fill) << c.v;
  }
}

TEST(HostInit, ValuesCycleInElementOrder) {
  // count = C: every pixel gets the same channel values.
  const float per_channel[3] = {0.25f, -0.5f, 0.1f};  // 32, -64, 12.8 -> 12
  Map a(2, 2, 3, 6);
  int w = 2, h = 2;
  cpu_init(a.data(), &w, &h, 3, 3, per_channel, 6);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) {
      EXPECT_EQ(a.at(x, y, 0), 32);
      EXPECT_EQ(a.at(x, y, 1), -64);
      EXPECT_EQ(a.at(x, y, 2), 12);
    }
  // count = 2 over 3 channels runs across pixel boundaries.
  const float two[2] = {0.25f, -0.5f};
  Map b(2, 1, 3, 12);
  w = 2, h = 1;
  zorv_init(b.data(), &w, &h, 3, 2, two, 12);
  const int expected[6] = {32, -64, 32, -64, 32, -64};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(b.at(i / 3, 0, i % 3), expected[i]) << i;
  // Without values the map is zeroed and nothing is read.
  Map z(2, 1, 3, 12);
  cpu_init(z.data(), &w, &h, 3, 0, nullptr, 12);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(z.at(i / 3, 0, i % 3), 0);
}

// ---------------------------------------------------------------------------
// reshape

TEST(HostReshape, ChannelPlanes) {
  Map src(3, 2, 2, 8);
  src.fill([](int x, int y, int k) { return 10 * k + 3 * y + x; });
  std::vector<int8_t> dst(12, kUntouched);
  int w = 3, h = 2;
  cpu_reshape(dst.data(), src.data(), &w, &h, 2, 5, 2, 8, 64);
  EXPECT_EQ(w, 5);
  EXPECT_EQ(h, 1);
  EXPECT_EQ(dst, (std::vector<int8_t>{0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15}));
}

TEST(HostReshape, HeadMapIntoOneRow) {
  // A 13 x 13 map of 85 channels at row stride 512 into one row per group at
  // 32768 bytes apart.
  constexpr int kW = 13, kC = 85, kDstStride = 32768;
  Map src(kW, kW, kC, 512);
  auto value = [](int x, int y, int k) { return (x + 13 * y + 29 * k) % 251 - 125; };
  src.fill(value);
  std::vector<int8_t> dst(11 * kDstStride, kUntouched);
  int w = kW, h = kW;
  zorv_reshape(dst.data(), src.data(), &w, &h, kC, 0, 3, 512, kDstStride);
  EXPECT_EQ(w, 169);
  EXPECT_EQ(h, 1);
  for (int g = 0; g < 11; ++g) EXPECT_EQ(dst[kDstStride * g], value(0, 0, 8 * g)) << g;
  // Pixel (x, y) becomes pixel x + 13 y of the row; channel 84 is lane 4 of
  // group 10.
  EXPECT_EQ(dst[10 * kDstStride + 8 * (5 + 13 * 7) + 4], value(5, 7, 84));
  EXPECT_EQ(dst[3 * kDstStride + 8 * 168 + 1], value(12, 12, 25));
  EXPECT_EQ(dst[8 * 1 + 7], value(1, 0, 7));
  // Lanes 5..7 of the last group are not channels.
  EXPECT_EQ(dst[10 * kDstStride + 5], kUntouched);
}

// Where group rows overlap in the destination, or the maps overlap, the
// element walk (rows, pixels, channels) decides which write survives: the
// reshape must give exactly what that walk gives.
TEST(HostReshape, OverlappingRowsFollowTheElementWalk) {
  constexpr int kW = 3, kH = 2, kC = 19, kStride = 32;
  auto value = [](int x, int y, int k) { return 7 * x + 3 * y + 11 * k - 100; };
  struct Case { const char* name; int dst_stride; int dst_shift; };
  const Case cases[] = {{"group rows overlap", 20, 0},      // 3 * 2 * 8 = 48 bytes > 20
                        {"maps apart", 64, 0},
                        {"destination inside the source", 64, 16}};
  for (const Case& c : cases) {
    Map src(kW, kH, kC, kStride);
    src.fill(value);
    const size_t bytes = src.bytes.size() + 256;
    std::vector<int8_t> expected(bytes, kUntouched);
    std::vector<int8_t> got(bytes, kUntouched);
    std::copy(src.bytes.begin(), src.bytes.end(), expected.begin());
    std::copy(src.bytes.begin(), src.bytes.end(), got.begin());
    // Apart: the destination after the source; inside: it starts in it.
    const size_t at = c.dst_shift > 0 ? static_cast<size_t>(c.dst_shift) : src.bytes.size();
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        for (int k = 0; k < kC; ++k)
          expected[at + k % 8 + static_cast<size_t>(c.dst_stride) * (k / 8) + 8 * (x + kW * y)] =
              expected[src.offset(x, y, k)];
    int w = kW, h = kH;
    cpu_reshape(got.data() + at, got.data(), &w, &h, kC, 0, 3, kStride, c.dst_stride);
    EXPECT_EQ(got, expected) << c.name;
  }
}

// ---------------------------------------------------------------------------
// transpose

TEST(HostTranspose, SwapsPixelsAndChannelsPerRow) {
  // 16 pixels x 8 channels -> 8 pixels x 16 channels, two rows.
  Map src(16, 2, 8, 128);
  auto value = [](int x, int y, int k) { return (8 * x + k) ^ (y << 6); };
  src.fill(value);
  Map out(8, 2, 16, 128);
  int w = 16, h = 2;
  cpu_transpose(out.data(), src.data(), &w, &h, 8, 128);
  EXPECT_EQ(w, 8);
  EXPECT_EQ(h, 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 16; ++x)
      for (int k = 0; k < 8; ++k)
        EXPECT_EQ(out.at(k, y, x), static_cast<int8_t>(value(x, y, k))) << x << y << k;
  // Source (9, 1, 2) lands in output group 1 of row 1, pixel 2, lane 1.
  EXPECT_EQ(out.bytes[128 * (2 * 1 + 1) + 8 * 2 + 1], static_cast<int8_t>(value(9, 1, 2)));
}

TEST(HostTranspose, NarrowMapsUseTheLayoutOfTheirNewChannelCount) {
  // 3 pixels x 8 channels -> 8 pixels of 3 channels: 3 bytes per pixel.
  Map narrow(3, 1, 8, 24);
  narrow.fill([](int x, int, int k) { return 10 * x + k; });
  std::vector<int8_t> a(24, kUntouched);
  int w = 3, h = 1;
  cpu_transpose(a.data(), narrow.data(), &w, &h, 8, 24);
  EXPECT_EQ(w, 8);
  EXPECT_EQ(a, (std::vector<int8_t>{0, 10, 20, 1, 11, 21, 2, 12, 22, 3, 13, 23,
                                    4, 14, 24, 5, 15, 25, 6, 16, 26, 7, 17, 27}));
  // 8 pixels x 3 channels -> 3 pixels of 8 channels.
  Map few(8, 1, 3, 32);
  few.fill([](int x, int, int k) { return 10 * k + x; });
  std::vector<int8_t> b(32, kUntouched);
  w = 8;
  cpu_transpose(b.data(), few.data(), &w, &h, 3, 32);
  EXPECT_EQ(w, 3);
  for (int k = 0; k < 3; ++k)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(b[8 * k + x], 10 * k + x);
  EXPECT_EQ(b[24], kUntouched);
}

// ---------------------------------------------------------------------------
// split

TEST(HostSplit, ChannelRanges) {
  Map src(3, 2, 20, 32);
  auto value = [](int x, int y, int k) { return 40 * y + 20 * x + k - 100; };
  src.fill(value);
  int w = 3, h = 2;

  // One channel: a map of 1 byte per pixel.
  std::vector<int8_t> one(2 * 32, kUntouched);
  cpu_split(one.data(), src.data(), &w, &h, 20, 13, 13, 32);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(one[32 * y + x], value(x, y, 13));
  EXPECT_EQ(one[3], kUntouched);

  // Channels 4..13: ten channels in groups of 8 and 2, 8 bytes per pixel.
  Map ten(3, 2, 10, 32);
  zorv_split(ten.data(), src.data(), &w, &h, 20, 4, 13, 32);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      for (int k = 0; k < 10; ++k) EXPECT_EQ(ten.at(x, y, k), value(x, y, k + 4));
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 2);

  // A range past the source's last channel is cut to it: 18..25 gives the
  // two channels 18 and 19, 2 bytes per pixel.
  Map tail(3, 2, 2, 32);
  cpu_split(tail.data(), src.data(), &w, &h, 20, 18, 25, 32);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      EXPECT_EQ(tail.at(x, y, 0), value(x, y, 18));
      EXPECT_EQ(tail.at(x, y, 1), value(x, y, 19));
    }
  EXPECT_EQ(tail.bytes[6], kUntouched);
}

// ---------------------------------------------------------------------------
// roll

std::vector<std::vector<int>> rows_of(Map& m) {
  std::vector<std::vector<int>> rows(m.h);
  for (int y = 0; y < m.h; ++y)
    for (int x = 0; x < m.w; ++x) rows[y].push_back(m.at(x, y, 0));
  return rows;
}

TEST(HostRoll, CyclicShiftsOverTheMapsOwnSize) {
  Map src(4, 3, 1, 4);
  src.fill([](int x, int y, int) { return 10 * y + x + 1; });
  int w = 4, h = 3;

  Map up_left(4, 3, 1, 4);
  cpu_roll(up_left.data(), src.data(), &w, &h, 4, 3, -1, -1, 1, 4);
  EXPECT_EQ(rows_of(up_left), (std::vector<std::vector<int>>{
                                  {12, 13, 14, 11}, {22, 23, 24, 21}, {2, 3, 4, 1}}));

  // The bottom row wraps round to the top as zeros.
  Map down_right(4, 3, 1, 4);
  zorv_roll(down_right.data(), src.data(), &w, &h, 4, 3, 1, 1, 1, 4);
  EXPECT_EQ(rows_of(down_right), (std::vector<std::vector<int>>{
                                     {0, 0, 0, 0}, {4, 1, 2, 3}, {14, 11, 12, 13}}));
  EXPECT_EQ(w, 4);
  EXPECT_EQ(h, 3);
}

TEST(HostRoll, AllChannelsMoveTogether) {
  Map src(2, 1, 10, 32);
  src.fill([](int x, int, int k) { return 10 * x + k; });
  Map dst(2, 1, 10, 32);
  int w = 2, h = 1;
  cpu_roll(dst.data(), src.data(), &w, &h, 2, 1, 1, 0, 10, 32);
  for (int x = 0; x < 2; ++x)
    for (int k = 0; k < 10; ++k) EXPECT_EQ(dst.at(x, 0, k), 10 * (1 - x) + k);
}

TEST(HostRoll, ShiftsBeyondOneWrapStoreNothingOutsideTheMap) {
  Map src(4, 3, 1, 4);
  src.fill([](int x, int y, int) { return 10 * y + x + 1; });
  Map dst(4, 3, 1, 4);
  int w = 4, h = 3;
  // x + 100 - 4 is still far past the row: every target lies beyond the map.
  cpu_roll(dst.data(), src.data(), &w, &h, 4, 3, 100, 0, 1, 4);
  for (int8_t b : dst.bytes) EXPECT_EQ(b, kUntouched);
}

// ---------------------------------------------------------------------------
// window partition and reverse

TEST(HostWindows, PartitionPlacesEachWindowInOneRow) {
  // 6 x 4 map, 10 channels, 3 x 2 windows: 2 x 2 windows of 6 pixels.
  Map src(6, 4, 10, 48);
  auto value = [](int x, int y, int k) { return 6 * y + x + 30 * (k % 4) - 60; };
  src.fill(value);
  Map part(6, 4, 10, 48);
  int w = 6, h = 4;
  cpu_window_partition(part.data(), src.data(), &w, &h, 3, 2, 10, 48);
  EXPECT_EQ(w, 6);
  EXPECT_EQ(h, 4);
  // (3, 0) starts window 1; (2, 1) is pixel 2 + 3 of window 0; (4, 3) is
  // pixel 1 + 3 of window 2 * 1 + 1.
  for (int k : {0, 7, 9}) {
    EXPECT_EQ(part.at(0, 1, k), value(3, 0, k));
    EXPECT_EQ(part.at(5, 0, k), value(2, 1, k));
    EXPECT_EQ(part.at(4, 3, k), value(4, 3, k));
    EXPECT_EQ(part.at(0, 2, k), value(0, 2, k));
  }

  Map back(6, 4, 10, 48);
  zorv_window_reverse(back.data(), part.data(), &w, &h, 3, 2, 6, 10, 48);
  EXPECT_EQ(back.bytes, src.bytes);
  EXPECT_EQ(w, 6);  // not stored
  EXPECT_EQ(h, 4);
}

TEST(HostWindows, PixelsOutsideWholeWindowsAreDropped) {
  // 7 x 5 with 3 x 2 windows: column 6 and row 4 belong to no window.  The
  // output holds exactly the 4 windows.
  Map src(7, 5, 10, 64);
  auto value = [](int x, int y, int k) { return 7 * y + x + k; };
  src.fill(value);
  Map part(6, 4, 10, 64);
  int w = 7, h = 5;
  zorv_window_partition(part.data(), src.data(), &w, &h, 3, 2, 10, 64);
  EXPECT_EQ(w, 6);
  EXPECT_EQ(h, 4);
  EXPECT_EQ(part.at(2, 1, 3), value(5, 0, 3));  // window 1, pixel 2
  EXPECT_EQ(part.at(5, 3, 9), value(5, 3, 9));  // window 3, last pixel
}

TEST(HostWindows, ReverseIgnoresPixelsBeyondAWindow) {
  // Four windows of 3 x 2 in rows 7 pixels wide: pixel 6 of each row is not a
  // window position.  The output has one spare row that must stay untouched.
  Map src(7, 4, 10, 64);
  auto value = [](int x, int y, int k) { return 7 * y + x + 2 * k; };
  src.fill(value);
  Map out(6, 5, 10, 64);
  int w = 7, h = 4;
  cpu_window_reverse(out.data(), src.data(), &w, &h, 3, 2, 6, 10, 64);
  // Window 3, position 4 (= 1 + 3 * 1) is output pixel 3 + 1, row 2 + 1.
  EXPECT_EQ(out.at(4, 3, 9), value(4, 3, 9));
  // Window 0, position 5 is output pixel 2, row 1.
  EXPECT_EQ(out.at(2, 1, 0), value(5, 0, 0));
  for (size_t i = 2 * 4 * 64; i < out.bytes.size(); ++i) EXPECT_EQ(out.bytes[i], kUntouched) << i;
}

// ---------------------------------------------------------------------------
// biasgen

TEST(HostBiasgen, LooksUpOneHeadsColumn) {
  // 2 x 1 windows: 3 x 1 relative positions, 2 heads; then a 2 x 2 index table.
  std::vector<int8_t> table = {1, -1, 11, -11, 21, -21,  // bias rows 0..2
                               2, 0, 1, 2};              // index bytes C*x + k
  int8_t* table_ptr = table.data();
  Map dst(2, 2, 2, 4);
  int w = 2, h = 2;
  zorv_biasgen(dst.data(), &w, &h, &table_ptr, 2, 1, 1, 2, 2, 4);
  for (int y = 0; y < 2; ++y) {
    EXPECT_EQ(dst.at(0, y, 0), -21);
    EXPECT_EQ(dst.at(0, y, 1), -1);
    EXPECT_EQ(dst.at(1, y, 0), -11);
    EXPECT_EQ(dst.at(1, y, 1), -21);
  }
  cpu_biasgen(dst.data(), &w, &h, table.data(), 2, 1, 0, 2, 2, 4);
  EXPECT_EQ(dst.at(0, 1, 0), 21);
  EXPECT_EQ(dst.at(1, 0, 0), 11);
}

TEST(HostBiasgen, IndicesWithoutATableRowGiveZero) {
  // Index bytes 3 and 255 name no row of a 3-row table.
  std::vector<int8_t> table = {1, -1, 11, -11, 21, -21, 3, 1, -1, 0};
  Map dst(2, 1, 2, 4);
  int w = 2, h = 1;
  cpu_biasgen(dst.data(), &w, &h, table.data(), 2, 1, 1, 2, 2, 4);
  EXPECT_EQ(dst.at(0, 0, 0), 0);
  EXPECT_EQ(dst.at(0, 0, 1), -11);
  EXPECT_EQ(dst.at(1, 0, 0), 0);
  EXPECT_EQ(dst.at(1, 0, 1), -1);
  // A head outside 0 .. heads - 1 has no column.
  cpu_biasgen(dst.data(), &w, &h, table.data(), 2, 1, 2, 2, 2, 4);
  EXPECT_EQ(dst.at(0, 0, 1), 0);
  EXPECT_EQ(dst.at(1, 0, 1), 0);
}

// ---------------------------------------------------------------------------
// The driver names pass their arguments through unchanged: each pair runs on
// inputs where any swapped or dropped argument changes the result.

TEST(HostDriverNames, ForwardEveryArgument) {
  Map a(5, 3, 11, 40), b(5, 3, 11, 40);
  a.fill([](int x, int y, int k) { return 13 * x - 7 * y + 5 * k - 40; });
  b.fill([](int x, int y, int k) { return -11 * x + 3 * y - 9 * k + 50; });
  int8_t bytes[3] = {1, 2, 6};
  int8_t* param = bytes;

  auto same = [&](const char* name, const std::function<void(int8_t*, int*, int*)>& ref,
                  const std::function<void(int8_t*, int*, int*)>& drv) {
    std::vector<int8_t> r(4096, kUntouched), d(4096, kUntouched);
    int rw = 5, rh = 3, dw = 5, dh = 3;
    ref(r.data(), &rw, &rh);
    drv(d.data(), &dw, &dh);
    EXPECT_EQ(r, d) << name;
    EXPECT_EQ(rw, dw) << name;
    EXPECT_EQ(rh, dh) << name;
    EXPECT_NE(r, std::vector<int8_t>(4096, kUntouched)) << name << " wrote nothing";
  };
  const int8_t* s0 = a.data();
  const int8_t* s1 = b.data();
  const float values[3] = {0.5f, -0.25f, 0.75f};
  same("clip", [&](int8_t* o, int* w, int* h) { cpu_clip(o, s0, w, h, -0.5f, 0.3f, bytes, 11, 40); },
       [&](int8_t* o, int* w, int* h) { zorv_clip(o, s0, w, h, -0.5f, 0.3f, &param, 11, 40); });
  same("relu", [&](int8_t* o, int* w, int* h) { cpu_relu(o, s0, w, h, bytes, 11, 40); },
       [&](int8_t* o, int* w, int* h) { zorv_relu(o, s0, w, h, &param, 11, 40); });
  same("shift", [&](int8_t* o, int* w, int* h) { cpu_shift(o, s0, w, h, bytes, 11, 40); },
       [&](int8_t* o, int* w, int* h) { zorv_shift(o, s0, w, h, &param, 11, 40); });
  same("sub", [&](int8_t* o, int* w, int* h) { cpu_sub(o, s0, s1, w, h, bytes, 11, 40); },
       [&](int8_t* o, int* w, int* h) { zorv_sub(o, s0, s1, w, h, &param, 11, 40); });
  same("mul", [&](int8_t* o, int* w, int* h) { cpu_mul(o, s0, s1, w, h, bytes, 11, 40); },
       [&](int8_t* o, int* w, int* h) { zorv_mul(o, s0, s1, w, h, &param, 11, 40); });
  same("move", [&](int8_t* o, int* w, int* h) { cpu_move(o, s0, w, h, 11, 40); },
       [&](int8_t* o, int* w, int* h) { zorv_move(o, s0, w, h, 11, 40); });
  same("init", [&](int8_t* o, int* w, int* h) { cpu_init(o, w, h, 11, 3, values, 40); },
       [&](int8_t* o, int* w, int* h) { zorv_init(o, w, h, 11, 3, values, 40); });
  same("reshape", [&](int8_t* o, int* w, int* h) { cpu_reshape(o, s0, w, h, 11, 7, 3, 40, 160); },
       [&](int8_t* o, int* w, int* h) { zorv_reshape(o, s0, w, h, 11, 7, 3, 40, 160); });
  same("transpose", [&](int8_t* o, int* w, int* h) { cpu_transpose(o, s0, w, h, 11, 40); },
       [&](int8_t* o, int* w, int* h) { zorv_transpose(o, s0, w, h, 11, 40); });
  same("split", [&](int8_t* o, int* w, int* h) { cpu_split(o, s0, w, h, 11, 2, 9, 40); },
       [&](int8_t* o, int* w, int* h) { zorv_split(o, s0, w, h, 11, 2, 9, 40); });
  same("roll", [&](int8_t* o, int* w, int* h) { cpu_roll(o, s0, w, h, 5, 3, 2, 1, 11, 40); },
       [&](int8_t* o, int* w, int* h) { zorv_roll(o, s0, w, h, 5, 3, 2, 1, 11, 40); });
  same("partition",
       [&](int8_t* o, int* w, int* h) { cpu_window_partition(o, s0, w, h, 2, 3, 11, 40); },
       [&](int8_t* o, int* w, int* h) { zorv_window_partition(o, s0, w, h, 2, 3, 11, 40); });
  same("reverse",
       [&](int8_t* o, int* w, int* h) { cpu_window_reverse(o, s0, w, h, 1, 3, 2, 11, 40); },
       [&](int8_t* o, int* w, int* h) { zorv_window_reverse(o, s0, w, h, 1, 3, 2, 11, 40); });
  // biasgen: 1 x 1 windows give one relative position; 3 heads, then 5 * 11
  // index bytes of 0.
  std::vector<int8_t> table(3 + 55, 0);
  table[0] = 5, table[1] = -6, table[2] = 7;
  int8_t* table_ptr = table.data();
  same("biasgen",
       [&](int8_t* o, int* w, int* h) { cpu_biasgen(o, w, h, table.data(), 1, 1, 2, 3, 11, 40); },
       [&](int8_t* o, int* w, int* h) { zorv_biasgen(o, w, h, &table_ptr, 1, 1, 2, 3, 11, 40); });
}

}  // namespace
