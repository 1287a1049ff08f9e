// Calls just outside the limits of the drivers' data paths: one message in
// the emulator's words, and nothing written anywhere.

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "emu/kvra_emu.h"
#include "emu/ram_map.h"
#include "layers/accel/avgpool.h"
#include "layers/accel/dense.h"
#include "layers/accel/norm.h"
#include "tests/layers/dense_drivers/dense_fixture.h"

namespace {

using namespace dense_test;
using misc_test::DriverTest;

// Room for any of the shapes below, as source, destination and parameters.
constexpr std::size_t kRoom = 1 << 20;

// Backing memory that the limit cases share. The two sources hold different constants (7 and 9),
// and the destination starts as sentinel bytes, so a write of any other value shows up.
struct Buffers {
  AlignedBytes src{kRoom, 7}, src1{kRoom, 9}, dst{kRoom};
  AlignedBytes blocks{kRoom, 0};
  std::vector<int8_t*> para;
  Buffers() {
    // Zeroed parameter blocks at a 768-byte spacing: 1000 of them end at byte 768000, inside the
    // 1048576 bytes of kRoom. The pointers refer into blocks, so they hold only as long as that
    // buffer stays where it is.
    for (std::size_t i = 0; i < 1000; ++i) para.push_back(blocks.data() + 768 * i);
    blocks.data()[0] = 7;  // an exponent byte for the products
  }
};

// One refused call. The sizes a driver takes as plain arguments are fixed inside the lambda; width
// and height go in by pointer, so the test can see afterwards whether the driver changed them.
struct LimitCase {
  std::function<void(Buffers&, int* w, int* h)> call;
  int width, height;
  int out_width = -1, out_height = -1;  // what *width and *height become; -1: kept
};

using LimitTest = DriverTest;

TEST_F(LimitTest, CallsJustOutsideALimitPrintOneLineAndWriteNothing) {
  // Builds the complete expected output, newline included. The offending value is in upper-case
  // hexadecimal followed by h, so 1537 input channels read 601h.
  const auto err = [](const char* driver, const char* what) {
    return std::string("*** kvra_emu error (") + driver + ") : " + what + " is over\n";
  };
  // Each entry pairs the expected line with its call. Most upper limits are missed by one: 1536
  // inputs, 511 pixels, 127 channels and 258 softmax values are accepted in the neighbouring
  // tests. In the last pooling case the padded width is what counts: 501 + 2 * 2 = 505, or 1F9h,
  // while the output width is 501 + 4 - 5 + 1 = 501.
  const std::vector<std::pair<std::string, LimitCase>> cases = {
      {err("zorv_linear", "Cin(601h)"),
       {[](Buffers& b, int* w, int* h) { zorv_linear(b.dst.data(), b.src.data(), w, h, b.para.data(), 1537, 8, 1024, 64); }, 1, 1}},
      {err("zorv_linear", "Cin(0h)"),
       {[](Buffers& b, int* w, int* h) { zorv_linear(b.dst.data(), b.src.data(), w, h, b.para.data(), 0, 8, 64, 64); }, 2, 1}},
      {err("zorv_batchnorm2d", "Width(200h)"),
       {[](Buffers& b, int* w, int* h) { zorv_batchnorm2d(b.dst.data(), b.src.data(), w, h, b.para.data(), 8, 4096); }, 512, 2}},
      {err("zorv_matmul", "Width(200h)"),
       {[](Buffers& b, int* w, int* h) { int8_t* p = b.blocks.data(); zorv_matmul(b.dst.data(), b.src.data(), b.src1.data(), w, h, &p, 1, 512, 512); }, 512, 1}},
      {err("zorv_matmul_qk", "D(200h)"),
       {[](Buffers& b, int* w, int* h) { int8_t* p = b.blocks.data(); zorv_matmul_qk(b.dst.data(), b.src.data(), b.src1.data(), w, h, &p, 512, 64, 64); }, 2, 1}},
      {err("zorv_matmul_qk", "D(0h)"),
       {[](Buffers& b, int* w, int* h) { int8_t* p = b.blocks.data(); zorv_matmul_qk(b.dst.data(), b.src.data(), b.src1.data(), w, h, &p, 0, 64, 64); }, 2, 1}},
      {err("zorv_matmul_av", "Width(200h)"),
       {[](Buffers& b, int* w, int* h) { int8_t* p = b.blocks.data(); zorv_matmul_av(b.dst.data(), b.src.data(), b.src1.data(), w, h, &p, 1, 512, 512); }, 512, 1}},
      {err("zorv_layernorm_transpose", "C(7h)"),
       {[](Buffers& b, int* w, int* h) { zorv_layernorm_transpose(b.dst.data(), b.src.data(), w, h, b.para.data(), 7, 64); }, 8, 1}},
      {err("zorv_layernorm_transpose", "Width(200h)"),
       {[](Buffers& b, int* w, int* h) { zorv_layernorm_transpose(b.dst.data(), b.src.data(), w, h, b.para.data(), 8, 4096); }, 512, 1}},
      {err("zorv_layernorm", "C(80h)"),
       {[](Buffers& b, int* w, int* h) { zorv_layernorm(b.dst.data(), b.src.data(), w, h, b.para.data(), 128, 64); }, 8, 1}},
      {err("zorv_layernorm", "C(0h)"),
       {[](Buffers& b, int* w, int* h) { zorv_layernorm(b.dst.data(), b.src.data(), w, h, b.para.data(), 0, 64); }, 8, 1}},
      // 127 channels of 8 lanes: 1 KiB a transposed row, 32768 rows per copy.
      {err("zorv_layernorm", "Height(8001h)"),
       {[](Buffers& b, int* w, int* h) { zorv_layernorm(b.dst.data(), b.src.data(), w, h, b.para.data(), 127, 64); }, 8, 0x8001}},
      {err("zorv_softmax", "N(103h)"),
       {[](Buffers& b, int* w, int* h) { int8_t* t = b.blocks.data(); zorv_softmax(b.dst.data(), b.src.data(), w, h, &t, 259, 272); }, 0, 2}},
      {err("zorv_softmax", "N(0h)"),
       {[](Buffers& b, int* w, int* h) { int8_t* t = b.blocks.data(); zorv_softmax(b.dst.data(), b.src.data(), w, h, &t, 0, 16); }, 0, 2}},
      // Average pooling stores the output size first.
      {err("zorv_avgpool2d", "step(10h)"),
       {[](Buffers& b, int* w, int* h) { zorv_avgpool2d(b.dst.data(), b.src.data(), w, h, b.para.data(), 3, 8, 16, 1, 64, 64); }, 4, 4, 1, 1}},
      {err("zorv_avgpool2d", "pad(10h)"),
       {[](Buffers& b, int* w, int* h) { zorv_avgpool2d(b.dst.data(), b.src.data(), w, h, b.para.data(), 3, 8, 1, 16, 64, 512); }, 4, 4, 34, 34}},
      {err("zorv_avgpool2d", "Width(1F9h)"),
       {[](Buffers& b, int* w, int* h) { zorv_avgpool2d(b.dst.data(), b.src.data(), w, h, b.para.data(), 5, 8, 1, 2, 4096, 4096); }, 501, 2, 501, 2}},
  };
  // Not refilled between cases, so a stray write also fails the cases after it; the first message
  // reported names the driver responsible.
  Buffers b;
  // The line memory is not filled with a known pattern, so its present contents are saved for
  // comparison.
  const std::vector<int8_t> line_memory_before(emu_line_buf, emu_line_buf + kvra::kLineBytes);
  for (const auto& [message, c] : cases) {
    // Fresh copies for each case, because a driver may store through these pointers.
    int w = c.width, h = c.height;
    // The pattern must stay below 0x80: the check compares an int8_t with an int, and 0x81 would
    // read back as -127 and never match 129.
    std::memset(zorv_tmp, 0x33, 1 << 16);
    // Comparing the whole captured text also rules out a second message.
    EXPECT_EQ(stdout_of([&] { c.call(b, &w, &h); }), message);
    EXPECT_TRUE(std::all_of(b.dst.data(), b.dst.data() + kRoom, [](int8_t v) { return v == kSentinel; }))
        << message;
    EXPECT_TRUE(std::all_of(zorv_tmp, zorv_tmp + (1 << 16), [](int8_t v) { return v == 0x33; }))
        << message;
    // A negative expectation means the input size must survive. With padding 16 the pooling case
    // expects 4 + 32 - 3 + 1 = 34, stored before the refusal.
    EXPECT_EQ(w, c.out_width < 0 ? c.width : c.out_width) << message;
    EXPECT_EQ(h, c.out_height < 0 ? c.height : c.out_height) << message;
  }
  // Checked once after the loop, so a failure here does not tell which case wrote.
  EXPECT_TRUE(std::equal(line_memory_before.begin(), line_memory_before.end(), emu_line_buf));
}

}  // namespace
