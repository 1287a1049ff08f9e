// The fast engine's plan of a run and its kernels (internal to the engine).
//
// fast_engine.cpp looks at a run once and writes down what the kernels need:
// which kernel computes the lane values, which pixels each tap list covers,
// and the run's constant terms.  The kernels then compute without a single
// bounds test: the plan guarantees that every slot they read or write lies
// in its line, and that the output line shares no slot with what is read.
#pragma once

#include <cstdint>

#include "emu/run_engine.h"
#include "emu/stats.h"

namespace kvra::fast {

// How a run's lane values are computed.
enum class Kernel {
  mul,       // v = L0[x][o] * L1[x][o]
  diagonal,  // only w[t][8o+o] may be nonzero: one product per tap and lane
  dense,     // sums of whole 8 x 8 products over the taps with weights
};

// The taps that take part at a run of pixels, in tap order.  For maxima over
// taps, `zero_candidate` says that a tap whose weights are all zero takes
// part too: its products, all 0, are candidates although it reads nothing.
struct TapList {
  uint8_t tap[9] = {};
  int count = 0;
  bool zero_candidate = false;

  bool operator==(const TapList&) const = default;
};

// Pixels x0..x1 computed with one tap list.  A run has at most three: the
// first pixel and the last (where taps at the row's ends drop out) and the
// pixels between.
struct Piece {
  int64_t x0 = 0;
  int64_t x1 = -1;
  TapList taps;
};

struct FastPlan {
  Kernel kernel = Kernel::dense;
  bool tap_max = false;   // the diagonal kernel's taps combine by maximum
  bool lane_max = false;  // the diagonal kernel's lanes combine by maximum
  Piece piece[3];
  int piece_count = 0;
  bool add_used = false;      // the addend changes the result
  int32_t bias_term[8] = {};  // 2 * t2 + 128 per output lane, wrapped
};

// Lane values into the accumulator (added or stored, by `accumulate`), for
// every piece of the plan.
void lane_values_portable(const RunInputs& in, const FastPlan& plan);
void lane_values_avx2(const RunInputs& in, const FastPlan& plan);

// The output stages from the accumulator to the output line and buffer, for
// pixels x_first..x_last.
void output_stage_portable(const RunInputs& in, const FastPlan& plan);
void output_stage_avx2(const RunInputs& in, const FastPlan& plan);

// Adds slots 0..count-1 of a line to the lanes' running statistics.
void add_line_statistics_avx2(const int8_t* line, int64_t count, int32_t sum[8],
                              int32_t sum2[8], int32_t max[8], int32_t min[8]);

// store_statistics() for the eight lanes at once.
void store_statistics_avx2(const LaneStats lanes[8], int32_t width, bool carry_on);

}  // namespace kvra::fast
