// Hostile register values: whatever the registers hold, the emulator stays
// inside its memories (the sanitizer build checks the accesses) and computes
// what its documented containment rules say.

#include <climits>

#include "tests/emu/interface/emu_fixture.h"

using namespace kvra;
using namespace emu_test;

namespace {

// Drives runs, transfers and parameter writes with out-of-range lines, widths, counts and shifts,
// then checks which bytes moved. Line memory starts as a repeating ramp and the output buffer as
// -99, so a copied slot, a zeroed slot and an untouched slot can be told apart. Most run cases use
// mode 0x11, which copies the second operand unchanged, so the expected output can be read
// straight from line memory. The sweeps over many register sets have no expected values and rely
// on shared invariants and guard bytes instead.
class ContainmentTest : public EmuTest {
 protected:
  void SetUp() override {
    // The base set-up clears the memories, so the patterns must be laid down after it.
    EmuTest::SetUp();
    // Values run from -30 to 30 and repeat every 61 slots, so they cannot be mistaken for the -99
    // and -128 used elsewhere.
    for (int x = 0; x < kLineSlots; ++x)
      for (int k = 0; k < 8; ++k) emu_line_buf[8 * x + k] = static_cast<int8_t>((x + k) % 61 - 30);
    std::memset(emu_out_buf, -99, kOutBytes);
  }

  // The constant lines never change, and no run goes past output slot 511.
  static void expect_invariants() {
    // The step of 509 is odd, so the samples cycle through all eight lanes while keeping the check
    // cheap enough to repeat after each case. A failed ASSERT here leaves only this helper, not
    // the calling test.
    for (std::size_t b = 0; b < kLineBytes; b += 509) {
      ASSERT_EQ(emu_line_zero[b], 0) << b;
      ASSERT_EQ(emu_line_min[b], -128) << b;
    }
    for (std::size_t b = 8 * 512; b < kOutBytes; ++b) ASSERT_EQ(emu_out_buf[b], -99) << b;
  }
};

// Fields follow the argument order of ai_run, as the positional initialisers below rely on.
struct HostileRun {
  int buf0, buf1, buf2, add, out, width, mode;
};

TEST_F(ContainmentTest, HostileRunRegisters) {
  constexpr int Z = kZeroLine;
  const HostileRun cases[] = {
      {0, 0x200, 0x400, Z, 0x600, INT_MAX, 0x30},
      {0, 0x200, 0x400, Z, 0x600, INT_MIN, 0x30},
      {0, 0x200, 0x400, Z, 0x600, -1, 0x30030},
      {0, 0x200, 0x400, Z, 0x600, INT_MIN + 1, 0x30030},  // W - 2 must not overflow
      {0, 0x200, 0x400, Z, 0x600, 512, 0x30},
      {0, 0x200, 0x400, Z, 0x600, 513, 0x1},
      {-1, INT_MIN, 0x8000, 0xFFFFF, 0x600, 512, 0x30},
      {0x100002, INT_MAX, 0x7FFF, -512, 0x600, 512, 0x2011},
      {0x7FF8, 0x7FFF, 0x7F00, 0x7FFF, 0x600, 512, 0x231},
      {0, 0x200, 0x400, 0x7FF0, -1, 600, 0x30},
      {0, 0x200, 0x400, Z, INT_MIN, 600, 0x30},
      {0, 0x200, 0x400, Z, 0x8000, 600, 0x30},
      {0, 0x200, 0x400, Z, 0x3FFFF, 600, 0x30},
      {0, 0x200, 0x400, Z, 0x7FF0, 600, 0x30},
      {0, 0x200, 0x400, Z, 0x7FFF, INT_MAX, 0x11},
      {0, 0x200, 0x400, Z, INT_MAX, INT_MAX, 0x11},
      {0, 0x200, 0x400, kMinLine, 0x600, 512, -1},  // every mode bit
      {0, 0x200, 0x400, kMinLine, 0x600, 512, 0x7FFFFFFF},
      {Z, Z, Z, Z, Z, 512, 0x40000 | 0x1030},
  };
  alignas(16) int8_t extreme[kBlockBytes];
  for (int b = 0; b < kBlockBytes; ++b) extreme[b] = static_cast<int8_t>(b * 73 + 5);
  const int8_t shifts[][2] = {{-128, -128}, {127, 127}, {-25, 39}, {38, -24}, {7, 7}};
  // One block serves both layouts. Requantisation bytes start 8 past the weights and biases: 64 *
  // 9 + 8 = 584 for nine taps, 64 + 8 = 72 for one. The one-tap bytes therefore also act as
  // weights of the nine-tap form.
  for (const auto& s : shifts) {
    // Nine-tap layout: shifts at 584 and 586; the one-tap form at 72 and 74.
    extreme[584] = extreme[72] = s[0];
    extreme[586] = extreme[74] = s[1];
    extreme[585] = extreme[587] = extreme[73] = extreme[75] = -1;  // scales 255
    extreme[588] = extreme[589] = extreme[76] = extreme[77] = -1;
    ai_parameter_write(extreme, 3);
    for (const HostileRun& c : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << c.buf0 << " " << c.buf1 << " " << c.buf2 << " "
                                      << c.add << " " << c.out << " " << c.width << " " << c.mode);
      stdout_of([&] { ai_run(c.buf0, c.buf1, c.buf2, c.add, c.out, c.width, c.mode); });
      // The continued run starts from whatever state the run before it left, so the order of the
      // two calls matters.
      stdout_of([&] { ai_run_continue(c.buf0, c.buf1, c.buf2, c.add, c.out, c.width, c.mode); });
      expect_invariants();
    }
  }
}

