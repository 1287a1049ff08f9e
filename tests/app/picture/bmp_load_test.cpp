// Decoding of hand-made BMP files: every depth's row layout, the header
// forms, run-length codes, and files that are broken in every way we could
// think of.  Expected pixels are worked out by hand from the bytes written.

#include <gtest/gtest.h>

#include "tests/app/picture/bmp_util.h"

using namespace bmptest;

namespace {

class BmpLoad : public ::testing::Test {
 protected:
  void SetUp() override { fill_sentinel(); }
};

// Expects a successful decode with the given sizes and no message.
void expect_clean(const Loaded& got, int width, int height) {
  EXPECT_EQ(got.result, 1);
  EXPECT_EQ(got.width, width);
  EXPECT_EQ(got.height, height);
  EXPECT_EQ(got.messages, "");
}

// ---------------------------------------------------------------------------
// Row layouts of the uncompressed depths.

TEST_F(BmpLoad, TwentyFourBitRowsSkipTheirPadBytes) {
  // Width 3: 9 data bytes and 3 pad bytes per row; the pad bytes are 0xEE
  // so that reading them as pixels would show.
  const Bytes three = {3, 2, 1, 6, 5, 4, 9, 8, 7, 0xEE, 0xEE, 0xEE,
                       12, 11, 10, 15, 14, 13, 18, 17, 16, 0xEE, 0xEE, 0xEE};
  expect_clean(load_memory(info_bmp({.width = 3, .height = 2}, three)), 3, 2);
  EXPECT_EQ(pixel(0, 0), rgb(1, 2, 3));
  EXPECT_EQ(pixel(2, 0), rgb(7, 8, 9));
  EXPECT_EQ(pixel(0, 1), rgb(10, 11, 12));
  EXPECT_EQ(pixel(2, 1), rgb(16, 17, 18));
  EXPECT_EQ(pixel(3, 0), kBlankPixel);

  fill_sentinel();
  // Width 2: 6 data bytes and 2 pad bytes per row.
  const Bytes two = {3, 2, 1, 6, 5, 4, 0xEE, 0xEE, 9, 8, 7, 12, 11, 10, 0xEE, 0xEE};
  expect_clean(load_memory(info_bmp({.width = 2, .height = 2}, two)), 2, 2);
  EXPECT_EQ(pixel(0, 0), rgb(1, 2, 3));
  EXPECT_EQ(pixel(1, 0), rgb(4, 5, 6));
  EXPECT_EQ(pixel(0, 1), rgb(7, 8, 9));
  EXPECT_EQ(pixel(1, 1), rgb(10, 11, 12));
  EXPECT_EQ(pixel(2, 0), kBlankPixel);
}

// Pixel (x, y) of the generated wide and tall pictures below.
uint32_t wide_colour(int x, int y) { return rgb(x & 0xFF, y & 0xFF, (x >> 8) * 16 + (y >> 8)); }

TEST_F(BmpLoad, WiderThan512IsClippedWithoutWrapping) {
  const int w = 600, h = 300, stride = 1800;  // 3 * 600 is a multiple of 4
  Bytes pixels(stride * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint32_t c = wide_colour(x, y);
      uint8_t* p = &pixels[y * stride + 3 * x];
      p[0] = c & 0xFF, p[1] = (c >> 8) & 0xFF, p[2] = c >> 16;
    }
  expect_clean(load_memory(info_bmp({.width = w, .height = h}, pixels)), 512, 300);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < 512; ++x) ASSERT_EQ(pixel(x, y), wide_colour(x, y)) << x << "," << y;
  EXPECT_EQ(pixel(0, 300), kBlankPixel);
}

TEST_F(BmpLoad, OneBitWidthTenIgnoresTheSpareBits) {
  // Two data bytes (pixels 1 0 1 1 0 0 1 1 | 0 1, then six spare 1 bits)
  // and two pad bytes.
  const Bytes row = {0b10110011, 0b01111111, 0xFF, 0xFF};
  Info info{.width = 10, .height = 1, .bits = 1};
  info.palette = palette_of({{10, 20, 30}, {200, 100, 50}});
  expect_clean(load_memory(info_bmp(info, row)), 10, 1);
  const int bits[10] = {1, 0, 1, 1, 0, 0, 1, 1, 0, 1};
  for (int x = 0; x < 10; ++x)
    EXPECT_EQ(pixel(x, 0), bits[x] ? rgb(200, 100, 50) : rgb(10, 20, 30)) << x;
  EXPECT_EQ(pixel(10, 0), kBlankPixel);
}

