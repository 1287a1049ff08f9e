// BMP reading and writing.
//
// The reader takes the headers first and then only the bytes the decoder can
// use: the palette and, for uncompressed data, the part of each row that
// lands on the 512 x 512 planes; run-length data up to its end code or the
// size the headers state.  Work and memory are bounded by the planes and by
// the length of the data, never by the sizes a header claims, so a header
// that promises 2^31 rows costs no more than the rows that are there.
//
// Forms read: core (12-byte) and info (16-byte and longer, up to V5) headers;
// 1, 4 and 8 bits with a palette, 4- and 8-bit run-length encoding, 16 bits
// (5-5-5 or bit-field masks), 24 bits, 32 bits (B, G, R, ignored byte, or
// bit-field masks); bottom-up and top-down row order.  Everything else is
// refused with a message.
//
// The pixels go to a target (picture.h).  In the planes, plane row 0 always
// holds the bottom row of the picture, whatever the row order of the file,
// so that main's vertical mirror makes every picture upright; of a picture
// taller than 512 rows the bottom 512 are kept, and of a wider one the left
// 512 columns.  A whole-picture target keeps every row and column.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/picture/bmp_source.h"
#include "app/picture/decoders.h"
#include "app/picture/fd_io.h"
#include "app/picture/image.h"
#include "app/picture/pixel_rows.h"
#include "app/picture/temporaries.h"

namespace {

constexpr std::size_t kFileHeaderBytes = 14;
constexpr uint32_t kCoreHeaderBytes = 12;
// From a 52-byte header on (V2, V3, V4, V5) the masks sit inside the header.
constexpr uint32_t kMasksInsideHeaderFrom = 52;

// Compression codes of the info header.
constexpr uint32_t kRgb = 0;
constexpr uint32_t kRle8 = 1;
constexpr uint32_t kRle4 = 2;
constexpr uint32_t kBitFields = 3;
constexpr uint32_t kAlphaBitFields = 6;

// Bitmap header fields beyond this many bytes are never read.
constexpr uint32_t kHeaderBytesRead = 124;
// No file reaches this offset; row offsets past it count as missing.
constexpr uint64_t kFarOffset = uint64_t{1} << 62;

using kvra::BmpSource;
using kvra::PixelTarget;
using kvra::Reporter;

uint32_t le16(const uint8_t* p) { return p[0] | (uint32_t{p[1]} << 8); }
uint32_t le32(const uint8_t* p) { return le16(p) | (le16(p + 2) << 16); }

// The file header and the first bytes of the bitmap header, as read.
struct Head {
  uint8_t bytes[kFileHeaderBytes + kHeaderBytesRead] = {};
  std::size_t size = 0;  // bytes the file held of them
  uint32_t header_size = 0;
};

// One colour channel of a 16- or 32-bit pixel: a contiguous run of bits.
struct Channel {
  uint32_t mask = 0;
  int shift = 0;
  int bits = 0;

