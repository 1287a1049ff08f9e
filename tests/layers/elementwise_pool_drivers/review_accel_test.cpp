// Channel counts at the top of the int range.  The group count ceil(C / 8)
// must be formed without a signed overflow (the sanitizer build aborts on
// one); with no rows there is nothing to move, so each driver only sets up
// its descriptors and its block or table, as it does for any shape.

#include <gtest/gtest.h>

#include <climits>

#include "layers/accel/add.h"
#include "layers/accel/cat.h"
#include "layers/accel/lut_act.h"
#include "layers/accel/pool.h"
#include "misc_fixture.h"
#include "params/add_param.h"
#include "params/cat_param.h"

namespace misc_test {
namespace {

class HugeChannelsTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    const uint8_t add_table[3] = {0, 0, 7};
    make_add_param(add_table, &add_block.ptr, 127, 128);
    const uint8_t cat_table[3] = {0, 1, 7};
    make_cat_param(cat_table, cat_para, 127, -128);
    for (int i = 0; i < 256; ++i) table.bytes[i] = static_cast<int8_t>(255 - i);
  }
  static bool untouched(const Map& m) {
    for (std::size_t i = 0; i < m.bytes.size; ++i)
      if (m.data()[i] != kSentinel) return false;
    return true;
  }
  // 8 lanes, step `step`, phase 0, offset 0: 0x800 + step.
  static uint64_t descriptor(int step) { return 0x800u + static_cast<unsigned>(step); }

  Block add_block, cat0, cat1;
  int8_t* cat_para[2] = {cat0.bytes, cat1.bytes};
  Table table;
  Map a{4, 1, 8}, b{4, 1, 8}, out{4, 1, 8};
};

constexpr int kHugeChannels[] = {INT_MAX, INT_MAX - 6, INT_MAX - 7};

TEST_F(HugeChannelsTest, AddSetsUpItsBlockAndMovesNoRow) {
  for (int c : kHugeChannels) {
    int w = 4, h = 0;
    EXPECT_EQ(stdout_of([&] {
                zorv_add(out.data(), a.data(), b.data(), &w, &h, &add_block.ptr, c, a.stride);
              }),
              "");
    EXPECT_EQ(kvra::reg(kvra::kInStride), descriptor(1)) << c;
    EXPECT_EQ(kvra::reg(kvra::kOutStride), descriptor(1)) << c;
    EXPECT_EQ(kvra::reg(kvra::kCtrl), 4u) << c;
    EXPECT_EQ(std::memcmp(emu_param, add_block.bytes, 80), 0) << c;
    EXPECT_TRUE(untouched(out)) << c;
  }
}

TEST_F(HugeChannelsTest, TableDriversLoadTheTableAndMoveNoRow) {
  for (int c : kHugeChannels) {
    int w = 4, h = 0;
    EXPECT_EQ(stdout_of([&] {
                zorv_sigmoid(out.data(), a.data(), &w, &h, &table.ptr, c, a.stride);
                zorv_lut(out.data(), a.data(), &w, &h, &table.ptr, c, a.stride);
              }),
              "");
    EXPECT_EQ(kvra::reg(kvra::kInStride), descriptor(1)) << c;
    EXPECT_EQ(std::memcmp(emu_lut, table.bytes, 256), 0) << c;
    EXPECT_TRUE(untouched(out)) << c;
  }
}

// The accelerator path (c1 a multiple of 8, c2 at least 8) loads both blocks;
// block 1 is left in the parameter memory.
TEST_F(HugeChannelsTest, CatOnTheAcceleratorPathLoadsBothBlocks) {
  const int pairs[][2] = {{8, INT_MAX}, {INT_MAX - 7, 8}, {INT_MAX - 7, INT_MAX}};
  for (const auto& p : pairs) {
    int w = 4, h = 0;
    EXPECT_EQ(stdout_of([&] {
                zorv_cat(out.data(), a.data(), b.data(), &w, &h, cat_para, p[0], 0, 0, p[1], 0, 0,
                         1, a.stride);
              }),
              "");
    EXPECT_EQ(kvra::reg(kvra::kInStride), descriptor(1));
    EXPECT_EQ(kvra::reg(kvra::kCtrl), 4u);
    EXPECT_EQ(std::memcmp(emu_param, cat1.bytes, 80), 0);
    EXPECT_EQ(w, 4);
    EXPECT_EQ(h, 0);
    EXPECT_TRUE(untouched(out));
  }
}

// Max pooling with a kernel it does not know stores the size and programs
// the descriptors (output step = the stride) and then writes nothing;
// upsampling with no rows programs its replicating descriptors.
TEST_F(HugeChannelsTest, PoolingStoresTheSizeAndProgramsTheDescriptors) {
  for (int c : kHugeChannels) {
    int w = 6, h = 0;
    EXPECT_EQ(stdout_of([&] {
                zorv_maxpool2d(out.data(), a.data(), &w, &h, nullptr, 4, c, 2, 0, a.stride,
                               out.stride);
              }),
              "");
    EXPECT_EQ(w, (6 - 4) / 2 + 1);
    EXPECT_EQ(h, (0 - 4) / 2 + 1);
    EXPECT_EQ(kvra::reg(kvra::kOutStride), descriptor(2)) << c;
    EXPECT_EQ(kvra::reg(kvra::kDataMode), 4u) << c;

    w = 4, h = 0;
    EXPECT_EQ(stdout_of([&] {
                zorv_upsample(out.data(), a.data(), &w, &h, c, 3, 0, a.stride, out.stride);
              }),
              "");
    EXPECT_EQ(w, 12);
    EXPECT_EQ(h, 0);
    // 8 lanes, step 3, phase 1; replicate mode.
    EXPECT_EQ(kvra::reg(kvra::kInStride), 0x800u + 3u + 16u) << c;
    EXPECT_EQ(kvra::reg(kvra::kDataMode), 1u) << c;
    EXPECT_TRUE(untouched(out)) << c;
  }
}

}  // namespace
}  // namespace misc_test
