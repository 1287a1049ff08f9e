// The fast engine's AVX2 kernels.  The library is built for the baseline
// x86-64, so every function here carries the avx2 target attribute and is
// only called when the CPU has AVX2 (uses_avx2()).
//
// A slot's eight lanes make one vector of eight 32-bit values throughout:
// lane values, the accumulator and the output stages work on a pixel at a
// time, all eight output lanes at once.  Every operation matches the
// reference's 32-bit arithmetic: additions and products wrap, shifts by a
// register count fill with the sign (right) or with zeros (left) from 32 on,
// exactly as shift_right and shift_left define them.

#include "emu/isa.h"
#include "emu/fast_kernels.h"
#include "emu/kvra_emu.h"
#include "emu/stats.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cstring>


namespace kvra::fast {

namespace {

KVRA_TARGET_AVX2 inline __m256i load_slot(const int8_t* p) {
  return _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// Adds the lane values of pixel x to its accumulator position or stores them.
// The kernels keep `acc` and `accumulate` in locals: the stores here may
// alias anything the compiler cannot see is a local.
KVRA_TARGET_AVX2 inline void store_lane_values(int32_t* acc, bool accumulate, int64_t x, __m256i v) {
  auto* cell = reinterpret_cast<__m256i*>(acc + 8 * x);
  if (accumulate) v = _mm256_add_epi32(v, _mm256_loadu_si256(cell));
  _mm256_storeu_si256(cell, v);
}

}  // namespace

KVRA_TARGET_AVX2 void copy_block_avx2(int8_t* dst, const int8_t* src) {
  static_assert(kBlockBytes % 32 == 0);
#pragma GCC unroll 24
  for (int i = 0; i < kBlockBytes; i += 32)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)));
}

namespace {

// The block over the RAM for a write size known at compile time: whole
// vectors from src, the vector that straddles the end half from each.
template <std::size_t kBytes>
KVRA_TARGET_AVX2 inline void copy_block_over_of(int8_t* dst, const int8_t* src, const int8_t* ram) {
  static_assert(kBytes % 32 == 16 && kBytes < kBlockBytes);
  std::size_t i = 0;
#pragma GCC unroll 24
  for (; i + 32 <= kBytes; i += 32)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)));
  const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
  const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ram + i + 16));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_set_m128i(tail, head));
#pragma GCC unroll 24
  for (i += 32; i < kBlockBytes; i += 32)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ram + i)));
}

}  // namespace

KVRA_TARGET_AVX2 void copy_block_over_avx2(int8_t* dst, const int8_t* src, std::size_t bytes,
                                    const int8_t* ram) {
  // The blocks of one, four and nine taps (k = 1, 2, 3).
  switch (bytes) {
    case 80: copy_block_over_of<80>(dst, src, ram); return;
    case 272: copy_block_over_of<272>(dst, src, ram); return;
    case 592: copy_block_over_of<592>(dst, src, ram); return;
    default: break;
  }
  const std::size_t from_src = std::min<std::size_t>(bytes, kBlockBytes);
  std::memcpy(dst, src, from_src);
  std::memcpy(dst + from_src, ram + from_src, kBlockBytes - from_src);
}

namespace {

// The copy for a size known at compile time, so that it unrolls.
template <std::size_t kBytes>
KVRA_TARGET_AVX2 inline void copy_param_words_of(int8_t* dst, const int8_t* src, std::size_t room) {
  std::size_t i = 0;
#pragma GCC unroll 24
  for (; i + 32 <= kBytes; i += 32)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)));
  if (i + 16 <= kBytes) {
    const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    if (i + 32 <= room) {
      const __m128i kept = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i + 16));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_set_m128i(kept, head));
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), head);
    }
    i += 16;
  }
  if (i + 8 <= kBytes) std::memcpy(dst + i, src + i, 8);
}

}  // namespace

KVRA_TARGET_AVX2 void copy_param_words_avx2(int8_t* dst, const int8_t* src, std::size_t bytes,
                                     std::size_t room) {
  // The blocks of one, four and nine taps (k = 1, 2, 3).
  switch (bytes) {
    case 80: copy_param_words_of<80>(dst, src, room); return;
    case 272: copy_param_words_of<272>(dst, src, room); return;
    case 592: copy_param_words_of<592>(dst, src, room); return;
    default: break;
  }
  std::size_t i = 0;
  for (; i + 32 <= bytes; i += 32)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)));
  // The rest, at most 24 bytes, as memcpy moves it.
  std::memcpy(dst + i, src + i, bytes - i);
}

namespace {

// Taking in one tap's two vectors: bit t of `nonzero` when any weight is
// set, and the weights off the diagonal into `off`.  The diagonal bytes
// w[t][9o] lie at 0, 9, 18 and 27 of the first vector and at 4, 13, 22 and
// 31 of the second.
struct ShapeScan {
  uint32_t nonzero = 0;
  __m256i off;

  KVRA_TARGET_AVX2 ShapeScan() : off(_mm256_setzero_si256()) {}

  KVRA_TARGET_AVX2 void tap(int t, __m256i a, __m256i b) {
    const __m256i diagonal_lo = _mm256_setr_epi8(-1, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0,
                                                 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0);
    const __m256i diagonal_hi = _mm256_setr_epi8(0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0,
                                                 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, -1);
    const __m256i any = _mm256_or_si256(a, b);
    if (!_mm256_testz_si256(any, any)) nonzero |= 1u << t;
    off = _mm256_or_si256(off, _mm256_or_si256(_mm256_andnot_si256(diagonal_lo, a),
                                               _mm256_andnot_si256(diagonal_hi, b)));
  }
  KVRA_TARGET_AVX2 void store(BlockShape& shape) const {
    shape.nonzero = nonzero;
    shape.diagonal = _mm256_testz_si256(off, off) != 0;
  }
};

KVRA_TARGET_AVX2 inline __m256i block_vector(const int8_t* block, int i) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * i));
}

}  // namespace

KVRA_TARGET_AVX2 void block_shape_avx2(const int8_t* block, int tap_count, BlockShape& shape) {
  ShapeScan scan;
  for (int t = 0; t < tap_count; ++t) scan.tap(t, block_vector(block, 2 * t), block_vector(block, 2 * t + 1));
  scan.store(shape);
}

namespace {

// The copy and the scan of the first `tap_count` taps.  Always inlined, so
// that with a constant count the loop unrolls without a test per tap and the
// diagonal masks stay in registers.
KVRA_TARGET_AVX2 __attribute__((always_inline)) inline void copy_and_scan(int8_t* dst, const int8_t* src,
                                                                   int tap_count, BlockShape& shape) {
  ShapeScan scan;
#pragma GCC unroll 9
  for (int t = 0; t < 9; ++t) {
    const __m256i a = block_vector(src, 2 * t);
    const __m256i b = block_vector(src, 2 * t + 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 64 * t), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 64 * t + 32), b);
    if (t < tap_count) scan.tap(t, a, b);
  }
#pragma GCC unroll 6
  for (int i = 2 * 9; i < kBlockBytes / 32; ++i)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32 * i), block_vector(src, i));
  scan.store(shape);
}

}  // namespace

KVRA_TARGET_AVX2 void copy_block_with_shape_avx2(int8_t* dst, const int8_t* src, int tap_count,
                                          BlockShape& shape) {
  // The forms have 1, 4 or 9 taps.
  switch (tap_count) {
    case 1: copy_and_scan(dst, src, 1, shape); return;
    case 4: copy_and_scan(dst, src, 4, shape); return;
    case 9: copy_and_scan(dst, src, 9, shape); return;
    default: copy_and_scan(dst, src, tap_count, shape); return;
  }
}

KVRA_TARGET_AVX2 bool weight_pairs_fit_16_avx2(const int8_t* block, uint32_t taps) {
  const __m256i one8 = _mm256_set1_epi8(1);
  __m256i widest = _mm256_setzero_si256();  // |w0| + |w1|, 16-bit
  const TapList& list = tap_list_of(taps);
  for (int j = 0; j < list.count; ++j) {
    const int t = list.tap[j];
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 64 * t));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 64 * t + 32));
    // |-128| is 0x80, which the unsigned operand reads as 128.
    widest = _mm256_max_epi16(widest, _mm256_maddubs_epi16(_mm256_abs_epi8(a), one8));
    widest = _mm256_max_epi16(widest, _mm256_maddubs_epi16(_mm256_abs_epi8(b), one8));
  }
  const __m256i too_wide = _mm256_cmpgt_epi16(widest, _mm256_set1_epi16(128));
  return _mm256_testz_si256(too_wide, too_wide) != 0;
}

