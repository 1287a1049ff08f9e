// Run statistics: per output lane the sum, sum of squares, maximum, minimum,
// mean * 256 and standard deviation * 256 of the run's output line, and the
// ai_stat_* readers.
//
// The count stored is always the Width (or, carried on, the stored count plus
// the Width), in 32-bit arithmetic.  The sums, maximum and minimum take in
// only the slots that exist: a negative Width measures nothing, and slots of
// the output line past the end of its memory (a line starting near slot
// 0x7FFF with a wide row) are left out, while the divisions still use the
// stored count.  A count of 0 gives a mean and a deviation of 0.  When the
// 32-bit value under the root is negative (possible only for rows far wider
// than any run, where it has wrapped) the deviation is 0.

#include "emu/stats.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "emu/deferred_runs.h"
#include "emu/kvra_emu.h"

namespace kvra {

namespace {

// Indices into emu_stat32 and emu_stat8.
constexpr int kSum = 0;
constexpr int kSum2 = 16;
constexpr int kMax8 = 128;
constexpr int kMin8 = 144;
constexpr int kCount = 40;
constexpr int kMean = 64;
constexpr int kDeviation = 80;

// Truncating division in 32 bits; 0 for a divisor of 0, and INT_MIN / -1
// wraps back to INT_MIN instead of trapping.
int32_t divide(int32_t a, int32_t b) {
  if (b == 0) return 0;
  return static_cast<int32_t>(static_cast<int64_t>(a) / b);
}

}  // namespace

void start_statistics(LaneStats lanes[8], bool carry_on) {
  for (int o = 0; o < 8; ++o)
    lanes[o] = carry_on ? LaneStats{emu_stat32[kSum + o], emu_stat32[kSum2 + o],
                                    emu_stat8[kMax8 + o], emu_stat8[kMin8 + o]}
                        : LaneStats{};
}

void measure_output_line(const OutLineView& out, int32_t width, bool carry_on) {
  const int64_t measured = std::clamp<int64_t>(width, 0, out.slots);

  LaneStats lanes[8];
  start_statistics(lanes, carry_on);
  for (int o = 0; o < 8; ++o) {
    LaneStats& s = lanes[o];
    for (int64_t x = 0; x < measured; ++x) {
      const int32_t y = out.base[8 * x + o];
      s.sum = wrap_add(s.sum, y);
      s.sum2 = wrap_add(s.sum2, y * y);
      s.max = std::max(s.max, y);
      s.min = std::min(s.min, y);
    }
  }
  store_statistics(lanes, width, carry_on);
}

void store_statistics(const LaneStats lanes[8], int32_t width, bool carry_on) {
  const int32_t count = carry_on ? wrap_add(emu_stat32[kCount], width) : width;
  emu_stat32[kCount] = count;
  for (int o = 0; o < 8; ++o) {
    const LaneStats& s = lanes[o];
    const int32_t spread = wrap_sub(wrap_mul(count, s.sum2), wrap_mul(s.sum, s.sum));
    const int32_t root = spread > 0 ? static_cast<int32_t>(std::sqrt(static_cast<double>(spread))) : 0;
    emu_stat32[kSum + o] = s.sum;
    emu_stat32[kSum2 + o] = s.sum2;
    emu_stat8[kMax8 + o] = static_cast<int8_t>(s.max);
    emu_stat8[kMin8 + o] = static_cast<int8_t>(s.min);
    emu_stat32[kMean + o] = divide(wrap_mul(s.sum, 256), count);
    emu_stat32[kDeviation + o] = divide(root * 256, count);
  }
}

}  // namespace kvra

void ai_stat_max(int8_t* dst) {
  kvra::settle_runs();
  std::memcpy(dst, emu_stat8 + kvra::kMax8, 8);
}

void ai_stat_min(int8_t* dst) {
  kvra::settle_runs();
  std::memcpy(dst, emu_stat8 + kvra::kMin8, 8);
}

void ai_stat_num(int* dst) {
  kvra::settle_runs();
  *dst = emu_stat32[kvra::kCount];
}

// The sum register delivers 16 bits, sign-extended.
void ai_stat_sum(int* dst) {
  kvra::settle_runs();
  for (int o = 0; o < 8; ++o)
    dst[o] = static_cast<int16_t>(static_cast<uint16_t>(emu_stat32[kvra::kSum + o]));
}

void ai_stat_sum2(int* dst) {
  kvra::settle_runs();
  for (int o = 0; o < 8; ++o) dst[o] = emu_stat32[kvra::kSum2 + o];
}

void ai_stat_avr(int* dst) {
  kvra::settle_runs();
  for (int o = 0; o < 8; ++o) dst[o] = emu_stat32[kvra::kMean + o];
}

void ai_stat_var(int* dst) {
  kvra::settle_runs();
  for (int o = 0; o < 8; ++o) dst[o] = emu_stat32[kvra::kDeviation + o];
}
