// PNG and JPEG files made in memory with libpng and libjpeg, for the tests
// of the readers: every form from known samples.
#pragma once

#include <cstdio>
#include <jpeglib.h>
#include <png.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace formats_test {

using Bytes = std::vector<uint8_t>;

// Encodes caller-supplied samples into complete PNG and JPEG files held in byte vectors, so that a
// test can compare decoded pixels with what went in. A form struct picks the variant, and the
// matching function sets up its library, feeds it the rows and returns the bytes once the stream
// is finished. Neither function checks the length of `samples`, which must cover width x height x
// channels. A libpng error comes back as an exception, while libjpeg's standard handler ends the
// process.
struct PngForm {
  int colour_type = PNG_COLOR_TYPE_RGB;
  int bit_depth = 8;
  bool interlaced = false;
  std::vector<png_color> palette;  // PNG_COLOR_TYPE_PALETTE
  std::vector<uint8_t> trns;      // palette alphas
};

// `samples` holds width x height pixels of png_get_channels() samples each,
// row by row (16-bit depths take the whole uint16_t, lower depths its low
// bits).
inline Bytes encode_png(int width, int height, const PngForm& form,
                        const std::vector<uint16_t>& samples) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  Bytes out;
  std::vector<std::vector<uint8_t>> rows(height);
  // With no error handler given, libpng reports a failure by jumping back here. `png` and `info`
  // are set before this point and not changed after it, so both can still be destroyed.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("png encoding failed");
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        Bytes* o = static_cast<Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, form.bit_depth, form.colour_type,
               form.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!form.palette.empty())
    png_set_PLTE(png, info, form.palette.data(), static_cast<int>(form.palette.size()));
  if (!form.trns.empty())
    png_set_tRNS(png, info, form.trns.data(), static_cast<int>(form.trns.size()), nullptr);
  png_write_info(png, info);
  const int channels = png_get_channels(png, info);
  const int depth = form.bit_depth;
  for (int y = 0; y < height; ++y) {
    std::vector<uint8_t>& row = rows[y];
    // The zero fill matters for depths below 8, whose samples are ORed into the bytes.
    row.assign(png_get_rowbytes(png, info), 0);
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        const uint16_t v = samples[(static_cast<std::size_t>(y) * width + x) * channels + c];
        const int i = x * channels + c;
        if (depth == 16) {
          row[2 * i] = static_cast<uint8_t>(v >> 8);
          row[2 * i + 1] = static_cast<uint8_t>(v);
        } else if (depth == 8) {
          row[i] = static_cast<uint8_t>(v);
        } else {
          const int bit = i * depth;
          // The leftmost sample takes the highest bits. At depth 2, sample 5 starts at bit 10:
          // byte 1, shifted left by 8 - 2 - 2 = 4.
          row[bit / 8] |= static_cast<uint8_t>((v & ((1 << depth) - 1)) << (8 - depth - bit % 8));
        }
      }
    }
  }
  std::vector<png_bytep> pointers;
  for (auto& r : rows) pointers.push_back(r.data());
  // An interlaced picture is written in several passes over the rows, so all of them must be in
  // memory by now.
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

struct JpegForm {
  J_COLOR_SPACE in = JCS_RGB;  // JCS_RGB, JCS_GRAYSCALE or JCS_CMYK
  bool progressive = false;
  bool scan_per_coefficient = false;  // progressive, one scan per AC coefficient of each component
  int quality = 100;
};

// `samples`: width x height pixels of 3, 1 or 4 samples (by form.in).
inline Bytes encode_jpeg(int width, int height, const JpegForm& form,
                         const std::vector<uint8_t>& samples) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // libjpeg allocates and grows this buffer itself; the pointer and size are final only after
  // jpeg_finish_compress, and the caller frees it.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  const int components = form.in == JCS_RGB ? 3 : form.in == JCS_CMYK ? 4 : 1;
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  cinfo.in_color_space = form.in;
  // Reads in_color_space and resets quality and sampling, so it must come after the one and before
  // the other settings.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, form.quality, TRUE);
  // Every component at full resolution, so that the decoded samples lie
  // close to the encoded ones.
  for (int c = 0; c < cinfo.num_components; ++c)
    cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
  if (form.progressive) jpeg_simple_progression(&cinfo);
  // Declared outside the `if` because libjpeg keeps only a pointer to the script and reads it
  // until compression finishes.
  std::vector<jpeg_scan_info> scans;
  if (form.scan_per_coefficient) {
    jpeg_scan_info dc{};
    dc.comps_in_scan = cinfo.num_components;
    for (int c = 0; c < cinfo.num_components; ++c) dc.component_index[c] = c;
    scans.push_back(dc);
    for (int c = 0; c < cinfo.num_components; ++c)
      for (int k = 1; k < 64; ++k) {
        jpeg_scan_info ac{};
        // A progressive AC scan may hold only one component, hence 63 scans for each: 190 in all
        // for three components.
        ac.comps_in_scan = 1;
        ac.component_index[0] = c;
        ac.Ss = ac.Se = k;
        scans.push_back(ac);
      }
    cinfo.scan_info = scans.data();
    cinfo.num_scans = static_cast<int>(scans.size());
  }
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(samples.data() +
                                        std::size_t{cinfo.next_scanline} * width * components);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  Bytes out(buffer, buffer + size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

}  // namespace formats_test
