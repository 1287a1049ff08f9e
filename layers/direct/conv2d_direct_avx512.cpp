// The convolution layer path's AVX-512 kernels with VNNI (see
// conv2d_direct_kernels.h): vpdpbusd on 512 bits, 64 byte products a
// instruction.
//
// Layout.  A tap's 64 weights of one output group lie as the block holds
// them, w[8o + i], so one 512-bit vector is a whole tap of a group: dword 2o
// holds output channel o's weights for input lanes 0-3, dword 2o + 1 those
// for lanes 4-7.  A pixel's eight input bytes broadcast to every quadword
// meet them in vpdpbusd, which adds to each dword the four products of its
// bytes; at the end of a window the two dwords of each channel are added
// (a shift of each quadword by 32 and an add) and the quadwords narrowed to
// the eight channels' sums (vpmovqd).  Four pixels and up to four output
// groups are summed at once: each weight vector loaded serves four pixels,
// each broadcast four groups.
//
// Exactness.  vpdpbusd takes its first byte operand unsigned and its second
// signed, forms the four products exactly (each within 255 * 128 of zero)
// and adds their sum to the 32-bit lane without saturation (vpdpbusds is
// the saturating form, not used), wrapping modulo 2^32 as the engine's
// 32-bit adds do.  The unsigned operand is the input: direct_conv_takes has
// checked that no source byte is negative, so the bytes read unsigned are
// the bytes themselves and no offset is needed.  Every sum is then formed
// modulo 2^32 in some order from the same products the plain loop adds, and
// addition modulo 2^32 does not depend on the order; the plain loop's own
// sum never wraps (at most 9 taps * 8 * 455 input lanes * 127 * 128, under
// 2^31, for the largest map the packed weights admit), so neither result
// wraps and both are the same integer.  No 16-bit intermediate exists here,
// so unlike the AVX2 kernel no bound on the weights is needed.
//
// The windows of the pixels a read delivers past a row's end read line
// memory beyond the row, which may hold negative bytes.  Those windows are
// offset: every byte x is taken as u = x + 128 (x xor 0x80, 0 to 255), so
// the sums are S(u) = S(x) + 128 * W, W the sum of the window's weights over
// the same taps and lanes; 128 * W is the same kernel run over a window of
// bytes all 128, and S(x) = S(u) - S(128).  Both sums are formed modulo 2^32
// and S(x) fits 32 bits, so the difference is S(x) exactly.
//
// The same source is compiled a second time by the tests through SIMDe
// (KVRA_CONV512_SIMDE), into its own namespace, so that the kernels are
// tested on machines without AVX-512 too.

#ifndef KVRA_CONV512_SIMDE
#include "emu/isa.h"
#ifdef KVRA_X86
#include <immintrin.h>
#define KVRA_CONV512 1
#define KVRA_CONV512_TARGET KVRA_TARGET_AVX512
#define KVRA_CONV512_NS avx512
#define KVRA_CONV512_TABLE kAvx512Kernels
#endif
#endif

#ifdef KVRA_CONV512

#include <algorithm>
#include <cstring>

#include "emu/run_engine.h"
#include "layers/direct/conv2d_direct_kernels.h"
#include "layers/direct/direct_stage.h"

// GCC 12's 512-bit intrinsics start their results from
// _mm512_undefined_epi32(), a value initialised from itself on purpose,
// which -Wuninitialized reports wherever they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace kvra::accel::conv_kernels {

