// The check that the picture-reader fuzz targets share: any bytes, decoded
// from memory into the picture planes and into a whole picture.  Neither
// load may crash, touch memory outside its own, or report a size it did not
// keep; a refusal leaves no size and no picture.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "app/picture/picture.h"

namespace kvra_fuzz {

inline void check_picture_load(const uint8_t* data, size_t size) {
  static const bool planes = allocate_planes();
  if (!planes) return;
  int width = -1;
  int height = -1;
  // Messages off: they would only slow the search down.
  const int result = kvra::load_picture_memory(data, size, "fuzz", &width, &height, nullptr);
  if (width < 0 || width > kPlaneSide || height < 0 || height > kPlaneSide) __builtin_trap();
  if (result == 0 && (width != 0 || height != 0)) __builtin_trap();
  if (result == 1 && (width == 0 || height == 0)) __builtin_trap();

  kvra::Picture picture;
  const bool whole = kvra::load_whole_picture_memory(data, size, "fuzz", &picture, nullptr);
  const std::size_t samples = static_cast<std::size_t>(picture.width) * picture.height;
  if (picture.r.size() != samples || picture.g.size() != samples || picture.b.size() != samples)
    __builtin_trap();
  if (whole != (samples > 0)) __builtin_trap();
  if (samples > static_cast<std::size_t>(kvra::kMaxPicturePixels)) __builtin_trap();
  // What the planes keep is the whole picture's bottom-left corner, pixel
  // for pixel (a BMP past the picture limits is only refused as a whole).
  if (!whole) return;
  if (result != 1 || width != std::min(picture.width, kPlaneSide) ||
      height != std::min(picture.height, kPlaneSide))
    __builtin_trap();
  for (int up = 0; up < height; ++up) {
    const std::size_t row = static_cast<std::size_t>(picture.height - 1 - up) * picture.width;
    const std::size_t plane_row = static_cast<std::size_t>(up) * kPlaneSide;
    if (std::memcmp(imgpt_r + plane_row, picture.r.data() + row, width) != 0 ||
        std::memcmp(imgpt_g + plane_row, picture.g.data() + row, width) != 0 ||
        std::memcmp(imgpt_b + plane_row, picture.b.data() + row, width) != 0)
      __builtin_trap();
  }
}

}  // namespace kvra_fuzz
