// Line transfers: writes with padding, zero insertion and replication, reads
// with rounding and subsampling, parameter and table loads, their messages.

#include <vector>

#include "tests/emu/interface/emu_fixture.h"

using namespace kvra;
using namespace emu_test;

namespace {

// Drives the emulator's transfer calls and checks what lands in its memories, registers and
// stdout. Most write tests set the descriptors with ai_data_channel_stride, send src_ through
// ai_data_write and inspect line memory; read tests fill emu_out_buf with known bytes and look at
// what ai_data_read puts in dst_. The descriptors and memories are global emulator state, so a
// stride call must come before the transfer it shapes. The last test joins both directions through
// ai_run, which carries data from line memory to the output buffer.
class TransferTest : public EmuTest {
 protected:
  alignas(16) int8_t src_[256] = {};
  alignas(16) int8_t dst_[256] = {};
};

TEST_F(TransferTest, WriteThreeChannelsFillsTheOtherLanesWithZero) {
  for (int k = 0; k < 12; ++k) src_[k] = static_cast<int8_t>(k + 1);
  set_slot(0x10, 4, all_lanes(0x55));
  // The first four arguments shape writes (channels, source offset, step, phase), the next four
  // shape reads in the same order, and the last is the data mode.
  ai_data_channel_stride(3, 0, 1, 0, 8, 0, 1, 0, 0);
  ai_data_write(0x10, src_, 4);
  EXPECT_EQ(slot(0x10, 0), (Slot{1, 2, 3, 0, 0, 0, 0, 0}));
  EXPECT_EQ(slot(0x10, 1), (Slot{4, 5, 6, 0, 0, 0, 0, 0}));
  EXPECT_EQ(slot(0x10, 2), (Slot{7, 8, 9, 0, 0, 0, 0, 0}));
  EXPECT_EQ(slot(0x10, 3), (Slot{10, 11, 12, 0, 0, 0, 0, 0}));
  EXPECT_EQ(slot(0x10, 4), all_lanes(0x55));  // nothing past the row
  EXPECT_EQ(reg(kLineIn), 0x10u);
  EXPECT_EQ(reg(kDataLen), 12u);  // pixels * in_data_channel
}

TEST_F(TransferTest, DefaultDescriptorsMoveEightChannels) {
  for (int k = 0; k < 16; ++k) src_[k] = static_cast<int8_t>(-k);
  // No stride call comes first, so this relies on the descriptors the fixture leaves in place.
  ai_data_write(0, src_, 2);
  EXPECT_EQ(slot(0, 0), (Slot{0, -1, -2, -3, -4, -5, -6, -7}));
  EXPECT_EQ(slot(0, 1), (Slot{-8, -9, -10, -11, -12, -13, -14, -15}));
  EXPECT_EQ(reg(kDataLen), 16u);
}

TEST_F(TransferTest, SourceOffsetSkipsLeadingBytes) {
  for (int k = 0; k < 16; ++k) src_[k] = static_cast<int8_t>(k);
  // The offset applies once to the whole row, not to each pixel: pixel 0 takes bytes 5 and 6,
  // pixel 1 goes on with 7 and 8.
  ai_data_channel_stride(2, 5, 1, 0, 8, 0, 1, 0, 0);
  ai_data_write(0, src_, 2);
  EXPECT_EQ(slot(0, 0), (Slot{5, 6, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(slot(0, 1), (Slot{7, 8, 0, 0, 0, 0, 0, 0}));
}

// Slot kinds in the expected patterns: a data slot of pixel k is k + 1 in
// every lane, 0 is a zero slot, F a pad slot.
constexpr int F = 100;

struct WriteCase {
  const char* name;
  int step, phase, data_mode, pixels;
  // One entry per slot the write must fill; the length also marks the first slot that must stay
  // untouched.
  std::vector<int> slots;
};

TEST_F(TransferTest, StepPhasePadAndReplicate) {
  // The phase acts as a counter's start value, and a pixel is written where the counter is 0. With
  // step 3 and phase 2 it runs 2, 0, 1, 2, 0, 1, 2, 0, 1, which puts the pixels in slots 1, 4 and
  // 7. A row fills pixels * step slots plus the pads at both ends.
  const WriteCase cases[] = {
      {"step 1", 1, 0, 0, 3, {1, 2, 3}},
      {"step 2 phase 0", 2, 0, 0, 3, {1, 0, 2, 0, 3, 0}},
      {"step 2 phase 1", 2, 1, 0, 3, {0, 1, 0, 2, 0, 3}},
      {"step 3 phase 2", 3, 2, 0, 3, {0, 1, 0, 0, 2, 0, 0, 3, 0}},
      // A phase at or above the step wraps to 0 after the first slot.
      {"step 2 phase 5", 2, 5, 0, 3, {0, 1, 0, 2, 0, 3}},
      {"step 2 replicate", 2, 0, 1, 3, {1, 1, 2, 2, 3, 3}},
      {"step 2 replicate ignores phase", 2, 1, 1, 3, {1, 1, 2, 2, 3, 3}},
      {"step 3 replicate", 3, 0, 1, 2, {1, 1, 1, 2, 2, 2}},
      {"pad 1", 1, 0, 0x100, 2, {F, 1, 2, F}},
      {"step 0 writes only the pads", 0, 0, 0x200, 3, {F, F, F, F}},
      {"pad 2 with step 2 replicate", 2, 0, 0x201, 1, {F, F, 1, 1, F, F}},
      {"other mode bits are ignored", 1, 0, 0xF002, 1, {1}},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A nonzero background tells a slot written with zeros from one never written; it also clears
    // away the previous case's row.
    std::memset(emu_line_buf, 0x33, 8 * 64);
    for (int k = 0; k < 64; ++k) src_[k] = static_cast<int8_t>(k / 8 + 1);
    ai_data_channel_stride(8, 0, c.step, c.phase, 8, 0, 1, 0, c.data_mode);
    ai_data_write(0, src_, c.pixels);
    // F and 0 both expect zeros because no mode here selects the -128 fill. These cases settle
    // where pads go and how many there are; PadMinFillsWithMinus128 covers their other value.
    for (std::size_t s = 0; s < c.slots.size(); ++s)
      EXPECT_EQ(slot(0, static_cast<int>(s)), all_lanes(c.slots[s] == F ? 0 : c.slots[s])) << s;
    EXPECT_EQ(slot(0, static_cast<int>(c.slots.size())), all_lanes(0x33));
  }
}

TEST_F(TransferTest, PadMinFillsWithMinus128) {
  for (int k = 0; k < 16; ++k) src_[k] = 7;
  // 0x100 asks for one pad slot at each end, and the added 4 turns the fill from 0 to -128.
  ai_data_channel_stride(8, 0, 1, 0, 8, 0, 1, 0, 0x104);
  ai_data_write(0x20, src_, 2);
  EXPECT_EQ(slot(0x20, 0), all_lanes(-128));
  EXPECT_EQ(slot(0x20, 1), all_lanes(7));
  EXPECT_EQ(slot(0x20, 2), all_lanes(7));
  EXPECT_EQ(slot(0x20, 3), all_lanes(-128));
  EXPECT_EQ(slot(0x20, 4), all_lanes(0));
}

TEST_F(TransferTest, StepZeroConsumesNoSource) {
  // After a step-0 write, the next write still starts at source byte 0.
  for (int k = 0; k < 8; ++k) src_[k] = 9;
  ai_data_channel_stride(8, 0, 0, 0, 8, 0, 1, 0, 0);
  ai_data_write(0, src_, 4);
  EXPECT_EQ(slot(0, 0), all_lanes(0));
  // The length register still gets 4 pixels * 8 channels = 32, although no slot was filled.
  EXPECT_EQ(reg(kDataLen), 32u);
}

TEST_F(TransferTest, MoreThanEightChannelsIsOneByteStream) {
  for (int k = 0; k < 24; ++k) src_[k] = static_cast<int8_t>(k + 1);
  set_slot(0, 3, all_lanes(0x55));
  // Above eight channels pixels are not aligned to slots: two pixels of 12 bytes fill exactly
  // three slots, and the second pixel starts at lane 4 of slot 1.
  ai_data_channel_stride(12, 0, 1, 0, 8, 0, 1, 0, 0);
  ai_data_write(0, src_, 2);
  for (int k = 0; k < 24; ++k) EXPECT_EQ(emu_line_buf[k], k + 1) << k;
  EXPECT_EQ(slot(0, 3), all_lanes(0x55));
}

TEST_F(TransferTest, WriteMessages) {
  struct Case { int line; const char* message; };
  const Case cases[] = {
      {0x8000, "*** kvra_emu error (ai_data_write) : line_in(8000h) is over\n"},
      {0xFFFFF, "*** kvra_emu error (ai_data_write) : line_in(FFFFFh) is over\n"},
      {-1, "*** kvra_emu error (ai_data_write) : line_in(FFFFFFFFFFFFFFFFh) is over\n"},
      {0x7FFF, ""},
      {0x100000, ""},
      {0x100001, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stdout_of([&] { ai_data_write(c.line, src_, 1); }), c.message) << c.line;
    // Widening through int64_t first keeps the sign, so line -1 is expected as sixteen F digits,
    // as in its message.
    EXPECT_EQ(reg(kLineIn), static_cast<uint64_t>(static_cast<int64_t>(c.line)));
  }

  // An address ending in 8 is reported, and the data still moves.
  for (int k = 0; k < 16; ++k) src_[k] = static_cast<int8_t>(k);
  // src_ is aligned to 16, so adding 8 is certain to break the 16*n rule.
  const int8_t* odd = src_ + 8;
  char expected[256];
  std::snprintf(expected, sizeof expected,
                "*** kvra_emu error (ai_data_write) : datapt(%lXh) is not 16*n\n",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(odd)));
  EXPECT_EQ(stdout_of([&] { ai_data_write(0x40, odd, 1); }), expected);
  EXPECT_EQ(slot(0x40, 0), (Slot{8, 9, 10, 11, 12, 13, 14, 15}));

  // Both messages, line first.
  std::snprintf(expected, sizeof expected,
                "*** kvra_emu error (ai_data_write) : line_in(9000h) is over\n"
                "*** kvra_emu error (ai_data_write) : datapt(%lXh) is not 16*n\n",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(odd)));
  EXPECT_EQ(stdout_of([&] { ai_data_write(0x9000, odd, 1); }), expected);
}

TEST_F(TransferTest, FlaggedAndConstantLinesAreNotWritten) {
  std::memset(src_, 0x11, sizeof src_);
  const int lines[] = {-1, -8, 0x8000, 0xFFFFF, 0x100000, 0x100001};
  // stdout_of only swallows the messages here. Four pixels from line -1 would reach slots 0 to 2
  // if the row were clipped slot by slot, so the zero check below shows that the whole row is
  // dropped.
  for (int line : lines) stdout_of([&] { ai_data_write(line, src_, 4); });
  for (std::size_t k = 0; k < kLineBytes; ++k) ASSERT_EQ(emu_line_buf[k], 0) << k;
  EXPECT_EQ(emu_line_zero[0], 0);
  EXPECT_EQ(emu_line_min[0], -128);
}

TEST_F(TransferTest, WritePastTheLastSlotIsDropped) {
  for (int k = 0; k < 24; ++k) src_[k] = static_cast<int8_t>(k / 8 + 1);
  ai_data_channel_stride(8, 0, 1, 0, 8, 0, 1, 0, 0x100);
  ai_data_write(0x7FFE, src_, 3);  // pad, d0, then d1, d2 and the pad drop
  EXPECT_EQ(slot(0x7FFE, 0), all_lanes(0));
  EXPECT_EQ(slot(0x7FFE, 1), all_lanes(1));
}

// Output buffer byte b holds (b % 97) + 1: never 0 and never the sentinel.
void fill_out_buf() {
  for (std::size_t b = 0; b < kOutBytes; ++b) emu_out_buf[b] = static_cast<int8_t>(b % 97 + 1);
}
// Must stay the same formula as in fill_out_buf, since the read tests take their expected values
// from it.
int8_t out_byte(std::size_t b) { return static_cast<int8_t>(b % 97 + 1); }

constexpr int8_t kSentinel = -77;

// Number of leading destination bytes that a read overwrote.
int delivered(const int8_t* dst, int size) {
  int n = 0;
  while (n < size && dst[n] != kSentinel) ++n;
  return n;
}

TEST_F(TransferTest, ReadRoundsUpToEvenAndAtLeastFour) {
  fill_out_buf();
  const int cases[][2] = {{1, 4}, {0, 4}, {-1, 4}, {2, 4}, {3, 4}, {4, 4},
                          {5, 6}, {6, 6}, {7, 8}, {8, 8}, {9, 10}};
  for (const auto& c : cases) {
    std::memset(dst_, kSentinel, sizeof dst_);
    // Five pixels round up to 6, which is 48 bytes; 1, 0 and -1 all give the minimum of 4, which
    // is 32 bytes.
    ai_data_read(dst_, c[0]);
    EXPECT_EQ(delivered(dst_, sizeof dst_), 8 * c[1]) << c[0] << " pixels";
    for (int b = 0; b < 8 * c[1]; ++b) ASSERT_EQ(dst_[b], out_byte(b));
  }
}

struct ReadCase {
  const char* name;
  int channels, offset, step, phase, pixels;
  std::vector<int> bytes;  // output-buffer byte indices delivered, in order
};

// Lists the first n bytes of each slot, shifted by extra: slot 1 with n = 3 and extra = 2 gives
// 10, 11, 12.
std::vector<int> slots_bytes(std::initializer_list<int> slots, int n, int extra = 0) {
  std::vector<int> v;
  for (int s : slots)
    for (int k = 0; k < n; ++k) v.push_back(8 * s + k + extra);
  return v;
}

TEST_F(TransferTest, ReadSubsamplesAndPacks) {
  std::vector<int> twelve;
  for (int k = 0; k < 48; ++k) twelve.push_back(k);  // 4 pixels of 12 bytes
  // With step 2, an offset of 8 bytes and a phase of 1 pick the same odd slots by different
  // routes. Narrow pixels are packed with no gaps, so 4 pixels of 3 channels deliver 12 bytes.
  const ReadCase cases[] = {
      {"step 2", 8, 0, 2, 0, 4, slots_bytes({0, 2, 4, 6}, 8)},
      {"step 2 offset 8", 8, 8, 2, 0, 4, slots_bytes({1, 3, 5, 7}, 8)},
      {"step 2 phase 1", 8, 0, 2, 1, 4, slots_bytes({1, 3, 5, 7}, 8)},
      {"3 channels packed", 3, 0, 1, 0, 4, slots_bytes({0, 1, 2, 3}, 3)},
      {"3 channels from byte 2", 3, 2, 1, 0, 4, slots_bytes({0, 1, 2, 3}, 3, 2)},
      {"step 0 delivers nothing", 8, 0, 0, 0, 4, {}},
      {"12 channels", 12, 0, 1, 0, 4, twelve},
  };
  fill_out_buf();
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(dst_, kSentinel, sizeof dst_);
    ai_data_channel_stride(8, 0, 1, 0, c.channels, c.offset, c.step, c.phase, 0);
    ai_data_read(dst_, c.pixels);
    ASSERT_EQ(delivered(dst_, sizeof dst_), static_cast<int>(c.bytes.size()));
    for (std::size_t k = 0; k < c.bytes.size(); ++k)
      EXPECT_EQ(dst_[k], out_byte(c.bytes[k])) << k;
  }
}

TEST_F(TransferTest, ReadStopsAtTheEndOfTheOutputBuffer) {
  // Larger than the 4096 * 8 = 32768 bytes a full read would deliver, so a read that failed to
  // stop would show up in the count and stay inside the array.
  static int8_t big[0x9000];
  fill_out_buf();
  std::memset(big, kSentinel, sizeof big);
  ai_data_channel_stride(8, 0, 1, 0, 8, 4095, 1, 0, 0);
  ai_data_read(big, 4096);
  // Slots start at bytes 4095 + 8k; the last one that starts inside the
  // buffer (k = 3584, byte 32767) delivers its one byte.
  const int expected = 3584 * 8 + 1;
  EXPECT_EQ(delivered(big, sizeof big), expected);
  EXPECT_EQ(big[0], out_byte(4095));
  EXPECT_EQ(big[expected - 1], out_byte(kOutBytes - 1));
}

TEST_F(TransferTest, ReadMessage) {
  char expected[256];
  std::snprintf(expected, sizeof expected,
                "*** kvra_emu error (ai_data_read) : datapt(%lXh) is not 16*n\n",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(dst_ + 4)));
  fill_out_buf();
  EXPECT_EQ(stdout_of([&] { ai_data_read(dst_ + 4, 4); }), expected);
  EXPECT_EQ(dst_[4], out_byte(0));  // the data still moves
  EXPECT_EQ(stdout_of([&] { ai_data_read(dst_, 4); }), "");
}

