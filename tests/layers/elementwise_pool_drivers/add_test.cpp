// zorv_add and zorv_add_clip against hand-worked sums and against the host
// twins cpu_add_clip (same block) and cpu_add (same add table).

#include <gtest/gtest.h>

#include <array>
#include <random>

#include "layers/accel/add.h"
#include "layers/ref/conv_ref.h"
#include "misc_fixture.h"
#include "params/add_param.h"

namespace misc_test {
namespace {

class AddTest : public DriverTest {
 protected:
  // The block of an add table with the model's clamps (127 and the byte of
  // -128).
  void build(std::array<uint8_t, 3> table, int hi = 127, int lo = 128) {
    make_add_param(table.data(), &block.ptr, hi, lo);
  }
  // One pixel of C channels: a + b through the driver.
  int add_one(int a, int b) {
    Map x(1, 1, 1), y(1, 1, 1), out(1, 1, 1);
    x.at(0, 0, 0) = static_cast<int8_t>(a);
    y.at(0, 0, 0) = static_cast<int8_t>(b);
    int w = 1, h = 1;
    zorv_add(out.data(), x.data(), y.data(), &w, &h, &block.ptr, 1, x.stride);
    return out.at(0, 0, 0);
  }
  Block block;
};

TEST_F(AddTest, PlainTableAddsAndSaturates) {
  build({0, 0, 7});
  EXPECT_EQ(add_one(100, 100), 127);
  EXPECT_EQ(add_one(-100, -100), -128);
  EXPECT_EQ(add_one(3, -5), -2);
  EXPECT_EQ(add_one(-128, 127), -1);
}

TEST_F(AddTest, HalvedSecondOperandRoundsHalfUp) {
  build({0, 1, 7});  // add_scale 32: a + (b + 1) >> 1
  EXPECT_EQ(add_one(0, 1), 1);
  EXPECT_EQ(add_one(0, -1), 0);
  EXPECT_EQ(add_one(10, 3), 12);
  EXPECT_EQ(add_one(10, -3), 9);
}

TEST_F(AddTest, HalvedSumRoundsHalfUp) {
  build({0, 0, 8});  // (32a + 32b + 32) >> 6
  EXPECT_EQ(add_one(3, 4), 4);
  EXPECT_EQ(add_one(-3, -4), -3);
  EXPECT_EQ(add_one(127, 127), 127);
}

// An out_scale of almost 4 doubles the first operand before the addend
// stage, and the run saturates that doubled value; the twin does not, so
// the two part company here by far more than one.
TEST_F(AddTest, DoubledOperandSaturatesOnTheAcceleratorOnly) {
  build({0, 0, 5});  // x = y = -2: acc_shift 5, out_scale and add_scale 127
  // Q = min(200, 127) = 127; (127*127 - 127*100 + 32) >> 6 = 3461 >> 6 = 54.
  EXPECT_EQ(add_one(100, -100), 54);
  // a = 10: Q = 20; (20*127 + 32) >> 6 = 2572 >> 6 = 40.
  EXPECT_EQ(add_one(10, 0), 40);

  Map x(1, 1, 1), y(1, 1, 1), out(1, 1, 1);
  x.at(0, 0, 0) = 100;
  y.at(0, 0, 0) = -100;
  int w = 1, h = 1;
  cpu_add_clip(out.data(), x.data(), y.data(), &w, &h, &block.ptr, 1, x.stride);
  // Twin: q = 200 unsaturated, (200*127 - 12700 + 32) / 64 = 198, clamped.
  EXPECT_EQ(out.at(0, 0, 0), 127);
}

TEST_F(AddTest, BlockClampsApply) {
  build({0, 0, 7}, 50, -20);
  EXPECT_EQ(add_one(40, 40), 50);
  EXPECT_EQ(add_one(-40, 0), -20);
  EXPECT_EQ(add_one(7, 8), 15);
}

// Sixteen channels are two groups, each transferred, run and read on its
// own: every channel of every pixel gets its own sum.
TEST_F(AddTest, TwoGroupsPerRow) {
  build({0, 0, 7});
  Map a(3, 2, 16), b(3, 2, 16), out(3, 2, 16);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      for (int c = 0; c < 16; ++c) {
        a.at(c, y, x) = static_cast<int8_t>(c + 10 * x);
        b.at(c, y, x) = static_cast<int8_t>(-50 * y + x);
      }
  int w = 3, h = 2;
  zorv_add_clip(out.data(), a.data(), b.data(), &w, &h, &block.ptr, 16, a.stride);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      for (int c = 0; c < 16; ++c)
        EXPECT_EQ(out.at(c, y, x), c + 10 * x - 50 * y + x) << c << "," << x << "," << y;
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 2);
}

TEST_F(AddTest, NoRowsLoadsTheBlockOnly) {
  build({0, 1, 7});
  Map a(4, 1, 8), b(4, 1, 8), out(4, 1, 8);
  int w = 4, h = 0;
  const auto run_mode_before = ai_pt[kvra::kRunMode];
  zorv_add(out.data(), a.data(), b.data(), &w, &h, &block.ptr, 8, a.stride);
  EXPECT_EQ(std::memcmp(emu_param, block.bytes, 80), 0);
  EXPECT_EQ(ai_pt[kvra::kRunMode], run_mode_before);
  for (std::size_t i = 0; i < out.bytes.size; ++i) ASSERT_EQ(out.data()[i], kSentinel);
}

TEST_F(AddTest, WideRowDrawsTheWidthWarningAndCarriesOn) {
  build({0, 0, 7});
  Map a(512, 1, 1), b(512, 1, 1), out(512, 1, 1);
  a.fill(1);
  b.fill(2);
  int w = 512, h = 1;
  const std::string text = stdout_of(
      [&] { zorv_add(out.data(), a.data(), b.data(), &w, &h, &block.ptr, 1, a.stride); });
  EXPECT_NE(text.find("Width(200h) is more than P_AI_LINE_BUF"), std::string::npos) << text;
  EXPECT_EQ(out.at(0, 0, 511), 3);
}

TEST_F(AddTest, MisalignedOutputIsReported) {
  build({0, 0, 7});
  Map a(4, 1, 8), b(4, 1, 8), out(8, 1, 8);
  a.fill(1);
  b.fill(1);
  int w = 4, h = 1;
  const std::string text = stdout_of([&] {
    zorv_add(out.data() + 8, a.data(), b.data(), &w, &h, &block.ptr, 8, a.stride);
  });
  EXPECT_NE(text.find("(ai_data_read) : datapt("), std::string::npos) << text;
  EXPECT_EQ(out.data()[8], 2);
}

// Random maps and random blocks over the shape grid.  The run divides by 64
// with a shift (toward minus infinity) where the twin truncates toward zero,
// so exactly the negative sums that are not multiples of 64 come out one
// lower on the accelerator.  Blocks with acc_shift 5 (which also saturate
// differently) are left to the hand-worked case above.
TEST_F(AddTest, ClipMatchesTwinOnRandomMaps) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> shift(0, 3), out_shift(4, 10), builder(0, 2);
  std::uniform_int_distribution<int> hi_pick(-10, 127), lo_pick(-128, 10);
  int lower_seen = 0;
  for (int iw = 0; iw < 7; ++iw)
    for (int ih = 0; ih < 6; ++ih) {
      const int w0 = kWidths[iw], h0 = kHeights[ih];
      const int c = kChannels[(iw + ih) % 7];
      const int hi = (iw + ih) % 3 == 0 ? 127 : hi_pick(rng);
      const int lo = (iw + ih) % 3 == 0 ? -128 : lo_pick(rng);
      do {
        const std::array<uint8_t, 3> table = {static_cast<uint8_t>(shift(rng)),
                                              static_cast<uint8_t>(shift(rng)),
                                              static_cast<uint8_t>(out_shift(rng))};
        const int kind = builder(rng);
        if (kind == 0) make_add_param(table.data(), &block.ptr, hi, lo);
        if (kind == 1) make_add_swap_param(table.data(), &block.ptr, hi, lo);
        if (kind == 2) make_sub_param(table.data(), &block.ptr, hi, lo);
      } while (block.bytes[72] != 6);
      const int k_scale = static_cast<uint8_t>(block.bytes[76]);
      const int l_scale = static_cast<uint8_t>(block.bytes[77]);

      Map a(w0, h0, c), b(w0, h0, c), out(w0, h0, c), twin(w0, h0, c);
      a.randomise(rng);
      b.randomise(rng);
      int w = w0, h = h0;
      const std::string text = stdout_of([&] {
        zorv_add_clip(out.data(), a.data(), b.data(), &w, &h, &block.ptr, c, a.stride);
      });
      EXPECT_EQ(text, "") << w0 << "x" << h0 << "x" << c;
      cpu_add_clip(twin.data(), a.data(), b.data(), &w, &h, &block.ptr, c, a.stride);
      for (int y = 0; y < h0; ++y)
        for (int x = 0; x < w0; ++x)
          for (int k = 0; k < c; ++k) {
            const int v = k_scale * a.at(k, y, x) + l_scale * b.at(k, y, x) + 32;
            const int got = out.at(k, y, x), ref = twin.at(k, y, x);
            // The accelerator's value by the engine's arithmetic.
            const int engine = std::max(std::min(floor_div(v, 64), hi), lo);
            ASSERT_EQ(got, engine) << w0 << "x" << h0 << "x" << c << " at " << x << "," << y;
            if (v < 0 && v % 64 != 0) {
              ASSERT_TRUE(got == ref || got == ref - 1) << got << " vs " << ref;
              lower_seen += got == ref - 1;
            } else {
              ASSERT_EQ(got, ref) << w0 << "x" << h0 << "x" << c << " at " << x << "," << y;
            }
          }
    }
  EXPECT_GT(lower_seen, 0);
}

