// The decoders behind load_picture (picture.h), one per file format.  Each
// reads `src` from offset 0, states the size the file's header gives in
// *stated, and puts the pixels into `target` after its begin().  Returns
// false after one line through `report` when the file is refused; a file
// whose data ends early is decoded as far as it goes, with one warning.
#pragma once

#include "app/picture/bmp_source.h"
#include "app/picture/image.h"
#include "app/picture/picture.h"
#include "app/picture/report.h"

namespace kvra {

bool decode_bmp(BmpSource& src, Reporter& report, PixelTarget& target, BmpSize* stated);
bool decode_png(BmpSource& src, Reporter& report, PixelTarget& target, BmpSize* stated);
bool decode_jpeg(BmpSource& src, Reporter& report, PixelTarget& target, BmpSize* stated);

// The formats a load accepts: BMP only (load_bmp), or any of the three.
enum class Formats { kBmp, kAny };

// The loads into the planes behind load_bmp_reporting, load_bmp_memory,
// load_picture and load_picture_memory (`stated` may be null).
int load_planes_file(const char* path, Formats formats, int* width, int* height,
                     BmpSize* stated, std::FILE* messages);
int load_planes_descriptor(int fd, const char* name, Formats formats, int* width, int* height,
                           BmpSize* stated, std::FILE* messages);
int load_planes_memory(const uint8_t* data, std::size_t size, const char* name, Formats formats,
                       int* width, int* height, BmpSize* stated, std::FILE* messages);

// A file's bytes in order, from offset 0 (the PNG and JPEG libraries read
// forward only).
class ForwardReader {
 public:
  explicit ForwardReader(BmpSource& src) : src_(src) {}
  std::size_t read(uint8_t* out, std::size_t count) {
    const std::size_t n = src_.read(offset_, out, count);
    offset_ += n;
    return n;
  }

 private:
  BmpSource& src_;
  uint64_t offset_ = 0;
};

}  // namespace kvra
