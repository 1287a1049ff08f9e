// zorv_depthwiseconv2d's layer path.  See depthwise_direct.h.
//
// The AVX2 kernel takes input pixels of eight lanes, two output pixels at a
// time: the two pixels' lanes widened to 16 bits side by side, two window
// taps interleaved lane by lane, and vpmaddwd against the two taps'
// diagonal weights gives both taps' products of four lanes of both pixels
// as 32-bit sums.  Nine taps are five such pairs, the last with a zero tap.
// The pixels at the map's left and right edges, whose windows reach into
// the padding, are computed by the plain loops.

#include "layers/direct/depthwise_direct.h"

#include <algorithm>
#include <cstring>

#include "emu/isa.h"
#include "emu/deferred_runs.h"
#include "emu/kvra_emu.h"
#include "emu/run_engine.h"
#include "layers/direct/conv2d_direct.h"
#include "layers/direct/direct_common.h"
#include "layers/direct/direct_stage.h"
#include "layers/direct/direct_stage_sse2.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KVRA_DEPTHWISE_AVX2 1
#endif

namespace kvra::accel {

namespace {

constexpr int kNineTaps = 9;
// The bytes each kernel-3 parameter write copies.
constexpr uint64_t kBlockWriteBytes = (3 * 3 * 64 + 16) / 8 * 8;
// The tap at window row ky, column kx (the inverse of kTapLine and
// kTapDx + 1).
constexpr int kWindowTap[3][3] = {{4, 5, 6}, {7, 0, 1}, {8, 2, 3}};
// The most rows of all groups a map may have here, so that no byte count
// of the checks below can overflow (the network's maps have some 2000).
constexpr int64_t kMaxRows = int64_t{1} << 24;

const int8_t* block_of(const LayerPlan& L, int64_t og) { return L.para[og]; }
int64_t input_group_of(const LayerPlan& L, int64_t og) { return og % L.in_groups; }

const int8_t* source_row(const LayerPlan& L, int64_t r, int64_t g) {
  return row_block(L.src, L.src_stride, r, L.in_groups, g);
}

int8_t* output_pixel(const LayerPlan& L, int64_t y, int64_t og, int64_t x) {
  return row_block(L.dst, L.dst_stride, y, L.out_groups, og) + x * L.out_lanes;
}

int64_t padded_width(const LayerPlan& L) { return L.in_width + 2 * int64_t{L.pad}; }

bool supported_shape(const LayerPlan& L) {
  return L.kernel == 3 && L.pad == 1 && (L.step == 1 || L.step == 2) && L.in_groups >= 1 &&
         L.out_groups >= 1 && L.in_lanes >= 1 && L.out_lanes >= 1 && L.out_width >= 1 &&
         L.out_height >= 1 && L.in_height >= 1 && L.in_width >= 1 &&
         L.run.width <= P_AI_LINE_BUF && L.in_height * L.in_groups <= kMaxRows &&
         L.out_height * L.out_groups <= kMaxRows;
}

// Every group's written row stays in its own segment, and every bank the
// rings name exists.
bool lines_fit(const LayerPlan& L) {
  if (padded_width(L) > kBankSlots / L.pack) return false;
  return ring_depth(L.kernel) * ((L.in_groups - 1) / L.pack + 1) <= kBanks;
}

// Non-null, aligned blocks whose weights off the diagonal are all zero,
// apart from the destination (which the plain driver's reads would change
// under the later runs' blocks).
bool blocks_diagonal(const LayerPlan& L) {
  const WrittenRegion dst = destination_of(L);
  for (int64_t og = 0; og < L.out_groups; ++og) {
    const int8_t* block = block_of(L, og);
    if (block == nullptr || !aligned16(block) || !apart(block, kBlockWriteBytes, dst))
      return false;
    for (int t = 0; t < kNineTaps; ++t)
      for (int o = 0; o < 8; ++o)
        for (int i = 0; i < 8; ++i)
          if (i != o && block[64 * t + 8 * o + i] != 0) return false;
  }
  return true;
}

bool regions_apart(const LayerPlan& L) {
  if (L.src_stride < 0 || L.dst_stride < delivered_pixels(L.out_width) * L.out_lanes) return false;
  return apart(L.src,
               map_span(L.src_stride, L.in_height * L.in_groups, L.in_width * L.in_lanes),
               destination_of(L));
}

// Lane i of the pixel the run reads at window row r, slot j of the padded
// row of group g: zero outside the map's rows, in the padding and past the
// source's lanes, and past the padded row what the row's line held when the
// driver began (no transfer of the driver writes there).
int32_t line_lane(const LayerPlan& L, const RowRings& rings, int64_t r, int64_t j, int64_t g,
                  int i) {
  if (r < 0 || r >= L.in_height) return 0;
  if (j >= padded_width(L)) return emu_line_buf[8 * (int64_t{rings.line(g, r)} + j) + i];
  const int64_t c = j - L.pad;
  if (c < 0 || c >= L.in_width || i >= L.in_lanes) return 0;
  return source_row(L, r, g)[c * L.in_lanes + i];
}

// Lane o's sum of the run whose output lands in slot q of output row y.
int32_t slot_sum(const LayerPlan& L, const RowRings& rings, int64_t y, int64_t og, int64_t q,
                 int o) {
  const int8_t* block = block_of(L, og);
  const int64_t g = input_group_of(L, og);
  int32_t sum = 0;
  for (int ky = 0; ky < 3; ++ky)
    for (int kx = 0; kx < 3; ++kx) {
      const int8_t* w = block + 64 * kWindowTap[ky][kx] + 8 * o;
      for (int i = 0; i < 8; ++i)
        sum += line_lane(L, rings, y * L.step + ky - L.pad, q + kx, g, i) * w[i];
    }
  return sum;
}

// Output pixel x of row y by plain loops (slot x * s of the padded row).
void plain_pixel(const LayerPlan& L, const RowRings& rings, int64_t y, int64_t og, int64_t x) {
  int8_t* out = output_pixel(L, y, og, x);
  for (int o = 0; o < L.out_lanes; ++o)
    out[o] = nine_tap_output_byte(slot_sum(L, rings, y, og, x * L.step, o), block_of(L, og), o);
}

// The pixels a read delivers past the row's end: the slots the runs compute
// (up to the padded row's end) as they compute them, the others as the
// output buffer held them when the driver began.
void write_depthwise_extra(const LayerPlan& L, const RowRings& rings) {
  for (int64_t y = 0; y < L.out_height; ++y)
    for (int64_t og = 0; og < L.out_groups; ++og)
      for (int64_t x = L.out_width; x < delivered_pixels(L.out_width); ++x) {
        if (x * L.step < padded_width(L)) {
          plain_pixel(L, rings, y, og, x);
          continue;
        }
        std::memcpy(output_pixel(L, y, og, x), emu_out_buf + 8 * x * L.step,
                    static_cast<std::size_t>(L.out_lanes));
      }
}

}  // namespace

bool direct_depthwise_takes(const LayerPlan& L) {
  return L.dst != nullptr && L.src != nullptr && L.para != nullptr && supported_shape(L) &&
         lines_fit(L) && rows_aligned(L.src, L.src_stride) && rows_aligned(L.dst, L.dst_stride) &&
         regions_apart(L) && blocks_diagonal(L);
}

void direct_depthwise_reference(const LayerPlan& L, const RowRings& rings) {
  for (int64_t y = 0; y < L.out_height; ++y)
    for (int64_t og = 0; og < L.out_groups; ++og)
      for (int64_t x = 0; x < L.out_width; ++x) plain_pixel(L, rings, y, og, x);
  write_depthwise_extra(L, rings);
}

WorkCounts plain_depthwise_counts(const LayerPlan& L) {
  return stream_layer_counts(L, 1, kBlockWriteBytes);
}

#ifdef KVRA_DEPTHWISE_AVX2

namespace {

// Input rows of one group as the runs read them: the padded row, then the
// two slots past it as the row's line held them when the driver began,
// then zeros for the second pixel of the last pair.  Four of them, by row
// modulo 4, hold the window rows of the output row and of the next.
constexpr int64_t kScratchSlots = kBankSlots + 8;
alignas(32) int8_t padded_rows[4][8 * kScratchSlots];
alignas(32) const int8_t zero_row[8 * kScratchSlots] = {};

void fill_padded_row(const LayerPlan& L, const RowRings& rings, int64_t r, int64_t g,
                     int8_t* row) {
  const int64_t padded = padded_width(L);
  std::memset(row, 0, static_cast<std::size_t>(8 * L.pad));
  std::memcpy(row + 8 * L.pad, source_row(L, r, g), static_cast<std::size_t>(8 * L.in_width));
  std::memset(row + 8 * (L.pad + L.in_width), 0, static_cast<std::size_t>(8 * L.pad));
  std::memcpy(row + 8 * padded, emu_line_buf + 8 * (int64_t{rings.line(g, r)} + padded), 16);
  std::memset(row + 8 * (padded + 2), 0, 8 * 6);
}

// The padded input rows of one group, each filled once for the output rows
// that read it.
class PaddedRows {
 public:
  PaddedRows(const LayerPlan& L, const RowRings& rings, int64_t g) : L_(L), rings_(rings), g_(g) {}

