// The convolution layer path's AVX-512 kernels compiled a second time
// through SIMDe (conv2d_avx512_simde.cpp), which implements the AVX-512 and
// VNNI intrinsics on whatever the CPU has: the same source, so that its
// logic is tested on machines without AVX-512.
#pragma once

#include "layers/direct/conv2d_direct_kernels.h"

namespace conv_test {

// The kernels, or null when the build found no SIMDe headers.
const kvra::accel::conv_kernels::ConvKernels* simde_avx512_kernels();

}  // namespace conv_test
