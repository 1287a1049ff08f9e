// The run engine stage by stage: lane product and rounding, requantisation
// numbers and shift distances, addend stages, table, clamps, tap geometry,
// edge modes, accumulation and what the output buffer receives.

#include "tests/emu/interface/emu_fixture.h"

using namespace kvra;
using namespace emu_test;

namespace {

class RunEngineTest : public EmuTest {};

constexpr int kL0 = 0x000, kL1 = 0x200, kL2 = 0x400, kLA = 0x600, kLO = 0x800;

// One pixel, one tap from the loaded block: lane 0 of L1 times weight w from
// input lane 0 to output lane 0, bias b on lane 0, addend A on lane 0.
struct StageCase {
  const char* name;
  int s, w, b;
  std::array<int, 8> rq;
  int addend;
  int mode;
  int expected;
};

TEST_F(RunEngineTest, RequantisationAndAddendNumbers) {
  const StageCase cases[] = {
      // v = 640, a = 10, t1 = 2560, t2 = 300 >> 1 = 150, q = 2988 >> 8 = 11.
      {"bias term", 10, 64, 3, {5, 64, 8, 100, 64, 0, 127, -128}, 0, 0x10, 11},
      // t1 = 2000 >> 2 = 500, q = 628 >> 8 = 2, addend (256 + 32) >> 6 = 4.
      {"right shift and out_scale", 10, 64, 0, {9, 200, 8, 0, 128, 0, 127, -128}, 0, 0x10, 4},
      // a = -608 >> 6 = -10, q = (-2550 - 65280 + 128) >> 8 = -265 -> -128.
      {"negative saturates", -10, 64, -128, {7, 255, 7, 255, 64, 0, 127, -128}, 0, 0x10, -128},
      // a = 11, 11 << 31 wraps to INT_MIN, q saturates low.
      {"left shift 31 wraps", 11, 64, 0, {-24, 1, 8, 0, 64, 0, 127, -128}, 0, 0x10, -128},
      // 704 << 32 is 0 modulo 2^32.
      {"left shift 32 gives 0", 11, 64, 0, {-25, 64, 8, 0, 64, 0, 127, -128}, 0, 0x10, 0},
      {"left shift 135 gives 0", 10, 64, 0, {-128, 255, 8, 0, 64, 0, 127, -128}, 0, 0x10, 0},
      // a = -127; bias 200 >> 32 = 0, so q = 1 >> 8 = 0.
      {"right shift 32 of a positive", -127, 64, 1, {7, 1, 39, 200, 64, 0, 127, -128}, 0, 0x10, 0},
      // bias -200 >> 32 = -1, q = (-127 - 2 + 128) >> 8 = -1.
      {"right shift 32 of a negative", -127, 64, -1, {7, 1, 39, 200, 64, 0, 127, -128}, 0, 0x10, -1},
      {"right shift 120 of a negative", -127, 64, -1, {7, 1, 127, 200, 64, 0, 127, -128}, 0, 0x10, -1},
      // Sum stage: (q * out_scale + A * add_scale + 32) >> 6.
      {"sum stage", 10, 64, 0, {5, 64, 8, 0, 64, 64, 127, -128}, 20, 0x10, 30},
      {"sum stage half weight", 10, 64, 0, {5, 64, 8, 0, 64, 32, 127, -128}, 20, 0x10, 20},
      {"sum stage rounds down", -10, 64, 0, {5, 64, 8, 0, 64, 32, 127, -128}, -22, 0x10, -21},
      {"sum stage then clamp", 127, 64, 0, {5, 64, 8, 0, 255, 255, 127, -128}, 127, 0x10, 127},
      // Maximum stage, selected by bit 9 (tap_op 2 or 3) or bit 11.
      {"max stage takes the addend", 5, 64, 0, {5, 64, 8, 0, 64, 64, 127, -128}, 20, 0x210, 20},
      {"max stage with tap_op 3", 5, 64, 0, {5, 64, 8, 0, 128, 0, 127, -128}, -128, 0x310, 10},
      {"max stage by lane_op 2", 5, 64, 0, {5, 64, 8, 0, 64, 0, 127, -128}, -20, 0x810, 5},
      {"max stage keeps q over -128", -7, 64, 0, {5, 64, 8, 0, 64, 0, 127, -128}, -128, 0x210, -7},
      // Clamps: upper first, then lower.
      {"clip_max", 100, 64, 0, {5, 64, 8, 0, 64, 0, 50, -20}, 0, 0x10, 50},
      {"clip_min", -100, 64, 0, {5, 64, 8, 0, 64, 0, 50, -20}, 0, 0x10, -20},
      {"crossed bounds give clip_min", 0, 64, 0, {5, 64, 8, 0, 64, 0, -10, 10}, 0, 0x10, 10},
  };
  for (const StageCase& c : cases) {
    Block block(1, c.rq);
    block.weight(0, 0, 0, c.w);
    block.bias(0, c.b);
    block.load();
    set_slot(kL1, 0, {static_cast<int8_t>(c.s), 0, 0, 0, 0, 0, 0, 0});
    set_slot(kLA, 0, {static_cast<int8_t>(c.addend), 0, 0, 0, 0, 0, 0, 0});
    ai_run(kL0, kL1, kL2, kLA, kLO, 1, c.mode);
    EXPECT_EQ(slot(kLO, 0)[0], c.expected) << c.name;
    EXPECT_EQ(out_slot(0)[0], c.expected) << c.name;
  }
}

TEST_F(RunEngineTest, LaneProductAndRounding) {
  struct Case { int l0, l1, mode, expected; };
  const Case cases[] = {
      {100, 100, 0x2011, 127},  // v = 10000, a = 10032 >> 6 = 156
      {-5, 7, 0x2011, -1},      // (-35 + 32) >> 6
      {-5, 7, 0x6011, -2},      // (-35 + 8) >> 4
      {-5, 7, 0xA011, -9},      // (-35 + 2) >> 2
      {-5, 7, 0xE011, -9},      // acc_round 3 is 2
      {12, 12, 0x6011, 9},      // (144 + 8) >> 4
      {-128, -128, 0x2011, 127},
      {-128, 127, 0xA011, -128},
      // lane_op 2 overrides mul: max(-128, 64 * 7, 0, ...) = 448, a = 7.
      {3, 7, 0x2811, 7},
  };
  for (const Case& c : cases) {
    set_slot(kL0, 0, all_lanes(c.l0));
    set_slot(kL1, 0, all_lanes(c.l1));
    ai_run(kL0, kL1, kL2, kZeroLine, kLO, 1, c.mode);
    EXPECT_EQ(slot(kLO, 0), all_lanes(c.expected)) << c.l0 << " * " << c.l1 << " mode " << std::hex << c.mode;
  }
}

TEST_F(RunEngineTest, LaneMaximumHasAFloorTapMaximumHasNone) {
  Block block(1);
  for (int o = 0; o < 8; ++o)
    for (int i = 0; i < 8; ++i) block.weight(0, o, i, -64);  // every K(i) = -640
  block.load();
  set_slot(kL1, 0, all_lanes(10));
  // Both modes select the maximum addend stage: the -128 line keeps q.
  ai_run(kL0, kL1, kL2, kMinLine, kLO, 1, 0x810);  // lane max: max(-128, -640...) = -128
  EXPECT_EQ(slot(kLO, 0), all_lanes(-2));          // (-128 + 32) >> 6 = -2
  ai_run(kL0, kL1, kL2, kMinLine, kLO, 1, 0x210);  // tap max of one tap, lanes summed
  EXPECT_EQ(slot(kLO, 0), all_lanes(-80));          // 8 * -640 = -5120 -> -80

  // Nine taps, identity, tap max: the largest product even if negative.
  for (int line : {kL0, kL1, kL2})
    for (int x = 0; x < 3; ++x) set_slot(line, x, all_lanes(-(line / 0x200 + 1) * 10 - x));
  ai_run(kL0, kL1, kL2, kMinLine, kLO, 3, 0x231);
  // Pixel 1: all nine taps; the largest of the lane values is L0[0] = -10.
  // 64 * -10 = -640 -> -10; the maximum addend stage with -128 keeps it.
  EXPECT_EQ(slot(kLO, 1), all_lanes(-10));
}

TEST_F(RunEngineTest, TableStage) {
  alignas(16) int8_t table[256];
  for (int k = 0; k < 256; ++k) table[k] = static_cast<int8_t>(k ^ 0x80);
  ai_lut_write(table);
  const Slot in = {0, -1, -128, 127, 5, -5, 64, -64};
  set_slot(kL1, 0, in);
  ai_run(kL0, kL1, kL2, kZeroLine, kLO, 1, 0x1011);
  for (int o = 0; o < 8; ++o) {
    const int index = in[o] < 0 ? in[o] + 256 : in[o];
    EXPECT_EQ(slot(kLO, 0)[o], static_cast<int8_t>(index ^ 0x80)) << o;
  }

  // out_scale 255 pushes q past the table: 127 -> 506, -128 -> -510; the
  // index is the low 8 bits (250 and 2).
  Block block(1, {5, 64, 8, 0, 255, 0, 127, -128});
  block.weight(0, 0, 0, 64);
  block.weight(0, 1, 1, 64);
  block.load();
  set_slot(kL1, 0, {127, -128, 0, 0, 0, 0, 0, 0});
  ai_run(kL0, kL1, kL2, kZeroLine, kLO, 1, 0x1010);
  EXPECT_EQ(slot(kLO, 0)[0], static_cast<int8_t>(250 ^ 0x80));
  EXPECT_EQ(slot(kLO, 0)[1], static_cast<int8_t>(2 ^ 0x80));

  // The clamps come after the table.
  for (int k = 0; k < 256; ++k) table[k] = 100;
  ai_lut_write(table);
  Block clipped(1, {5, 64, 8, 0, 64, 0, 50, -128});
  clipped.load();
  ai_run(kL0, kL1, kL2, kZeroLine, kLO, 1, 0x1010);
  EXPECT_EQ(slot(kLO, 0), all_lanes(50));
}

// Pixel c of line r holds 10 * (r + 1) + c + 1 in lane 0.
int geometry_value(int r, int c) { return 10 * (r + 1) + c + 1; }

void fill_geometry_lines(int width) {
  const int lines[3] = {kL0, kL1, kL2};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c <= width; ++c) {  // one slot past the row as well
      Slot s{};
      s[0] = static_cast<int8_t>(geometry_value(r, c));
      EmuTest::set_slot(lines[r], c, s);
    }
}