  const int8_t* row(int64_t r) {
    if (r < 0 || r >= L_.in_height) return zero_row;  // the zero line
    int8_t* slot = padded_rows[r % 4];
    if (held_[r % 4] != r) {
      fill_padded_row(L_, rings_, r, g_, slot);
      held_[r % 4] = r;
    }
    return slot;
  }

 private:
  const LayerPlan& L_;
  const RowRings& rings_;
  int64_t g_;
  int64_t held_[4] = {-1, -1, -1, -1};
};

// The diagonal weights of one block, for the taps in window order u = 3 ky
// + kx taken in pairs (u, u + 1), the ninth with a zero tap: per pair, lanes
// 0-3 and lanes 4-7, each as (w_u[o], w_u+1[o]) in 16 bits, the same for
// both pixels.
struct PairedWeights {
  __m256i lo[5];
  __m256i hi[5];
};

KVRA_TARGET_AVX2 PairedWeights paired_weights(const int8_t* block) {
  PairedWeights p;
  for (int pair = 0; pair < 5; ++pair) {
    alignas(32) int16_t w[2][16];
    for (int half = 0; half < 2; ++half)
      for (int k = 0; k < 4; ++k) {
        const int o = 4 * half + k;
        for (int m = 0; m < 2; ++m) {
          const int u = 2 * pair + m;
          const int16_t v = u < kNineTaps ? block[64 * kWindowTap[u / 3][u % 3] + 9 * o] : 0;
          w[half][2 * k + m] = v;
          w[half][8 + 2 * k + m] = v;
        }
      }
    p.lo[pair] = _mm256_load_si256(reinterpret_cast<const __m256i*>(w[0]));
    p.hi[pair] = _mm256_load_si256(reinterpret_cast<const __m256i*>(w[1]));
  }
  return p;
}

// The output stage's constants of one block, for sums of lanes 0-3 (or
// 4-7) of two pixels, one pixel to a 128-bit half; the stages after the
// requantisation's saturation work on 16 bits, where q * out_scale + 32
// (q in -128..127, out_scale a byte) fits.
struct PairStage {
  __m256i bias_lo, bias_hi;  // 2 * bias term + 128 of lanes 0-3 and 4-7, for both pixels
  __m256i acc_scale;
  __m128i shift_count;
  bool shift_right;
  __m256i out_scale;  // 16 bits from here on
  __m256i clip_max;
  __m256i clip_min;
};

KVRA_TARGET_AVX2 PairStage pair_stage(const int8_t* block) {
  const Requant rq = decode_requant(block + kNineTapRequantOffset);
  alignas(32) int32_t bias[2][8];
  for (int o = 0; o < 8; ++o) {
    const int32_t t2 =
        apply_exponent(block[kNineTapBiasOffset + o] * rq.bias_scale, rq.bias_shift);
    bias[o / 4][o % 4] = bias[o / 4][4 + o % 4] = wrap_add(wrap_mul(2, t2), 128);
  }
  PairStage s;
  s.bias_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(bias[0]));
  s.bias_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(bias[1]));
  s.acc_scale = _mm256_set1_epi32(rq.acc_scale);
  s.shift_right = rq.acc_shift > 7;
  s.shift_count = _mm_cvtsi32_si128(s.shift_right ? rq.acc_shift - 7 : 7 - rq.acc_shift);
  s.out_scale = _mm256_set1_epi16(static_cast<int16_t>(rq.out_scale));
  s.clip_max = _mm256_set1_epi16(static_cast<int16_t>(rq.clip_max));
  s.clip_min = _mm256_set1_epi16(static_cast<int16_t>(rq.clip_min));
  return s;
}