namespace {

KVRA_TARGET_AVX2 inline __m256i load32(const int8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

}  // namespace

KVRA_TARGET_AVX2 int operand_bound_avx2(const RunInputs& in, const FastPlan& plan) {
  __m256i bits = _mm256_setzero_si256();
  for (int r = 0; r < 3; ++r) {
    const SlotRange& range = plan.reads[r];
    if (range.lo > range.hi) continue;
    const int8_t* const bytes = in.line[r].base + 8 * range.lo;
    const int64_t count = 8 * (range.hi - range.lo + 1);  // a multiple of 8
    // An OR may take a byte twice: the last load ends at the range's end
    // and overlaps the one before it.
    if (count >= 32) {
      int64_t i = 0;
      for (; i + 128 < count; i += 128)
        bits = _mm256_or_si256(
            bits, _mm256_or_si256(_mm256_or_si256(load32(bytes + i), load32(bytes + i + 32)),
                                  _mm256_or_si256(load32(bytes + i + 64), load32(bytes + i + 96))));
      for (; i + 32 < count; i += 32) bits = _mm256_or_si256(bits, load32(bytes + i));
      bits = _mm256_or_si256(bits, load32(bytes + count - 32));
    } else {
      const __m128i head = count >= 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes))
                                       : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes));
      const __m128i tail = count >= 16
                               ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + count - 16))
                               : _mm_setzero_si128();
      bits = _mm256_or_si256(bits, _mm256_castsi128_si256(_mm_or_si128(head, tail)));
    }
  }
  // The OR of all the bytes, down to one.
  __m128i b = _mm_or_si128(_mm256_castsi256_si128(bits), _mm256_extracti128_si256(bits, 1));
  b = _mm_or_si128(b, _mm_srli_si128(b, 8));
  b = _mm_or_si128(b, _mm_srli_si128(b, 4));
  b = _mm_or_si128(b, _mm_srli_si128(b, 2));
  b = _mm_or_si128(b, _mm_srli_si128(b, 1));
  const unsigned all = static_cast<unsigned>(_mm_cvtsi128_si32(b)) & 0xFFu;
  if (all & 0x80u) return -1;
  return all == 0 ? 0 : static_cast<int>((2u << (31 - __builtin_clz(all))) - 1);
}

KVRA_TARGET_AVX2 int widest_tap_group_avx2(const int8_t* block, const TapList& list, int group) {
  const __m256i one8 = _mm256_set1_epi8(1);
  __m256i widest = _mm256_setzero_si256();
  for (int j0 = 0; j0 < list.count; j0 += group) {
    __m256i lo = _mm256_setzero_si256(), hi = lo;  // |w0| + |w1| summed over the group
    for (int j = j0; j < j0 + group && j < list.count; ++j) {
      const int8_t* w = block + 64 * list.tap[j];
      // |-128| is 0x80, which the unsigned operand reads as 128.
      lo = _mm256_add_epi16(lo, _mm256_maddubs_epi16(_mm256_abs_epi8(_mm256_loadu_si256(
                                                         reinterpret_cast<const __m256i*>(w))),
                                                     one8));
      hi = _mm256_add_epi16(hi, _mm256_maddubs_epi16(_mm256_abs_epi8(_mm256_loadu_si256(
                                                         reinterpret_cast<const __m256i*>(w + 32))),
                                                     one8));
    }
    widest = _mm256_max_epu16(widest, _mm256_max_epu16(lo, hi));
  }
  __m128i m = _mm_max_epu16(_mm256_castsi256_si128(widest), _mm256_extracti128_si256(widest, 1));
  // The largest of eight unsigned words: minpos finds the smallest of their
  // complements.
  m = _mm_minpos_epu16(_mm_xor_si128(m, _mm_set1_epi16(-1)));
  return 0xFFFF - (_mm_cvtsi128_si32(m) & 0xFFFF);
}

namespace {

KVRA_TARGET_AVX2 void mul_piece(const RunInputs& in, const Piece& p) {
  int32_t* const acc = in.acc;
  const bool accumulate = in.mode.accumulate;
  const int8_t* const l0 = in.line[0].base;
  const int8_t* const l1 = in.line[1].base;
  for (int64_t x = p.x0; x <= p.x1; ++x)
    store_lane_values(acc, accumulate, x,
                      _mm256_mullo_epi32(load_slot(l0 + 8 * x), load_slot(l1 + 8 * x)));
}

// ---------------------------------------------------------------------------
// Diagonal blocks: per tap one product per lane, w[t][8o+o] * L[x+dx][o].

// The run's weights in the forms the kernels use, for the taps that carry
// any (widening them costs less than keeping them for every block seen):
// the diagonal weights w[t][9o] as 32-bit lanes, and the dense weights as
// 16-bit values, [t][k] with output lane k in the low half and k + 4 in the
// high half.  Static: 1.4 KiB kept off the stack.
alignas(32) int32_t diagonal_weights[9][8];
alignas(32) int16_t dense_weights[9][4][16];

KVRA_TARGET_AVX2 void prepare_diagonal(const int8_t* weights, uint32_t taps) {
  for (int t = 0; t < 9; ++t) {
    if (((taps >> t) & 1u) == 0) continue;
    // w[t][9o] lies at bytes 0, 9 | 18, 27 of the first vector's halves
    // and 36, 45 | 54, 63 of the second's: shuffled into the pairs
    // (w0 w9 w36 w45 | w18 w27 w54 w63), then interleaved in order.
    const int8_t* w = weights + 64 * t;
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 32));
    const __m256i pick_a = _mm256_setr_epi8(0, 9, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                            2, 11, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i pick_b = _mm256_setr_epi8(-1, -1, 4, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                            -1, -1, 6, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i pairs = _mm256_or_si256(_mm256_shuffle_epi8(a, pick_a), _mm256_shuffle_epi8(b, pick_b));
    const __m128i ordered =
        _mm_unpacklo_epi16(_mm256_castsi256_si128(pairs), _mm256_extracti128_si256(pairs, 1));
    _mm256_store_si256(reinterpret_cast<__m256i*>(diagonal_weights[t]), _mm256_cvtepi8_epi32(ordered));
  }
}

KVRA_TARGET_AVX2 void prepare_dense(const int8_t* weights, uint32_t taps) {
  for (int t = 0; t < 9; ++t) {
    if (((taps >> t) & 1u) == 0) continue;
    const int8_t* w = weights + 64 * t;
    for (int k = 0; k < 4; ++k) {
      const __m128i rows = _mm_unpacklo_epi64(
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + 8 * k)),
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + 8 * (k + 4))));
      _mm256_store_si256(reinterpret_cast<__m256i*>(dense_weights[t][k]), _mm256_cvtepi8_epi16(rows));
    }
  }
}

// Per tap of a list, in tap order: slot 0 of the line it reads, its column
// offset and where its weights lie (a form each kernel prepares).
template <typename Weight>
struct TapOperands {
  const int8_t* line[9];
  int64_t dx[9];
  Weight weight[9];
  int count;
};

template <typename Weight, typename WeightOf>
KVRA_TARGET_AVX2 inline TapOperands<Weight> tap_operands(const RunInputs& in, const TapList& list,
                                                  WeightOf weight_of) {
  TapOperands<Weight> d;
  d.count = list.count;
  for (int j = 0; j < list.count; ++j) {
    const int t = list.tap[j];
    d.line[j] = in.line[kTapLine[t]].base;
    d.dx[j] = kTapDx[t];
    d.weight[j] = weight_of(t);
  }
  return d;
}

// The diagonal kernels' weights: the tap's eight diagonal weights, widened.
using DiagonalTaps = TapOperands<const int32_t*>;

KVRA_TARGET_AVX2 inline DiagonalTaps diagonal_taps(const RunInputs& in, const TapList& list) {
  return tap_operands<const int32_t*>(in, list, [](int t) { return diagonal_weights[t]; });
}

