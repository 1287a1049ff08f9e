// Runs the built program in a test's folder and collects what it did.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "tests/app/picture/bmp_util.h"

namespace bmptest {

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// `arguments` go to the shell as they are (quote paths yourself); standard
// input comes from `input`.  `setup` is shell text run first in the same
// shell, ending in "&&" (a ulimit, say); standard output goes to `out`, a
// file of the folder unless it starts with /.
inline ProgramRun run_models(const TempDir& dir, const std::string& arguments,
                             const std::string& input = "/dev/null",
                             const std::string& setup = "",
                             const std::string& out = "stdout.txt") {
  const std::string command = "cd '" + dir.path() + "' && " + setup + " '" KVRA_BINARY_DIR
                              "/models' " + arguments + " < '" + input + "' > " + out +
                              " 2> stderr.txt";
  const int raw = std::system(command.c_str());
  ProgramRun r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;  // -1: killed by a signal
  const Bytes stdout_bytes = read_file(dir.file("stdout.txt"));
  const Bytes stderr_bytes = read_file(dir.file("stderr.txt"));
  r.out.assign(stdout_bytes.begin(), stdout_bytes.end());
  r.err.assign(stderr_bytes.begin(), stderr_bytes.end());
  return r;
}

// Standard error without the closing line of a run of many pictures
// ("models: 2 pictures: 1 done, 1 failed, 0.1 s"), wherever it stands: a
// write error found as the program exits comes after it.
inline std::string without_summary(const std::string& err) {
  std::string kept;
  std::size_t at = 0;
  while (at < err.size()) {
    std::size_t end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string line = err.substr(at, end - at);
    const bool summary = line.rfind("models: ", 0) == 0 && line.find(" done, ") != std::string::npos &&
                         line.find(" failed, ") != std::string::npos;
    if (!summary) kept += line;
    at = end;
  }
  return kept;
}

}  // namespace bmptest
