// The fast engine against the reference engine: randomised runs over every
// Run_mode field, every edge mode, widths 1 to 512 and hostile ones, random
// blocks (dense, sparse, diagonal, 1x1 tiles, extremes) and tables,
// accumulation chains, ai_run_continue sequences, overlapping output lines
// and random line positions.  Each run starts from one saved state, runs once
// per engine (the fast one on every instruction set the CPU runs),
// and every memory a run could change is compared byte for byte, with the
// messages printed.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "emu/fast_engine.h"
#include "emu/fast_kernels.h"
#include "emu/kvra_emu.h"
#include "tests/isa_sets.h"

using namespace kvra;

namespace {

constexpr std::size_t kStatBytes = 48 * 8;
constexpr std::size_t kAccBytes = kAccPositions * 8 * sizeof(int32_t);

// Every memory a run reads or writes, saved whole.
struct State {
  std::vector<int8_t> line = std::vector<int8_t>(kLineBytes);
  std::vector<int8_t> none = std::vector<int8_t>(kLineBytes);
  std::vector<int8_t> acc = std::vector<int8_t>(kAccBytes);
  std::vector<int8_t> out = std::vector<int8_t>(kOutBytes);
  std::vector<int8_t> stats = std::vector<int8_t>(kStatBytes);
  std::vector<int8_t> param = std::vector<int8_t>(kRunParamBytes);

  struct Part {
    const char* name;
    int8_t* live;
    std::vector<int8_t>* copy;
  };
  std::vector<Part> parts() {
    return {{"line memory", emu_line_buf, &line},
            {"discard line", emu_line_none, &none},
            {"accumulator", reinterpret_cast<int8_t*>(emu_line_acc), &acc},
            {"output buffer", emu_out_buf, &out},
            {"statistics", emu_stat8, &stats},
            {"run_param", run_param, &param}};
  }
  void save() {
    for (Part& p : parts()) std::memcpy(p.copy->data(), p.live, p.copy->size());
  }
  void restore() {
    for (Part& p : parts()) std::memcpy(p.live, p.copy->data(), p.copy->size());
  }
};

// The first difference between two saved states, or "".
std::string difference(State& a, State& b) {
  auto pa = a.parts();
  auto pb = b.parts();
  for (std::size_t k = 0; k < pa.size(); ++k) {
    const std::vector<int8_t>& x = *pa[k].copy;
    const std::vector<int8_t>& y = *pb[k].copy;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (x[i] != y[i])
        return std::string(pa[k].name) + " byte " + std::to_string(i) + ": reference " +
               std::to_string(x[i]) + ", fast " + std::to_string(y[i]);
  }
  return "";
}

struct RunCall {
  int b0, b1, b2, add, out, width, mode;
  bool carry_on;
};

std::string describe(const RunCall& r) {
  char text[200];
  std::snprintf(text, sizeof text, "ai_run%s(%X, %X, %X, %X, %X, %d, %X)",
                r.carry_on ? "_continue" : "", r.b0, r.b1, r.b2, r.add, r.out, r.width, r.mode);
  return text;
}

void start(const RunCall& r) {
  if (r.carry_on)
    ai_run_continue(r.b0, r.b1, r.b2, r.add, r.out, r.width, r.mode);
  else
    ai_run(r.b0, r.b1, r.b2, r.add, r.out, r.width, r.mode);
}

// Runs the sequence on one engine and returns its messages.
std::string run_sequence(const std::vector<RunCall>& runs, RunEngine engine, Isa isa) {
  const RunEngine saved_engine = run_engine;
  const isa_test::UseIsa use(isa);
  run_engine = engine;
  testing::internal::CaptureStdout();
  for (const RunCall& r : runs) start(r);
  std::fflush(stdout);
  std::string printed = testing::internal::GetCapturedStdout();
  run_engine = saved_engine;
  return printed;
}

class FastEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ai_init(), 0);
    std::mt19937 fill(7);
    for (std::size_t i = 0; i < kLineBytes; ++i) emu_line_buf[i] = static_cast<int8_t>(fill());
    for (std::size_t i = 0; i < kLineBytes; ++i) emu_line_none[i] = static_cast<int8_t>(fill());
    for (int i = 0; i < kAccPositions * 8; ++i) emu_line_acc[i] = static_cast<int32_t>(fill());
    for (std::size_t i = 0; i < kOutBytes; ++i) emu_out_buf[i] = static_cast<int8_t>(fill());
    for (std::size_t i = 0; i < kStatBytes; ++i) emu_stat8[i] = static_cast<int8_t>(fill());
    for (std::size_t i = 0; i < kRunParamBytes; ++i) run_param[i] = static_cast<int8_t>(fill());
  }

  // Runs the sequence on every engine from the current state, compares, and
  // leaves the reference engine's result in place for the next case.
  void expect_same(const std::vector<RunCall>& runs, const std::string& what) {
    start_state_.save();
    const std::string ref_text = run_sequence(runs, RunEngine::reference, Isa::portable);
    reference_.save();
    for (const Isa isa : isa_test::sets()) {
      start_state_.restore();
      const std::string fast_text = run_sequence(runs, RunEngine::fast, isa);
      fast_.save();
      const std::string diff = difference(reference_, fast_);
      EXPECT_EQ(diff, "") << what << " (" << isa_test::label(isa) << ")";
      EXPECT_EQ(ref_text, fast_text) << what;
      if (!diff.empty()) ++failures_;
    }
    reference_.restore();
  }

  State start_state_, reference_, fast_;
  int failures_ = 0;
};

