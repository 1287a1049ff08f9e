// Pictures in the files users have: BMP, PNG and JPEG, told apart by their
// first bytes (never by the name), from a file, from standard input ("-")
// or from memory.
//
// A picture is read into one of two places:
//   - the planes (image.h), as load_bmp does: the left 512 columns and the
//     bottom 512 rows, the bottom row in plane row 0;
//   - a Picture of its own size, top row first, for the runs that see and
//     save the whole picture (--fit).
// PNG and JPEG files that state more than kMaxPicturePixels pixels, or a
// side longer than kMaxPictureSide, are refused before anything is
// allocated for them, and so are BMP files bound for a Picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "app/picture/image.h"

namespace kvra {

constexpr int64_t kMaxPictureSide = 16384;
constexpr int64_t kMaxPicturePixels = int64_t{1} << 24;  // 16.7 million: 48 MiB of samples

// Three planes of samples with a row pitch, row 0 at the top.
struct Canvas {
  uint8_t* r = nullptr;
  uint8_t* g = nullptr;
  uint8_t* b = nullptr;
  int64_t pitch = 0;
  int width = 0;
  int height = 0;

  bool contains(int64_t x, int64_t y) const { return x >= 0 && x < width && y >= 0 && y < height; }
  // Stores a pixel; ignores positions outside the canvas.
  void set(int64_t x, int64_t y, int red, int green, int blue) const {
    if (!contains(x, y)) return;
    const std::size_t i = static_cast<std::size_t>(y * pitch + x);
    r[i] = static_cast<uint8_t>(red);
    g[i] = static_cast<uint8_t>(green);
    b[i] = static_cast<uint8_t>(blue);
  }
};

// The planes' top-left width x height pixels as a canvas (the planes
// turned top-down, as main draws on them).
Canvas planes_canvas(int width, int height);

// A whole picture, top row first.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> r, g, b;  // width * height samples each

  Canvas canvas() {
    return {r.data(), g.data(), b.data(), width, width, height};
  }
};

// Where a decoder puts the pixels.  Rows are counted from the picture's
// bottom (`up` = 0 is the bottom row), as BMP files store them.
class PixelTarget {
 public:
  // The picture is width x height (both >= 1).  Returns false, with a
  // reason, to refuse it; otherwise it is ready for pixels, all black.
  virtual bool begin(int64_t width, int64_t height, const char** reason) = 0;

  // Columns 0 .. keep_width() - 1 and rows up = 0 .. keep_height() - 1 are
  // kept; set by begin().
  int64_t keep_width() const { return keep_width_; }
  int64_t keep_height() const { return keep_height_; }

  void set(int64_t x, int64_t up, uint8_t red, uint8_t green, uint8_t blue) {
    if (x < 0 || x >= keep_width_ || up < 0 || up >= keep_height_) return;
    const std::size_t i = index(x, up);
    r_[i] = red;
    g_[i] = green;
    b_[i] = blue;
  }
  // The samples of kept row `up` from its column 0, or false if it is not
  // kept.
  bool row(int64_t up, uint8_t** red, uint8_t** green, uint8_t** blue) {
    if (up < 0 || up >= keep_height_) return false;
    const std::size_t i = index(0, up);
    *red = r_ + i;
    *green = g_ + i;
    *blue = b_ + i;
    return true;
  }

 protected:
  ~PixelTarget() = default;
  std::size_t index(int64_t x, int64_t up) const {
    const int64_t y = top_down_ ? keep_height_ - 1 - up : up;
    return static_cast<std::size_t>(y * pitch_ + x);
  }

  uint8_t* r_ = nullptr;
  uint8_t* g_ = nullptr;
  uint8_t* b_ = nullptr;
  int64_t pitch_ = 0;
  int64_t keep_width_ = 0;
  int64_t keep_height_ = 0;
  bool top_down_ = false;
};

// The planes: the left 512 columns and the bottom 512 rows, cleared first.
class PlanesTarget final : public PixelTarget {
 public:
  bool begin(int64_t width, int64_t height, const char** reason) override;
};

// A Picture of the file's own size (at most kMaxPicturePixels).
class PictureTarget final : public PixelTarget {
 public:
  explicit PictureTarget(Picture* picture) : picture_(picture) {}
  bool begin(int64_t width, int64_t height, const char** reason) override;

 private:
  Picture* picture_;
};

// The refusal of a stated size past the limits, or nullptr when it is within
// them.
const char* size_refusal(int64_t width, int64_t height);

// Reads a BMP, PNG or JPEG file ("-": standard input) into the planes, with
// load_bmp_reporting's contract: 1 with the kept width and height (each at
// most 512) and the stated size, else 0 after one line on `messages`.
int load_picture(const char* path, int* width, int* height, BmpSize* stated,
                 std::FILE* messages);

// The same over a file image in memory (`name` names it in messages).
int load_picture_memory(const uint8_t* data, std::size_t size, const char* name, int* width,
                        int* height, std::FILE* messages);

// load_picture and load_whole_picture on a file already open for reading
// (`fd` stays open; `name` names it in messages).
int load_picture_descriptor(int fd, const char* name, int* width, int* height, BmpSize* stated,
                            std::FILE* messages);
bool load_whole_picture_descriptor(int fd, const char* name, Picture* picture,
                                   std::FILE* messages);

// Reads the whole picture into *picture.  Returns false after one line on
// `messages` (the picture is then empty).
bool load_whole_picture(const char* path, Picture* picture, std::FILE* messages);
bool load_whole_picture_memory(const uint8_t* data, std::size_t size, const char* name,
                               Picture* picture, std::FILE* messages);

// Writes a canvas as an uncompressed 24-bit BMP, as save_bmp_reporting does
// with the planes (beside `path`, then renamed over it).
int save_canvas_reporting(const char* path, const Canvas& canvas, std::FILE* messages);

}  // namespace kvra
