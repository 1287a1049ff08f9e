// zorv_conv2d's layer path.  See conv2d_direct.h.
//
// The AVX2 kernel takes input pixels of eight bytes (lanes past the source's
// channel count are zero, as the line transfers make them) and the weights
// repacked, once per call, into the order it reads them.  Four input lanes
// of a pixel, broadcast, meet 32 weight bytes (eight output channels times
// those four input lanes) in vpmaddubsw; the inputs are 0 to 127 (no
// negative byte, checked), so a pair of products lies within 127 * 256 of
// zero and cannot saturate.  vpmaddwd against ones widens the pairs into the
// eight output channels' sums.  Two pixels and up to four output groups are
// computed at once, so that each weight vector loaded serves two pixels and
// each broadcast four groups.

#include "layers/direct/conv2d_direct.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "emu/fast_engine.h"
#include "emu/kvra_emu.h"
#include "emu/run_engine.h"
#include "layers/direct/direct_common.h"
#include "layers/direct/direct_stage.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KVRA_DIRECT_AVX2 1
#define KVRA_AVX2 __attribute__((target("avx2")))
#endif

namespace kvra::accel {

namespace {

// Where a block's requantisation bytes and bias lie: after nine taps.
constexpr int kNineTaps = 9;
// The bytes a kernel-3 parameter write copies (both kernels' chains write so).
constexpr uint64_t kBlockWriteBytes = (3 * 3 * 64 + 16) / 8 * 8;

// Kernel 1: the tap of each of a tile's three groups (lines 0, 1, 2 at dx 0).
constexpr int kTileTap[3] = {5, 0, 2};
// Kernel 3: the tap at window row ky, column kx (the inverse of kTapLine and
// kTapDx + 1).
constexpr int kWindowTap[3][3] = {{4, 5, 6}, {7, 0, 1}, {8, 2, 3}};

int64_t tiles_of(const LayerPlan& L) { return (L.in_groups + 2) / 3; }

// The block holding input group ig's weights for output group og.
const int8_t* block_of(const LayerPlan& L, int64_t og, int64_t ig) {
  if (L.kernel == 1) return L.para[og * tiles_of(L) + ig / 3];
  return L.para[og * L.in_groups + ig];
}

// Tap of input group ig at window position (ky, kx).
int tap_of(const LayerPlan& L, int64_t ig, int ky, int kx) {
  return L.kernel == 1 ? kTileTap[ig % 3] : kWindowTap[ky][kx];
}

// The last block of output group og's chain: its bias and requantisation
// bytes are the ones the chain's output stage uses.
const int8_t* last_block_of(const LayerPlan& L, int64_t og) {
  return block_of(L, og, L.in_groups - 1);
}

int64_t block_count(const LayerPlan& L) {
  return L.out_groups * (L.kernel == 1 ? tiles_of(L) : L.in_groups);
}

// Input lane i of pixel (r, c) of group ig; zero outside the map and past the
// source's channels.
int32_t input_byte(const LayerPlan& L, int64_t r, int64_t c, int64_t ig, int i) {
  if (r < 0 || r >= L.in_height || c < 0 || c >= L.in_width || i >= L.in_lanes) return 0;
  return L.src[L.src_stride * (r * L.in_groups + ig) + c * L.in_lanes + i];
}

int8_t* output_pixel(const LayerPlan& L, int64_t y, int64_t og, int64_t x) {
  return row_block(L.dst, L.dst_stride, y, L.out_groups, og) + x * L.out_lanes;
}


// Pixels a read of an output row delivers.
int64_t delivered_of(const LayerPlan& L) { return delivered_pixels(int64_t{L.out_width}); }


// The shapes the layer path is built and tested for.
bool supported_shape(const LayerPlan& L) {
  const bool form = (L.kernel == 1 && L.pad == 0) || (L.kernel == 3 && L.pad == 1);
  return form && (L.step == 1 || L.step == 2) && L.in_groups >= 1 && L.out_groups >= 1 &&
         L.in_lanes >= 1 && L.out_lanes >= 1 && L.out_width >= 1 && L.out_height >= 1 &&
         L.in_height >= 1 && L.in_width >= 1 && L.run.width <= P_AI_LINE_BUF;
}

// Every group's written row stays in its own segment, and every bank the
// plan names exists.
bool lines_fit(const LayerPlan& L) {
  const int64_t segment = kBankSlots / L.pack;
  if (L.in_width + 2 * int64_t{L.pad} > segment) return false;
  const int64_t last_bank =
      L.kernel == 1 ? 3 * ((tiles_of(L) - 1) / L.pack) + 2
                    : ring_depth(L.kernel) * ((L.in_groups - 1) / L.pack) + ring_depth(L.kernel) - 1;
  return last_bank < kBanks;
}

bool transfers_aligned(const LayerPlan& L) {
  return rows_aligned(L.src, L.src_stride) && rows_aligned(L.dst, L.dst_stride);
}

bool blocks_usable(const LayerPlan& L) {
  const int64_t blocks = block_count(L);
  for (int64_t b = 0; b < blocks; ++b)
    if (L.para[b] == nullptr || !aligned16(L.para[b])) return false;
  if (L.kernel != 1) return true;
  // Kernel 1 reads only taps 5, 0 and 2 of the lines of groups that exist:
  // any other weight would meet a neighbouring pixel or a line never written.
  const int64_t tiles = tiles_of(L);
  for (int64_t og = 0; og < L.out_groups; ++og)
    for (int64_t t = 0; t < tiles; ++t) {
      const int8_t* block = L.para[og * tiles + t];
      for (int tap = 0; tap < kNineTaps; ++tap) {
        const int64_t slot = tap == 5 ? 0 : tap == 0 ? 1 : tap == 2 ? 2 : -1;
        if (slot >= 0 && 3 * t + slot < L.in_groups) continue;
        uint64_t any = 0;
        for (int k = 0; k < 64; k += 8) {
          uint64_t word;
          std::memcpy(&word, block + 64 * tap + k, 8);
          any |= word;
        }
        if (any != 0) return false;
      }
    }
  return true;
}

// The largest byte of the source's rows read unsigned, or -1 when one is
// negative: 32 bytes at a time where the CPU has AVX2, 16 otherwise.
#ifdef KVRA_DIRECT_AVX2
KVRA_AVX2 uint8_t largest_source_byte_avx2(const LayerPlan& L) {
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
#endif

int source_bound(const LayerPlan& L) {
  uint8_t largest = 0;
#ifdef KVRA_DIRECT_AVX2
  if (fast_engine_use_avx2) largest = largest_source_byte_avx2(L);
  else
#endif
  {
    const int64_t bytes = L.in_width * int64_t{L.in_lanes};
    for (int64_t row = 0; row < L.in_height * L.in_groups; ++row) {
      const auto* p = reinterpret_cast<const uint8_t*>(L.src + L.src_stride * row);
      for (int64_t k = 0; k < bytes; ++k) largest = std::max(largest, p[k]);
    }
  }
  return largest >= 0x80 ? -1 : largest;
}

bool regions_apart(const LayerPlan& L) {
  if (L.dst_stride < delivered_of(L) * L.out_lanes) return false;
  if (L.src_stride < 0) return false;
  const std::size_t src_bytes =
      map_span(L.src_stride, L.in_height * L.in_groups, L.in_width * int64_t{L.in_lanes});
  return apart(L.src, src_bytes, destination_of(L));
}

}  // namespace

// The scratch memory of the AVX2 kernel, set aside once.
namespace {
constexpr std::size_t kPackedBytes = std::size_t{1} << 20;
// The output groups whose stage constants are kept for a call.
constexpr int64_t kMaxOutGroups = 256;
constexpr std::size_t kWidenedBytes = std::size_t{64} << 10;
alignas(64) int8_t packed_weights[kPackedBytes];
alignas(64) int8_t widened_input[kWidenedBytes];

int taps_of(const LayerPlan& L) { return L.kernel * L.kernel; }

std::size_t packed_bytes(const LayerPlan& L) {
  return static_cast<std::size_t>((L.out_groups + 3) / 4 * 4) * taps_of(L) * L.in_groups * 64;
}
std::size_t widened_bytes(const LayerPlan& L) {
  return L.in_lanes == 8 ? 0
                         : static_cast<std::size_t>(L.kernel * L.in_groups * L.in_width * 8);
}
}  // namespace

WrittenRegion destination_of(const LayerPlan& L) {
  if (L.out_height < 1 || L.out_width < 1 || L.out_groups < 1) return {L.dst, 0};
  return {L.dst,
          map_span(L.dst_stride, L.out_height * L.out_groups, delivered_of(L) * L.out_lanes)};
}

bool direct_conv_takes(const LayerPlan& L, int* bound) {
  if (!(L.dst != nullptr && L.src != nullptr && L.para != nullptr && supported_shape(L) &&
        lines_fit(L) && transfers_aligned(L) && packed_bytes(L) <= kPackedBytes &&
        L.out_groups <= kMaxOutGroups &&
        widened_bytes(L) <= kWidenedBytes && regions_apart(L) && blocks_usable(L)))
    return false;
  *bound = source_bound(L);
  return *bound >= 0;
}

namespace {

// The eight lanes the chains' runs read at window row r, padded column j
// (j = c + p) of group ig: the padded row, and past it the slots of the
// row's line that no transfer of this driver writes, as they were when it
// began.  Null for a slot of zeros.
const int8_t* line_slot(const LayerPlan& L, const RowRings& rings, int64_t r, int64_t j,
                        int64_t ig, int8_t (&pixel)[8]) {
  if (r < 0 || r >= L.in_height) return nullptr;
  const int64_t c = j - L.pad;
  if (j >= L.in_width + 2 * int64_t{L.pad})
    return emu_line_buf + 8 * (int64_t{rings.line(ig, r)} + j);
  if (c < 0 || c >= L.in_width) return nullptr;
  std::memset(pixel, 0, sizeof pixel);
  std::memcpy(pixel, L.src + L.src_stride * (r * L.in_groups + ig) + c * L.in_lanes,
              static_cast<std::size_t>(L.in_lanes));
  return pixel;
}

// Output slot q's output bytes of group og, computed from line memory.
void extra_pixel(const LayerPlan& L, const RowRings& rings, int64_t y, int64_t og, int64_t q,
                 int8_t* out) {
  int32_t sum[8] = {};
  int8_t pixel[8];
  for (int ky = 0; ky < L.kernel; ++ky)
    for (int kx = 0; kx < L.kernel; ++kx)
      for (int64_t ig = 0; ig < L.in_groups; ++ig) {
        const int8_t* in = line_slot(L, rings, y * L.step + ky - L.pad, q + kx, ig, pixel);
        if (in == nullptr) continue;
        const int8_t* w = block_of(L, og, ig) + 64 * tap_of(L, ig, ky, kx);
        for (int o = 0; o < 8; ++o)
          for (int i = 0; i < 8; ++i) sum[o] += in[i] * w[8 * o + i];
      }
  for (int o = 0; o < L.out_lanes; ++o) out[o] = nine_tap_output_byte(sum[o], last_block_of(L, og), o);
}

}  // namespace

// The pixels a read delivers past the row's end.  Kernel 1's runs never
// reach their slots, which keep what the output buffer held before the
// driver; kernel 3's reach them while their windows end within two slots
// past the padded row (run positions up to W + 2p), and they are the
// output stage of those windows.
void write_delivered_extra(const LayerPlan& L, const RowRings& rings) {
  const int64_t computed_slots = L.kernel == 1 ? L.in_width : L.in_width + 2 * int64_t{L.pad};
  for (int64_t y = 0; y < L.out_height; ++y)
    for (int64_t og = 0; og < L.out_groups; ++og)
      for (int64_t x = L.out_width; x < delivered_of(L); ++x) {
        const int64_t q = x * L.step;  // output buffer slot
        int8_t* out = output_pixel(L, y, og, x);
        if (q >= computed_slots)
          std::memcpy(out, emu_out_buf + 8 * q, static_cast<std::size_t>(L.out_lanes));
        else
          extra_pixel(L, rings, y, og, q, out);
      }
}

void direct_conv_reference(const LayerPlan& L, const RowRings& rings) {
  const int k = L.kernel, s = L.step, p = L.pad;
  for (int64_t y = 0; y < L.out_height; ++y)
    for (int64_t og = 0; og < L.out_groups; ++og)
      for (int64_t x = 0; x < L.out_width; ++x)
        for (int o = 0; o < L.out_lanes; ++o) {
          int32_t sum = 0;
          for (int ky = 0; ky < k; ++ky)
            for (int kx = 0; kx < k; ++kx)
              for (int64_t ig = 0; ig < L.in_groups; ++ig) {
                const int8_t* w = block_of(L, og, ig) + 64 * tap_of(L, ig, ky, kx) + 8 * o;
                for (int i = 0; i < 8; ++i)
                  sum += input_byte(L, y * s + ky - p, x * s + kx - p, ig, i) * w[i];
              }
          output_pixel(L, y, og, x)[o] = nine_tap_output_byte(sum, last_block_of(L, og), o);
        }
  write_delivered_extra(L, rings);
}

WorkCounts plain_conv_counts(const LayerPlan& L) {
  return stream_layer_counts(L, L.kernel == 1 ? tiles_of(L) : L.in_groups, kBlockWriteBytes);
}

#ifdef KVRA_DIRECT_AVX2

namespace {

// An input map of eight-byte pixels: pixel (r, c) of group g at
// base + row_bytes * r + group_bytes * g + 8 * c.
struct InputView {
  const int8_t* base;
  int64_t row_bytes;
  int64_t group_bytes;
  int64_t first_row = 0;  // the row at `base`
};

// The source as it lies, when its pixels are of eight bytes.
InputView input_view(const LayerPlan& L) {
  return {L.src, L.src_stride * L.in_groups, L.src_stride};
}

// Fewer lanes: the window rows of one output row, from `top` on, widened
// into eight-byte pixels with the rest zero (a few kilobytes that stay in
// the first-level cache, where a whole widened map would cost the pass its
// page faults).  Each pixel comes from one 8-byte load with the bytes past
// its lanes masked off, where the load stays inside the row; the last
// pixels byte by byte.  Rows outside the map are not read.
InputView widened_rows(const LayerPlan& L, int64_t top) {
  const int64_t group_bytes = L.in_width * 8;
  const int lanes = L.in_lanes;
  const uint64_t mask = (uint64_t{1} << (8 * lanes)) - 1;
  const int64_t row_bytes = L.in_width * int64_t{lanes};
  const int64_t loadable = row_bytes >= 8 ? (row_bytes - 8) / lanes + 1 : 0;
  for (int64_t r = std::max<int64_t>(top, 0); r < std::min(top + L.kernel, L.in_height); ++r)
    for (int64_t g = 0; g < L.in_groups; ++g) {
      const int8_t* from = L.src + L.src_stride * (r * L.in_groups + g);
      int8_t* to = widened_input + group_bytes * ((r - top) * L.in_groups + g);
      int64_t c = 0;
      for (; c < loadable; ++c) {
        uint64_t word;
        std::memcpy(&word, from + c * lanes, 8);
        word &= mask;
        std::memcpy(to + 8 * c, &word, 8);
      }
      for (; c < L.in_width; ++c) {
        uint64_t word = 0;
        std::memcpy(&word, from + c * lanes, static_cast<std::size_t>(lanes));
        std::memcpy(to + 8 * c, &word, 8);
      }
    }
  return {widened_input, group_bytes * L.in_groups, group_bytes, top};
}

// The weights in the kernel's order: per block of up to four output groups,
// per window tap u = ky * k + kx, per input group, per output group of the
// block, two halves of 32 bytes: output channel o's weights for input lanes
// 4h to 4h + 3 at bytes 4o to 4o + 3.
int64_t group_block_width(const LayerPlan& L, int64_t first) {
  return std::min<int64_t>(4, L.out_groups - first);
}

// Returns the largest sum of |w| over the four weights whose products meet
// in one 16-bit lane when the two halves' pair sums are added: lanes
// (0, 1, 4, 5) and (2, 3, 6, 7) of each output channel.
KVRA_AVX2 int pack_weights(const LayerPlan& L) {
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

// Where each tap of a pixel's window reads, as byte offsets from the
// pixel's window origin, and which packed taps they are.
struct WindowTaps {
  int count = 0;
  int64_t offset[9];
  int tap[9];
};

// The output stage's constants of one output group.  After the
// saturation to bytes the stage fits 16 bits (|q| <= 128 times a byte
// multiplier), so it finishes on two pixels a vector.
struct GroupStage {
  __m256i bias_term;  // 2 * bias term + 128, per lane
  __m256i acc_scale;
  __m128i shift_count;
  bool shift_right;
  __m256i out_scale;  // 16-bit lanes from here
  __m256i clip_max;
  __m256i clip_min;
  bool unit_scale;  // out_scale 64
};

KVRA_AVX2 GroupStage group_stage(const int8_t* last) {
  const Requant rq = decode_requant(last + kNineTapRequantOffset);
  alignas(32) int32_t bias[8];
  for (int o = 0; o < 8; ++o) {
    const int32_t t2 = apply_exponent(last[kNineTapBiasOffset + o] * rq.bias_scale, rq.bias_shift);
    bias[o] = wrap_add(wrap_mul(2, t2), 128);
  }
  GroupStage g;
  g.bias_term = _mm256_load_si256(reinterpret_cast<const __m256i*>(bias));
  g.acc_scale = _mm256_set1_epi32(rq.acc_scale);
  g.shift_right = rq.acc_shift > 7;
  g.shift_count = _mm_cvtsi32_si128(g.shift_right ? rq.acc_shift - 7 : 7 - rq.acc_shift);
  g.out_scale = _mm256_set1_epi16(static_cast<int16_t>(rq.out_scale));
  g.clip_max = _mm256_set1_epi16(static_cast<int16_t>(rq.clip_max));
  g.clip_min = _mm256_set1_epi16(static_cast<int16_t>(rq.clip_min));
  g.unit_scale = rq.out_scale == 64;
  return g;
}

// The stage up to the saturation (see run_engine.h's requantise), on one
// pixel's eight sums: 32-bit values, not yet saturated.
KVRA_AVX2 __attribute__((always_inline)) inline __m256i requantised(const GroupStage& g,
                                                                    __m256i sum) {
  const __m256i a = _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(32)), 6);
  const __m256i scaled = _mm256_mullo_epi32(a, g.acc_scale);
  const __m256i t1 = g.shift_right ? _mm256_sra_epi32(scaled, g.shift_count)
                                   : _mm256_sll_epi32(scaled, g.shift_count);
  return _mm256_srai_epi32(_mm256_add_epi32(t1, g.bias_term), 8);
}

// The rest of the stage on two pixels (saturation, the addend stage with a
// zero addend, the clamp), as bytes: pixel a's in bytes 0-7, b's in bytes
// 8-15.  The 16-bit packing saturates values beyond its range, which the
// byte saturation after it clamps all the same.  With out_scale 64 the
// addend stage is (64 q + 32) >> 6 = q, and both clamp bounds are bytes, so
// they give what saturating first would.
KVRA_AVX2 __attribute__((always_inline)) inline __m128i finished_pair(const GroupStage& g,
                                                                      __m256i a, __m256i b) {
  __m256i q = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
  if (!g.unit_scale) {
    q = _mm256_max_epi16(_mm256_min_epi16(q, _mm256_set1_epi16(127)), _mm256_set1_epi16(-128));
    q = _mm256_srai_epi16(
        _mm256_add_epi16(_mm256_mullo_epi16(q, g.out_scale), _mm256_set1_epi16(32)), 6);
  }
  q = _mm256_max_epi16(_mm256_min_epi16(q, g.clip_max), g.clip_min);
  return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packs_epi16(q, q), 0x08));
}