// ---------------------------------------------------------------------------
// Random cases

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  int below(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  int8_t byte() { return static_cast<int8_t>(rng_()); }

  // Operand registers: bank starts, any slot, the constant lines, rows that
  // end past slot 0x7FFF, and values naming no memory.
  int operand_line() {
    static constexpr int kHostile[] = {-1, -512, 0x8000, 0xFFFFF, 0x100002, INT_MAX, INT_MIN};
    switch (below(12)) {
      case 0: return kZeroLine;
      case 1: return kMinLine;
      case 2: return below(kLineSlots);
      case 3: return kLineSlots - 1 - below(600);
      case 4: return kHostile[below(7)];
      default: return 512 * below(64) + (below(4) == 0 ? 128 * below(4) : 0);
    }
  }

  // A register value moved by d, wrapping as 32-bit registers do.
  static int near(int v, int d) {
    return static_cast<int>(static_cast<uint32_t>(v) + static_cast<uint32_t>(d));
  }

  // Output registers: the discard values, a line of its own, a line at or
  // near an operand (overlaps), rows past the end, values naming no memory.
  int output_line(const RunCall& r) {
    static constexpr int kHostile[] = {-1, 0x8000, 0x3FFFF, 0x40000, INT_MAX, INT_MIN};
    const int operands[4] = {r.b0, r.b1, r.b2, r.add};
    switch (below(12)) {
      case 0:
      case 1:
      case 2: return kZeroLine;
      case 3: return operands[below(4)];
      case 4: return near(operands[below(4)], below(5) - 2);
      case 5: return near(operands[below(4)], below(1024) - 512);
      case 6: return kLineSlots - 1 - below(600);
      case 7: return kHostile[below(6)];
      default: return 512 * below(64);
    }
  }

  int width() {
    static constexpr int kHostile[] = {0, -1, -512, 513, 600, 4096, 0x8000, INT_MAX, INT_MIN};
    switch (below(16)) {
      case 0: return kHostile[below(9)];
      case 1: return 1 + below(3);
      case 2: return 512;
      case 3: return 511;
      default: return 1 + below(512);
    }
  }

  int mode() {
    static constexpr int kShapes[] = {0x10,  0x11,  0x13,  0x30,  0x00,   0x20,   0x21,  0x23,
                                      0x31,  0x33,  0x1010, 0x1011, 0x2011, 0x2010, 0x201, 0x231,
                                      0x221, 0x831, 0x811, 0x230, 0x830,  0xA30,  0x2831, 0x2230};
    if (below(4) == 0) return static_cast<int>(rng_() & 0x7FFFF);  // any field, any value
    int m = kShapes[below(static_cast<int>(std::size(kShapes)))];
    m |= below(4) << 16;                     // edge
    if (below(3) == 0) m |= 1 << 18;         // accumulate
    if (below(4) == 0) m |= 1 << 12;         // table
    if (below(4) == 0) m |= below(4) << 14;  // rounding
    return m;
  }

  // A parameter block, 768 bytes, shaped for a form of `taps` taps.
  void block(int8_t* b, int tap_count) {
    for (int i = 0; i < kBlockBytes; ++i) b[i] = byte();
    const int weights = 64 * 9;
    switch (below(9)) {
      case 0: break;  // dense, any value
      case 1:
        for (int i = 0; i < weights; ++i) b[i] = static_cast<int8_t>(below(17) - 8);
        break;
      case 2:  // diagonal
        for (int i = 0; i < weights; ++i)
          if ((i % 64) / 8 != i % 8) b[i] = 0;
        break;
      case 3:  // a 1x1 tile: taps 5, 0 and 2
        for (int i = 0; i < weights; ++i)
          if (i / 64 != 5 && i / 64 != 0 && i / 64 != 2) b[i] = 0;
        break;
      case 4: {  // some taps and some output lanes without weights
        const int taps_off = below(512), lanes_off = below(256);
        for (int i = 0; i < weights; ++i)
          if (((taps_off >> (i / 64)) & 1) || ((lanes_off >> ((i % 64) / 8)) & 1)) b[i] = 0;
        break;
      }
      case 5:  // extremes: the largest sums and products
        for (int i = 0; i < weights; ++i) b[i] = below(2) ? int8_t{-128} : int8_t{127};
        break;
      case 6:  // identity-like, some taps empty
        for (int i = 0; i < weights; ++i)
          b[i] = ((i % 64) / 8 == i % 8 && below(3) != 0) ? int8_t{64} : int8_t{0};
        break;
      case 7: {  // the same diagonal weights on some taps, the others empty (pooling)
        const int taps_on = below(512);
        int8_t lane_weight[8];
        for (int8_t& w : lane_weight) w = static_cast<int8_t>(below(5) == 0 ? below(3) - 1 : 1 + below(127));
        for (int i = 0; i < weights; ++i) {
          const bool on = ((taps_on >> (i / 64)) & 1) && (i % 64) / 8 == i % 8;
          b[i] = on ? lane_weight[i % 8] : int8_t{0};
        }
        break;
      }
      default:  // all zero
        for (int i = 0; i < weights; ++i) b[i] = 0;
        break;
    }
    int8_t* rq = b + 64 * tap_count + 8;
    if (below(2) == 0) {
      // Usual requantisation bytes, with some fields drawn at random.
      const int8_t usual[8] = {static_cast<int8_t>(5 + below(8)), byte(),
                               static_cast<int8_t>(6 + below(8)), byte(),
                               below(2) ? int8_t{64} : byte(), below(2) ? int8_t{0} : byte(),
                               below(2) ? int8_t{127} : byte(), below(2) ? int8_t{-128} : byte()};
      std::memcpy(rq, usual, 8);
    } else if (below(4) == 0) {
      // Shift exponents that shift by 32 or more.
      rq[0] = below(2) ? static_cast<int8_t>(-25 - below(100)) : static_cast<int8_t>(39 + below(80));
      rq[2] = below(2) ? static_cast<int8_t>(-25 - below(100)) : static_cast<int8_t>(39 + below(80));
    }
  }

  // A few lines of extreme values, so that saturation and wrapping are met.
  void extreme_lines() {
    for (int k = below(3); k > 0; --k) {
      const int line = 512 * below(64);
      const int8_t v = below(2) ? int8_t{-128} : int8_t{127};
      for (int i = 0; i < 8 * 512; ++i) emu_line_buf[8 * line + i] = below(4) ? v : byte();
    }
  }

  void table() {
    for (int i = 0; i < kLutBytes; ++i) emu_lut[i] = byte();
  }

  RunCall run() {
    RunCall r{};
    r.b0 = operand_line();
    r.b1 = operand_line();
    r.b2 = operand_line();
    r.add = operand_line();
    r.out = output_line(r);
    r.width = width();
    r.mode = mode();
    r.carry_on = below(8) == 0;
    return r;
  }

  // A run of the shapes a convolution chain uses: three lines of one tile,
  // the discard line as output, accumulation after the first.
  RunCall chain_run(int first_line, int width, int mode, bool accumulate) {
    RunCall r{};
    r.b0 = first_line;
    r.b1 = first_line + 512;
    r.b2 = first_line + 1024;
    r.add = below(3) == 0 ? 512 * below(64) : kZeroLine;
    r.out = below(4) == 0 ? 0x7000 : kZeroLine;
    r.width = width;
    r.mode = mode | (accumulate ? 1 << 18 : 0);
    r.carry_on = false;
    return r;
  }

 private:
  std::mt19937 rng_;
};

