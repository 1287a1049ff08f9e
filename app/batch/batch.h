// Many pictures after one set-up.
//
// run_batch() forks worker processes after the set-up (planes, ai_init, the
// RAM map, make_param), so that they share its pages, and hands them the
// pictures one at a time from a common queue: a worker asks for the next
// one when it has sent back the last.  Results come back to the parent in
// input order.  A picture that cannot be read fails alone, as does a path
// that is not a regular file (refused without blocking on a FIFO) and a
// picture that runs out of memory; a worker that dies fails the picture it
// held, and a new worker is forked for the rest.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "model/layer_table.h"

namespace kvra {

struct BatchConfig {
  int jobs = 1;               // worker processes (at most one per picture)
  float conf = 0.3f;          // score threshold of the boxes
  bool boxes = false;         // print and outline the boxes as well as the cells
  bool cells = true;          // print and outline the cells
  bool draw_cells = true;     // outline them (only with cells)
  bool fit = false;           // the whole picture scaled into the input (app/detect/fit.h)
  bool text = true;           // produce the lines a single run prints
  std::string output_dir;     // where outlined copies go; empty: none
  bool keep_tensor = false;   // send the output tensor back too (tests)
  // Workers send what the emulator prints to standard error, not output
  // (when standard output carries the records).
  bool worker_output_to_stderr = false;
  // Called in the worker before each picture, with its input index.
  std::function<void(int index)> before_picture;
  // Called in the parent each time a picture is finished, in any order.
  std::function<void(int done)> on_progress;
  // Asked in the parent after each result the sink took: false stops the
  // run there (the workers are ended with SIGTERM, and the pictures not yet
  // passed to the sink never are).
  std::function<bool()> keep_going;
};

struct PictureResult {
  bool failed = false;
  std::string record;          // the JSON record, one line without newline
  std::string text;            // the lines a single run prints from "Load" on
  std::string messages;        // lines for standard error
  std::vector<int8_t> tensor;  // the output tensor, with keep_tensor
};

// Receives each picture's result in the parent, in input order.
using ResultSink = std::function<void(int index, const PictureResult& result)>;

// Runs every path and returns how many failed.  Standard output and error
// are flushed before the workers start; the workers write nothing there
// themselves but what the emulator prints.
int run_batch(const std::vector<std::string>& paths, const BatchConfig& config,
              const ResultSink& sink);

// One picture in this process, from cleared planes and input tensor.
PictureResult run_picture(const std::string& path, const BatchConfig& config);

// Where --output-dir saves a picture: DIR/<name without extension>.bmp.
std::string output_path(const std::string& dir, const std::string& picture);

// The network pass on the input tensor, timed; returns the microseconds
// in the hardware timer's 32-bit arithmetic.
int timed_pass(int width, int height);

// "Time : <ms>.<µs>ms" for an elapsed time in microseconds.
void print_time_line(std::FILE* out, int elapsed_us);

// The number of CPUs this process may run on.
int usable_cores();

// The set-up every pass needs: the planes, the emulator, the RAM map and
// the network's parameters, its maps laid out as `layout` says (every map
// kept for a dump of them all; otherwise shared regions, a sixteenth of the
// pages).  False, after a line on standard error (or the
// emulator's own message), when memory cannot be had.
bool set_up_network(MapLayout layout = MapLayout::kShared);

}  // namespace kvra
