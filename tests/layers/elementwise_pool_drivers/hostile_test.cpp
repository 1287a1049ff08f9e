// Arguments outside every driver's range: the emulator's messages appear
// where it detects the misuse, and no driver touches memory outside the
// maps it was given (the sanitizer build checks that) or crashes.

#include <gtest/gtest.h>

#include "layers/accel/add.h"
#include "layers/accel/cat.h"
#include "layers/accel/lut_act.h"
#include "layers/accel/pool.h"
#include "misc_fixture.h"
#include "params/add_param.h"
#include "params/cat_param.h"

namespace misc_test {
namespace {

class HostileTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    const uint8_t add_table[3] = {0, 0, 7};
    make_add_param(add_table, &add_block.ptr, 127, 128);
    const uint8_t cat_table[3] = {0, 0, 7};
    make_cat_param(cat_table, cat_para, 127, -128);
    for (int i = 0; i < 256; ++i) table.bytes[i] = static_cast<int8_t>(i);
  }
  static bool untouched(const Map& m) {
    for (std::size_t i = 0; i < m.bytes.size; ++i)
      if (m.data()[i] != kSentinel) return false;
    return true;
  }
  Block add_block, cat0, cat1;
  int8_t* cat_para[2] = {cat0.bytes, cat1.bytes};
  Table table;
};

// A negative width runs (the run reports it) but stores no row: a read of a
// negative count would deliver the whole output buffer.
TEST_F(HostileTest, NegativeWidthIsReportedAndStoresNothing) {
  Map a(4, 2, 16), b(4, 2, 16), out(4, 2, 32);
  a.fill(1);
  b.fill(2);
  const auto check = [&](auto&& call) {
    const std::string text = stdout_of(call);
    EXPECT_NE(text.find("Width(FFFFFFFFFFFFFFFDh) is negative."), std::string::npos) << text;
    EXPECT_TRUE(untouched(out));
  };
  int w = -3, h = 2;
  check([&] { zorv_add(out.data(), a.data(), b.data(), &w, &h, &add_block.ptr, 16, a.stride); });
  check([&] { zorv_lut(out.data(), a.data(), &w, &h, &table.ptr, 16, a.stride); });
  check([&] {
    zorv_cat(out.data(), a.data(), b.data(), &w, &h, cat_para, 16, 0, 0, 16, 0, 0, 1, a.stride);
  });
  check([&] { zorv_upsample(out.data(), a.data(), &w, &h, 16, 1, 0, a.stride, out.stride); });
  EXPECT_EQ(w, -3);
  w = -7;
  h = 2;
  // Kernel 3 with padding 2: the run is -7 + 4 + 2 = -1 wide, and there is
  // no output column.
  stdout_of([&] {
    zorv_maxpool2d(out.data(), a.data(), &w, &h, nullptr, 3, 16, 1, 2, a.stride, out.stride);
  });
  EXPECT_EQ(w, -7 + 4 - 3 + 1);
  EXPECT_TRUE(untouched(out));
}

// Channel counts of zero or below have no groups: nothing moves.
TEST_F(HostileTest, NoChannelsMovesNothing) {
  Map a(4, 2, 8), b(4, 2, 8), out(8, 4, 8);
  for (int c : {0, -1, -9}) {
    int w = 4, h = 2;
    const std::string text = stdout_of([&] {
      zorv_add(out.data(), a.data(), b.data(), &w, &h, &add_block.ptr, c, a.stride);
      zorv_sigmoid(out.data(), a.data(), &w, &h, &table.ptr, c, a.stride);
      zorv_maxpool2d(out.data(), a.data(), &w, &h, nullptr, 3, c, 1, 1, a.stride, out.stride);
      w = 4, h = 2;
      zorv_upsample(out.data(), a.data(), &w, &h, c, 2, 0, a.stride, out.stride);
      w = 4, h = 2;
      zorv_pixelshuffle(out.data(), a.data(), &w, &h, c, 2, a.stride, out.stride);
      w = 4, h = 2;
      zorv_cat(out.data(), a.data(), b.data(), &w, &h, cat_para, c, 4, 2, c, 4, 2, 1, a.stride);
      zorv_cat(out.data(), a.data(), b.data(), &w, &h, cat_para, c, 4, 2, c, 4, 2, 2, a.stride);
    });
    EXPECT_EQ(text, "") << c;
    EXPECT_TRUE(untouched(out)) << c;
  }
}

// Factors and strides beyond the descriptors' four-bit step field would
// corrupt their channel count; such calls store the size and compute nothing.
TEST_F(HostileTest, StepsBeyondTheDescriptorFieldComputeNothing) {
  Map a(4, 2, 8), out(8, 4, 8);
  a.fill(5);
  for (int f : {-1, 0, 16, 255}) {
    int w = 4, h = 2;
    EXPECT_EQ(stdout_of([&] {
                zorv_upsample(out.data(), a.data(), &w, &h, 8, f, 0, a.stride, out.stride);
              }),
              "");
    EXPECT_EQ(w, 4 * f);
    EXPECT_EQ(h, 2 * f);
  }
  for (int s : {16, 240, 1 << 20}) {
    int w = 4, h = 2;
    EXPECT_EQ(stdout_of([&] {
                zorv_maxpool2d(out.data(), a.data(), &w, &h, nullptr, 1, 8, s, 0, a.stride,
                               out.stride);
              }),
              "");
    EXPECT_EQ(w, 1);
    EXPECT_EQ(h, 1);
  }
  EXPECT_TRUE(untouched(out));
}

// Rows wider than a run allows draw the emulator's width warning; the
// drivers carry on and stay inside their maps (what the run computes past
// its accumulator line is the emulator's business; the pixels before it are
// still right).
TEST_F(HostileTest, OverWideRowsDrawTheWidthWarning) {
  const auto warned = [](const std::string& text) {
    return text.find("is more than P_AI_LINE_BUF") != std::string::npos;
  };
  Map a(600, 1, 8), b(600, 1, 8), out(600, 1, 16);
  a.fill(3);
  b.fill(4);
  int w = 600, h = 1;
  EXPECT_TRUE(warned(stdout_of([&] {
    zorv_sigmoid(out.data(), a.data(), &w, &h, &table.ptr, 8, a.stride);
  })));
  EXPECT_EQ(out.at(0, 0, 500), 3);
  EXPECT_TRUE(warned(stdout_of([&] {
    zorv_cat(out.data(), a.data(), b.data(), &w, &h, cat_para, 8, 0, 0, 8, 0, 0, 1, a.stride);
  })));
  Map small(40, 1, 8), big(600, 15, 8);
  small.fill(9);
  w = 40, h = 1;
  EXPECT_TRUE(warned(stdout_of([&] {
    zorv_upsample(big.data(), small.data(), &w, &h, 8, 15, 0, small.stride, big.stride);
  })));
  EXPECT_EQ(big.at(7, 14, 500), 9);
}

}  // namespace
}  // namespace misc_test