namespace KVRA_CONV512_NS {

namespace {

alignas(64) int8_t packed_weights[kPackedBytes];
alignas(64) int8_t widened_input[kWidenedBytes];
alignas(64) int8_t extra_window[kExtraWindowBytes];
alignas(64) int8_t offset_window[kExtraWindowBytes];

// 64 bytes at a time.
KVRA_CONV512_TARGET uint8_t largest_source_byte(const LayerPlan& L) {
  const int64_t bytes = L.in_width * int64_t{L.in_lanes};
  __m512i m = _mm512_setzero_si512();
  uint8_t largest = 0;
  for (int64_t row = 0; row < L.in_height * L.in_groups; ++row) {
    const auto* p = reinterpret_cast<const uint8_t*>(L.src + L.src_stride * row);
    int64_t k = 0;
    for (; k + 64 <= bytes; k += 64) m = _mm512_max_epu8(m, _mm512_loadu_si512(p + k));
    for (; k < bytes; ++k) largest = std::max(largest, p[k]);
  }
  alignas(64) uint8_t lanes[64];
  _mm512_store_si512(lanes, m);
  return std::max(largest, *std::max_element(lanes, lanes + 64));
}

// The weights in the kernels' order: per block of up to four output groups,
// per window tap u = ky * k + kx, per input group, per output group of the
// block, the tap's 64 bytes as the block holds them.
KVRA_CONV512_TARGET void pack_weights(const LayerPlan& L) {
  int8_t* out = packed_weights;
  const int k = L.kernel;
  for (int64_t first = 0; first < L.out_groups; first += 4) {
    const int64_t width = group_block_width(L, first);
    for (int u = 0; u < k * k; ++u)
      for (int64_t ig = 0; ig < L.in_groups; ++ig)
        for (int64_t j = 0; j < width; ++j) {
          const int8_t* w = block_of(L, first + j, ig) + 64 * tap_of(L, ig, u / k, u % k);
          _mm512_store_si512(out, _mm512_loadu_si512(w));
          out += 64;
        }
  }
}

#define KVRA_CONV_TARGET KVRA_CONV512_TARGET
#include "layers/direct/conv2d_direct_stage.inc"
#undef KVRA_CONV_TARGET

KVRA_CONV512_TARGET inline __m512i broadcast8(const int8_t* p) {
  long long v;
  std::memcpy(&v, p, 8);
  return _mm512_set1_epi64(v);
}

// Dwords 2o and 2o + 1 added: the eight channels' sums.
KVRA_CONV512_TARGET inline __m256i channel_sums(__m512i s) {
  return _mm512_cvtepi64_epi32(_mm512_add_epi32(s, _mm512_srli_epi64(s, 32)));
}

// 32-bit arithmetic right shifts on 512 bits, by a count in a register or
// an immediate.  SIMDe 0.7.4 has neither, so its build takes the halves.
KVRA_CONV512_TARGET inline __m512i sra32(__m512i x, __m128i count) {
#ifdef KVRA_CONV512_SIMDE
  return _mm512_inserti64x4(
      _mm512_castsi256_si512(_mm256_sra_epi32(_mm512_castsi512_si256(x), count)),
      _mm256_sra_epi32(_mm512_extracti64x4_epi64(x, 1), count), 1);
#else
  return _mm512_sra_epi32(x, count);
#endif
}

template <int kCount>
KVRA_CONV512_TARGET inline __m512i srai32(__m512i x) {
#ifdef KVRA_CONV512_SIMDE
  return sra32(x, _mm_cvtsi32_si128(kCount));
#else
  return _mm512_srai_epi32(x, kCount);
#endif
}

// A group's stage constants for two pixels a vector: GroupStage's, each
// repeated in both halves.
struct WideStage {
  __m512i bias_term;
  __m512i acc_scale;
  __m128i shift_count;
  bool shift_right;
  __m512i out_scale;  // 16-bit lanes from here
  __m512i clip_max;
  __m512i clip_min;
  bool unit_scale;
};

KVRA_CONV512_TARGET WideStage wide_stage(const GroupStage& g) {
  WideStage w;
  w.bias_term = _mm512_broadcast_i64x4(g.bias_term);
  w.acc_scale = _mm512_broadcast_i64x4(g.acc_scale);
  w.shift_count = g.shift_count;
  w.shift_right = g.shift_right;
  w.out_scale = _mm512_broadcast_i64x4(g.out_scale);
  w.clip_max = _mm512_broadcast_i64x4(g.clip_max);
  w.clip_min = _mm512_broadcast_i64x4(g.clip_min);
  w.unit_scale = g.unit_scale;
  return w;
}

// requantised() on two pixels' sums, a in the low half, b in the high.
KVRA_CONV512_TARGET inline __m512i requantised_pair(const WideStage& w, __m256i a, __m256i b) {
  const __m512i sum = _mm512_inserti64x4(_mm512_castsi256_si512(a), b, 1);
  const __m512i r = srai32<6>(_mm512_add_epi32(sum, _mm512_set1_epi32(32)));
  const __m512i scaled = _mm512_mullo_epi32(r, w.acc_scale);
  const __m512i t1 =
      w.shift_right ? sra32(scaled, w.shift_count) : _mm512_sll_epi32(scaled, w.shift_count);
  return srai32<8>(_mm512_add_epi32(t1, w.bias_term));
}

// The output stage of four neighbouring pixels of one group (finished_pair's
// steps on 32 16-bit lanes): vpmovsdw and vpmovswb saturate as the packs of
// the 256-bit stage do, and keep the pixels in order, so pixel p's bytes
// are bytes 8p to 8p + 7 of the result.
KVRA_CONV512_TARGET inline void store_quad(const WideStage& w, __m256i s0, __m256i s1,
                                           __m256i s2, __m256i s3, int8_t* dst, int lanes) {
  __m512i q = _mm512_inserti64x4(
      _mm512_castsi256_si512(_mm512_cvtsepi32_epi16(requantised_pair(w, s0, s1))),
      _mm512_cvtsepi32_epi16(requantised_pair(w, s2, s3)), 1);
  if (!w.unit_scale) {
    q = _mm512_max_epi16(_mm512_min_epi16(q, _mm512_set1_epi16(127)), _mm512_set1_epi16(-128));
    q = _mm512_srai_epi16(
        _mm512_add_epi16(_mm512_mullo_epi16(q, w.out_scale), _mm512_set1_epi16(32)), 6);
  }
  q = _mm512_max_epi16(_mm512_min_epi16(q, w.clip_max), w.clip_min);
  const __m256i bytes = _mm512_cvtsepi16_epi8(q);
  if (lanes == 8) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), bytes);
    return;
  }
  alignas(32) int8_t all[32];
  _mm256_store_si256(reinterpret_cast<__m256i*>(all), bytes);
  for (int p = 0; p < 4; ++p)
    std::memcpy(dst + p * lanes, all + 8 * p, static_cast<std::size_t>(lanes));
}