TEST_F(ContainmentTest, WideRowsStopAtTheAccumulatorLine) {
  stdout_of([] { ai_run(0, 0x200, 0x400, kZeroLine, 0x1000, INT_MAX, 0x11); });
  for (int p = 0; p < 512; ++p) ASSERT_EQ(out_slot(p), slot(0x200, p)) << p;
  EXPECT_EQ(slot(0x1000, 511), slot(0x200, 511));
  // The inequality rests on the ramp: slot 0x1200 starts at 4608 % 61 = 33 and slot 0x400 at 1024
  // % 61 = 48, so an overrun copy would show.
  EXPECT_NE(slot(0x1000, 512), slot(0x200, 512));  // slot 512 was not written
  int count = 0;
  ai_stat_num(&count);
  // The count reports the requested width, not the 512 slots computed.
  EXPECT_EQ(count, INT_MAX);
  expect_invariants();
}

TEST_F(ContainmentTest, NegativeWidthComputesNothing) {
  stdout_of([] { ai_run(0, 0x200, 0x400, kZeroLine, 0x1000, -5, 0x11); });
  EXPECT_EQ(out_slot(0), all_lanes(-99));
  int sum[8];
  ai_stat_sum(sum);
  EXPECT_EQ(sum[0], 0);  // nothing measured
}

TEST_F(ContainmentTest, OperandsWithoutMemoryReadZero) {
  for (int line : {-1, INT_MIN, 0x8000, 0xFFFFF, 0x100002, INT_MAX}) {
    // The bad line serves as both centre operand and addend, so either one reading non-zero would
    // show in the output.
    stdout_of([&] { ai_run(kZeroLine, line, kZeroLine, line, 0x1000, 4, 0x11); });
    for (int p = 0; p < 4; ++p) EXPECT_EQ(out_slot(p), all_lanes(0)) << std::hex << line;
  }
}

// From 0x7FF8 only eight slots remain before 0x8000; the output still has all 16 positions, the
// last eight zero.
TEST_F(ContainmentTest, OperandRunningPastTheLastSlotReadsZeroBeyond) {
  ai_run(kZeroLine, 0x7FF8, kZeroLine, kZeroLine, 0x1000, 16, 0x11);
  for (int p = 0; p < 8; ++p) EXPECT_EQ(out_slot(p), slot(0x7FF8, p)) << p;
  for (int p = 8; p < 16; ++p) EXPECT_EQ(out_slot(p), all_lanes(0)) << p;
}

