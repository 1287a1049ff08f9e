// The convolution layer path's kernels for the baseline x86-64 (SSE2), the
// portable set's (see conv2d_direct_kernels.h).
//
// Layout.  The weights are widened to 16 bits once per call and packed per
// block of up to four output groups, per window tap, per input group, per
// output group: for each pair k of input lanes (2k, 2k + 1), two vectors
// of four output channels, each channel's two weights side by side.  A
// pixel's eight input bytes, widened to 16 bits, give four pairs; each
// pair broadcast meets a weight vector in pmaddwd, which adds the two
// products of each channel into its 32-bit lane.  Two pixels and up to
// four output groups are summed at once.
//
// Exactness.  pmaddwd forms each product of two 16-bit values exactly and
// adds the two into 32 bits; the inputs are 0 to 127 (no negative source
// byte, checked) and the weights -128 to 127, so no pair sum comes near
// the one case that wraps (both pairs -32768 squared).  The sums are then
// added modulo 2^32 as the engine adds, and as in the other kernels the
// plain loop's sum never wraps, so both are the same integer.  The output
// stage is the AVX2 kernels' on 128 bits (conv2d_direct_stage.inc says why
// it equals the engine's), with the 32-bit products from pmuludq.

#include "emu/isa.h"

#ifdef KVRA_X86

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "emu/run_engine.h"
#include "layers/direct/conv2d_direct_kernels.h"
#include "layers/direct/direct_stage.h"
#include "layers/direct/direct_stage_sse2.h"

