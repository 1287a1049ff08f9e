// models: runs the quantised YOLOX network on the top-left 416 x 416 pixels
// of a picture (BMP, PNG or JPEG), or with --fit on the whole picture scaled
// into them, on the emulated KVRA accelerator, and writes the picture with
// the detected cells outlined to out_kvra.bmp (or the --output file).
// With --boxes it also decodes the output into boxes, prints and draws them.
// With several pictures (or a batch option) it runs them all after one
// set-up, in worker processes (app/batch/batch_command.h).

#include <csignal>
#include <cstdio>
#include <new>
#include <stdexcept>

#include "app/batch/batch.h"
#include "app/batch/batch_command.h"
#include "app/draw/boxes.h"
#include "app/detect/detect.h"
#include "app/detect/fit.h"
#include "app/diagnostics/diagnostics.h"
#include "app/picture/image.h"
#include "app/picture/picture.h"
#include "app/picture/temporaries.h"
#include "app/detect/input_tensor.h"
#include "app/cli/options.h"
#include "app/cli/standard_output.h"
#include "app/network/network_command.h"
#include "emu/kvra_emu.h"
#include "emu/ram_map.h"
#include "model/yolox.h"

namespace {

int imgx = 0;
int imgy = 0;

// Room for the decoded boxes and cells, fixed at start-up.
kvra::Box boxes[kvra::kMaxBoxes];
kvra::CellHit cells[kvra::kOutputCells];

// The whole picture of a --fit run.
kvra::Picture whole;

// Ends the run: a failed write of the printed lines is a failure too.
int finish(int status) { return kvra::finish_standard_output(status); }

int run(int argc, char** argv) {
  kvra::Options options;
  switch (kvra::parse_options(argc, argv, &options)) {
    case kvra::ParseResult::kHelp:
      std::fputs(kvra::help_text().c_str(), stdout);
      return finish(0);
    case kvra::ParseResult::kVersion:
      std::printf("%s\n", kvra::version_line().c_str());
      return finish(0);
    case kvra::ParseResult::kUsageError:
      std::printf("%s\n", kvra::kUsageLine);
      std::fprintf(stderr, "%s\n%s\n", options.error.c_str(), kvra::kUsageHint);
      return 2;
    case kvra::ParseResult::kRun:
      break;
  }
  if (!options.network.empty()) return finish(kvra::run_network_command(options));
  if (options.batch) return finish(kvra::run_command(options));
  const char* path = options.path.c_str();
  const char* output = options.output.c_str();

  // A dump writes every map after the pass, so each must keep a region of its
  // own; the pass alone, and the check and the profile after each call, need
  // only the maps a later call reads.
  const kvra::MapLayout layout =
      options.dump.empty() ? kvra::MapLayout::kShared : kvra::MapLayout::kEveryMapKept;
  if (!kvra::set_up_network(layout)) return finish(1);  // it has said why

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
  kvra::Fit fit;
  if (options.fit) {
    // The whole picture, scaled into the input.
    if (!kvra::load_whole_picture(path, &whole, stderr)) {  // it has said why
      kvra::abandon_diagnostics();
      return finish(1);
    }
    fit = kvra::fit_for(whole.width, whole.height);
    kvra::fill_fitted_tensor(whole, fit, ai_x, kvra::kTensorRowStride);
    imgx = imgy = kNetworkSide;
  } else {
    clear_input_tensor();
    BmpSize stated;
    if (kvra::load_picture(path, &imgx, &imgy, &stated, stderr) != 1) {  // it has said why
      kvra::abandon_diagnostics();
      return finish(1);
    }
    note_network_view(path, stated.width, stated.height, stderr);
    mirror_planes(imgx, imgy);
    fill_input_tensor(imgx, imgy, kvra::kTensorRowStride);
  }
  if (!kvra::diagnostics_before_pass()) return finish(1);  // it has said why

  kvra::print_time_line(stdout, kvra::timed_pass(imgx, imgy));
  const int diagnostics_status =
      kvra::diagnostics_after_pass(stdout, ai_y, kModelOutputCells, kModelOutputValues);
  if (diagnostics_status == 1) return finish(1);  // the dump has said why

  // The cells are printed unless --no-cells, and outlined unless --boxes
  // leaves them out (--cells brings them back).
  const kvra::Canvas canvas = options.fit ? whole.canvas() : kvra::planes_canvas(imgx, imgy);
  const bool draw_cells = !options.no_cells && (!options.boxes || options.cells);
  if (draw_cells && !options.fit) {
    show_box();
  } else if (!options.no_cells) {
    const int count = kvra::find_cell_hits(ai_y, cells);
    kvra::print_cell_hits(cells, count, stdout);
    if (draw_cells) kvra::draw_fitted_cells(canvas, cells, count, fit);
  }
  if (options.boxes) {
    const int count =
        options.fit ? kvra::decode_boxes_fitted(ai_y, parameter_output[0], options.conf,
                                                fit.scale, whole.width, whole.height, boxes,
                                                kvra::kMaxBoxes)
                    : kvra::decode_boxes(ai_y, parameter_output[0], options.conf, boxes,
                                         kvra::kMaxBoxes);
    kvra::print_boxes(boxes, count);
    if (options.fit)
      kvra::draw_boxes(canvas, boxes, count);
    else
      kvra::draw_boxes_and_region(boxes, count, imgx, imgy);
  }

  std::printf("Save %s !\n", output);
  kvra::flush_standard_output();
  if (options.fit) {
    if (kvra::save_canvas_reporting(output, canvas, stderr) != 1) return finish(1);  // it has said why
    return finish(diagnostics_status);
  }
  mirror_planes(imgx, imgy);
  if (save_bmp(output, imgx, imgy) != 1) return finish(1);  // save_bmp has said why
  return finish(diagnostics_status);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a file: a closed standard descriptor must not
  // become the records file or a worker's command socket.
  kvra::reserve_standard_descriptors();
  // SIGTERM, SIGINT and SIGHUP remove the temporary files and folders.
  kvra::install_termination_handler();
  // Past a file-size limit a write then fails with "File too large", and the
  // save removes its temporary file, instead of the process dying mid-save.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {  // a size past what can be allocated
  }
  // The dump's folder or a save's file, removed without asking for memory.
  kvra::remove_temporaries();
  return kvra::report_out_of_memory();
}
