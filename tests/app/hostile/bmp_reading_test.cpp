// The BMP reader on the file path as the program reaches it: it reads the
// headers first and then only the bytes it can use, so a file that claims
// or holds far more costs neither memory nor reading; every load starts from
// black planes; and row strides that end a few bits into a 32-bit word.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "tests/app/picture/bmp_util.h"

using namespace bmptest;

namespace {

// A counter of /proc/self: "VmHWM:" of status (kB) or "rchar:" of io (bytes).
long long proc_counter(const char* file, const std::string& key) {
  std::ifstream in(std::string("/proc/self/") + file);
  std::string word;
  while (in >> word)
    if (word == key) {
      long long value = -1;
      in >> value;
      return value;
    }
  return -1;
}

// The peak memory and the bytes read while loading `path`.
struct Cost {
  int result = -1;
  int width = -1;
  int height = -1;
  long long peak_growth_kib = 0;
  long long bytes_read = 0;
};

Cost load_and_measure(const std::string& path) {
  Cost c;
  const long long peak = proc_counter("status", "VmHWM:");
  const long long read = proc_counter("io", "rchar:");
  ::testing::internal::CaptureStderr();
  c.result = load_bmp(path.c_str(), &c.width, &c.height);
  ::testing::internal::GetCapturedStderr();
  c.peak_growth_kib = proc_counter("status", "VmHWM:") - peak;
  c.bytes_read = proc_counter("io", "rchar:") - read;
  return c;
}

// Writes `head` and extends the file to `size` bytes without storing them.
void write_sparse(const std::string& path, const Bytes& head, off_t size) {
  write_file(path, head);
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

constexpr long long kMiB = 1 << 20;

class BmpReading : public ::testing::Test {
 protected:
  void SetUp() override {
    fill_sentinel();
    ASSERT_FALSE(dir_.path().empty());
  }
  TempDir dir_;
};

TEST_F(BmpReading, AFileClaimingFarMoreRowsReadsOnlyThoseThePlanesKeep) {
  // 512 x 400000 rows of 24 bits, 614 MB as the header says and as the
  // (sparse) file is long.  The planes keep the bottom 512 rows: 768 KiB.
  const Bytes first_rows(3 * 512, 0x42);
  const Bytes head = info_bmp({.width = 512, .height = 400000}, first_rows);
  const std::string path = dir_.file("tall.bmp");
  write_sparse(path, head, 54 + 400000LL * 1536);
  const Cost c = load_and_measure(path);
  EXPECT_EQ(c.result, 1);
  EXPECT_EQ(c.width, 512);
  EXPECT_EQ(c.height, 512);
  EXPECT_EQ(pixel(511, 0), rgb(0x42, 0x42, 0x42));
  EXPECT_EQ(pixel(0, 1), kBlankPixel);  // a hole of the sparse file: zeros
  EXPECT_LT(c.peak_growth_kib * 1024, 64 * kMiB);
  EXPECT_LT(c.bytes_read, 2 * kMiB);
}

TEST_F(BmpReading, AFileLargerThanItSaysIsReadOnlyAsFarAsItSays) {
  // Run-length data followed by 300 MiB the headers do not count.
  const Bytes codes = {3, 1, 0, 0};  // row 0: three pixels, end of row
  Info info{.width = 4, .height = 2, .bits = 8, .compression = 1};
  info.palette = palette_of({{0, 0, 0}, {10, 20, 30}});
  const Bytes head = info_bmp(info, codes);
  const std::string path = dir_.file("long.bmp");
  write_sparse(path, head, static_cast<off_t>(head.size() + 300 * kMiB));
  const Cost c = load_and_measure(path);
  EXPECT_EQ(c.result, 1);
  EXPECT_EQ(pixel(2, 0), rgb(10, 20, 30));
  EXPECT_EQ(pixel(3, 0), kBlankPixel);
  EXPECT_LT(c.peak_growth_kib * 1024, 64 * kMiB);
  EXPECT_LT(c.bytes_read, kMiB);
}

// Feeds `head` and then up to 64 MiB of `filler` into a pipe, and loads its
// read end.
Cost load_from_pipe(const Bytes& head, uint8_t filler) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    const Bytes chunk(65536, filler);
    bool ok = ::write(fds[1], head.data(), head.size()) == static_cast<ssize_t>(head.size());
    for (int i = 0; ok && i < 1024; ++i) ok = ::write(fds[1], chunk.data(), chunk.size()) > 0;
    ::close(fds[1]);
  });
  const Cost c = load_and_measure("/dev/fd/" + std::to_string(fds[0]));
  ::close(fds[0]);  // the writer's next write fails with EPIPE
  writer.join();
  return c;
}

