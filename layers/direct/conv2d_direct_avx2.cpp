// The convolution layer path's AVX2 kernels (see conv2d_direct_kernels.h).
//
// The kernel takes input pixels of eight bytes (lanes past the source's
// channel count are zero, as the line transfers make them) and the weights
// repacked, once per call, into the order it reads them.  Four input lanes
// of a pixel, broadcast, meet 32 weight bytes (eight output channels times
// those four input lanes) in vpmaddubsw; the inputs are 0 to 127 (no
// negative byte, checked), so a pair of products lies within 127 * 256 of
// zero and cannot saturate.  vpmaddwd against ones widens the pairs into the
// eight output channels' sums.  Two pixels and up to four output groups are
// computed at once, so that each weight vector loaded serves two pixels and
// each broadcast four groups.

#include "emu/isa.h"

#ifdef KVRA_X86

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "emu/run_engine.h"
#include "layers/direct/conv2d_direct_kernels.h"
#include "layers/direct/direct_stage.h"

namespace kvra::accel::conv_kernels {

namespace {

alignas(64) int8_t packed_weights[kPackedBytes];
alignas(64) int8_t widened_input[kWidenedBytes];

// 32 bytes at a time.
KVRA_TARGET_AVX2 uint8_t largest_source_byte_avx2(const LayerPlan& L) {
  const int64_t bytes = L.in_width * int64_t{L.in_lanes};
  __m256i m = _mm256_setzero_si256();
  uint8_t largest = 0;
  for (int64_t row = 0; row < L.in_height * L.in_groups; ++row) {
    const auto* p = reinterpret_cast<const uint8_t*>(L.src + L.src_stride * row);
    int64_t k = 0;
    for (; k + 32 <= bytes; k += 32)
      m = _mm256_max_epu8(m, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k)));
    for (; k < bytes; ++k) largest = std::max(largest, p[k]);
  }
  alignas(32) uint8_t lanes[32];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), m);
  return std::max(largest, *std::max_element(lanes, lanes + 32));
}

// The weights in the kernel's order: per block of up to four output groups,
// per window tap u = ky * k + kx, per input group, per output group of the
// block, two halves of 32 bytes: output channel o's weights for input lanes
// 4h to 4h + 3 at bytes 4o to 4o + 3.
// Returns the largest sum of |w| over the four weights whose products meet
// in one 16-bit lane when the two halves' pair sums are added: lanes
// (0, 1, 4, 5) and (2, 3, 6, 7) of each output channel.
KVRA_TARGET_AVX2 int pack_weights(const LayerPlan& L) {
  int8_t* out = packed_weights;
  const int k = L.kernel;
  // Output channel o's lanes 0-3 are dword 2o of the tap, lanes 4-7 dword
  // 2o + 1: even dwords to the low half, odd ones to the high.
  const __m256i evens_then_odds = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  const __m256i ones = _mm256_set1_epi8(1);
  __m256i widest = _mm256_setzero_si256();
  for (int64_t first = 0; first < L.out_groups; first += 4) {
    const int64_t width = group_block_width(L, first);
    for (int u = 0; u < k * k; ++u)
      for (int64_t ig = 0; ig < L.in_groups; ++ig)
        for (int64_t j = 0; j < width; ++j) {
          const int8_t* w = block_of(L, first + j, ig) + 64 * tap_of(L, ig, u / k, u % k);
          const __m256i a = _mm256_permutevar8x32_epi32(
              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w)), evens_then_odds);
          const __m256i b = _mm256_permutevar8x32_epi32(
              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 32)), evens_then_odds);
          const __m256i lo = _mm256_permute2x128_si256(a, b, 0x20);
          const __m256i hi = _mm256_permute2x128_si256(a, b, 0x31);
          _mm256_store_si256(reinterpret_cast<__m256i*>(out), lo);
          _mm256_store_si256(reinterpret_cast<__m256i*>(out + 32), hi);
          // |w| pair sums of each half, added: the lanes that meet in 16 bits.
          const __m256i sums = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_abs_epi8(lo), ones),
                                                _mm256_maddubs_epi16(_mm256_abs_epi8(hi), ones));
          widest = _mm256_max_epu16(widest, sums);
          out += 64;
        }
  }
  alignas(32) uint16_t lanes[16];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), widest);
  return *std::max_element(lanes, lanes + 16);
}