  // Widens the channel's sample to 8 bits: longer samples keep their top 8
  // bits, shorter ones are scaled with rounding so that full scale is 255.
  uint8_t extract(uint32_t pixel) const {
    if (bits == 0) return 0;
    const uint32_t value = (pixel & mask) >> shift;
    if (bits >= 8) return static_cast<uint8_t>(value >> (bits - 8));
    const uint32_t full = (1u << bits) - 1;
    return static_cast<uint8_t>((value * 255 + full / 2) / full);
  }
};

// Builds a channel from a mask; false if the mask's bits are not contiguous.
bool make_channel(uint32_t mask, Channel* channel) {
  channel->mask = mask;
  channel->shift = 0;
  channel->bits = 0;
  if (mask == 0) return true;
  while (((mask >> channel->shift) & 1) == 0) ++channel->shift;
  const uint64_t run = uint64_t{mask} >> channel->shift;
  while (channel->bits < 32 && ((run >> channel->bits) & 1) != 0) ++channel->bits;
  return (run >> channel->bits) == 0;
}

struct Palette {
  uint8_t r[256] = {};
  uint8_t g[256] = {};
  uint8_t b[256] = {};
};

enum class Encoding { kIndexed, kRle8, kRle4, kMasked, kBgr };

// Everything the headers say that decoding needs.
struct Layout {
  int64_t width = 0;
  int64_t height = 0;  // rows, always >= 0
  bool top_down = false;
  int bits = 0;
  Encoding encoding = Encoding::kIndexed;
  uint64_t pixel_offset = 0;
  uint64_t data_end = 0;  // where the headers say the file ends; 0: unstated
  Channel red, green, blue;
  Palette palette;
  PixelTarget* target = nullptr;  // where the pixels go (set once the size is known)
};

// Reads a bitmap header field, or 0 when the header is too short to hold it
// (the short OS/2 2.x headers end after any field).
uint32_t header_field(const Head& head, uint32_t at, int bytes) {
  if (at + bytes > head.header_size) return 0;
  const uint8_t* p = head.bytes + kFileHeaderBytes + at;
  return bytes == 2 ? le16(p) : le32(p);
}

// Picks the decoder for a depth and compression; false if there is none.
bool choose_encoding(int bits, uint32_t compression, Encoding* encoding) {
  const bool masked = compression == kBitFields || compression == kAlphaBitFields;
  switch (bits) {
    case 1:
      *encoding = Encoding::kIndexed;
      return compression == kRgb;
    case 4:
      *encoding = compression == kRle4 ? Encoding::kRle4 : Encoding::kIndexed;
      return compression == kRgb || compression == kRle4;
    case 8:
      *encoding = compression == kRle8 ? Encoding::kRle8 : Encoding::kIndexed;
      return compression == kRgb || compression == kRle8;
    case 16:
    case 32:
      *encoding = Encoding::kMasked;
      return compression == kRgb || masked;
    case 24:
      *encoding = Encoding::kBgr;
      return compression == kRgb;
    default:
      return false;
  }
}

// Sets the channel masks of a 16- or 32-bit picture: the file's bit fields,
// or the fixed layouts of uncompressed pixels.  Returns false with the reason
// set when the masks cannot be used.
bool read_masks(BmpSource& src, const Head& head, uint32_t compression, int bits,
                uint64_t* palette_offset, Layout* layout, const char** reason) {
  uint32_t masks[3];
  if (compression == kRgb) {
    if (bits == 16) {
      masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
    } else {
      masks[0] = 0xFF0000, masks[1] = 0x00FF00, masks[2] = 0x0000FF;
    }
  } else if (head.header_size >= kMasksInsideHeaderFrom) {
    for (int i = 0; i < 3; ++i) masks[i] = header_field(head, 40 + 4 * i, 4);
  } else {
    // After a 40-byte header the masks follow it, ahead of any palette.
    const std::size_t count = compression == kAlphaBitFields ? 4 : 3;
    uint8_t bytes[16];
    if (src.read(*palette_offset, bytes, 4 * count) != 4 * count) {
      *reason = "truncated header (bit-field masks missing)";
      return false;
    }
    for (int i = 0; i < 3; ++i) masks[i] = le32(bytes + 4 * i);
    *palette_offset += 4 * count;
  }
  const uint32_t depth_bits = bits == 16 ? 0xFFFFu : 0xFFFFFFFFu;
  for (uint32_t mask : masks) {
    if ((mask & ~depth_bits) != 0) {
      *reason = "invalid bit-field masks";
      return false;
    }
  }
  if (!make_channel(masks[0], &layout->red) || !make_channel(masks[1], &layout->green) ||
      !make_channel(masks[2], &layout->blue)) {
    *reason = "invalid bit-field masks";
    return false;
  }
  return true;
}

// Reads the palette of an indexed picture.  Entries the file does not hold
// (a shorter colour count, a palette cut by the pixel data or by the end of
// the file) stay black, so every index selects an entry of the table.
void read_palette(BmpSource& src, uint64_t offset, int entry_bytes, uint32_t colours_used,
                  int bits, Layout* layout) {
  std::size_t count = std::size_t{1} << bits;
  if (colours_used > 0 && colours_used < count) count = colours_used;
  if (layout->pixel_offset >= offset)
    count = std::min<uint64_t>(count, (layout->pixel_offset - offset) / entry_bytes);
  uint8_t entries[256 * 4];
  count = std::min<std::size_t>(count, src.read(offset, entries, count * entry_bytes) / entry_bytes);
  for (std::size_t i = 0; i < count; ++i) {
    const uint8_t* entry = entries + i * entry_bytes;
    layout->palette.b[i] = entry[0];
    layout->palette.g[i] = entry[1];
    layout->palette.r[i] = entry[2];
  }
}

// Where the headers say the file ends: the larger of the file size and the
// end of the stated image size, or 0 when neither says anything.
uint64_t stated_end(const Head& head, uint64_t pixel_offset) {
  const uint64_t file_size = le32(head.bytes + 2);
  const uint64_t image_size = header_field(head, 20, 4);
  const uint64_t image_end = image_size > 0 ? pixel_offset + image_size : 0;
  const uint64_t end = std::max(file_size, image_end);
  return end > pixel_offset ? end : 0;
}

// Reads the file header and the bitmap header's first bytes into *head.
// Returns false after reporting why they cannot be those of a BMP.
bool read_head(BmpSource& src, Reporter& report, Head* head) {
  head->size = src.read(0, head->bytes, kFileHeaderBytes + 4);
  if (head->size < 2 || head->bytes[0] != 'B' || head->bytes[1] != 'M') {
    report.refuse("not a BMP file (no 'BM' signature)");
    return false;
  }
  if (head->size < kFileHeaderBytes + 4) {
    report.refuse("truncated header");
    return false;
  }
  head->header_size = le32(head->bytes + kFileHeaderBytes);
  if (head->header_size != kCoreHeaderBytes && head->header_size < 16) {
    report.refuse("unsupported bitmap header size %u", static_cast<unsigned>(head->header_size));
    return false;
  }
  const std::size_t wanted = std::min(head->header_size, kHeaderBytesRead) - 4;
  head->size += src.read(kFileHeaderBytes + 4, head->bytes + kFileHeaderBytes + 4, wanted);
  if (!src.holds(uint64_t{kFileHeaderBytes} + head->header_size)) {
    report.refuse("truncated header");
    return false;
  }
  return true;
}

// Parses the file and bitmap headers.  Returns false after reporting why the
// picture cannot be decoded.
bool read_layout(BmpSource& src, Reporter& report, Layout* layout) {
  Head head;
  if (!read_head(src, report, &head)) return false;
  layout->pixel_offset = le32(head.bytes + 10);
  layout->data_end = stated_end(head, layout->pixel_offset);

  uint64_t palette_offset = uint64_t{kFileHeaderBytes} + head.header_size;
  uint32_t compression = kRgb;
  uint32_t colours_used = 0;
  int entry_bytes = 4;
  if (head.header_size == kCoreHeaderBytes) {
    layout->width = header_field(head, 4, 2);
    layout->height = header_field(head, 6, 2);
    layout->bits = static_cast<int>(header_field(head, 10, 2));
    entry_bytes = 3;
  } else {
    const int32_t width = static_cast<int32_t>(header_field(head, 4, 4));
    const int32_t height = static_cast<int32_t>(header_field(head, 8, 4));
    layout->bits = static_cast<int>(header_field(head, 14, 2));
    compression = header_field(head, 16, 4);
    colours_used = header_field(head, 32, 4);
    if (width < 0 || height == INT32_MIN) {
      report.refuse("invalid picture size %d x %d", static_cast<int>(width),
                    static_cast<int>(height));
      return false;
    }
    layout->width = width;
    layout->top_down = height < 0;
    layout->height = height < 0 ? -int64_t{height} : int64_t{height};
  }
  // A picture without pixels is no picture; no viewer opens one.
  if (layout->width == 0 || layout->height == 0) {
    report.refuse("invalid picture size %lld x %lld", static_cast<long long>(layout->width),
                  static_cast<long long>(layout->height));
    return false;
  }

  const int bits = layout->bits;
  if (bits == 0 && (compression == 4 || compression == 5)) {
    report.refuse("embedded %s data is not supported", compression == 4 ? "JPEG" : "PNG");
    return false;
  }
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
    report.refuse("unsupported depth of %d bits per pixel", bits);
    return false;
  }
  if (!choose_encoding(bits, compression, &layout->encoding)) {
    report.refuse("unsupported compression %u for %d bits per pixel",
                  static_cast<unsigned>(compression), bits);
    return false;
  }
  const bool run_length =
      layout->encoding == Encoding::kRle4 || layout->encoding == Encoding::kRle8;
  if (run_length && layout->top_down) {
    // Run-length data is bottom-up by definition; a negative height with it
    // is not a valid file.
    report.refuse("run-length data in a top-down picture");
    return false;
  }
  if (layout->encoding == Encoding::kMasked) {
    const char* reason = "";
    if (!read_masks(src, head, compression, bits, &palette_offset, layout, &reason)) {
      report.refuse("%s", reason);
      return false;
    }
  }
  if (bits <= 8) read_palette(src, palette_offset, entry_bytes, colours_used, bits, layout);
  return true;
}

