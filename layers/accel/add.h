// Elementwise addition of two feature maps on the accelerator.
//
// One one-tap run per row and channel group: the first operand goes through
// the block's identity weights (Line_buf1), the second through the addend
// stage (Line_add).  The block (make_add_param and its siblings) carries the
// operands' scales, the saturation and the final clamps, so the driver does
// no arithmetic of its own.
#pragma once

#include <cstdint>

// dst = block(src, src2) for every element.  All three maps share the shape
// (*width x *height, `channels`) and the row stride `stride`; the sizes are
// only read.  para[0] is the layer's 768-byte add block.
void zorv_add_clip(int8_t* dst, const int8_t* src, const int8_t* src2,
                   int* width, int* height, int8_t** para, int channels,
                   int stride);

// The same operation under the name the network graph uses.
void zorv_add(int8_t* dst, const int8_t* src, const int8_t* src2, int* width,
              int* height, int8_t** para, int channels, int stride);