// Two pixels at a time in 16 bits: slots x and x + 1 of a tap's line widened
// in one vector (x in the low half), times the tap's diagonal weights in
// both halves.  A product of two bytes fits 16 bits exactly, and so does a
// maximum of them; sums of two taps' products are formed in 32 bits by
// vpmaddwd on the two taps' values interleaved.
KVRA_TARGET_AVX2 inline __m256i two_slots(const int8_t* line, int64_t x) {
  return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(line + 8 * x)));
}

KVRA_TARGET_AVX2 inline __m256i weights16(const int32_t* w) {
  const __m256i w32 = _mm256_load_si256(reinterpret_cast<const __m256i*>(w));
  const __m128i w16 = _mm_packs_epi32(_mm256_castsi256_si128(w32), _mm256_extracti128_si256(w32, 1));
  return _mm256_broadcastsi128_si256(w16);
}

// Sums over the taps in pairs (the last one with a zero weight when the
// count is odd), two pixels at a time; kPairs known at compile time, so that
// the pair loop unrolls with its pointers in registers.  Returns the first
// pixel not done.
template <int kPairs, bool kLaneMax>
KVRA_TARGET_AVX2 int64_t diagonal_sums_as(const RunInputs& in, const Piece& p, const DiagonalTaps& d,
                                   const __m256i* w) {
  int32_t* const acc = in.acc;
  const bool accumulate = in.mode.accumulate;
  const int64_t x1 = p.x1;
  __m256i wlo[kPairs], whi[kPairs];
  const int8_t* first[kPairs];
  const int8_t* second[kPairs];
  int64_t first_dx[kPairs], second_dx[kPairs];
  for (int q = 0; q < kPairs; ++q) {
    const int j = 2 * q;
    const bool odd_end = j + 1 >= d.count;
    const __m256i w2 = odd_end ? _mm256_setzero_si256() : w[j + 1];
    wlo[q] = _mm256_unpacklo_epi16(w[j], w2);
    whi[q] = _mm256_unpackhi_epi16(w[j], w2);
    first[q] = d.line[j];
    first_dx[q] = d.dx[j];
    const int k = odd_end ? j : j + 1;  // any slot in range; its weight is 0
    second[q] = d.line[k];
    second_dx[q] = d.dx[k];
  }
  int64_t x = p.x0;
  for (; x + 1 <= x1; x += 2) {
    __m256i lo = _mm256_setzero_si256(), hi = lo;  // lanes 0-3 and 4-7 of x | x + 1
#pragma GCC unroll 5
    for (int q = 0; q < kPairs; ++q) {
      const __m256i a = two_slots(first[q], x + first_dx[q]);
      const __m256i b = two_slots(second[q], x + second_dx[q]);
      lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), wlo[q]));
      hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), whi[q]));
    }
    __m256i v0 = _mm256_permute2x128_si256(lo, hi, 0x20);
    __m256i v1 = _mm256_permute2x128_si256(lo, hi, 0x31);
    if (kLaneMax) {
      v0 = _mm256_max_epi32(v0, _mm256_setzero_si256());
      v1 = _mm256_max_epi32(v1, _mm256_setzero_si256());
    }
    store_lane_values(acc, accumulate, x, v0);
    store_lane_values(acc, accumulate, x + 1, v1);
  }
  return x;
}

template <bool kLaneMax>
KVRA_TARGET_AVX2 int64_t diagonal_sums(const RunInputs& in, const Piece& p, const DiagonalTaps& d,
                                const __m256i* w) {
  switch ((d.count + 1) / 2) {
    case 1: return diagonal_sums_as<1, kLaneMax>(in, p, d, w);
    case 2: return diagonal_sums_as<2, kLaneMax>(in, p, d, w);
    case 3: return diagonal_sums_as<3, kLaneMax>(in, p, d, w);
    case 4: return diagonal_sums_as<4, kLaneMax>(in, p, d, w);
    default: return diagonal_sums_as<5, kLaneMax>(in, p, d, w);
  }
}

template <bool kTapMax, bool kLaneMax>
KVRA_TARGET_AVX2 void diagonal_piece_as(const RunInputs& in, const Piece& p) {
  const DiagonalTaps d = diagonal_taps(in, *p.taps);
  const __m256i start = _mm256_set1_epi32(kTapMax && !p.zero_candidate ? INT32_MIN : 0);
  int32_t* const acc = in.acc;
  const bool accumulate = in.mode.accumulate;
  const int64_t x1 = p.x1;
  int64_t x = p.x0;
  if (d.count > 0) {
    __m256i w[9];
    for (int j = 0; j < d.count; ++j) w[j] = weights16(d.weight[j]);
    if (kTapMax) {
      // With no zero tap taking part the first product starts the maximum.
      const bool zeros = p.zero_candidate;
      for (; x + 1 <= x1; x += 2) {
        __m256i m = _mm256_mullo_epi16(two_slots(d.line[0], x + d.dx[0]), w[0]);
        if (zeros) m = _mm256_max_epi16(m, _mm256_setzero_si256());
        for (int j = 1; j < d.count; ++j)
          m = _mm256_max_epi16(m, _mm256_mullo_epi16(two_slots(d.line[j], x + d.dx[j]), w[j]));
        if (kLaneMax) m = _mm256_max_epi16(m, _mm256_setzero_si256());
        store_lane_values(acc, accumulate, x, _mm256_cvtepi16_epi32(_mm256_castsi256_si128(m)));
        store_lane_values(acc, accumulate, x + 1, _mm256_cvtepi16_epi32(_mm256_extracti128_si256(m, 1)));
      }
    } else {
      x = diagonal_sums<kLaneMax>(in, p, d, w);
    }
  }
  for (; x <= x1; ++x) {
    __m256i k = start;
    for (int j = 0; j < d.count; ++j) {
      const __m256i w = _mm256_load_si256(reinterpret_cast<const __m256i*>(d.weight[j]));
      const __m256i product = _mm256_mullo_epi32(load_slot(d.line[j] + 8 * (x + d.dx[j])), w);
      k = kTapMax ? _mm256_max_epi32(k, product) : _mm256_add_epi32(k, product);
    }
    // Lane maxima start from -128 and meet the seven zero kernel values.
    if (kLaneMax) k = _mm256_max_epi32(k, _mm256_setzero_si256());
    store_lane_values(acc, accumulate, x, k);
  }
}

// Maxima over taps whose diagonal weights are the same in every tap that
// carries any, and none negative (max pooling: 64 on every tap).  Then
// max_t(c x_t) = c max_t(x_t) lane by lane, so the maxima are taken on the
// input bytes, four pixels to a vector, and multiplied once; a zero tap
// taking part adds 0 to the candidates, which c 0 = 0 keeps exact.

// The common diagonal weights of the taps in `taps`, as 16-bit values in
// both halves, or false when they differ or one is negative.
KVRA_TARGET_AVX2 bool common_diagonal_weights(uint32_t taps, __m256i& c16) {
  const __m256i* first = nullptr;
  for (int t = 0; t < 9; ++t) {
    if (((taps >> t) & 1u) == 0) continue;
    const __m256i w = _mm256_load_si256(reinterpret_cast<const __m256i*>(diagonal_weights[t]));
    if (first == nullptr) {
      first = reinterpret_cast<const __m256i*>(diagonal_weights[t]);
      const __m256i negative = _mm256_cmpgt_epi32(_mm256_setzero_si256(), w);
      if (!_mm256_testz_si256(negative, negative)) return false;
    } else {
      const __m256i differ = _mm256_xor_si256(w, _mm256_load_si256(first));
      if (!_mm256_testz_si256(differ, differ)) return false;
    }
  }
  if (first == nullptr) return false;
  c16 = weights16(reinterpret_cast<const int32_t*>(first));
  return true;
}