TEST_F(BmpReading, PipesAreReadOnlyAsFarAsTheHeadersSay) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);

  // "BM" and zeros: the header size 0 is refused at once.
  Cost c = load_from_pipe({'B', 'M'}, 0);
  EXPECT_EQ(c.result, 0);
  EXPECT_LT(c.bytes_read, kMiB);

  // Run-length data that never ends (encoded runs of one pixel, which do
  // not move to the next row) past the file size the header states.
  Info info{.width = 4, .height = 2, .bits = 8, .compression = 1};
  info.palette = palette_of({{0, 0, 0}, {10, 20, 30}});
  c = load_from_pipe(info_bmp(info, {2, 1}), 0x01);
  EXPECT_EQ(c.result, 1);
  EXPECT_EQ(pixel(1, 0), rgb(10, 20, 30));
  EXPECT_LT(c.bytes_read, kMiB);

  // A 2 x 700 top-down picture whose rows are followed by endless bytes:
  // the reader skips the 188 rows above the kept ones, decodes the rest and
  // stops at the end of the last row.
  Bytes rows;
  for (int y = 0; y < 700; ++y) rows.insert(rows.end(), {1, uint8_t(y), uint8_t(y >> 8), 2, 3, 4, 0, 0});
  c = load_from_pipe(info_bmp({.width = 2, .height = -700}, rows), 0xEE);
  EXPECT_EQ(c.result, 1);
  EXPECT_EQ(c.height, 512);
  // Plane row 0 is the bottom row, file row 699; plane row 511 is file row 188.
  EXPECT_EQ(pixel(0, 0), rgb(699 >> 8, 699 & 0xFF, 1));
  EXPECT_EQ(pixel(0, 511), rgb(0, 188, 1));
  EXPECT_EQ(pixel(1, 511), rgb(4, 3, 2));
  EXPECT_LT(c.bytes_read, kMiB);
  ASSERT_EQ(sigaction(SIGPIPE, &old, nullptr), 0);
}

// A pipe keeps the first 64 KiB it has passed for the reads that go back.
// A 70 000-byte header whose pixel offset, 65 530, points back into it puts
// a 2 x 1 picture's six pixel bytes at the last six bytes kept (its row's
// pad bytes lie past them): the pipe must give the picture the file gives.
TEST_F(BmpReading, PixelsAtTheEndOfThePipesKeptHeadDecodeAsFromTheFile) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
  constexpr uint32_t kHeaderEnd = 70000, kPixels = 65530;
  Bytes file = info_bmp({.width = 2, .height = 1, .header_size = kHeaderEnd - 14}, {});
  ASSERT_EQ(file.size(), kHeaderEnd);
  const auto put = [&](std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(2, kHeaderEnd);  // the file's size
  put(10, kPixels);    // the pixel offset
  put(34, 8);          // the image size: one row of 6 bytes and 2 of pad
  const Bytes row = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};  // B, G, R of two pixels
  std::copy(row.begin(), row.end(), file.begin() + kPixels);
  const std::string path = dir_.file("long_header.bmp");
  write_file(path, file);

  const Cost from_file = load_and_measure(path);
  ASSERT_EQ(from_file.result, 1);
  EXPECT_EQ(pixel(0, 0), rgb(0x33, 0x22, 0x11));
  EXPECT_EQ(pixel(1, 0), rgb(0x66, 0x55, 0x44));
  fill_sentinel();
  const Cost from_pipe = load_from_pipe(file, 0xEE);
  EXPECT_EQ(from_pipe.result, from_file.result);
  EXPECT_EQ(from_pipe.width, 2);
  EXPECT_EQ(from_pipe.height, 1);
  EXPECT_EQ(pixel(0, 0), rgb(0x33, 0x22, 0x11));
  EXPECT_EQ(pixel(1, 0), rgb(0x66, 0x55, 0x44));
  ASSERT_EQ(sigaction(SIGPIPE, &old, nullptr), 0);
}

