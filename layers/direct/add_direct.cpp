// zorv_add_clip's layer path.  See add_direct.h.

#include "layers/direct/add_direct.h"

#include <cstddef>
#include <cstring>

#include "emu/isa.h"
#include "emu/fast_engine.h"
#include "emu/kvra_emu.h"
#include "emu/run_engine.h"
#include "layers/direct/direct_regions.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KVRA_ADD_AVX2 1
#endif

namespace kvra::accel {

namespace {

Requant requant_of(const AddCall& c) { return one_tap_requant(c.block); }

int32_t requantised(int32_t value, const AddCall& c, int o) {
  return one_tap_requantised(value, c.block, o);
}

// The addend and clamp stages (no table).
int8_t finished(int32_t q, int8_t addend, const Requant& rq) {
  return one_tap_finished(q, addend, rq);
}

int64_t delivered_of(const AddCall& c) { return delivered_pixels(c.width); }

int64_t row_offset(const AddCall& c, int64_t y, int64_t g) {
  return int64_t{c.stride} * (y * c.groups + g);
}

std::size_t operand_span(const AddCall& c) {
  return map_span(c.stride, c.height * c.groups, int64_t{c.width} * c.lanes);
}

void write_delivered_extra(const AddCall& c) {
  copy_delivered_extra(c.dst, c.stride, c.height * c.groups, c.width, c.lanes);
}

// q of every lane over the 256 byte values of the first operand; a lane
// with the weight and bias of an earlier one takes its table.
struct LaneTables {
  int8_t q[8][256];
  bool identity = true;

  explicit LaneTables(const AddCall& c) {
    for (int o = 0; o < c.lanes; ++o) {
      int same = 0;
      while (same < o && (c.block[9 * same] != c.block[9 * o] ||
                          c.block[kOneTapBias + same] != c.block[kOneTapBias + o]))
        ++same;
      if (same < o) {
        std::memcpy(q[o], q[same], sizeof q[o]);
        continue;
      }
      for (int x = -128; x < 128; ++x) {
        const int32_t v = requantised(x * c.block[9 * o], c, o);
        q[o][static_cast<uint8_t>(x)] = static_cast<int8_t>(v);
        identity = identity && v == x;
      }
    }
  }
};

// The addend and clamp stages with q the first operand's byte itself, over
// n bytes of a row: (x * out_scale + y * add_scale + 32) >> 6 in 32 bits
// (one vpmaddwd on the interleaved pairs), clamped in 16 bits.  The bytes
// past the last whole 16 take the plain stages.
#ifdef KVRA_ADD_AVX2
KVRA_TARGET_AVX2 void add_bytes_avx2(int8_t* d, const int8_t* x, const int8_t* y, int64_t n,
                              const Requant& rq) {
  const __m256i scales = _mm256_set1_epi32(static_cast<int32_t>(
      static_cast<uint32_t>(rq.out_scale) | (static_cast<uint32_t>(rq.add_scale) << 16)));
  const __m256i half = _mm256_set1_epi32(32);
  const __m256i hi = _mm256_set1_epi16(static_cast<int16_t>(rq.clip_max));
  const __m256i lo = _mm256_set1_epi16(static_cast<int16_t>(rq.clip_min));
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i xs =
        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i)));
    const __m256i ys =
        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i)));
    const __m256i first = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(xs, ys), scales), half), 6);
    const __m256i second = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(xs, ys), scales), half), 6);
    // The unpacks and the pack work within 128-bit halves, so the pack puts
    // the sixteen values back in order; they lie within -1020..1012.
    __m256i v = _mm256_packs_epi32(first, second);
    v = _mm256_max_epi16(_mm256_min_epi16(v, hi), lo);
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packs_epi16(v, v), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm256_castsi256_si128(bytes));
  }
  for (; i < n; ++i) d[i] = finished(x[i], y[i], rq);
}
#endif

void add_row_by_tables(const AddCall& c, const LaneTables& t, int8_t* d, const int8_t* x,
                       const int8_t* y) {
  const Requant rq = requant_of(c);
  for (int64_t p = 0; p < c.width; ++p)
    for (int o = 0; o < c.lanes; ++o) {
      const int64_t k = p * c.lanes + o;
      d[k] = finished(t.q[o][static_cast<uint8_t>(x[k])], y[k], rq);
    }
}

}  // namespace

bool direct_add_takes(const AddCall& c) {
  if (c.dst == nullptr || c.src == nullptr || c.addend == nullptr || c.block == nullptr)
    return false;
  if (c.width < 1 || c.width > P_AI_LINE_BUF || c.height < 1 || c.groups < 1 || c.lanes < 1)
    return false;
  if (!aligned16(c.dst) || !aligned16(c.src) || !aligned16(c.addend) || !aligned16(c.block) ||
      c.stride % 16 != 0 || c.stride < delivered_of(c) * c.lanes || !diagonal_tap(c.block))
    return false;
  const WrittenRegion d = add_destination_of(c);
  return apart(c.src, operand_span(c), d) &&
         apart(c.addend, operand_span(c), d) &&
         apart(c.block, kOneTapWriteBytes, d);
}

void direct_add(const AddCall& c) {
  const LaneTables tables(c);
  const Requant rq = requant_of(c);
  for (int64_t y = 0; y < c.height; ++y)
    for (int64_t g = 0; g < c.groups; ++g) {
      const int64_t at = row_offset(c, y, g);
#ifdef KVRA_ADD_AVX2
      if (tables.identity && uses_avx2()) {
        add_bytes_avx2(c.dst + at, c.src + at, c.addend + at, int64_t{c.width} * c.lanes, rq);
        continue;
      }
#endif
      add_row_by_tables(c, tables, c.dst + at, c.src + at, c.addend + at);
    }
  write_delivered_extra(c);
}

void direct_add_reference(const AddCall& c) {
  const Requant rq = requant_of(c);
  for (int64_t y = 0; y < c.height; ++y)
    for (int64_t g = 0; g < c.groups; ++g) {
      const int64_t at = row_offset(c, y, g);
      for (int64_t p = 0; p < c.width; ++p)
        for (int o = 0; o < c.lanes; ++o) {
          // The line transfer leaves the lanes past `lanes` zero.
          int32_t value = 0;
          for (int i = 0; i < c.lanes; ++i)
            value += c.src[at + p * c.lanes + i] * c.block[8 * o + i];
          c.dst[at + p * c.lanes + o] =
              finished(requantised(value, c, o), c.addend[at + p * c.lanes + o], rq);
        }
    }
  write_delivered_extra(c);
}

WorkCounts plain_add_counts(const AddCall& c) {
  // Two writes and a read a row; one parameter write.
  return row_driver_counts(c.height * c.groups, c.width, c.lanes, 3, 1, kOneTapWriteBytes);
}

WrittenRegion add_destination_of(const AddCall& c) {
  if (c.height < 1 || c.groups < 1) return {c.dst, 0};
  return rows_region(c.dst, c.stride, c.height * c.groups, c.width, c.lanes);
}

}  // namespace kvra::accel
