// Host twins of the dense-layer drivers.

#include "layers/ref/dense_ref.h"

#include <algorithm>
#include <cstdint>

#include "emu/kvra_emu.h"
#include "layers/ref/conv_ref.h"
#include "layers/ref/ref_map.h"

namespace kvra::ref {

int8_t exponent_shift_saturate(std::int64_t z, unsigned exponent) {
  // |z| stays far below 2^56 for any map the products accept.
  const std::int64_t v = exponent < 8 ? z * (std::int64_t{1} << (7 - exponent))
                                      : z >> std::min(exponent - 7, 63u);
  return static_cast<int8_t>(std::clamp<std::int64_t>(v, -128, 127));
}

}  // namespace kvra::ref

using namespace kvra::ref;

namespace {

unsigned byte_at(const int8_t* p, std::int64_t i) { return static_cast<uint8_t>(p[i]); }

}  // namespace

void cpu_linear(int8_t* dst, const int8_t* src, int* width, int* height, const int8_t* param,
                int in_channels, int out_channels, int src_stride, int dst_stride) {
  const SrcMap in{src, *width, *height, in_channels, src_stride};
  const DstMap out{dst, *width, *height, out_channels, dst_stride};
  const std::int64_t weights = std::int64_t{in_channels} * out_channels;
  const int8_t* bias = param + std::max<std::int64_t>(weights, 0);
  const int8_t* trailer = bias + std::max(out_channels, 0);
  const unsigned acc_shift = byte_at(trailer, 0), acc_scale = byte_at(trailer, 1);
  const unsigned bias_shift = byte_at(trailer, 2), bias_scale = byte_at(trailer, 3);
  for (int y = 0; y < in.height; ++y)
    for (int x = 0; x < in.width; ++x)
      for (int k = 0; k < out_channels; ++k) {
        int32_t o = 0;
        for (int l = 0; l < in_channels; ++l)
          o = wrap_add(o, wrap_mul(param[std::int64_t{k} * in_channels + l], in.at(l, y, x)));
        const int32_t t = scale_by_shift(
            wrap_mul(static_cast<int32_t>(acc_scale), shift_right(wrap_add(shift_right(o, 5), 1), 1)),
            acc_shift);
        const int32_t u =
            scale_by_shift(wrap_mul(bias[k], static_cast<int32_t>(bias_scale)), bias_shift);
        out.at(k, y, x) = saturate8(shift_right(wrap_add(wrap_add(t, wrap_mul(2, u)), 128), 8));
      }
  arm64_clean_dcache_area(dst, block_bytes(out.groups(), 1, dst_stride));
}

void cpu_batchnorm2d(int8_t* dst, const int8_t* src, int* width, int* height, const int8_t* param,
                     int channels, int stride) {
  // A diagonal 1 x 1 convolution.  It is run one channel group at a time (a
  // group is an 8-channel map whose rows lie G blocks apart), so that its
  // table always fits 80 bytes: a table for all C channels at once would
  // take C*C + C + 8 bytes.  Lanes past C in the last group take the bytes
  // after gamma and beta, as the builder's blocks do.
  const int groups = groups_of(channels);
  for (int g = 0; g < groups; ++g) {
    const int c = groups == 1 ? channels : 8;
    int8_t table[8 * 8 + 8 + 8] = {};
    for (int j = 0; j < c; ++j) {
      table[j * c + j] = param[8 * g + j];
      table[c * c + j] = param[channels + 8 * g + j];
    }
    for (int b = 0; b < 8; ++b) table[c * c + c + b] = param[2 * channels + b];
    int w = *width, h = *height;
    const std::ptrdiff_t group_stride = static_cast<std::ptrdiff_t>(stride) * groups;
    const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(stride) * g;
    cpu_conv2d(dst + start, src + start, &w, &h, table, 1, c, c, 1, 0,
               static_cast<int>(group_stride), static_cast<int>(group_stride));
  }
}

namespace {

// Every element (k, y, j) of `out` becomes the sum over l < terms of the
// rounded products product(k, y, j, l), exponent-shifted and saturated.
template <class Product>
void store_dot_products(const DstMap& out, int terms, unsigned exponent, Product&& product) {
  for (int y = 0; y < out.height; ++y)
    for (int j = 0; j < out.width; ++j)
      for (int k = 0; k < out.channels; ++k) {
        std::int64_t s = 0;
        for (int l = 0; l < terms; ++l) s += round64(product(k, y, j, l));
        out.at(k, y, j) = exponent_shift_saturate(s, exponent);
      }
}

}  // namespace

void cpu_matmul(int8_t* dst, const int8_t* src0, const int8_t* src1, int* width, int* height,
                const int8_t* param, int channels, int src_stride, int dst_stride) {
  const int n = *width;
  const int m = *height;
  const SrcMap a{src0, n, m, channels, src_stride};
  const SrcMap b{src1, n, n, channels, src_stride};
  const DstMap out{dst, n, m, channels, dst_stride};
  store_dot_products(out, n, byte_at(param, 0), [&](int k, int i, int j, int l) {
    return std::int64_t{b.at(k, l, j)} * a.at(k, i, l);
  });
  arm64_clean_dcache_area(dst, block_bytes(out.groups(), m, dst_stride));
}

void cpu_matmul_qk(int8_t* dst, const int8_t* src0, const int8_t* src1, int* width, int* height,
                   const int8_t* param, int depth, int src_stride, int dst_stride) {
  const int n = *width;
  const int rows = *height;
  const SrcMap q{src0, n, rows, depth, src_stride};
  const SrcMap key{src1, n, rows, depth, src_stride};
  const DstMap out{dst, n, rows, n, dst_stride};
  store_dot_products(out, depth, byte_at(param, 0), [&](int k, int y, int j, int l) {
    return std::int64_t{key.at(l, y, k)} * q.at(l, y, j);
  });
  arm64_clean_dcache_area(dst, block_bytes(q.groups(), rows, dst_stride));
}

void cpu_matmul_av(int8_t* dst, const int8_t* src0, const int8_t* src1, int* width, int* height,
                   const int8_t* param, int depth, int src_stride, int dst_stride) {
  const int n = *width;
  const int rows = *height;
  const SrcMap scores{src0, n, rows, n, src_stride};
  const SrcMap v{src1, n, rows, depth, src_stride};
  const DstMap out{dst, n, rows, depth, dst_stride};
  store_dot_products(out, n, byte_at(param, 0), [&](int k, int y, int j, int l) {
    return std::int64_t{v.at(k, y, l)} * scores.at(l, y, j);
  });
  arm64_clean_dcache_area(dst, block_bytes(out.groups(), rows, dst_stride));
}
