// libFuzzer target for the PNG reader (libpng under it), through the
// shared picture-load check.  Any other format's bytes are read too (the
// signature picks the decoder), so the seeds steer the search to PNG.

#include <cstddef>
#include <cstdint>

#include "tests/fuzz/picture_load_check.h"

namespace {

void fuzz_load_png_one(const uint8_t* data, size_t size) {
  kvra_fuzz::check_picture_load(data, size);
}

}  // namespace

#ifndef KVRA_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_load_png_one(data, size);
  return 0;
}
#endif
