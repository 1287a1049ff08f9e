// Runs that combine several features: nine taps accumulated over three runs
// into the addend stages, edge modes on the narrowest rows, and the table
// stage fed with negative values.  Expected values come from a small model
// in 64-bit arithmetic with floor division, written independently of the
// emulator's 32-bit shifts.

#include <random>

#include "tests/emu/interface/emu_fixture.h"

using namespace kvra;
using namespace emu_test;

namespace {

class CombinationTest : public EmuTest {};

// Test-side model of the output stage (no wrapping in these ranges).
struct Rq {
  int acc_shift, acc_scale, bias_shift, bias_scale, out_scale, add_scale, clip_max, clip_min;
};

int64_t scale(int64_t v, int exponent) {
  return exponent > 7 ? floor_div(v, int64_t{1} << (exponent - 7)) : v * (int64_t{1} << (7 - exponent));
}

int64_t model_output(int64_t accumulated, int bias, const Rq& r, int addend, bool add_max) {
  const int64_t a = floor_div(accumulated + 32, 64);
  const int64_t t1 = scale(a * r.acc_scale, r.acc_shift);
  const int64_t t2 = scale(int64_t{bias} * r.bias_scale, r.bias_shift);
  int64_t q = sat8(floor_div(t1 + 2 * t2 + 128, 256));
  if (add_max)
    q = std::max(floor_div(q * r.out_scale + 32, 64), int64_t{addend});
  else
    q = floor_div(q * r.out_scale + int64_t{addend} * r.add_scale + 32, 64);
  q = std::min<int64_t>(q, r.clip_max);
  return std::max<int64_t>(q, r.clip_min);
}

std::array<int, 8> bytes_of(const Rq& r) {
  return {r.acc_shift, r.acc_scale, r.bias_shift, r.bias_scale,
          r.out_scale, r.add_scale, r.clip_max, r.clip_min};
}

// Row r of the 3x3 window (0 above, 1 centre, 2 below) and column offset dx
// of each tap, and whether it takes part at pixel x of width w.
constexpr int kRow[9] = {1, 1, 2, 2, 0, 0, 0, 1, 2};
constexpr int kCol[9] = {0, 1, 0, 1, -1, 0, 1, -1, -1};
bool present(int t, int x, int w) {
  if (x == 0 && kCol[t] < 0) return false;
  if (x == w - 1 && w > 1 && kCol[t] > 0) return false;
  return true;
}

struct AccumulationCase {
  const char* name;
  int last_mode;  // mode bits of the third run besides nine taps and accumulate
  Rq last;
  bool add_max;
};

TEST_F(CombinationTest, NineTapsAccumulatedOverThreeRunsIntoTheAddendStage) {
  const AccumulationCase cases[] = {
      // tap_op 3: taps still summed, addend combined by maximum.
      {"maximum stage", 0x300, {6, 150, 9, 77, 100, 0, 90, -100}, true},
      // The largest addend weights of the sum stage.
      {"sum stage at full scale", 0x000, {8, 255, 6, 255, 255, 255, 127, -128}, false},
  };
  constexpr int W = 9;
  const int lines[3][3] = {{0x000, 0x200, 0x400}, {0x600, 0x800, 0xA00}, {0xC00, 0xE00, 0x1000}};
  constexpr int kLA = 0x1200, kLO = 0x1400;
  for (const AccumulationCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(11);
    auto small = [&](int range) { return static_cast<int>(rng() % (2 * range + 1)) - range; };
    int8_t value[3][3][W + 1][8];  // [run][row][x][lane]
    int8_t weight[3][9][64];
    int bias[8];
    int addend[W][8];
    for (int r = 0; r < 3; ++r)
      for (int row = 0; row < 3; ++row)
        for (int x = 0; x <= W; ++x)
          for (int k = 0; k < 8; ++k) {
            value[r][row][x][k] = static_cast<int8_t>(small(20));
            emu_line_buf[8 * (lines[r][row] + x) + k] = value[r][row][x][k];
          }
    for (int r = 0; r < 3; ++r)
      for (int t = 0; t < 9; ++t)
        for (int b = 0; b < 64; ++b) weight[r][t][b] = static_cast<int8_t>(small(3));
    for (int o = 0; o < 8; ++o) bias[o] = small(100);
    for (int x = 0; x < W; ++x)
      for (int o = 0; o < 8; ++o) {
        addend[x][o] = small(120);
        emu_line_buf[8 * (kLA + x) + o] = static_cast<int8_t>(addend[x][o]);
      }

    for (int r = 0; r < 3; ++r) {
      // The first two blocks carry no bias, addend or clamp effect.
      Block block(9, r < 2 ? std::array<int, 8>{5, 64, 8, 0, 64, 0, 127, -128} : bytes_of(c.last));
      std::memcpy(block.bytes, weight[r], sizeof weight[r]);
      if (r == 2)
        for (int o = 0; o < 8; ++o) block.bias(o, bias[o]);
      block.load();
      const int mode = 0x30 | (r > 0 ? 0x40000 : 0) | (r == 2 ? c.last_mode : 0);
      ai_run(lines[r][0], lines[r][1], lines[r][2], kLA, kLO, W, mode);
    }

    for (int x = 0; x < W; ++x)
      for (int o = 0; o < 8; ++o) {
        int64_t sum = 0;
        for (int r = 0; r < 3; ++r)
          for (int t = 0; t < 9; ++t) {
            if (!present(t, x, W)) continue;
            for (int i = 0; i < 8; ++i)
              sum += value[r][kRow[t]][x + kCol[t]][i] * weight[r][t][8 * o + i];
          }
        EXPECT_EQ(acc(x, o), sum) << x << " " << o;
        const int64_t expected = model_output(sum, bias[o], c.last, addend[x][o], c.add_max);
        EXPECT_EQ(slot(kLO, x)[o], expected) << x << " " << o;
        EXPECT_EQ(out_slot(x)[o], expected) << x << " " << o;
      }
  }
}

TEST_F(CombinationTest, EdgeModesOnRowsOfOneAndTwoPixels) {
  // Nine identity taps summed: each output lane is the sum of the window's
  // present pixels in that lane.
  constexpr int kL[3] = {0x000, 0x200, 0x400};
  constexpr int kLO = 0x600;
  auto value = [](int row, int col, int lane) { return 10 * row + 3 * col + lane - 8; };
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 3; ++col) {
      Slot s;
      for (int k = 0; k < 8; ++k) s[k] = static_cast<int8_t>(value(row, col, k));
      set_slot(kL[row], col, s);
    }
  for (int edge = 0; edge < 4; ++edge)
    for (int W : {1, 2}) {
      SCOPED_TRACE(testing::Message() << "edge " << edge << " width " << W);
      for (int p = 0; p < 4; ++p) {
        set_out_slot(p, all_lanes(-99));
        set_slot(kLO, p, all_lanes(-99));
      }
      ai_run(kL[0], kL[1], kL[2], kZeroLine, kLO, W, 0x31 | (edge << 16));
      const int skip_first = (edge & 1) ? 1 : 0;
      const int skip_last = (edge & 2) ? 1 : 0;
      for (int p = 0; p < 4; ++p) {
        const int x = p + skip_first;
        const bool computed = x >= skip_first && x <= W - 1 - skip_last;
        for (int o = 0; o < 8; ++o) {
          int expected = -99;
          if (computed) {
            expected = 0;
            for (int t = 0; t < 9; ++t)
              if (present(t, x, W)) expected += value(kRow[t], x + kCol[t], o);
          }
          EXPECT_EQ(out_slot(p)[o], expected) << "p " << p << " lane " << o;
          EXPECT_EQ(slot(kLO, p)[o], expected) << "p " << p << " lane " << o;
        }
      }
    }
}

