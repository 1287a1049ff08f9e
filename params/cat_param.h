// Parameter blocks of the channel concatenation.
#pragma once

#include <cstdint>

// param: s0, s1 (right shifts of the first and second input) and e (both
// inputs are scaled by 2^(7 - e)).  para[0] and para[1] point at the 768-byte
// blocks of the first and second input.  Only the one-tap weights and the
// requantisation bytes are written; the bias bytes and the rest of each block
// keep their content.  hi and lo are ignored: the clamps are always the full
// int8 range.
void make_cat_param(const uint8_t* param, int8_t** para, int hi, int lo);
