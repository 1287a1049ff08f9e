// The drivers' line-memory plan, the state they leave in the emulator, and
// their behaviour outside their range: the emulator's messages appear and
// nothing crashes.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "layers/accel/conv2d.h"
#include "layers/accel/depthwise.h"
#include "params/conv_param.h"
#include "params/depthwise_param.h"
#include "tests/layers/conv_drivers/accel_fixture.h"

namespace accel_test {
namespace {

using namespace kvra::accel;

// ---------------------------------------------------------------------------
// Plan arithmetic, with the numbers of the layers the network runs.

TEST(LinePlan, PackingFactorFollowsRunWidth) {
  EXPECT_EQ(packing_factor(420), 1);  // 416-pixel input layer: 512 / 424 = 1
  EXPECT_EQ(packing_factor(212), 2);  // 208-pixel depthwise layer: 512 / 216 = 2
  EXPECT_EQ(packing_factor(104), 4);  // 104-pixel 1x1 layer: 512 / 108 = 4
  EXPECT_EQ(packing_factor(56), 8);   // 54-pixel 3x3 run: 512 / 60 = 8
  EXPECT_EQ(packing_factor(17), 16);  // 13-pixel 3x3 run: 512 / 21 = 24
  EXPECT_EQ(packing_factor(12), 32);  // 512 / 16 = 32
  EXPECT_EQ(packing_factor(1), 32);   // never more than 32 segments
  EXPECT_EQ(packing_factor(252), 2);  // 512 / 256 = 2
  EXPECT_EQ(packing_factor(253), 1);  // 512 / 257 = 1
  EXPECT_EQ(packing_factor(600), 1);  // wider than a bank: 512 / 604 = 0
  EXPECT_EQ(packing_factor(-10), 32); // no division by zero or below
}

TEST(LinePlan, RunWidthAndEdgeModeByKernel) {
  EXPECT_EQ(run_shape(1, 104, 0).width, 104);
  EXPECT_EQ(run_shape(1, 104, 0).edge, 0);
  EXPECT_EQ(run_shape(2, 13, 0).width, 14);
  EXPECT_EQ(run_shape(2, 13, 0).edge, 2);
  EXPECT_EQ(run_shape(3, 416, 1).width, 420);
  EXPECT_EQ(run_shape(3, 416, 1).edge, 3);
  EXPECT_EQ(run_shape(5, 13, 2).width, 19);
  EXPECT_EQ(run_shape(7, 13, 3).width, 21);
  EXPECT_EQ(run_shape(7, 13, 3).edge, 3);
}

TEST(LinePlan, RunModesOfTheChains) {
  EXPECT_EQ(run_mode(0, kTapsNine, false), 0x30);
  EXPECT_EQ(run_mode(0, kTapsNine, true), 0x40030);
  EXPECT_EQ(run_mode(2, kTapsFour, false), 0x20020);
  EXPECT_EQ(run_mode(2, kTapsFour, true), 0x60020);
  EXPECT_EQ(run_mode(3, kTapsNine, false), 0x30030);
  EXPECT_EQ(run_mode(3, kTapsFour, true), 0x70020);
  EXPECT_EQ(run_mode(3, kTapsOne, true), 0x70010);
  EXPECT_EQ(run_mode(0, kTapsOne, false), 0x10);
}

TEST(LinePlan, RingLinesAndTheZeroLine) {
  // 208-pixel rows, two segments per bank: group 1 sits at 256 slots in.
  const RowRings rings{3, 2, 208};
  EXPECT_EQ(rings.line(0, 0), 0);
  EXPECT_EQ(rings.line(1, 0), 256);
  EXPECT_EQ(rings.line(1, 4), 512 + 256);     // row 4 in bank 4 mod 3 = 1
  EXPECT_EQ(rings.line(2, 5), 3 * 512 + 1024);  // group 2: banks 3 to 5, row 5 in bank 5
  EXPECT_EQ(rings.line(3, 2), 5 * 512 + 256);
  EXPECT_EQ(rings.line(0, -1), kvra::kZeroLine);
  EXPECT_EQ(rings.line(0, 208), kvra::kZeroLine);
  // Kernel 7: seven banks per ring.
  const RowRings deep{7, 1, 10};
  EXPECT_EQ(deep.line(1, 9), 512 * (7 + 2));
}

TEST(LinePlan, LineIndicesBeyondTheBanksStayBeyond) {
  EXPECT_EQ(segment_line(64, 0, 1), 0x8000);
  EXPECT_EQ(segment_line(int64_t{1} << 40, 0, 1), INT_MAX);
}

TEST(LinePlan, PiecesOfFiveAndSevenByRowsBackAndColumnShift) {
  const auto p5 = kernel_pieces_of(5);
  ASSERT_EQ(p5.size(), 4u);
  const int back5[] = {2, 2, 0, 0}, shift5[] = {0, 2, 0, 2}, taps5[] = {3, 3, 3, 2};
  for (int q = 0; q < 4; ++q) {
    EXPECT_EQ(p5[q].back, back5[q]);
    EXPECT_EQ(p5[q].column_shift, shift5[q]);
    EXPECT_EQ(p5[q].taps, taps5[q]);
  }
  const auto p7 = kernel_pieces_of(7);
  ASSERT_EQ(p7.size(), 9u);
  const int back7[] = {4, 4, 4, 1, 1, 1, -2, -2, -1}, shift7[] = {0, 3, 6, 0, 3, 6, 0, 3, 5};
  for (int q = 0; q < 9; ++q) {
    EXPECT_EQ(p7[q].back, back7[q]);
    EXPECT_EQ(p7[q].column_shift, shift7[q]);
    EXPECT_EQ(p7[q].taps, q == 8 ? 1 : 3);
  }
  EXPECT_TRUE(kernel_pieces_of(4).empty());
}

TEST(LinePlan, StreamingStepsAndOutputSizes) {
  // The network's first depthwise layer: 208 rows, 3x3, pad 1: steps 0 to 211.
  EXPECT_EQ(last_step(3, 208, 1), 211);
  EXPECT_EQ(last_step(2, 10, 0), 10);
  EXPECT_EQ(last_step(5, 10, 2), 13);  // H + k - 2
  EXPECT_EQ(last_step(7, 10, 3), 15);
  EXPECT_EQ(last_step(5, 10, 4), 17);  // a wider padding reaches its last row
  EXPECT_EQ(output_extent(416, 3, 1, 2), 208);
  EXPECT_EQ(output_extent(13, 3, 0, 1), 11);
  EXPECT_EQ(output_extent(26, 1, 0, 2), 13);
}

// ---------------------------------------------------------------------------
// Where the drivers leave their lines, and the registers they programmed.

class DriverStateTest : public AccelTest {
 protected:
  // A map with distinct bytes everywhere, and a set for it.
  Map patterned_map(int w, int h, int c) {
    Map m = new_map(w, h, c);
    for (std::size_t n = 0; n < m.bytes(); ++n) m.base[n] = static_cast<int8_t>(n * 7 + 3);
    return m;
  }
  // True if line-memory slots line + pad + x hold pixel x of the block.
  static bool line_holds(int line, int pad, const int8_t* block, int width, int lanes) {
    for (int x = 0; x < width; ++x)
      for (int k = 0; k < 8; ++k) {
        const int8_t want = k < lanes ? block[lanes * x + k] : 0;
        if (emu_line_buf[8 * (line + pad + x) + k] != want) return false;
      }
    return true;
  }
  static const int8_t* block_of(const Map& m, int row, int group) {
    return m.base + static_cast<std::size_t>(m.stride) * (row * m.groups() + group);
  }
};

// 1x1, I = 16, O = 32, 104 pixels: four segments per bank, one tile, groups
// 0 and 1 in banks 0 and 1 at segment 0; one nine-tap run per output group.
TEST_F(DriverStateTest, Conv1x1SixteenChannelsOnOneTile) {
  Map src = patterned_map(104, 3, 16);
  Map dst = new_map(104, 3, 32);
  std::vector<int8_t> table(32 * 16 + 32 + 8, 1);
  int8_t** para = new_blocks(4);
  make_conv2d_param(reinterpret_cast<const uint8_t*>(table.data()), para, 1, 16, 32, 64, 0, 127,
                    -128);
  int w = 104, h = 3;
  EXPECT_EQ(stdout_of([&] {
              zorv_conv2d(dst.base, src.base, &w, &h, para, 1, 16, 32, 1, 0, src.stride,
                          dst.stride);
            }),
            "");
  EXPECT_EQ(w, 104);
  EXPECT_EQ(h, 3);
  EXPECT_TRUE(line_holds(0, 0, block_of(src, 2, 0), 104, 8));
  EXPECT_TRUE(line_holds(512, 0, block_of(src, 2, 1), 104, 8));
  EXPECT_EQ(kvra::reg(kvra::kWidth), 104u);
  EXPECT_EQ(kvra::reg(kvra::kRunMode), 0x30u);  // a chain of one run
  EXPECT_EQ(kvra::reg(kvra::kLineBuf0), 0u);
  EXPECT_EQ(kvra::reg(kvra::kLineBuf1), 512u);
  EXPECT_EQ(kvra::reg(kvra::kLineBuf2), 1024u);
  EXPECT_EQ(kvra::reg(kvra::kLineOut), 0x100000u);
  EXPECT_EQ(kvra::reg(kvra::kInStride), 0x801u);   // 8 bytes per pixel, step 1
  EXPECT_EQ(kvra::reg(kvra::kOutStride), 0x801u);
  EXPECT_EQ(kvra::reg(kvra::kDataMode), 0u);
}

// 1x1 over 80 channels at 13 pixels: 16 segments of 32 slots; group j in
// bank j mod 3, segment j / 3.  The last run is tile 3 (groups 9 and 10,
// segment 3), accumulating.
TEST_F(DriverStateTest, Conv1x1NarrowRowsPackTheTiles) {
  Map src = patterned_map(13, 2, 80);
  Map dst = new_map(13, 2, 8);
  std::vector<int8_t> table(8 * 80 + 8 + 8, 1);
  int8_t** para = new_blocks(4);
  make_conv2d_param(reinterpret_cast<const uint8_t*>(table.data()), para, 1, 80, 8, 64, 0, 127,
                    -128);
  int w = 13, h = 2;
  EXPECT_EQ(stdout_of([&] {
              zorv_conv2d(dst.base, src.base, &w, &h, para, 1, 80, 8, 1, 0, src.stride,
                          dst.stride);
            }),
            "");
  EXPECT_TRUE(line_holds(512 + 2 * 32, 0, block_of(src, 1, 7), 13, 8));  // group 7
  EXPECT_TRUE(line_holds(3 * 32, 0, block_of(src, 1, 9), 13, 8));        // group 9
  EXPECT_EQ(kvra::reg(kvra::kRunMode), 0x40030u);
  EXPECT_EQ(kvra::reg(kvra::kLineBuf0), 96u);
  EXPECT_EQ(kvra::reg(kvra::kLineBuf2), 1024u + 96u);
}

// The network's 13 x 13 x 128 depthwise layers: 16 groups of 32-slot
// segments keep all their rings in banks 0 to 2; row r of group j sits in
// bank r mod 3 at 32 j, after one pad pixel.
TEST_F(DriverStateTest, DepthwiseNarrowLayerKeepsSixteenRingsInThreeBanks) {
  Map src = patterned_map(13, 13, 128);
  Map dst = new_map(13, 13, 128);
  std::vector<int8_t> table(128 * 9 + 128 + 8, 1);
  int8_t** para = new_blocks(16);
  make_depthwiseconv2d_param(reinterpret_cast<const uint8_t*>(table.data()), para, 3, 128, 128, 64,
                             0, 127, -128);
  int w = 13, h = 13;
  EXPECT_EQ(stdout_of([&] {
              zorv_depthwiseconv2d(dst.base, src.base, &w, &h, para, 3, 128, 128, 1, 1,
                                   src.stride, dst.stride);
            }),
            "");
  for (int row = 10; row < 13; ++row)
    for (int group : {0, 5, 15})
      EXPECT_TRUE(line_holds(512 * (row % 3) + 32 * group, 1, block_of(src, row, group), 13, 8))
          << "row " << row << " group " << group;
  EXPECT_EQ(kvra::reg(kvra::kWidth), 17u);
  EXPECT_EQ(kvra::reg(kvra::kRunMode), 0x30030u);
  EXPECT_EQ(kvra::reg(kvra::kDataMode), 0x100u);  // one pad pixel per side
}

// The network's first depthwise layer, cut to a few rows: 208 pixels, two
// segments per bank, group 1 at 256 slots; the read keeps every second slot.
TEST_F(DriverStateTest, DepthwiseStrideTwoOnWideRows) {
  Map src = patterned_map(208, 4, 16);
  Map dst = new_map(104, 2, 16);
  std::vector<int8_t> table(16 * 9 + 16 + 8, 1);
  int8_t** para = new_blocks(2);
  make_depthwiseconv2d_param(reinterpret_cast<const uint8_t*>(table.data()), para, 3, 16, 16, 64,
                             0, 127, -128);
  int w = 208, h = 4;
  EXPECT_EQ(stdout_of([&] {
              zorv_depthwiseconv2d(dst.base, src.base, &w, &h, para, 3, 16, 16, 2, 1, src.stride,
                                   dst.stride);
            }),
            "");
  EXPECT_EQ(w, 104);
  EXPECT_EQ(h, 2);
  EXPECT_TRUE(line_holds(512 * (3 % 3) + 256, 1, block_of(src, 3, 1), 208, 8));
  EXPECT_TRUE(line_holds(512 * (2 % 3), 1, block_of(src, 2, 0), 208, 8));
  EXPECT_EQ(kvra::reg(kvra::kWidth), 212u);
  EXPECT_EQ(kvra::reg(kvra::kOutStride), 0x802u);  // every second slot, 8 bytes
}

// Three input channels: each written pixel carries three bytes from the map
// and lanes 3 to 7 are zero; the read returns 16 bytes per pixel.
TEST_F(DriverStateTest, ConvInputLayerWritesThreeBytesPerPixel) {
  Map src = patterned_map(416, 2, 3);
  Map dst = new_map(208, 1, 16);
  std::vector<int8_t> table(16 * 3 * 9 + 16 + 8, 1);
  int8_t** para = new_blocks(2);
  make_conv2d_param(reinterpret_cast<const uint8_t*>(table.data()), para, 3, 3, 16, 64, 0, 127,
                    -128);
  int w = 416, h = 2;
  EXPECT_EQ(stdout_of([&] {
              zorv_conv2d(dst.base, src.base, &w, &h, para, 3, 3, 16, 2, 1, src.stride,
                          dst.stride);
            }),
            "");
  EXPECT_EQ(w, 208);
  EXPECT_EQ(h, 1);
  // One segment per bank: rows 0 and 1 in banks 0 and 1.
  EXPECT_TRUE(line_holds(0, 1, block_of(src, 0, 0), 416, 3));
  EXPECT_TRUE(line_holds(512, 1, block_of(src, 1, 0), 416, 3));
  EXPECT_EQ(kvra::reg(kvra::kWidth), 420u);
  EXPECT_EQ(kvra::reg(kvra::kInStride), 0x301u);
  EXPECT_EQ(kvra::reg(kvra::kOutStride), 0x802u);
}

// ---------------------------------------------------------------------------
// Outside the drivers' range.

// A 3x3 layer of 176 input channels at 416 pixels needs 22 rings of three
// banks, 66 banks: group 21's row 1 falls at bank 64, line 0x8000, which the
// emulator reports (and so do the runs reading it); the call completes.
TEST_F(DriverStateTest, ConvRingsBeyondSixtyFourBanksAreReported) {
  Map src = new_map(416, 2, 176, 1);
  Map dst = new_map(416, 2, 8);
  std::vector<int8_t> table(8 * 176 * 9 + 8 + 8, 0);
  int8_t** para = new_blocks(22);
  make_conv2d_param(reinterpret_cast<const uint8_t*>(table.data()), para, 3, 176, 8, 64, 0, 127,
                    -128);
  int w = 416, h = 2;
  const std::string out = stdout_of([&] {
    zorv_conv2d(dst.base, src.base, &w, &h, para, 3, 176, 8, 1, 1, src.stride, dst.stride);
  });
  EXPECT_NE(out.find("*** kvra_emu error (ai_data_write) : line_in(8000h) is over\n"),
            std::string::npos);
  EXPECT_NE(out.find("*** kvra_emu error (ai_run) : Line_buf2(8000h) is over\n"),
            std::string::npos);
  EXPECT_EQ(out.find("line_in(7E00h)"), std::string::npos);  // bank 63 is still fine
  EXPECT_EQ(w, 416);
  EXPECT_EQ(h, 2);
}

// Depthwise 7x7 over ten groups of 416-pixel rows: seven banks per ring,
// 70 banks; group 9's row 1 lies at bank 64.
TEST_F(DriverStateTest, DepthwiseRingsBeyondSixtyFourBanksAreReported) {
  Map src = new_map(416, 2, 80, 1);
  Map dst = new_map(60, 1, 80);
  std::vector<int8_t> table(80 * 49 + 80 + 8, 0);
  int8_t** para = new_blocks(90);
  make_depthwiseconv2d_param(reinterpret_cast<const uint8_t*>(table.data()), para, 7, 80, 80, 64,
                             0, 127, -128);
  int w = 416, h = 2;
  const std::string out = stdout_of([&] {
    zorv_depthwiseconv2d(dst.base, src.base, &w, &h, para, 7, 80, 80, 7, 3, src.stride,
                         dst.stride);
  });
  EXPECT_NE(out.find("*** kvra_emu error (ai_data_write) : line_in(8000h) is over\n"),
            std::string::npos);
  EXPECT_EQ(w, 60);  // (416 + 6 - 7) / 7 + 1
  EXPECT_EQ(h, 1);
}

// Rows wider than the accumulator line draw the emulator's width warning:
// 508 pixels with a 3x3 kernel and padding 1 run 508 + 2 + 2 = 512
// positions.
TEST_F(DriverStateTest, RunsWiderThanTheLineBufferDrawTheWarning) {
  Map src = new_map(508, 1, 1, 1);
  Map dst = new_map(508, 1, 1);
  std::vector<int8_t> table(9 + 1 + 8, 0);
  int8_t** para = new_blocks(1);
  make_depthwiseconv2d_param(reinterpret_cast<const uint8_t*>(table.data()), para, 3, 1, 1, 64, 0,
                             127, -128);
  int w = 508, h = 1;
  const std::string out = stdout_of([&] {
    zorv_depthwiseconv2d(dst.base, src.base, &w, &h, para, 3, 1, 1, 1, 1, src.stride, dst.stride);
  });
  EXPECT_NE(out.find("*** kvra_emu warning (ai_run) : Width(200h) is more than P_AI_LINE_BUF.\n"),
            std::string::npos);
}

// Marks the registers every transfer or run writes, so that a test can
// tell that none happened: a data write sets line_in and Data_len, a
// parameter write and a run set Ctrl.
void mark_transfer_registers() {
  kvra::set_reg(kvra::kCtrl, 0x55);
  kvra::set_reg(kvra::kLineIn, 0x66);
  kvra::set_reg(kvra::kDataLen, 0x77);
}
void expect_transfer_registers_marked() {
  EXPECT_EQ(kvra::reg(kvra::kCtrl), 0x55u);
  EXPECT_EQ(kvra::reg(kvra::kLineIn), 0x66u);
  EXPECT_EQ(kvra::reg(kvra::kDataLen), 0x77u);
}

// A kernel size the drivers do not know: the output size and the
// descriptors are set, nothing is transferred or run, and the output map is
// untouched.
TEST_F(DriverStateTest, UnknownKernelSetsSizesAndDescriptorsOnly) {
  for (bool depthwise : {false, true}) {
    SetUp();
    Map src = new_map(9, 9, 8, 1);
    Map dst = new_map(9, 9, 8, 0x5A);
    int8_t** para = new_blocks(1);
    std::memset(para[0], 0, kvra::kBlockBytes);
    int w = 9, h = 9;
    mark_transfer_registers();
    const std::string out = stdout_of([&] {
      if (depthwise)
        zorv_depthwiseconv2d(dst.base, src.base, &w, &h, para, 4, 8, 8, 2, 1, src.stride,
                             dst.stride);
      else
        zorv_conv2d(dst.base, src.base, &w, &h, para, 4, 8, 8, 2, 1, src.stride, dst.stride);
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(w, 4);  // (9 + 2 - 4) / 2 + 1
    EXPECT_EQ(h, 4);
    EXPECT_EQ(kvra::reg(kvra::kInStride), 0x801u);
    EXPECT_EQ(kvra::reg(kvra::kOutStride), 0x802u);
    EXPECT_EQ(kvra::reg(kvra::kDataMode), 0x100u);
    expect_transfer_registers_marked();
    for (std::size_t n = 0; n < dst.bytes(); ++n) ASSERT_EQ(dst.base[n], 0x5A);
  }
}

// A stride of 0 has no output size: the drivers leave the sizes, registers
// and output alone instead of dividing by zero.
TEST_F(DriverStateTest, ZeroStrideDoesNothing) {
  Map src = new_map(4, 4, 8, 1);
  Map dst = new_map(4, 4, 8, 0x5A);
  int8_t** para = new_blocks(1);
  std::memset(para[0], 0, kvra::kBlockBytes);
  for (bool depthwise : {false, true}) {
    int w = 4, h = 4;
    mark_transfer_registers();
    const std::string out = stdout_of([&] {
      if (depthwise)
        zorv_depthwiseconv2d(dst.base, src.base, &w, &h, para, 3, 8, 8, 0, 1, src.stride,
                             dst.stride);
      else
        zorv_conv2d(dst.base, src.base, &w, &h, para, 3, 8, 8, 0, 1, src.stride, dst.stride);
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(w, 4);
    EXPECT_EQ(h, 4);
    expect_transfer_registers_marked();
    EXPECT_EQ(kvra::reg(kvra::kOutStride), 0x801u);  // as ai_init left it, not step 0
  }
  for (std::size_t n = 0; n < dst.bytes(); ++n) ASSERT_EQ(dst.base[n], 0x5A);
}

// A 3x3 kernel without padding on a one-pixel-wide map has no output
// column (W' = -1): the runs happen, but no read lands in the output map,
// which a read of a negative pixel count would overrun.
TEST_F(DriverStateTest, NoOutputColumnsMeansNoRead) {
  Map src = new_map(1, 5, 8, 1);
  Map dst = new_map(4, 3, 8, 0x5A);
  std::vector<int8_t> table(8 * 8 * 9 + 8 + 8, 1);
  int8_t** para = new_blocks(1);
  make_conv2d_param(reinterpret_cast<const uint8_t*>(table.data()), para, 3, 8, 8, 64, 0, 127,
                    -128);
  int w = 1, h = 5;
  EXPECT_EQ(stdout_of([&] {
              zorv_conv2d(dst.base, src.base, &w, &h, para, 3, 8, 8, 1, 0, src.stride,
                          dst.stride);
            }),
            "");
  EXPECT_EQ(w, -1);
  EXPECT_EQ(h, 3);
  EXPECT_EQ(kvra::reg(kvra::kCtrl), 13u);  // runs were issued
  for (std::size_t n = 0; n < dst.bytes(); ++n) ASSERT_EQ(dst.base[n], 0x5A);
}

}  // namespace
}  // namespace accel_test
