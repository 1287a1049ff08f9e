// See conv2d_avx512_simde.h.  SIMDe's native aliases map the intrinsics'
// names onto its own functions; the kernels land in a namespace of their
// own, beside the library's native ones.
#include "tests/layers/conv_path/conv2d_avx512_simde.h"

#if __has_include(<simde/x86/avx512.h>)

#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx512.h>

#define KVRA_CONV512_SIMDE 1
#define KVRA_CONV512 1
#define KVRA_CONV512_TARGET
#define KVRA_CONV512_NS avx512_simde
#define KVRA_CONV512_TABLE kAvx512SimdeKernels
#include "layers/direct/conv2d_direct_avx512.cpp"

namespace conv_test {
const kvra::accel::conv_kernels::ConvKernels* simde_avx512_kernels() {
  return &kvra::accel::conv_kernels::kAvx512SimdeKernels;
}
}  // namespace conv_test

#else

namespace conv_test {
const kvra::accel::conv_kernels::ConvKernels* simde_avx512_kernels() { return nullptr; }
}  // namespace conv_test

#endif
