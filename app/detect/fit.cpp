/*
 * Scales a whole picture into the network's square input and maps grid cells back to picture
 * pixels. fit_for() settles the scale and the scaled size; fill_fitted_tensor() and cell_outline()
 * must both get that Fit, made from the same picture, or the outlines will not match what the
 * network saw. Filling first works out source positions and weights for each axis, then blends
 * four pixels per channel in integers.
 */
#include "app/detect/fit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "app/detect/input_tensor.h"

namespace kvra {
namespace {

constexpr int kFractionBits = 11;
constexpr int kOne = 1 << kFractionBits;

// For each scaled position along one axis: the two source positions and the
// weight (in 1/2048) of the second.
struct Tap {
  int first, second, weight;
};

// Halving 832 pixels to 416 has step 2: position 0 falls at 0.5, giving pixels 0 and 1 with weight
// 1024. At the far edge both positions become the last pixel, so no read passes the end.
void taps(int source, int scaled, std::vector<Tap>* out) {
  out->resize(scaled);
  const double step = static_cast<double>(source) / scaled;
  for (int i = 0; i < scaled; ++i) {
    const double at = std::clamp((i + 0.5) * step - 0.5, 0.0, static_cast<double>(source - 1));
    int first = static_cast<int>(std::floor(at));
    int weight = static_cast<int>(std::lround((at - first) * kOne));
    if (weight == kOne) {  // the fraction rounds up to the next pixel
      ++first;
      weight = 0;
    }
    first = std::min(first, source - 1);
    (*out)[i] = {first, std::min(first + 1, source - 1), weight};
  }
}

}  // namespace

Fit fit_for(int width, int height) {
  width = std::max(width, 1);  // no reader gives an empty picture; no division by zero if one did
  height = std::max(height, 1);
  Fit f;
  f.picture_width = width;
  f.picture_height = height;
  f.scale = static_cast<double>(kNetworkSide) / std::max(width, height);
  // The lower bound matters for thin pictures: 1000 x 2 has scale 0.416, and its height of 0.83
  // would floor to 0.
  f.width = std::clamp(static_cast<int>(std::floor(width * f.scale)), 1, kNetworkSide);
  f.height = std::clamp(static_cast<int>(std::floor(height * f.scale)), 1, kNetworkSide);
  // The longer side is set outright because its product with the rounded scale could land just
  // under 416 and floor to 415.
  if (width >= height) f.width = kNetworkSide;
  if (height >= width) f.height = kNetworkSide;
  return f;
}

void fill_fitted_tensor(const Picture& picture, const Fit& fit, int8_t* tensor, int row_stride) {
  static std::vector<Tap> across, down;  // sized once for the largest input
  taps(picture.width, fit.width, &across);
  taps(picture.height, fit.height, &down);
  const uint8_t* planes[3] = {picture.r.data(), picture.g.data(), picture.b.data()};
  const int8_t grey = static_cast<int8_t>(kFitBackground >> 1);
  for (int y = 0; y < kNetworkSide; ++y) {
    int8_t* row = tensor + static_cast<std::ptrdiff_t>(y) * row_stride;
    if (y >= fit.height) {
      std::memset(row, grey, 3 * kNetworkSide);
      continue;
    }
    const Tap& v = down[y];
    const std::size_t top = static_cast<std::size_t>(v.first) * picture.width;
    const std::size_t bottom = static_cast<std::size_t>(v.second) * picture.width;
    for (int x = 0; x < fit.width; ++x) {
      const Tap& h = across[x];
      for (int c = 0; c < 3; ++c) {
        const uint8_t* p = planes[c];
        const int upper = (kOne - h.weight) * p[top + h.first] + h.weight * p[top + h.second];
        const int lower = (kOne - h.weight) * p[bottom + h.first] + h.weight * p[bottom + h.second];
        const int64_t sum = int64_t{kOne - v.weight} * upper + int64_t{v.weight} * lower;
        // Each pair of weights adds up to 2048, so sum is the level times 2^22, and adding 2^21
        // rounds it to nearest. The level stays within 0 to 255, so its half fits a signed byte.
        const int value = static_cast<int>((sum + (int64_t{1} << 21)) >> 22);
        row[3 * x + c] = static_cast<int8_t>(value >> 1);
      }
    }
    std::memset(row + 3 * fit.width, grey, 3 * (kNetworkSide - fit.width));
  }
}

// With an 832 x 416 picture the scale is 0.5, so cell (3, 2) of size 32 spans 192 to 256 across
// and 128 to 192 down. A cell wholly on the grey is clamped to an empty outline.
Outline cell_outline(const CellHit& hit, const Fit& fit) {
  auto map = [&](int v, int limit) {
    return std::clamp(static_cast<int>(std::lround(v / fit.scale)), 0, limit);
  };
  const int x0 = hit.x * hit.cell_size, y0 = hit.y * hit.cell_size;
  return {map(x0, fit.picture_width), map(y0, fit.picture_height),
          map(x0 + hit.cell_size, fit.picture_width), map(y0 + hit.cell_size, fit.picture_height)};
}

}  // namespace kvra
