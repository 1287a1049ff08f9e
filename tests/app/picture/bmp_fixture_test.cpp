// Pictures written by real encoders (ImageMagick, netpbm; see
// tools/make_bmp_fixtures.sh) decode to the pixels that ImageMagick reads
// from the same files, and the BMP Suite's files behave as its references
// say, when the suite is on this machine.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/app/picture/bmp_util.h"

using namespace bmptest;

namespace {

const std::string kFixtures = KVRA_SOURCE_DIR "/tests/data/bmp/";
const std::string kSuite = KVRA_SOURCE_DIR "/../shared/bmp/bmpsuite/";

struct Ppm {
  int width = 0;
  int height = 0;
  Bytes rgb;  // rows top first
};

// Reads a binary PPM with 8-bit samples ("P6 w h 255" and one whitespace).
bool read_ppm(const std::string& path, Ppm* out) {
  const Bytes f = read_file(path);
  std::size_t pos = 0;
  auto token = [&]() {
    while (pos < f.size() && std::isspace(f[pos])) ++pos;
    std::string t;
    while (pos < f.size() && !std::isspace(f[pos])) t += static_cast<char>(f[pos++]);
    return t;
  };
  if (token() != "P6") return false;
  out->width = std::stoi(token());
  out->height = std::stoi(token());
  if (token() != "255") return false;
  ++pos;
  const std::size_t n = 3u * out->width * out->height;
  if (f.size() - pos != n) return false;
  out->rgb.assign(f.begin() + pos, f.end());
  return true;
}

// The loaded picture's pixel in the PPM's orientation: PPM row 0 is the top,
// plane row 0 the bottom.
uint32_t loaded_top_down(int x, int row_from_top, int height) {
  return pixel(x, height - 1 - row_from_top);
}

class BmpFixtures : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { fill_sentinel(); }
};

TEST_P(BmpFixtures, DecodesToTheReferencePixels) {
  const std::string name = GetParam();
  Ppm ref;
  ASSERT_TRUE(read_ppm(kFixtures + name + ".ppm", &ref)) << name;
  const Loaded got = load_memory(read_file(kFixtures + name + ".bmp"), name.c_str());
  ASSERT_EQ(got.result, 1) << got.messages;
  EXPECT_EQ(got.messages, "");
  ASSERT_EQ(got.width, ref.width);
  ASSERT_EQ(got.height, ref.height);
  for (int y = 0; y < ref.height; ++y)
    for (int x = 0; x < ref.width; ++x) {
      const uint8_t* p = &ref.rgb[3 * (y * ref.width + x)];
      ASSERT_EQ(loaded_top_down(x, y, ref.height), rgb(p[0], p[1], p[2]))
          << name << " pixel " << x << "," << y << " from the top";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Encoders, BmpFixtures,
    ::testing::Values("pal1", "pal4", "pal4rle", "pal8", "pal8rle", "pal8topdown", "core4",
                      "core8", "core24", "core24-netpbm", "rgb16-555", "rgb16-555-v5",
                      "rgb16-565", "rgb16-565-v5", "rgb24", "rgb24-netpbm", "rgb24topdown",
                      "rgb32", "rgb32-v5", "rgb32bf", "rgb32topdown"),
    [](const ::testing::TestParamInfo<const char*>& info) {
      std::string n = info.param;
      std::replace(n.begin(), n.end(), '-', '_');
      return n;
    });

// Every committed fixture is in the list above.
TEST(BmpFixtureSet, EveryFileIsChecked) {
  int bmps = 0;
  for (const auto& e : std::filesystem::directory_iterator(kFixtures))
    if (e.path().extension() == ".bmp") {
      ++bmps;
      EXPECT_TRUE(std::filesystem::exists(kFixtures + e.path().stem().string() + ".ppm"))
          << e.path();
    }
  EXPECT_EQ(bmps, 21);
}

// ---------------------------------------------------------------------------
// BMP Suite.

uint64_t fnv1a(uint64_t h, uint8_t byte) { return (h ^ byte) * 0x100000001b3ull; }

TEST(BmpSuite, GoodFilesMatchTheirReferences) {
  if (!std::filesystem::is_directory(kSuite + "g")) GTEST_SKIP() << "no BMP Suite at " << kSuite;
  std::ifstream table(kFixtures + "bmpsuite_g.tsv");
  ASSERT_TRUE(table.good());
  std::string line;
  int checked = 0;
  while (std::getline(table, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name, hash_hex;
    int width = 0, height = 0;
    fields >> name >> width >> height >> hash_hex;
    SCOPED_TRACE(name);
    fill_sentinel();
    const Loaded got = load_memory(read_file(kSuite + "g/" + name), name.c_str());
    ASSERT_EQ(got.result, 1) << got.messages;
    EXPECT_EQ(got.messages, "");
    ASSERT_EQ(got.width, width);
    ASSERT_EQ(got.height, height);
    uint64_t h = 0xcbf29ce484222325ull;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const uint32_t c = loaded_top_down(x, y, height);
        h = fnv1a(fnv1a(fnv1a(h, c >> 16), (c >> 8) & 0xFF), c & 0xFF);
      }
    EXPECT_EQ(h, std::stoull(hash_hex, nullptr, 16));
    ++checked;
  }
  // Every file of g/ has a line.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(kSuite + "g")) files += e.is_regular_file();
  EXPECT_EQ(checked, files);
}

// Questionable and bad files: decoded, or refused with one line; never a
// crash, a hang or a stray access (the sanitizer build checks that).
TEST(BmpSuite, QuestionableAndBadFilesDecodeOrAreRefused) {
  if (!std::filesystem::is_directory(kSuite + "b")) GTEST_SKIP() << "no BMP Suite at " << kSuite;
  int files = 0;
  for (const char* folder : {"b", "q", "x"}) {
    if (!std::filesystem::is_directory(kSuite + folder)) continue;
    for (const auto& e : std::filesystem::directory_iterator(kSuite + folder)) {
      const std::string name = e.path().filename().string();
      SCOPED_TRACE(std::string(folder) + "/" + name);
      fill_sentinel();
      const Loaded got = load_memory(read_file(e.path().string()), name.c_str());
      ASSERT_TRUE(got.result == 0 || got.result == 1);
      EXPECT_LE(count_lines(got.messages), 1) << got.messages;
      if (got.result == 0) {
        EXPECT_EQ(count_lines(got.messages), 1);
        EXPECT_EQ(got.messages.rfind(name + ": ", 0), 0u) << got.messages;
        EXPECT_EQ(got.width + got.height, 0);
        EXPECT_TRUE(planes_untouched());
      }
      ++files;
    }
  }
  EXPECT_GT(files, 0);
}

}  // namespace
