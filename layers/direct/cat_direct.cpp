// zorv_cat's layer path.  See cat_direct.h.

#include "layers/direct/cat_direct.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "emu/isa.h"
#include "emu/fast_engine.h"
#include "emu/kvra_emu.h"
#include "emu/run_engine.h"
#include "layers/direct/direct_regions.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KVRA_CAT_AVX2 1
#endif

namespace kvra::accel {

namespace {

// The output stage of the copy run (the zero line as addend, no table) on
// a lane value.
int8_t output_stage(int32_t value, const int8_t* block, int o) {
  return one_tap_finished(one_tap_requantised(value, block, o), 0, one_tap_requant(block));
}

int64_t delivered_of(const CatCall& c) { return delivered_pixels(c.width); }

int8_t* dst_row(const CatCall& c, int64_t y, int64_t out_group) {
  return c.dst + int64_t{c.stride} * (y * c.out_groups() + out_group);
}

const int8_t* src_row(const CatCall& c, int k, int64_t y, int64_t group) {
  return c.src[k] + int64_t{c.stride} * (y * c.groups[k] + group);
}

std::size_t span_of(const CatCall& c, int64_t rows, int64_t pixels) {
  return map_span(c.stride, rows, 8 * pixels);
}

void write_delivered_extra(const CatCall& c) {
  copy_delivered_extra(c.dst, c.stride, c.height * c.out_groups(), c.width, 8);
}

// d[i] = (s[i] + round) >> shift over n bytes, in 16 bits, 32 bytes a step.
#ifdef KVRA_CAT_AVX2
KVRA_TARGET_AVX2 void shift_bytes_avx2(int8_t* d, const int8_t* s, int64_t n, int shift, int round) {
  const __m256i r = _mm256_set1_epi16(static_cast<int16_t>(round));
  const __m128i count = _mm_cvtsi32_si128(shift);
  int64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    const __m256i lo = _mm256_sra_epi16(
        _mm256_add_epi16(_mm256_cvtepi8_epi16(_mm256_castsi256_si128(v)), r), count);
    const __m256i hi = _mm256_sra_epi16(
        _mm256_add_epi16(_mm256_cvtepi8_epi16(_mm256_extracti128_si256(v, 1)), r), count);
    // packs works within 128-bit halves: put the quarters back in order.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi16(lo, hi), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), packed);
  }
  for (; i < n; ++i) d[i] = static_cast<int8_t>((s[i] + round) >> shift);
}
#endif

// A block's output stage as tables over the input byte: lanes with the same
// diagonal weight and the same bias (or any bias when its scale is zero)
// share one.  Where every lane has the same table and it is a copy or a
// rounding right shift (make_cat_param's blocks: 64 >> s on the diagonal
// for the scale 2^-s), the rows take a copy or the shift kernel.
struct BlockTables {
  uint8_t table_of_lane[8] = {};
  int8_t table[8][256] = {};
  int tables = 0;
  int shift = -1;  // the table is (x + round) >> shift; -1: no such form
  int round = 0;

  explicit BlockTables(const int8_t* block) {
    const bool bias_counts = decode_requant(block + kOneTapRequant).bias_scale != 0;
    int8_t weight[8], bias[8];
    for (int o = 0; o < 8; ++o) {
      const int8_t w = block[9 * o];
      const int8_t b = bias_counts ? block[kOneTapBias + o] : int8_t{0};
      int t = 0;
      while (t < tables && (weight[t] != w || bias[t] != b)) ++t;
      if (t == tables) {
        weight[t] = w;
        bias[t] = b;
        ++tables;
        for (int x = -128; x < 128; ++x)
          table[t][static_cast<uint8_t>(x)] = output_stage(x * w, block, o);
      }
      table_of_lane[o] = static_cast<uint8_t>(t);
    }
    if (tables == 1) find_shift_form();
  }

  void find_shift_form() {
    for (int s = 0; s < 8; ++s)
      for (int r : {s > 0 ? 1 << (s - 1) : 0, 0}) {
        bool same = true;
        for (int x = -128; x < 128 && same; ++x)
          same = table[0][static_cast<uint8_t>(x)] == ((x + r) >> s);
        if (same) {
          shift = s;
          round = r;
          return;
        }
      }
  }

