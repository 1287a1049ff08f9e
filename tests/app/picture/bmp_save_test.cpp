// Writing BMP files: the 54-byte header, row padding, round trips through
// the reader, and the replace-by-rename behaviour.

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/app/picture/bmp_util.h"

using namespace bmptest;

namespace {

// Joins four bytes, lowest first. The top byte is widened to uint32_t before its shift, because a
// byte of 0x80 or more shifted by 24 as an int would run into the sign bit. There is no bounds
// check, so callers assert the file's size first.
uint32_t le32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t{b[at + 3]} << 24);
}
uint32_t le16(const Bytes& b, std::size_t at) { return b[at] | (b[at + 1] << 8); }

// Colour of pixel (x, y) in the saved pictures.
uint32_t pattern(int x, int y) { return rgb((x * 7 + y) & 0xFF, (y * 13) & 0xFF, (x ^ y) & 0xFF); }

// Fills the planes through img_set, unpacking red from the top byte of the packed colour, then
// green, then blue. The tests compare against pattern() again, so no copy of the picture is kept.
void paint_pattern(int width, int height) {
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const uint32_t c = pattern(x, y);
      img_set(x, y, c >> 16, (c >> 8) & 0xFF, c & 0xFF);
    }
}

class BmpSave : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs with an empty folder
  // path.
  void SetUp() override {
    fill_sentinel();
    ASSERT_FALSE(dir_.path().empty());
  }
  TempDir dir_;
};

TEST_F(BmpSave, EmptyPictureIsTheHeaderAlone) {
  const std::string path = dir_.file("empty.bmp");
  // Saving 0 x 0 succeeds, although the reader refuses such a file, so this case checks the bytes
  // directly instead of making a round trip.
  ASSERT_EQ(save_bmp(path.c_str(), 0, 0), 1);
  const Bytes f = read_file(path);
  ASSERT_EQ(f.size(), 54u);
  EXPECT_EQ(f[0], 'B');
  EXPECT_EQ(f[1], 'M');
  EXPECT_EQ(le32(f, 2), 54u);   // file size
  EXPECT_EQ(le32(f, 6), 0u);
  EXPECT_EQ(le32(f, 10), 54u);  // pixel offset
  EXPECT_EQ(le32(f, 14), 40u);
  EXPECT_EQ(le32(f, 18), 0u);
  EXPECT_EQ(le32(f, 22), 0u);
  EXPECT_EQ(le16(f, 26), 1u);
  EXPECT_EQ(le16(f, 28), 24u);
  EXPECT_EQ(le32(f, 30), 0u);
  EXPECT_EQ(le32(f, 34), 0u);   // image size
  EXPECT_EQ(le32(f, 38), 128u);
  EXPECT_EQ(le32(f, 42), 128u);
  EXPECT_EQ(le32(f, 46), 0u);
  EXPECT_EQ(le32(f, 50), 0u);
}

TEST_F(BmpSave, RowsAreBlueGreenRedWithZeroPads) {
  struct Case { int width; int pad; };
  // The pad fills each row up to a multiple of 4 bytes: width 3 gives 9 + 3 = 12, width 5 gives 15
  // + 1 = 16, and width 4 needs none.
  for (const Case c : {Case{3, 3}, Case{2, 2}, Case{1, 1}, Case{4, 0}, Case{5, 1}}) {
    SCOPED_TRACE(c.width);
    paint_pattern(c.width, 2);
    const std::string path = dir_.file("rows.bmp");
    ASSERT_EQ(save_bmp(path.c_str(), c.width, 2), 1);
    const Bytes f = read_file(path);
    const std::size_t row = 3 * c.width + c.pad;
    // Must stay fatal, since the loops below index the bytes on the strength of this size.
    ASSERT_EQ(f.size(), 54 + 2 * row);
    EXPECT_EQ(le32(f, 2), 54 + 2 * row);
    EXPECT_EQ(le32(f, 18), static_cast<uint32_t>(c.width));
    EXPECT_EQ(le32(f, 22), 2u);
    EXPECT_EQ(le32(f, 34), 2 * row);
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < c.width; ++x) {
        // File row y is compared with plane row y, so rows are expected in plane order with no
        // flip.
        const std::size_t at = 54 + y * row + 3 * x;
        EXPECT_EQ(rgb(f[at + 2], f[at + 1], f[at]), pattern(x, y)) << x << "," << y;
      }
      for (int p = 0; p < c.pad; ++p) EXPECT_EQ(f[54 + y * row + 3 * c.width + p], 0);
    }
  }
}

TEST_F(BmpSave, RoundTripsThroughTheReader) {
  struct Size { int width, height; };
  // The widths cover all four pad lengths, 0 to 3, and 512 x 512 is the largest size the planes
  // hold.
  for (const Size s : {Size{1, 1}, Size{2, 3}, Size{3, 2}, Size{5, 4}, Size{6, 7}, Size{512, 512}}) {
    SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
    fill_sentinel();
    paint_pattern(s.width, s.height);
    const std::string path = dir_.file("trip.bmp");
    ASSERT_EQ(save_bmp(path.c_str(), s.width, s.height), 1);
    // Wipes the painted picture, so that matching pixels can only have come from the file.
    fill_sentinel();
    int w = 0, h = 0;
    ASSERT_EQ(load_bmp(path.c_str(), &w, &h), 1);
    ASSERT_EQ(w, s.width);
    ASSERT_EQ(h, s.height);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) ASSERT_EQ(pixel(x, y), pattern(x, y)) << x << "," << y;
  }
}

TEST_F(BmpSave, ReplacesAnExistingFileAndLeavesNoTemporary) {
  const std::string path = dir_.file("out_kvra.bmp");
  // Longer than the 90 bytes saved next, so a leftover tail of the old content would show in the
  // size.
  write_file(path, Bytes(1000, 0x55));
  paint_pattern(3, 3);
  ASSERT_EQ(save_bmp(path.c_str(), 3, 3), 1);
  EXPECT_EQ(read_file(path).size(), 54u + 3 * 12);
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(BmpSave, FailuresSayWhyAndKeepTheOldFile) {
  const std::string path = dir_.file("out_kvra.bmp");
  const Bytes old(100, 0x55);
  write_file(path, old);

  // A size the planes cannot hold.
  ::testing::internal::CaptureStderr();
  // One column more than the planes hold; the old file must survive byte for byte.
  EXPECT_EQ(save_bmp(path.c_str(), 513, 1), 0);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_lines(err), 1) << err;
  EXPECT_NE(err.find(path), std::string::npos) << err;
  EXPECT_EQ(read_file(path), old);

  // A folder that does not exist.
  const std::string missing = dir_.file("no/such/folder/out.bmp");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(save_bmp(missing.c_str(), 2, 2), 0);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_lines(err), 1) << err;
  EXPECT_NE(err.find(missing), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(missing));

  // The target is a folder: the temporary is written but cannot replace it.
  const std::string folder = dir_.file("folder.bmp");
  std::filesystem::create_directory(folder);
  // Makes the target a non-empty folder, and its survival shows that the failed save did not clear
  // the target away.
  std::filesystem::create_directory(folder + "/inside");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(save_bmp(folder.c_str(), 2, 2), 0);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_lines(err), 1) << err;
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/inside"));
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    (void)e;
    ++entries;
  }
  // The two are out_kvra.bmp and folder.bmp; the iterator does not descend, so "inside" is not
  // counted.
  EXPECT_EQ(entries, 2) << "a temporary file was left behind";
}

}  // namespace
