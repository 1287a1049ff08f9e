#include "app/cli/standard_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kvra {
namespace {

int first_error = 0;

}  // namespace

void flush_standard_output() {
  if (std::fflush(stdout) != 0 && first_error == 0) first_error = errno != 0 ? errno : EIO;
}

int finish_standard_output(int status) {
  flush_standard_output();
  if (first_error == 0 && std::ferror(stdout)) first_error = EIO;
  if (first_error == 0) return status;
  std::fprintf(stderr, "models: cannot write to standard output: %s\n",
               std::strerror(first_error));
  return status == 0 ? 1 : status;
}

}  // namespace kvra
