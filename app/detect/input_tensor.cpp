/*
 * Carries pixels from the three colour planes into the interleaved bytes the network reads, and
 * reports which part of a large picture that covers. A run that draws on the planes calls
 * mirror_planes() and then fill_input_tensor(); otherwise fill_input_tensor_bottom_up() alone
 * gives the same tensor. Filling writes just width x height pixels, so for a smaller picture
 * clear_input_tensor() must come first, or bytes of an earlier one remain around it.
 */
#include "app/detect/input_tensor.h"

#include <algorithm>
#include <cstring>

#include "app/picture/image.h"
#include "app/picture/pixel_rows.h"
#include "emu/ram_map.h"

void mirror_planes(int width, int height) {
  if (width <= 0) return;
  // The cap keeps the copy within row. Height has no such cap: the caller must keep it within the
  // planes.
  const std::size_t bytes = static_cast<std::size_t>(std::min(width, kPlaneSide));
  uint8_t row[kPlaneSide];
  // An odd middle row stays put: height 5 swaps rows 0 and 4, then 1 and 3.
  for (int y = 0; y < height / 2; ++y) {
    const int top = y * kPlaneSide;
    const int bottom = (height - 1 - y) * kPlaneSide;
    // Whole rows change places by copies, not byte by byte.
    for (uint8_t* plane : {imgpt_r, imgpt_g, imgpt_b}) {
      std::memcpy(row, plane + top, bytes);
      std::memcpy(plane + top, plane + bottom, bytes);
      std::memcpy(plane + bottom, row, bytes);
    }
  }
}

void clear_input_tensor() {
  for (int y = 0; y < kNetworkSide; ++y)
    std::memset(ai_x + y * kvra::kTensorRowStride, 0, 3 * kNetworkSide);
}

namespace {

// Tensor row y takes plane row y, or plane row height - 1 - y.
void fill_rows(int width, int height, int row_stride, bool bottom_up) {
  for (int y = 0; y < height; ++y) {
    const int plane_row = (bottom_up ? height - 1 - y : y) * kPlaneSide;
    kvra::join_halved_rgb_row(imgpt_r + plane_row, imgpt_g + plane_row, imgpt_b + plane_row,
                              width, ai_x + y * row_stride);
  }
}

}  // namespace

void fill_input_tensor(int width, int height, int row_stride) {
  fill_rows(width, height, row_stride, false);
}

void fill_input_tensor_bottom_up(int width, int height, int row_stride) {
  fill_rows(width, height, row_stride, true);
}

void note_network_view(const char* path, int64_t width, int64_t height, std::FILE* out) {
  if (width <= kNetworkSide && height <= kNetworkSide) return;
  // For a 600 x 1000 picture the kept rows are 488 to 999, and the note names columns 0 to 415 and
  // rows 488 to 903.
  const int64_t kept_rows = std::min<int64_t>(height, kPlaneSide);
  const int64_t first_row = height - kept_rows;
  const int64_t last_row = first_row + std::min<int64_t>(kept_rows, kNetworkSide) - 1;
  const int64_t last_column = std::min<int64_t>(width, kNetworkSide) - 1;
  std::fprintf(out,
               "%s: note: the picture is %lld x %lld; the network sees its columns 0 to %lld "
               "and rows %lld to %lld (row 0 at the top)\n",
               path, static_cast<long long>(width), static_cast<long long>(height),
               static_cast<long long>(last_column), static_cast<long long>(first_row),
               static_cast<long long>(last_row));
}
