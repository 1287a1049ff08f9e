// The block a run uses: built-in identity and all-64 blocks, the loaded block,
// and which of its bytes each form reads.

#include <random>

#include "tests/emu/interface/emu_fixture.h"

using namespace kvra;
using namespace emu_test;

namespace {

class RunParamTest : public EmuTest {};

TEST_F(RunParamTest, BuiltinBlocksForEachForm) {
  struct Case { int weights, taps, tap_count; };
  const Case cases[] = {{1, 1, 1}, {1, 2, 4}, {1, 0, 9}, {1, 3, 9},
                        {3, 1, 1}, {3, 2, 4}, {3, 0, 9}, {3, 3, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "weights " << c.weights << " taps " << c.taps);
    int8_t dst[kRunParamBytes];
    std::memset(dst, 0x33, sizeof dst);
    make_run_param(dst, emu_param, c.weights, c.taps);
    const int end = 64 * c.tap_count;
    for (int t = 0; t < c.tap_count; ++t)
      for (int o = 0; o < 8; ++o)
        for (int i = 0; i < 8; ++i)
          ASSERT_EQ(dst[64 * t + 8 * o + i], (c.weights == 3 || o == i) ? 64 : 0);
    for (int b = 0; b < 8; ++b) EXPECT_EQ(dst[end + b], 0);
    for (int b = 0; b < 8; ++b) EXPECT_EQ(dst[end + 8 + b], kIdentityRequant[b]);
    EXPECT_EQ(dst[end + 16], 0x33);  // beyond the form: untouched
  }
}

TEST_F(RunParamTest, LoadedBlockIsCopiedWhole) {
  for (int b = 0; b < kBlockBytes; ++b) emu_param[b] = static_cast<int8_t>(b * 7);
  for (int weights : {0, 2}) {
    int8_t dst[kRunParamBytes];
    std::memset(dst, 0x33, sizeof dst);
    make_run_param(dst, emu_param, weights, 1);
    for (int b = 0; b < kBlockBytes; ++b) ASSERT_EQ(dst[b], emu_param[b]);
    EXPECT_EQ(dst[kBlockBytes], 0x33);
  }
}

TEST_F(RunParamTest, IdentityCopyIgnoresTheLoadedBlockAndTheAddend) {
  std::mt19937 rng(1);
  for (int b = 0; b < kBlockBytes; ++b) emu_param[b] = static_cast<int8_t>(rng());
  for (int x = 0; x < 4; ++x) {
    set_slot(0x200, x, {int8_t(x), -128, 127, -1, int8_t(10 * x), 5, -60, 33});
    set_slot(0x400, x, all_lanes(90));  // addend line: add_scale is 0
  }
  ai_run(0x100000, 0x200, 0x100000, 0x400, 0x600, 4, 0x11);
  for (int x = 0; x < 4; ++x) {
    EXPECT_EQ(slot(0x600, x), slot(0x200, x));
    EXPECT_EQ(out_slot(x), slot(0x200, x));
  }
}

TEST_F(RunParamTest, AllSixtyFourSumsTheLanes) {
  set_slot(0x200, 0, {1, 2, 3, 4, 5, 6, 7, 8});
  set_slot(0x200, 1, all_lanes(100));  // 800 clamps to 127
  set_slot(0x200, 2, all_lanes(-100));
  ai_run(0, 0x200, 0, kZeroLine, 0x600, 3, 0x13);
  EXPECT_EQ(slot(0x600, 0), all_lanes(36));
  EXPECT_EQ(slot(0x600, 1), all_lanes(127));
  EXPECT_EQ(slot(0x600, 2), all_lanes(-128));
}

// Runs a row of random data under `mode` and returns the output buffer.
std::array<Slot, 8> run_random(uint32_t mode) {
  std::mt19937 rng(7);
  for (int line : {0x000, 0x200, 0x400})
    for (int x = 0; x < 8; ++x)
      for (int k = 0; k < 8; ++k) emu_line_buf[8 * (line + x) + k] = static_cast<int8_t>(rng() % 21) - 10;
  ai_run(0x000, 0x200, 0x400, kZeroLine, 0x600, 8, static_cast<int>(mode));
  std::array<Slot, 8> out;
  for (int p = 0; p < 8; ++p) std::memcpy(out[p].data(), emu_out_buf + 8 * p, 8);
  return out;
}

TEST_F(RunParamTest, TapsZeroAndThreeAreBothNineTaps) {
  Block block(9, {5, 64, 8, 0, 64, 0, 127, -128});
  std::mt19937 rng(3);
  for (int b = 0; b < 576; ++b) block.bytes[b] = static_cast<int8_t>(rng() % 5) - 2;
  block.load();
  EXPECT_EQ(run_random(0x00), run_random(0x30));
  EXPECT_EQ(run_random(0x02), run_random(0x32));
  EXPECT_EQ(run_random(0x00), run_random(0x02));
  EXPECT_NE(run_random(0x30), run_random(0x10));  // one tap reads less
}

TEST_F(RunParamTest, OneTapFormReadsOnlyItsEightyBytes) {
  Block block(1, {5, 64, 8, 0, 64, 0, 127, -128});
  for (int o = 0; o < 8; ++o)
    for (int i = 0; i < 8; ++i) block.weight(0, o, i, (o + i) % 3 - 1);
  block.load();
  const auto plain = run_random(0x10);
  for (int b = 80; b < kBlockBytes; ++b) emu_param[b] = 99;
  EXPECT_EQ(run_random(0x10), plain);
}

}  // namespace