// Stores file row `row` of an uncompressed picture: `bytes` holds the row's
// first `available` bytes (fewer than a full row if the file ends early).
void decode_row(const Layout& layout, const uint8_t* bytes, int64_t available, int plane_y) {
  const int64_t columns = std::min(layout.width, layout.target->keep_width());
  PixelTarget& target = *layout.target;
  const Palette& pal = layout.palette;
  for (int64_t x = 0; x < columns; ++x) {
    const int ix = static_cast<int>(x);
    switch (layout.bits) {
      case 1: {
        if ((x >> 3) >= available) return;
        const int index = (bytes[x >> 3] >> (7 - (x & 7))) & 1;
        target.set(ix, plane_y, pal.r[index], pal.g[index], pal.b[index]);
        break;
      }
      case 4: {
        if ((x >> 1) >= available) return;
        const uint8_t pair = bytes[x >> 1];
        const int index = (x & 1) ? (pair & 0x0F) : (pair >> 4);
        target.set(ix, plane_y, pal.r[index], pal.g[index], pal.b[index]);
        break;
      }
      case 8: {
        if (x >= available) return;
        const int index = bytes[x];
        target.set(ix, plane_y, pal.r[index], pal.g[index], pal.b[index]);
        break;
      }
      case 16: {
        if (2 * x + 2 > available) return;
        const uint8_t* p = bytes + 2 * x;
        const uint32_t pixel = p[0] | (uint32_t{p[1]} << 8);
        target.set(ix, plane_y, layout.red.extract(pixel), layout.green.extract(pixel),
                layout.blue.extract(pixel));
        break;
      }
      case 24: {
        // Rows with all their pixels go to decode_row24; this one is cut short.
        if (3 * x + 3 > available) return;
        const uint8_t* p = bytes + 3 * x;
        target.set(ix, plane_y, p[2], p[1], p[0]);
        break;
      }
      case 32: {
        if (4 * x + 4 > available) return;
        const uint8_t* p = bytes + 4 * x;
        const uint32_t pixel =
            p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
        target.set(ix, plane_y, layout.red.extract(pixel), layout.green.extract(pixel),
                layout.blue.extract(pixel));
        break;
      }
    }
  }
}

