// Concatenation of two feature maps, each rescaled by its own power of two.
#pragma once

#include <cstdint>

// mode 1 joins along the channels: both inputs are *width x *height (c1 and
// c2 channels), the output has c1 + c2 channels and the sizes stay as they
// are; w1, h1, w2, h2 are ignored.  Any other mode joins along the width:
// both inputs have c1 channels and *height rows, widths w1 and w2, and
// *width becomes w1 + w2 (c2, h1, h2 ignored).  All maps use row stride
// `stride`.
//
// para[0] and para[1] are the blocks of make_cat_param for the first and the
// second input.  When the channel groups line up (mode 1, c1 a multiple of
// 8, c2 at least 8) every line goes through one requantising copy run on the
// accelerator, which rounds its shifts half up.  Every other case runs
// cpu_cat on the host with the parameter bytes read back from the blocks;
// cpu_cat's shifts round toward minus infinity, so the two paths can differ
// by one.
void zorv_cat(int8_t* dst, const int8_t* src0, const int8_t* src1, int* width,
              int* height, int8_t** para, int c1, int w1, int h1, int c2,
              int w2, int h2, int mode, int stride);
