/*
 * Copies picture samples from the byte planes into the network's input tensor at ai_x, three
 * interleaved bytes per pixel. A fill writes just width x height pixels, so the tensor is cleared
 * first when a smaller picture must not leave old samples around it. Mirroring changes the planes
 * themselves, so main mirrors once before a top-down fill and again before saving.
 */
#include "app/input_tensor.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "app/image.h"
#include "emu/ram_map.h"

// Rows are swapped in pairs from the outside in: with height 5, rows 0 and 4 and then 1 and 3
// change places, and row 2 stays. A second call with the same size restores the planes.
void mirror_planes(int width, int height) {
  for (int y = 0; y < height / 2; ++y) {
    const int top = y * kPlaneSide;
    const int bottom = (height - 1 - y) * kPlaneSide;
    for (int x = 0; x < width; ++x) {
      std::swap(imgpt_r[top + x], imgpt_r[bottom + x]);
      std::swap(imgpt_g[top + x], imgpt_g[bottom + x]);
      std::swap(imgpt_b[top + x], imgpt_b[bottom + x]);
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
    int8_t* row = ai_x + y * row_stride;
    const int plane_row = (bottom_up ? height - 1 - y : y) * kPlaneSide;
    for (int x = 0; x < width; ++x) {
      const int i = plane_row + x;
      // The shift is unsigned: samples 0 to 255 become 0 to 127.
      row[3 * x] = static_cast<int8_t>(imgpt_r[i] >> 1);
      row[3 * x + 1] = static_cast<int8_t>(imgpt_g[i] >> 1);
      row[3 * x + 2] = static_cast<int8_t>(imgpt_b[i] >> 1);
    }
  }
}

}  // namespace

void fill_input_tensor(int width, int height, int row_stride) {
  fill_rows(width, height, row_stride, false);
}

// Gives the tensor that mirror_planes and then fill_input_tensor would give, but leaves the planes
// as they are: with height 4, tensor row 0 takes plane row 3.
void fill_input_tensor_bottom_up(int width, int height, int row_stride) {
  fill_rows(width, height, row_stride, true);
}

void note_network_view(const char* path, int64_t width, int64_t height, std::FILE* out) {
  if (width <= kNetworkSide && height <= kNetworkSide) return;
  // The planes keep at most 512 rows, counted from the picture's bottom: for height 600, first_row
  // is 88 and last_row is 88 + 416 - 1 = 503.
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