// Offset of file row `row`, or false when no file could hold it.
bool row_offset(const Layout& layout, int64_t row, int64_t stride, uint64_t* offset) {
  if (static_cast<uint64_t>(row) > (kFarOffset - layout.pixel_offset) / stride) return false;
  *offset = layout.pixel_offset + static_cast<uint64_t>(row) * stride;
  return true;
}

// decode_row of a 24-bit row whose pixels are all there, straight into the
// planes (the common picture).
void decode_row24(PixelTarget& target, const uint8_t* bytes, int64_t columns, int plane_y) {
  uint8_t *r, *g, *b;
  if (target.row(plane_y, &r, &g, &b)) kvra::split_bgr_row(bytes, static_cast<int>(columns), r, g, b);
}

void decode_file_row(const Layout& layout, const uint8_t* bytes, int64_t available,
                     int plane_y) {
  const int64_t columns = std::min(layout.width, layout.target->keep_width());
  if (layout.bits == 24 && available >= 3 * columns)
    decode_row24(*layout.target, bytes, columns, plane_y);
  else
    decode_row(layout, bytes, available, plane_y);
}

// Decodes uncompressed rows; returns false if the data ends before the
// last row does.
bool decode_rows(BmpSource& src, const Layout& layout) {
  const int64_t stride = (layout.width * layout.bits + 31) / 32 * 4;
  const int64_t row_bytes = (layout.width * layout.bits + 7) / 8;
  // Of each row only the bytes of the columns the target keeps are read.
  const int64_t columns = std::min(layout.width, layout.target->keep_width());
  const std::size_t wanted = static_cast<std::size_t>((columns * layout.bits + 7) / 8);
  // Where those bytes are the whole row, consecutive rows are read together
  // (the same bytes, in a fraction of the system calls).
  static uint8_t rows_data[65536];
  static_assert(kvra::kMaxPictureSide * 4 <= sizeof rows_data,
                "a row of the widest picture a target keeps fits the buffer");
  const int64_t together =
      static_cast<int64_t>(wanted) == stride ? static_cast<int64_t>(sizeof rows_data) / stride : 1;

  // File row r goes to plane row r of a bottom-up picture and to plane row
  // height - 1 - r of a top-down one; only the rows the target keeps (of the
  // planes, 0 to 511) are read.
  const int64_t kept = std::min(layout.height, layout.target->keep_height());
  const int64_t first = layout.top_down ? layout.height - kept : 0;
  for (int64_t row = first; row < first + kept;) {
    int64_t count = std::min(together, first + kept - row);
    uint64_t start = 0, last_start = 0;
    if (!row_offset(layout, row, stride, &start)) break;
    if (!row_offset(layout, row + count - 1, stride, &last_start)) count = 1;
    const std::size_t bytes = static_cast<std::size_t>((count - 1) * stride) + wanted;
    const std::size_t got = src.read(start, rows_data, bytes);
    for (int64_t i = 0; i < count; ++i, ++row) {
      const std::size_t at = static_cast<std::size_t>(i * stride);
      const std::size_t available = got > at ? std::min(got - at, wanted) : 0;
      if (available == 0) break;
      const int plane_y = static_cast<int>(layout.top_down ? layout.height - 1 - row : row);
      decode_file_row(layout, rows_data + at, static_cast<int64_t>(available), plane_y);
    }
    if (got < bytes) break;
  }
  // Complete when the last row's pixels are there; a missing pad after it is
  // no loss.
  uint64_t last = 0;
  return row_offset(layout, layout.height - 1, stride, &last) &&
         last + static_cast<uint64_t>(row_bytes) < kFarOffset && src.holds(last + row_bytes);
}