  void map_row_by_table(int8_t* to, const int8_t* from, int64_t pixels) const {
    const int8_t* lane_table[8];
    for (int o = 0; o < 8; ++o) lane_table[o] = table[table_of_lane[o]];
    for (int64_t x = 0; x < pixels; ++x)
      for (int o = 0; o < 8; ++o)
        to[8 * x + o] = lane_table[o][static_cast<uint8_t>(from[8 * x + o])];
  }

  void map_row(int8_t* to, const int8_t* from, int64_t pixels) const {
    if (shift == 0) {
      std::memcpy(to, from, static_cast<std::size_t>(8 * pixels));
      return;
    }
#ifdef KVRA_CAT_AVX2
    if (shift > 0 && uses_avx2()) {
      shift_bytes_avx2(to, from, 8 * pixels, shift, round);
      return;
    }
#endif
    map_row_by_table(to, from, pixels);
  }
};

}  // namespace

bool direct_cat_takes(const CatCall& c) {
  if (c.dst == nullptr || c.src[0] == nullptr || c.src[1] == nullptr || c.blocks == nullptr ||
      c.blocks[0] == nullptr || c.blocks[1] == nullptr)
    return false;
  if (c.width < 1 || c.width > P_AI_LINE_BUF || c.height < 1 || c.groups[0] < 1 ||
      c.groups[1] < 1)
    return false;
  if (!aligned16(c.dst) || !aligned16(c.src[0]) || !aligned16(c.src[1]) ||
      !aligned16(c.blocks[0]) || !aligned16(c.blocks[1]) || c.stride % 16 != 0 ||
      c.stride < 8 * delivered_of(c))
    return false;
  const WrittenRegion d = cat_destination_of(c);
  for (int k = 0; k < 2; ++k) {
    if (!diagonal_tap(c.blocks[k])) return false;
    if (!apart(c.src[k], span_of(c, c.height * c.groups[k], c.width), d) ||
        !apart(c.blocks[k], kOneTapWriteBytes, d))
      return false;
  }
  return true;
}

void direct_cat(const CatCall& c) {
  for (int k = 0; k < 2; ++k) {
    const BlockTables tables(c.blocks[k]);
    const int64_t first = k == 0 ? 0 : c.groups[0];
    for (int64_t y = 0; y < c.height; ++y)
      for (int64_t g = 0; g < c.groups[k]; ++g)
        tables.map_row(dst_row(c, y, first + g), src_row(c, k, y, g), c.width);
  }
  write_delivered_extra(c);
}

void direct_cat_reference(const CatCall& c) {
  for (int k = 0; k < 2; ++k) {
    const int8_t* block = c.blocks[k];
    const int64_t first = k == 0 ? 0 : c.groups[0];
    for (int64_t y = 0; y < c.height; ++y)
      for (int64_t g = 0; g < c.groups[k]; ++g) {
        const int8_t* in = src_row(c, k, y, g);
        int8_t* out = dst_row(c, y, first + g);
        for (int64_t x = 0; x < c.width; ++x)
          for (int o = 0; o < 8; ++o) {
            int32_t value = 0;
            for (int i = 0; i < 8; ++i) value += in[8 * x + i] * block[8 * o + i];
            out[8 * x + o] = output_stage(value, block, o);
          }
      }
  }
  write_delivered_extra(c);
}

WorkCounts plain_cat_counts(const CatCall& c) {
  // A write and a read of eight-lane pixels a row; one parameter write per
  // source.
  return row_driver_counts(c.height * c.out_groups(), c.width, 8, 2, 2, kOneTapWriteBytes);
}

WrittenRegion cat_destination_of(const CatCall& c) {
  if (c.height < 1 || c.out_groups() < 1) return {c.dst, 0};
  return rows_region(c.dst, c.stride, c.height * c.out_groups(), c.width, 8);
}

}  // namespace kvra::accel
