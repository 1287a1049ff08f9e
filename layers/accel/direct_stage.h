// The output stage of a nine-tap block's run into the discard line, with
// the zero line as its addend and no table, as the layer paths compute it:
// plainly on one lane, and with AVX2 on a pixel's eight sums.  (See
// run_engine.h for the stages.)
#pragma once

#include <cstdint>

#include "emu/run_engine.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kvra::accel {

// Where a nine-tap block's bias and requantisation bytes lie.
constexpr int kNineTapBiasOffset = 64 * 9;
constexpr int kNineTapRequantOffset = kNineTapBiasOffset + 8;

// Lane o's output byte for the sum `sum`, with `block`'s bias and
// requantisation bytes.
inline int8_t nine_tap_output_byte(int32_t sum, const int8_t* block, int o) {
  const Requant rq = decode_requant(block + kNineTapRequantOffset);
  int32_t q = requantise(round_accumulator(sum, 0), block[kNineTapBiasOffset + o], rq);
  q = addend_stage(q, 0, rq, false);
  return static_cast<int8_t>(clamp_stage(q, rq));
}

#if defined(__x86_64__) || defined(__i386__)

// The output stage's constants of one block.
struct NineTapStage {
  __m256i bias_term;  // 2 * bias term + 128, per lane
  __m256i acc_scale;
  __m128i shift_count;
  bool shift_right;
  __m256i out_scale;
  __m256i clip_max;
  __m256i clip_min;
};

__attribute__((target("avx2"))) inline NineTapStage nine_tap_stage(const int8_t* block) {
  const Requant rq = decode_requant(block + kNineTapRequantOffset);
  alignas(32) int32_t bias[8];
  for (int o = 0; o < 8; ++o) {
    const int32_t t2 = apply_exponent(block[kNineTapBiasOffset + o] * rq.bias_scale, rq.bias_shift);
    bias[o] = wrap_add(wrap_mul(2, t2), 128);
  }
  NineTapStage s;
  s.bias_term = _mm256_load_si256(reinterpret_cast<const __m256i*>(bias));
  s.acc_scale = _mm256_set1_epi32(rq.acc_scale);
  s.shift_right = rq.acc_shift > 7;
  s.shift_count = _mm_cvtsi32_si128(s.shift_right ? rq.acc_shift - 7 : 7 - rq.acc_shift);
  s.out_scale = _mm256_set1_epi32(rq.out_scale);
  s.clip_max = _mm256_set1_epi32(rq.clip_max);
  s.clip_min = _mm256_set1_epi32(rq.clip_min);
  return s;
}

// The output stage on one pixel's eight sums: the rounding shift, the
// requantisation with its saturation, the plain addend stage with a zero
// addend, and the clamps.
__attribute__((target("avx2"))) inline __m256i nine_tap_output_stage(const NineTapStage& s,
                                                                     __m256i sum) {
  const __m256i a = _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(32)), 6);
  const __m256i scaled = _mm256_mullo_epi32(a, s.acc_scale);
  const __m256i t1 = s.shift_right ? _mm256_sra_epi32(scaled, s.shift_count)
                                   : _mm256_sll_epi32(scaled, s.shift_count);
  __m256i q = _mm256_srai_epi32(_mm256_add_epi32(t1, s.bias_term), 8);
  q = _mm256_max_epi32(_mm256_min_epi32(q, _mm256_set1_epi32(127)), _mm256_set1_epi32(-128));
  q = _mm256_srai_epi32(
      _mm256_add_epi32(_mm256_mullo_epi32(q, s.out_scale), _mm256_set1_epi32(32)), 6);
  return _mm256_max_epi32(_mm256_min_epi32(q, s.clip_max), s.clip_min);
}

#endif

}  // namespace kvra::accel