// The bytes of run-length data, in order, from a small buffer.
class CodeStream {
 public:
  CodeStream(BmpSource& src, uint64_t start, uint64_t end) : src_(src), next_(start), end_(end) {}

  bool get(uint8_t* byte) {
    if (at_ == size_ && !refill()) return false;
    *byte = buffer_[at_++];
    return true;
  }

 private:
  bool refill() {
    if (next_ >= end_) return false;
    size_ = src_.read(next_, buffer_, std::min<uint64_t>(sizeof buffer_, end_ - next_));
    next_ += size_;
    at_ = 0;
    return size_ > 0;
  }

  BmpSource& src_;
  uint64_t next_;
  uint64_t end_;
  uint8_t buffer_[4096];
  std::size_t size_ = 0;
  std::size_t at_ = 0;
};

// Decodes 4- or 8-bit run-length data; returns false if the data ends
// before the end-of-picture code (or before the position leaves the
// picture).  The data ends where the headers say the file does.
bool decode_run_length(BmpSource& src, const Layout& layout) {
  const bool four = layout.encoding == Encoding::kRle4;
  const Palette& pal = layout.palette;
  PixelTarget& target = *layout.target;
  const int64_t columns = std::min(layout.width, target.keep_width());
  const int64_t rows = std::min(layout.height, target.keep_height());
  CodeStream codes(src, layout.pixel_offset, layout.data_end > 0 ? layout.data_end : kFarOffset);
  int64_t x = 0;
  int64_t y = 0;

  // Pixels past the row's end or the picture's top are dropped, never
  // wrapped; the target drops those beyond what it keeps.
  auto put = [&](int64_t px, int index) {
    if (px < columns && y < rows) target.set(px, y, pal.r[index], pal.g[index], pal.b[index]);
  };

  while (y < rows) {
    uint8_t count = 0;
    uint8_t code = 0;
    if (!codes.get(&count) || !codes.get(&code)) return false;
    if (count > 0) {
      // Encoded run: one colour index, or two alternating nibbles.
      for (int i = 0; i < count && x + i < columns; ++i)
        put(x + i, four ? ((i & 1) ? (code & 0x0F) : (code >> 4)) : code);
      x += count;
    } else if (code == 0) {  // end of row
      x = 0;
      ++y;
    } else if (code == 1) {  // end of picture
      return true;
    } else if (code == 2) {  // delta: move right and up
      uint8_t dx = 0;
      uint8_t dy = 0;
      if (!codes.get(&dx) || !codes.get(&dy)) return false;
      x += dx;
      y += dy;
    } else {  // absolute run of `code` indices, padded to an even byte count
      uint8_t pair = 0;
      for (int i = 0; i < code; ++i) {
        if ((!four || (i & 1) == 0) && !codes.get(&pair)) return false;
        if (x + i < columns) put(x + i, four ? ((i & 1) ? (pair & 0x0F) : (pair >> 4)) : pair);
      }
      x += code;
      const int bytes = four ? (code + 1) / 2 : code;
      if (bytes & 1) codes.get(&pair);  // a missing pad shows at the next code
    }
    // Keep the column bounded however many deltas and runs a row holds.
    x = std::min(x, layout.width);
  }
  return true;
}