KVRA_TARGET_AVX2 void max_of_bytes_piece(const RunInputs& in, const Piece& p, __m256i c16) {
  const DiagonalTaps d = diagonal_taps(in, *p.taps);
  int32_t* const acc = in.acc;
  const bool accumulate = in.mode.accumulate;
  int64_t x = p.x0;
  if (d.count > 0) {
    for (; x + 3 <= p.x1; x += 4) {
      __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d.line[0] + 8 * (x + d.dx[0])));
      for (int j = 1; j < d.count; ++j)
        m = _mm256_max_epi8(
            m, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d.line[j] + 8 * (x + d.dx[j]))));
      if (p.zero_candidate) m = _mm256_max_epi8(m, _mm256_setzero_si256());
      const __m256i lo = _mm256_mullo_epi16(_mm256_cvtepi8_epi16(_mm256_castsi256_si128(m)), c16);
      const __m256i hi = _mm256_mullo_epi16(_mm256_cvtepi8_epi16(_mm256_extracti128_si256(m, 1)), c16);
      store_lane_values(acc, accumulate, x, _mm256_cvtepi16_epi32(_mm256_castsi256_si128(lo)));
      store_lane_values(acc, accumulate, x + 1, _mm256_cvtepi16_epi32(_mm256_extracti128_si256(lo, 1)));
      store_lane_values(acc, accumulate, x + 2, _mm256_cvtepi16_epi32(_mm256_castsi256_si128(hi)));
      store_lane_values(acc, accumulate, x + 3, _mm256_cvtepi16_epi32(_mm256_extracti128_si256(hi, 1)));
    }
    // The last one to three pixels one slot at a time, the same way.
    for (; x <= p.x1; ++x) {
      __m128i m = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(d.line[0] + 8 * (x + d.dx[0])));
      for (int j = 1; j < d.count; ++j)
        m = _mm_max_epi8(m, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(d.line[j] + 8 * (x + d.dx[j]))));
      if (p.zero_candidate) m = _mm_max_epi8(m, _mm_setzero_si128());
      const __m128i v = _mm_mullo_epi16(_mm_cvtepi8_epi16(m), _mm256_castsi256_si128(c16));
      store_lane_values(acc, accumulate, x, _mm256_cvtepi16_epi32(v));
    }
  }
  if (x <= p.x1) {
    Piece rest = p;
    rest.x0 = x;
    diagonal_piece_as<true, false>(in, rest);
  }
}

KVRA_TARGET_AVX2 void diagonal_piece(const RunInputs& in, const FastPlan& plan, const Piece& p) {
  if (plan.tap_max)
    plan.lane_max ? diagonal_piece_as<true, true>(in, p)
                  : diagonal_piece_as<true, false>(in, p);
  else
    plan.lane_max ? diagonal_piece_as<false, true>(in, p)
                  : diagonal_piece_as<false, false>(in, p);
}

// ---------------------------------------------------------------------------
// Dense blocks.  A pixel's slot, widened to 16 bits in both halves of a
// vector, meets the weights of two output lanes o and o + 4 (16-bit, one
// lane per half), and vpmaddwd leaves four pair sums of each.  Four such
// vectors per tap cover the eight output lanes; three horizontal additions at
// the end put the pixel's lane values in order.  Sums of at most 9 * 8
// products of two bytes cannot overflow.

// The 16-bit kernel's weights: four vectors, output lanes k (low half) and
// k + 4 (high half).
using DenseTaps = TapOperands<const int16_t*>;

KVRA_TARGET_AVX2 inline DenseTaps dense_taps(const RunInputs& in, const TapList& list) {
  return tap_operands<const int16_t*>(in, list, [](int t) { return dense_weights[t][0]; });
}

// Slot x of a line, widened, in both halves.
KVRA_TARGET_AVX2 inline __m256i broadcast_pixel(const int8_t* line, int64_t x) {
  int64_t slot;
  std::memcpy(&slot, line + 8 * x, 8);
  return _mm256_cvtepi8_epi16(_mm_set1_epi64x(slot));
}

// (k, k+4) pair sums of four vectors into the eight lane values in order.
KVRA_TARGET_AVX2 inline __m256i reduce_lanes(__m256i a0, __m256i a1, __m256i a2, __m256i a3) {
  return _mm256_hadd_epi32(_mm256_hadd_epi32(a0, a1), _mm256_hadd_epi32(a2, a3));
}

// kCount taps known at compile time, so that the tap loop unrolls with its
// pointers and weights in registers.
template <int kCount>
KVRA_TARGET_AVX2 void dense_piece_as(const RunInputs& in, const Piece& p, const DenseTaps& d) {
  int32_t* const acc = in.acc;
  const bool accumulate = in.mode.accumulate;
  const int64_t x1 = p.x1;
  const int8_t* line[kCount];
  int64_t dx[kCount];
  const __m256i* weight[kCount];
  for (int j = 0; j < kCount; ++j) {
    line[j] = d.line[j];
    dx[j] = d.dx[j];
    weight[j] = reinterpret_cast<const __m256i*>(d.weight[j]);
  }
  int64_t x = p.x0;
  for (; x + 1 <= x1; x += 2) {
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    __m256i b0 = a0, b1 = a0, b2 = a0, b3 = a0;
#pragma GCC unroll 9
    for (int j = 0; j < kCount; ++j) {
      const __m256i* w = weight[j];
      const __m256i s = broadcast_pixel(line[j], x + dx[j]);
      const __m256i u = broadcast_pixel(line[j], x + 1 + dx[j]);
      a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(s, w[0]));
      a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(s, w[1]));
      a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(s, w[2]));
      a3 = _mm256_add_epi32(a3, _mm256_madd_epi16(s, w[3]));
      b0 = _mm256_add_epi32(b0, _mm256_madd_epi16(u, w[0]));
      b1 = _mm256_add_epi32(b1, _mm256_madd_epi16(u, w[1]));
      b2 = _mm256_add_epi32(b2, _mm256_madd_epi16(u, w[2]));
      b3 = _mm256_add_epi32(b3, _mm256_madd_epi16(u, w[3]));
      // Tap by tap: left to itself the compiler forms all the products of
      // the unrolled taps first and adds them up later, spilling dozens.
      asm("" : "+x"(a0), "+x"(a1), "+x"(a2), "+x"(a3), "+x"(b0), "+x"(b1), "+x"(b2), "+x"(b3));
    }
    store_lane_values(acc, accumulate, x, reduce_lanes(a0, a1, a2, a3));
    store_lane_values(acc, accumulate, x + 1, reduce_lanes(b0, b1, b2, b3));
  }
  if (x == x1) {
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
#pragma GCC unroll 9
    for (int j = 0; j < kCount; ++j) {
      const __m256i* w = weight[j];
      const __m256i s = broadcast_pixel(line[j], x + dx[j]);
      a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(s, w[0]));
      a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(s, w[1]));
      a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(s, w[2]));
      a3 = _mm256_add_epi32(a3, _mm256_madd_epi16(s, w[3]));
      asm("" : "+x"(a0), "+x"(a1), "+x"(a2), "+x"(a3));
    }
    store_lane_values(acc, accumulate, x, reduce_lanes(a0, a1, a2, a3));
  }
}

KVRA_TARGET_AVX2 void dense_piece(const RunInputs& in, const Piece& p, const DenseTaps& d) {
  switch (d.count) {
    case 0: dense_piece_as<0>(in, p, d); break;
    case 1: dense_piece_as<1>(in, p, d); break;
    case 2: dense_piece_as<2>(in, p, d); break;
    case 3: dense_piece_as<3>(in, p, d); break;
    case 4: dense_piece_as<4>(in, p, d); break;
    case 5: dense_piece_as<5>(in, p, d); break;
    case 6: dense_piece_as<6>(in, p, d); break;
    case 7: dense_piece_as<7>(in, p, d); break;
    case 8: dense_piece_as<8>(in, p, d); break;
    default: dense_piece_as<9>(in, p, d); break;
  }
}

// ---------------------------------------------------------------------------
// Dense runs on byte products with vpmaddubsw, 32 per instruction where
// vpmaddwd does 16, on the block's rows as they lie in run_param.  The
// instruction's first operand is unsigned and its pair sums saturate at 16
// bits, so it takes two kinds of run:
// - operands of which no byte read is negative (the outputs of ReLU layers,
//   most of a network's inputs): the bytes as they are, and a pair
//   x0 w0 + x1 w1 lies within 127 * 256 of zero for any weights;
// - blocks whose weight pairs have |w0| + |w1| <= 128, on any operands: the
//   input bytes offset by 128 (x ^ 0x80), with 128 times each output lane's
//   sum of the listed taps' weights taken off again (sum w x =
//   sum w (x + 128) - 128 sum w, exact in 32 bits); a pair then lies within
//   255 (|w0| + |w1|) <= 32640 of zero.
// Other runs take the 16-bit kernel above.  Bytes 0-31 of a
// tap hold output lanes 0-3 and bytes 32-63 lanes 4-7; vpmaddwd against
// ones leaves two partial sums per output lane, in the order (0, 0, 1, 1 |
// 2, 2, 3, 3), and one horizontal addition of the two halves' sums and a
// permutation put the eight lane values in order.