KVRA_AVX2 __attribute__((always_inline)) inline void store_bytes(__m128i bytes, int8_t* dst,
                                                                 int lanes) {
  if (lanes == 8) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), bytes);
    return;
  }
  alignas(16) int8_t all[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(all), bytes);
  std::memcpy(dst, all, static_cast<std::size_t>(lanes));
}

// The output stage of two neighbouring pixels of one group, whose bytes lie
// side by side at `dst`.
KVRA_AVX2 __attribute__((always_inline)) inline void store_pair(const GroupStage& g, __m256i a,
                                                                __m256i b, int8_t* dst,
                                                                int lanes) {
  const __m128i bytes = finished_pair(g, requantised(g, a), requantised(g, b));
  if (lanes == 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), bytes);
    return;
  }
  store_bytes(bytes, dst, lanes);
  store_bytes(_mm_srli_si128(bytes, 8), dst + lanes, lanes);
}

// The output stage of one pixel.
KVRA_AVX2 __attribute__((always_inline)) inline void store_one(const GroupStage& g, __m256i a,
                                                               int8_t* dst, int lanes) {
  const __m256i r = requantised(g, a);
  store_bytes(finished_pair(g, r, r), dst, lanes);
}

KVRA_AVX2 inline __m256i broadcast4(const int8_t* p) {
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
KVRA_AVX2 void window_sums(const InputView& in, const WindowTaps& taps, int64_t origin,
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
KVRA_AVX2 void output_row_block(const LayerPlan& L, const InputView& in, const int8_t* weights,
                                const GroupStage* stages, int64_t y, int64_t first_group) {
  const int k = L.kernel, s = L.step, p = L.pad;
  const GroupStage* const stage = stages + first_group;

  // The window rows inside the map; the columns are chosen per pixel.
  const int64_t top = y * s - p;
  auto column_taps = [&](int kx_first, int kx_last) {
    WindowTaps t;
    for (int ky = 0; ky < k; ++ky) {
      if (top + ky < 0 || top + ky >= L.in_height) continue;
      for (int kx = kx_first; kx <= kx_last; ++kx) {
        t.offset[t.count] = in.row_bytes * (top + ky - in.first_row) + 8 * kx;
        t.tap[t.count++] = ky * k + kx;
      }
    }
    return t;
  };
  const WindowTaps full = column_taps(0, k - 1);
  // Pixels whose whole window lies inside the map's columns.
  auto inside = [&](int64_t x) { return x * s - p >= 0 && x * s - p + k - 1 < L.in_width; };

  int64_t x = 0;
  while (x < L.out_width) {
    const int64_t origin = 8 * (x * s - p);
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
KVRA_AVX2 void direct_conv_avx2(const LayerPlan& L, const int8_t* weights) {
  const bool widened = L.in_lanes < 8;
  InputView in = widened ? InputView{} : input_view(L);
  // Every output group's stage constants, once per call.
  static GroupStage stages[kMaxOutGroups];
  for (int64_t og = 0; og < L.out_groups; ++og) stages[og] = group_stage(last_block_of(L, og));
  for (int64_t y = 0; y < L.out_height; ++y) {
    if (widened) in = widened_rows(L, y * L.step - L.pad);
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
alignas(64) int8_t extra_window[std::size_t{9} * 512 * 8];

template <int kGroups>
KVRA_AVX2 void extra_pixels(const LayerPlan& L, const RowRings& rings, const int8_t* weights,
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

KVRA_AVX2 void delivered_extra_avx2(const LayerPlan& L, const RowRings& rings,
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

}  // namespace

void direct_conv(const LayerPlan& L, const RowRings& rings, int bound) {
  if (!fast_engine_use_avx2) {
    direct_conv_reference(L, rings);
    return;
  }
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

#else

void direct_conv(const LayerPlan& L, const RowRings& rings, int) {
  direct_conv_reference(L, rings);
}

#endif

}  // namespace kvra::accel