TEST_F(TransferTest, ParameterWriteCopiesTheFormAndSixteenBytes) {
  alignas(16) static int8_t block[4096];
  for (int b = 0; b < 4096; ++b) block[b] = static_cast<int8_t>(b % 113 + 1);
  // Each pair is k and the bytes copied, 64 * k * k + 16: k = 3 gives 576 + 16 = 592. The sign of
  // k is ignored, so -3 copies as much as 3.
  const int cases[][2] = {{1, 80}, {2, 272}, {3, 592}, {5, 1616}, {7, 3152}, {-3, 592}};
  for (const auto& c : cases) {
    std::memset(emu_param, 0x5A, 4096);
    // Starts from another value so that the 4 checked below must come from this write.
    set_reg(kCtrl, 15);
    ai_parameter_write(block, c[0]);
    EXPECT_EQ(reg(kCtrl), 4u);
    for (int b = 0; b < c[1]; ++b) ASSERT_EQ(emu_param[b], block[b]) << "k " << c[0] << " byte " << b;
    for (int b = c[1]; b < 4096; ++b) ASSERT_EQ(emu_param[b], 0x5A) << "k " << c[0] << " byte " << b;
  }
}

TEST_F(TransferTest, FastFormsSetAndClearTheParameterFlag) {
  alignas(16) static int8_t block[768];
  ai_parameter_write(block, 1);
  EXPECT_EQ(para_write_flag, 0);
  // Only the fast write raises the flag here; the plain run leaves it up and the fast run takes it
  // down, so the order of these calls matters.
  ai_parameter_write_fast(block, 1);
  EXPECT_EQ(para_write_flag, 1);
  ai_run(0, 0, 0, kZeroLine, kZeroLine, 4, 0x11);
  EXPECT_EQ(para_write_flag, 1);
  ai_run_fast(0, 0, 0, kZeroLine, kZeroLine, 4, 0x11);
  EXPECT_EQ(para_write_flag, 0);
  EXPECT_EQ(reg(kCtrl), 13u);
}