int taps_of(int mode) { return tap_count_of((mode >> 4) & 3); }

TEST_F(FastEngineTest, RandomRunsMatchTheReference) {
  Generator g(20240601);
  for (int c = 0; c < 1500 && failures_ < 5; ++c) {
    const RunCall r = g.run();
    g.block(emu_param, taps_of(r.mode));
    if (g.below(4) == 0) g.table();
    if (g.below(8) == 0) g.extreme_lines();
    expect_same({r}, "case " + std::to_string(c) + ": " + describe(r));
  }
}

// Chains over the tiles of one output group: the first run stores into the
// accumulator, the later ones add to it, each with its own block; the last
// applies the full output stage.
TEST_F(FastEngineTest, AccumulationChainsMatchTheReference) {
  Generator g(77);
  for (int c = 0; c < 150 && failures_ < 5; ++c) {
    const int width = g.below(10) == 0 ? 1 + g.below(3) : 1 + g.below(512);
    const int mode = (g.below(3) == 0 ? 0x20 : 0x30) | (g.below(4) << 16);
    const int length = 2 + g.below(4);
    // Each run loads its own block before it starts, as the drivers do; the
    // sequence is compared link by link.
    for (int k = 0; k < length; ++k) {
      const RunCall r = g.chain_run(512 * 3 * g.below(20), width, mode, k > 0);
      g.block(emu_param, taps_of(r.mode));
      expect_same({r}, "chain " + std::to_string(c) + " link " + std::to_string(k) + ": " +
                           describe(r));
    }
  }
}