TEST_F(BmpReading, EveryLoadStartsFromBlackPlanes) {
  // A full 4 x 2 picture, then one whose run-length data skips row 0 and
  // stops early in row 1: nothing of the first shows through the second.
  const std::string full = dir_.file("full.bmp");
  write_file(full, info_bmp({.width = 4, .height = 2}, Bytes(24, 0x99)));
  Info info{.width = 4, .height = 2, .bits = 8, .compression = 1};
  info.palette = palette_of({{0, 0, 0}, {10, 20, 30}});
  const std::string sparse = dir_.file("sparse.bmp");
  write_file(sparse, info_bmp(info, {0, 2, 1, 1, 1, 1, 0, 1}));  // delta (1, 1), one pixel

  int w = 0, h = 0;
  ASSERT_EQ(load_bmp(full.c_str(), &w, &h), 1);
  EXPECT_EQ(pixel(3, 1), rgb(0x99, 0x99, 0x99));
  ASSERT_EQ(load_bmp(sparse.c_str(), &w, &h), 1);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x)
      EXPECT_EQ(pixel(x, y), x == 1 && y == 1 ? rgb(10, 20, 30) : kBlankPixel) << x << "," << y;

  // A refused file leaves the planes as they were.
  const std::string broken = dir_.file("broken.bmp");
  write_file(broken, {'B', 'M', 0});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(load_bmp(broken.c_str(), &w, &h), 0);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(pixel(1, 1), rgb(10, 20, 30));
}

// Row strides whose rows end a few bits into a 32-bit word: every row is
// padded to 4 bytes, and the pad bits are set so that reading them shows.
TEST_F(BmpReading, RowStridesEndingInsideAWord) {
  // 1 bit, 1 pixel wide: 1 bit of data and 31 bits of pad a row.
  Info one{.width = 1, .height = 3, .bits = 1};
  one.palette = palette_of({{0, 0, 0}, {255, 255, 255}});
  const Bytes one_rows = {0x80, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00};
  ASSERT_EQ(load_memory(info_bmp(one, one_rows)).result, 1);
  EXPECT_EQ(pixel(0, 0), rgb(255, 255, 255));
  EXPECT_EQ(pixel(0, 1), rgb(0, 0, 0));
  EXPECT_EQ(pixel(0, 2), rgb(255, 255, 255));

  // 4 bits, 9 pixels wide: 36 bits of data, 28 bits of pad a row.
  Info four{.width = 9, .height = 3, .bits = 4};
  for (int i = 0; i < 16; ++i) {
    const Bytes e = palette_of({{uint8_t(16 * i), uint8_t(i), uint8_t(255 - i)}});
    four.palette.insert(four.palette.end(), e.begin(), e.end());
  }
  Bytes four_rows;
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 9; x += 2) {
      const int hi = (x + 3 * y) % 16, lo = (x + 1 + 3 * y) % 16;
      four_rows.push_back(static_cast<uint8_t>(hi << 4 | (x + 1 < 9 ? lo : 0xF)));
    }
    four_rows.insert(four_rows.end(), {0xFF, 0xFF, 0xFF});
  }
  ASSERT_EQ(four_rows.size(), 24u);
  const Loaded got = load_memory(info_bmp(four, four_rows));
  ASSERT_EQ(got.result, 1);
  EXPECT_EQ(got.messages, "");
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 9; ++x) {
      const int i = (x + 3 * y) % 16;
      EXPECT_EQ(pixel(x, y), rgb(16 * i, i, 255 - i)) << x << "," << y;
    }
  EXPECT_EQ(pixel(9, 0), kBlankPixel);
}

}  // namespace