TEST_F(CombinationTest, TableStageWithNegativeIndices) {
  alignas(16) int8_t table[256];
  for (int k = 0; k < 256; ++k) table[k] = static_cast<int8_t>(k * 37 + 11);
  ai_lut_write(table);
  // Weight -64 on the diagonal negates each lane; bias -10 * o is added at
  // a quarter (bias_scale 64, right by 1, then doubled, over 256).
  const Rq rq = {5, 64, 8, 64, 64, 0, 127, -128};
  Block block(1, bytes_of(rq));
  for (int o = 0; o < 8; ++o) {
    block.weight(0, o, o, -64);
    block.bias(o, -10 * o);
  }
  block.load();
  const Slot in = {0, 1, 50, 127, -128, 90, 7, 33};
  set_slot(0x200, 0, in);
  ai_run(0, 0x200, 0x400, kZeroLine, 0x600, 1, 0x1010);
  for (int o = 0; o < 8; ++o) {
    const int64_t q = model_output(-64 * in[o], -10 * o, {5, 64, 8, 64, 64, 0, 127, -128}, 0, false);
    const int index = static_cast<int>(q < 0 ? q + 256 : q);
    EXPECT_EQ(slot(0x600, 0)[o], table[index]) << "lane " << o << " q " << q;
  }
}

}  // namespace
