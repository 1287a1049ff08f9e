// Transposed convolution parameter sets: the kernel of an input-major weight
// table turned by half a turn into ordinary convolution blocks, which the
// drivers run over a zero-inserted input.
#pragma once

#include <cstdint>

// Fills the Gout*Gin blocks that `para` points at (Gout = ceil(O/8),
// Gin = ceil(I/8); output group og, input group ig is para[og*Gin + ig]) from
// the transposed weight table `param` of a k x k layer, k = 1, 2 or 3.
// `out_mult` is every block's out_scale; `add_mult`, `hi` and `lo` go into the
// block of each output group's last input group (stored as their low eight
// bits).  Any other kernel size leaves the blocks cleared.
void make_convtranspose2d_param(const uint8_t* param, int8_t** para, int kernel,
                                int in_channels, int out_channels, int out_mult,
                                int add_mult, int hi, int lo);
