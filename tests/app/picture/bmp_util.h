// Helpers for the BMP tests: hand-made files, loading from memory with the
// messages captured, plane snapshots, and temporary folders.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/picture/image.h"

namespace bmptest {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put32(Bytes& b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
inline void set32(Bytes& b, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The fields of a hand-made info-form file.
struct Info {
  int32_t width = 0;
  int32_t height = 0;
  uint16_t bits = 24;
  uint32_t compression = 0;
  uint32_t colours_used = 0;
  uint32_t header_size = 40;
  Bytes masks = {};    // BI_BITFIELDS masks: inside a >= 52-byte header, else after it
  Bytes palette = {};  // raw entries (4 bytes each: B, G, R, 0)
};

// A file: 14-byte file header, bitmap header, masks, palette, then `pixels`
// at the offset right after them.
inline Bytes info_bmp(const Info& info, const Bytes& pixels) {
  Bytes header;
  put32(header, info.header_size);
  put32(header, static_cast<uint32_t>(info.width));
  put32(header, static_cast<uint32_t>(info.height));
  put16(header, 1);
  put16(header, info.bits);
  put32(header, info.compression);
  put32(header, static_cast<uint32_t>(pixels.size()));
  put32(header, 2835);
  put32(header, 2835);
  put32(header, info.colours_used);
  put32(header, 0);
  Bytes after;  // what follows the header before the palette
  if (info.header_size >= 52) {
    for (std::size_t i = 0; i < info.masks.size() && 40 + i < info.header_size; ++i)
      header.push_back(info.masks[i]);
  } else {
    after = info.masks;
  }
  header.resize(info.header_size, 0);
  const uint32_t offset =
      static_cast<uint32_t>(14 + header.size() + after.size() + info.palette.size());
  Bytes file = {'B', 'M'};
  put32(file, offset + static_cast<uint32_t>(pixels.size()));
  put32(file, 0);
  put32(file, offset);
  file.insert(file.end(), header.begin(), header.end());
  file.insert(file.end(), after.begin(), after.end());
  file.insert(file.end(), info.palette.begin(), info.palette.end());
  file.insert(file.end(), pixels.begin(), pixels.end());
  return file;
}

// Palette entry bytes for the given (r, g, b) colours.
inline Bytes palette_of(std::initializer_list<std::array<uint8_t, 3>> colours) {
  Bytes p;
  for (const auto& c : colours) {
    p.push_back(c[2]);
    p.push_back(c[1]);
    p.push_back(c[0]);
    p.push_back(0);
  }
  return p;
}

struct Loaded {
  int result = -1;
  int width = -1;
  int height = -1;
  std::string messages;
};

// Decodes `file` from memory, capturing what the decoder says.
inline Loaded load_memory(const Bytes& file, const char* name = "test.bmp") {
  Loaded out;
  std::FILE* sink = std::tmpfile();
  out.result = load_bmp_memory(file.data(), file.size(), name, &out.width, &out.height, sink);
  if (sink != nullptr) {
    std::rewind(sink);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, sink)) > 0) out.messages.append(buf, n);
    std::fclose(sink);
  }
  return out;
}

inline int count_lines(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

inline uint32_t rgb(int r, int g, int b) { return (r << 16) | (g << 8) | b; }
inline uint32_t pixel(int x, int y) { return static_cast<uint32_t>(img_get(x, y)); }

// Fills every plane byte with a pattern the decoder would never produce by
// accident, so that untouched pixels can be told apart.
constexpr uint8_t kSentinel = 0xA5;
inline void fill_sentinel() {
  ASSERT_TRUE(allocate_planes());
  std::memset(imgpt_r, kSentinel, kPlaneBytes);
  std::memset(imgpt_g, kSentinel, kPlaneBytes);
  std::memset(imgpt_b, kSentinel, kPlaneBytes);
}
constexpr uint32_t kSentinelPixel = 0xA5A5A5;

// What a load leaves where the file puts no pixel.
constexpr uint32_t kBlankPixel = 0;

// The 512 x 512 pixels a load can reach are all black.
inline bool picture_area_blank() {
  for (int y = 0; y < kPlaneSide; ++y)
    for (int x = 0; x < kPlaneSide; ++x)
      if (img_get(x, y) != 0) return false;
  return true;
}

inline bool planes_untouched() {
  for (int i = 0; i < kPlaneBytes; ++i)
    if (imgpt_r[i] != kSentinel || imgpt_g[i] != kSentinel || imgpt_b[i] != kSentinel)
      return false;
  return true;
}

inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A fresh folder under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvra_bmp_XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace bmptest
