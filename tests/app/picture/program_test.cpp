// Runs the built program in a fresh folder: a 24-bit picture comes back out
// of out_kvra.bmp pixel for pixel (no detections are drawn on these), and a
// picture that cannot be read stops it with status 1, one line on standard
// error and the earlier out_kvra.bmp untouched.

#include <gtest/gtest.h>

#include <functional>

#include "tests/app/picture/bmp_util.h"
#include "tests/app/picture/program_run.h"

using namespace bmptest;

namespace {

// One argument, quoted for the shell.
ProgramRun run_with(const TempDir& dir, const std::string& argument) {
  return run_models(dir, "'" + argument + "'");
}

// A bottom-up 24-bit picture with distinct pixels and zero pads, as the
// program writes them, so that the pixel bytes must come back unchanged.
Bytes picture(int width, int height) {
  const int stride = (3 * width + 3) / 4 * 4;
  Bytes pixels(stride * height, 0);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c)
        pixels[y * stride + 3 * x + c] = static_cast<uint8_t>(40 * c + 17 * x + 29 * y + 1);
  return info_bmp({.width = width, .height = height}, pixels);
}

// "Time : %d.%03dms" with a non-negative time.
bool is_time_line(const std::string& l) {
  const std::string head = "Time : ", tail = "ms";
  if (l.size() < head.size() + 5 + tail.size() || l.rfind(head, 0) != 0 ||
      l.compare(l.size() - 2, 2, tail) != 0)
    return false;
  const std::string number = l.substr(head.size(), l.size() - head.size() - tail.size());
  const std::size_t dot = number.find('.');
  if (dot == std::string::npos || dot == 0 || number.size() - dot - 1 != 3) return false;
  for (std::size_t i = 0; i < number.size(); ++i)
    if (i != dot && !std::isdigit(static_cast<unsigned char>(number[i]))) return false;
  return true;
}

class ProgramRoundTrip : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(ProgramRoundTrip, OutputPixelsEqualTheInput) {
  const auto [width, height] = GetParam();
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const Bytes input = picture(width, height);
  write_file(dir.file("in.bmp"), input);

  // Without the cells: whether the network finds a cell in a small gradient
  // (the float network does, at objectness 0.22) is not this test's matter,
  // and an outlined cell would change the pixels.
  const ProgramRun r = run_models(dir, "--no-cells in.bmp");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The four lines in this order, whatever else is printed between them.
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(r.out.substr(start, nl - start));
  const std::function<bool(const std::string&)> expected[] = {
      [](const std::string& l) { return l == "*** YOLOX(KVRA) ***"; },
      [](const std::string& l) { return l == "Load in.bmp !"; },
      [](const std::string& l) { return is_time_line(l); },
      [](const std::string& l) { return l == "Save out_kvra.bmp !"; },
  };
  std::size_t found = 0;
  for (const std::string& l : lines)
    if (found < std::size(expected) && expected[found](l)) ++found;
  EXPECT_EQ(found, std::size(expected)) << r.out;

  const Bytes output = read_file(dir.file("out_kvra.bmp"));
  ASSERT_EQ(output.size(), input.size());
  ASSERT_EQ(output[10], 54);
  EXPECT_EQ(output[18] | (output[19] << 8), width);
  EXPECT_EQ(output[22] | (output[23] << 8), height);
  EXPECT_EQ(output[28], 24);
  // Both files keep their pixels from byte 54 on.
  EXPECT_TRUE(std::equal(output.begin() + 54, output.end(), input.begin() + 54));
}

// Widths 2, 3 and 1 modulo 4 (pads of 2, 3 and 1 bytes), odd and even heights.
INSTANTIATE_TEST_SUITE_P(Sizes, ProgramRoundTrip,
                         ::testing::Values(std::pair{6, 4}, std::pair{7, 5}, std::pair{9, 6},
                                           std::pair{5, 3}),
                         [](const auto& info) {
                           return std::to_string(info.param.first) + "x" +
                                  std::to_string(info.param.second);
                         });

struct Unreadable {
  const char* what;
  const char* file;  // written into the folder unless nullptr
  Bytes bytes;
};

TEST(Program, UnreadablePicturesStopWithStatusOne) {
  const Bytes text = {'h', 'e', 'l', 'l', 'o', '\n'};
  const Bytes two_bits = info_bmp({.width = 4, .height = 1, .bits = 2}, {0x1B, 0, 0, 0});
  const Bytes no_rows = info_bmp({.width = 4, .height = 0}, {});
  const Unreadable cases[] = {
      {"missing file", nullptr, {}},
      {"height 0", "no_rows.bmp", no_rows},
      {"not a BMP", "text.bmp", text},
      {"unsupported depth", "two_bits.bmp", two_bits},
  };
  for (const Unreadable& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const Bytes earlier(77, 0x3C);
    write_file(dir.file("out_kvra.bmp"), earlier);
    const std::string name = c.file ? c.file : "absent.bmp";
    if (c.file) write_file(dir.file(name), c.bytes);

    const ProgramRun r = run_with(dir, name);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(count_lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(name), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Save"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(dir.file("out_kvra.bmp")), earlier);
  }
}

}  // namespace