// The rounding shift and the requantisation before its saturation.  A
// shift of 32 or more gives 0 (left) or the sign (right), as the scalar
// stage.
KVRA_TARGET_AVX2 inline __m256i requantised(const PairStage& s, __m256i sum, __m256i bias_term) {
  const __m256i a = _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(32)), 6);
  const __m256i scaled = _mm256_mullo_epi32(a, s.acc_scale);
  const __m256i t1 = s.shift_right ? _mm256_sra_epi32(scaled, s.shift_count)
                                   : _mm256_sll_epi32(scaled, s.shift_count);
  return _mm256_srai_epi32(_mm256_add_epi32(t1, bias_term), 8);
}

// Both pixels' output bytes, in pixel order, from the sums of their lanes
// 0-3 (sum_lo) and 4-7 (sum_hi): the saturation to a byte (through 16
// bits), the plain addend stage with a zero addend, and the clamps.
KVRA_TARGET_AVX2 inline __m128i output_bytes(const PairStage& s, __m256i sum_lo, __m256i sum_hi) {
  // packs works within 128-bit halves: pixel x's eight words, then x + 1's.
  __m256i q = _mm256_packs_epi32(requantised(s, sum_lo, s.bias_lo),
                                 requantised(s, sum_hi, s.bias_hi));
  q = _mm256_max_epi16(_mm256_min_epi16(q, _mm256_set1_epi16(127)), _mm256_set1_epi16(-128));
  q = _mm256_srai_epi16(
      _mm256_add_epi16(_mm256_mullo_epi16(q, s.out_scale), _mm256_set1_epi16(32)), 6);
  q = _mm256_max_epi16(_mm256_min_epi16(q, s.clip_max), s.clip_min);
  return _mm_packs_epi16(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
}

// Two pixels of eight lanes at p and p + gap, widened to 16 bits.
KVRA_TARGET_AVX2 inline __m256i pixel_pair(const int8_t* p, int64_t gap) {
  const __m128i v =
      gap == 8 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
               : _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + gap)));
  return _mm256_cvtepi8_epi16(v);
}

