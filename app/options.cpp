/*
 * Turns the command line into an Options value in one pass from left to right. Options are read
 * until the first argument that is not one, or until "--"; exactly one argument, the path, must
 * then remain. Helpers check the threshold and build the error line, and the first problem met
 * ends the parse.
 */
#include "app/options.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kvra {
namespace {

bool is(const char* arg, const char* name) { return std::strcmp(arg, name) == 0; }

// A threshold is a whole argument that reads as a finite number in [0, 1].
bool parse_threshold(const char* text, float* value) {
  // strtod would skip a leading blank, and it reads an empty text as 0 with nothing left over, so
  // both are refused before it runs.
  if (text[0] == '\0' || text[0] == ' ' || text[0] == '\t') return false;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // The whole text must be used up, so "0.3x" fails at the x. strtod also accepts "nan", which
  // passes both range comparisons and needs the finite test.
  if (*end != '\0' || !std::isfinite(v) || v < 0.0 || v > 1.0) return false;
  *value = static_cast<float>(v);
  return true;
}

// A null arg leaves out the quoted part; with "unknown option" and "-x" the line reads: models:
// unknown option '-x'.
ParseResult usage_error(Options* options, const char* what, const char* arg) {
  std::snprintf(options->error, sizeof options->error, "models: %s%s%s%s", what,
                arg ? " '" : "", arg ? arg : "", arg ? "'" : "");
  return ParseResult::kUsageError;
}

}  // namespace

ParseResult parse_options(int argc, char** argv, Options* options) {
  *options = Options{};
  bool any_option = false;
  int i = 1;
  for (; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-' || arg[1] == '\0') break;  // the path ("-" included)
    any_option = true;
    if (is(arg, "--")) {
      ++i;
      break;
    }
    if (is(arg, "--help")) return ParseResult::kHelp;
    if (is(arg, "--boxes")) {
      options->boxes = true;
    } else if (is(arg, "--conf")) {
      if (i + 1 >= argc) return usage_error(options, "--conf needs a threshold", nullptr);
      // The next argument is taken as the value even when it starts with '-', so "--conf -1" is
      // refused as a number and not as an unknown option.
      if (!parse_threshold(argv[i + 1], &options->conf))
        return usage_error(options, "--conf needs a number from 0 to 1, not", argv[i + 1]);
      options->boxes = true;
      ++i;
    } else {
      return usage_error(options, "unknown option", arg);
    }
  }
  // For "models --boxes a.bmp", argc is 3 and i stops at 2, which leaves one path. An option after
  // the path counts as a second one and is named in the last error below.
  const int paths = argc - i;
  if (paths == 1) {
    options->path = argv[i];
    return ParseResult::kRun;
  }
  // The plain wrong argument count has always been just the usage line.
  if (!any_option) return ParseResult::kUsageError;
  if (paths == 0) return usage_error(options, "missing the picture's path", nullptr);
  return usage_error(options, "options go before the picture's path; unexpected", argv[i + 1]);
}

// The defaults and limits in this text are typed in by hand: a change to Options::conf,
// Options::output or kNmsIou needs the same change here.
const char* help_text() {
  return "Usage: models [options] picture.bmp\n"
         "Runs the YOLOX-Nano detector on the top-left 416 x 416 pixels of a BMP\n"
         "picture on the emulated KVRA accelerator, prints the detected cells and\n"
         "writes the picture with them outlined to out_kvra.bmp.\n"
         "\n"
         "Options (before the path):\n"
         "  --boxes     also decode the output into boxes (YOLOX decoding, per-class\n"
         "              non-maximum suppression at IoU 0.45), print one line per box,\n"
         "              best first, and outline them\n"
         "  --conf <t>  score threshold of the boxes, a number from 0 to 1\n"
         "              (default 0.3); implies --boxes\n"
         "  --help      print this text and exit\n"
         "  --          end of options (for a path that starts with '-')\n";
}

}  // namespace kvra