// Statistics carried on over several rows, on both engines in one sequence.
TEST_F(FastEngineTest, ContinuedStatisticsMatchTheReference) {
  Generator g(5);
  for (int c = 0; c < 100 && failures_ < 5; ++c) {
    std::vector<RunCall> rows;
    const int line = 512 * g.below(60);
    for (int k = 0; k < 2 + g.below(5); ++k)
      rows.push_back({kZeroLine, line + 512 * (k % 4), kZeroLine, kZeroLine,
                      g.below(2) ? kZeroLine : 0x7C00, 1 + g.below(512), 0x11, k > 0});
    expect_same(rows, "sequence " + std::to_string(c));
  }
}

// Runs whose output line shares slots with an operand line read back values
// the run has just replaced; the fast engine must notice and agree.
TEST_F(FastEngineTest, OverlappingOutputLinesMatchTheReference) {
  Generator g(99);
  static constexpr int kModes[] = {0x30, 0x30030, 0x11, 0x2011, 0x231, 0x10, 0x1011};
  static constexpr int kShifts[] = {-2, -1, 0, 1, 2, 200};
  for (int mode : kModes)
    for (int shift : kShifts)
      for (int operand = 0; operand < 4; ++operand) {
        int lines[4] = {0x1000, 0x1200, 0x1400, 0x1600};
        const int out = lines[operand] + shift;
        g.block(emu_param, taps_of(mode));
        emu_param[64 * taps_of(mode) + 8 + 5] = 64;  // the addend counts
        const RunCall r{lines[0], lines[1], lines[2], lines[3], out, 300, mode, false};
        expect_same({r}, describe(r));
      }
}

// The all-zero and all-(-128) lines, the table's negative half and values
// pushed out of range by the addend, on the narrowest rows of every edge mode.
TEST_F(FastEngineTest, NarrowRowsOfEveryEdgeModeMatchTheReference) {
  Generator g(3);
  for (int edge = 0; edge < 4; ++edge)
    for (int width = 1; width <= 4; ++width)
      for (int mode : {0x30, 0x20, 0x10, 0x231, 0xA31, 0x1010, 0x2011}) {
        g.block(emu_param, taps_of(mode));
        g.table();
        const RunCall r{0x200, 0x400, 0x600, g.below(2) ? kMinLine : 0x800, kZeroLine, width,
                    mode | (edge << 16), false};
        expect_same({r}, describe(r));
      }
}

// The fast engine keeps the plan it made for a set of run registers and the
// shape of the block it met with them.  A block changed in a single byte
// under the same registers, or the same bytes read as another form, must be
// planned for anew: each change below alters which kernel or which taps the
// kept plan would have used.
TEST_F(FastEngineTest, ChangedBlocksAreNotTakenForOnesSeenBefore) {
  struct Change {
    const char* what;
    int mode;
    int at;  // byte of emu_param changed after the first run
    int8_t value;
  };
  // 1x1 tile (taps 5, 0, 2) and diagonal blocks.
  const Change changes[] = {
      {"a zero tap gets a weight", 0x30030, 64 * 1 + 8 * 3 + 2, 5},
      {"a diagonal block gets an off-diagonal weight", 0x30030, 64 * 4 + 8 * 5 + 1, -7},
      {"a diagonal weight becomes zero", 0x30030, 64 * 4 + 8 * 5 + 5, 0},
      {"a bias byte changes", 0x30030, 64 * 9 + 3, 100},
      {"a requantisation byte changes", 0x30030, 64 * 9 + 8 + 1, 3},
      {"a tap of the four-tap form gets a weight", 0x20020, 64 * 1 + 8 * 3 + 2, 9},
      {"max pooling over a block that stops being diagonal", 0x30231, 64 * 4 + 8 * 5 + 1, 1},
  };
  for (const Change& c : changes)
    for (const bool diagonal : {false, true}) {
      for (int i = 0; i < kBlockBytes; ++i) emu_param[i] = 0;
      for (int i = 0; i < 64 * 9; ++i) {
        const int tap = i / 64, o = (i % 64) / 8, lane = i % 8;
        const bool tile_tap = tap == 0 || tap == 2 || tap == 5 || (diagonal && tap == 4);
        if (tile_tap && (!diagonal || o == lane)) emu_param[i] = static_cast<int8_t>(i % 13 - 6);
      }
      const int tap_count = taps_of(c.mode);
      const int8_t requant[8] = {7, 64, 8, 16, 64, 0, 127, -128};
      std::memcpy(emu_param + 64 * tap_count + 8, requant, 8);
      const RunCall r{0x1000, 0x1200, 0x1400, kZeroLine, kZeroLine, 52, c.mode, false};
      const std::string what = std::string(c.what) + (diagonal ? " (diagonal)" : " (1x1 tile)");
      expect_same({r}, what + ", before");
      emu_param[c.at] = c.value;
      expect_same({r}, what + ", after");
      // The same bytes as the nine-tap form, after the four-tap form.
      if (tap_count == 4) expect_same({{r.b0, r.b1, r.b2, r.add, r.out, 52, 0x30030, false}},
                                      what + ", as nine taps");
    }
}

