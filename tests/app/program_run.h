// Runs the built program in a test's folder and collects what it did.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "tests/app/bmp_util.h"

namespace bmptest {

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// `arguments` go to the shell as they are (quote paths yourself); standard
// input comes from `input`.
inline ProgramRun run_models(const TempDir& dir, const std::string& arguments,
                             const std::string& input = "/dev/null") {
  const std::string command = "cd '" + dir.path() + "' && '" KVRA_BINARY_DIR "/models' " +
                              arguments + " < '" + input + "' > stdout.txt 2> stderr.txt";
  const int raw = std::system(command.c_str());
  ProgramRun r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  const Bytes out = read_file(dir.file("stdout.txt"));
  const Bytes err = read_file(dir.file("stderr.txt"));
  r.out.assign(out.begin(), out.end());
  r.err.assign(err.begin(), err.end());
  return r;
}

}  // namespace bmptest