Bytes sixteen_colours() {
  Bytes p;
  for (int i = 0; i < 16; ++i) {
    const Bytes e = palette_of({{static_cast<uint8_t>(16 * i), static_cast<uint8_t>(i),
                                 static_cast<uint8_t>(255 - i)}});
    p.insert(p.end(), e.begin(), e.end());
  }
  return p;
}
uint32_t sixteen(int i) { return rgb(16 * i, i, 255 - i); }

TEST_F(BmpLoad, FourBitOddWidthLeavesTheLastLowNibble) {
  const Bytes row = {0x12, 0x34, 0x5F, 0xFF};  // pixels 1..5, unused nibble F, pad
  Info info{.width = 5, .height = 1, .bits = 4};
  info.palette = sixteen_colours();
  expect_clean(load_memory(info_bmp(info, row)), 5, 1);
  for (int x = 0; x < 5; ++x) EXPECT_EQ(pixel(x, 0), sixteen(x + 1)) << x;
  EXPECT_EQ(pixel(5, 0), kBlankPixel);
}

TEST_F(BmpLoad, ThirtyTwoBitRowsAreTwentyBytesForWidthFive) {
  Bytes pixels;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 5; ++x) {
      pixels.push_back(static_cast<uint8_t>(x));        // blue
      pixels.push_back(static_cast<uint8_t>(y));        // green
      pixels.push_back(static_cast<uint8_t>(100 + x));  // red
      pixels.push_back(0xEE);                           // ignored
    }
  ASSERT_EQ(pixels.size(), 40u);
  expect_clean(load_memory(info_bmp({.width = 5, .height = 2, .bits = 32}, pixels)), 5, 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(pixel(x, y), rgb(100 + x, y, x)) << x << "," << y;
}

TEST_F(BmpLoad, EightBitShortPaletteGivesBlackBeyondItsEnd) {
  // Two colours stated and stored; index 200 has no entry.
  Info info{.width = 3, .height = 1, .bits = 8, .colours_used = 2};
  info.palette = palette_of({{10, 20, 30}, {40, 50, 60}});
  expect_clean(load_memory(info_bmp(info, {1, 200, 0, 0xEE})), 3, 1);
  EXPECT_EQ(pixel(0, 0), rgb(40, 50, 60));
  EXPECT_EQ(pixel(1, 0), rgb(0, 0, 0));
  EXPECT_EQ(pixel(2, 0), rgb(10, 20, 30));
}

// A core-form file: header, `gap` junk bytes, `palette` (3 bytes an entry),
// pixels at the stated offset.
Bytes core_bmp(int width, int height, int bits, const Bytes& palette, int gap, const Bytes& pixels) {
  Bytes f = {'B', 'M'};
  const uint32_t offset = 14 + 12 + static_cast<uint32_t>(palette.size()) + gap;
  put32(f, offset + static_cast<uint32_t>(pixels.size()));
  put32(f, 0);
  put32(f, offset);
  put32(f, 12);
  put16(f, width);
  put16(f, height);
  put16(f, 1);
  put16(f, bits);
  f.insert(f.end(), palette.begin(), palette.end());
  f.insert(f.end(), gap, 0x77);
  f.insert(f.end(), pixels.begin(), pixels.end());
  return f;
}

TEST_F(BmpLoad, CoreHeaderTwentyFourBitReadsAtTheStatedOffset) {
  expect_clean(load_memory(core_bmp(2, 1, 24, {}, 6, {3, 2, 1, 6, 5, 4, 0xEE, 0xEE})), 2, 1);
  EXPECT_EQ(pixel(0, 0), rgb(1, 2, 3));
  EXPECT_EQ(pixel(1, 0), rgb(4, 5, 6));
}

TEST_F(BmpLoad, CoreHeaderPaletteHasThreeByteEntries) {
  Bytes palette(3 * 256, 0);
  palette[0] = 7, palette[1] = 8, palette[2] = 9;                  // entry 0: b g r
  palette[3 * 255] = 3, palette[3 * 255 + 1] = 2, palette[3 * 255 + 2] = 1;  // entry 255
  expect_clean(load_memory(core_bmp(2, 1, 8, palette, 0, {0, 255, 0xEE, 0xEE})), 2, 1);
  EXPECT_EQ(pixel(0, 0), rgb(9, 8, 7));
  EXPECT_EQ(pixel(1, 0), rgb(1, 2, 3));
}

