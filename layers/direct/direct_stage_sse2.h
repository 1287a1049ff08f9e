// The output stage of a nine-tap block's runs (direct_stage.h) on 128-bit
// vectors, eight lanes of one pixel at a time: the layer paths' kernels of
// the portable set on x86-64, whose baseline has SSE2.
#pragma once

#include "emu/isa.h"

#ifdef KVRA_X86

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "emu/run_engine.h"
#include "layers/direct/direct_stage.h"

namespace kvra::accel::sse2_stage {

// The stage constants of one output group (the steps of the AVX2 kernels'
// stage, conv2d_direct_stage.inc, which says why they equal the engine's,
// on 128 bits).
struct PortableStage {
  __m128i bias_lo, bias_hi;  // 2 * bias term + 128 of lanes 0-3 and 4-7
  __m128i acc_scale;
  __m128i shift_count;
  bool shift_right;
  __m128i out_scale;  // 16-bit lanes from here
  __m128i clip_max;
  __m128i clip_min;
  bool unit_scale;
};

inline PortableStage portable_stage(const int8_t* last) {
  const Requant rq = decode_requant(last + kNineTapRequantOffset);
  alignas(16) int32_t bias[8];
  for (int o = 0; o < 8; ++o) {
    const int32_t t2 = apply_exponent(last[kNineTapBiasOffset + o] * rq.bias_scale, rq.bias_shift);
    bias[o] = wrap_add(wrap_mul(2, t2), 128);
  }
  PortableStage s;
  s.bias_lo = _mm_load_si128(reinterpret_cast<const __m128i*>(bias));
  s.bias_hi = _mm_load_si128(reinterpret_cast<const __m128i*>(bias + 4));
  s.acc_scale = _mm_set1_epi32(rq.acc_scale);
  s.shift_right = rq.acc_shift > 7;
  s.shift_count = _mm_cvtsi32_si128(s.shift_right ? rq.acc_shift - 7 : 7 - rq.acc_shift);
  s.out_scale = _mm_set1_epi16(static_cast<int16_t>(rq.out_scale));
  s.clip_max = _mm_set1_epi16(static_cast<int16_t>(rq.clip_max));
  s.clip_min = _mm_set1_epi16(static_cast<int16_t>(rq.clip_min));
  s.unit_scale = rq.out_scale == 64;
  return s;
}

// The low 32 bits of each lane's product (SSE2 has no pmulld): pmuludq on
// the even lanes and on the odd ones; the low halves of the 64-bit
// products are the wrapped 32-bit products whatever the signs.
inline __m128i mullo32(__m128i a, __m128i b) {
  const __m128i even = _mm_mul_epu32(a, b);
  const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
  return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, 0x08), _mm_shuffle_epi32(odd, 0x08));
}

// The stage up to the saturation on four lanes.
inline __m128i requantised(const PortableStage& s, __m128i sum, __m128i bias_term) {
  const __m128i a = _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(32)), 6);
  const __m128i scaled = mullo32(a, s.acc_scale);
  const __m128i t1 = s.shift_right ? _mm_sra_epi32(scaled, s.shift_count)
                                   : _mm_sll_epi32(scaled, s.shift_count);
  return _mm_srai_epi32(_mm_add_epi32(t1, bias_term), 8);
}

// The output stage of one pixel's eight sums into its `lanes` bytes.
inline void store_sums(const PortableStage& s, __m128i lo, __m128i hi, int8_t* dst, int lanes) {
  __m128i q = _mm_packs_epi32(requantised(s, lo, s.bias_lo), requantised(s, hi, s.bias_hi));
  if (!s.unit_scale) {
    q = _mm_max_epi16(_mm_min_epi16(q, _mm_set1_epi16(127)), _mm_set1_epi16(-128));
    q = _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(q, s.out_scale), _mm_set1_epi16(32)), 6);
  }
  q = _mm_max_epi16(_mm_min_epi16(q, s.clip_max), s.clip_min);
  const __m128i bytes = _mm_packs_epi16(q, q);
  if (lanes == 8) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), bytes);
    return;
  }
  alignas(16) int8_t all[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(all), bytes);
  std::memcpy(dst, all, static_cast<std::size_t>(lanes));
}

}  // namespace kvra::accel::sse2_stage

#endif
