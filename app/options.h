// The command line of `models`: options first, then the picture's path.
//
//   models [--boxes] [--conf <t>] [--help] [--] picture.bmp
#pragma once

namespace kvra {

struct Options {
  const char* path = nullptr;  // the picture, an element of argv
  bool boxes = false;          // decode, print and draw boxes as well
  float conf = 0.3f;           // score threshold of the boxes
  char error[160] = "";        // why a usage error is one, or empty
};

enum class ParseResult {
  kRun,         // run on options->path
  kHelp,        // print the help text and stop
  kUsageError,  // print the usage line and stop
};

// Reads argv[1] to argv[argc - 1] into *options.  "--conf" takes a number
// from 0 to 1 and implies "--boxes"; "--" ends the options.  Exactly one
// path must follow the options.  On a usage error that involves an option,
// options->error says what was wrong.
ParseResult parse_options(int argc, char** argv, Options* options);

// The usage line of every usage error, without its newline.
constexpr const char* kUsageLine = "Usege : models xxx.bmp";

// The text that --help prints.
const char* help_text();

}  // namespace kvra
