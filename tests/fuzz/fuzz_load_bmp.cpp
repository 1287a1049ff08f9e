// libFuzzer target for the BMP reader: any bytes, decoded from memory into
// the picture planes.  The decoder must neither crash nor touch memory
// outside the file image, its tables and the planes.

#include <cstddef>
#include <cstdint>

#include "app/picture/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool planes = allocate_planes();
  if (!planes) return 0;
  int width = -1;
  int height = -1;
  // Messages off: they would only slow the search down.
  const int result = load_bmp_memory(data, size, "fuzz", &width, &height, nullptr);
  if (width < 0 || width > kPlaneSide || height < 0 || height > kPlaneSide) __builtin_trap();
  if (result == 0 && (width != 0 || height != 0)) __builtin_trap();
  return 0;
}
