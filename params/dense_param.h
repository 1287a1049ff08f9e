// Parameter blocks of the dense layer, batch normalisation and layer
// normalisation.
#pragma once

#include <cstdint>

// param: weights w[o][f] at o*Cin + f, Cout biases, then acc_shift,
// acc_scale, bias_shift, bias_scale.  para holds G*T blocks, G = (Cout+7)/8
// output groups by T = (Cin+23)/24 input triples; block T*g + t takes
// features 24t..24t+23 of output group g as three lines of eight lanes
// (taps 5, 0 and 2 of the nine-tap form).  Bytes 592..767 are not written.
void make_linear_param(const uint8_t* param, int8_t** para, int cin, int cout);

// param: gamma[C], beta[C], acc_shift, acc_scale, bias_shift, bias_scale and
// four bytes for the host reference only.  One one-tap block per eight
// channels: gamma on the weight diagonal, beta as the bias.
void make_batchnorm2d_param(const uint8_t* param, int8_t** para, int channels);

// param: gamma[N], beta[N], then the gamma, beta and output exponents.
// para[0] is a table rather than a weight block: N pixels of eight equal
// lanes of rescaled gamma, from pixel e = N rounded up to even N pixels of
// rescaled beta, then the output exponent and the gamma rescaling shift d at
// bytes 16e and 16e + 1.  The area must hold max(768, 16e + 2) bytes.
void make_layernorm_param(const uint8_t* param, int8_t** para, int elements);