TEST_F(RunEngineTest, TapGeometryOfNineTaps) {
  // Tap t reads line kLine[t] at x + kDx[t]: rows above (0), centre (1),
  // below (2).
  constexpr int kLine[9] = {1, 1, 2, 2, 0, 0, 0, 1, 2};
  constexpr int kDx[9] = {0, 1, 0, 1, -1, 0, 1, -1, -1};
  constexpr int W = 4;
  fill_geometry_lines(W);
  for (int t = 0; t < 9; ++t) {
    Block block(9);
    block.weight(t, 0, 0, 64);
    block.load();
    ai_run(kL0, kL1, kL2, kZeroLine, kLO, W, 0x30);
    for (int x = 0; x < W; ++x) {
      const bool left_out = (x == 0 && kDx[t] < 0) || (x == W - 1 && kDx[t] > 0);
      const int expected = left_out ? 0 : geometry_value(kLine[t], x + kDx[t]);
      EXPECT_EQ(slot(kLO, x)[0], expected) << "tap " << t << " x " << x;
    }
  }
}

TEST_F(RunEngineTest, TapGeometryOfFourTaps) {
  constexpr int kLine[4] = {1, 1, 2, 2};
  constexpr int kDx[4] = {0, 1, 0, 1};
  for (int W : {1, 3}) {
    fill_geometry_lines(W);
    for (int t = 0; t < 4; ++t) {
      Block block(4);
      block.weight(t, 0, 0, 64);
      block.load();
      ai_run(kL0, kL1, kL2, kZeroLine, kLO, W, 0x20);
      for (int x = 0; x < W; ++x) {
        const bool left_out = x == W - 1 && kDx[t] > 0;  // also for W = 1
        const int expected = left_out ? 0 : geometry_value(kLine[t], x + kDx[t]);
        EXPECT_EQ(slot(kLO, x)[0], expected) << "W " << W << " tap " << t << " x " << x;
      }
    }
  }
}