// ---------------------------------------------------------------------------
// Top-down files: plane row 0 holds the picture's bottom row, as for
// bottom-up files.

TEST_F(BmpLoad, TopDownRowsLandBottomRowFirst) {
  // File rows from the top: 1, 2, 3 (grey levels), each 3 bytes + 1 pad.
  const Bytes rows = {1, 1, 1, 0, 2, 2, 2, 0, 3, 3, 3, 0};
  expect_clean(load_memory(info_bmp({.width = 1, .height = -3}, rows)), 1, 3);
  EXPECT_EQ(pixel(0, 0), rgb(3, 3, 3));
  EXPECT_EQ(pixel(0, 1), rgb(2, 2, 2));
  EXPECT_EQ(pixel(0, 2), rgb(1, 1, 1));
}

TEST_F(BmpLoad, TallPicturesKeepTheirBottom512RowsInEitherOrder) {
  // One column, 600 rows; file row i holds (i & 255, i >> 8, 7).
  Bytes rows;
  for (int i = 0; i < 600; ++i) rows.insert(rows.end(), {7, uint8_t(i >> 8), uint8_t(i & 0xFF), 0});
  expect_clean(load_memory(info_bmp({.width = 1, .height = -600}, rows)), 1, 512);
  // Top-down: the bottom row is file row 599, and plane row y is 599 - y.
  EXPECT_EQ(pixel(0, 0), rgb(599 & 0xFF, 2, 7));
  EXPECT_EQ(pixel(0, 511), rgb(88, 0, 7));
  EXPECT_EQ(pixel(0, 512), kSentinelPixel);

  fill_sentinel();
  expect_clean(load_memory(info_bmp({.width = 1, .height = 600}, rows)), 1, 512);
  // Bottom-up: plane row y is file row y.
  EXPECT_EQ(pixel(0, 0), rgb(0, 0, 7));
  EXPECT_EQ(pixel(0, 511), rgb(511 & 0xFF, 1, 7));
  EXPECT_EQ(pixel(0, 512), kSentinelPixel);
}

// ---------------------------------------------------------------------------
// 16 and 32 bits.

Bytes words16(std::initializer_list<uint16_t> values) {
  Bytes b;
  for (uint16_t v : values) put16(b, v);
  while (b.size() % 4) b.push_back(0xEE);
  return b;
}

TEST_F(BmpLoad, SixteenBitDefaultsTo555AndScalesWithRounding) {
  // 3 -> 3 * 255 / 31 = 24.68, rounded 25; the top bit is not a colour.
  const Bytes row = words16({0x7FFF, 0x7C00, 0x0001, 0x0003, 0x8000 | 0x03E0});
  expect_clean(load_memory(info_bmp({.width = 5, .height = 1, .bits = 16}, row)), 5, 1);
  EXPECT_EQ(pixel(0, 0), rgb(255, 255, 255));
  EXPECT_EQ(pixel(1, 0), rgb(255, 0, 0));
  EXPECT_EQ(pixel(2, 0), rgb(0, 0, 8));
  EXPECT_EQ(pixel(3, 0), rgb(0, 0, 25));
  EXPECT_EQ(pixel(4, 0), rgb(0, 255, 0));
}

Bytes masks(std::initializer_list<uint32_t> values) {
  Bytes b;
  for (uint32_t v : values) put32(b, v);
  return b;
}

TEST_F(BmpLoad, SixteenBit565MasksAfterAFortyByteHeader) {
  // Green 11 of 63 -> 44.52, rounded 45; red 1 of 31 -> 8.
  Info info{.width = 5, .height = 1, .bits = 16, .compression = 3};
  info.masks = masks({0xF800, 0x07E0, 0x001F});
  const Bytes row = words16({0xF800, 0x07E0, 0x0160, 0x001F, 0x0800});
  expect_clean(load_memory(info_bmp(info, row)), 5, 1);
  EXPECT_EQ(pixel(0, 0), rgb(255, 0, 0));
  EXPECT_EQ(pixel(1, 0), rgb(0, 255, 0));
  EXPECT_EQ(pixel(2, 0), rgb(0, 45, 0));
  EXPECT_EQ(pixel(3, 0), rgb(0, 0, 255));
  EXPECT_EQ(pixel(4, 0), rgb(8, 0, 0));
}