// Decodes the picture `src` holds into the target.
bool load_from(BmpSource& src, Reporter& report, PixelTarget& target, BmpSize* stated) {
  *stated = BmpSize{};
  Layout layout;
  if (!read_layout(src, report, &layout)) return false;
  const char* reason = "";
  if (!target.begin(layout.width, layout.height, &reason)) {
    report.refuse("%s", reason);
    return false;
  }
  layout.target = &target;
  const bool complete = (layout.encoding == Encoding::kRle4 || layout.encoding == Encoding::kRle8)
                            ? decode_run_length(src, layout)
                            : decode_rows(src, layout);
  if (!complete) report.warn_truncated();
  *stated = {layout.width, layout.height};
  return true;
}

}  // namespace

namespace kvra {

bool decode_bmp(BmpSource& src, Reporter& report, PixelTarget& target, BmpSize* stated) {
  return load_from(src, report, target, stated);
}

}  // namespace kvra

int load_bmp_memory(const uint8_t* data, std::size_t size, const char* name, int* width,
                    int* height, std::FILE* messages) {
  BmpSize stated;
  return kvra::load_planes_memory(data, size, name, kvra::Formats::kBmp, width, height, &stated,
                                  messages);
}

int load_bmp_reporting(const char* path, int* width, int* height, BmpSize* stated,
                       std::FILE* messages) {
  return kvra::load_planes_file(path, kvra::Formats::kBmp, width, height, stated, messages);
}

int load_bmp_descriptor(int fd, const char* path, int* width, int* height, BmpSize* stated,
                        std::FILE* messages) {
  return kvra::load_planes_descriptor(fd, path, kvra::Formats::kBmp, width, height, stated,
                                      messages);
}

int load_bmp_stated(const char* path, int* width, int* height, BmpSize* stated) {
  return load_bmp_reporting(path, width, height, stated, stderr);
}

int load_bmp(const char* path, int* width, int* height) {
  return load_bmp_stated(path, width, height, nullptr);
}

// ---------------------------------------------------------------------------
// Writing.

namespace {

void put_u16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put_u32(uint8_t* p, uint32_t v) {
  put_u16(p, v & 0xFFFF);
  put_u16(p + 2, v >> 16);
}

// Writes the header and rows to an open descriptor: the canvas's rows from
// its last up with `top_row_first` (a whole picture), else from its first
// (the planes, turned bottom-up again).
bool write_picture(int fd, const kvra::Canvas& canvas, bool top_row_first) {
  const int width = canvas.width, height = canvas.height;
  const int pad = (4 - (3 * width) % 4) % 4;
  const uint32_t row_size = 3 * width + pad;
  const uint32_t image_size = row_size * height;
  uint8_t header[54] = {'B', 'M'};
  put_u32(header + 2, image_size + 54);
  put_u32(header + 10, 54);
  put_u32(header + 14, 40);
  put_u32(header + 18, width);
  put_u32(header + 22, height);
  put_u16(header + 26, 1);
  put_u16(header + 28, 24);
  put_u32(header + 34, image_size);
  put_u32(header + 38, 128);
  put_u32(header + 42, 128);
  if (!kvra::write_all(fd, header, sizeof header)) return false;

  // Rows are gathered straight from the planes, and written some 40 at a
  // time rather than one system call each.
  static uint8_t chunk[65536];
  std::size_t used = 0;
  for (int y = 0; y < height; ++y) {
    if (used + row_size > sizeof chunk) {
      if (!kvra::write_all(fd, chunk, used)) return false;
      used = 0;
    }
    uint8_t* row = chunk + used;
    const std::size_t at = static_cast<std::size_t>(top_row_first ? height - 1 - y : y) *
                           static_cast<std::size_t>(canvas.pitch);
    kvra::join_bgr_row(canvas.r + at, canvas.g + at, canvas.b + at, width, row);
    std::memset(row + 3 * width, 0, pad);
    used += row_size;
  }
  return kvra::write_all(fd, chunk, used);
}

int save_failed(std::FILE* messages, const char* path, const char* what, int error) {
  if (messages != nullptr)
    std::fprintf(messages, "%s: cannot save: %s: %s\n", path, what, std::strerror(error));
  return 0;
}

// Creates a fresh temporary file beside `path`, entered in the table of
// temporaries that a termination signal removes (as *slot); returns its
// descriptor or -1.
int create_temporary(const std::string& path, std::string* temp_path, int* slot) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temp_path = path + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(attempt);
    const kvra::TerminationDeferred deferred;
    const int fd = ::open(temp_path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) *slot = kvra::register_temporary_file(temp_path->c_str());
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Removes the temporary file and its entry.
void remove_temporary(const std::string& temp_path, int slot) {
  const kvra::TerminationDeferred deferred;
  ::unlink(temp_path.c_str());
  kvra::forget_temporary(slot);
}

// Writes the picture into a target that is not a regular file (a device, a
// FIFO, a socket) as it stands: renaming a file over it would replace it.
int save_in_place(std::FILE* messages, const char* path, const kvra::Canvas& canvas,
                  bool top_row_first) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return save_failed(messages, path, "cannot open", errno);
  bool ok = write_picture(fd, canvas, top_row_first);
  int error = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) return save_failed(messages, path, "write failed", error);
  return 1;
}

