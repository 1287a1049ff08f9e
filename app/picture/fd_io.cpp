/*
 * Loops over write(), moving past the bytes each call took; EINTR repeats the call, and a zero
 * count succeeds without writing.
 */
#include "app/picture/fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace kvra {

bool write_all(int fd, const void* data, std::size_t count) {
  const char* p = static_cast<const char*>(data);
  while (count > 0) {
    const ssize_t n = ::write(fd, p, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace kvra
