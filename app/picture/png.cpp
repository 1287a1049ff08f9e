// PNG reading through libpng.
//
// Every form is read: 1 to 16 bits, grey, grey with alpha, palette (with
// or without a transparency chunk), RGB, RGBA, interlaced or not.  libpng
// turns each into 8-bit RGBA rows (16-bit samples keep their top 8 bits);
// transparent pixels are laid over grey 114, the colour the network's input
// is padded with.  Interlaced pictures are read pass by pass, each pixel
// stored when its pass brings it, so no whole-picture buffer is needed.
//
// Limits: the size is checked against the picture limits (picture.h) before
// anything is allocated; ancillary chunks may hold at most 8 MiB (and at
// most 1000 of them), compressed text at most 8 MiB once inflated.  libpng
// reports errors by longjmp to the setjmp in read_rows(); nothing there
// needs a destructor, and the memory it uses lives in the caller.

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "app/picture/decoders.h"

namespace kvra {
namespace {

constexpr int kBackground = 114;

struct PngRun {
  ForwardReader* reader = nullptr;
  PixelTarget* target = nullptr;
  BmpSize* stated = nullptr;
  std::vector<uint8_t> row;     // one RGBA row
  char error[200] = {};         // libpng's message of the error that stopped it
  bool data_ended = false;      // the file ended before libpng had what it needed
  bool started = false;         // the target holds pixels
  const char* refusal = nullptr;  // our own reason to stop
};

void on_error(png_structp png, png_const_charp message) {
  PngRun* run = static_cast<PngRun*>(png_get_error_ptr(png));
  std::snprintf(run->error, sizeof run->error, "%s", message != nullptr ? message : "error");
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}  // ancillary trouble does not stop a picture

void on_read(png_structp png, png_bytep out, png_size_t count) {
  PngRun* run = static_cast<PngRun*>(png_get_io_ptr(png));
  if (run->reader->read(out, count) != count) {
    run->data_ended = true;
    png_error(png, "the file ends early");
  }
}

uint8_t over_background(uint8_t value, uint8_t alpha) {
  return static_cast<uint8_t>((value * alpha + kBackground * (255 - alpha) + 127) / 255);
}

// Everything libpng may longjmp out of.  Only plain values live here.
bool read_rows(png_structp png, png_infop info, PngRun* run) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_sig_bytes(png, 0);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  *run->stated = {static_cast<int64_t>(width), static_cast<int64_t>(height)};
  if (const char* refusal = size_refusal(width, height)) {
    run->refusal = refusal;
    return false;
  }
  png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, transparency to alpha
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != std::size_t{width} * 4) {
    run->refusal = "unsupported pixel layout";
    return false;
  }
  run->row.assign(std::size_t{width} * 4, 0);
  const char* reason = "";
  if (!run->target->begin(width, height, &reason)) {
    run->refusal = reason;
    return false;
  }
  run->started = true;
  const bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  const int64_t columns = std::min<int64_t>(width, run->target->keep_width());
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(png, run->row.data(), nullptr);
      if (interlaced && !PNG_ROW_IN_INTERLACE_PASS(y, pass)) continue;
      const int64_t up = int64_t{height} - 1 - y;
      const int64_t first = interlaced ? PNG_PASS_START_COL(pass) : 0;
      const int64_t step = interlaced ? (int64_t{1} << PNG_PASS_COL_SHIFT(pass)) : 1;
      for (int64_t x = first; x < columns; x += step) {
        const uint8_t* p = run->row.data() + 4 * x;
        run->target->set(x, up, over_background(p[0], p[3]), over_background(p[1], p[3]),
                         over_background(p[2], p[3]));
      }
    }
  }
  png_read_end(png, nullptr);
  return true;
}

}  // namespace

bool decode_png(BmpSource& src, Reporter& report, PixelTarget& target, BmpSize* stated) {
  *stated = BmpSize{};
  ForwardReader reader(src);
  PngRun run;
  run.reader = &reader;
  run.target = &target;
  run.stated = stated;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &run, on_error, on_warning);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (png == nullptr || info == nullptr) {
    png_destroy_read_struct(&png, &info, nullptr);
    report.refuse("not enough memory to read a PNG file");
    return false;
  }
  png_set_read_fn(png, &run, on_read);
  // Sides are checked against the picture limits once the header is in,
  // with a message of our own; libpng's own limit stays as it is.
  png_set_user_limits(png, PNG_USER_WIDTH_MAX, PNG_USER_HEIGHT_MAX);
  png_set_chunk_cache_max(png, 1000);
  png_set_chunk_malloc_max(png, 8u << 20);
  // A chunk's checksum is passed over, as viewers do: the pixel data has
  // zlib's own, which libpng checks.
  png_set_crc_action(png, PNG_CRC_WARN_USE, PNG_CRC_QUIET_USE);
  const bool ok = read_rows(png, info, &run);
  png_destroy_read_struct(&png, &info, nullptr);
  if (ok) return true;
  if (run.refusal != nullptr) {
    *stated = BmpSize{};
    report.refuse("%s", run.refusal);
    return false;
  }
  if (run.started && run.data_ended) {
    // As with BMP files: what came is the picture.
    report.warn_truncated();
    return true;
  }
  *stated = BmpSize{};
  report.refuse("broken PNG file: %s", run.error);
  return false;
}

}  // namespace kvra
