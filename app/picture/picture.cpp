/*
 * Loads a picture by joining a byte source (descriptor or memory) to a pixel target (the shared
 * planes or a Picture) through one decoder chosen from the first bytes. The load functions build
 * both ends, decode_any() picks the decoder, and the target's begin() fixes where samples go and
 * how many are kept before pixels are stored. Failure comes back as false or 0, with the sizes
 * zeroed or the Picture emptied. Loads into the planes share global memory, so each successful
 * begin() wipes the previous picture.
 */
#include "app/picture/picture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "app/picture/bmp_source.h"
#include "app/picture/decoders.h"
#include "app/picture/report.h"

namespace kvra {
namespace {

enum class Format { kBmp, kPng, kJpeg, kUnknown };

// The format of a file by its first bytes.
Format sniff(BmpSource& src) {
  uint8_t head[8] = {};
  // The decoder starts again at offset 0 after this read; on a pipe that works because FileSource
  // keeps the stream's first bytes.
  const std::size_t n = src.read(0, head, sizeof head);
  static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // Each test checks n first, so a file shorter than a signature cannot match it.
  if (n >= 2 && head[0] == 'B' && head[1] == 'M') return Format::kBmp;
  if (n >= 8 && std::memcmp(head, kPngSignature, 8) == 0) return Format::kPng;
  if (n >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return Format::kJpeg;
  return Format::kUnknown;
}

bool decode_any(BmpSource& src, Reporter& report, Formats formats, PixelTarget& target,
                BmpSize* stated) {
  *stated = BmpSize{};
  // With Formats::kBmp nothing is sniffed: whatever the bytes are, decode_bmp() gets them and has
  // to refuse them itself. The refusal below is thus reached under kAny alone.
  const Format format = formats == Formats::kBmp ? Format::kBmp : sniff(src);
  switch (format) {
    case Format::kBmp:
      return decode_bmp(src, report, target, stated);
    case Format::kPng:
      return decode_png(src, report, target, stated);
    case Format::kJpeg:
      return decode_jpeg(src, report, target, stated);
    case Format::kUnknown:
      break;
  }
  report.refuse("not a BMP, PNG or JPEG file (no signature of any of them)");
  return false;
}

// An open picture file: a path, or standard input for "-".
class OpenFile {
 public:
  // Keeps the caller's path pointer as the name, so the string must outlive this object. A failed
  // open leaves fd() negative, which the caller has to test.
  OpenFile(const char* path, std::FILE* messages) {
    if (std::strcmp(path, "-") == 0) {
      fd_ = STDIN_FILENO;
      // Standard input belongs to the process, so the destructor must leave it open.
      owned_ = false;
      name_ = "(standard input)";
      return;
    }
    name_ = path;
    fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0 && messages != nullptr)
      std::fprintf(messages, "%s: cannot open: %s\n", path, std::strerror(errno));
  }
  ~OpenFile() {
    if (owned_ && fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int fd() const { return fd_; }
  const char* name() const { return name_; }

 private:
  int fd_ = -1;
  bool owned_ = true;
  const char* name_ = "";
};

// Decodes a file into the target; false after one line.  A read error is a
// failure even after the decoder made something of the bytes before it.
bool decode_descriptor(int fd, const char* name, Formats formats, PixelTarget& target,
                       BmpSize* stated, std::FILE* messages) {
  *stated = BmpSize{};
  FileSource src(fd);
  Reporter report(name, messages, &src);
  const bool ok = decode_any(src, report, formats, target, stated);
  // To a decoder a failed read looks like an early end of data, so success alone proves little;
  // the errno kept by the source decides. When ok is already false the decoder has printed its
  // line, and a second one is avoided.
  if (ok && src.error() != 0) {
    if (messages != nullptr)
      std::fprintf(messages, "%s: cannot read: %s\n", name, std::strerror(src.error()));
    *stated = BmpSize{};
    return false;
  }
  return ok;
}

bool decode_file(const char* path, Formats formats, PixelTarget& target, BmpSize* stated,
                 std::FILE* messages) {
  *stated = BmpSize{};
  OpenFile file(path, messages);
  if (file.fd() < 0) return false;
  return decode_descriptor(file.fd(), file.name(), formats, target, stated, messages);
}

// Turns the stated size into the kept one: 800 x 300 is reported as 512 x 300, and a failure as 0
// x 0.
void report_planes(bool ok, const BmpSize& size, int* width, int* height) {
  *width = ok ? static_cast<int>(std::min<int64_t>(size.width, kPlaneSide)) : 0;
  *height = ok ? static_cast<int>(std::min<int64_t>(size.height, kPlaneSide)) : 0;
}

}  // namespace

// The canvas borrows the planes without owning them. Clamping (600 becomes 512, -5 becomes 0)
// keeps Canvas::set() inside them.
Canvas planes_canvas(int width, int height) {
  return {imgpt_r, imgpt_g, imgpt_b, kPlaneSide, std::clamp(width, 0, kPlaneSide),
          std::clamp(height, 0, kPlaneSide)};
}

const char* size_refusal(int64_t width, int64_t height) {
  // Testing the sides first bounds the product below at 2^28. A 5000 x 4000 picture passes here
  // but has 20,000,000 pixels, so the next test refuses it.
  if (width > kMaxPictureSide || height > kMaxPictureSide)
    return "too large: a side is longer than 16384 pixels";
  if (width * height > kMaxPicturePixels)
    return "too large: more than 16777216 pixels";
  return nullptr;
}

bool PlanesTarget::begin(int64_t width, int64_t height, const char** reason) {
  if (imgpt_r == nullptr || imgpt_g == nullptr || imgpt_b == nullptr) {
    *reason = "the picture planes are not allocated";
    return false;
  }
  // No load shows pixels of the one before.
  for (uint8_t* plane : {imgpt_r, imgpt_g, imgpt_b})
    std::memset(plane, 0, std::size_t{kPlaneSide} * kPlaneSide);
  // The pointers are copied from the globals on each begin(), after the null check, so set() needs
  // no check of its own.
  r_ = imgpt_r;
  g_ = imgpt_g;
  b_ = imgpt_b;
  pitch_ = kPlaneSide;
  keep_width_ = std::min<int64_t>(width, kPlaneSide);
  keep_height_ = std::min<int64_t>(height, kPlaneSide);
  // Row `up` is the plane row itself, so the bottom row lands in plane row 0 and rows from 512 up
  // are dropped.
  top_down_ = false;
  return true;
}

bool PictureTarget::begin(int64_t width, int64_t height, const char** reason) {
  if (const char* refusal = size_refusal(width, height)) {
    *reason = refusal;
    return false;
  }
  // The limits just checked keep this product at 2^24 or less, so neither it nor the cast can
  // overflow.
  const std::size_t samples = static_cast<std::size_t>(width * height);
  // Memory may run out at the second or third plane; assigning an empty Picture then releases
  // those already filled.
  try {
    for (std::vector<uint8_t>* plane : {&picture_->r, &picture_->g, &picture_->b})
      plane->assign(samples, 0);
  } catch (const std::bad_alloc&) {
    *picture_ = Picture{};
    *reason = "not enough memory for the picture";
    return false;
  }
  picture_->width = static_cast<int>(width);
  picture_->height = static_cast<int>(height);
  // Taken only after all three assign() calls, which may move the storage. Resizing the Picture's
  // vectors while the target is in use would leave these pointers dangling.
  r_ = picture_->r.data();
  g_ = picture_->g.data();
  b_ = picture_->b.data();
  pitch_ = width;
  keep_width_ = width;
  keep_height_ = height;
  // Flips rows on the way in: with height 10, up = 0 goes to row 9 and up = 9 to row 0.
  top_down_ = true;
  return true;
}

int load_planes_file(const char* path, Formats formats, int* width, int* height,
                     BmpSize* stated, std::FILE* messages) {
  // Decoding into a local size lets callers pass a null `stated`; width and height are written
  // even on failure and must not be null.
  BmpSize size;
  PlanesTarget target;
  const bool ok = decode_file(path, formats, target, &size, messages);
  report_planes(ok, size, width, height);
  if (stated != nullptr) *stated = ok ? size : BmpSize{};
  return ok ? 1 : 0;
}

int load_planes_descriptor(int fd, const char* name, Formats formats, int* width, int* height,
                           BmpSize* stated, std::FILE* messages) {
  BmpSize size;
  PlanesTarget target;
  const bool ok = decode_descriptor(fd, name, formats, target, &size, messages);
  report_planes(ok, size, width, height);
  if (stated != nullptr) *stated = ok ? size : BmpSize{};
  return ok ? 1 : 0;
}

int load_planes_memory(const uint8_t* data, std::size_t size, const char* name, Formats formats,
                       int* width, int* height, BmpSize* stated, std::FILE* messages) {
  BmpSize extent;
  PlanesTarget target;
  MemorySource src(data, size);
  Reporter report(name, messages);
  const bool ok = decode_any(src, report, formats, target, &extent);
  report_planes(ok, extent, width, height);
  if (stated != nullptr) *stated = ok ? extent : BmpSize{};
  return ok ? 1 : 0;
}

int load_picture(const char* path, int* width, int* height, BmpSize* stated,
                 std::FILE* messages) {
  return load_planes_file(path, Formats::kAny, width, height, stated, messages);
}

int load_picture_memory(const uint8_t* data, std::size_t size, const char* name, int* width,
                        int* height, std::FILE* messages) {
  return load_planes_memory(data, size, name, Formats::kAny, width, height, nullptr, messages);
}

// The Picture is emptied before decoding, so a file that cannot be opened leaves no old pixels,
// and again on failure, because a decoder can fail after begin() has sized it.
bool load_whole_picture(const char* path, Picture* picture, std::FILE* messages) {
  *picture = Picture{};
  PictureTarget target(picture);
  BmpSize stated;
  if (decode_file(path, Formats::kAny, target, &stated, messages)) return true;
  *picture = Picture{};
  return false;
}

int load_picture_descriptor(int fd, const char* name, int* width, int* height, BmpSize* stated,
                            std::FILE* messages) {
  return load_planes_descriptor(fd, name, Formats::kAny, width, height, stated, messages);
}

bool load_whole_picture_descriptor(int fd, const char* name, Picture* picture,
                                   std::FILE* messages) {
  *picture = Picture{};
  PictureTarget target(picture);
  BmpSize stated;
  if (decode_descriptor(fd, name, Formats::kAny, target, &stated, messages)) return true;
  *picture = Picture{};
  return false;
}

bool load_whole_picture_memory(const uint8_t* data, std::size_t size, const char* name,
                               Picture* picture, std::FILE* messages) {
  *picture = Picture{};
  PictureTarget target(picture);
  MemorySource src(data, size);
  Reporter report(name, messages);
  BmpSize stated;
  // Memory has no read errors to look up afterwards, so the answer of decode_any() is final here,
  // unlike in decode_descriptor().
  if (decode_any(src, report, Formats::kAny, target, &stated)) return true;
  *picture = Picture{};
  return false;
}

}  // namespace kvra
