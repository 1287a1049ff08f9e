// The fixed areas of the accelerator RAM.  set_ram_map() derives each area
// from the previous one, starting at ai_ram_pt, after ai_init().
#pragma once

#include <cstdint>

extern int8_t* ai_x;          // input picture tensor
extern int8_t* ai_y;          // network output tensor, 3549 cells of 85 bytes
extern int8_t* ai_input;      // staging area of the dense-layer driver
extern int8_t* ai_add;        // staging area of the dense-layer driver (addend)
extern int8_t* ai_output;     // staging area of the dense-layer driver (output)
extern int8_t* ai_lut;        // a 256-byte table area
extern int8_t* zorv_tmp;      // scratch of drivers and host twins
extern int8_t* ai_tmp_param;  // one parameter block built on the fly
extern int8_t* ai_param;      // base of the network's memory plan

namespace kvra {
constexpr long kAiYOffset = 0xC0000;
constexpr long kInputAreaBytes = 0xC0000;  // ai_x up to ai_y
constexpr long kZorvTmpBytes = 0x4000000;
constexpr int kTensorRowStride = 0x8000;   // row stride of input and output tensors
}  // namespace kvra

void set_ram_map();
