// Host twins of the shape operators: pixel shuffle and concatenation.

#include "layers/ref/shape_ref.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

// dst[i] = scale.apply(src[i]) for i < count; a copy when the scale is 1.
void apply_run(int8_t* dst, const int8_t* src, std::int64_t count, const CatScale& scale) {
  if (scale.multiplier == 1 && scale.shift == 0) {
    std::memmove(dst, src, static_cast<std::size_t>(count));
    return;
  }
  for (std::int64_t i = 0; i < count; ++i) dst[i] = scale.apply(src[i]);
}

// The bytes a map's elements can lie at, relative to its base: lo..hi.
struct Span {
  std::int64_t lo, hi;
};

Span span_of(const SrcMap& m) {
  const std::int64_t rows = static_cast<std::int64_t>(m.stride) * m.groups() * (m.height - 1);
  const std::int64_t groups = static_cast<std::int64_t>(m.stride) * (m.groups() - 1);
  return {std::min<std::int64_t>(rows, 0) + std::min<std::int64_t>(groups, 0),
          std::max<std::int64_t>(rows, 0) + std::max<std::int64_t>(groups, 0) +
              std::int64_t{m.lanes()} * (m.width - 1) + std::min(m.channels - 1, 7)};
}

// Whether the maps share no byte (so that the order in which the output's
// elements are written cannot matter).  Empty maps share nothing.
bool apart(const SrcMap& a, const SrcMap& b) {
  if (a.width <= 0 || a.height <= 0 || a.channels <= 0) return true;
  if (b.width <= 0 || b.height <= 0 || b.channels <= 0) return true;
  const Span sa = span_of(a), sb = span_of(b);
  const auto pa = reinterpret_cast<std::uintptr_t>(a.base);
  const auto pb = reinterpret_cast<std::uintptr_t>(b.base);
  // [pa + lo_a, pa + hi_a] and [pb + lo_b, pb + hi_b], compared without
  // forming pointers outside the maps.
  const auto a0 = pa + static_cast<std::uintptr_t>(sa.lo), a1 = pa + static_cast<std::uintptr_t>(sa.hi);
  const auto b0 = pb + static_cast<std::uintptr_t>(sb.lo), b1 = pb + static_cast<std::uintptr_t>(sb.hi);
  return a1 < b0 || b1 < a0;
}

// Channels c0..c0 + count - 1 of pixel (x, y) of `in` to channels o0.. of
// `out`, in channel order as the element loop writes them, in runs that
// stay inside one group of both maps.  The runs are plain ascending loops,
// so that a source overlapping the output reads what the element loop
// would have read.
void channels_of_pixel(const DstMap& out, int o0, const SrcMap& in, int c0, int count, int y,
                       int x, const CatScale& scale) {
  while (count > 0) {
    const int n = std::min({count, 8 - c0 % 8, 8 - o0 % 8});
    int8_t* d = &out.at(o0, y, x);
    const int8_t* s = &in.at(c0, y, x);
    for (int i = 0; i < n; ++i) d[i] = scale.apply(s[i]);
    c0 += n;
    o0 += n;
    count -= n;
  }
}

SrcMap as_source(const DstMap& m) { return {m.base, m.width, m.height, m.channels, m.stride}; }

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
    // The joined count saturates: two counts near INT_MAX must not overflow.
    const int total = static_cast<int>(std::min<std::int64_t>(std::int64_t{n1} + n2, INT_MAX));
    const DstMap out{dst, w, h, total, stride};
    // Whole groups on both sides, output block rows that do not overlap one
    // another, inputs apart from the output: each output block row is one
    // input block row, rescaled.
    if (w > 0 && n1 % 8 == 0 && n2 % 8 == 0 && n1 > 0 && n2 > 0 && stride >= 8 * std::int64_t{w} &&
        apart(as_source(out), a) && apart(as_source(out), b)) {
      const int g1 = n1 / 8, g2 = n2 / 8;
      for (int y = 0; y < h; ++y) {
        for (int g = 0; g < g1; ++g) apply_run(&out.at(8 * g, y, 0), &a.at(8 * g, y, 0), 8 * std::int64_t{w}, first);
        for (int g = 0; g < g2; ++g)
          apply_run(&out.at(n1 + 8 * g, y, 0), &b.at(8 * g, y, 0), 8 * std::int64_t{w}, second);
      }
      clean(dst, out.groups(), h, stride);
      return;
    }
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        channels_of_pixel(out, 0, a, 0, n1, y, x, first);
        channels_of_pixel(out, n1, b, 0, n2, y, x, second);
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
  // Output block rows that do not overlap one another, inputs apart from the
  // output: each output block row is the two input block rows one after the
  // other.
  // A last group with fewer channels than lanes is copied pixel by pixel.
  if (n > 0 && std::int64_t{wa} + wb <= out.width &&
      stride >= std::int64_t{out.lanes()} * out.width &&
      apart(as_source(out), a) && apart(as_source(out), b)) {
    const int lanes = out.lanes();
    for (int y = 0; y < h; ++y)
      for (int g = 0; g < out.groups(); ++g) {
        const int present = std::min(8, n - 8 * g);
        if (present == lanes) {
          if (wa > 0) apply_run(&out.at(8 * g, y, 0), &a.at(8 * g, y, 0), std::int64_t{lanes} * wa, first);
          if (wb > 0) apply_run(&out.at(8 * g, y, wa), &b.at(8 * g, y, 0), std::int64_t{lanes} * wb, second);
          continue;
        }
        for (int x = 0; x < wa; ++x) apply_run(&out.at(8 * g, y, x), &a.at(8 * g, y, x), present, first);
        for (int x = 0; x < wb; ++x)
          apply_run(&out.at(8 * g, y, wa + x), &b.at(8 * g, y, x), present, second);
      }
    clean(dst, out.groups(), h, stride);
    return;
  }
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < wa; ++x)
      for (int c = 0; c < n; ++c) out.at(c, y, x) = first.apply(a.at(c, y, x));
    for (int x = 0; x < wb; ++x)
      for (int c = 0; c < n; ++c) out.at(c, y, wa + x) = second.apply(b.at(c, y, x));
  }
  clean(dst, out.groups(), h, stride);
}