#define KVRA_CONV_TARGET KVRA_TARGET_AVX2
#include "layers/direct/conv2d_direct_stage.inc"
#undef KVRA_CONV_TARGET

KVRA_TARGET_AVX2 inline __m256i broadcast4(const int8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm256_set1_epi32(v);
}

// Sums of kPixels pixels (pixel_step bytes apart) for kGroups output groups
// over the window's taps and every input group.  kHalves 1: input lanes 4 to
// 7 are zero and skipped.  kHalves 3: both halves, their pair sums added in
// 16 bits before widening (pack_weights' bound times the inputs' shows that
// they fit); 2: each half widened on its own.
// kTaps: the taps' count when known at compile time (a whole window), so that
// their loop unrolls; 0 takes taps.count.
template <int kPixels, int kGroups, int kHalves, int kTaps = 0>
KVRA_TARGET_AVX2 void window_sums(const InputView& in, const WindowTaps& taps, int64_t origin,
                           int64_t pixel_step, const int8_t* weights, int64_t in_groups,
                           __m256i (&sum)[kPixels][kGroups]) {
  const __m256i ones = _mm256_set1_epi16(1);
  for (int p = 0; p < kPixels; ++p)
    for (int j = 0; j < kGroups; ++j) sum[p][j] = _mm256_setzero_si256();
  const int64_t tap_weights = in_groups * kGroups * 64;
  const int count = kTaps > 0 ? kTaps : taps.count;
#pragma GCC unroll 9
  for (int n = 0; n < count; ++n) {
    const int8_t* pixel = in.base + origin + taps.offset[n];
    const int8_t* w = weights + taps.tap[n] * tap_weights;
    for (int64_t ig = 0; ig < in_groups; ++ig, pixel += in.group_bytes, w += kGroups * 64) {
      __m256i lo[kPixels], hi[kPixels];
      for (int p = 0; p < kPixels; ++p) {
        lo[p] = broadcast4(pixel + p * pixel_step);
        if (kHalves > 1) hi[p] = broadcast4(pixel + p * pixel_step + 4);
      }
      for (int j = 0; j < kGroups; ++j) {
        const __m256i w_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(w + 64 * j));
        const __m256i w_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(w + 64 * j + 32));
        for (int p = 0; p < kPixels; ++p) {
          const __m256i pairs = _mm256_maddubs_epi16(lo[p], w_lo);
          __m256i t;
          if constexpr (kHalves == 3) {
            t = _mm256_madd_epi16(_mm256_add_epi16(pairs, _mm256_maddubs_epi16(hi[p], w_hi)), ones);
          } else {
            t = _mm256_madd_epi16(pairs, ones);
            if (kHalves == 2)
              t = _mm256_add_epi32(t, _mm256_madd_epi16(_mm256_maddubs_epi16(hi[p], w_hi), ones));
          }
          sum[p][j] = _mm256_add_epi32(sum[p][j], t);
        }
      }
    }
  }
}

