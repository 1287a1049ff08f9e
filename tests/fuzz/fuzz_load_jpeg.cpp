// libFuzzer target for the JPEG reader (libjpeg-turbo under it), through the
// shared picture-load check.  Any other format's bytes are read too (the
// signature picks the decoder), so the seeds steer the search to JPEG.

#include <cstddef>
#include <cstdint>

#include "tests/fuzz/picture_load_check.h"

namespace {

void fuzz_load_jpeg_one(const uint8_t* data, size_t size) {
  kvra_fuzz::check_picture_load(data, size);
}

}  // namespace

#ifndef KVRA_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_load_jpeg_one(data, size);
  return 0;
}
#endif
