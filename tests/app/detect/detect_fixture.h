// Shared helpers of the detection tests: an output tensor to fill by hand,
// cleared picture planes, and stdout capture.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "app/detect/detect.h"
#include "app/picture/image.h"
#include "tests/captured_stdout.h"

namespace detect_test {

using kvra_test::stdout_of;

using Cells = std::array<int8_t, kvra::kOutputCells * kvra::kCellBytes>;

// Index of cell (x, y) of grid g (0: 52 x 52, 1: 26 x 26, 2: 13 x 13).
inline int cell_index(int g, int x, int y) {
  const kvra::Grid& grid = kvra::kGrids[g];
  return grid.first_cell + y * grid.side + x;
}

inline int8_t* cell(Cells& cells, int g, int x, int y) {
  return cells.data() + cell_index(g, x, y) * kvra::kCellBytes;
}

class DetectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(allocate_planes());
    clear_planes();
    cells_.fill(0);
  }

  static void clear_planes() {
    std::memset(imgpt_r, 0, kPlaneBytes);
    std::memset(imgpt_g, 0, kPlaneBytes);
    std::memset(imgpt_b, 0, kPlaneBytes);
  }

  static int pixel(int x, int y) { return img_get(x, y); }
  static int rgb(int r, int g, int b) { return (r << 16) | (g << 8) | b; }

  // Pixels of the planes that are not black.
  static int painted_pixels() {
    int n = 0;
    for (int i = 0; i < kPlaneSide * kPlaneSide; ++i)
      n += (imgpt_r[i] | imgpt_g[i] | imgpt_b[i]) != 0;
    return n;
  }

  Cells cells_;
};

}  // namespace detect_test
