// Where a layer table's maps are in memory during and after a pass.
#pragma once

#include <cstdint>

#include "model/layer_table.h"

namespace kvra {

// What models() was given: the input tensor and the strides of the maps
// whose stride is one of its arguments.
struct PassArguments {
  const int8_t* input;
  int in_stride;
  int out_stride;
};

// A map in the accelerator's layout: C channels in G = ceil(C/8) groups of
// L = min(C, 8) lanes; element (k, y, x) is at S*(G*y + k/8) + L*x + k%8.
struct MapView {
  const int8_t* base;
  int channels;
  int width;
  int height;
  long stride;

  int groups() const { return (channels + 7) / 8; }
  int lanes() const { return channels < 8 ? channels : 8; }
  long offset(int k, int y, int x) const {
    return stride * (static_cast<long>(groups()) * y + k / 8) + static_cast<long>(lanes()) * x +
           k % 8;
  }
  int8_t at(int k, int y, int x) const { return base[offset(k, y, x)]; }
};

inline long resolve_stride(int stride, const PassArguments& pass) {
  if (stride == kStrideIn) return pass.in_stride;
  if (stride == kStrideOut) return pass.out_stride;
  return stride;
}

inline MapView view_of(const LayerMap& map, const PassArguments& pass) {
  const int8_t* base = map.data != nullptr ? *map.data : pass.input;
  return {base, map.channels, map.width, map.height, resolve_stride(map.stride, pass)};
}

}  // namespace kvra