TEST_F(BmpLoad, ThirtyTwoBitMasksInsideV4AndV5Headers) {
  // V5: channels in the opposite order of the default layout.
  Info v5{.width = 1, .height = 1, .bits = 32, .compression = 3, .header_size = 124};
  v5.masks = masks({0x000000FF, 0x0000FF00, 0x00FF0000});
  expect_clean(load_memory(info_bmp(v5, {10, 20, 30, 40})), 1, 1);
  EXPECT_EQ(pixel(0, 0), rgb(10, 20, 30));

  // V4 with 10-bit channels: their top 8 bits are kept.
  Info v4{.width = 1, .height = 1, .bits = 32, .compression = 3, .header_size = 108};
  v4.masks = masks({0x3FF00000, 0x000FFC00, 0x000003FF});
  Bytes px;
  put32(px, (0x3FFu << 20) | (0x200u << 10) | 0x001u);
  expect_clean(load_memory(info_bmp(v4, px)), 1, 1);
  EXPECT_EQ(pixel(0, 0), rgb(255, 128, 0));
}

// ---------------------------------------------------------------------------
// Run-length encoding.

Bytes eight_colours() {
  Bytes p;
  for (int i = 0; i < 8; ++i) {
    const Bytes e = palette_of({{uint8_t(i), uint8_t(2 * i), uint8_t(3 * i)}});
    p.insert(p.end(), e.begin(), e.end());
  }
  return p;
}
uint32_t eight(int i) { return rgb(i, 2 * i, 3 * i); }

Bytes rle8_bmp(int width, int height, const Bytes& codes) {
  Info info{.width = width, .height = height, .bits = 8, .compression = 1, .colours_used = 8};
  info.palette = eight_colours();
  return info_bmp(info, codes);
}

TEST_F(BmpLoad, EightBitRunLengthCodes) {
  const Bytes codes = {
      3, 1,              // row 0: x 0..2 = 1
      0, 3, 4, 5, 6, 0,  // absolute run 4 5 6, padded to an even count
      0, 0,              // end of row
      0, 2, 2, 1,        // delta: 2 right, 1 up -> (2, 2)
      2, 7,              // x 2..3 of row 2 = 7
      0, 1,              // end of picture
      5, 3,              // after the end: ignored
  };
  expect_clean(load_memory(rle8_bmp(6, 3, codes)), 6, 3);
  const int row0[6] = {1, 1, 1, 4, 5, 6};
  for (int x = 0; x < 6; ++x) EXPECT_EQ(pixel(x, 0), eight(row0[x])) << x;
  for (int x = 0; x < 6; ++x) EXPECT_EQ(pixel(x, 1), kBlankPixel) << "skipped row, x " << x;
  EXPECT_EQ(pixel(1, 2), kBlankPixel);
  EXPECT_EQ(pixel(2, 2), eight(7));
  EXPECT_EQ(pixel(3, 2), eight(7));
  EXPECT_EQ(pixel(4, 2), kBlankPixel);
}

TEST_F(BmpLoad, FourBitRunLengthCodesAlternateNibbles) {
  Info info{.width = 7, .height = 2, .bits = 4, .compression = 2};
  info.palette = sixteen_colours();
  const Bytes codes = {
      0, 3, 0x34, 0x50,               // absolute 3 4 5 (two bytes: no pad)
      4, 0x67,                        // encoded 6 7 6 7
      0, 0,                           // end of row
      0, 5, 0x89, 0xAB, 0xC0, 0x00,   // absolute 8 9 A B C, three bytes + pad
      0, 1,
  };
  expect_clean(load_memory(info_bmp(info, codes)), 7, 2);
  const int row0[7] = {3, 4, 5, 6, 7, 6, 7};
  for (int x = 0; x < 7; ++x) EXPECT_EQ(pixel(x, 0), sixteen(row0[x])) << x;
  for (int x = 0; x < 5; ++x) EXPECT_EQ(pixel(x, 1), sixteen(8 + x)) << x;
  EXPECT_EQ(pixel(5, 1), kBlankPixel);
}

TEST_F(BmpLoad, RunsPastTheRowEndAreDroppedNotWrapped) {
  const Bytes codes = {
      10, 2,                        // 10 pixels on a 4-wide row
      0, 6, 1, 2, 3, 4, 5, 6,       // absolute run from x = 10: all off the row
      0, 0,
      0, 6, 1, 2, 3, 4, 5, 6,       // absolute run of 6 on row 1: 4 kept
      0, 2, 255, 255,               // delta far beyond the picture
      1, 5,                         // nowhere to go
  };
  expect_clean(load_memory(rle8_bmp(4, 3, codes)), 4, 3);
  for (int x = 0; x < 4; ++x) EXPECT_EQ(pixel(x, 0), eight(2)) << x;
  for (int x = 0; x < 4; ++x) EXPECT_EQ(pixel(x, 1), eight(x + 1)) << x;
  EXPECT_EQ(pixel(4, 0), kBlankPixel);
  EXPECT_EQ(pixel(4, 1), kBlankPixel);
  for (int x = 0; x < 4; ++x) EXPECT_EQ(pixel(x, 2), kBlankPixel) << x;
}