// Slot x of a line, offset by 128, in all four quarters of a vector.
KVRA_TARGET_AVX2 inline __m256i offset_pixel(const int8_t* line, int64_t x, __m256i offset) {
  int64_t slot;
  std::memcpy(&slot, line + 8 * x, 8);
  return _mm256_xor_si256(_mm256_set1_epi64x(slot), offset);
}

// Slot x of a line as it is, in all four quarters.
KVRA_TARGET_AVX2 inline __m256i plain_pixel(const int8_t* line, int64_t x) {
  int64_t slot;
  std::memcpy(&slot, line + 8 * x, 8);
  return _mm256_set1_epi64x(slot);
}

template <bool kOffset>
KVRA_TARGET_AVX2 inline __m256i input_pixel(const int8_t* line, int64_t x, __m256i offset) {
  return kOffset ? offset_pixel(line, x, offset) : plain_pixel(line, x);
}

KVRA_TARGET_AVX2 inline __m256i tap_rows(const int8_t* weights, int t, int half) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + 64 * t + 32 * half));
}

KVRA_TARGET_AVX2 inline __m256i pair_lane_values(__m256i lo, __m256i hi) {
  return _mm256_permute4x64_epi64(_mm256_hadd_epi32(lo, hi), 0xD8);
}

// The byte kernel's weights: the tap's 64 weight bytes as they lie in run_param.
using ByteTaps = TapOperands<const int8_t*>;

KVRA_TARGET_AVX2 inline ByteTaps byte_taps(const RunInputs& in, const TapList& list) {
  const int8_t* const weights = in.weights;
  return tap_operands<const int8_t*>(in, list, [weights](int t) { return weights + 64 * t; });
}

// kOffset: the inputs offset by 128, for operands that may be negative;
// otherwise (every byte read is 0 to 127) taken as they are, and a pair
// x0 w0 + x1 w1 lies within 127 * 256 of zero for any weights.  kGroup
// taps at a time add their pair sums in 16 bits before widening them, where
// widest_tap_group_avx2 shows that those sums fit (plain inputs only).
template <int kCount, bool kOffset, int kGroup>
KVRA_TARGET_AVX2 void dense_bytes_piece_as(const RunInputs& in, const Piece& p, const ByteTaps& d) {
  static_assert(kGroup == 1 || !kOffset);
  int32_t* const acc = in.acc;
  const bool accumulate = in.mode.accumulate;
  const int64_t x1 = p.x1;
  const __m256i offset = _mm256_set1_epi8(kOffset ? -128 : 0);
  const __m256i one16 = _mm256_set1_epi16(1);
  const int8_t* line[kCount];
  int64_t dx[kCount];
  const int8_t* rows[kCount];
  for (int j = 0; j < kCount; ++j) {
    line[j] = d.line[j];
    dx[j] = d.dx[j];
    rows[j] = d.weight[j];
  }
  // With the offset: -128 times the weight sums, in the accumulators' order.
  __m256i start_lo = _mm256_setzero_si256(), start_hi = start_lo;
  if constexpr (kOffset) {
    const __m256i one8 = _mm256_set1_epi8(1);
    for (int j = 0; j < kCount; ++j) {
      start_lo = _mm256_add_epi32(start_lo, _mm256_madd_epi16(_mm256_maddubs_epi16(one8, tap_rows(rows[j], 0, 0)), one16));
      start_hi = _mm256_add_epi32(start_hi, _mm256_madd_epi16(_mm256_maddubs_epi16(one8, tap_rows(rows[j], 0, 1)), one16));
    }
    start_lo = _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_slli_epi32(start_lo, 7));
    start_hi = _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_slli_epi32(start_hi, 7));
  }

  int64_t x = p.x0;
  for (; x + 1 <= x1; x += 2) {
    __m256i a_lo = start_lo, a_hi = start_hi, b_lo = start_lo, b_hi = start_hi;
    // The group's 16-bit pair sums for pixels x (a) and x + 1 (b).
    __m256i ga_lo = _mm256_setzero_si256(), ga_hi = ga_lo, gb_lo = ga_lo, gb_hi = ga_lo;
#pragma GCC unroll 9
    for (int j = 0; j < kCount; ++j) {
      const __m256i w_lo = tap_rows(rows[j], 0, 0);
      const __m256i w_hi = tap_rows(rows[j], 0, 1);
      const __m256i s = input_pixel<kOffset>(line[j], x + dx[j], offset);
      const __m256i u = input_pixel<kOffset>(line[j], x + 1 + dx[j], offset);
      const __m256i sa_lo = _mm256_maddubs_epi16(s, w_lo), sa_hi = _mm256_maddubs_epi16(s, w_hi);
      const __m256i sb_lo = _mm256_maddubs_epi16(u, w_lo), sb_hi = _mm256_maddubs_epi16(u, w_hi);
      if (j % kGroup == 0) {
        ga_lo = sa_lo, ga_hi = sa_hi, gb_lo = sb_lo, gb_hi = sb_hi;
      } else {
        ga_lo = _mm256_add_epi16(ga_lo, sa_lo), ga_hi = _mm256_add_epi16(ga_hi, sa_hi);
        gb_lo = _mm256_add_epi16(gb_lo, sb_lo), gb_hi = _mm256_add_epi16(gb_hi, sb_hi);
      }
      if (j % kGroup == kGroup - 1 || j == kCount - 1) {
        a_lo = _mm256_add_epi32(a_lo, _mm256_madd_epi16(ga_lo, one16));
        a_hi = _mm256_add_epi32(a_hi, _mm256_madd_epi16(ga_hi, one16));
        b_lo = _mm256_add_epi32(b_lo, _mm256_madd_epi16(gb_lo, one16));
        b_hi = _mm256_add_epi32(b_hi, _mm256_madd_epi16(gb_hi, one16));
        asm("" : "+x"(a_lo), "+x"(a_hi), "+x"(b_lo), "+x"(b_hi));  // group by group, as above
      }
    }
    store_lane_values(acc, accumulate, x, pair_lane_values(a_lo, a_hi));
    store_lane_values(acc, accumulate, x + 1, pair_lane_values(b_lo, b_hi));
  }
  if (x == x1) {
    __m256i a_lo = start_lo, a_hi = start_hi;
    __m256i ga_lo = _mm256_setzero_si256(), ga_hi = ga_lo;
#pragma GCC unroll 9
    for (int j = 0; j < kCount; ++j) {
      const __m256i s = input_pixel<kOffset>(line[j], x + dx[j], offset);
      const __m256i sa_lo = _mm256_maddubs_epi16(s, tap_rows(rows[j], 0, 0));
      const __m256i sa_hi = _mm256_maddubs_epi16(s, tap_rows(rows[j], 0, 1));
      if (j % kGroup == 0) {
        ga_lo = sa_lo, ga_hi = sa_hi;
      } else {
        ga_lo = _mm256_add_epi16(ga_lo, sa_lo), ga_hi = _mm256_add_epi16(ga_hi, sa_hi);
      }
      if (j % kGroup == kGroup - 1 || j == kCount - 1) {
        a_lo = _mm256_add_epi32(a_lo, _mm256_madd_epi16(ga_lo, one16));
        a_hi = _mm256_add_epi32(a_hi, _mm256_madd_epi16(ga_hi, one16));
      }
    }
    store_lane_values(acc, accumulate, x, pair_lane_values(a_lo, a_hi));
  }
}

template <bool kOffset, int kGroup>
KVRA_TARGET_AVX2 void dense_bytes_piece(const RunInputs& in, const Piece& p, const ByteTaps& d) {
  switch (d.count) {
    case 0: dense_bytes_piece_as<0, kOffset, kGroup>(in, p, d); break;
    case 1: dense_bytes_piece_as<1, kOffset, kGroup>(in, p, d); break;
    case 2: dense_bytes_piece_as<2, kOffset, kGroup>(in, p, d); break;
    case 3: dense_bytes_piece_as<3, kOffset, kGroup>(in, p, d); break;
    case 4: dense_bytes_piece_as<4, kOffset, kGroup>(in, p, d); break;
    case 5: dense_bytes_piece_as<5, kOffset, kGroup>(in, p, d); break;
    case 6: dense_bytes_piece_as<6, kOffset, kGroup>(in, p, d); break;
    case 7: dense_bytes_piece_as<7, kOffset, kGroup>(in, p, d); break;
    case 8: dense_bytes_piece_as<8, kOffset, kGroup>(in, p, d); break;
    default: dense_bytes_piece_as<9, kOffset, kGroup>(in, p, d); break;
  }
}

