// Parameter blocks of the accelerator's average pooling.
#pragma once

#include <cstdint>

// Fills 1 block (kernel 1, 2 or 3), 4 blocks (kernel 5) or 9 blocks
// (kernel 7) of para, each already pointing at 768 writable bytes.  Every
// weight set is 64 on the diagonal of its tap, so a run sums the values under
// its taps; the accumulator multiplier 256/K^2 turns the sum into an average.
// out_mult and add_mult are the output and addend multipliers, hi and lo the
// clamps of the last run of a window.  Other kernel sizes clear block 0 only.
void make_avgpool2d_param(int8_t** para, int kernel, int out_mult, int add_mult,
                          int hi, int lo);
