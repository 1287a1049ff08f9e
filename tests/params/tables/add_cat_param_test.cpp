// Add, swapped-add, subtract and concatenation blocks: every byte as placed,
// and what a one-tap run makes of them.

#include <gtest/gtest.h>

#include "params/add_param.h"
#include "params/cat_param.h"
#include "tests/params/tables/block_fixture.h"

using namespace ptest;

namespace {

using AddBuilder = void (*)(const uint8_t*, int8_t**, int, int);

// One builder call and the three bytes that depend on its table. The rest of the expected block is
// the same for each case, so it is spelled out in the test loop instead.
struct AddCase {
  const char* name;
  // Add, swapped add and subtract share this signature, which lets one loop check all three.
  AddBuilder build;
  // Two operand shifts followed by a shared exponent. With x = table[0] + table[2] - 7 and y =
  // table[1] + table[2] - 7, a scale is 64 >> x or 64 >> y, and the swapped builder exchanges the
  // two shifts.
  uint8_t table[3];
  // Expected bytes 72..79.
  int acc_shift, out_scale, add_scale;
};

// Worked case {0, 2, 5}: x = -2 and y = 0. A scale of 256 cannot be stored, so the accumulator
// shift drops from 6 to 5, which doubles the operand, and out_scale is capped at 127. Subtract
// expects the negated scale in two's complement, so y = 1 gives -32, stored as 0xE0, and a
// negative y gives -128, stored as 0x80.
const AddCase kAddCases[] = {
    {"add 0,0,7", make_add_param, {0, 0, 7}, 6, 64, 64},
    {"add 0,1,7", make_add_param, {0, 1, 7}, 6, 64, 32},
    {"add 0,0,8", make_add_param, {0, 0, 8}, 6, 32, 32},
    {"add 1,0,7", make_add_param, {1, 0, 7}, 6, 32, 64},
    {"swap 1,0,7", make_add_swap_param, {1, 0, 7}, 6, 64, 32},
    {"add x=-1", make_add_param, {0, 0, 6}, 6, 127, 127},
    {"add x=-2", make_add_param, {0, 2, 5}, 5, 127, 64},
    {"add x=-3", make_add_param, {0, 0, 4}, 6, 127, 127},
    {"add x=6", make_add_param, {6, 0, 7}, 6, 1, 64},
    {"add x=7 y=9", make_add_param, {7, 9, 7}, 6, 0, 0},
    {"add huge shifts", make_add_param, {200, 255, 255}, 6, 0, 0},
    {"swap x=-2", make_add_swap_param, {9, 0, 5}, 5, 127, 0},
    {"sub 0,0,7", make_sub_param, {0, 0, 7}, 6, 64, 0xC0},
    {"sub y=1", make_sub_param, {0, 1, 7}, 6, 64, 0xE0},
    {"sub y=3", make_sub_param, {0, 3, 7}, 6, 64, 0xF8},
    {"sub y=6", make_sub_param, {0, 6, 7}, 6, 64, 0xFF},
    {"sub y<0", make_sub_param, {0, 0, 6}, 6, 127, 0x80},
    {"sub y>6", make_sub_param, {0, 7, 7}, 6, 64, 0},
    {"sub x=-2", make_sub_param, {0, 2, 5}, 5, 127, 0xC0},
};

TEST(AddParam, EveryByteOfTheBlock) {
  for (const AddCase& c : kAddCases) {
    SCOPED_TRACE(c.name);
    Blocks<1> blocks;
    c.build(c.table, blocks.para, 127, 128);
    const int8_t* b = blocks.block(0);
    // The area starts out full of markers, so a byte the builder forgot to clear fails here as
    // well as a wrong one.
    for (int i = 0; i < kBlock; ++i) {
      int expected = 0;
      // Eight rows of eight weights with 64 on the diagonal: the accumulator's (v + 32) >> 6 then
      // returns each input lane unchanged.
      if (i < 64 && i % 9 == 0) expected = 64;
      switch (i) {
        case 72: expected = c.acc_shift; break;
        // With shift 6 this multiplier gives a * 128 * 2, which the final >> 8 turns back into a;
        // shift 5 gives 2a.
        case 73: expected = 128; break;
        case 74: expected = 6; break;
        case 75: expected = 128; break;
        case 76: expected = c.out_scale; break;
        case 77: expected = c.add_scale; break;
        case 78: expected = 127; break;
        case 79: expected = 0x80; break;
      }
      // Compared as unsigned, because 0x80 read through int8_t would be -128 and never equal 128.
      ASSERT_EQ(u8(b[i]), expected) << "byte " << i;
    }
  }
}

TEST(AddParam, ClampsAreStoredAsTheirLowByte) {
  const uint8_t table[3] = {0, 0, 7};
  // 128 and -128 share the low byte 0x80, which is why callers may pass either as the lower clamp.
  // 0x17F keeps 0x7F, and -20 becomes 0xEC.
  struct { int hi, lo, max_byte, min_byte; } cases[] = {
      {127, 128, 127, 0x80}, {127, -128, 127, 0x80}, {100, -20, 100, 0xEC}, {0x17F, 0x205, 0x7F, 0x05}};
  for (const auto& c : cases) {
    Blocks<1> blocks;
    make_add_param(table, blocks.para, c.hi, c.lo);
    EXPECT_EQ(u8(blocks.block(0)[78]), c.max_byte) << c.hi;
    EXPECT_EQ(u8(blocks.block(0)[79]), c.min_byte) << c.lo;
  }
}

// The sums the model relies on, through the run arithmetic.
TEST(AddParam, RunsComputeTheScaledSum) {
  struct Case {
    const char* name;
    uint8_t table[3];
    int a, b, expected;
  };
  // Here a passes through the tap and b is the addend. For {0, 1, 7} with 10 and 5 the last stage
  // computes (10*64 + 5*32 + 32) >> 6 = 13.
  const Case cases[] = {
      {"a+b", {0, 0, 7}, 10, 20, 30},
      {"a+b negative", {0, 0, 7}, -40, -50, -90},
      {"a+b clamps high", {0, 0, 7}, 100, 100, 127},
      {"a+b clamps low", {0, 0, 7}, -100, -100, -128},
      // b halved, rounding half up: a + ((b + 1) >> 1).
      {"b halved odd", {0, 1, 7}, 10, 5, 13},
      {"b halved negative", {0, 1, 7}, 10, -5, 8},
      {"b halved -1", {0, 1, 7}, 0, -1, 0},
      // (32a + 32b + 32) >> 6.
      {"sum halved", {0, 0, 8}, 3, 4, 4},
      {"sum halved negative", {0, 0, 8}, -3, -4, -3},
      // x = -2: the operand is doubled, then multiplied by 127/64.
      {"x=-2 small", {0, 2, 5}, 10, 0, 40},
      // 2a = 200 saturates to 127 before the multiplier: (127*127 - 128*64 + 32) >> 6.
      {"x=-2 saturates", {0, 2, 5}, 100, -128, 124},
  };
  for (const Case& c : cases) {
    Blocks<1> blocks;
    make_add_param(c.table, blocks.para, 127, 128);
    EXPECT_EQ(run_one_tap(blocks.block(0), c.a, c.b), c.expected) << c.name;
  }
}

// Unequal shifts and unequal operands are needed, since a symmetric case would give the same sum
// from both builders.
TEST(AddParam, SwapExchangesTheOperandScales) {
  const uint8_t table[3] = {1, 0, 7};
  Blocks<1> plain, swapped;
  make_add_param(table, plain.para, 127, 128);
  make_add_swap_param(table, swapped.para, 127, 128);
  // Plain: a/2 + b; swapped: a + b/2.
  EXPECT_EQ(run_one_tap(plain.block(0), 20, 7), 17);
  // (20*64 + 7*32 + 32) >> 6 = 24, so half of 7 rounds up to 4.
  EXPECT_EQ(run_one_tap(swapped.block(0), 20, 7), 24);
}

TEST(AddParam, WritesOnlyTheGivenBlock) {
  const uint8_t table[3] = {0, 0, 7};
  Blocks<1, 64> blocks;
  make_add_param(table, blocks.para, 127, 128);
  // Indexes bytes directly, because the guard area lies past the last block pointer.
  for (int i = kBlock; i < kBlock + 64; ++i) ASSERT_EQ(blocks.bytes[i], kMarker) << i;
}

// --- concatenation --------------------------------------------------------

struct CatCase {
  uint8_t table[3];
  // acc_shift is table[2] - 1 as a byte, so an exponent of 0 wraps to 0xFF. out0 and out1 are 64
  // shifted right by table[0] and table[1].
  int acc_shift, out0, out1;
};

TEST(CatParam, OneTapPartOfBothBlocks) {
  const CatCase cases[] = {
      {{0, 0, 7}, 6, 64, 64}, {{1, 2, 6}, 5, 32, 16}, {{0, 1, 8}, 7, 64, 32},
      {{6, 7, 7}, 6, 1, 0},   {{200, 255, 0}, 0xFF, 0, 0},
  };
  for (const CatCase& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.table[0]) << "," << int(c.table[1]) << ","
                                    << int(c.table[2]));
    Blocks<2> blocks;
    // hi and lo are ignored: the clamps are always the full range.
    make_cat_param(c.table, blocks.para, 5, 3);
    for (int k = 0; k < 2; ++k) {
      const int8_t* b = blocks.block(k);
      for (int i = 0; i < 64; ++i) ASSERT_EQ(b[i], i % 9 == 0 ? 64 : 0) << k << ":" << i;
      // The bias and everything past the form keep their content.
      for (int i = 64; i < 72; ++i) ASSERT_EQ(b[i], kMarker) << k << ":" << i;
      // Unlike the add block, which is zeroed to its end, a concatenation block is written only in
      // its weights and requantisation bytes.
      for (int i = 80; i < kBlock; ++i) ASSERT_EQ(b[i], kMarker) << k << ":" << i;
      // The two blocks differ only in byte 76, the scale of their own input. The zeros at 75 and
      // 77 switch off the bias and the addend.
      const int expected[8] = {c.acc_shift, 128, 6, 0, k == 0 ? c.out0 : c.out1, 0, 127, 0x80};
      for (int j = 0; j < 8; ++j) EXPECT_EQ(u8(b[72 + j]), expected[j]) << k << ":" << 72 + j;
    }
  }
}

