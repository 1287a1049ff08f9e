// --fit: the whole picture scaled into the network's input, as the network
// was trained, and what the network finds mapped back onto the picture.
//
// The rule, for a picture of W x H pixels:
//   scale s = 416 / max(W, H); the scaled picture is w x h pixels with
//   w = max(1, floor(W * s)) and h = max(1, floor(H * s)) (the longer side
//   becomes 416 exactly; a picture smaller than 416 x 416 is scaled up).
//   It lies at the input's top-left corner; the rest of the 416 x 416 input
//   is grey 114 in every channel.
//   Scaled pixel (x, y) is bilinear between the four picture pixels around
//   the point (sx, sy) = ((x + 0.5) * W / w - 0.5, (y + 0.5) * H / h - 0.5),
//   each coordinate clamped to [0, W - 1] and [0, H - 1] (pixel centres
//   aligned, as OpenCV's INTER_LINEAR resize and the YOLOX training code do;
//   no smoothing before a reduction).  The fractions of sx and sy are
//   rounded to 1/2048 and the sum to the nearest level:
//     v = (((1 - fy) * ((1 - fx) * p00 + fx * p10) + fy * ((1 - fx) * p01 + fx * p11))
//          * 2048 * 2048 + 2^21) >> 22.
//   The input tensor takes v halved, as from the planes.
// Boxes are mapped back by dividing by s (before rounding to pixels) and
// clipped to the picture; cells' outlines likewise.
#pragma once

#include <cstdint>

#include "app/detect/detect.h"
#include "app/picture/picture.h"

namespace kvra {

struct Fit {
  int picture_width = 0, picture_height = 0;
  int width = 0, height = 0;  // of the scaled picture in the input
  double scale = 0;           // input pixels per picture pixel
};

// The fit of a picture of width x height pixels (both >= 1).
Fit fit_for(int width, int height);

// The grey the rest of the input holds.
constexpr int kFitBackground = 114;

// Writes the 416 x 416 input at `tensor` (three bytes a pixel, R, G, B
// halved, row y at tensor + y * row_stride) from the whole picture.
void fill_fitted_tensor(const Picture& picture, const Fit& fit, int8_t* tensor, int row_stride);

// The outline of a cell in the picture's pixels: [x0, x1) x [y0, y1).
struct Outline {
  int x0, y0, x1, y1;
};
Outline cell_outline(const CellHit& hit, const Fit& fit);

}  // namespace kvra
