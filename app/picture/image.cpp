/*
 * Holds the three global planes, with bounds-checked writes and unchecked reads of single pixels;
 * allocate_planes() must succeed before either is used.
 */
#include <cstdlib>
#include <cstring>

#include "app/picture/image.h"

uint8_t* imgpt_r = nullptr;
uint8_t* imgpt_g = nullptr;
uint8_t* imgpt_b = nullptr;

namespace {

uint8_t* allocate_plane(uint8_t* existing) {
  // A plane already there is kept with its samples, so calling again after a partial failure
  // obtains just the missing ones.
  if (existing != nullptr) return existing;
  return static_cast<uint8_t*>(std::calloc(kPlaneBytes, 1));
}

bool on_planes(int x, int y) {
  return x >= 0 && x < kPlaneSide && y >= 0 && y < kPlaneSide;
}

}  // namespace

bool allocate_planes() {
  imgpt_r = allocate_plane(imgpt_r);
  imgpt_g = allocate_plane(imgpt_g);
  imgpt_b = allocate_plane(imgpt_b);
  return imgpt_r != nullptr && imgpt_g != nullptr && imgpt_b != nullptr;
}

void img_set(int x, int y, int r, int g, int b) {
  if (!on_planes(x, y)) return;
  const int i = y * kPlaneSide + x;
  imgpt_r[i] = static_cast<uint8_t>(r);
  imgpt_g[i] = static_cast<uint8_t>(g);
  imgpt_b[i] = static_cast<uint8_t>(b);
}

int img_get(int x, int y) {
  const int i = y * kPlaneSide + x;
  return (imgpt_r[i] << 16) + (imgpt_g[i] << 8) + imgpt_b[i];
}
