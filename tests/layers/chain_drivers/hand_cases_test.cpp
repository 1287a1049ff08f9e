// Hand-worked cases: the one-pixel row of a 3 x 3 chain step, the addend of
// a strided convolution, the rows and columns a pooled row covers, and the
// shapes the drivers do not take.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>

#include "layers/accel/conv_chain.h"
#include "layers/accel/conv_lut.h"
#include "layers/ref/conv_chain_ref.h"
#include "params/add_param.h"
#include "params/lut_tables.h"
#include "tests/layers/chain_drivers/chain_fixture.h"

namespace chain_test {
namespace {

// A weight table whose convolution copies its input: weight 64 from lane o
// to lane o at the kernel's centre tap (or every tap, `all_taps`), no bias,
// and requantisation bytes that give q = the sum / 64 exactly (acc_shift 6,
// acc_scale 128, as the add block's).
std::vector<int8_t> copy_table(int kernel, int channels, bool all_taps = false) {
  const int taps = kernel * kernel;
  std::vector<int8_t> t(static_cast<std::size_t>(channels) * channels * taps + channels + 8, 0);
  for (int o = 0; o < channels; ++o)
    for (int r = 0; r < kernel; ++r)
      for (int c = 0; c < kernel; ++c)
        if (all_taps || (r == kernel / 2 && c == kernel / 2))
          t[((o * channels + o) * kernel + r) * kernel + c] = 64;
  const int8_t trailer[8] = {6, static_cast<int8_t>(128), 8, 0, 64, 64, 127, -128};
  std::memcpy(t.data() + t.size() - 8, trailer, 8);
  return t;
}

class HandCases : public ChainTest {
 protected:
  int8_t** params(const std::vector<int8_t>& table, int kernel, int in_ch, int out_ch,
                  int add_mult = 0) {
    int8_t** para = blocks(blocks_of(kernel, in_ch, out_ch));
    make_conv2d_param(reinterpret_cast<const uint8_t*>(table.data()), para, kernel, in_ch, out_ch,
                      64, add_mult, 127, -128);
    return para;
  }
  int8_t** identity_table() {
    int8_t* table = take(256);
    tables_[0] = table;
    make_clip_lut(tables_, 127, -128);
    return tables_;
  }
  // Line memory full of large values, as earlier layers leave it.
  static void fill_line_memory(int8_t value) { std::memset(emu_line_buf, value, kvra::kLineBytes); }

