// Host twins of the pooling and resampling drivers.

#include "layers/ref/pool_ref.h"

#include "emu/kvra_emu.h"
#include "layers/ref/conv_ref.h"
#include "layers/ref/ref_map.h"

namespace {

using namespace kvra::ref;

struct PoolShape {
  SrcMap in;
  DstMap out;
  int kernel;
  int step;
  int pad;
};

// Stores the output size and describes both maps.  A stride of zero or
// below has no output size; such a call reports an empty map.
PoolShape begin_pool(int8_t* dst, const int8_t* src, int* width, int* height,
                     int kernel, int channels, int step, int pad,
                     int src_stride, int dst_stride) {
  const WindowSizes size = store_window_sizes(width, height, kernel, pad, step);
  return PoolShape{SrcMap{src, size.in_width, size.in_height, channels, src_stride},
                   DstMap{dst, size.out_width, size.out_height, channels, dst_stride}, kernel,
                   step, pad};
}

// Calls visit(value) for every input value of channel c under the window of
// output (j, i) that lies inside the map.
template <class Visit>
void for_window(const PoolShape& p, int c, int i, int j, Visit&& visit) {
  const std::int64_t top = std::int64_t{i} * p.step - p.pad;
  const std::int64_t left = std::int64_t{j} * p.step - p.pad;
  const TapRange rows = taps_inside(top, p.kernel, p.in.height);
  const TapRange cols = taps_inside(left, p.kernel, p.in.width);
  for (int l = rows.first; l < rows.last; ++l)
    for (int m = cols.first; m < cols.last; ++m)
      visit(p.in.at(c, static_cast<int>(top + l), static_cast<int>(left + m)));
}

void clean_output(const PoolShape& p) {
  arm64_clean_dcache_area(p.out.base,
                          block_bytes(p.out.groups(), p.out.height, p.out.stride));
}

// The average-pooling block's multiplier n and whether its acc_shift of 6
// doubles the product: n = 128 doubled for K = 1, else 256 / K^2 as a byte.
struct AvgScale {
  int32_t n;
  bool doubled;
};
AvgScale avg_scale(int kernel) {
  if (kernel == 1) return {128, true};
  const std::int64_t area = std::int64_t{kernel} * kernel;
  if (area == 0) return {0, false};  // an empty window sums to 0 anyway
  return {static_cast<int32_t>((256 / area) & 0xFF), false};
}

}  // namespace

void cpu_maxpool2d(int8_t* dst, const int8_t* src, int* width, int* height,
                   int8_t** /*param*/, int kernel, int channels, int step,
                   int pad, int src_stride, int dst_stride) {
  const PoolShape p =
      begin_pool(dst, src, width, height, kernel, channels, step, pad, src_stride, dst_stride);
  for (int i = 0; i < p.out.height; ++i)
    for (int j = 0; j < p.out.width; ++j)
      for (int c = 0; c < p.out.channels; ++c) {
        int8_t best = -128;
        for_window(p, c, i, j, [&best](int8_t v) { best = std::max(best, v); });
        p.out.at(c, i, j) = best;
      }
  clean_output(p);
}

void cpu_avgpool2d(int8_t* dst, const int8_t* src, int* width, int* height,
                   int8_t** /*param*/, int kernel, int channels, int step,
                   int pad, int src_stride, int dst_stride) {
  const PoolShape p =
      begin_pool(dst, src, width, height, kernel, channels, step, pad, src_stride, dst_stride);
  const AvgScale scale = avg_scale(kernel);
  for (int i = 0; i < p.out.height; ++i)
    for (int j = 0; j < p.out.width; ++j)
      for (int c = 0; c < p.out.channels; ++c) {
        int32_t sum = 0;
        for_window(p, c, i, j, [&sum](int8_t v) { sum = wrap_add(sum, v); });
        int32_t u = wrap_mul(scale.n, sum);
        if (scale.doubled) u = wrap_mul(u, 2);
        const int32_t q = shift_right(wrap_add(u, 128), 8);
        // (64 Q + 32) / 64 truncated: Q itself for Q >= 0, Q + 1 below.
        const int32_t r = wrap_add(wrap_mul(64, q), 32) / 64;
        p.out.at(c, i, j) = saturate8(r);
      }
  clean_output(p);
}

void cpu_upsample(int8_t* dst, const int8_t* src, int* width, int* height,
                  int channels, int factor, int /*reserved*/, int src_stride,
                  int dst_stride) {
  const int w = *width;
  const int h = *height;
  const int f = factor;
  *width = to_int(std::int64_t{f} * w);
  *height = to_int(std::int64_t{f} * h);
  const SrcMap in{src, w, h, channels, src_stride};
  const DstMap out{dst, *width, *height, channels, dst_stride};
  for (int y = 0; y < in.height; ++y)
    for (int x = 0; x < in.width; ++x)
      for (int c = 0; c < in.channels; ++c)
        for (int l = 0; l < f; ++l)
          for (int m = 0; m < f; ++m) out.at(c, f * y + l, f * x + m) = in.at(c, y, x);
  // The output map spans f*H rows of G blocks.
  arm64_clean_dcache_area(dst, block_bytes(out.groups(), out.height, dst_stride));
}
