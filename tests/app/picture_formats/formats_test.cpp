// The PNG and JPEG readers: every form to its pixels, the planes' crop of a
// large picture, broken and hostile files refused (or decoded as far as they
// go) with one line, and the program reading them by signature and from
// standard input.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>

#include "app/picture/picture.h"
#include "tests/app/picture/program_run.h"
#include "tests/app/picture_formats/encoders.h"

namespace {

using formats_test::Bytes;
using formats_test::encode_jpeg;
using formats_test::encode_png;
using formats_test::JpegForm;
using formats_test::PngForm;

// Checks the picture loaders by encoding known samples in memory, decoding them and comparing the
// result with values worked out separately here. Most tests go through load_whole, which returns
// the success flag, the picture and the captured messages together. The crop test instead loads
// into the global planes, which have to be allocated first and are overwritten by the next load.
// Damaged inputs are made by cutting or patching copies of good encodings, so each differs from a
// readable file in a known way. The last test writes files to a temporary folder and runs the
// built program on them.
struct Loaded {
  bool ok = false;
  kvra::Picture picture;
  std::string messages;
};

// The whole-picture load, with its messages.
Loaded load_whole(const Bytes& file) {
  Loaded l;
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* messages = open_memstream(&text, &size);
  l.ok = kvra::load_whole_picture_memory(file.data(), file.size(), "pic", &l.picture, messages);
  // Closing the stream brings `text` and `size` up to date, so it must come before they are read.
  // The buffer then belongs to this function, which frees it.
  std::fclose(messages);
  l.messages.assign(text, size);
  std::free(text);
  return l;
}

// Counts newline characters, so a message without a closing newline would not count as a line.
int lines(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// Blends in integers, rounding to nearest. Alpha 255 returns the value unchanged and alpha 0 gives
// 114; value 200 at alpha 128 gives (25600 + 14478 + 127) / 255 = 157.
uint8_t over_grey(int value, int alpha) { return (value * alpha + 114 * (255 - alpha) + 127) / 255; }

struct PngCase {
  // Becomes the end of the test's name, so it must be unique within the suite and hold only
  // letters, digits and underscores.
  const char* name;
  int colour_type;
  int bit_depth;
  bool interlaced;
  bool transparency;  // palette: a tRNS chunk
};

class PngForms : public ::testing::TestWithParam<PngCase> {};

// Every pixel as libpng was given it: low depths scaled to 8 bits, 16-bit
// samples by their top byte, alpha laid over grey 114.
TEST_P(PngForms, DecodeToTheirSamples) {
  const PngCase c = GetParam();
  constexpr int kWidth = 37, kHeight = 23;  // odd: the interlace passes end mid-block
  // A fixed seed gives the same palette and samples on every run, so a failure can be repeated.
  std::mt19937 rng(42);
  PngForm form;
  form.colour_type = c.colour_type;
  form.bit_depth = c.bit_depth;
  form.interlaced = c.interlaced;
  const int levels = 1 << c.bit_depth;
  // The palette has an entry for every value the bit depth can hold, so no random sample can index
  // past its end.
  if (c.colour_type == PNG_COLOR_TYPE_PALETTE) {
    for (int i = 0; i < levels; ++i)
      form.palette.push_back({static_cast<png_byte>(rng()), static_cast<png_byte>(rng()),
                              static_cast<png_byte>(rng())});
    // Alphas cover just over half the palette, 9 of 16 entries at depth 4. The rest have none and
    // must come out opaque.
    if (c.transparency)
      for (int i = 0; i < levels / 2 + 1; ++i) form.trns.push_back(static_cast<uint8_t>(rng()));
  }
  // Has to agree with the channel count libpng reports inside encode_png, which steps through
  // `samples` by that number.
  const int channels = c.colour_type == PNG_COLOR_TYPE_GRAY         ? 1
                       : c.colour_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                       : c.colour_type == PNG_COLOR_TYPE_RGB        ? 3
                       : c.colour_type == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                                                                    : 1;
  std::vector<uint16_t> samples(kWidth * kHeight * channels);
  // Keeping samples below `levels` means the encoder's masking and narrowing lose nothing, so
  // these are the exact values to expect back.
  for (uint16_t& s : samples) s = static_cast<uint16_t>(rng() % levels);
  const Loaded l = load_whole(encode_png(kWidth, kHeight, form, samples));
  ASSERT_TRUE(l.ok) << l.messages;
  EXPECT_EQ(l.messages, "");
  ASSERT_EQ(l.picture.width, kWidth);
  ASSERT_EQ(l.picture.height, kHeight);

  // Brings a sample to 8 bits: 0xABCD at depth 16 becomes 0xAB, and 2 at depth 2 becomes 2 * 255 /
  // 3 = 170. The division is exact for depths 1, 2 and 4.
  auto eight = [&](uint16_t v) {
    return c.bit_depth == 16 ? v >> 8 : c.bit_depth == 8 ? v : v * 255 / (levels - 1);
  };
  int wrong = 0;
  for (int i = 0; i < kWidth * kHeight; ++i) {
    const uint16_t* s = &samples[i * channels];
    int r, g, b, a = 255;
    switch (c.colour_type) {
      case PNG_COLOR_TYPE_PALETTE: {
        const png_color& p = form.palette[s[0]];
        r = p.red, g = p.green, b = p.blue;
        // An index beyond the tRNS list keeps the alpha of 255 set above.
        if (s[0] < form.trns.size()) a = form.trns[s[0]];
        break;
      }
      case PNG_COLOR_TYPE_GRAY:
      case PNG_COLOR_TYPE_GRAY_ALPHA:
        r = g = b = eight(s[0]);
        if (channels == 2) a = eight(s[1]);
        break;
      default:
        r = eight(s[0]), g = eight(s[1]), b = eight(s[2]);
        if (channels == 4) a = eight(s[3]);
    }
    // Counts wrong pixels rather than asserting on each, so a broken reader gives one failure
    // instead of up to 851.
    wrong += l.picture.r[i] != over_grey(r, a) || l.picture.g[i] != over_grey(g, a) ||
             l.picture.b[i] != over_grey(b, a);
  }
  EXPECT_EQ(wrong, 0);
}

// The transparency flag matters only for palettes; the alpha colour types carry alpha in their
// samples. Every colour type appears both plain and interlaced.
INSTANTIATE_TEST_SUITE_P(
    Forms, PngForms,
    ::testing::Values(PngCase{"grey1", PNG_COLOR_TYPE_GRAY, 1, false, false},
                      PngCase{"grey2_interlaced", PNG_COLOR_TYPE_GRAY, 2, true, false},
                      PngCase{"grey4", PNG_COLOR_TYPE_GRAY, 4, false, false},
                      PngCase{"grey16_interlaced", PNG_COLOR_TYPE_GRAY, 16, true, false},
                      PngCase{"grey_alpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false},
                      PngCase{"grey_alpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, true, false},
                      PngCase{"rgb8", PNG_COLOR_TYPE_RGB, 8, false, false},
                      PngCase{"rgb8_interlaced", PNG_COLOR_TYPE_RGB, 8, true, false},
                      PngCase{"rgb16", PNG_COLOR_TYPE_RGB, 16, false, false},
                      PngCase{"rgba8_interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 8, true, false},
                      PngCase{"rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16, false, false},
                      PngCase{"palette1", PNG_COLOR_TYPE_PALETTE, 1, false, false},
                      PngCase{"palette4_trns", PNG_COLOR_TYPE_PALETTE, 4, false, true},
                      PngCase{"palette8_trns_interlaced", PNG_COLOR_TYPE_PALETTE, 8, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The planes keep the left 512 columns and the bottom 512 rows, bottom row
// first, as they do of a BMP file; the whole load keeps everything.
TEST(PictureFormats, PlanesKeepTheBottomLeftOfALargePicture) {
  ASSERT_TRUE(allocate_planes());
  // Both sides exceed 512, so the planes must drop 88 columns on the right and 18 rows at the top.
  constexpr int kWidth = 600, kHeight = 530;
  std::vector<uint16_t> samples(kWidth * kHeight * 3);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      // Red and green repeat every 256 pixels, so blue records which 256-pixel block the pixel is
      // in. At x = 300, y = 520 the colour is (44, 8, 18), and a shift by a whole block still
      // shows.
      uint16_t* p = &samples[(y * kWidth + x) * 3];
      p[0] = x % 256, p[1] = y % 256, p[2] = (x / 256) * 16 + y / 256;
    }
  // Interlaced rows arrive in several passes, so the crop is checked for both layouts.
  for (const bool interlaced : {false, true}) {
    PngForm form;
    form.interlaced = interlaced;
    const Bytes file = encode_png(kWidth, kHeight, form, samples);
    int w = 0, h = 0;
    ASSERT_EQ(kvra::load_picture_memory(file.data(), file.size(), "big", &w, &h, nullptr), 1);
    EXPECT_EQ(w, 512);
    EXPECT_EQ(h, 512);
    int wrong = 0;
    for (int up = 0; up < 512; ++up)
      for (int x = 0; x < 512; ++x) {
        // Plane row 0 is the picture's last row: `up` 0 maps to y 529 and `up` 511 to y 18.
        const int y = kHeight - 1 - up;
        const uint16_t* p = &samples[(y * kWidth + x) * 3];
        wrong += img_get(x, up) != ((p[0] << 16) | (p[1] << 8) | p[2]);
      }
    EXPECT_EQ(wrong, 0) << (interlaced ? "interlaced" : "plain");
    const Loaded whole = load_whole(file);
    ASSERT_TRUE(whole.ok);
    EXPECT_EQ(whole.picture.width, kWidth);
    EXPECT_EQ(whole.picture.height, kHeight);
    // The bottom right pixel, at x 599 and y 529, lies outside the planes' crop. Its blue of 34
    // shows that the whole load kept it and stores the top row first.
    EXPECT_EQ(whole.picture.b[(kHeight - 1) * kWidth + kWidth - 1], 2 * 16 + 2);
  }
}

// A smooth picture of three, one or four channels.
std::vector<uint8_t> gradient(int width, int height, int components) {
  // Values stay between 40 and 209, clear of both ends of the range, and each channel has its own
  // slopes so that swapped channels show. For c = 1, x = 10, y = 5 the value is 40 + (60 + 20) %
  // 170 = 120.
  std::vector<uint8_t> s(width * height * components);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < components; ++c)
        s[(y * width + x) * components + c] =
            static_cast<uint8_t>(40 + (x * (c + 1) * 3 + y * (3 - c % 3) * 2) % 170);
  return s;
}

struct JpegCase {
  const char* name;
  J_COLOR_SPACE in;
  bool progressive;
};

class JpegForms : public ::testing::TestWithParam<JpegCase> {};

// Lossy, so close rather than equal: every sample within a few levels.
// CMYK files carry Adobe's marker, so their samples are inverted ones.
TEST_P(JpegForms, DecodeCloseToTheirSamples) {
  const JpegCase c = GetParam();
  // Neither side is a multiple of 8, so the last blocks in both directions are only partly covered
  // by the picture.
  constexpr int kWidth = 45, kHeight = 29;
  // Must match the component count encode_jpeg derives from the same colour space, or rows would
  // be read at the wrong stride.
  const int components = c.in == JCS_RGB ? 3 : c.in == JCS_CMYK ? 4 : 1;
  const std::vector<uint8_t> samples = gradient(kWidth, kHeight, components);
  JpegForm form;
  form.in = c.in;
  form.progressive = c.progressive;
  const Loaded l = load_whole(encode_jpeg(kWidth, kHeight, form, samples));
  ASSERT_TRUE(l.ok) << l.messages;
  EXPECT_EQ(l.messages, "");
  ASSERT_EQ(l.picture.width, kWidth);
  ASSERT_EQ(l.picture.height, kHeight);
  int worst = 0;
  for (int i = 0; i < kWidth * kHeight; ++i) {
    const uint8_t* s = &samples[i * components];
    int rgb[3];
    for (int k = 0; k < 3; ++k)
      rgb[k] = components == 3 ? s[k] : components == 1 ? s[0] : (s[k] * s[3] + 127) / 255;
    worst = std::max({worst, std::abs(l.picture.r[i] - rgb[0]), std::abs(l.picture.g[i] - rgb[1]),
                      std::abs(l.picture.b[i] - rgb[2])});
  }
  // The limit applies to the single worst sample of the picture, not to an average.
  EXPECT_LE(worst, 6);
}

INSTANTIATE_TEST_SUITE_P(Forms, JpegForms,
                         ::testing::Values(JpegCase{"rgb", JCS_RGB, false},
                                           JpegCase{"rgb_progressive", JCS_RGB, true},
                                           JpegCase{"grey", JCS_GRAYSCALE, false},
                                           JpegCase{"grey_progressive", JCS_GRAYSCALE, true},
                                           JpegCase{"cmyk", JCS_CMYK, false},
                                           JpegCase{"cmyk_progressive", JCS_CMYK, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Where the first marker of `marker` starts in a JPEG file.
std::size_t find_marker(const Bytes& f, uint8_t marker) {
  // Looks for the byte pair without following segment lengths. Scan data cannot match by chance,
  // since an 0xFF there is followed by a stuffed 0.
  for (std::size_t i = 0; i + 1 < f.size(); ++i)
    if (f[i] == 0xFF && f[i + 1] == marker) return i;
  // Callers add offsets to the result without checking it, so the marker they ask for must be
  // present.
  return f.size();
}

// Takes the file by value, so the caller's copy stays intact. `frame` is the second byte of the
// frame header's marker: 0xC0 for baseline, 0xC2 for progressive.
Bytes with_size(Bytes f, bool png, uint32_t width, uint32_t height, uint8_t frame = 0xC0) {
  if (png) {
    // IHDR's fields, then its checksum (left wrong: libpng is told to pass
    // over chunk checksums).
    for (int i = 0; i < 4; ++i) {
      // Width starts at byte 16, after the 8-byte signature and the chunk's length and type;
      // height follows at 20. Both are big-endian, so 60000 is stored as 00 00 EA 60.
      f[16 + i] = static_cast<uint8_t>(width >> (24 - 8 * i));
      f[20 + i] = static_cast<uint8_t>(height >> (24 - 8 * i));
    }
  } else {
    const std::size_t sof = find_marker(f, frame);
    // The marker, segment length and precision take five bytes, then come height and width, in
    // that order, as two big-endian bytes each.
    f[sof + 5] = static_cast<uint8_t>(height >> 8), f[sof + 6] = static_cast<uint8_t>(height);
    f[sof + 7] = static_cast<uint8_t>(width >> 8), f[sof + 8] = static_cast<uint8_t>(width);
  }
  return f;
}

// Broken and hostile files: refused with one line naming the file, or,
// when only the end is missing, decoded as far as they go with one warning.
TEST(PictureFormats, BrokenFilesGiveOneLine) {
  PngForm plain;
  const std::vector<uint8_t> rgb = gradient(64, 48, 3);
  const Bytes png = encode_png(64, 48, plain, std::vector<uint16_t>(rgb.begin(), rgb.end()));
  JpegForm baseline;
  baseline.quality = 90;
  const Bytes jpeg = encode_jpeg(64, 48, baseline, rgb);
  JpegForm progressive_form = baseline;
  progressive_form.progressive = true;
  const Bytes progressive = encode_jpeg(64, 48, progressive_form, rgb);
  JpegForm many_scans_form = baseline;
  many_scans_form.scan_per_coefficient = true;  // 1 + 3 x 63 scans
  const Bytes many_scans = encode_jpeg(64, 48, many_scans_form, rgb);
  auto cut = [](const Bytes& f, std::size_t n) { return Bytes(f.begin(), f.begin() + n); };
  auto flipped = [](Bytes f, std::size_t from) {
    // XOR with a nonzero value changes every byte it touches, so the damage cannot depend on what
    // the encoder produced.
    for (std::size_t i = from; i < f.size(); i += 3) f[i] ^= 0x5A;
    return f;
  };
  // Zeroing can never create a marker, which needs a nonzero byte after 0xFF, so the scan still
  // runs on to the file's real end.
  auto zeroed = [](Bytes f, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; i += 3) f[i] = 0;
    return f;
  };
  // The length and type of a chunk take 8 bytes, so this offset falls 4 bytes into the compressed
  // data, beyond the 2-byte zlib header.
  const std::size_t png_data = 8 + 25 + 12;  // signature, IHDR, start of IDAT's data
  // With three components the scan header takes 14 bytes, marker included, so this lies 6 bytes
  // into the coded data.
  const std::size_t jpeg_scan = find_marker(jpeg, 0xDA) + 20;

  struct Case {
    const char* name;
    Bytes file;
    bool decoded;      // with a warning
    const char* says;  // part of the line
  };
  // The size cases reach different limits. 60000 x 2 is only 120,000 pixels, so its width alone
  // must be refused, while 65000 x 65000 is 4,225,000,000, more than a signed 32-bit product can
  // hold. Cutting 12 bytes off the PNG removes exactly its IEND chunk.
  const Case cases[] = {
      {"empty", {}, false, "not a BMP, PNG or JPEG file"},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o'}, false, "not a BMP, PNG or JPEG file"},
      {"png signature only", cut(png, 8), false, "broken PNG file"},
      {"png header cut", cut(png, 20), false, "broken PNG file"},
      {"png data cut", cut(png, png_data + 40), true, "ends early"},
      {"png without its end", cut(png, png.size() - 12), true, "ends early"},
      {"png data scrambled", flipped(png, png_data), false, "broken PNG file"},
      {"png 60000 wide", with_size(png, true, 60000, 2), false, "too large"},
      {"png 5000 x 5000", with_size(png, true, 5000, 5000), false, "too large"},
      {"png zero wide", with_size(png, true, 0, 48), false, "broken PNG file"},
      {"jpeg marker only", cut(jpeg, 3), false, "broken JPEG file"},
      {"jpeg header cut", cut(jpeg, find_marker(jpeg, 0xC0) + 4), false, "broken JPEG file"},
      {"jpeg scan cut", cut(jpeg, jpeg_scan + 100), true, "ends early"},
      {"progressive scan cut", cut(progressive, progressive.size() / 2), true, "ends early"},
      {"jpeg 65000 x 65000", with_size(jpeg, false, 65000, 65000), false, "too large"},
      {"jpeg zero high", with_size(jpeg, false, 64, 0), false, "broken JPEG file"},
      // Within the pixel limit, but its coefficients would pass libjpeg's.
      {"progressive 4096 x 4096", with_size(progressive, false, 4096, 4096, 0xC2), false,
       "too large: decoding it would take more than 40 MiB"},
      {"jpeg of 190 scans", many_scans, false, "too many scans (more than 100)"},
      {"jpeg scan scrambled", zeroed(jpeg, jpeg_scan, jpeg.size() - 2), true, "warning"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Loaded l = load_whole(c.file);
    EXPECT_EQ(l.ok, c.decoded);
    EXPECT_EQ(lines(l.messages), 1) << l.messages;
    // "pic" is the name load_whole passes in, and the line has to start with it.
    EXPECT_EQ(l.messages.rfind("pic: ", 0), 0u) << l.messages;
    EXPECT_NE(l.messages.find(c.says), std::string::npos) << l.messages;
    if (!c.decoded) {
      // A refused file must not leave a size behind in the picture.
      EXPECT_EQ(l.picture.width * l.picture.height, 0);
    }
  }
}

// The program picks the reader by the first bytes, whatever the name, and
// reads "-" from standard input.
TEST(PictureFormats, ProgramReadsBySignatureAndFromStandardInput) {
  bmptest::TempDir dir;
  const std::vector<uint8_t> rgb = gradient(40, 30, 3);
  PngForm plain;
  // Both names contradict their contents: a PNG called .bmp and a JPEG called .png, so choosing a
  // reader by extension would fail.
  bmptest::write_file(dir.file("picture.bmp"),
                      encode_png(40, 30, plain, std::vector<uint16_t>(rgb.begin(), rgb.end())));
  bmptest::write_file(dir.file("photo.png"), encode_jpeg(40, 30, JpegForm{}, rgb));

  const bmptest::ProgramRun named = bmptest::run_models(dir, "--no-cells -o named.bmp picture.bmp");
  ASSERT_EQ(named.status, 0) << named.err;
  const bmptest::ProgramRun piped =
      bmptest::run_models(dir, "--no-cells -o piped.bmp -", dir.file("picture.bmp"));
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_NE(piped.out.find("Load - !"), std::string::npos);
  // The same picture by name and through a pipe must give identical output, byte for byte.
  EXPECT_EQ(bmptest::read_file(dir.file("named.bmp")), bmptest::read_file(dir.file("piped.bmp")));

  const bmptest::ProgramRun jpeg = bmptest::run_models(dir, "--no-cells -o j.bmp photo.png");
  EXPECT_EQ(jpeg.status, 0) << jpeg.err;
  // A row of 40 pixels is 120 bytes, already a multiple of 4, so there are no pads: 54 + 120 * 30
  // = 3654.
  EXPECT_EQ(bmptest::read_file(dir.file("j.bmp")).size(), 54u + 40 * 3 * 30);

  // The start marker and an APP0 segment of length 2, which counts only the length field itself.
  // That is enough to pick the JPEG reader, but the data ends before any frame header.
  bmptest::write_file(dir.file("broken.jpg"), Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 2});
  const bmptest::ProgramRun broken = bmptest::run_models(dir, "broken.jpg");
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err.rfind("broken.jpg: broken JPEG file: ", 0), 0u) << broken.err;
  EXPECT_EQ(lines(broken.err), 1) << broken.err;
}

}  // namespace