 private:
  int8_t* tables_[1] = {nullptr};
};

// A 3 x 3 step over a one-pixel row leaves out the taps left of the pixel
// but would read the slot right of it; the result must be that of zero
// padding: with every tap 64 and the single column, each output is the sum
// of the (up to) three rows above, at and below, here of two 3 x 3 steps.
TEST_F(HandCases, ThreeByThreeChainOverOnePixelRows) {
  for (const int height : {1, 3}) {
    reset();
    fill_line_memory(100);
    const std::vector<int8_t> table = copy_table(3, 8, true);
    int8_t** p1 = params(table, 3, 8, 8);
    int8_t** p2 = params(table, 3, 8, 8);
    const Map src = map(1, height, 8);
    for (int y = 0; y < height; ++y)
      for (int c = 0; c < 8; ++c) src.at(c, y, 0) = static_cast<int8_t>(c + y);  // rows c, c+1, c+2
    const Map got = map(1, height, 8, src.stride, 0x5A);
    int w = 1, h = height;
    zorv_conv2dx2(got.base, src.base, &w, &h, p1, 3, p2, 3, 8, 8, 8, src.stride, got.stride);
    for (int c = 0; c < 8; ++c) {
      if (height == 1) {
        EXPECT_EQ(got.at(c, 0, 0), c) << "lane " << c;  // the row alone, twice
      } else {
        // First step: rows (c + c+1), (c + c+1 + c+2), (c+1 + c+2); second:
        // row 0 = 2c+1 + 3c+3, row 1 = all three, row 2 = 3c+3 + 2c+3.
        EXPECT_EQ(got.at(c, 0, 0), 5 * c + 4) << "lane " << c;
        EXPECT_EQ(got.at(c, 1, 0), 7 * c + 7) << "lane " << c;
        EXPECT_EQ(got.at(c, 2, 0), 5 * c + 6) << "lane " << c;
      }
    }
  }
}

// With a stride of 2 the run computes output pixel x in slot 2x, where the
// addend must be too: a convolution of zero weights adds nothing to the
// addend (weight 64), so the output is the addend itself, pixel for pixel.
TEST_F(HandCases, StridedConvolutionAddsTheAddendOfItsOwnPixel) {
  const std::vector<int8_t> zero = [] {
    std::vector<int8_t> t = copy_table(1, 8);
    std::fill(t.begin(), t.end() - 8, 0);
    return t;
  }();
  for (const bool table : {false, true}) {
    reset();
    const Map src = map(7, 5, 8, 0, 9);
    const Map addend = map(4, 3, 8, src.stride);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x)
        for (int c = 0; c < 8; ++c) addend.at(c, y, x) = static_cast<int8_t>(10 * x + y + c);
    const Map got = map(4, 3, 8, src.stride, 0x5A);
    int w = 7, h = 5;
    if (table) {
      int8_t** add_block = blocks(1);
      static constexpr uint8_t kPlainAdd[3] = {0, 0, 7};
      make_add_param(kPlainAdd, add_block, 127, 128);
      zorv_conv2d_lut_add(got.base, src.base, addend.base, &w, &h, params(zero, 1, 8, 8),
                          identity_table(), add_block, 1, 8, 8, 2, 0, src.stride, got.stride);
    } else {
      zorv_conv2d_add(got.base, src.base, addend.base, &w, &h, params(zero, 1, 8, 8, 64), 1, 8,
                      8, 2, 0, src.stride, got.stride);
    }
    ASSERT_EQ(w, 4);
    ASSERT_EQ(h, 3);
    expect_same_map(got, addend, table ? "conv2d_lut_add" : "conv2d_add");
  }
}

// Pool 3, stride 2, no padding over six rows of three columns of increasing
// values: pooled row 0 covers rows 0 to 2 and row 1 rows 2 to 4, so they
// hold the values of rows 2 and 4 (a selection at odd rows would give rows
// 3 and 5), and the one pooled column covers columns 0 to 2.  With
// pool_pad 1 and stride 1 over three columns of increasing values, pooled
// column 0 covers columns -1 to 1 and column 2 columns 1 to 3: the values
// of columns 1 and 2, the padding never winning.
TEST_F(HandCases, PooledRowsAndColumnsCoverTheirWindows) {
  struct Case {
    int width, height, pool_step, pool_pad;
    int out_w, out_h;
    std::array<int, 3> rows, columns;  // the input row and column each output shows
  };
  const Case cases[] = {{3, 6, 2, 0, 1, 2, {2, 4, 0}, {2, 0, 0}},
                        {3, 2, 1, 1, 3, 2, {1, 1, 0}, {1, 2, 2}}};
  for (const Case& k : cases) {
    reset();
    const std::vector<int8_t> table = copy_table(1, 1);
    const Map src = map(k.width, k.height, 1);
    for (int y = 0; y < k.height; ++y)
      for (int x = 0; x < k.width; ++x) src.at(0, y, x) = static_cast<int8_t>(10 * y + x - 40);
    const Map got = map(k.out_w, k.out_h, 1, 0, 0x5A);
    int w = k.width, h = k.height;
    zorv_conv2d_lut_maxpool2d(got.base, src.base, &w, &h, params(table, 1, 1, 1),
                              identity_table(), 1, 0, 3, k.pool_step, k.pool_pad, 1, 1,
                              src.stride, got.stride);
    ASSERT_EQ(w, k.out_w);
    ASSERT_EQ(h, k.out_h);
    for (int y = 0; y < k.out_h; ++y)
      for (int x = 0; x < k.out_w; ++x)
        EXPECT_EQ(got.at(0, y, x), 10 * k.rows[y] + k.columns[x] - 40)
            << "pooled row " << y << " column " << x;
  }
}

// Shapes outside the drivers' range issue nothing (the maps stay as they
// were, nothing is printed); plans beyond the 64 banks draw the emulator's
// messages and write nothing past the output map.
TEST_F(HandCases, ShapesOutsideTheRange) {
  const std::vector<int8_t> table = copy_table(3, 8);
  struct Call {
    int8_t* dst;
    const int8_t* src;
    int src_stride, dst_stride;
    int8_t** p;
    int8_t** lut;
  };
  struct Case {
    const char* what;
    int width, in_ch;
    bool messages;
    std::function<void(const Call&, int*, int*)> run;
  };
  const Case cases[] = {
      {"chain step of kernel 5", 5, 8, false,
       [](const Call& c, int* w, int* h) {
         zorv_conv2dx2(c.dst, c.src, w, h, c.p, 5, c.p, 3, 8, 8, 8, c.src_stride, c.dst_stride);
       }},
      {"chain step of kernel 0", 5, 8, false,
       [](const Call& c, int* w, int* h) {
         zorv_conv2dx3(c.dst, c.src, w, h, c.p, 3, 8, c.p, 0, 8, c.p, 3, 8, 8, c.src_stride,
                       c.dst_stride);
       }},
      {"chain of negative width", -5, 8, false,
       [](const Call& c, int* w, int* h) {
         zorv_conv2d_conv2dx3(c.dst, c.src, w, h, c.p, 3, c.p, 3, c.p, 3, c.p, 3, 8, 8,
                              c.src_stride, c.dst_stride);
       }},
      {"chain without channels", 5, 8, false,
       [](const Call& c, int* w, int* h) {
         zorv_conv2d_add_clip(c.dst, c.src, c.src, w, h, c.p, c.p, 3, 0, 8, 0, 0, c.src_stride,
                              c.dst_stride);
       }},
      {"table convolution 7 x 7", 5, 8, false,
       [](const Call& c, int* w, int* h) {
         zorv_conv2d_lut(c.dst, c.src, w, h, c.p, c.lut, 7, 8, 8, 1, 3, c.src_stride,
                         c.dst_stride);
       }},
      {"table convolution of padding 16", 5, 8, false,
       [](const Call& c, int* w, int* h) {
         zorv_conv2d_lut_add(c.dst, c.src, c.src, w, h, c.p, c.lut, c.p, 3, 8, 8, 1, 16,
                             c.src_stride, c.dst_stride);
       }},
      {"pool of 4", 5, 8, false,
       [](const Call& c, int* w, int* h) {
         zorv_conv2d_lut_maxpool2d(c.dst, c.src, w, h, c.p, c.lut, 3, 1, 4, 1, 0, 8, 8,
                                   c.src_stride, c.dst_stride);
       }},
      {"pool step 0", 5, 8, false,
       [](const Call& c, int* w, int* h) {
         zorv_conv2d_lut_maxpool2d(c.dst, c.src, w, h, c.p, c.lut, 3, 1, 2, 0, 0, 8, 8,
                                   c.src_stride, c.dst_stride);
       }},
      {"pool padding 16", 5, 8, false,
       [](const Call& c, int* w, int* h) {
         zorv_conv2d_lut_maxpool2d(c.dst, c.src, w, h, c.p, c.lut, 3, 1, 3, 1, 16, 8, 8,
                                   c.src_stride, c.dst_stride);
       }},
      {"add convolution 7 x 7", 5, 8, false,
       [](const Call& c, int* w, int* h) {
         zorv_conv2d_add(c.dst, c.src, c.src, w, h, c.p, 7, 8, 8, 1, 3, c.src_stride,
                         c.dst_stride);
       }},
      {"add convolution of stride 16", 5, 8, false,
       [](const Call& c, int* w, int* h) {
         zorv_conv2d_add(c.dst, c.src, c.src, w, h, c.p, 3, 8, 8, 16, 1, c.src_stride,
                         c.dst_stride);
       }},
      {"add convolution of negative width", -3, 8, false,
       [](const Call& c, int* w, int* h) {
         zorv_conv2d_add(c.dst, c.src, c.src, w, h, c.p, 3, 8, 8, 1, 1, c.src_stride,
                         c.dst_stride);
       }},
      {"regions beyond the banks", 5, 200, true,
       [](const Call& c, int* w, int* h) {
         zorv_conv2dx2(c.dst, c.src, w, h, c.p, 3, c.p, 3, 200, 200, 8, c.src_stride,
                       c.dst_stride);
       }},
  };
  for (const Case& k : cases) {
    reset();
    SCOPED_TRACE(k.what);
    const Map src = map(std::max(k.width, 1), 4, k.in_ch, 0, 3);
    const Map got = map(5, 4, 8, 0, 0x5A);
    const int8_t* fence = guard();
    int8_t** p = k.in_ch > 8 ? blocks(blocks_of(3, k.in_ch, k.in_ch)) : params(table, 3, 8, 8);
    const Call call{got.base, src.base, src.stride, got.stride, p, identity_table()};
    int w = k.width, h = 4;
    const std::string printed = accel_test::stdout_of([&] { k.run(call, &w, &h); });
    if (k.messages) {
      EXPECT_NE(printed.find("is over"), std::string::npos) << printed;
    } else {
      EXPECT_EQ(printed, "");
      for (std::size_t n = 0; n < got.bytes(); ++n) ASSERT_EQ(got.base[n], 0x5A);
    }
    expect_guard(fence);
  }
}

}  // namespace
}  // namespace chain_test