// ---------------------------------------------------------------------------
// Truncated data: decoded as far as it goes, one warning line.

TEST_F(BmpLoad, TruncatedRowsDecodeAsFarAsTheyGo) {
  // 2 x 2, rows of 8 bytes; row 1 holds only its first pixel.
  const Bytes data = {3, 2, 1, 6, 5, 4, 0, 0, 9, 8, 7};
  const Loaded got = load_memory(info_bmp({.width = 2, .height = 2}, data));
  EXPECT_EQ(got.result, 1);
  EXPECT_EQ(got.width, 2);
  EXPECT_EQ(got.height, 2);
  EXPECT_EQ(count_lines(got.messages), 1) << got.messages;
  EXPECT_EQ(got.messages.rfind("test.bmp: warning", 0), 0u) << got.messages;
  EXPECT_EQ(pixel(0, 0), rgb(1, 2, 3));
  EXPECT_EQ(pixel(1, 0), rgb(4, 5, 6));
  EXPECT_EQ(pixel(0, 1), rgb(7, 8, 9));
  EXPECT_EQ(pixel(1, 1), kBlankPixel);
}

TEST_F(BmpLoad, MissingFinalPadIsNoTruncation) {
  expect_clean(load_memory(info_bmp({.width = 1, .height = 1}, {3, 2, 1})), 1, 1);
  EXPECT_EQ(pixel(0, 0), rgb(1, 2, 3));
}

TEST_F(BmpLoad, RunLengthDataWithoutEndOfPictureWarnsOnce) {
  const Loaded got = load_memory(rle8_bmp(4, 2, {3, 1, 0}));
  EXPECT_EQ(got.result, 1);
  EXPECT_EQ(count_lines(got.messages), 1) << got.messages;
  for (int x = 0; x < 3; ++x) EXPECT_EQ(pixel(x, 0), eight(1));
  EXPECT_EQ(pixel(3, 0), kBlankPixel);
}

TEST_F(BmpLoad, AbsurdSizesCostOnlyWhatTheFileHolds) {
  // 2^31 - 1 square, 24 bits, with 12 bytes of pixels: four pixels of row 0.
  const Bytes data = {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4};
  Loaded got = load_memory(info_bmp({.width = 0x7FFFFFFF, .height = 0x7FFFFFFF}, data));
  EXPECT_EQ(got.result, 1);
  EXPECT_EQ(got.width, 512);
  EXPECT_EQ(got.height, 512);
  EXPECT_EQ(count_lines(got.messages), 1) << got.messages;
  for (int x = 0; x < 4; ++x) EXPECT_EQ(pixel(x, 0), rgb(x + 1, x + 1, x + 1));
  EXPECT_EQ(pixel(4, 0), kBlankPixel);
  EXPECT_EQ(pixel(0, 1), kBlankPixel);

  // Top-down, the kept rows are the last ones, far past the data.
  fill_sentinel();
  got = load_memory(info_bmp({.width = 0x7FFFFFFF, .height = -0x7FFFFFFF, .bits = 1}, data));
  EXPECT_EQ(got.result, 1);
  EXPECT_EQ(count_lines(got.messages), 1) << got.messages;
  EXPECT_TRUE(picture_area_blank());

  // Run-length data that claims the same size.
  fill_sentinel();
  got = load_memory(rle8_bmp(0x7FFFFFFF, 0x7FFFFFFF, {255, 3, 0, 2, 255, 0, 255, 4}));
  EXPECT_EQ(got.result, 1);
  EXPECT_EQ(count_lines(got.messages), 1) << got.messages;
  EXPECT_EQ(pixel(0, 0), eight(3));
  EXPECT_EQ(pixel(511, 0), eight(4));  // after the delta from x = 255
}


// ---------------------------------------------------------------------------
// Refusals: result 0, sizes 0, planes untouched, one line naming the file.

struct Refusal {
  const char* what;
  Bytes file;
};

Bytes with32(Bytes file, std::size_t at, uint32_t value) {
  set32(file, at, value);
  return file;
}

