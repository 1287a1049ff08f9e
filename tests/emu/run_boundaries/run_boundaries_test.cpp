// Runs at the boundaries where a one-off slip changes nothing in the usual
// outputs: an output row that overhangs the end of line memory by one slot,
// lane maxima of kernel values all below -128 (seen in the accumulator line,
// where the floor of -128 shows), and max pooling whose window is wider than
// the padded row.  Each case runs on the reference engine and on the fast
// one on every instruction set the CPU runs, and is checked against
// values worked out here from the run's definition.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emu/fast_engine.h"
#include "emu/kvra_emu.h"
#include "tests/isa_sets.h"

using namespace kvra;

namespace {

constexpr std::size_t kAccBytes = kAccPositions * 8 * sizeof(int32_t);

struct Engine {
  std::string name;
  RunEngine engine;
  Isa isa;
};

// The reference engine, and the fast one on every set the CPU runs.
std::vector<Engine> engines() {
  std::vector<Engine> v{{"reference", RunEngine::reference, Isa::portable}};
  for (const Isa isa : isa_test::sets()) v.push_back({"fast, " + isa_test::label(isa), RunEngine::fast, isa});
  return v;
}

// Runs one ai_run on the given engine, its messages swallowed.
void run_on(const Engine& e, int b0, int b1, int b2, int add, int out, int width, int mode) {
  const RunEngine saved = run_engine;
  const isa_test::UseIsa use(e.isa);
  run_engine = e.engine;
  testing::internal::CaptureStdout();
  ai_run(b0, b1, b2, add, out, width, mode);
  testing::internal::GetCapturedStdout();
  run_engine = saved;
}

int8_t pattern(std::size_t i) { return static_cast<int8_t>(i * 37 + 11); }

class RunBoundaries : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ai_init(), 0); }

  // Line memory, accumulator and output buffer filled with a pattern.
  static void fill_memories() {
    for (std::size_t i = 0; i < kLineBytes; ++i) emu_line_buf[i] = pattern(i);
    for (int i = 0; i < kAccPositions * 8; ++i) emu_line_acc[i] = 1000 + i;
    for (std::size_t i = 0; i < kOutBytes; ++i) emu_out_buf[i] = pattern(3 * i);
  }
  static int8_t* slot(int line, int x) { return emu_line_buf + 8 * (line + x); }
};

// ---------------------------------------------------------------------------
// An output row that overhangs the end of line memory by exactly one slot.

// Line memory followed by a guard band, put in the emulator's place for the
// life of the object, so that a write one slot past the end shows.
class GuardedLineMemory {
 public:
  static constexpr std::size_t kGuardBytes = 4096;
  GuardedLineMemory()
      : block_(static_cast<int8_t*>(std::aligned_alloc(64, kLineBytes + kGuardBytes))),
        saved_(emu_line_buf) {
    std::memcpy(block_, saved_, kLineBytes);
    std::memset(block_ + kLineBytes, 0x5A, kGuardBytes);
    emu_line_buf = block_;
    forget_decoded_runs();  // nothing kept may point into the old memory
  }
  ~GuardedLineMemory() {
    std::memcpy(saved_, block_, kLineBytes);
    emu_line_buf = saved_;
    forget_decoded_runs();
    std::free(block_);
  }
  bool guard_intact() const {
    for (std::size_t i = 0; i < kGuardBytes; ++i)
      if (block_[kLineBytes + i] != 0x5A) return false;
    return true;
  }

 private:
  int8_t* block_;
  int8_t* saved_;
};

