// The AVX-512 convolution kernels through SIMDe, for this program too.
#include "tests/layers/conv_path/conv2d_avx512_simde.cpp"
