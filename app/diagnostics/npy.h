// NumPy .npy files of int8 arrays, written without any library: a magic
// string, a version, a header that is a Python dict literal, then the bytes
// in C order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

namespace kvra {

// Writes the .npy header of an int8 array of the given shape (at most four
// dimensions).  The data, shape[0] * shape[1] * ... bytes, follows it.
// False when the stream fails.
bool write_npy_header(std::FILE* file, std::span<const long> shape);

}  // namespace kvra
