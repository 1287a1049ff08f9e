// zorv_maxpool2d's layer path.  See pool_direct.h.
//
// The AVX2 kernel works on pixels of eight lanes: for each output row it
// takes the maximum of the window's rows column by column into a row framed
// by -128 pixels on the left, continued on the right by the maxima of what
// the rows' banks hold past the padded row, then the maximum of K
// neighbours of that row, four output pixels at a time at stride 1.  The
// runs' chains read every window row at every one of the window's K slots
// (the rows and columns some of them cover twice change no maximum, and the
// first line that window_rows puts in place of a row below the map is the
// map's last row, which the window holds anyway), so the pixels a read
// delivers past the row's end come out of the same loop.

#include "layers/direct/pool_direct.h"

#include <algorithm>
#include <cstring>

#include "emu/isa.h"
#include "emu/deferred_runs.h"
#include "emu/kvra_emu.h"
#include "emu/run_engine.h"
#include "layers/direct/direct_common.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KVRA_POOL_AVX2 1
#endif

namespace kvra::accel {

namespace {

constexpr int kBankSlots = 512;
constexpr int kMin = -128;
constexpr int kWidestKernel = 13;
// The most rows of all groups a map may have here, so that no byte count
// of the checks below can overflow (the network's maps have some 2000).
constexpr int64_t kMaxRows = int64_t{1} << 24;

int64_t padded_width(const PoolLayer& L) { return int64_t{L.w} + 2 * int64_t{L.pad}; }

bool supported_shape(const PoolLayer& L) {
  const bool kernel = L.kernel == 2 || L.kernel == 3 || L.kernel == 5 || L.kernel == 9 ||
                      L.kernel == kWidestKernel;
  return kernel && L.plan.supported && (L.step == 1 || L.step == 2) && L.pad >= 0 &&
         L.pad <= L.kernel / 2 && L.groups >= 1 && L.lanes >= 1 && L.w >= 1 && L.h >= 1 &&
         padded_width(L) >= L.kernel && int64_t{L.h} + 2 * L.pad >= L.kernel &&
         padded_width(L) + 12 <= kBankSlots && int64_t{L.h} * L.groups <= kMaxRows;
}

// Lane o of the pixel in slot `slot` of the line holding input row `row`
// of group g, `slot` counted from the line's start (the column offset
// included): -128 outside the map's rows and in the padding, the row's
// pixel inside it, and past the padded row what the bank held when the
// driver began (no transfer of the driver writes there).
int8_t line_byte(const PoolLayer& L, int g, int64_t row, int64_t slot, int o) {
  if (row < 0 || row >= L.h) return kMin;
  if (slot >= padded_width(L))
    return emu_line_buf[8 * (int64_t{kBankSlots} * L.ring_bank(row) + slot) + o];
  const int64_t c = slot - L.pad;
  if (c < 0 || c >= L.w) return kMin;
  return L.src_row(row, g)[c * L.lanes + o];
}

// Lane o of output buffer slot q after the chain of output row t of group
// g, run by run as the plain driver issues them: the maximum over every
// run's present taps, from -128.
int8_t chained_slot(const PoolLayer& L, int g, int64_t t, int64_t q, int o) {
  const int64_t r = t * L.step + L.kernel - 1 - L.pad;  // the newest row at the step
  int8_t m = kMin;
  for (const PoolRun& run : L.plan.runs) {
    const RunMode mode = decode_run_mode(static_cast<uint32_t>(run.mode));
    const int64_t x = q + ((mode.edge == 1 || mode.edge == 3) ? 1 : 0);
    const WindowRows rows = L.window_rows(r - run.row_offset, r, true);
    for (int tap = 0; tap < mode.tap_count; ++tap) {
      if (!tap_present(mode.tap_count, tap, x, L.run_width)) continue;
      m = std::max(m, line_byte(L, g, rows.row[kTapLine[tap]], x + kTapDx[tap] + run.column_offset,
                                o));
    }
  }
  return m;
}

// The pixels a read delivers past the row's end: slots the runs compute
// (those of the padded row) as they compute them, the others as the output
// buffer held them when the driver began.
void write_delivered_extra(const PoolLayer& L) {
  for (int g = 0; g < L.groups; ++g)
    for (int64_t t = 0; t < L.out_h; ++t)
      for (int64_t x = L.out_w; x < delivered_pixels(L.out_w); ++x) {
        const int64_t q = x * L.step;
        int8_t* out = L.dst_row(t, g) + x * L.lanes;
        if (q >= padded_width(L)) {
          std::memcpy(out, emu_out_buf + 8 * q, static_cast<std::size_t>(L.lanes));
          continue;
        }
        for (int o = 0; o < L.lanes; ++o) out[o] = chained_slot(L, g, t, q, o);
      }
}

}  // namespace

WrittenRegion pool_destination_of(const PoolLayer& L) {
  if (L.out_h < 1 || L.out_w < 1 || L.groups < 1) return {L.dst, 0};
  return {L.dst, map_span(L.dst_stride, int64_t{L.out_h} * L.groups,
                          delivered_pixels(L.out_w) * L.lanes)};
}

bool direct_pool_takes(const PoolLayer& L) {
  if (L.dst == nullptr || L.src == nullptr || !supported_shape(L)) return false;
  if (!rows_aligned(L.src, L.src_stride) || !rows_aligned(L.dst, L.dst_stride)) return false;
  if (L.src_stride < 0 || L.dst_stride < delivered_pixels(L.out_w) * L.lanes) return false;
  return apart(L.src, map_span(L.src_stride, int64_t{L.h} * L.groups, int64_t{L.w} * L.lanes),
               pool_destination_of(L));
}

// At strides 1 and 2 the last run step comes at most one step after the
// last row is written, so its windows lie within the last `ring` rows, and
// those are the rows every bank holds at the end.
int64_t pool_tail_first_step(const PoolLayer& L) {
  return std::max(0, L.h - L.plan.ring) + int64_t{L.pad};
}

WorkCounts plain_pool_counts(const PoolLayer& L) {
  // Run steps of a group: every step on the stride, those before the first
  // full window and after the last included.
  int64_t steps = 0;
  for (int64_t j = 0; j <= L.last_step(); ++j) steps += (j - (L.kernel - 1)) % L.step == 0;
  const auto groups = static_cast<uint64_t>(L.groups);
  const uint64_t runs =
      groups * static_cast<uint64_t>(steps) * std::max<uint64_t>(1, L.plan.runs.size());
  const uint64_t writes = groups * static_cast<uint64_t>(L.h);
  const uint64_t reads = groups * static_cast<uint64_t>(L.out_h);
  WorkCounts c;
  c.runs = runs;
  c.run_pixels = runs * static_cast<uint64_t>(L.run_width);
  c.transfers = writes + reads;
  c.transfer_bytes = writes * static_cast<uint64_t>(L.w * L.lanes) +
                     reads * static_cast<uint64_t>(L.out_w * L.lanes);
  return c;
}

void direct_pool_reference(const PoolLayer& L) {
  const int k = L.kernel, s = L.step, p = L.pad;
  for (int g = 0; g < L.groups; ++g)
    for (int64_t t = 0; t < L.out_h; ++t)
      for (int64_t x = 0; x < L.out_w; ++x)
        for (int o = 0; o < L.lanes; ++o) {
          int8_t m = kMin;
          for (int64_t r = std::max<int64_t>(0, t * s - p);
               r <= std::min<int64_t>(L.h - 1, t * s - p + k - 1); ++r)
            for (int64_t c = std::max<int64_t>(0, x * s - p);
                 c <= std::min<int64_t>(L.w - 1, x * s - p + k - 1); ++c)
              m = std::max(m, L.src_row(r, g)[c * L.lanes + o]);
          L.dst_row(t, g)[x * L.lanes + o] = m;
        }
  write_delivered_extra(L);
}

#ifdef KVRA_POOL_AVX2

namespace {

// The window rows' maxima of one output row: `pad` pixels of -128, the
// rows' pixels, then the maxima of the slots past the padded row as the
// rows' banks held them when the driver began (K - 1 of them, which the
// last delivered pixel computed reaches), then -128.
alignas(32) int8_t column_max[8 * (kBankSlots + 8)];

KVRA_TARGET_AVX2 void fill_column_max(const PoolLayer& L, int g, int64_t t) {
  // The window rows inside the map, and their banks in line memory.
  const int8_t* rows[kWidestKernel];
  const int8_t* banks[kWidestKernel];
  int n = 0;
  const int64_t top = t * L.step - L.pad;
  for (int64_t r = std::max<int64_t>(0, top); r <= std::min<int64_t>(L.h - 1, top + L.kernel - 1);
       ++r, ++n) {
    rows[n] = L.src_row(r, g);
    banks[n] = emu_line_buf + 8 * int64_t{kBankSlots} * L.ring_bank(r);
  }
  const int64_t bytes = 8 * int64_t{L.w};
  const __m256i floor = _mm256_set1_epi8(kMin);
  for (int64_t k = 0; k < 8 * (padded_width(L) + L.kernel + 4); k += 32)
    _mm256_store_si256(reinterpret_cast<__m256i*>(column_max + k), floor);
  int8_t* row = column_max + 8 * L.pad;
  int64_t b = 0;
  for (; b + 32 <= bytes; b += 32) {
    __m256i m = floor;
    for (int k = 0; k < n; ++k)
      m = _mm256_max_epi8(m, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k] + b)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + b), m);
  }
  for (; b < bytes; b += 8) {
    __m128i m = _mm256_castsi256_si128(floor);
    for (int k = 0; k < n; ++k)
      m = _mm_max_epi8(m, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[k] + b)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(row + b), m);
  }
  const int64_t past = 8 * padded_width(L);
  for (int64_t j = past; j < past + 8 * (L.kernel - 1); j += 8) {
    __m128i m = _mm256_castsi256_si128(floor);
    for (int k = 0; k < n; ++k)
      m = _mm_max_epi8(m, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(banks[k] + j)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(column_max + j), m);
  }
}

