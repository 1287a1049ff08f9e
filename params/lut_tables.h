// Activation lookup tables for the accelerator's table stage.
//
// Every table has 256 signed entries; entry i serves the input whose
// two's-complement byte is i (0..127 for the inputs 0..127, 128..255 for
// -128..-1).  `lut` is the address of the variable that holds the table's
// address: the builders write the 256 bytes at *lut and leave *lut alone.
// `param` holds the layer's quantisation bytes; a scale exponent p means one
// input unit is worth 2^(p - 7).
//
// The floating-point steps are fixed to the precision the tables were made
// with (single or double per step), so the tables come out bit for bit.
#pragma once

#include <cstdint>

// max(v, 0); param is not read and may be null.
void make_relu_lut(const uint8_t* param, int8_t** lut);
// 128 * sigmoid(v * s), rounded, 128 stored as 127 (output scale 1/128).
void make_sigmoid_lut(const uint8_t* param, int8_t** lut);
// v * sigmoid(v * s), rounded down after adding a half (input's scale).
void make_silu_lut(const uint8_t* param, int8_t** lut);
// v * sigmoid(1.702 * v * s), the sigmoid form of GELU (input's scale).
void make_gelu_lut(const uint8_t* param, int8_t** lut);
// param[0..3] = a, b, c, d: negative inputs get the slope a*c / 2^(7 + b);
// then every entry is shifted right by d and saturated.
void make_prelu_lut(const uint8_t* param, int8_t** lut);
// param[0] = d: negative inputs get round(128 * slope) / 128 (floored); then
// every entry is shifted right by d and saturated.
void make_leakyrelu_lut(const uint8_t* param, int8_t** lut, float slope);
// v clamped to lo..hi, the lower bound tested first; stored as low 8 bits.
void make_clip_lut(int8_t** lut, int hi, int lo);
// floor(127 * exp(2^p * (v - 127) / 128)), for inputs shifted so that the row
// maximum sits at 127.
void make_softmax_lut(const uint8_t* param, int8_t** lut);