TEST_F(ContainmentTest, OutputRunningPastTheLastSlotIsDropped) {
  Slot expected[32];
  for (int p = 0; p < 32; ++p) expected[p] = slot(0x200, p);
  ai_run(kZeroLine, 0x200, kZeroLine, kZeroLine, 0x7FF0, 32, 0x11);
  for (int p = 0; p < 16; ++p) EXPECT_EQ(slot(0x7FF0, p), expected[p]) << p;
  for (int p = 0; p < 32; ++p) EXPECT_EQ(out_slot(p), expected[p]) << p;
  // The count is the Width; the sums take in the 16 slots that exist.
  int count = 0, sum[8];
  ai_stat_num(&count);
  ai_stat_sum(sum);
  // Lane 0 runs from 512 % 61 - 30 = -6 up to 9 over the 16 stored slots, giving 24; counting all
  // 32 would give 304.
  int lane0 = 0;
  for (int p = 0; p < 16; ++p) lane0 += expected[p][0];
  EXPECT_EQ(count, 32);
  EXPECT_EQ(sum[0], lane0);
}

TEST_F(ContainmentTest, OutputWithoutLineMemoryGoesToTheDiscardLine) {
  for (int out : {-1, INT_MIN, 0x8000, 0x3FFFF}) {
    // Clearing the discard line each round keeps the previous round's identical output from
    // satisfying the comparison.
    std::memset(emu_line_none, 0, 64);
    const Slot before = slot(0x7FFF, 0);
    stdout_of([&] { ai_run(kZeroLine, 0x200, kZeroLine, kZeroLine, out, 4, 0x11); });
    for (int p = 0; p < 4; ++p)
      EXPECT_EQ(std::memcmp(emu_line_none + 8 * p, slot(0x200, p).data(), 8), 0) << std::hex << out;
    // Guards against a bad line being clamped or masked onto the last slot, as -1 would be.
    EXPECT_EQ(slot(0x7FFF, 0), before);
  }
}

TEST_F(ContainmentTest, AccumulatorWrapsAroundModulo32Bits) {
  set_slot(0x200, 0, all_lanes(1));
  // Mode bit 0x40000 adds to these preset sums instead of replacing them.
  for (int k = 0; k < 8; ++k) emu_line_acc[k] = INT_MAX;
  ai_run(kZeroLine, 0x200, kZeroLine, kZeroLine, 0x1000, 1, 0x40011);  // v = 64
  // Added as unsigned because signed overflow is undefined; the result is INT_MIN + 63.
  const auto wrapped = static_cast<int32_t>(static_cast<uint32_t>(INT_MAX) + 64u);
  EXPECT_EQ(acc(0, 0), wrapped);
  // a = (INT_MIN + 63 + 32) >> 6 = -33554431; a * 64 * 4 wraps to 256, so
  // q = (256 + 128) >> 8 = 1.
  EXPECT_EQ(slot(0x1000, 0), all_lanes(1));
}