// Sums of kPixels pixels (pixel_step bytes apart) for kGroups output groups
// over the window's taps and every input group.  kTaps: the taps' count
// when known at compile time (a whole window), so that their loop unrolls;
// 0 takes taps.count.
template <int kPixels, int kGroups, int kTaps = 0>
KVRA_CONV512_TARGET void window_sums(const InputView& in, const WindowTaps& taps, int64_t origin,
                                     int64_t pixel_step, const int8_t* weights, int64_t in_groups,
                                     __m256i (&out)[kPixels][kGroups]) {
  __m512i sum[kPixels][kGroups];
  for (int p = 0; p < kPixels; ++p)
    for (int j = 0; j < kGroups; ++j) sum[p][j] = _mm512_setzero_si512();
  const int64_t tap_weights = in_groups * kGroups * 64;
  const int count = kTaps > 0 ? kTaps : taps.count;
#pragma GCC unroll 9
  for (int n = 0; n < count; ++n) {
    const int8_t* pixel = in.base + origin + taps.offset[n];
    const int8_t* w = weights + taps.tap[n] * tap_weights;
    for (int64_t ig = 0; ig < in_groups; ++ig, pixel += in.group_bytes, w += kGroups * 64) {
      __m512i x[kPixels];
      for (int p = 0; p < kPixels; ++p) x[p] = broadcast8(pixel + p * pixel_step);
      for (int j = 0; j < kGroups; ++j) {
        const __m512i wj = _mm512_load_si512(w + 64 * j);
        for (int p = 0; p < kPixels; ++p) sum[p][j] = _mm512_dpbusd_epi32(sum[p][j], x[p], wj);
      }
    }
  }
  for (int p = 0; p < kPixels; ++p)
    for (int j = 0; j < kGroups; ++j) out[p][j] = channel_sums(sum[p][j]);
}

