#include "app/input_tensor.h"

#include <cstring>
#include <utility>

#include "app/image.h"
#include "emu/ram_map.h"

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

void fill_input_tensor(int width, int height, int row_stride) {
  for (int y = 0; y < height; ++y) {
    int8_t* row = ai_x + y * row_stride;
    for (int x = 0; x < width; ++x) {
      const int i = y * kPlaneSide + x;
      // The shift is unsigned: samples 0 to 255 become 0 to 127.
      row[3 * x] = static_cast<int8_t>(imgpt_r[i] >> 1);
      row[3 * x + 1] = static_cast<int8_t>(imgpt_g[i] >> 1);
      row[3 * x + 2] = static_cast<int8_t>(imgpt_b[i] >> 1);
    }
  }
}
