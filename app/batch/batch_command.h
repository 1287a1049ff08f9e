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

#include <string>
#include <vector>

#include "app/cli/options.h"

namespace kvra {

// Runs the command's pictures and returns the exit status: 0 if every
// picture was processed, 1 if any failed or the records file could not be
// written.  What standard output lost is left to finish_standard_output()
// (app/cli/standard_output.h), which the caller applies to the status.
int run_command(const Options& options);

// Appends the paths listed in `text`, one a line; empty lines are skipped
// and a line's trailing carriage return is dropped.
void append_listed_paths(const std::string& text, std::vector<std::string>* paths);

}  // namespace kvra