// The fast engine keeps what it planned for a set of run registers; a block
// that starts using the addend (add_scale no longer 0) under the same
// registers must be planned anew.  Here the addend line lies one slot behind
// the output line, so that once the addend is used the run reads what it has
// just written and is the reference engine's to compute.
TEST_F(FastEngineTest, RememberedPlansFollowTheAddendScale) {
  for (int i = 0; i < kBlockBytes; ++i) emu_param[i] = 0;
  for (int o = 0; o < 8; ++o) emu_param[9 * o] = static_cast<int8_t>(20 + o);
  const RunCall r{kZeroLine, 0x1200, kZeroLine, 0x17FF, 0x1800, 300, 0x10, false};
  for (const int add_scale : {0, 40, 0, 100}) {
    const int8_t requant[8] = {7, 64, 8, 0, 64, static_cast<int8_t>(add_scale), 127, -128};
    std::memcpy(emu_param + 64 + 8, requant, 8);
    expect_same({r, r}, "add_scale " + std::to_string(add_scale));
  }
}

// Dense blocks whose neighbouring weights have |w0| + |w1| <= 128 take the
// byte-product kernel, whose 16-bit pair sums of (x + 128) w then reach
// +-32640 on inputs of 127 and -128; at 129 the pair sums would saturate, so
// such blocks must keep the 16-bit kernel.  Both sides of the limit, every
// sign pattern of the pair, on lines of extreme values.
TEST_F(FastEngineTest, DenseBlocksAtTheLimitOfSixteenBitPairSums) {
  struct Pair { int8_t w0, w1; };
  const Pair at_limit[] = {{-128, 0}, {0, -128}, {64, 64}, {-64, -64}, {127, 1}, {-1, -127},
                           {100, -28}, {-28, 100}};
  const Pair past_limit[] = {{-128, 1}, {127, 2}, {-65, -64}, {100, -29}};
  std::mt19937 rng(11);
  for (int i = 0; i < 8 * 3 * 512; ++i) {
    const uint32_t r = rng();
    emu_line_buf[8 * 0x1000 + i] = (r & 3) == 0 ? static_cast<int8_t>(r >> 8)
                                   : (r & 4)    ? int8_t{127}
                                                : int8_t{-128};
  }
  for (const bool past : {false, true}) {
    for (int k = 0; k < 4; ++k) {
      for (int i = 0; i < kBlockBytes; ++i) emu_param[i] = 0;
      for (int i = 0; i < 64 * 9; i += 2) {
        const Pair p = at_limit[(i / 2 + k) % std::size(at_limit)];
        emu_param[i] = p.w0;
        emu_param[i + 1] = p.w1;
      }
      if (past) {  // one pair past the limit, somewhere in the block
        const Pair p = past_limit[k];
        const int at = 2 * static_cast<int>(rng() % (32 * 9));
        emu_param[at] = p.w0;
        emu_param[at + 1] = p.w1;
      }
      const int8_t requant[8] = {12, 1, 8, 16, 64, 0, 127, -128};
      std::memcpy(emu_param + 64 * 9 + 8, requant, 8);

      if (cpu_runs(Isa::avx2)) {
        EXPECT_EQ(fast::weight_pairs_fit_16_avx2(emu_param, 0x1FF), !past) << "pattern " << k;
      }

      const std::string what = std::string(past ? "past" : "at") + " the limit, pattern " +
                               std::to_string(k);
      for (const int mode : {0x30, 0x40030, 0x20020, 0x10}) {
        const RunCall r{0x1000, 0x1200, 0x1400, kZeroLine, kZeroLine, 418, mode, false};
        expect_same({r}, what + ", " + describe(r));
      }
    }
  }
}