// Output row t of group g with the pixels a read delivers past its end:
// those in slots the runs compute as they compute them, the others as the
// output buffer held them when the driver began.
KVRA_TARGET_AVX2 void pool_row(const PoolLayer& L, int g, int64_t t) {
  fill_column_max(L, g, t);
  int8_t* out = L.dst_row(t, g);
  const int64_t delivered = delivered_pixels(L.out_w);
  const int64_t computed = std::min(delivered, (padded_width(L) + L.step - 1) / L.step);
  int64_t x = 0;
  if (L.step == 1)
    for (; x + 4 <= computed; x += 4) {
      __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(column_max + 8 * x));
      for (int k = 1; k < L.kernel; ++k)
        m = _mm256_max_epi8(
            m, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(column_max + 8 * (x + k))));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * x), m);
    }
  for (; x < computed; ++x) {
    const int8_t* first = column_max + 8 * x * L.step;
    __m128i m = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(first));
    for (int k = 1; k < L.kernel; ++k)
      m = _mm_max_epi8(m, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(first + 8 * k)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 8 * x), m);
  }
  for (; x < delivered; ++x) std::memcpy(out + 8 * x, emu_out_buf + 8 * x * L.step, 8);
}

// fill_column_max and pool_row in plain C++, for the portable set: the
// same column maxima, the same windows over them, the bytes compared as
// signed values.
void fill_column_max_portable(const PoolLayer& L, int g, int64_t t) {
  const int8_t* rows[kWidestKernel];
  const int8_t* banks[kWidestKernel];
  int n = 0;
  const int64_t top = t * L.step - L.pad;
  for (int64_t r = std::max<int64_t>(0, top); r <= std::min<int64_t>(L.h - 1, top + L.kernel - 1);
       ++r, ++n) {
    rows[n] = L.src_row(r, g);
    banks[n] = emu_line_buf + 8 * int64_t{kBankSlots} * L.ring_bank(r);
  }
  const int64_t bytes = 8 * int64_t{L.w};
  const int64_t filled = (8 * (padded_width(L) + L.kernel + 4) + 31) / 32 * 32;
  std::memset(column_max, kMin, static_cast<std::size_t>(filled));
  int8_t* row = column_max + 8 * L.pad;
  for (int64_t b = 0; b < bytes; ++b) {
    int8_t m = kMin;
    for (int k = 0; k < n; ++k) m = std::max(m, rows[k][b]);
    row[b] = m;
  }
  const int64_t past = 8 * padded_width(L);
  for (int64_t j = past; j < past + 8 * (L.kernel - 1); ++j) {
    int8_t m = kMin;
    for (int k = 0; k < n; ++k) m = std::max(m, banks[k][j]);
    column_max[j] = m;
  }
}

