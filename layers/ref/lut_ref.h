// Host twins of the table activations.
#pragma once

#include <cstdint>

// 128 * sigmoid(v * 2^p / 128) for every element, p = param[0], computed in
// floating point and truncated toward zero (the table built for the
// accelerator rounds to nearest instead, so the two can differ by one);
// saturated at 127.  Source and destination share shape and stride.
void cpu_sigmoid(int8_t* dst, const int8_t* src, int* width, int* height,
                 const int8_t* param, int channels, int stride);

// Every element v becomes (*lut)[v mod 256], the accelerator's table
// indexing.  Source and destination share shape and stride.
void cpu_lut(int8_t* dst, const int8_t* src, int* width, int* height,
             int8_t** lut, int channels, int stride);