int save_canvas(const char* path, const kvra::Canvas& canvas, bool top_row_first,
                std::FILE* messages);

}  // namespace

int save_bmp(const char* path, int width, int height) {
  return save_bmp_reporting(path, width, height, stderr);
}

int save_bmp_reporting(const char* path, int width, int height, std::FILE* messages) {
  if (width < 0 || width > kPlaneSide || height < 0 || height > kPlaneSide) {
    if (messages != nullptr)
      std::fprintf(messages, "%s: cannot save: invalid picture size %d x %d\n", path, width,
                   height);
    return 0;
  }
  if (imgpt_r == nullptr || imgpt_g == nullptr || imgpt_b == nullptr) {
    if (messages != nullptr)
      std::fprintf(messages, "%s: cannot save: the picture planes are not allocated\n", path);
    return 0;
  }
  return save_canvas(path, kvra::planes_canvas(width, height), false, messages);
}

namespace kvra {

int save_canvas_reporting(const char* path, const Canvas& canvas, std::FILE* messages) {
  if (canvas.width < 0 || canvas.width > kMaxPictureSide || canvas.height < 0 ||
      canvas.height > kMaxPictureSide || (canvas.width * canvas.height > 0 && canvas.r == nullptr)) {
    if (messages != nullptr)
      std::fprintf(messages, "%s: cannot save: invalid picture size %d x %d\n", path,
                   canvas.width, canvas.height);
    return 0;
  }
  return save_canvas(path, canvas, true, messages);
}

}  // namespace kvra

namespace {

int save_canvas(const char* path, const kvra::Canvas& canvas, bool top_row_first,
                std::FILE* messages) {
  struct stat target {};
  if (::stat(path, &target) == 0 && !S_ISREG(target.st_mode)) {
    if (!S_ISDIR(target.st_mode)) return save_in_place(messages, path, canvas, top_row_first);
    return save_failed(messages, path, "cannot replace the file", EISDIR);
  }
  std::string temp;
  int slot = -1;
  const int fd = create_temporary(path, &temp, &slot);
  if (fd < 0) return save_failed(messages, path, "cannot create a temporary file", errno);

  // The picture replaces `path` only once it is whole on disk.
  bool ok = write_picture(fd, canvas, top_row_first);
  int error = errno;
  if (ok && ::fsync(fd) != 0 && errno != EINVAL) {
    ok = false;
    error = errno;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    remove_temporary(temp, slot);
    return save_failed(messages, path, "write failed", error);
  }
  const kvra::TerminationDeferred deferred;
  if (std::rename(temp.c_str(), path) != 0) {
    error = errno;
    remove_temporary(temp, slot);
    return save_failed(messages, path, "cannot replace the file", error);
  }
  kvra::forget_temporary(slot);
  return 1;
}

}  // namespace