// The widest group of taps whose 16-bit sums fit for inputs up to `bound`:
// three, two or one.  Rows of a pixel or two do not repay the look.
// The plan may know the widths of the block's whole tap list.
KVRA_TARGET_AVX2 int tap_group_for(const RunInputs& in, const FastPlan& plan, const Piece& p, int bound) {
  const TapList& list = *p.taps;
  if (p.x1 - p.x0 < 2 || list.count < 2) return 1;
  if (plan.widest_of_three >= 0 && &list == &tap_list_of(plan.block.nonzero)) {
    if (bound * plan.widest_of_three <= 32767) return 3;
    return bound * plan.widest_of_two <= 32767 ? 2 : 1;
  }
  for (const int group : {3, 2})
    if (bound * widest_tap_group_avx2(in.weights, list, group) <= 32767) return group;
  return 1;
}

// Plain inputs (no negative byte), with the taps grouped as tap_group_for says.
KVRA_TARGET_AVX2 void dense_plain_piece(const RunInputs& in, const FastPlan& plan, const Piece& p,
                                 int bound) {
  const ByteTaps d = byte_taps(in, *p.taps);
  switch (tap_group_for(in, plan, p, bound)) {
    case 3: dense_bytes_piece<false, 3>(in, p, d); break;
    case 2: dense_bytes_piece<false, 2>(in, p, d); break;
    default: dense_bytes_piece<false, 1>(in, p, d); break;
  }
}

KVRA_TARGET_AVX2 void dense_pieces(const RunInputs& in, const FastPlan& plan) {
  const int bound =
      plan.operand_bound != kBoundUnknown ? plan.operand_bound : operand_bound_avx2(in, plan);
  if (bound >= 0) {
    for (int k = 0; k < plan.piece_count; ++k) dense_plain_piece(in, plan, plan.piece[k], bound);
    return;
  }
  if (weight_pairs_fit_16_avx2(in.weights, plan.block.nonzero)) {
    for (int k = 0; k < plan.piece_count; ++k)
      dense_bytes_piece<true, 1>(in, plan.piece[k], byte_taps(in, *plan.piece[k].taps));
    return;
  }
  prepare_dense(in.weights, plan.block.nonzero);
  for (int k = 0; k < plan.piece_count; ++k)
    dense_piece(in, plan.piece[k], dense_taps(in, *plan.piece[k].taps));
}

}  // namespace

KVRA_TARGET_AVX2 void lane_values_avx2(const RunInputs& in, const FastPlan& plan) {
  if (plan.kernel == Kernel::dense) {
    dense_pieces(in, plan);
    return;
  }
  if (plan.kernel == Kernel::diagonal) {
    if (plan.tap_max && !plan.lane_max && plan.block.identity) {
      // Max pooling on the built-in block: 64 on every diagonal, known
      // without gathering the weights.
      const __m256i c16 = _mm256_set1_epi16(64);
      for (int k = 0; k < plan.piece_count; ++k) max_of_bytes_piece(in, plan.piece[k], c16);
      return;
    }
    prepare_diagonal(in.weights, plan.block.nonzero);
    __m256i c16;
    if (plan.tap_max && !plan.lane_max && common_diagonal_weights(plan.block.nonzero, c16)) {
      for (int k = 0; k < plan.piece_count; ++k) max_of_bytes_piece(in, plan.piece[k], c16);
      return;
    }
  }
  for (int k = 0; k < plan.piece_count; ++k) {
    if (plan.kernel == Kernel::mul)
      mul_piece(in, plan.piece[k]);
    else
      diagonal_piece(in, plan, plan.piece[k]);
  }
}

namespace {

// ---------------------------------------------------------------------------
// Output stages, two pixels at a time.  Up to the requantised value the
// lanes are 32-bit, one pixel per vector; the saturation to -128..127 then
// starts with a saturating pack to 16 bits (exact, since the clamp that
// follows lies inside that range), and the later stages work on both pixels'
// sixteen lanes at once: the scaled value q * out_scale + 32 fits 16 bits,
// the weighted sum with the addend is formed in 32 bits by vpmaddwd.

struct OutputConstants {
  __m256i round_add;
  __m128i round_shift;
  __m256i acc_scale;
  bool acc_right;
  __m128i acc_count;
  __m256i bias_term;
  __m256i out_scale16, half16, scales16, half32;
  __m256i clip_max16, clip_min16, lo8, hi8;
};

KVRA_TARGET_AVX2 OutputConstants output_constants(const RunInputs& in) {
  const Requant& rq = in.rq;
  static constexpr int kRoundAdd[4] = {32, 8, 2, 2};
  static constexpr int kRoundShift[4] = {6, 4, 2, 2};
  OutputConstants c;
  c.round_add = _mm256_set1_epi32(kRoundAdd[in.mode.acc_round]);
  c.round_shift = _mm_cvtsi32_si128(kRoundShift[in.mode.acc_round]);
  c.acc_scale = _mm256_set1_epi32(rq.acc_scale);
  c.acc_right = rq.acc_shift > 7;
  c.acc_count = _mm_cvtsi32_si128(c.acc_right ? rq.acc_shift - 7 : 7 - rq.acc_shift);
  // 2 * t2 + 128, t2 the bias times bias_scale through the bias exponent; the
  // vector shifts give 0 (left) and the sign (right) from 32 on, as
  // apply_exponent does.
  const __m256i bias =
      _mm256_mullo_epi32(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in.bias))),
                         _mm256_set1_epi32(rq.bias_scale));
  const __m256i t2 = rq.bias_shift > 7 ? _mm256_sra_epi32(bias, _mm_cvtsi32_si128(rq.bias_shift - 7))
                                       : _mm256_sll_epi32(bias, _mm_cvtsi32_si128(7 - rq.bias_shift));
  c.bias_term = _mm256_add_epi32(_mm256_add_epi32(t2, t2), _mm256_set1_epi32(128));
  c.out_scale16 = _mm256_set1_epi16(static_cast<int16_t>(rq.out_scale));
  c.half16 = _mm256_set1_epi16(32);
  c.scales16 = _mm256_set1_epi32(rq.out_scale | (rq.add_scale << 16));  // pairs (q, A)
  c.half32 = _mm256_set1_epi32(32);
  c.clip_max16 = _mm256_set1_epi16(static_cast<int16_t>(rq.clip_max));
  c.clip_min16 = _mm256_set1_epi16(static_cast<int16_t>(rq.clip_min));
  c.lo8 = _mm256_set1_epi16(-128);
  c.hi8 = _mm256_set1_epi16(127);
  return c;
}

// The requantised value of one pixel's accumulator lanes, before saturation.
KVRA_TARGET_AVX2 inline __m256i requantised(const int32_t* acc, const OutputConstants& c) {
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc));
  a = _mm256_sra_epi32(_mm256_add_epi32(a, c.round_add), c.round_shift);
  __m256i t1 = _mm256_mullo_epi32(a, c.acc_scale);
  t1 = c.acc_right ? _mm256_sra_epi32(t1, c.acc_count) : _mm256_sll_epi32(t1, c.acc_count);
  return _mm256_srai_epi32(_mm256_add_epi32(t1, c.bias_term), 8);
}

// Sixteen lanes (pixel p in the low half, p + 1 in the high half) through
// the table: entry q & 0xFF, gathered as four bytes from there (inside the
// register file) of which the low one is the entry.
KVRA_TARGET_AVX2 inline __m256i table16(__m256i q, const int8_t* lut) {
  const __m256i mask = _mm256_set1_epi32(0xFF);
  const auto* base = reinterpret_cast<const int*>(lut);
  const __m256i lo = _mm256_cvtepi16_epi32(_mm256_castsi256_si128(q));
  const __m256i hi = _mm256_cvtepi16_epi32(_mm256_extracti128_si256(q, 1));
  const __m256i wlo = _mm256_i32gather_epi32(base, _mm256_and_si256(lo, mask), 1);
  const __m256i whi = _mm256_i32gather_epi32(base, _mm256_and_si256(hi, mask), 1);
  const __m256i blo = _mm256_srai_epi32(_mm256_slli_epi32(wlo, 24), 24);
  const __m256i bhi = _mm256_srai_epi32(_mm256_slli_epi32(whi, 24), 24);
  // packs works per half: (lo 0-3, hi 0-3 | lo 4-7, hi 4-7); put back.
  return _mm256_permute4x64_epi64(_mm256_packs_epi32(blo, bhi), 0xD8);
}