namespace kvra::accel::conv_kernels {

namespace {

using namespace sse2_stage;

// 128 bytes of 16-bit weights a tap and group.
constexpr std::size_t kPortablePackedBytes = 2 * kPackedBytes;
alignas(64) int16_t packed_weights[kPortablePackedBytes / 2];
alignas(64) int8_t widened_input[kWidenedBytes];
alignas(64) int8_t extra_window[kExtraWindowBytes];

uint8_t largest_source_byte(const LayerPlan& L) {
  const int64_t bytes = L.in_width * int64_t{L.in_lanes};
  uint8_t largest = 0;
  for (int64_t row = 0; row < L.in_height * L.in_groups; ++row) {
    const auto* p = reinterpret_cast<const uint8_t*>(L.src + L.src_stride * row);
    for (int64_t k = 0; k < bytes; ++k) largest = std::max(largest, p[k]);
  }
  return largest;
}

// Weights per tap and group: 64 16-bit values, at 8 * (2k + h) + 2c + e
// the weight of output channel 4h + c for input lane 2k + e.
constexpr int64_t kTapGroupValues = 64;

void pack_weights(const LayerPlan& L) {
  int16_t* out = packed_weights;
  const int k = L.kernel;
  for (int64_t first = 0; first < L.out_groups; first += 4) {
    const int64_t width = group_block_width(L, first);
    for (int u = 0; u < k * k; ++u)
      for (int64_t ig = 0; ig < L.in_groups; ++ig)
        for (int64_t j = 0; j < width; ++j) {
          const int8_t* w = block_of(L, first + j, ig) + 64 * tap_of(L, ig, u / k, u % k);
          for (int pair = 0; pair < 4; ++pair)
            for (int h = 0; h < 2; ++h)
              for (int c = 0; c < 4; ++c)
                for (int e = 0; e < 2; ++e)
                  out[8 * (2 * pair + h) + 2 * c + e] = w[8 * (4 * h + c) + 2 * pair + e];
          out += kTapGroupValues;
        }
  }
}

// A pixel's eight bytes widened to 16 bits (they are 0 to 127 or, in the
// windows past a row's end, any byte: signed either way).
inline __m128i widened_pixel(const int8_t* p) {
  const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return _mm_srai_epi16(_mm_unpacklo_epi8(bytes, bytes), 8);
}

template <int kPixels, int kGroups>
void window_sums(const InputView& in, const WindowTaps& taps, int64_t origin, int64_t pixel_step,
                 const int16_t* weights, int64_t in_groups, __m128i (&lo)[kPixels][kGroups],
                 __m128i (&hi)[kPixels][kGroups]) {
  for (int p = 0; p < kPixels; ++p)
    for (int j = 0; j < kGroups; ++j) lo[p][j] = hi[p][j] = _mm_setzero_si128();
  const int64_t tap_values = in_groups * kGroups * kTapGroupValues;
  for (int n = 0; n < taps.count; ++n) {
    const int8_t* pixel = in.base + origin + taps.offset[n];
    const int16_t* w = weights + taps.tap[n] * tap_values;
    for (int64_t ig = 0; ig < in_groups; ++ig, pixel += in.group_bytes, w += kGroups * kTapGroupValues) {
      __m128i pair[kPixels][4];
      for (int p = 0; p < kPixels; ++p) {
        const __m128i x = widened_pixel(pixel + p * pixel_step);
        pair[p][0] = _mm_shuffle_epi32(x, 0x00);
        pair[p][1] = _mm_shuffle_epi32(x, 0x55);
        pair[p][2] = _mm_shuffle_epi32(x, 0xAA);
        pair[p][3] = _mm_shuffle_epi32(x, 0xFF);
      }
      for (int j = 0; j < kGroups; ++j) {
        const auto* wj = reinterpret_cast<const __m128i*>(w + j * kTapGroupValues);
        for (int k = 0; k < 4; ++k) {
          const __m128i w_lo = _mm_load_si128(wj + 2 * k);
          const __m128i w_hi = _mm_load_si128(wj + 2 * k + 1);
          for (int p = 0; p < kPixels; ++p) {
            lo[p][j] = _mm_add_epi32(lo[p][j], _mm_madd_epi16(pair[p][k], w_lo));
            hi[p][j] = _mm_add_epi32(hi[p][j], _mm_madd_epi16(pair[p][k], w_hi));
          }
        }
      }
    }
  }
}

template <int kGroups>
void output_row_block(const LayerPlan& L, const InputView& in, const int16_t* weights,
                      const PortableStage* stages, int64_t y, int64_t first_group) {
  const int k = L.kernel, s = L.step, p = L.pad;
  // The window rows inside the map; the columns are chosen per pixel.
  auto column_taps = [&](int kx_first, int kx_last) {
    return conv_kernels::column_taps(L, in, y, kx_first, kx_last);
  };
  const WindowTaps full = column_taps(0, k - 1);
  auto inside = [&](int64_t x) { return window_inside(L, x); };
  int64_t x = 0;
  while (x < L.out_width) {
    const int64_t origin = 8 * (x * s - p);
    if (x + 1 < L.out_width && inside(x) && inside(x + 1)) {
      __m128i lo[2][kGroups], hi[2][kGroups];
      window_sums<2, kGroups>(in, full, origin, 8 * s, weights, L.in_groups, lo, hi);
      for (int j = 0; j < kGroups; ++j)
        for (int q = 0; q < 2; ++q)
          store_sums(stages[first_group + j], lo[q][j], hi[q][j],
                     output_pixel(L, y, first_group + j, x + q), L.out_lanes);
      x += 2;
      continue;
    }
    const int kx_first = static_cast<int>(std::max<int64_t>(0, p - x * s));
    const int kx_last = static_cast<int>(std::min<int64_t>(k - 1, L.in_width - 1 - (x * s - p)));
    __m128i lo[1][kGroups], hi[1][kGroups];
    window_sums<1, kGroups>(in, column_taps(kx_first, kx_last), origin, 0, weights, L.in_groups,
                            lo, hi);
    for (int j = 0; j < kGroups; ++j)
      store_sums(stages[first_group + j], lo[0][j], hi[0][j],
                 output_pixel(L, y, first_group + j, x), L.out_lanes);
    ++x;
  }
}

// The pixels a read delivers past the row's end (see write_delivered_extra):
// the window copied as the runs read it, its bytes taken signed.
template <int kGroups>
void extra_pixels(const LayerPlan& L, const RowRings& rings, const int16_t* weights, int64_t y,
                  int64_t first_group, int64_t x) {
  const int k = L.kernel;
  const int64_t q = x * L.step;
  const InputView window{extra_window, L.in_groups * k * 8, k * 8};
  WindowTaps taps;
  for (int ky = 0; ky < k; ++ky) {
    const int64_t r = y * L.step + ky - L.pad;
    if (r < 0 || r >= L.in_height) continue;
    for (int kx = 0; kx < k; ++kx) {
      for (int64_t ig = 0; ig < L.in_groups; ++ig) {
        int8_t pixel[8];
        const int8_t* in = line_slot(L, rings, r, q + kx, ig, pixel);
        int8_t* to = extra_window + window.row_bytes * ky + window.group_bytes * ig + 8 * kx;
        if (in == nullptr)
          std::memset(to, 0, 8);
        else
          std::memcpy(to, in, 8);
      }
      taps.offset[taps.count] = window.row_bytes * ky + 8 * kx;
      taps.tap[taps.count++] = ky * k + kx;
    }
  }
  __m128i lo[1][kGroups], hi[1][kGroups];
  window_sums<1, kGroups>(window, taps, 0, 0, weights, L.in_groups, lo, hi);
  for (int j = 0; j < kGroups; ++j)
    store_sums(portable_stage(last_block_of(L, first_group + j)), lo[0][j], hi[0][j],
               output_pixel(L, y, first_group + j, x), L.out_lanes);
}

void delivered_extra(const LayerPlan& L, const RowRings& rings, const int16_t* weights) {
  const int64_t computed_slots = L.kernel == 1 ? L.in_width : L.in_width + 2 * int64_t{L.pad};
  const bool fits = std::size_t(L.kernel * L.kernel) * L.in_groups * 8 <= kExtraWindowBytes;
  for (int64_t x = L.out_width; x < delivered_of(L); ++x) {
    const int64_t q = x * L.step;
    for (int64_t y = 0; y < L.out_height; ++y) {
      const int16_t* w = weights;
      for (int64_t first = 0; first < L.out_groups; first += 4) {
        const int64_t width = group_block_width(L, first);
        if (q >= computed_slots) {
          for (int64_t j = 0; j < width; ++j)
            std::memcpy(output_pixel(L, y, first + j, x), emu_out_buf + 8 * q,
                        static_cast<std::size_t>(L.out_lanes));
        } else if (!fits) {
          for (int64_t j = 0; j < width; ++j)
            extra_pixel(L, rings, y, first + j, q, output_pixel(L, y, first + j, x));
        } else {
          switch (width) {
            case 1: extra_pixels<1>(L, rings, w, y, first, x); break;
            case 2: extra_pixels<2>(L, rings, w, y, first, x); break;
            case 3: extra_pixels<3>(L, rings, w, y, first, x); break;
            default: extra_pixels<4>(L, rings, w, y, first, x); break;
          }
        }
        w += width * taps_of(L) * L.in_groups * kTapGroupValues;
      }
    }
  }
}

void conv(const LayerPlan& L, const RowRings& rings, int) {
  pack_weights(L);
  const bool widened = L.in_lanes < 8;
  InputView in = widened ? InputView{} : input_view(L);
  static PortableStage stages[kMaxOutGroups];
  for (int64_t og = 0; og < L.out_groups; ++og) stages[og] = portable_stage(last_block_of(L, og));
  for (int64_t y = 0; y < L.out_height; ++y) {
    if (widened) in = widened_rows(L, y * L.step - L.pad, widened_input);
    const int16_t* w = packed_weights;
    for (int64_t first = 0; first < L.out_groups; first += 4) {
      switch (group_block_width(L, first)) {
        case 1: output_row_block<1>(L, in, w, stages, y, first); break;
        case 2: output_row_block<2>(L, in, w, stages, y, first); break;
        case 3: output_row_block<3>(L, in, w, stages, y, first); break;
        default: output_row_block<4>(L, in, w, stages, y, first); break;
      }
      w += group_block_width(L, first) * taps_of(L) * L.in_groups * kTapGroupValues;
    }
  }
  delivered_extra(L, rings, packed_weights);
}

}  // namespace

const ConvKernels kPortableKernels = {"portable", largest_source_byte, conv};

}  // namespace kvra::accel::conv_kernels

#endif
