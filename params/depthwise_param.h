// Depthwise convolution parameter sets: every channel's own k x k kernel as a
// diagonal weight matrix per tap, one 768-byte block per run.
#pragma once

#include <cstdint>

// Fills the G*P blocks that `para` points at (G = ceil(out_channels/8); P = 1
// for k = 1, 2, 3, 4 for k = 5, 9 for k = 7; group g, piece s is
// para[g*P + s]) from the weight table `param`.  Output channel m reads input
// channel m mod `in_channels`.  `out_mult` is every block's out_scale,
// `add_mult` the add_scale of each group's first block, `hi` and `lo` the
// clamps of each group's last block (all stored as their low eight bits).
// An unknown kernel size, or an `in_channels` below 1, writes nothing.
void make_depthwiseconv2d_param(const uint8_t* param, int8_t** para, int kernel,
                                int in_channels, int out_channels, int out_mult,
                                int add_mult, int hi, int lo);