// Where no byte a dense run reads is negative, the byte kernel takes the
// inputs as they are, for any weights: pairs of 127 * -128 and 127 * 127
// stay within 16 bits.  A single negative byte anywhere among the slots read
// (the first and last slots of a row and the ones the taps reach beyond
// them) must send the run back to the offset inputs; each position is run
// on both engines.
TEST_F(FastEngineTest, DenseRunsOnOperandsWithoutNegativeBytes) {
  const int8_t weights[] = {-128, -128, 127, 127, -128, 127, 1, -1, 0, 90, -77};
  std::mt19937 rng(5);
  for (int i = 0; i < kBlockBytes; ++i) emu_param[i] = 0;
  for (int i = 0; i < 64 * 9; ++i) emu_param[i] = weights[rng() % std::size(weights)];
  const int8_t requant[8] = {12, 1, 8, 16, 64, 0, 127, -128};
  std::memcpy(emu_param + 64 * 9 + 8, requant, 8);
  const int lines[3] = {0x1000, 0x1200, 0x1400};
  auto fill_lines = [&] {
    for (const int line : lines)
      for (int i = 0; i < 8 * 64; ++i)
        emu_line_buf[8 * line + i] = (rng() & 1) ? int8_t{127} : static_cast<int8_t>(rng() % 128);
  };
  // Rows of one to five slots read fewer than 32 bytes a line; 37 more.
  for (const int width : {1, 2, 3, 4, 5, 37}) {
    const int slots[] = {-1, 0, 1, width - 2, width - 1, width, width + 1};  // -1: none negative
    for (const int edge : {0, 3}) {
      for (const int mode : {0x30, 0x40030, 0x20020, 0x10}) {
        const RunCall r{lines[0], lines[1], lines[2], kZeroLine, kZeroLine, width,
                        mode | (edge << 16), false};
        for (const int slot : slots) {
          if (slot < -1) continue;
          for (int which = 0; which < 3; ++which) {
            fill_lines();
            if (slot >= 0) emu_line_buf[8 * (lines[which] + slot) + (slot & 7)] = -1;
            expect_same({r}, describe(r) + ", -1 in slot " + std::to_string(slot) + " of line " +
                                 std::to_string(which));
            if (slot < 0) break;  // one case without a negative byte is enough per mode
          }
        }
      }
    }
  }
}

// On plain inputs up to B (here 127 and 63) the byte kernel adds the pair
// sums of two or three taps in 16 bits when B times the group's largest
// sum of |w0| + |w1| stays within 32767.  Weights of one sign on inputs at
// the bound make the sums reach that product, on both sides of the limit:
// a group taken one weight too early would wrap.
TEST_F(FastEngineTest, TapGroupsAtTheLimitOfSixteenBitSums) {
  struct Case { int8_t input; int weight_sum; };  // per pair position, over the three taps
  const Case cases[] = {{127, 258}, {127, 259}, {63, 520}, {63, 521}, {127, 384}};
  const int taps[3] = {5, 0, 2};  // a 1 x 1 tile's
  for (const Case& c : cases) {
    for (const int sign : {1, -1}) {
      for (int i = 0; i < kBlockBytes; ++i) emu_param[i] = 0;
      // Six weights per pair position share the sum, the first ones one larger.
      for (int pos = 0; pos < 32; ++pos)
        for (int k = 0; k < 6; ++k) {
          const int w = c.weight_sum / 6 + (k < c.weight_sum % 6 ? 1 : 0);
          emu_param[64 * taps[k / 2] + 2 * pos + k % 2] = static_cast<int8_t>(sign * w);
        }
      const int8_t requant[8] = {12, 1, 8, 16, 64, 0, 127, -128};
      std::memcpy(emu_param + 64 * 9 + 8, requant, 8);
      for (const int line : {0x1000, 0x1200, 0x1400})
        for (int i = 0; i < 8 * 64; ++i) emu_line_buf[8 * line + i] = c.input;
      const RunCall r{0x1000, 0x1200, 0x1400, kZeroLine, kZeroLine, 40, 0x30, false};
      expect_same({r}, "inputs " + std::to_string(c.input) + ", weight sum " +
                           std::to_string(sign * c.weight_sum));
    }
  }
}

// Every run of the checked mode compares the engines itself; it would abort
// the test program at the first difference.
TEST_F(FastEngineTest, CheckedModeRunsBothEngines) {
  Generator g(11);
  const RunEngine saved = run_engine;
  run_engine = RunEngine::checked;
  testing::internal::CaptureStdout();
  for (int c = 0; c < 200; ++c) {
    const RunCall r = g.run();
    g.block(emu_param, taps_of(r.mode));
    start(r);
  }
  testing::internal::GetCapturedStdout();
  run_engine = saved;

  // And its result is the reference engine's.
  const RunCall r{0x000, 0x200, 0x400, kZeroLine, 0x600, 416, 0x30030, false};
  g.block(emu_param, 9);
  expect_same({r}, "after the checked runs");
}