TEST(CatParam, RunsRescaleEachInput) {
  struct Case {
    const char* name;
    uint8_t table[3];
    // Selects the block to run, and with it which of the two shifts applies.
    int input;  // 0 or 1
    int x, expected;
  };
  // The exponent acts in the accumulator stage and the shifts in the output scale, each with its
  // own rounding. {2, 0, 7} on 10 gives (10*16 + 32) >> 6 = 3.
  const Case cases[] = {
      {"copy", {0, 0, 7}, 0, -77, -77},
      {"copy second", {0, 0, 7}, 1, 127, 127},
      {"double", {0, 0, 6}, 0, 50, 100},
      {"double clamps", {0, 0, 6}, 1, 100, 127},
      {"double clamps low", {0, 0, 6}, 0, -100, -128},
      // e = 8 halves, rounding half up.
      {"halve 1", {0, 0, 8}, 0, 1, 1},
      {"halve -1", {0, 0, 8}, 0, -1, 0},
      {"halve 127", {0, 0, 8}, 1, 127, 64},
      // s1 = 1 with e = 7: 3 -> 2, -3 -> -1.
      {"s1 3", {0, 1, 7}, 1, 3, 2},
      {"s1 -3", {0, 1, 7}, 1, -3, -1},
      {"s0 untouched by s1", {0, 1, 7}, 0, 3, 3},
      {"s0 two", {2, 0, 7}, 0, 10, 3},
  };
  for (const Case& c : cases) {
    Blocks<2> blocks;
    make_cat_param(c.table, blocks.para, 127, -128);
    // The bias bytes are whatever the area held; bias_scale 0 must hide them.
    EXPECT_EQ(run_one_tap(blocks.block(c.input), c.x, 99), c.expected) << c.name;
  }
}

}  // namespace