// One output row of one block of kGroups output groups.
template <int kGroups, int kHalves>
KVRA_TARGET_AVX2 void output_row_block(const LayerPlan& L, const InputView& in, const int8_t* weights,
                                const GroupStage* stages, int64_t y, int64_t first_group) {
  const int k = L.kernel, s = L.step, p = L.pad;
  const GroupStage* const stage = stages + first_group;

  // The window rows inside the map; the columns are chosen per pixel.
  auto column_taps = [&](int kx_first, int kx_last) {
    return conv_kernels::column_taps(L, in, y, kx_first, kx_last);
  };
  const WindowTaps full = column_taps(0, k - 1);
  auto inside = [&](int64_t x) { return window_inside(L, x); };

  int64_t x = 0;
  while (x < L.out_width) {
    const int64_t origin = 8 * (x * s - p);
    // With one or two output groups four pixels share each weight vector:
    // the window is short, and the loads and the loop weigh as much as the
    // products (inside() holds on an interval: x and x + 3 inside, so are
    // the two between).
    if (kGroups <= 2 && x + 3 < L.out_width && inside(x) && inside(x + 3)) {
      __m256i sum[4][kGroups];
      if (full.count == 9)
        window_sums<4, kGroups, kHalves, 9>(in, full, origin, 8 * s, weights, L.in_groups, sum);
      else
        window_sums<4, kGroups, kHalves>(in, full, origin, 8 * s, weights, L.in_groups, sum);
      for (int j = 0; j < kGroups; ++j) {
        store_pair(stage[j], sum[0][j], sum[1][j], output_pixel(L, y, first_group + j, x),
                   L.out_lanes);
        store_pair(stage[j], sum[2][j], sum[3][j], output_pixel(L, y, first_group + j, x + 2),
                   L.out_lanes);
      }
      x += 4;
      continue;
    }
    if (x + 1 < L.out_width && inside(x) && inside(x + 1)) {
      __m256i sum[2][kGroups];
      if (full.count == 9)
        window_sums<2, kGroups, kHalves, 9>(in, full, origin, 8 * s, weights, L.in_groups, sum);
      else if (full.count == 1)
        window_sums<2, kGroups, kHalves, 1>(in, full, origin, 8 * s, weights, L.in_groups, sum);
      else
        window_sums<2, kGroups, kHalves>(in, full, origin, 8 * s, weights, L.in_groups, sum);
      for (int j = 0; j < kGroups; ++j)
        store_pair(stage[j], sum[0][j], sum[1][j], output_pixel(L, y, first_group + j, x),
                   L.out_lanes);
      x += 2;
      continue;
    }
    const int kx_first = static_cast<int>(std::max<int64_t>(0, p - x * s));
    const int kx_last = static_cast<int>(std::min<int64_t>(k - 1, L.in_width - 1 - (x * s - p)));
    __m256i sum[1][kGroups];
    window_sums<1, kGroups, kHalves>(in, column_taps(kx_first, kx_last), origin, 0, weights,
                                     L.in_groups, sum);
    for (int j = 0; j < kGroups; ++j)
      store_one(stage[j], sum[0][j], output_pixel(L, y, first_group + j, x), L.out_lanes);
    ++x;
  }
}

template <int kHalves>
KVRA_TARGET_AVX2 void direct_conv_avx2(const LayerPlan& L, const int8_t* weights) {
  const bool widened = L.in_lanes < 8;
  InputView in = widened ? InputView{} : input_view(L);
  // Every output group's stage constants, once per call.
  static GroupStage stages[kMaxOutGroups];
  for (int64_t og = 0; og < L.out_groups; ++og) stages[og] = group_stage(last_block_of(L, og));
  for (int64_t y = 0; y < L.out_height; ++y) {
    if (widened) in = widened_rows(L, y * L.step - L.pad, widened_input);
    const int8_t* w = weights;
    for (int64_t first = 0; first < L.out_groups; first += 4) {
      switch (group_block_width(L, first)) {
        case 1: output_row_block<1, kHalves>(L, in, w, stages, y, first); break;
        case 2: output_row_block<2, kHalves>(L, in, w, stages, y, first); break;
        case 3: output_row_block<3, kHalves>(L, in, w, stages, y, first); break;
        default: output_row_block<4, kHalves>(L, in, w, stages, y, first); break;
      }
      w += group_block_width(L, first) * taps_of(L) * L.in_groups * 64;
    }
  }
}

// The pixels a read delivers past the row's end (see write_delivered_extra),
// with the kernels: the window of each is copied as the runs read it into a
// small map of its own, which the window sums then take.  A window holding
// a negative byte (the slots past the row are whatever line memory held)
// takes the plain loops.
alignas(64) int8_t extra_window[kExtraWindowBytes];