// The stages after the requantisation for sixteen 16-bit lanes: pixel p in
// the low half, p + 1 in the high half, with the 16 addend bytes of both.
// Returns the bytes of p in the low 8 bytes and of p + 1 in bytes 16 to 23.
template <bool kAddMax, bool kAddSum, bool kScale, bool kLut>
KVRA_TARGET_AVX2 inline __m256i finish16(__m256i q, __m128i addend, const int8_t* lut,
                                  const OutputConstants& c) {
  // Without later stages the clamps alone decide: both bounds are bytes, so
  // they give what saturating to -128..127 first would.
  if (kAddMax || kAddSum || kScale || kLut) q = _mm256_min_epi16(_mm256_max_epi16(q, c.lo8), c.hi8);
  if (kAddMax || kScale) {
    q = _mm256_srai_epi16(_mm256_add_epi16(_mm256_mullo_epi16(q, c.out_scale16), c.half16), 6);
    if (kAddMax) q = _mm256_max_epi16(q, _mm256_cvtepi8_epi16(addend));
  } else if (kAddSum) {
    const __m256i a = _mm256_cvtepi8_epi16(addend);
    const __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(q, a), c.scales16);
    const __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(q, a), c.scales16);
    q = _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(lo, c.half32), 6),
                           _mm256_srai_epi32(_mm256_add_epi32(hi, c.half32), 6));
  }
  if (kLut) q = table16(q, lut);
  q = _mm256_max_epi16(_mm256_min_epi16(q, c.clip_max16), c.clip_min16);
  return _mm256_packs_epi16(q, q);
}

template <bool kAddMax, bool kAddSum, bool kScale, bool kLut>
KVRA_TARGET_AVX2 void output_stage_as(const RunInputs& in) {
  constexpr bool kAddend = kAddMax || kAddSum;
  const OutputConstants c = output_constants(in);
  // Locals, so that the byte stores below need not be assumed to change them.
  const int32_t* const acc = in.acc;
  int8_t* const out = in.out.base;
  int8_t* const out_buf = in.out_buf;
  const int8_t* const add = in.add.base;
  const int8_t* const lut = in.lut;
  const int64_t shift = in.shift;
  const int64_t last = in.x_last;

  int64_t x = in.x_first;
  // Without a sum with the addend, a scale or a table, four pixels at a
  // time on bytes: saturating packs to 16 bits and on to bytes, then the
  // maximum with the addend and the clamps on the bytes.  Both bounds are
  // bytes, so clamping after the saturation gives what clamping before it
  // would; and the maximum stage's (64 q + 32) >> 6 is q itself.  One
  // 32-byte store per line holds the four slots; the statistics' loads of
  // two slots each, and the next run's addend loads, lie inside it.
  if constexpr (!kAddSum && !kScale && !kLut) {
    if (!kAddMax || in.rq.out_scale == 64) {
      const __m256i clip_max8 = _mm256_set1_epi8(static_cast<int8_t>(in.rq.clip_max));
      const __m256i clip_min8 = _mm256_set1_epi8(static_cast<int8_t>(in.rq.clip_min));
      // packs_epi32 and packs_epi16 both work per 128-bit half; this puts
      // the four slots back in order.
      const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
      for (; x + 3 <= last; x += 4) {
        const int64_t p = x - shift;
        const __m256i q01 =
            _mm256_packs_epi32(requantised(acc + 8 * x, c), requantised(acc + 8 * x + 8, c));
        const __m256i q23 =
            _mm256_packs_epi32(requantised(acc + 8 * x + 16, c), requantised(acc + 8 * x + 24, c));
        __m256i b = _mm256_permutevar8x32_epi32(_mm256_packs_epi16(q01, q23), order);
        if (kAddMax)
          b = _mm256_max_epi8(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(add + 8 * p)));
        b = _mm256_max_epi8(_mm256_min_epi8(b, clip_max8), clip_min8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * p), b);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out_buf + 8 * p), b);
      }
    }
  }
  for (; x + 1 <= last; x += 2) {
    const int64_t p = x - shift;
    const __m256i r0 = requantised(acc + 8 * x, c);
    const __m256i r1 = requantised(acc + 8 * x + 8, c);
    // Saturating pack to 16 bits, then back into pixel order.
    const __m256i q = _mm256_permute4x64_epi64(_mm256_packs_epi32(r0, r1), 0xD8);
    // Named first: clang's intrinsic is a macro, and the template's commas
    // would split its arguments.
    const __m128i addend =
        kAddend ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(add + 8 * p)) : _mm_setzero_si128();
    const __m256i finished = finish16<kAddMax, kAddSum, kScale, kLut>(q, addend, lut, c);
    const __m256i b = _mm256_permute4x64_epi64(finished, 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * p), _mm256_castsi256_si128(b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out_buf + 8 * p), _mm256_castsi256_si128(b));
  }
  if (x == last) {
    // The last pixel alone, twice over; its addend slot is the only one read.
    const int64_t p = x - shift;
    const __m256i r0 = requantised(acc + 8 * x, c);
    const __m256i q = _mm256_permute4x64_epi64(_mm256_packs_epi32(r0, r0), 0xD8);
    // In a register: put together in memory, the 16-byte load would wait
    // for the two 8-byte stores.
    int64_t slot = 0;
    if (kAddend) std::memcpy(&slot, add + 8 * p, 8);
    const __m256i b = finish16<kAddMax, kAddSum, kScale, kLut>(q, _mm_set1_epi64x(slot), lut, c);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 8 * p), _mm256_castsi256_si128(b));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out_buf + 8 * p), _mm256_castsi256_si128(b));
  }
}

template <bool kLut>
KVRA_TARGET_AVX2 void output_stage_with_table(const RunInputs& in, const FastPlan& plan) {
  if (in.mode.add_max)
    output_stage_as<true, false, false, kLut>(in);
  else if (plan.add_used)
    output_stage_as<false, true, false, kLut>(in);
  else if (in.rq.out_scale != 64)  // (64 q + 32) >> 6 is q
    output_stage_as<false, false, true, kLut>(in);
  else
    output_stage_as<false, false, false, kLut>(in);
}

}  // namespace

KVRA_TARGET_AVX2 void output_stage_avx2(const RunInputs& in, const FastPlan& plan) {
  if (in.mode.lut)
    output_stage_with_table<true>(in, plan);
  else
    output_stage_with_table<false>(in, plan);
}

// ---------------------------------------------------------------------------
// Statistics, the whole measurement in vectors: four slots at a time, the
// bytes of two slots interleaved lane by lane and widened to 16 bits, so
// that a word pair holds one lane twice: the sums add up in 16 bits (widened
// by vpmaddwd against ones every 256 slots) and vpmaddwd against itself
// gives the squares per lane; maxima and minima are taken on the bytes.  Sums wrap
// the same in any order, so the row's sums simply add onto the stored ones.
//
// The last step is store_statistics()'s for the eight lanes at once.  A
// truncating division of two 32-bit values is exact in double precision:
// the quotient is either an integer, computed exactly, or at least
// 1/|divisor| from the next integer, a relative distance of at least 2^-31,
// far above the rounding error of 2^-53.  INT32_MIN / -1 becomes 2^31, which
// the conversion turns into INT32_MIN, as the reference's wrap does.  The
// root is the same correctly rounded square root, truncated.

namespace {

// The divisions of the common case, a count of 1 to 512 (every run but those
// that carry statistics on), are a product with the rounded reciprocal
// instead: p = a * fl(1/d) lies within |a/d| 2^-52 <= 2^-21 of a/d, and
// adding 2^-20 with a's sign (rounding that adds at most 2^-22 more) moves it
// strictly past a/d away from zero by less than 2^-19.  A quotient that is
// not an integer lies at least 1/d >= 2^-9 from the integers on either side,
// so truncating p gives the truncated quotient in every case, exact
// quotients included.
constexpr int32_t kReciprocalCounts = 512;

KVRA_TARGET_AVX2 inline __m128i divide4_by_reciprocal(__m128i a, __m256d reciprocal) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d nudge = _mm256_set1_pd(0x1p-20);
  const __m256d x = _mm256_cvtepi32_pd(a);
  const __m256d p = _mm256_mul_pd(x, reciprocal);
  return _mm256_cvttpd_epi32(_mm256_add_pd(p, _mm256_or_pd(_mm256_and_pd(x, sign), nudge)));
}