// window_sums of kPixels pixels over the whole window when its taps' count
// is a common one.
template <int kPixels, int kGroups>
KVRA_CONV512_TARGET inline void full_window_sums(const InputView& in, const WindowTaps& full,
                                                 int64_t origin, int64_t pixel_step,
                                                 const int8_t* weights, int64_t in_groups,
                                                 __m256i (&sum)[kPixels][kGroups]) {
  if (full.count == 9)
    window_sums<kPixels, kGroups, 9>(in, full, origin, pixel_step, weights, in_groups, sum);
  else if (full.count == 1)
    window_sums<kPixels, kGroups, 1>(in, full, origin, pixel_step, weights, in_groups, sum);
  else
    window_sums<kPixels, kGroups>(in, full, origin, pixel_step, weights, in_groups, sum);
}

// One output row of one block of kGroups output groups.
template <int kGroups>
KVRA_CONV512_TARGET void output_row_block(const LayerPlan& L, const InputView& in,
                                          const int8_t* weights, const GroupStage* stages,
                                          const WideStage* wide_stages, int64_t y,
                                          int64_t first_group) {
  const int k = L.kernel, s = L.step, p = L.pad;
  const GroupStage* const stage = stages + first_group;
  const WideStage* const wide = wide_stages + first_group;

  // The window rows inside the map; the columns are chosen per pixel.
  auto column_taps = [&](int kx_first, int kx_last) {
    return conv_kernels::column_taps(L, in, y, kx_first, kx_last);
  };
  const WindowTaps full = column_taps(0, k - 1);
  auto inside = [&](int64_t x) { return window_inside(L, x); };

  int64_t x = 0;
  while (x < L.out_width) {
    const int64_t origin = 8 * (x * s - p);
    if (x + 3 < L.out_width && inside(x) && inside(x + 3)) {
      __m256i sum[4][kGroups];
      full_window_sums<4, kGroups>(in, full, origin, 8 * s, weights, L.in_groups, sum);
      for (int j = 0; j < kGroups; ++j)
        store_quad(wide[j], sum[0][j], sum[1][j], sum[2][j], sum[3][j],
                   output_pixel(L, y, first_group + j, x), L.out_lanes);
      x += 4;
      continue;
    }
    if (x + 1 < L.out_width && inside(x) && inside(x + 1)) {
      __m256i sum[2][kGroups];
      full_window_sums<2, kGroups>(in, full, origin, 8 * s, weights, L.in_groups, sum);
      for (int j = 0; j < kGroups; ++j)
        store_pair(stage[j], sum[0][j], sum[1][j], output_pixel(L, y, first_group + j, x),
                   L.out_lanes);
      x += 2;
      continue;
    }
    const int kx_first = static_cast<int>(std::max<int64_t>(0, p - x * s));
    const int kx_last = static_cast<int>(std::min<int64_t>(k - 1, L.in_width - 1 - (x * s - p)));
    __m256i sum[1][kGroups];
    window_sums<1, kGroups>(in, column_taps(kx_first, kx_last), origin, 0, weights, L.in_groups,
                            sum);
    for (int j = 0; j < kGroups; ++j)
      store_one(stage[j], sum[0][j], output_pixel(L, y, first_group + j, x), L.out_lanes);
    ++x;
  }
}

