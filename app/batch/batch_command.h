// The program's flow for many pictures (see app/batch/batch.h):
//
//   models [options] PICTURE... [--list FILE] [--jobs N] [--json FILE] [--output-dir DIR]
//
// Standard output receives the banner and, per picture in input order, the
// lines a single run prints ("Load", "Time", cells, boxes, "Save" with
// --output-dir), unless the JSON records go there ("--json -").  Messages go
// to standard error, and so does the progress line of a run that lasts
// longer than a second, when standard error is a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/cli/options.h"

namespace kvra {

// Runs the command's pictures and returns the exit status: 0 if every
// picture was processed, 1 if any failed or the records file could not be
// written.  What standard output lost is left to finish_standard_output()
// (app/cli/standard_output.h), which the caller applies to the status.
int run_command(const Options& options);

// The longest line of a list: a path has fewer bytes (PATH_MAX with its
// terminating NUL), and a carriage return may follow it.
constexpr std::size_t kMaxListLine = 4096;

// A list of paths, one a line, taken piece by piece as it is read: empty
// lines are skipped and a line's trailing carriage return is dropped; a
// line longer than kMaxListLine bytes, or one holding a NUL byte, stops the
// reading with error() naming the line ("line 3 holds a NUL byte").
class ListReader {
 public:
  explicit ListReader(std::vector<std::string>* paths);
  // Appends the paths of the lines that `data` completes; false once refused.
  bool feed(const char* data, std::size_t size);
  // The last line, if the list does not end with a newline.
  bool finish();
  const std::string& error() const { return error_; }

 private:
  std::vector<std::string>* paths_;
  std::string line_;
  long number_ = 0;  // lines ended so far
  std::string error_;
  void end_line();
  bool refuse(const std::string& what);
};

// Appends the paths listed in `text` as ListReader does; false if a line
// was refused (the paths before it are appended).
bool append_listed_paths(const std::string& text, std::vector<std::string>* paths);

}  // namespace kvra