template <int kGroups>
KVRA_TARGET_AVX2 void extra_pixels(const LayerPlan& L, const RowRings& rings, const int8_t* weights,
                            int widest, int64_t y, int64_t first_group, int64_t x) {
  const int k = L.kernel;
  const int64_t q = x * L.step;
  const InputView window{extra_window, L.in_groups * k * 8, k * 8};
  WindowTaps taps;
  int largest = 0;
  for (int ky = 0; ky < k; ++ky) {
    const int64_t r = y * L.step + ky - L.pad;
    if (r < 0 || r >= L.in_height) continue;
    for (int kx = 0; kx < k; ++kx) {
      for (int64_t ig = 0; ig < L.in_groups; ++ig) {
        int8_t pixel[8];
        const int8_t* in = line_slot(L, rings, r, q + kx, ig, pixel);
        int8_t* to = extra_window + window.row_bytes * ky + window.group_bytes * ig + 8 * kx;
        if (in == nullptr) {
          std::memset(to, 0, 8);
          continue;
        }
        std::memcpy(to, in, 8);
        for (int i = 0; i < 8; ++i) largest = std::max<int>(largest, static_cast<uint8_t>(in[i]));
      }
      taps.offset[taps.count] = window.row_bytes * ky + 8 * kx;
      taps.tap[taps.count++] = ky * k + kx;
    }
  }
  if (largest >= 0x80) {
    for (int j = 0; j < kGroups; ++j)
      extra_pixel(L, rings, y, first_group + j, q, output_pixel(L, y, first_group + j, x));
    return;
  }
  __m256i sum[1][kGroups];
  if (largest * widest <= 32767)
    window_sums<1, kGroups, 3>(window, taps, 0, 0, weights, L.in_groups, sum);
  else
    window_sums<1, kGroups, 2>(window, taps, 0, 0, weights, L.in_groups, sum);
  for (int j = 0; j < kGroups; ++j)
    store_one(group_stage(last_block_of(L, first_group + j)), sum[0][j],
              output_pixel(L, y, first_group + j, x), L.out_lanes);
}

KVRA_TARGET_AVX2 void delivered_extra_avx2(const LayerPlan& L, const RowRings& rings,
                                    const int8_t* weights, int widest) {
  const int64_t computed_slots = L.kernel == 1 ? L.in_width : L.in_width + 2 * int64_t{L.pad};
  const bool fits = std::size_t(L.kernel * L.kernel) * L.in_groups * 8 <= sizeof extra_window;
  for (int64_t x = L.out_width; x < delivered_of(L); ++x) {
    const int64_t q = x * L.step;
    for (int64_t y = 0; y < L.out_height; ++y) {
      const int8_t* w = weights;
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
            case 1: extra_pixels<1>(L, rings, w, widest, y, first, x); break;
            case 2: extra_pixels<2>(L, rings, w, widest, y, first, x); break;
            case 3: extra_pixels<3>(L, rings, w, widest, y, first, x); break;
            default: extra_pixels<4>(L, rings, w, widest, y, first, x); break;
          }
        }
        w += width * taps_of(L) * L.in_groups * 64;
      }
    }
  }
}


void conv_avx2(const LayerPlan& L, const RowRings& rings, int bound) {
  const int widest = pack_weights(L);
  const int8_t* weights = packed_weights;
  if (L.in_lanes <= 4)
    direct_conv_avx2<1>(L, weights);
  else if (bound * widest <= 32767)
    direct_conv_avx2<3>(L, weights);
  else
    direct_conv_avx2<2>(L, weights);
  delivered_extra_avx2(L, rings, weights, widest);
}

}  // namespace

const ConvKernels kAvx2Kernels = {"avx2", largest_source_byte_avx2, conv_avx2};

}  // namespace kvra::accel::conv_kernels

#endif