// The pixels a read delivers past the row's end (see write_delivered_extra):
// the window of each is copied as the runs read it into a small map of its
// own, which the window sums then take, offset where it holds a negative
// byte (see the top of the file).
template <int kGroups>
KVRA_CONV512_TARGET void extra_pixels(const LayerPlan& L, const RowRings& rings,
                                      const int8_t* weights, int64_t y, int64_t first_group,
                                      int64_t x) {
  const int k = L.kernel;
  const int64_t q = x * L.step;
  const InputView window{extra_window, L.in_groups * k * 8, k * 8};
  WindowTaps taps;
  bool negative = false;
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
        for (int i = 0; i < 8; ++i) negative |= in[i] < 0;
      }
      taps.offset[taps.count] = window.row_bytes * ky + 8 * kx;
      taps.tap[taps.count++] = ky * k + kx;
    }
  }
  __m256i sum[1][kGroups];
  if (!negative) {
    window_sums<1, kGroups>(window, taps, 0, 0, weights, L.in_groups, sum);
  } else {
    // S(x) = S(x xor 0x80) - S(128), over the same taps.
    const std::size_t bytes = static_cast<std::size_t>(window.row_bytes) * k;
    for (std::size_t b = 0; b < bytes; ++b) extra_window[b] ^= static_cast<int8_t>(0x80);
    std::memset(offset_window, 0x80, bytes);
    const InputView offsets{offset_window, window.row_bytes, window.group_bytes};
    __m256i offset_sum[1][kGroups];
    window_sums<1, kGroups>(window, taps, 0, 0, weights, L.in_groups, sum);
    window_sums<1, kGroups>(offsets, taps, 0, 0, weights, L.in_groups, offset_sum);
    for (int j = 0; j < kGroups; ++j) sum[0][j] = _mm256_sub_epi32(sum[0][j], offset_sum[0][j]);
  }
  for (int j = 0; j < kGroups; ++j)
    store_one(group_stage(last_block_of(L, first_group + j)), sum[0][j],
              output_pixel(L, y, first_group + j, x), L.out_lanes);
}

KVRA_CONV512_TARGET void delivered_extra(const LayerPlan& L, const RowRings& rings,
                                         const int8_t* weights) {
  const int64_t computed_slots = L.kernel == 1 ? L.in_width : L.in_width + 2 * int64_t{L.pad};
  const bool fits = std::size_t(L.kernel * L.kernel) * L.in_groups * 8 <= kExtraWindowBytes;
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
            case 1: extra_pixels<1>(L, rings, w, y, first, x); break;
            case 2: extra_pixels<2>(L, rings, w, y, first, x); break;
            case 3: extra_pixels<3>(L, rings, w, y, first, x); break;
            default: extra_pixels<4>(L, rings, w, y, first, x); break;
          }
        }
        w += width * taps_of(L) * L.in_groups * 64;
      }
    }
  }
}

KVRA_CONV512_TARGET void conv(const LayerPlan& L, const RowRings& rings, int) {
  pack_weights(L);
  const bool widened = L.in_lanes < 8;
  InputView in = widened ? InputView{} : input_view(L);
  // Every output group's stage constants, once per call.
  static GroupStage stages[kMaxOutGroups];
  static WideStage wide_stages[kMaxOutGroups];
  for (int64_t og = 0; og < L.out_groups; ++og) {
    stages[og] = group_stage(last_block_of(L, og));
    wide_stages[og] = wide_stage(stages[og]);
  }
  for (int64_t y = 0; y < L.out_height; ++y) {
    if (widened) in = widened_rows(L, y * L.step - L.pad, widened_input);
    const int8_t* w = packed_weights;
    for (int64_t first = 0; first < L.out_groups; first += 4) {
      switch (group_block_width(L, first)) {
        case 1: output_row_block<1>(L, in, w, stages, wide_stages, y, first); break;
        case 2: output_row_block<2>(L, in, w, stages, wide_stages, y, first); break;
        case 3: output_row_block<3>(L, in, w, stages, wide_stages, y, first); break;
        default: output_row_block<4>(L, in, w, stages, wide_stages, y, first); break;
      }
      w += group_block_width(L, first) * taps_of(L) * L.in_groups * 64;
    }
  }
  delivered_extra(L, rings, packed_weights);
}

}  // namespace

}  // namespace KVRA_CONV512_NS

const ConvKernels KVRA_CONV512_TABLE = {"avx512", KVRA_CONV512_NS::largest_source_byte,
                                        KVRA_CONV512_NS::conv};

}  // namespace kvra::accel::conv_kernels

#endif