TEST_F(RunEngineTest, NineTapsOfWidthOneReadOnePastTheRow) {
  fill_geometry_lines(1);
  for (int t : {1, 3, 6}) {
    Block block(9);
    block.weight(t, 0, 0, 64);
    block.load();
    ai_run(kL0, kL1, kL2, kZeroLine, kLO, 1, 0x30);
    const int line = t == 1 ? 1 : t == 3 ? 2 : 0;
    EXPECT_EQ(slot(kLO, 0)[0], geometry_value(line, 1)) << "tap " << t;
  }
}

TEST_F(RunEngineTest, KernelWeightsMixLanes) {
  // One tap: output lane o = sum over i of L1[i] * w[8o + i] / 64.
  Block block(1);
  for (int o = 0; o < 8; ++o)
    for (int i = 0; i < 8; ++i) block.weight(0, o, i, (o == 7 - i) ? 64 : (o == i ? 32 : 0));
  block.load();
  set_slot(kL1, 0, {2, 4, 6, 8, 10, 12, 14, 16});
  ai_run(kL0, kL1, kL2, kZeroLine, kLO, 1, 0x10);
  // o: L1[7 - o] + L1[o] / 2.
  EXPECT_EQ(slot(kLO, 0), (Slot{17, 16, 15, 14, 13, 12, 11, 10}));
}

