// The loader's and the saver's whole-row paths: rows without pad or skipped
// columns are read many at a time, 24-bit rows go straight into the planes,
// the planes are mirrored row by row, and the saver writes many rows a call.
// Each must give what the pixel-by-pixel rules give, at every cut of a file
// and across the boundaries of the rows read together.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/detect/input_tensor.h"
#include "tests/app/picture/bmp_util.h"

using namespace bmptest;

namespace {

constexpr int kWidth = 512;     // 24-bit rows of 1536 bytes: no pad, no column skipped
constexpr int kHeight = 100;    // more rows than one read takes (42 of 1536 bytes)
constexpr std::size_t kPixels = 54;

uint8_t sample(int x, int y, int channel) {
  return static_cast<uint8_t>(x * 7 + y * 13 + channel * 101 + (x >> 5) * y);
}

// A bottom-up picture: file row y holds B, G, R of pixel (x, y).
Bytes picture24(int height) {
  Bytes data;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < kWidth; ++x)
      for (int c = 0; c < 3; ++c) data.push_back(sample(x, y, c));
  return info_bmp({.width = kWidth, .height = height}, data);
}

// Pixel (x, y) of a file cut after `n` bytes, by the rules: present if its
// three bytes are, black otherwise.
uint32_t expected_pixel(int x, int y, std::size_t n) {
  const std::size_t end = kPixels + (static_cast<std::size_t>(y) * kWidth + x) * 3 + 3;
  if (end > n) return kBlankPixel;
  return rgb(sample(x, y, 2), sample(x, y, 1), sample(x, y, 0));
}

TEST(WholeRows, EveryCutAroundTheRowsReadTogetherDecodesPixelByPixel) {
  const Bytes whole = picture24(kHeight);
  const std::size_t row = 3 * kWidth;
  std::vector<std::size_t> cuts = {kPixels, kPixels + 1, whole.size() - 1, whole.size()};
  // Inside the first row, at row ends and starts, and at the end of the
  // first and second group of rows read together.
  for (std::size_t r : {std::size_t{1}, std::size_t{41}, std::size_t{42}, std::size_t{43},
                        std::size_t{84}, std::size_t{85}})
    for (long d : {-4L, -3L, -1L, 0L, 1L, 2L, 3L, 700L})
      cuts.push_back(kPixels + r * row + d);
  for (std::size_t n : cuts) {
    SCOPED_TRACE("cut after " + std::to_string(n) + " bytes");
    fill_sentinel();
    const Loaded got = load_memory(Bytes(whole.begin(), whole.begin() + n));
    ASSERT_EQ(got.result, 1);
    ASSERT_EQ(got.width, kWidth);
    ASSERT_EQ(got.height, kHeight);
    EXPECT_EQ(count_lines(got.messages), n == whole.size() ? 0 : 1) << got.messages;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        ASSERT_EQ(pixel(x, y), expected_pixel(x, y, n)) << "pixel " << x << ", " << y;
  }
}

TEST(WholeRows, FileAndMemoryReadTheSameBytes) {
  const Bytes whole = picture24(kHeight);
  TempDir dir;
  const std::string path = dir.path() + "/wide.bmp";
  write_file(path, whole);
  int w = 0, h = 0;
  fill_sentinel();
  ASSERT_EQ(load_bmp(path.c_str(), &w, &h), 1);
  EXPECT_EQ(w, kWidth);
  EXPECT_EQ(h, kHeight);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      ASSERT_EQ(pixel(x, y), expected_pixel(x, y, whole.size())) << "pixel " << x << ", " << y;
}

TEST(WholeRows, MirrorSwapsRowsAndLeavesTheRestAlone) {
  fill_sentinel();
  const int width = 300, height = 7;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) img_set(x, y, x, y, x ^ y);
  mirror_planes(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int from = height - 1 - y;
      ASSERT_EQ(pixel(x, y), rgb(x & 0xFF, from, (x ^ from) & 0xFF)) << x << ", " << y;
    }
    ASSERT_EQ(pixel(width, y), rgb(kSentinel, kSentinel, kSentinel)) << "row " << y;
  }
  EXPECT_EQ(pixel(0, height), rgb(kSentinel, kSentinel, kSentinel));
}

TEST(WholeRows, SavedPictureOfManyWritesReadsBack) {
  // 511 x 300: rows of 1533 bytes and 3 pad bytes, 42 of them a write.
  fill_sentinel();
  const int width = 511, height = 300;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) img_set(x, y, sample(x, y, 0), sample(x, y, 1), sample(x, y, 2));
  TempDir dir;
  const std::string path = dir.path() + "/saved.bmp";
  ASSERT_EQ(save_bmp(path.c_str(), width, height), 1);
  const Bytes file = read_file(path);
  const std::size_t row = 3 * width + 3;
  ASSERT_EQ(file.size(), kPixels + row * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(file[kPixels + y * row + 3 * x + c], sample(x, y, 2 - c)) << x << ", " << y;
    for (int p = 0; p < 3; ++p) ASSERT_EQ(file[kPixels + y * row + 3 * width + p], 0);
  }
}

}  // namespace