TEST_F(TransferTest, LutWriteCopies256Bytes) {
  // The 16 spare bytes serve twice: copying too much would put -1 over the 0x12 marker, and the
  // misaligned load from table + 8 still has 256 bytes to read.
  alignas(16) int8_t table[272];
  for (int b = 0; b < 272; ++b) table[b] = static_cast<int8_t>(255 - b);
  emu_lut[256] = 0x12;  // just past the table: the LUT window has room there
  ai_lut_write_fast(table);
  EXPECT_EQ(reg(kCtrl), 4u);
  for (int b = 0; b < 256; ++b) ASSERT_EQ(emu_lut[b], table[b]);
  EXPECT_EQ(emu_lut[256], 0x12);

  char expected[256];
  std::snprintf(expected, sizeof expected,
                "*** kvra_emu error (ai_lut_write) : datapt(%lXh) is not 16*n\n",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(table + 8)));
  EXPECT_EQ(stdout_of([&] { ai_lut_write(table + 8); }), expected);
  std::snprintf(expected, sizeof expected,
                "*** kvra_emu error (ai_parameter_write) : datapt(%lXh) is not 16*n\n",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(table + 8)));
  EXPECT_EQ(stdout_of([&] { ai_parameter_write(table + 8, 1); }), expected);
  // The message does not stop the load: the parameter RAM starts with the byte at the misaligned
  // address.
  EXPECT_EQ(emu_param[0], table[8]);
}

TEST_F(TransferTest, WriteAndReadRoundTripThroughACopyRun) {
  alignas(16) int8_t row[48];
  // Values run from -70 to 71, so none equals the sentinel -77.
  for (int k = 0; k < 48; ++k) row[k] = static_cast<int8_t>(3 * k - 70);
  ai_data_channel_stride(3, 0, 1, 0, 3, 0, 1, 0, 0);
  ai_data_write(0x200, row, 16);
  // The run copies slots from 0x200 into the output buffer, where the read picks them up. The
  // write spread 3 channels over 8 lanes and the read packs them again, so the 48 bytes must come
  // back unchanged.
  ai_run(0, 0x200, 0, kZeroLine, kZeroLine, 16, 0x11);
  std::memset(dst_, kSentinel, sizeof dst_);
  ai_data_read(dst_, 16);
  for (int k = 0; k < 48; ++k) EXPECT_EQ(dst_[k], row[k]) << k;
  // Sixteen pixels need no rounding up, so the read must end after exactly 48 bytes.
  EXPECT_EQ(dst_[48], kSentinel);
}

}  // namespace