TEST_F(RunEngineTest, EdgeModeThreeShiftsTheOutputLeft) {
  for (int x = 0; x < 10; ++x) set_slot(kL1, x, all_lanes(x + 1));
  for (int p = 0; p < 12; ++p) {
    set_slot(kLO, p, all_lanes(-50));
    set_out_slot(p, all_lanes(-60));
  }
  for (int x = 0; x < 12; ++x)
    for (int k = 0; k < 8; ++k) emu_line_acc[8 * x + k] = -70;
  ai_run(kL0, kL1, kL2, kZeroLine, kLO, 10, 0x30011);
  for (int p = 0; p < 8; ++p) {
    EXPECT_EQ(slot(kLO, p), all_lanes(p + 2)) << p;
    EXPECT_EQ(out_slot(p), all_lanes(p + 2)) << p;
  }
  for (int p = 8; p < 12; ++p) {
    EXPECT_EQ(slot(kLO, p), all_lanes(-50)) << p;
    EXPECT_EQ(out_slot(p), all_lanes(-60)) << p;
  }
  EXPECT_EQ(acc(0, 0), -70);
  for (int x = 1; x <= 8; ++x) EXPECT_EQ(acc(x, 3), 64 * (x + 1)) << x;
  EXPECT_EQ(acc(9, 0), -70);
}

TEST_F(RunEngineTest, EdgeModesChooseThePixels) {
  struct Case { int edge, first_x, last_x, shift; };
  const Case cases[] = {{0, 0, 5, 0}, {1, 1, 5, 1}, {2, 0, 4, 0}, {3, 1, 4, 1}};
  constexpr int W = 6;
  for (const Case& c : cases) {
    for (int x = 0; x < W; ++x) set_slot(kL1, x, all_lanes(x + 1));
    for (int p = 0; p < 8; ++p) set_out_slot(p, all_lanes(-60));
    ai_run(kL0, kL1, kL2, kZeroLine, kLO, W, 0x11 | (c.edge << 16));
    for (int p = 0; p < 8; ++p) {
      const int x = p + c.shift;
      const bool written = x >= c.first_x && x <= c.last_x;
      EXPECT_EQ(out_slot(p), all_lanes(written ? x + 1 : -60)) << "edge " << c.edge << " p " << p;
    }
  }
}

TEST_F(RunEngineTest, AccumulationAddsToTheEarlierRuns) {
  set_slot(kL1, 0, all_lanes(10));
  set_slot(kL1, 1, all_lanes(-30));
  ai_run(kL0, kL1, kL2, kZeroLine, kLO, 2, 0x11);           // acc = 640, -1920
  ai_run(kL0, kL1, kL2, kZeroLine, kLO, 2, 0x11 | 0x40000);  // acc = 1280, -3840
  EXPECT_EQ(acc(0, 0), 1280);
  EXPECT_EQ(acc(1, 7), -3840);
  EXPECT_EQ(slot(kLO, 0), all_lanes(20));
  EXPECT_EQ(slot(kLO, 1), all_lanes(-60));
  ai_run(kL0, kL1, kL2, kZeroLine, kLO, 2, 0x11);  // without accumulate: restart
  EXPECT_EQ(acc(0, 0), 640);
  EXPECT_EQ(slot(kLO, 0), all_lanes(10));
}

TEST_F(RunEngineTest, DiscardOutputStillFillsTheOutputBuffer) {
  for (int x = 0; x < 4; ++x) set_slot(kL1, x, all_lanes(x - 2));
  for (int out : {kZeroLine, kMinLine, 0x40000, 0x7FFFFFFF}) {
    std::memset(emu_out_buf, 0, 64);
    std::memset(emu_line_none, 0, 64);
    stdout_of([&] { ai_run(kL0, kL1, kL2, kZeroLine, out, 4, 0x11); });
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(out_slot(x), all_lanes(x - 2)) << std::hex << out;
      EXPECT_EQ(std::memcmp(emu_line_none + 8 * x, slot(kL1, x).data(), 8), 0) << std::hex << out;
    }
  }
  EXPECT_EQ(emu_line_zero[0], 0);
  EXPECT_EQ(emu_line_min[0], -128);
}

}  // namespace
