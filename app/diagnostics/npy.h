// NumPy .npy files of int8 arrays, written without any library: a magic
// string, a version, a header that is a Python dict literal, then the bytes
// in C order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace kvra {

// Writes the .npy header of an int8 array of the given shape (at most four
// dimensions).  The data, shape[0] * shape[1] * ... bytes, follows it.
// False when the stream fails.
bool write_npy_header(std::FILE* file, std::span<const long> shape);

// The same for another element type: `descr` is numpy's, e.g. "<f4".
bool write_npy_header(std::FILE* file, std::span<const long> shape, const char* descr);

// Writes a float32 array (any number of dimensions up to eight) to `path`.
// False, with the reason in *error, when the file cannot be written.
bool write_float_npy(const std::string& path, std::span<const long> shape,
                     const float* values, std::string* error);

// Reads a float32 array in C order (descr '<f4', version 1 to 3) from
// `path`.  False, with one line in *error, when the file cannot be read,
// is not such an array, or its data is not exactly as long as its shape.
bool read_float_npy(const std::string& path, std::vector<long>* shape,
                    std::vector<float>* values, std::string* error);

}  // namespace kvra