// Output pixels x and x + 1 of a row whose three window rows, padded, start
// at rows[0..2].
KVRA_TARGET_AVX2 inline __m128i pixel_pair_output(const int8_t* const (&rows)[3], int64_t x, int step,
                                           const PairedWeights& w, const PairStage& s) {
  const int64_t gap = 8 * int64_t{step};
  __m256i taps[10];
  for (int u = 0; u < kNineTaps; ++u)
    taps[u] = pixel_pair(rows[u / 3] + 8 * (x * step + u % 3), gap);
  taps[9] = _mm256_setzero_si256();
  __m256i sum_lo = _mm256_setzero_si256(), sum_hi = _mm256_setzero_si256();
  for (int pair = 0; pair < 5; ++pair) {
    const __m256i a = taps[2 * pair], b = taps[2 * pair + 1];
    sum_lo = _mm256_add_epi32(sum_lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), w.lo[pair]));
    sum_hi = _mm256_add_epi32(sum_hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), w.hi[pair]));
  }
  // sum_lo: lanes 0-3 of pixel x, then of x + 1; sum_hi: lanes 4-7.
  return output_bytes(s, sum_lo, sum_hi);
}

// Output group og, every row with the pixels a read delivers past the row's
// end: those in slots the runs compute from the window rows, the others as
// the output buffer held them when the driver began.
KVRA_TARGET_AVX2 void output_group(const LayerPlan& L, const RowRings& rings, int64_t og) {
  const int8_t* block = block_of(L, og);
  const PairedWeights w = paired_weights(block);
  const PairStage s = pair_stage(block);
  PaddedRows padded(L, rings, input_group_of(L, og));
  const int64_t delivered = delivered_pixels(L.out_width);
  const int64_t computed = std::min(delivered, (padded_width(L) + L.step - 1) / L.step);
  for (int64_t y = 0; y < L.out_height; ++y) {
    const int64_t top = y * L.step - L.pad;
    const int8_t* const rows[3] = {padded.row(top), padded.row(top + 1), padded.row(top + 2)};
    int8_t* out = output_pixel(L, y, og, 0);
    int64_t x = 0;
    for (; x + 1 < computed; x += 2)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * x),
                       pixel_pair_output(rows, x, L.step, w, s));
    if (x < computed)
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 8 * x),
                       pixel_pair_output(rows, x, L.step, w, s));
    for (x = computed; x < delivered; ++x)
      std::memcpy(out + 8 * x, emu_out_buf + 8 * x * L.step, 8);
  }
}

