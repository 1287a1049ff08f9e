// models: runs the quantised YOLOX network on the top-left 416 x 416 pixels
// of a BMP picture, on the emulated KVRA accelerator, and writes the picture
// with the detected cells outlined to out_kvra.bmp (or the --output file).
// With --boxes it also decodes the output into boxes, prints and draws them.
// With several pictures (or a batch option) it runs them all after one
// set-up, in worker processes (app/batch_command.h).

#include <sys/time.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

#include "app/batch.h"
#include "app/batch_command.h"
#include "app/boxes.h"
#include "app/detect.h"
#include "app/diagnostics.h"
#include "app/image.h"
#include "app/input_tensor.h"
#include "app/labels.h"
#include "app/options.h"
#include "app/standard_output.h"
#include "emu/kvra_emu.h"
#include "emu/ram_map.h"
#include "model/yolox.h"

namespace {

int imgx = 0;
int imgy = 0;
int imgx256 = 0;

// Room for the decoded boxes, fixed at start-up.
kvra::Box boxes[kvra::kMaxBoxes];

long microseconds_now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return tv.tv_sec * 1000000L + tv.tv_usec;
}

void print_elapsed(long start_us, long end_us) {
  // The hardware's own timer arithmetic is 32-bit.
  const int e = static_cast<int>(end_us - start_us);
  std::printf("Time : %d.%03dms\n", e / 1000, e % 1000);
}

// Ends the run: a failed write of the printed lines is a failure too.
int finish(int status) { return kvra::finish_standard_output(status); }

}  // namespace

int main(int argc, char** argv) {
  // Past a file-size limit a write then fails with "File too large", and the
  // save removes its temporary file, instead of the process dying mid-save.
  std::signal(SIGXFSZ, SIG_IGN);

  kvra::Options options;
  switch (kvra::parse_options(argc, argv, &options)) {
    case kvra::ParseResult::kHelp:
      std::fputs(kvra::help_text().c_str(), stdout);
      return finish(0);
    case kvra::ParseResult::kUsageError:
      std::printf("%s\n", kvra::kUsageLine);
      std::fprintf(stderr, "%s\n", options.error.c_str());
      return 2;
    case kvra::ParseResult::kRun:
      break;
  }
  if (options.batch) return finish(kvra::run_command(options));
  const char* path = options.path.c_str();
  const char* output = options.output.c_str();

  if (!kvra::set_up_network()) return finish(1);  // it has said why

  kvra::DiagnosticsPlan diagnostics;
  diagnostics.dump_dir = options.dump.empty() ? nullptr : options.dump.c_str();
  diagnostics.check = options.check;
  diagnostics.profile = options.profile;
  const kvra::PassArguments pass{ai_x, kvra::kTensorRowStride, kvra::kTensorRowStride};
  bool wants_hook = false;
  if (!kvra::start_diagnostics(diagnostics, kModelLayers, pass, &wants_hook)) return finish(1);
  if (wants_hook) after_call = kvra::after_layer;

  std::printf("*** YOLOX(KVRA) ***\n");
  std::printf("Load %s !\n", path);
  kvra::flush_standard_output();
  clear_input_tensor();
  BmpSize stated;
  if (load_bmp_stated(path, &imgx, &imgy, &stated) != 1) {  // it has said why
    kvra::abandon_diagnostics();
    return finish(1);
  }
  note_network_view(path, stated.width, stated.height, stderr);

  mirror_planes(imgx, imgy);
  imgx256 = kvra::kTensorRowStride;
  fill_input_tensor(imgx, imgy, imgx256);
  if (!kvra::diagnostics_before_pass()) return finish(1);  // it has said why

  const long start = microseconds_now();
  models(ai_x, imgx, imgy, ai_y, imgx256, imgx256);
  const long end = microseconds_now();
  print_elapsed(start, end);
  const int diagnostics_status =
      kvra::diagnostics_after_pass(stdout, ai_y, kModelOutputCells, kModelOutputValues);
  if (diagnostics_status == 1) return finish(1);  // the dump has said why

  if (!options.no_cells) show_box();
  if (options.boxes) {
    const int count = kvra::decode_boxes(ai_y, parameter_output[0], options.conf,
                                         boxes, kvra::kMaxBoxes);
    kvra::print_boxes(boxes, count);
    // Where the picture is larger than what the network sees, mark that.
    if (imgx > kNetworkSide || imgy > kNetworkSide)
      kvra::draw_dashed_region(std::min(imgx, kNetworkSide), std::min(imgy, kNetworkSide), imgx,
                               imgy);
    kvra::draw_boxes(boxes, count, imgx, imgy);
  }

  std::printf("Save %s !\n", output);
  kvra::flush_standard_output();
  mirror_planes(imgx, imgy);
  if (save_bmp(output, imgx, imgy) != 1) return finish(1);  // save_bmp has said why
  return finish(diagnostics_status);
}
