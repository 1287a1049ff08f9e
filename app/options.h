// The command line of `models`, parsed with CLI11.
//
//   models [options] picture.bmp        (options before or after the path)
//
// Adding an option takes two steps: a field in `Options` below, and one
// registration line in `register_options` (app/options.cpp), which also puts
// it in the --help text.
#pragma once

#include <string>

namespace kvra {

struct Options {
  std::string path;                    // the picture
  bool boxes = false;                  // decode, print and draw boxes as well
  float conf = 0.3f;                   // score threshold of the boxes
  std::string output = "out_kvra.bmp"; // where the outlined picture goes
  bool no_cells = false;               // leave out the cell lines
  std::string error;                   // why a usage error is one
};

enum class ParseResult {
  kRun,         // run on options->path
  kHelp,        // print the help text and stop
  kUsageError,  // print the usage line and options->error, and stop
};

// Reads argv[1] to argv[argc - 1] into *options, starting from the defaults.
// "--conf" takes a number from 0 to 1 and implies "--boxes"; "--" ends the
// options.  Exactly one path is expected.  On a usage error options->error
// holds one line (without its newline) saying what was wrong.
ParseResult parse_options(int argc, const char* const* argv, Options* options);

// The usage line of every usage error, without its newline.
constexpr const char* kUsageLine = "Usege : models xxx.bmp";

// The text that --help prints.
std::string help_text();

}  // namespace kvra