// output_group on 128 bits, for the portable set: the same padded rows;
// per tap, the pixel's eight lanes widened to 16 bits times the tap's
// diagonal weights (each product within 128 * 128, exact in 16 bits), the
// products widened and summed in 32 bits; the stage of direct_stage_sse2.h.
void output_group_portable(const LayerPlan& L, const RowRings& rings, int64_t og) {
  using namespace sse2_stage;
  const int8_t* block = block_of(L, og);
  __m128i w[kNineTaps];
  for (int u = 0; u < kNineTaps; ++u) {
    alignas(16) int16_t lanes[8];
    for (int o = 0; o < 8; ++o) lanes[o] = block[64 * kWindowTap[u / 3][u % 3] + 9 * o];
    w[u] = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes));
  }
  const PortableStage stage = portable_stage(block);
  PaddedRows padded(L, rings, input_group_of(L, og));
  const int64_t delivered = delivered_pixels(L.out_width);
  const int64_t computed = std::min(delivered, (padded_width(L) + L.step - 1) / L.step);
  for (int64_t y = 0; y < L.out_height; ++y) {
    const int64_t top = y * L.step - L.pad;
    const int8_t* const rows[3] = {padded.row(top), padded.row(top + 1), padded.row(top + 2)};
    int8_t* out = output_pixel(L, y, og, 0);
    for (int64_t x = 0; x < computed; ++x) {
      __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
      for (int u = 0; u < kNineTaps; ++u) {
        const __m128i bytes = _mm_loadl_epi64(
            reinterpret_cast<const __m128i*>(rows[u / 3] + 8 * (x * L.step + u % 3)));
        const __m128i product = _mm_mullo_epi16(_mm_srai_epi16(_mm_unpacklo_epi8(bytes, bytes), 8), w[u]);
        lo = _mm_add_epi32(lo, _mm_srai_epi32(_mm_unpacklo_epi16(product, product), 16));
        hi = _mm_add_epi32(hi, _mm_srai_epi32(_mm_unpackhi_epi16(product, product), 16));
      }
      store_sums(stage, lo, hi, out + 8 * x, 8);
    }
    for (int64_t x = computed; x < delivered; ++x)
      std::memcpy(out + 8 * x, emu_out_buf + 8 * x * L.step, 8);
  }
}

}  // namespace

void direct_depthwise(const LayerPlan& L, const RowRings& rings) {
  settle_runs();
  settle_output_stage();
  if (L.in_lanes != 8 || L.out_lanes != 8) {
    direct_depthwise_reference(L, rings);
    return;
  }
  for (int64_t og = 0; og < L.out_groups; ++og) {
    if (uses_avx2())
      output_group(L, rings, og);
    else
      output_group_portable(L, rings, og);
  }
}

#else

void direct_depthwise(const LayerPlan& L, const RowRings& rings) {
  settle_runs();
  settle_output_stage();
  direct_depthwise_reference(L, rings);
}

#endif

}  // namespace kvra::accel
