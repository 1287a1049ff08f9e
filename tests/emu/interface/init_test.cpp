// Register file and memories straight after ai_init, and the two
// register-writing calls.

#include <gtest/gtest.h>

#include "emu/kvra_emu.h"
#include "emu/ram_map.h"

using namespace kvra;

namespace {

class InitTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ai_init(), 0); }
};

TEST_F(InitTest, RegistersHoldTheirInitialValues) {
  struct Case { int word; uint64_t value; };
  const Case cases[] = {
      {kCtrl, 15},        {kLineBuf0, 0x400}, {kLineBuf1, 0x600},
      {kLineBuf2, 0},     {kLineAdd, 0},      {kLineOut, 0x800},
      {kLineIn, 0},       {kReserved28, 0x1000}, {kWidth, 0x100},
      {kRunMode, 0x30},   {kReserved40, 0},   {kDataMode, 0},
      {kInStride, 0x801}, {kOutStride, 0x801}, {kReserved4000, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(reg(c.word), c.value) << "word " << c.word;
  EXPECT_EQ(in_data_channel, 8);
  EXPECT_EQ(para_write_flag, 0);
  EXPECT_EQ(out_buf_notsel, 1);
}

TEST_F(InitTest, ConstantLinesAndViews) {
  for (std::size_t i = 0; i < kLineBytes; ++i) {
    ASSERT_EQ(emu_line_zero[i], 0) << i;
    ASSERT_EQ(static_cast<uint8_t>(emu_line_min[i]), 0x80) << i;
  }
  auto* regs = reinterpret_cast<int8_t*>(ai_pt);
  EXPECT_EQ(emu_stat8, regs + 0x800);
  EXPECT_EQ(reinterpret_cast<int8_t*>(emu_stat32), regs + 0x800);
  EXPECT_EQ(emu_param, regs + 0x60000);
  EXPECT_EQ(emu_lut, regs + 0x7E000);
}

TEST_F(InitTest, AcceleratorRamIsUsableAtBothEnds) {
  ai_ram_pt[0] = 1;
  ai_ram_pt[kRamBytes - 1] = 2;
  EXPECT_EQ(ai_ram_pt[0], 1);
  EXPECT_EQ(ai_ram_pt[kRamBytes - 1], 2);
}

TEST_F(InitTest, ChannelStridePacksBothDescriptors) {
  ai_data_channel_stride(3, 0, 1, 0, 16, 8, 2, 1, 0x204);
  EXPECT_EQ(in_data_channel, 3);
  EXPECT_EQ(reg(kInStride), 1u + 3 * 256);
  EXPECT_EQ(reg(kOutStride), 2u + (8u << 20) + 16 * 256 + 16);
  EXPECT_EQ(reg(kDataMode), 0x204u);
}

TEST_F(InitTest, LargeOffsetSignExtendsButKeepsTheFields) {
  ai_data_channel_stride(8, 2048, 1, 0, 8, 4095, 1, 0, 0);
  const uint64_t in = reg(kInStride);
  EXPECT_EQ(in >> 32, 0xFFFFFFFFu);  // bit 31 set, sign-extended
  EXPECT_EQ((in >> 20) & 0xFFF, 2048u);
  EXPECT_EQ((in >> 8) & 0xFFF, 8u);
  EXPECT_EQ(in & 0xF, 1u);
  EXPECT_EQ((reg(kOutStride) >> 20) & 0xFFF, 4095u);
}

TEST_F(InitTest, PaddingModeLeavesTheDescriptors) {
  ai_padding_mode(0x104);
  EXPECT_EQ(reg(kDataMode), 0x104u);
  EXPECT_EQ(reg(kInStride), 0x801u);
  EXPECT_EQ(reg(kOutStride), 0x801u);
}

TEST_F(InitTest, RamMapFollowsTheFixedOffsets) {
  set_ram_map();
  EXPECT_EQ(ai_x - ai_ram_pt, 0);
  EXPECT_EQ(ai_y - ai_ram_pt, 0xC0000);
  EXPECT_EQ(ai_input - ai_ram_pt, 0x110000);
  EXPECT_EQ(ai_add - ai_ram_pt, 0x11C000);
  EXPECT_EQ(ai_output - ai_ram_pt, 0x11E000);
  EXPECT_EQ(ai_lut - ai_ram_pt, 0x120000);
  EXPECT_EQ(zorv_tmp - ai_ram_pt, 0x120100);
  EXPECT_EQ(ai_tmp_param - ai_ram_pt, 0x4120100);
  EXPECT_EQ(ai_param - ai_ram_pt, 0x4120400);
}

}  // namespace
