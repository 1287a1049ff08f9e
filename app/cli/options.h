// The command line of `models`, parsed with CLI11.
//
//   models [options] picture.bmp        (options before or after the path)
//   models [options] PICTURE... | --list FILE   (many pictures, one set-up)
//
// Adding an option takes two steps: a field in `Options` below, and one
// registration line in `register_options` (app/cli/options.cpp), which also puts
// it in the --help text.
#pragma once

#include <string>
#include <vector>

namespace kvra {

struct Options {
  std::string path;                    // the picture of a single run
  std::vector<std::string> paths;      // every picture on the command line
  std::string list;                    // --list: a file of paths, "-" for standard input
  int jobs = 0;                        // --jobs: workers (0: the usable cores)
  std::string json;                    // --json: records file, "-" for standard output
  std::string output_dir;              // --output-dir: outlined copies go here
  bool batch = false;                  // several pictures or a batch option: run_command()
  bool boxes = false;                  // decode, print and draw boxes as well
  float conf = 0.3f;                   // score threshold of the boxes
  std::string output = "out_kvra.bmp"; // where the outlined picture goes
  bool no_cells = false;               // leave out the cell lines
  bool cells = false;                  // --cells: draw the cells even with --boxes
  bool fit = false;                    // --fit: the whole picture scaled into the input
  bool version = false;                // --version: print the version line and stop
  std::string dump;                    // --dump DIR: the pass's maps as .npy files
  bool check = false;                  // every layer against its host twin
  bool profile = false;                // every layer's runs, transfers and time
  std::string network;                 // --network OUT: a compiled network folder
  std::string input_tensor;            // --input-tensor IN.npy (float32)
  std::string output_tensor;           // --output-tensor RESULT.npy (RESULT_1.npy, ...)
  std::string error;                   // why a usage error is one
};

enum class ParseResult {
  kRun,         // run on options->path
  kHelp,        // print the help text and stop
  kVersion,     // print the version line and stop
  kUsageError,  // print the usage line and options->error, and stop
};

// Reads argv[1] to argv[argc - 1] into *options, starting from the defaults.
// "--conf" takes a number from 0 to 1 and implies "--boxes"; "--" ends the
// options.  One path and none of --list, --jobs, --json and --output-dir
// is a single run on options->path; anything else sets options->batch
// (and then --output, naming one file, is a usage error).  On a usage error
// options->error
// holds one line (without its newline) saying what was wrong.
ParseResult parse_options(int argc, const char* const* argv, Options* options);

// The usage line of every usage error, without its newline.
constexpr const char* kUsageLine = "Usege : models xxx.bmp";

// The text that --help prints.
std::string help_text();

// The line that --version prints, without its newline: "models <version>".
std::string version_line();

// The hint after a usage error's line on standard error.
constexpr const char* kUsageHint = "try 'models --help'";

}  // namespace kvra
