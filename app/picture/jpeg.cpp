// JPEG reading through libjpeg-turbo.
//
// Baseline, extended, progressive and arithmetic-coded files are read, in
// grey, YCbCr, RGB, CMYK and YCCK (CMYK and YCCK made RGB here: Adobe's
// inverted samples, as Photoshop writes them, when the file carries Adobe's
// marker).  12-bit and lossless files are refused with libjpeg's own words.
//
// Limits: the stated size is checked against the picture limits
// (picture.h) before decompression starts; libjpeg may hold at most 40 MiB
// (the whole-picture coefficients of a progressive file, some 3 bytes a
// pixel: about 13 million pixels) and a file may have at most 100 scans
// (encoders write about 10), which bounds the work of a hostile one.
// libjpeg's errors end in error_exit, which here jumps back to the setjmp
// in read_rows() instead of ending the process; nothing there needs a
// destructor, and the memory it uses lives in the caller.

#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jerror.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstring>
#include <vector>

#include "app/picture/decoders.h"

namespace kvra {
namespace {

constexpr long kMaxJpegMemory = 40L << 20;
constexpr int kMaxScans = 100;
constexpr std::size_t kChunk = 16384;

struct JpegRun {
  jpeg_error_mgr errors{};  // first: libjpeg hands back its address
  jmp_buf jump;
  jpeg_source_mgr source{};
  jpeg_progress_mgr progress{};
  ForwardReader* reader = nullptr;
  PixelTarget* target = nullptr;
  BmpSize* stated = nullptr;
  uint8_t chunk[kChunk];
  std::vector<uint8_t> row;
  char error[JMSG_LENGTH_MAX] = {};    // the message of the error that stopped it
  char warning[JMSG_LENGTH_MAX] = {};  // the first warning
  bool data_ended = false;
  const char* refusal = nullptr;
};

JpegRun* run_of(j_common_ptr cinfo) { return reinterpret_cast<JpegRun*>(cinfo->err); }

[[noreturn]] void on_error(j_common_ptr cinfo) {
  JpegRun* run = run_of(cinfo);
  (*cinfo->err->format_message)(cinfo, run->error);
  std::longjmp(run->jump, 1);
}

void on_message(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  JpegRun* run = run_of(cinfo);
  if (cinfo->err->num_warnings++ == 0) (*cinfo->err->format_message)(cinfo, run->warning);
}

void on_progress(j_common_ptr cinfo) {
  const j_decompress_ptr d = reinterpret_cast<j_decompress_ptr>(cinfo);
  JpegRun* run = run_of(cinfo);
  if (d->input_scan_number > kMaxScans) {
    run->refusal = "too many scans (more than 100)";
    std::longjmp(run->jump, 1);
  }
}

void init_source(j_decompress_ptr) {}

boolean fill_input_buffer(j_decompress_ptr cinfo) {
  JpegRun* run = run_of(reinterpret_cast<j_common_ptr>(cinfo));
  std::size_t n = run->reader->read(run->chunk, kChunk);
  if (n == 0) {
    // The file ends early: an end marker lets libjpeg finish the picture
    // with what it has.
    run->data_ended = true;
    run->chunk[0] = 0xFF;
    run->chunk[1] = JPEG_EOI;
    n = 2;
  }
  run->source.next_input_byte = run->chunk;
  run->source.bytes_in_buffer = n;
  return TRUE;
}

void skip_input_data(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  jpeg_source_mgr* src = cinfo->src;
  while (count > static_cast<long>(src->bytes_in_buffer)) {
    count -= static_cast<long>(src->bytes_in_buffer);
    fill_input_buffer(cinfo);
  }
  src->next_input_byte += count;
  src->bytes_in_buffer -= static_cast<std::size_t>(count);
}

void term_source(j_decompress_ptr) {}

// One CMYK sample set as RGB.
void cmyk_to_rgb(const uint8_t* p, bool inverted, uint8_t* rgb) {
  const int k = inverted ? p[3] : 255 - p[3];
  for (int i = 0; i < 3; ++i) {
    const int c = inverted ? p[i] : 255 - p[i];
    rgb[i] = static_cast<uint8_t>((c * k + 127) / 255);
  }
}

bool read_rows(jpeg_decompress_struct* cinfo, JpegRun* run) {
  if (setjmp(run->jump)) return false;
  jpeg_create_decompress(cinfo);
  cinfo->mem->max_memory_to_use = kMaxJpegMemory;
  cinfo->src = &run->source;
  cinfo->progress = &run->progress;
  jpeg_read_header(cinfo, TRUE);
  const JDIMENSION width = cinfo->image_width;
  const JDIMENSION height = cinfo->image_height;
  *run->stated = {static_cast<int64_t>(width), static_cast<int64_t>(height)};
  if (const char* refusal = size_refusal(width, height)) {
    run->refusal = refusal;
    return false;
  }
  const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(cinfo);
  const int components = cinfo->output_components;
  if (components != (cmyk ? 4 : 3)) {
    run->refusal = "unsupported colour layout";
    return false;
  }
  run->row.assign(std::size_t{width} * components, 0);
  const char* reason = "";
  if (!run->target->begin(width, height, &reason)) {
    run->refusal = reason;
    return false;
  }
  const bool inverted = cinfo->saw_Adobe_marker;
  const int64_t columns = std::min<int64_t>(width, run->target->keep_width());
  while (cinfo->output_scanline < height) {
    const int64_t up = int64_t{height} - 1 - cinfo->output_scanline;
    JSAMPROW rows[1] = {run->row.data()};
    if (jpeg_read_scanlines(cinfo, rows, 1) != 1) break;
    for (int64_t x = 0; x < columns; ++x) {
      const uint8_t* p = run->row.data() + components * x;
      uint8_t rgb[3] = {p[0], p[1], p[2]};
      if (cmyk) cmyk_to_rgb(p, inverted, rgb);
      run->target->set(x, up, rgb[0], rgb[1], rgb[2]);
    }
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

}  // namespace

bool decode_jpeg(BmpSource& src, Reporter& report, PixelTarget& target, BmpSize* stated) {
  *stated = BmpSize{};
  ForwardReader reader(src);
  JpegRun run;
  run.reader = &reader;
  run.target = &target;
  run.stated = stated;
  jpeg_decompress_struct cinfo{};
  cinfo.err = jpeg_std_error(&run.errors);
  run.errors.error_exit = on_error;
  run.errors.emit_message = on_message;
  run.source.init_source = init_source;
  run.source.fill_input_buffer = fill_input_buffer;
  run.source.skip_input_data = skip_input_data;
  run.source.resync_to_restart = jpeg_resync_to_restart;
  run.source.term_source = term_source;
  run.progress.progress_monitor = on_progress;
  const bool ok = read_rows(&cinfo, &run);
  jpeg_destroy_decompress(&cinfo);
  if (!ok) {
    *stated = BmpSize{};
    if (run.refusal != nullptr)
      report.refuse("%s", run.refusal);
    else if (run.errors.msg_code == JERR_NO_BACKING_STORE || run.errors.msg_code == JERR_OUT_OF_MEMORY)
      // The whole-picture coefficients of a progressive (or multi-scan)
      // file would pass the memory limit.
      report.refuse("too large: decoding it would take more than 40 MiB");
    else
      report.refuse("broken JPEG file: %s", run.error);
    return false;
  }
  if (run.data_ended)
    report.warn_truncated();
  else if (run.errors.num_warnings > 0)
    report.warn(run.warning);
  return true;
}

}  // namespace kvra
