// Writing to a file descriptor whole.
#pragma once

#include <cstddef>

namespace kvra {

// Writes all `count` bytes, going on after interruptions and short writes.
// Returns false (errno set) when the descriptor refuses them.
bool write_all(int fd, const void* data, std::size_t count);

}  // namespace kvra
