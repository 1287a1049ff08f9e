// Arguments beyond what the line memory holds: the emulator's own messages
// appear where it sees the misuse, and nothing is read or written outside
// the maps given (the sanitizer build checks that).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "layers/accel/convtranspose.h"
#include "layers/accel/depthwise_fused.h"
#include "tests/layers/fused_drivers/fused_fixture.h"

namespace fused_test {
namespace {

class FusedHostileTest : public FusedTest {};

// Over-wide rows draw the width warning; more input groups than the rings'
// banks hold draw the line index message.
TEST_F(FusedHostileTest, TransposedBeyondTheLineMemory) {
  struct Case {
    int width, channels;
    const char* message;
  };
  const Case cases[] = {
      {300, 8, "Width(25Ah) is more than P_AI_LINE_BUF"},  // 600 + 2 pixels a run
      {4, 176, "(ai_data_write) : line_in("},              // 22 groups: bank 66
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    reset_ram();
    Random rnd(1);
    std::vector<int8_t*> set = blocks(ceil_div(c.channels, 8));
    for (int8_t* b : set)
      for (int n = 0; n < kvra::kBlockBytes; ++n) b[n] = static_cast<int8_t>(rnd.next());
    const Map src = random_map(rnd, c.width, 2, c.channels);
    Map out = output_map(2 * c.width, 4, 8);
    int w = c.width, h = 2;
    const std::string printed = accel_test::stdout_of([&] {
      zorv_convtranspose2d(out.base, src.base, &w, &h, set.data(), 3, c.channels, 8, 2, 1, 0,
                           src.stride, out.stride);
    });
    EXPECT_NE(printed.find(c.message), std::string::npos) << printed.substr(0, 200);
    expect_guard_intact();
  }
}

// A fused chain whose rings take more than the 64 banks: 508-pixel rows
// leave one segment a bank, and 8 input groups (24 banks) with 16 middle
// groups (54 banks) do not fit.
TEST_F(FusedHostileTest, FusedChainBeyondTheBanks) {
  Random rnd(2);
  std::vector<int8_t*> dw = blocks(16), conv = blocks(6);
  for (auto* set : {&dw, &conv})
    for (int8_t* b : *set)
      for (int n = 0; n < kvra::kBlockBytes; ++n) b[n] = static_cast<int8_t>(rnd.next());
  const Map src = random_map(rnd, 508, 2, 64);
  Map out = output_map(508, 2, 8);
  int w = 508, h = 2;
  const std::string printed = accel_test::stdout_of([&] {
    zorv_depthwiseconv2d_conv2d(out.base, src.base, &w, &h, dw.data(), 3, 64, conv.data(), 1,
                                128, 8, src.stride, out.stride);
  });
  EXPECT_NE(printed.find("is over"), std::string::npos) << printed.substr(0, 200);
  EXPECT_EQ(w, 508);
  expect_guard_intact();
}

// Widths and heights that are no map: nothing runs, nothing is written.
TEST_F(FusedHostileTest, EmptyMapsRunNothing) {
  std::vector<int8_t*> set = blocks(4);
  const Map src = new_map(4, 4, 8);
  for (const int bad : {0, -3}) {
    SCOPED_TRACE(bad);
    Map out = output_map(8, 8, 8);
    int w = bad, h = 2;
    const std::string printed = accel_test::stdout_of([&] {
      zorv_depthwiseconv2d_conv2d(out.base, src.base, &w, &h, set.data(), 3, 8, set.data(), 1, 8,
                                  8, src.stride, out.stride);
      w = 2, h = bad;
      zorv_convtranspose2d_conv2d(out.base, src.base, &w, &h, set.data(), 3, set.data(), 3, 8, 8,
                                  8, 2, src.stride, out.stride);
    });
    EXPECT_EQ(printed, "");
    for (std::size_t n = 0; n < out.bytes(); ++n) ASSERT_EQ(out.base[n], 0x5A);
  }
}

}  // namespace
}  // namespace fused_test
