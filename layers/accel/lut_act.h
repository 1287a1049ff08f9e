// Table activations on the accelerator.
//
// Every value passes unchanged through a one-tap identity run and is replaced
// by its entry of a 256-entry table in the run's table stage.  The table the
// caller passes decides the function: a sigmoid table, or any other table of
// the activation builders.
#pragma once

#include <cstdint>

// dst = table[src] for every element, table = *lut (16-byte aligned, entry i
// for the input whose two's-complement byte is i).  Both maps share the shape
// (*width x *height, `channels`) and the row stride `stride`; the sizes are
// only read.
void zorv_sigmoid(int8_t* dst, const int8_t* src, int* width, int* height,
                  int8_t** lut, int channels, int stride);

// Identical to zorv_sigmoid; the name says that the table is a general one.
void zorv_lut(int8_t* dst, const int8_t* src, int* width, int* height,
              int8_t** lut, int channels, int stride);