// fl(1/d) for d = 0 to 512, rounded as the division at run time rounds it;
// a load where the division would wait a dozen cycles.
struct Reciprocals {
  double of[kReciprocalCounts + 1] = {};
  constexpr Reciprocals() {
    for (int d = 1; d <= kReciprocalCounts; ++d) of[d] = 1.0 / d;
  }
};
constexpr Reciprocals kReciprocals;

KVRA_TARGET_AVX2 inline __m256i divide8(__m256i a, int32_t count) {
  if (count == 0) return _mm256_setzero_si256();
  if (count > 0 && count <= kReciprocalCounts) {
    const __m256d r = _mm256_set1_pd(kReciprocals.of[count]);
    return _mm256_set_m128i(divide4_by_reciprocal(_mm256_extracti128_si256(a, 1), r),
                            divide4_by_reciprocal(_mm256_castsi256_si128(a), r));
  }
  const __m256d d = _mm256_set1_pd(count);
  const __m128i lo = _mm256_cvttpd_epi32(_mm256_div_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(a)), d));
  const __m128i hi = _mm256_cvttpd_epi32(_mm256_div_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(a, 1)), d));
  return _mm256_set_m128i(hi, lo);
}

KVRA_TARGET_AVX2 inline __m256i truncated_root8(__m256i v) {
  const __m128i lo = _mm256_cvttpd_epi32(_mm256_sqrt_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(v))));
  const __m128i hi = _mm256_cvttpd_epi32(_mm256_sqrt_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1))));
  // Only values above 0 have a root here; the others give 0.
  return _mm256_and_si256(_mm256_set_m128i(hi, lo), _mm256_cmpgt_epi32(v, _mm256_setzero_si256()));
}

}  // namespace

KVRA_TARGET_AVX2 void divide_by_count_avx2(const int32_t a[8], int32_t count, int32_t quotient[8]) {
  const __m256i q = divide8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a)), count);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(quotient), q);
}

KVRA_TARGET_AVX2 void measure_output_line_avx2(const OutLineView& out, int32_t width, bool carry_on) {
  const int64_t count_slots = std::clamp<int64_t>(width, 0, out.slots);
  const int8_t* const line = out.base;
  // Two slots' bytes interleaved lane by lane, in each half.
  const __m256i interleave = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15,
                                              0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i s = _mm256_setzero_si256();
  __m256i s2 = s;
  __m256i mx = _mm256_set1_epi8(-128);
  __m256i mn = _mm256_set1_epi8(127);
  int64_t x = 0;
  while (x + 4 <= count_slots) {
    // Sums in 16 bits over at most 256 slots: each word then adds at most
    // 128 bytes, which stay within 128 * 128.
    const int64_t chunk_end = std::min(count_slots, x + 256);
    __m256i s16 = _mm256_setzero_si256();
    for (; x + 4 <= chunk_end; x += 4) {
      // Two 16-byte loads: the output stages store the line in pairs of
      // slots (or fours), and a load inside one store takes its data from
      // it, where one across two would wait for both to finish.
      const __m256i v = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(line + 8 * x + 16),
                                            reinterpret_cast<const __m128i*>(line + 8 * x));
      mx = _mm256_max_epi8(mx, v);
      mn = _mm256_min_epi8(mn, v);
      const __m256i u = _mm256_shuffle_epi8(v, interleave);
      const __m256i w0 = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(u));
      const __m256i w1 = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(u, 1));
      s16 = _mm256_add_epi16(s16, _mm256_add_epi16(w0, w1));
      s2 = _mm256_add_epi32(s2, _mm256_add_epi32(_mm256_madd_epi16(w0, w0), _mm256_madd_epi16(w1, w1)));
    }
    s = _mm256_add_epi32(s, _mm256_madd_epi16(s16, ones));
  }
  // Four slots of bytes down to one.
  __m128i mx8 = _mm_max_epi8(_mm256_castsi256_si128(mx), _mm256_extracti128_si256(mx, 1));
  __m128i mn8 = _mm_min_epi8(_mm256_castsi256_si128(mn), _mm256_extracti128_si256(mn, 1));
  mx8 = _mm_max_epi8(mx8, _mm_srli_si128(mx8, 8));
  mn8 = _mm_min_epi8(mn8, _mm_srli_si128(mn8, 8));
  for (; x < count_slots; ++x) {
    const __m128i slot = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(line + 8 * x));
    mx8 = _mm_max_epi8(mx8, slot);
    mn8 = _mm_min_epi8(mn8, slot);
    const __m256i y = _mm256_cvtepi8_epi32(slot);
    s = _mm256_add_epi32(s, y);
    s2 = _mm256_add_epi32(s2, _mm256_mullo_epi32(y, y));
  }

  int32_t count = width;
  if (carry_on) {
    s = _mm256_add_epi32(s, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(emu_stat32 + 0)));
    s2 = _mm256_add_epi32(s2, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(emu_stat32 + 16)));
    mx8 = _mm_max_epi8(mx8, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(emu_stat8 + 128)));
    mn8 = _mm_min_epi8(mn8, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(emu_stat8 + 144)));
    count = wrap_add(emu_stat32[40], width);
  }

  const __m256i spread =
      _mm256_sub_epi32(_mm256_mullo_epi32(_mm256_set1_epi32(count), s2), _mm256_mullo_epi32(s, s));
  const __m256i mean = divide8(_mm256_slli_epi32(s, 8), count);
  const __m256i deviation = divide8(_mm256_slli_epi32(truncated_root8(spread), 8), count);
  emu_stat32[40] = count;
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(emu_stat32 + 0), s);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(emu_stat32 + 16), s2);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(emu_stat8 + 128), mx8);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(emu_stat8 + 144), mn8);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(emu_stat32 + 64), mean);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(emu_stat32 + 80), deviation);
}

}  // namespace kvra::fast

#else  // no x86: the portable kernels stand in

namespace kvra::fast {

void lane_values_avx2(const RunInputs& in, const FastPlan& plan) { lane_values_portable(in, plan); }
void output_stage_avx2(const RunInputs& in, const FastPlan& plan) {
  output_stage_portable(in, plan);
}
void measure_output_line_avx2(const OutLineView& out, int32_t width, bool carry_on) {
  measure_output_line(out, width, carry_on);
}
void block_shape_avx2(const int8_t* block, int tap_count, BlockShape& shape) {
  block_shape_portable(block, tap_count, shape);
}
void copy_block_avx2(int8_t* dst, const int8_t* src) { std::memcpy(dst, src, kBlockBytes); }
void copy_block_over_avx2(int8_t* dst, const int8_t* src, std::size_t bytes, const int8_t* ram) {
  const std::size_t from_src = std::min<std::size_t>(bytes, kBlockBytes);
  std::memcpy(dst, src, from_src);
  std::memcpy(dst + from_src, ram + from_src, kBlockBytes - from_src);
}
void copy_param_words_avx2(int8_t* dst, const int8_t* src, std::size_t bytes, std::size_t) {
  std::memcpy(dst, src, bytes);
}
void copy_block_with_shape_avx2(int8_t* dst, const int8_t* src, int tap_count, BlockShape& shape) {
  std::memcpy(dst, src, kBlockBytes);
  block_shape_portable(dst, tap_count, shape);
}
bool weight_pairs_fit_16_avx2(const int8_t*, uint32_t) { return false; }
int operand_bound_avx2(const RunInputs&, const FastPlan&) { return -1; }
int widest_tap_group_avx2(const int8_t*, const TapList&, int) { return 0; }
void divide_by_count_avx2(const int32_t a[8], int32_t count, int32_t quotient[8]) {
  for (int o = 0; o < 8; ++o)
    quotient[o] = count == 0 ? 0 : static_cast<int32_t>(static_cast<int64_t>(a[o]) / count);
}

}  // namespace kvra::fast

#endif