std::vector<Refusal> refusals() {
  const Bytes rgb24 = info_bmp({.width = 2, .height = 2}, Bytes(16, 0x40));
  Info masked{.width = 1, .height = 1, .bits = 16, .compression = 3};
  Bytes scrambled_masks;
  {
    Info i = masked;
    i.masks = masks({0x7C01, 0x03E0, 0x001F});  // red's bits are not contiguous
    scrambled_masks = info_bmp(i, {0, 0, 0, 0});
  }
  Bytes wide_masks;
  {
    Info i = masked;
    i.masks = masks({0x1F0000, 0x03E0, 0x001F});  // red beyond 16 bits
    wide_masks = info_bmp(i, {0, 0, 0, 0});
  }
  Bytes masks_cut = info_bmp(masked, {});  // BI_BITFIELDS but the file ends at the header
  Bytes random(200);
  uint32_t state = 12345;
  for (uint8_t& b : random) b = static_cast<uint8_t>((state = state * 1103515245 + 12345) >> 16);
  random[0] = 'X';
  Bytes bm_random = random;
  bm_random[0] = 'B', bm_random[1] = 'M';
  set32(bm_random, 14, 99999);  // header size beyond the file

  return {
      {"empty file", {}},
      {"one byte", {'B'}},
      {"random bytes", random},
      {"BM then random bytes", bm_random},
      {"file header only", Bytes(rgb24.begin(), rgb24.begin() + 14)},
      {"header cut short", Bytes(rgb24.begin(), rgb24.begin() + 30)},
      {"header size 0", with32(rgb24, 14, 0)},
      {"header size 11", with32(rgb24, 14, 11)},
      {"header size 13", with32(rgb24, 14, 13)},
      {"huge header size", with32(rgb24, 14, 0xFFFFFFF0u)},
      {"signature BA", [&] { Bytes f = rgb24; f[1] = 'A'; return f; }()},
      {"negative width", with32(rgb24, 18, static_cast<uint32_t>(-2))},
      {"height INT_MIN", with32(rgb24, 22, 0x80000000u)},
      {"width 0", info_bmp({.width = 0, .height = 2}, Bytes(16, 0x40))},
      {"height 0", info_bmp({.width = 2, .height = 0}, Bytes(16, 0x40))},
      {"0 x 0", info_bmp({.width = 0, .height = 0}, {})},
      {"RLE height 0", info_bmp({.width = 4, .height = 0, .bits = 8, .compression = 1}, {0, 1})},
      {"core header, width 0", core_bmp(0, 3, 24, {}, 0, Bytes(12, 1))},
      {"depth 0", info_bmp({.width = 1, .height = 1, .bits = 0}, {0, 0, 0, 0})},
      {"depth 2", info_bmp({.width = 1, .height = 1, .bits = 2}, {0, 0, 0, 0})},
      {"depth 64", info_bmp({.width = 1, .height = 1, .bits = 64}, Bytes(8, 0))},
      {"24 bits with RLE8", info_bmp({.width = 1, .height = 1, .compression = 1}, {0, 1})},
      {"8 bits with RLE4", info_bmp({.width = 1, .height = 1, .bits = 8, .compression = 2}, {0, 1})},
      {"4 bits with RLE8", info_bmp({.width = 1, .height = 1, .bits = 4, .compression = 1}, {0, 1})},
      {"16 bits with RLE8", info_bmp({.width = 1, .height = 1, .bits = 16, .compression = 1}, {0, 1})},
      {"1 bit with Huffman", info_bmp({.width = 1, .height = 1, .bits = 1, .compression = 3}, {0, 0, 0, 0})},
      {"JPEG", info_bmp({.width = 1, .height = 1, .compression = 4}, {0xFF, 0xD8})},
      {"PNG", info_bmp({.width = 1, .height = 1, .compression = 5}, {0x89, 'P'})},
      {"compression 0x101", info_bmp({.width = 1, .height = 1, .bits = 8, .compression = 0x101}, {0, 1})},
      {"top-down RLE", info_bmp({.width = 1, .height = -1, .bits = 8, .compression = 1}, {0, 1})},
      {"scrambled masks", scrambled_masks},
      {"masks beyond the depth", wide_masks},
      {"masks missing", masks_cut},
  };
}

