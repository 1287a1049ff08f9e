// Whole-tensor staging through line memory with data_input and data_output.

#include "tests/emu/interface/emu_fixture.h"

using namespace kvra;
using namespace emu_test;

namespace {

class StagingTest : public EmuTest {
 protected:
  alignas(16) int8_t src_[1024];
  alignas(16) int8_t dst_[1024];

  void SetUp() override {
    EmuTest::SetUp();
    for (int k = 0; k < 1024; ++k) src_[k] = static_cast<int8_t>(k % 101 - 50);
    std::memset(dst_, -77, sizeof dst_);
  }
};

TEST_F(StagingTest, ThreeChannelsCopyRowByRowWithTheReadRounding) {
  set_out_slot(5, {9, 8, 7, 6, 5, 4, 3, 2});  // not written by a 5-pixel run
  int w = 5, h = 2;
  data_input(dst_, src_, &w, &h, 3, 32, 48);
  for (int y = 0; y < 2; ++y) {
    for (int k = 0; k < 15; ++k) EXPECT_EQ(dst_[48 * y + k], src_[32 * y + k]) << y << " " << k;
    EXPECT_EQ(dst_[48 * y + 15], 9);
    EXPECT_EQ(dst_[48 * y + 16], 8);
    EXPECT_EQ(dst_[48 * y + 17], 7);
    EXPECT_EQ(dst_[48 * y + 18], -77);
  }
  EXPECT_EQ(reg(kInStride), 1u + 3 * 256);
  EXPECT_EQ(reg(kOutStride), 1u + 3 * 256);
}

TEST_F(StagingTest, EightChannelsCopyExactly) {
  int w = 6, h = 3;
  data_output(dst_, src_, &w, &h, 8, 64, 80);
  for (int y = 0; y < 3; ++y) {
    for (int k = 0; k < 48; ++k) EXPECT_EQ(dst_[80 * y + k], src_[64 * y + k]) << y << " " << k;
    EXPECT_EQ(dst_[80 * y + 48], -77);
  }
}

TEST_F(StagingTest, InputOfSixteenChannelsTakesEightBytesFromOffsetEightG) {
  // The input descriptor names 16 bytes per pixel from byte 8g: line memory
  // receives that byte stream, and the copy run takes its first 8w bytes.
  int w = 4, h = 2;
  data_input(dst_, src_, &w, &h, 16, 128, 64);
  for (int y = 0; y < 2; ++y)
    for (int g = 0; g < 2; ++g) {
      const int block = 2 * y + g;
      for (int k = 0; k < 32; ++k)
        EXPECT_EQ(dst_[64 * block + k], src_[128 * block + 8 * g + k]) << block << " " << k;
      EXPECT_EQ(dst_[64 * block + 32], -77);
    }
  EXPECT_EQ(reg(kInStride), 1u + (8u << 20) + 16 * 256);
  EXPECT_EQ(reg(kOutStride), 1u + 8 * 256);
}

TEST_F(StagingTest, OutputOfSixteenChannelsDeliversSixteenBytesPerSlot) {
  // The output descriptor names 16 bytes per pixel from output byte 8g: the
  // read delivers 4 pixels of 16 consecutive output-buffer bytes.
  for (int p = 4; p < 16; ++p) set_out_slot(p, all_lanes(p));
  int w = 4, h = 1;
  data_output(dst_, src_, &w, &h, 16, 64, 128);
  for (int g = 0; g < 2; ++g) {
    for (int k = 0; k < 32 - 8 * g; ++k) EXPECT_EQ(dst_[128 * g + k], src_[64 * g + 8 * g + k]) << g << " " << k;
    for (int k = 32 - 8 * g; k < 64; ++k)
      EXPECT_EQ(dst_[128 * g + k], (8 * g + k) / 8) << g << " " << k;  // older output slots
    EXPECT_EQ(dst_[128 * g + 64], -77);
  }
}

TEST_F(StagingTest, NoRowsOrNoChannelsMoveNothing) {
  int w = 4, h = 0;
  data_input(dst_, src_, &w, &h, 8, 64, 64);
  int h1 = 1;
  data_input(dst_, src_, &w, &h1, 0, 64, 64);  // no channel groups
  EXPECT_EQ(dst_[0], -77);
}

}  // namespace