TEST_F(RunBoundaries, AnOutputRowOverhangingLineMemoryByOneSlotStopsAtItsEnd) {
  for (const int width : {2, 8, 416, 512}) {
    // Copy (0x11) and one tap from a loaded block (0x10), both reading L1.
    for (const int mode : {0x11, 0x10}) {
      for (const Engine& e : engines()) {
        SCOPED_TRACE(std::string(e.name) + ", width " + std::to_string(width) + ", mode " +
                     std::to_string(mode));
        GuardedLineMemory guarded;
        fill_memories();
        // Identity weights and the built-in requantisation in the loaded block.
        std::memset(emu_param, 0, kBlockBytes);
        for (int o = 0; o < 8; ++o) emu_param[8 * o + o] = 64;
        const int8_t requant[8] = {5, 64, 8, 0, 64, 0, 127, -128};
        std::memcpy(emu_param + 72, requant, 8);
        const int out = kLineSlots - width + 1;
        const int in = 0x200;
        const std::vector<int8_t> before(emu_line_buf, emu_line_buf + kLineBytes);
        run_on(e, kZeroLine, in, kZeroLine, kZeroLine, out, width, mode);

        EXPECT_TRUE(guarded.guard_intact());
        // The row's first width - 1 slots are the copy; every other byte of
        // line memory is as it was.
        std::vector<int8_t> expected = before;
        for (int p = 0; p < width - 1; ++p)
          std::memcpy(expected.data() + 8 * (out + p), before.data() + 8 * (in + p), 8);
        const std::vector<int8_t> after(emu_line_buf, emu_line_buf + kLineBytes);
        const auto first = std::mismatch(after.begin(), after.end(), expected.begin());
        EXPECT_EQ(first.first, after.end()) << "line memory byte " << (first.first - after.begin());
        // The output buffer takes the whole row.
        for (int p = 0; p < width; ++p)
          ASSERT_EQ(std::memcmp(emu_out_buf + 8 * p, before.data() + 8 * (in + p), 8), 0) << p;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Lane maxima of kernel values all below -128.

TEST_F(RunBoundaries, LaneMaximaStartFromMinus128InTheAccumulator) {
  constexpr int kWidth = 40;
  constexpr int kIn = 0x200;
  for (const bool accumulate : {false, true}) {
    for (const Engine& e : engines()) {
      SCOPED_TRACE(std::string(e.name) + (accumulate ? ", accumulating" : ""));
      fill_memories();
      // One tap, weight 3 from every input lane to every output lane; the
      // inputs -43 and below make all eight products -129 or less.
      std::memset(emu_param, 0, kBlockBytes);
      std::memset(emu_param, 3, 64);
      const int8_t requant[8] = {5, 64, 8, 0, 64, 0, 127, -128};
      std::memcpy(emu_param + 72, requant, 8);
      for (int x = 0; x < kWidth; ++x)
        for (int i = 0; i < 8; ++i) slot(kIn, x)[i] = static_cast<int8_t>(-43 - (x + 5 * i) % 86);
      const std::vector<int32_t> acc_before(emu_line_acc, emu_line_acc + kAccPositions * 8);

      const int mode = 0x810 | (accumulate ? 0x40000 : 0);  // lane_op 2, one tap
      run_on(e, kZeroLine, kIn, kZeroLine, kZeroLine, kZeroLine, kWidth, mode);

      for (int x = 0; x < kAccPositions; ++x)
        for (int o = 0; o < 8; ++o) {
          const int32_t was = acc_before[8 * x + o];
          const int32_t want = x >= kWidth ? was : accumulate ? was - 128 : -128;
          ASSERT_EQ(emu_line_acc[8 * x + o], want) << "position " << x << " lane " << o;
        }
    }
  }
}

// ---------------------------------------------------------------------------
// Max pooling whose window is wider than the padded row.

// Tap t of the nine-tap form reads line kLine[t] at pixel x + kDx[t]; the
// four-tap form is taps 0 to 3.  At a row's ends the taps that would reach
// past it are left out: for nine taps those with dx < 0 at x = 0 and those
// with dx > 0 at x = W - 1 when W > 1; for four taps those with dx > 0 at
// x = W - 1.
constexpr int kLine[9] = {1, 1, 2, 2, 0, 0, 0, 1, 2};
constexpr int kDx[9] = {0, 1, 0, 1, -1, 0, 1, -1, -1};

bool present(int t, int taps, int x, int width) {
  if (taps == 9) {
    if (x == 0 && kDx[t] < 0) return false;
    if (x == width - 1 && width > 1 && kDx[t] > 0) return false;
  } else if (x == width - 1 && kDx[t] > 0) {
    return false;
  }
  return true;
}

TEST_F(RunBoundaries, MaxPoolingWiderThanTheRowLeavesEveryOtherByteAlone) {
  constexpr int kLines[3] = {0x200, 0x400, 0x600};
  constexpr int kOut = 0x1000;
  struct Case {
    int mode, width;
  };
  // Nine taps over rows of 1 and 2 pixels (edge mode 0: every pixel), four
  // taps over 1 pixel, and a 3 x 3 window in edge mode 3 over 2 pixels,
  // which computes no pixel at all.
  const Case cases[] = {{0x231, 1}, {0x231, 2}, {0x221, 1}, {0x30231, 2}, {0x20221, 1}};
  for (const Case& c : cases) {
    for (const Engine& e : engines()) {
      SCOPED_TRACE(std::string(e.name) + ", mode " + std::to_string(c.mode) + ", width " +
                   std::to_string(c.width));
      fill_memories();
      const std::vector<int8_t> before(emu_line_buf, emu_line_buf + kLineBytes);
      run_on(e, kLines[0], kLines[1], kLines[2], kMinLine, kOut, c.width, c.mode);

      const int taps = (c.mode & 0x30) == 0x20 ? 4 : 9;
      const int edge = (c.mode >> 16) & 3;
      const int x0 = (edge & 1) ? 1 : 0;
      const int x1 = (edge & 2) ? c.width - 2 : c.width - 1;
      std::vector<int8_t> expected = before;
      for (int x = x0; x <= x1; ++x)
        for (int o = 0; o < 8; ++o) {
          int best = -128;  // the addend line: the -128 line
          for (int t = 0; t < taps; ++t)
            if (present(t, taps, x, c.width))
              best = std::max<int>(best, before[8 * (kLines[kLine[t]] + x + kDx[t]) + o]);
          expected[8 * (kOut + x - x0) + o] = static_cast<int8_t>(best);
        }
      const std::vector<int8_t> after(emu_line_buf, emu_line_buf + kLineBytes);
      for (std::size_t i = 0; i < kLineBytes; ++i)
        ASSERT_EQ(after[i], expected[i]) << "line memory byte " << i << " (slot " << i / 8
                                         << ", lane " << i % 8 << ")";
    }
  }
}

}  // namespace