TEST_F(BmpLoad, BrokenHeadersAreRefusedWithOneLine) {
  for (const Refusal& c : refusals()) {
    SCOPED_TRACE(c.what);
    const Loaded got = load_memory(c.file);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.width, 0);
    EXPECT_EQ(got.height, 0);
    EXPECT_EQ(count_lines(got.messages), 1) << got.messages;
    EXPECT_EQ(got.messages.rfind("test.bmp: ", 0), 0u) << got.messages;
    EXPECT_TRUE(planes_untouched());
  }
}

// ---------------------------------------------------------------------------
// Whatever a file holds, decoding stays within its bytes and the planes (the
// sanitizer build checks that) and says at most one line.

struct Survivor {
  const char* what;
  Bytes file;
};

std::vector<Survivor> survivors() {
  Info pal8{.width = 4, .height = 2, .bits = 8, .colours_used = 1};
  pal8.palette = palette_of({{1, 2, 3}});
  Info pal4{.width = 4, .height = 1, .bits = 4, .colours_used = 300};  // more than 16
  pal4.palette = sixteen_colours();
  Info huge_palette{.width = 1, .height = 1, .bits = 8, .colours_used = 0xFFFFFFFF};
  return {
      {"pixel offset past the end", with32(info_bmp({.width = 2, .height = 2}, Bytes(16, 1)), 10, 100000)},
      {"pixel offset 0xFFFFFFFF", with32(info_bmp({.width = 2, .height = 2}, Bytes(16, 1)), 10, 0xFFFFFFFFu)},
      {"pixel offset 0", with32(info_bmp({.width = 2, .height = 2}, Bytes(16, 1)), 10, 0)},
      {"indices beyond a one-colour palette", info_bmp(pal8, {0, 1, 255, 7, 9, 9, 9, 9})},
      {"colour count over the depth", info_bmp(pal4, {0x0F, 0xF0, 0, 0})},
      {"colour count 2^32-1", info_bmp(huge_palette, {5, 0, 0, 0})},
      {"palette cut by the end of file", [] {
         Info i{.width = 1, .height = 1, .bits = 8};
         i.palette = Bytes(20, 9);
         return info_bmp(i, {});
       }()},
      {"RLE8 run of 255 from a delta", rle8_bmp(3, 3, {0, 2, 255, 0, 255, 1, 0, 0, 255, 2, 0, 1})},
      {"RLE8 deltas forever", [] {
         Bytes codes;
         for (int i = 0; i < 5000; ++i) codes.insert(codes.end(), {0, 2, 255, 0});
         return rle8_bmp(0x7FFFFFFF, 2, codes);
       }()},
      {"RLE8 absolute run cut by the end", rle8_bmp(8, 1, {0, 200, 1, 2, 3})},
      {"RLE8 delta cut by the end", rle8_bmp(8, 1, {0, 2, 1})},
      {"RLE8 end-of-row flood", rle8_bmp(8, 0x7FFFFFFF, Bytes(20000, 0))},
      {"RLE4 indices past a short palette", [] {
         Info i{.width = 8, .height = 1, .bits = 4, .compression = 2, .colours_used = 2};
         i.palette = palette_of({{1, 1, 1}, {2, 2, 2}});
         return info_bmp(i, {8, 0xEF, 0, 4, 0xFE, 0xDC, 0, 1});
       }()},
      {"RLE with zero width", rle8_bmp(0, 3, {5, 1, 0, 0, 0, 3, 1, 2, 3, 0, 0, 1})},
      {"zero height with data", info_bmp({.width = 3, .height = 0}, Bytes(12, 1))},
      {"width 512 exactly, 1 bit", info_bmp({.width = 512, .height = 1, .bits = 1}, Bytes(64, 0xAA))},
      {"header size larger than 124", [] {
         Info i{.width = 1, .height = 1, .header_size = 300};
         return info_bmp(i, {1, 2, 3, 0});
       }()},
      {"OS/2 2.x 16-byte header", [] {
         Info i{.width = 1, .height = 1, .header_size = 16};
         return info_bmp(i, {1, 2, 3, 0});
       }()},
      {"core header, depth 24, width 65535", core_bmp(65535, 65535, 24, {}, 0, Bytes(100, 3))},
  };
}

TEST_F(BmpLoad, BrokenDataIsSurvived) {
  for (const Survivor& c : survivors()) {
    SCOPED_TRACE(c.what);
    fill_sentinel();
    const Loaded got = load_memory(c.file);
    EXPECT_GE(got.width, 0);
    EXPECT_LE(got.width, 512);
    EXPECT_GE(got.height, 0);
    EXPECT_LE(got.height, 512);
    EXPECT_LE(count_lines(got.messages), 1) << got.messages;
    if (got.result == 0) {
      EXPECT_TRUE(planes_untouched());
    }
  }
}