// The statistics' divisions by the count, which the AVX2 measurement does
// with a reciprocal for counts of 1 to 512: exact quotients (where a product
// with a rounded reciprocal falls just short of the integer), quotients one
// unit either side of them, the ends of the 32-bit range, and counts past
// the reciprocal's range, zero and negative.
TEST(FastStatistics, DivisionsByTheCountAreTruncatedQuotients) {
  if (!cpu_runs(Isa::avx2)) GTEST_SKIP() << "isa: avx2 skipped, the CPU lacks it";
  std::vector<int32_t> counts;
  for (int32_t d = 1; d <= 520; ++d) counts.push_back(d);
  for (int32_t d : {0, -1, -2, -512, 1000, 65536, 1 << 30, INT_MAX, INT_MIN}) counts.push_back(d);
  std::mt19937 rng(3);
  for (const int32_t d : counts) {
    // -d wraps for INT_MIN, as the statistics' 32-bit arithmetic would.
    std::vector<int32_t> numerators = {0, 1, -1, INT_MAX, INT_MIN, INT_MIN + 1, d,
                                       static_cast<int32_t>(0u - static_cast<uint32_t>(d))};
    const int64_t largest = d == 0 ? 0 : INT32_MAX / std::abs(static_cast<int64_t>(d));
    for (int k = 0; k < 40; ++k) {
      const int64_t n = k < 8 ? largest - k : static_cast<int64_t>(rng() % (largest + 1));
      for (int64_t e : {int64_t{-1}, int64_t{0}, int64_t{1}}) {
        const int64_t v = n * d + e;
        if (v >= INT32_MIN && v <= INT32_MAX) numerators.push_back(static_cast<int32_t>(v));
        if (-v >= INT32_MIN && -v <= INT32_MAX) numerators.push_back(static_cast<int32_t>(-v));
      }
    }
    for (std::size_t i = 0; i + 8 <= numerators.size(); i += 8) {
      int32_t q[8];
      fast::divide_by_count_avx2(numerators.data() + i, d, q);
      for (int o = 0; o < 8; ++o) {
        const int32_t a = numerators[i + o];
        const int32_t expected = d == 0 ? 0 : static_cast<int32_t>(static_cast<int64_t>(a) / d);
        ASSERT_EQ(q[o], expected) << a << " / " << d;
      }
    }
  }
}

TEST(RunEngineSelection, ComesFromKvraEngine) {
  const char* saved = std::getenv("KVRA_ENGINE");
  const std::string kept = saved ? saved : "";
  struct Case {
    const char* value;
    RunEngine engine;
  };
  for (const Case& c : {Case{"reference", RunEngine::reference}, Case{"fast", RunEngine::fast},
                        Case{"checked", RunEngine::checked}, Case{"", RunEngine::fast}}) {
    setenv("KVRA_ENGINE", c.value, 1);
    EXPECT_EQ(run_engine_from_environment(), c.engine) << c.value;
  }
  setenv("KVRA_ENGINE", "turbo", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_engine_from_environment(), RunEngine::fast);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("KVRA_ENGINE=turbo"), std::string::npos);
  unsetenv("KVRA_ENGINE");
  EXPECT_EQ(run_engine_from_environment(), RunEngine::fast);
  if (saved) setenv("KVRA_ENGINE", kept.c_str(), 1);
}

