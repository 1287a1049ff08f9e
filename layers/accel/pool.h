// Pooling and resampling drivers.
//
// zorv_maxpool2d and zorv_upsample run on the accelerator; zorv_pixelshuffle
// rearranges channels into space on the host through cpu_pixelshuffle.  All
// three overwrite *width and *height with the output size before computing.
#pragma once

#include <cstdint>

// K x K maximum pooling with stride `step` and `pad` pixels of -128 on every
// side, for K = 1, 2, 3, 5, 9 and 13.  Output size (W + 2p - K) / s + 1 by
// (H + 2p - K) / s + 1.  Input rows stream through a ring of line-memory
// banks; windows wider than 3 are built from several 3x3 and 2x2 runs whose
// partial maximum travels between two result banks.  `param` is ignored.
// Any other K, or a stride outside 1..15, stores the size (0 x 0 for a
// stride below 1) and computes nothing.
// Rows: W + 2p + 12 must stay within a 512-slot bank (the run is W + 2p + 2
// wide), and p within 0..15 (the transfer's padding field).
void zorv_maxpool2d(int8_t* dst, const int8_t* src, int* width, int* height,
                    int8_t** param, int kernel, int channels, int step, int pad,
                    int src_stride, int dst_stride);

// Nearest-neighbour enlargement by `factor` (1 to 15) in both directions: the
// line transfer repeats every pixel, one copy run makes the row, and the row
// is read out `factor` times.  `reserved` is ignored.  A factor outside 1..15
// stores f*W and f*H and computes nothing.
void zorv_upsample(int8_t* dst, const int8_t* src, int* width, int* height,
                   int channels, int factor, int reserved, int src_stride,
                   int dst_stride);

// Channels into space: calls cpu_pixelshuffle with the same arguments.
void zorv_pixelshuffle(int8_t* dst, const int8_t* src, int* width, int* height,
                       int channels, int factor, int src_stride,
                       int dst_stride);