TEST_F(BmpLoad, IndicesBeyondAShortPaletteSelectBlack) {
  Info info{.width = 4, .height = 1, .bits = 8, .colours_used = 1};
  info.palette = palette_of({{1, 2, 3}});
  expect_clean(load_memory(info_bmp(info, {0, 1, 255, 0})), 4, 1);
  EXPECT_EQ(pixel(0, 0), rgb(1, 2, 3));
  EXPECT_EQ(pixel(1, 0), rgb(0, 0, 0));
  EXPECT_EQ(pixel(2, 0), rgb(0, 0, 0));
}

// Every prefix of real files: refused (header incomplete) or decoded with a
// warning; one line either way.
TEST_F(BmpLoad, EveryTruncationOfRealFilesIsHandled) {
  for (const char* name : {"pal4rle.bmp", "pal8rle.bmp", "rgb16-565.bmp", "core8.bmp",
                           "rgb32-v5.bmp", "pal1.bmp"}) {
    const Bytes whole = read_file(std::string(KVRA_SOURCE_DIR "/tests/data/bmp/") + name);
    ASSERT_GT(whole.size(), 54u) << name;
    for (std::size_t n = 0; n < whole.size(); ++n) {
      const Loaded got = load_memory(Bytes(whole.begin(), whole.begin() + n));
      // Only the last row's pad (at most 3 bytes) or a final end-of-picture
      // code may go missing unnoticed.
      const int lines = count_lines(got.messages);
      if (n + 3 < whole.size()) {
        ASSERT_EQ(lines, 1) << name << " cut at " << n << ": " << got.messages;
      } else {
        ASSERT_LE(lines, 1) << name << " cut at " << n << ": " << got.messages;
      }
      if (got.result == 0) {
        ASSERT_EQ(got.width + got.height, 0) << name << " cut at " << n;
      }
    }
  }
}

// Random byte changes to real files; the sanitizer build is what makes this
// strong.
TEST_F(BmpLoad, MutatedRealFilesAreSurvived) {
  uint32_t state = 2024;
  auto next = [&] { return (state = state * 1664525u + 1013904223u) >> 8; };
  for (const char* name : {"pal4rle.bmp", "pal8rle.bmp", "rgb16-565-v5.bmp", "pal8topdown.bmp"}) {
    const Bytes whole = read_file(std::string(KVRA_SOURCE_DIR "/tests/data/bmp/") + name);
    ASSERT_FALSE(whole.empty()) << name;
    for (int round = 0; round < 400; ++round) {
      Bytes f = whole;
      const int changes = 1 + next() % 8;
      for (int i = 0; i < changes; ++i) f[next() % f.size()] = static_cast<uint8_t>(next());
      const Loaded got = load_memory(f);
      ASSERT_LE(count_lines(got.messages), 1) << name << " round " << round;
      ASSERT_LE(got.width, 512);
      ASSERT_LE(got.height, 512);
    }
  }
}

// ---------------------------------------------------------------------------
// The file entry point.

TEST_F(BmpLoad, MissingFileIsRefusedOnStandardError) {
  int w = -1, h = -1;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(load_bmp("/nonexistent/folder/picture.bmp", &w, &h), 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(count_lines(err), 1) << err;
  EXPECT_NE(err.find("/nonexistent/folder/picture.bmp"), std::string::npos) << err;
  EXPECT_TRUE(planes_untouched());
}

TEST_F(BmpLoad, FolderIsRefusedOnStandardError) {
  TempDir dir;
  int w = -1, h = -1;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(load_bmp(dir.path().c_str(), &w, &h), 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_lines(err), 1) << err;
  EXPECT_NE(err.find(dir.path()), std::string::npos) << err;
}

TEST_F(BmpLoad, FileAndMemoryDecodeAlike) {
  const std::string path = KVRA_SOURCE_DIR "/tests/data/bmp/pal8rle.bmp";
  int w = 0, h = 0;
  ASSERT_EQ(load_bmp(path.c_str(), &w, &h), 1);
  EXPECT_EQ(w, 13);
  EXPECT_EQ(h, 7);
  std::vector<uint32_t> from_file;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) from_file.push_back(pixel(x, y));
  fill_sentinel();
  expect_clean(load_memory(read_file(path)), 13, 7);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) ASSERT_EQ(pixel(x, y), from_file[y * w + x]);
}

}  // namespace
