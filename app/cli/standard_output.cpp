#include "app/cli/standard_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/picture/fd_io.h"

namespace kvra {
namespace {

int first_error = 0;

void keep_error(int error) {
  if (first_error == 0) first_error = error != 0 ? error : EIO;
}

}  // namespace

void reserve_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free descriptor: this one.  It is open the
    // other way round, so that reading standard input or writing standard
    // output and error still fails (EBADF) as it did while closed.
    const int opened = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

void flush_standard_output() {
  if (std::fflush(stdout) != 0) keep_error(errno);
}

bool write_standard_output_whole(const char* data, std::size_t size) {
  flush_standard_output();
  if (write_all(STDOUT_FILENO, data, size)) return true;
  keep_error(errno);
  return false;
}

int report_out_of_memory() {
  static constexpr char kOut[] = "Cannot get memory !\n";
  static constexpr char kErr[] = "models: cannot get memory\n";
  std::fflush(stderr);
  write_standard_output_whole(kOut, sizeof kOut - 1);
  write_all(STDERR_FILENO, kErr, sizeof kErr - 1);
  return finish_standard_output(1);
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
