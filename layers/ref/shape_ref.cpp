// Host twins of the shape operators: pixel shuffle and concatenation.

#include "layers/ref/shape_ref.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "emu/kvra_emu.h"
#include "layers/ref/ref_map.h"

namespace {

using namespace kvra::ref;

// The rescaling of one cat input: x * 2^(7 - e) then >> s, or for e above 7
// one right shift by both amounts.  Shift distances are capped at 31, which
// leaves only the sign, so large bytes stay defined.
struct CatScale {
  int32_t multiplier;
  unsigned shift;

  int8_t apply(int8_t x) const { return saturate8(shift_right(multiplier * x, shift)); }
};

CatScale cat_scale(unsigned e, unsigned s) {
  if (e <= 7) return {int32_t{1} << (7 - e), std::min(s, 31u)};
  return {1, std::min(e - 7 + s, 31u)};
}

void clean(int8_t* dst, std::int64_t groups, std::int64_t rows, std::int64_t stride) {
  arm64_clean_dcache_area(dst, block_bytes(groups, rows, stride));
}

}  // namespace

void cpu_pixelshuffle(int8_t* dst, const int8_t* src, int* width, int* height,
                      int channels, int factor, int src_stride,
                      int dst_stride) {
  const int w = *width;
  const int h = *height;
  const int f = factor;
  *width = to_int(std::int64_t{f} * w);
  *height = to_int(std::int64_t{f} * h);
  if (f < 1 || channels < 1) return;

  const std::int64_t area = std::int64_t{f} * f;
  const int out_channels = static_cast<int>(channels / area);
  const SrcMap in{src, w, h, channels, src_stride};
  const std::int64_t rows_bytes = std::int64_t{f} * h * dst_stride;
  const bool one_group = in.groups() == 1;

  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x)
      for (int i = 0; i < f; ++i)
        for (int j = 0; j < f; ++j)
          for (int m = 0; m < out_channels; ++m) {
            const int c = static_cast<int>(area * m + std::int64_t{f} * i + j);
            const std::ptrdiff_t at = m + std::ptrdiff_t{dst_stride} * (std::int64_t{f} * y + i) +
                                      std::ptrdiff_t{out_channels} * (std::int64_t{f} * x + j);
            dst[at] = in.at(c, y, x);
          }
    if (!one_group) clean(dst, 1, 1, rows_bytes);
  }
  if (one_group) clean(dst, 1, 1, rows_bytes);
}

void cpu_cat(int8_t* dst, const int8_t* src0, const int8_t* src1, int* width,
             int* height, const uint8_t* param, int c1, int w1, int /*h1*/, int c2,
             int w2, int /*h2*/, int mode, int stride) {
  const CatScale first = cat_scale(param[2], param[0]);
  const CatScale second = cat_scale(param[2], param[1]);
  const int h = *height;

  if (mode == 1) {
    const int w = *width;
    const int n1 = std::max(c1, 0);
    const int n2 = std::max(c2, 0);
    const SrcMap a{src0, w, h, n1, stride};
    const SrcMap b{src1, w, h, n2, stride};
    const DstMap out{dst, w, h, n1 + n2, stride};
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < n1; ++c) out.at(c, y, x) = first.apply(a.at(c, y, x));
        for (int c = 0; c < n2; ++c) out.at(n1 + c, y, x) = second.apply(b.at(c, y, x));
      }
    clean(dst, out.groups(), h, stride);
    return;
  }

  // Along the width: both inputs and the output share c1 channels and the
  // height; only the widths differ.
  const int n = std::max(c1, 0);
  const int wa = std::max(w1, 0);
  const int wb = std::max(w2, 0);
  *width = to_int(std::int64_t{w1} + w2);
  *height = h;
  const SrcMap a{src0, wa, h, n, stride};
  const SrcMap b{src1, wb, h, n, stride};
  const DstMap out{dst, to_int(std::int64_t{wa} + wb), h, n, stride};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < wa; ++x)
      for (int c = 0; c < n; ++c) out.at(c, y, x) = first.apply(a.at(c, y, x));
    for (int x = 0; x < wb; ++x)
      for (int c = 0; c < n; ++c) out.at(c, y, wa + x) = second.apply(b.at(c, y, x));
  }
  clean(dst, out.groups(), h, stride);
}
