// Host twins of the transposed convolutions.

#include "layers/ref/convtranspose_ref.h"

#include <cstring>

#include "emu/kvra_emu.h"
#include "emu/ram_map.h"

namespace {

using namespace kvra::ref;

// Bytes of a map of `groups` blocks per row, rounded up to 64 so that the
// next map in the scratch area starts aligned.
std::int64_t map_bytes(std::int64_t stride, int groups, std::int64_t rows) {
  return (stride * groups * rows + 63) / 64 * 64;
}

// The sizes of a transposed layer: d*W x d*H stored through width and
// height.  A step below 1 gives an empty map.
struct Upsized {
  int in_width, in_height, out_width, out_height;
};
Upsized store_upsampled_sizes(int* width, int* height, int step) {
  const int d = step > 0 ? step : 0;
  const Upsized s{*width, *height, to_int(std::int64_t{d} * *width),
                  to_int(std::int64_t{d} * *height)};
  *width = s.out_width;
  *height = s.out_height;
  return s;
}

// Builds U in `scratch`: every pixel zero but (d*x + d - 1, d*y + d - 1),
// which holds input pixel (x, y).
SrcMap zero_insert(int8_t* scratch, const SrcMap& in, int step, std::ptrdiff_t stride) {
  const DstMap u{scratch, in.width * step, in.height * step, in.channels, stride};
  std::memset(scratch, 0, static_cast<std::size_t>(map_bytes(stride, u.groups(), u.height)));
  for (int y = 0; y < in.height; ++y)
    for (int x = 0; x < in.width; ++x)
      for (int c = 0; c < in.channels; ++c)
        u.at(c, step * y + step - 1, step * x + step - 1) = in.at(c, y, x);
  return SrcMap{u.base, u.width, u.height, u.channels, u.stride};
}

// The convolution of U with the half-turned transposed kernel, padding p.
void transposed_step(const DstMap& out, const SrcMap& u, const int8_t* table, int k, int p) {
  const std::int64_t out_ch = std::max(out.channels, 0);
  const WeightTable wt =
      split_table(table, std::max(u.channels, 0) * out_ch * k * k, out.channels);
  for_each_output(out, wt, nullptr, [&](int o, int y, int x) {
    const std::int64_t top = std::int64_t{y} - p, left = std::int64_t{x} - p;
    const TapRange rows = taps_inside(top, k, u.height);
    const TapRange cols = taps_inside(left, k, u.width);
    uint32_t acc = 0;
    for (int r = rows.first; r < rows.last; ++r)
      for (int q = cols.first; q < cols.last; ++q)
        for (int i = 0; i < u.channels; ++i) {
          const std::int64_t wi = ((i * out_ch + o) * k + (k - 1 - r)) * k + (k - 1 - q);
          const int value = u.at(i, static_cast<int>(top + r), static_cast<int>(left + q));
          acc += static_cast<uint32_t>(wt.weights[wi] * value);
        }
    return static_cast<int32_t>(acc);
  });
}

// Bytes a row block of `channels` channels over `width` pixels takes, as a
// read would deliver it: the width rounded up to even and at least 4.
std::int64_t block_stride(int channels, int width) {
  const std::int64_t lanes = std::clamp(channels, 1, 8);
  const std::int64_t pixels = std::max(4, width + (width & 1));
  return (lanes * pixels + 15) / 16 * 16;
}

// A layer the twins compute: a source whose rows hold their pixels (U is
// laid out from its stride), and a scratch area.
bool usable(int step, int kernel, int in_channels, const Upsized& s, int src_stride) {
  return step > 0 && kernel > 0 && in_channels > 0 && s.in_width > 0 && s.in_height > 0 &&
         src_stride >= std::int64_t{std::min(in_channels, 8)} * s.in_width && zorv_tmp != nullptr;
}

}  // namespace

void cpu_convtranspose2d(int8_t* dst, const int8_t* src, int* width, int* height,
                         const int8_t* param, int kernel, int in_channels, int out_channels,
                         int step, int pad, int /*reserved*/, int src_stride, int dst_stride) {
  const Upsized s = store_upsampled_sizes(width, height, step);
  if (!usable(step, kernel, in_channels, s, src_stride)) return;
  const std::int64_t u_stride = std::int64_t{step} * src_stride;
  if (map_bytes(u_stride, groups_of(in_channels), s.out_height) > kvra::kZorvTmpBytes) return;
  const SrcMap in{src, s.in_width, s.in_height, in_channels, src_stride};
  const SrcMap u = zero_insert(zorv_tmp, in, step, u_stride);
  const DstMap out{dst, s.out_width, s.out_height, out_channels, dst_stride};
  transposed_step(out, u, param, kernel, pad);
  arm64_clean_dcache_area(dst, block_bytes(groups_of(out_channels), s.out_height, dst_stride));
}

void cpu_convtranspose2d_conv2d(int8_t* dst, const int8_t* src, int* width, int* height,
                                const int8_t* param1, int kernel1, const int8_t* param2,
                                int kernel2, int in_channels, int mid_channels,
                                int out_channels, int step, int src_stride, int dst_stride) {
  const Upsized s = store_upsampled_sizes(width, height, step);
  if (!usable(step, kernel1, in_channels, s, src_stride) || kernel2 < 1 || mid_channels < 1) return;
  // U first, then M; the convolution reads M while U stays untouched.
  const std::int64_t u_stride = std::int64_t{step} * src_stride;
  const std::int64_t m_stride = block_stride(mid_channels, s.out_width);
  const std::int64_t u_bytes = map_bytes(u_stride, groups_of(in_channels), s.out_height);
  const std::int64_t m_bytes = map_bytes(m_stride, groups_of(mid_channels), s.out_height);
  if (u_bytes + m_bytes > kvra::kZorvTmpBytes) return;

  const SrcMap in{src, s.in_width, s.in_height, in_channels, src_stride};
  const SrcMap u = zero_insert(zorv_tmp, in, step, u_stride);
  const DstMap mid{zorv_tmp + u_bytes, s.out_width, s.out_height, mid_channels, m_stride};
  transposed_step(mid, u, param1, kernel1, (kernel1 - 1) / 2);
  const SrcMap mid_in{mid.base, mid.width, mid.height, mid.channels, mid.stride};
  const DstMap out{dst, s.out_width, s.out_height, out_channels, dst_stride};
  conv_step(out, mid_in, param2, Window{kernel2, 1, (kernel2 - 1) / 2}, nullptr);
  arm64_clean_dcache_area(dst, block_bytes(groups_of(out_channels), s.out_height, dst_stride));
}
