// The table activations' layer path.  See lut_direct.h.

#include "layers/direct/lut_direct.h"

#include <cstddef>
#include <cstring>

#include "emu/isa.h"
#include "emu/fast_engine.h"
#include "emu/kvra_emu.h"
#include "emu/run_engine.h"
#include "layers/direct/direct_regions.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KVRA_TABLE_AVX2 1
#endif

namespace kvra::accel {

namespace {

// The block the table runs use, as the run fills it.
struct IdentityBlock {
  int8_t bytes[kBlockBytes] = {};
  IdentityBlock() { make_run_param(bytes, emu_param, 1, 1); }
};

// The table run's stages after the lane value: the zero line as addend,
// the table, the clamps.
int8_t table_output(int32_t value, const int8_t* block, int o, const int8_t* lut) {
  return one_tap_finished(one_tap_requantised(value, block, o), 0, one_tap_requant(block), lut);
}

int64_t delivered_of(const TableCall& c) { return delivered_pixels(c.width); }

int64_t row_offset(const TableCall& c, int64_t y, int64_t g) {
  return int64_t{c.stride} * (y * c.groups + g);
}

void write_delivered_extra(const TableCall& c) {
  copy_delivered_extra(c.dst, c.stride, c.height * c.groups, c.width, c.lanes);
}

void map_bytes(int8_t* to, const int8_t* from, int64_t n, const int8_t* table) {
  for (int64_t k = 0; k < n; ++k) to[k] = table[static_cast<uint8_t>(from[k])];
}

// The same 32 bytes a step: the table in sixteen pieces of sixteen entries,
// one vpshufb each.  In step h the index is x - 16h: bytes of piece h give
// 0 to 15, which the saturating add of 0x70 keeps below 0x80 (looked up by
// their low four bits); every other byte reaches 0x80 or more, where vpshufb
// gives zero.
#ifdef KVRA_TABLE_AVX2
KVRA_TARGET_AVX2 void map_bytes_avx2(int8_t* to, const int8_t* from, int64_t n, const int8_t* table) {
  __m256i pieces[16];
  for (int h = 0; h < 16; ++h)
    pieces[h] = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 16 * h)));
  const __m256i bias = _mm256_set1_epi8(0x70);
  const __m256i sixteen = _mm256_set1_epi8(16);
  int64_t k = 0;
  for (; k + 32 <= n; k += 32) {
    __m256i index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + k));
    __m256i out = _mm256_setzero_si256();
    for (int h = 0; h < 16; ++h) {
      out = _mm256_or_si256(out, _mm256_shuffle_epi8(pieces[h], _mm256_adds_epu8(index, bias)));
      index = _mm256_sub_epi8(index, sixteen);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + k), out);
  }
  map_bytes(to + k, from + k, n - k, table);
}
#endif

}  // namespace

void map_bytes_through(int8_t* to, const int8_t* from, int64_t n, const int8_t* table) {
#ifdef KVRA_TABLE_AVX2
  if (uses_avx2()) {
    map_bytes_avx2(to, from, n, table);
    return;
  }
#endif
  map_bytes(to, from, n, table);
}

bool direct_table_takes(const TableCall& c) {
  if (c.dst == nullptr || c.src == nullptr || c.lut == nullptr) return false;
  if (c.width < 1 || c.width > P_AI_LINE_BUF || c.height < 1 || c.groups < 1 || c.lanes < 1)
    return false;
  if (!aligned16(c.dst) || !aligned16(c.src) || !aligned16(c.lut) || c.stride % 16 != 0 ||
      c.stride < delivered_of(c) * c.lanes)
    return false;
  const WrittenRegion d = table_destination_of(c);
  const std::size_t source = map_span(c.stride, c.height * c.groups, int64_t{c.width} * c.lanes);
  return apart(c.src, source, d) &&
         apart(c.lut, kLutBytes, d);
}

void direct_table(const TableCall& c) {
  // Every lane of the identity block has the same weight and bias, so one
  // table serves them all.
  const IdentityBlock block;
  int8_t table[256];
  for (int x = -128; x < 128; ++x)
    table[static_cast<uint8_t>(x)] = table_output(x * block.bytes[0], block.bytes, 0, c.lut);
  const int64_t n = int64_t{c.width} * c.lanes;
  for (int64_t y = 0; y < c.height; ++y)
    for (int64_t g = 0; g < c.groups; ++g) {
      const int8_t* from = c.src + row_offset(c, y, g);
      int8_t* to = c.dst + row_offset(c, y, g);
#ifdef KVRA_TABLE_AVX2
      if (uses_avx2()) {
        map_bytes_avx2(to, from, n, table);
        continue;
      }
#endif
      map_bytes(to, from, n, table);
    }
  write_delivered_extra(c);
}

void direct_table_reference(const TableCall& c) {
  const IdentityBlock block;
  for (int64_t y = 0; y < c.height; ++y)
    for (int64_t g = 0; g < c.groups; ++g) {
      const int8_t* in = c.src + row_offset(c, y, g);
      int8_t* out = c.dst + row_offset(c, y, g);
      for (int64_t p = 0; p < c.width; ++p)
        for (int o = 0; o < c.lanes; ++o) {
          // The line transfer leaves the lanes past `lanes` zero.
          int32_t value = 0;
          for (int i = 0; i < c.lanes; ++i) value += in[p * c.lanes + i] * block.bytes[8 * o + i];
          out[p * c.lanes + o] = table_output(value, block.bytes, o, c.lut);
        }
    }
  write_delivered_extra(c);
}

WorkCounts plain_table_counts(const TableCall& c) {
  // A write and a read a row; one table write.
  return row_driver_counts(c.height * c.groups, c.width, c.lanes, 2, 1, kLutBytes);
}

WrittenRegion table_destination_of(const TableCall& c) {
  if (c.height < 1 || c.groups < 1) return {c.dst, 0};
  return rows_region(c.dst, c.stride, c.height * c.groups, c.width, c.lanes);
}

}  // namespace kvra::accel