// zorv_add against cpu_add for add tables whose one shift n drops the low
// bits of one term: the run rounds that term half up where the twin's shift
// floors, so the driver is one above exactly where bit n - 1 of the shifted
// term is set (and the twin is not already at 127).  zorv_add and
// zorv_add_clip give identical maps.
TEST_F(AddTest, AddMatchesTwinOnRandomMaps) {
  std::mt19937 rng(55);
  struct Case {
    std::array<uint8_t, 3> table;
    int term;  // 0: a shifted, 1: b shifted, 2: a + b shifted, -1: none
    int n;
  };
  const Case cases[] = {{{0, 0, 7}, -1, 0}, {{0, 1, 7}, 1, 1}, {{1, 0, 7}, 0, 1},
                        {{0, 0, 8}, 2, 1},  {{0, 2, 7}, 1, 2}, {{3, 0, 7}, 0, 3},
                        {{0, 0, 9}, 2, 2}};
  int higher_seen = 0;
  for (int iw = 0; iw < 7; ++iw)
    for (int ih = 0; ih < 6; ++ih) {
      const Case& cs = cases[(iw * 6 + ih) % 7];
      const int w0 = kWidths[iw], h0 = kHeights[ih];
      const int c = kChannels[(iw + 2 * ih + 3) % 7];
      make_add_param(cs.table.data(), &block.ptr, 127, 128);
      Map a(w0, h0, c), b(w0, h0, c), out(w0, h0, c), out2(w0, h0, c), twin(w0, h0, c);
      a.randomise(rng);
      b.randomise(rng);
      int w = w0, h = h0;
      const std::string text = stdout_of([&] {
        zorv_add(out.data(), a.data(), b.data(), &w, &h, &block.ptr, c, a.stride);
        zorv_add_clip(out2.data(), a.data(), b.data(), &w, &h, &block.ptr, c, a.stride);
      });
      EXPECT_EQ(text, "");
      ASSERT_EQ(std::memcmp(out.data(), out2.data(), out.bytes.size), 0);
      const auto t = reinterpret_cast<const int8_t*>(cs.table.data());
      cpu_add(twin.data(), a.data(), b.data(), &w, &h, t, c, a.stride);
      for (int y = 0; y < h0; ++y)
        for (int x = 0; x < w0; ++x)
          for (int k = 0; k < c; ++k) {
            const int va = a.at(k, y, x), vb = b.at(k, y, x);
            const int term = cs.term == 0 ? va : cs.term == 1 ? vb : va + vb;
            const int got = out.at(k, y, x), ref = twin.at(k, y, x);
            // The twin's sum before it saturates, with s2 >= 7.
            const int raw = ((va >> cs.table[0]) + (vb >> cs.table[1])) >> (cs.table[2] - 7);
            ASSERT_EQ(ref, std::clamp(raw, -128, 127));
            const bool round_up = cs.term >= 0 && ((term >> (cs.n - 1)) & 1) != 0;
            const int expected = std::clamp(raw + (round_up ? 1 : 0), -128, 127);
            ASSERT_EQ(got, expected) << "table " << int(cs.table[0]) << "," << int(cs.table[1])
                                     << "," << int(cs.table[2]) << " a=" << va << " b=" << vb;
            higher_seen += got != ref;
          }
    }
  EXPECT_GT(higher_seen, 0);
}

}  // namespace
}  // namespace misc_test