TEST_F(ContainmentTest, HostileTransfers) {
  // Sized for the largest offset plus all of line memory: 4095 + 0x40000 bytes fit in 0x42000.
  alignas(16) static int8_t src[0x42000];
  alignas(16) static int8_t dst[0x9000];
  for (std::size_t b = 0; b < sizeof src; ++b) src[b] = static_cast<int8_t>(b % 251);
  std::memset(dst, 0x11, sizeof dst);
  struct Descr { int channels, offset, step, phase, data_mode; };
  const Descr descriptors[] = {
      {4095, 4095, 15, 15, 0xF05}, {4095, 4095, 15, 15, 0xF00}, {0, 0, 0, 0, 0xF04},
      {8, 0, 1, 0, 0}, {9, 4095, 1, 0, 0x100}, {1, 4095, 15, 3, 0xFFFFFFF},
      {-1, -1, -1, -1, -1}, {INT_MAX, INT_MIN, INT_MAX, INT_MIN, INT_MIN},
  };
  const int lines[] = {0, 0x7FFF, 0x7FF0, -1, 0x8000, 0x100000, INT_MAX, INT_MIN};
  const int pixels[] = {INT_MAX, INT_MIN, -2, -1, 0, 1, 4096, 0x20000000};
  for (const Descr& d : descriptors)
    for (int line : lines)
      for (int n : pixels) {
        // The first four values describe writes and the next four reads, so each descriptor
        // stresses both directions.
        ai_data_channel_stride(d.channels, d.offset, d.step, d.phase, d.channels, d.offset, d.step,
                               d.phase, d.data_mode);
        stdout_of([&] {
          ai_data_write(line, src, n);
          ai_data_read(dst, n);
        });
      }
  // Transfers must also leave the constant lines and the output buffer beyond slot 511 as they
  // were.
  expect_invariants();
  // No read delivers more than the output buffer holds.
  for (std::size_t b = kOutBytes; b < sizeof dst; ++b) ASSERT_EQ(dst[b], 0x11) << b;
}

TEST_F(ContainmentTest, PadAtTheLastSlotWritesOnlyThatSlot) {
  alignas(16) int8_t src[64] = {1, 2, 3};
  ai_data_channel_stride(8, 0, 1, 0, 8, 0, 1, 0, 0xF04);
  const Slot before = slot(0x7FFE, 0);
  // Of the 100 pixels only one slot fits. It receives the padding value -128, not the source
  // bytes.
  ai_data_write(0x7FFF, src, 100);
  EXPECT_EQ(slot(0x7FFF, 0), all_lanes(-128));
  EXPECT_EQ(slot(0x7FFE, 0), before);
}

TEST_F(ContainmentTest, HugeWriteFillsLineMemoryAndStops) {
  alignas(16) static int8_t src[0x42000];
  for (std::size_t b = 0; b < sizeof src; ++b) src[b] = static_cast<int8_t>(b % 251);
  // 12 bytes per pixel from byte 4095: the stream runs to the end of line
  // memory and stops there.
  ai_data_channel_stride(12, 4095, 1, 0, 8, 0, 1, 0, 0);
  ai_data_write(0, src, INT_MAX);
  EXPECT_EQ(emu_line_buf[0], src[4095]);
  EXPECT_EQ(emu_line_buf[kLineBytes - 1], src[4095 + kLineBytes - 1]);
}

TEST_F(ContainmentTest, ParameterWriteStaysInItsWindow) {
  alignas(16) static int8_t src[0x1F000];
  std::memset(src, 0x21, sizeof src);
  std::memset(emu_lut, 0x42, kLutBytes);
  // The window is held from both ends: the table must keep its 0x42, and byte 0x1DFFF must hold
  // source data.
  for (int k : {44, 1000, INT_MAX, INT_MIN, -64}) {
    ai_parameter_write(src, k);
    for (int b = 0; b < kLutBytes; ++b) ASSERT_EQ(emu_lut[b], 0x42) << k;
    EXPECT_EQ(emu_param[0x1E000 - 1], 0x21);
  }
}

TEST_F(ContainmentTest, ReadWithHugeCountsStopsAtTheBuffer) {
  alignas(16) static int8_t dst[0x9000];
  std::memset(dst, 0x11, sizeof dst);
  ai_data_channel_stride(8, 0, 1, 0, 8, 0, 1, 0, 0);
  // The sum is -1, which as unsigned 32-bit divided by 16 gives 268435455 units, so only the
  // buffer's end can stop the copy.
  ai_data_read(dst, -2);  // (8 * -2 + 15) / 16 computed unsigned is huge
  EXPECT_EQ(dst[kOutBytes - 1], -99);
  EXPECT_EQ(dst[kOutBytes], 0x11);
}

}  // namespace