void pool_row_portable(const PoolLayer& L, int g, int64_t t) {
  fill_column_max_portable(L, g, t);
  int8_t* out = L.dst_row(t, g);
  const int64_t delivered = delivered_pixels(L.out_w);
  const int64_t computed = std::min(delivered, (padded_width(L) + L.step - 1) / L.step);
  for (int64_t x = 0; x < computed; ++x) {
    const int8_t* first = column_max + 8 * x * L.step;
    for (int o = 0; o < 8; ++o) {
      int8_t m = first[o];
      for (int k = 1; k < L.kernel; ++k) m = std::max(m, first[8 * k + o]);
      out[8 * x + o] = m;
    }
  }
  for (int64_t x = computed; x < delivered; ++x)
    std::memcpy(out + 8 * x, emu_out_buf + 8 * x * L.step, 8);
}

}  // namespace

void direct_pool(const PoolLayer& L) {
  settle_runs();
  settle_output_stage();
  if (L.lanes != 8) {
    direct_pool_reference(L);
    return;
  }
  for (int g = 0; g < L.groups; ++g)
    for (int64_t t = 0; t < L.out_h; ++t) {
      if (uses_avx2())
        pool_row(L, g, t);
      else
        pool_row_portable(L, g, t);
    }
}

#else

void direct_pool(const PoolLayer& L) {
  settle_runs();
  settle_output_stage();
  direct_pool_reference(L);
}

#endif

}  // namespace kvra::accel
