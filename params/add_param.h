// Parameter blocks of the elementwise add, swapped add and subtract layers.
//
// Each builder turns a three-byte add table (s0, s1, s2: the shifts of the
// two operands and of the result) into one 768-byte block for a single
// one-tap run: the first operand arrives through Line_buf1 and the identity
// weights, the second through the addend line, and the block's output and
// addend multipliers weight the two.
#pragma once

#include <cstdint>

// para[0] must point at a writable 768-byte block.  hi and lo are the clamps,
// stored as their low eight bits.
void make_add_param(const uint8_t* param, int8_t** para, int hi, int lo);
// As make_add_param with the two operands' shifts exchanged.
void make_add_swap_param(const uint8_t* param, int8_t** para, int hi, int lo);
// First operand minus the second.  The addend multiplier is stored as the
// two's-complement byte of a negative value, which the run engine reads as
// unsigned; no accelerator path runs this block.
void make_sub_param(const uint8_t* param, int8_t** para, int hi, int lo);