// KVRA_ISA names a set: taken when the CPU runs it; a set it lacks or a
// name that is none of the three gives the widest set the CPU runs, with
// one line on standard error; unset or empty gives the widest silently.
TEST(IsaSelection, ComesFromKvraIsaWhenTheCpuRunsIt) {
  const char* saved = std::getenv("KVRA_ISA");
  const std::string kept = saved ? saved : "";
  const Isa widest = widest_cpu_isa();
  for (const Isa isa : {Isa::portable, Isa::avx2, Isa::avx512}) {
    setenv("KVRA_ISA", isa_name(isa), 1);
    testing::internal::CaptureStderr();
    const Isa chosen = isa_from_environment();
    const std::string note = testing::internal::GetCapturedStderr();
    if (cpu_runs(isa)) {
      EXPECT_EQ(chosen, isa) << isa_name(isa);
      EXPECT_EQ(note, "") << isa_name(isa);
    } else {
      EXPECT_EQ(chosen, widest) << isa_name(isa);
      EXPECT_EQ(note, std::string("KVRA_ISA=") + isa_name(isa) + ": this CPU lacks " +
                          (isa == Isa::avx512 ? "AVX-512 F, BW, VL or VNNI" : "AVX2") +
                          ": using " + isa_name(widest) + "\n");
    }
  }
  for (const char* name : {"sse2", "AVX2", "avx512vnni"}) {
    setenv("KVRA_ISA", name, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(isa_from_environment(), widest) << name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("KVRA_ISA=") + name + " is not portable, avx2 or avx512: using " +
                  isa_name(widest) + "\n");
  }
  for (const char* name : {"", static_cast<const char*>(nullptr)}) {
    if (name != nullptr)
      setenv("KVRA_ISA", name, 1);
    else
      unsetenv("KVRA_ISA");
    testing::internal::CaptureStderr();
    EXPECT_EQ(isa_from_environment(), widest);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  // use_isa refuses a set the CPU lacks and keeps the one in use.
  const Isa before = active_isa;
  for (const Isa isa : {Isa::portable, Isa::avx2, Isa::avx512}) {
    EXPECT_EQ(use_isa(isa), cpu_runs(isa)) << isa_name(isa);
    EXPECT_EQ(active_isa, cpu_runs(isa) ? isa : before) << isa_name(isa);
    active_isa = before;
  }
  if (saved != nullptr)
    setenv("KVRA_ISA", kept.c_str(), 1);
  else
    unsetenv("KVRA_ISA");
}

// The built-in blocks written from their images are make_run_param's, and
// the bytes past the form stay as they were.
TEST(FastRunParam, BuiltinImagesAreMakeRunParams) {
  ASSERT_EQ(ai_init(), 0);
  std::vector<int8_t> expected(kRunParamBytes), got(kRunParamBytes), src(kBlockBytes);
  std::mt19937 rng(1);
  for (int weights = 0; weights < 4; ++weights)
    for (int taps = 0; taps < 4; ++taps) {
      for (auto& b : expected) b = static_cast<int8_t>(rng());
      for (auto& b : src) b = static_cast<int8_t>(rng());
      got = expected;
      make_run_param(expected.data(), src.data(), weights, taps);
      make_run_param_fast(got.data(), src.data(), weights, taps);
      EXPECT_EQ(expected, got) << "weights " << weights << " taps " << taps;
    }
}

}  // namespace

namespace {

// The shapes the network runs are the fast engine's own: it must not quietly
// hand them to the reference engine (which would make the comparisons above
// compare the reference with itself).  Overlaps and rows past the end of line
// memory are handed over.
TEST(FastEngineCoverage, TakesTheNetworksShapesAndHandsOverTheRest) {
  ASSERT_EQ(ai_init(), 0);
  std::mt19937 rng(2);
  struct Case {
    const char* name;
    int b0, b1, b2, add, out, width, mode;
    bool diagonal_block;
    bool fast;
  };
  const Case cases[] = {
      {"3x3 dense", 0x000, 0x200, 0x400, kZeroLine, kZeroLine, 418, 0x30030, false, true},
      {"1x1 tile", 0x000, 0x200, 0x400, kZeroLine, kZeroLine, 416, 0x40030, false, true},
      {"depthwise", 0x000, 0x200, 0x400, kZeroLine, kZeroLine, 418, 0x30030, true, true},
      {"copy", kZeroLine, 0x200, kZeroLine, kZeroLine, 0x600, 416, 0x11, false, true},
      {"add", kZeroLine, 0x200, kZeroLine, 0x400, kZeroLine, 416, 0x10, false, true},
      {"table", 0x200, 0x200, 0x200, kZeroLine, kZeroLine, 416, 0x1011, false, true},
      {"max pool", 0x000, 0x200, 0x400, kMinLine, kZeroLine, 212, 0x30231, false, true},
      {"product", 0x000, 0x200, kZeroLine, kZeroLine, kZeroLine, 416, 0x2011, false, true},
      {"width 600", 0x000, 0x200, 0x400, kZeroLine, kZeroLine, 600, 0x30, false, true},
      {"output over L1", 0x000, 0x200, 0x400, kZeroLine, 0x201, 416, 0x30, false, false},
      {"row past 0x7FFF", 0x000, 0x7F00, 0x400, kZeroLine, kZeroLine, 416, 0x30, false, false},
      {"operand 0x8000", 0x8000, 0x200, 0x400, kZeroLine, kZeroLine, 416, 0x30, false, false},
      {"max over dense", 0x000, 0x200, 0x400, kZeroLine, kZeroLine, 416, 0x230, false, false},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < kBlockBytes; ++i) emu_param[i] = static_cast<int8_t>(rng() | 1);
    if (c.diagonal_block)
      for (int i = 0; i < 64 * 9; ++i)
        if ((i % 64) / 8 != i % 8) emu_param[i] = 0;
    set_reg(kLineBuf0, c.b0);
    set_reg(kLineBuf1, c.b1);
    set_reg(kLineBuf2, c.b2);
    set_reg(kLineAdd, c.add);
    set_reg(kLineOut, c.out);
    set_reg(kWidth, c.width);
    set_reg(kRunMode, c.mode);
    const RunInputs in = prepare_run_with(make_run_param_fast);
    EXPECT_EQ(run_fast(in), c.fast) << c.name;
  }
}

}  // namespace
