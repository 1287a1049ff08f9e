// The fast engine's plan of a run and its kernels (internal to the engine).
//
// fast_engine.cpp looks at a run once and writes down what the kernels need:
// which kernel computes the lane values, which pixels each tap list covers,
// and the run's constant terms.  The kernels then compute without a single
// bounds test: the plan guarantees that every slot they read or write lies
// in its line, and that the output line shares no slot with what is read.
//
// What depends only on the run's block (which taps carry weights, whether it
// is diagonal, the tap lists at the row's ends with the columns they read,
// the bias terms) is a BlockAnalysis, kept in a cache keyed by the block's
// bytes: the drivers load a block before every run, and the network's pass
// of about 150 000 runs uses some 29 000 distinct blocks, most of them for
// one row of its output after another.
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
// `dx_lo` / `dx_hi` are, per operand line, the smallest and largest column
// offset of the listed taps that read it (`lines` has bit r set when any do).
struct TapList {
  uint8_t tap[9];
  uint8_t count;
  bool zero_candidate;
  uint8_t lines;
  int8_t dx_lo[3];
  int8_t dx_hi[3];
};

// Pixels x0..x1 computed with one tap list.  A run has at most three: the
// first pixel and the last (where taps at the row's ends drop out) and the
// pixels between.
struct Piece {
  int64_t x0;
  int64_t x1;
  const TapList* taps;
};

// Which taps of a form take part at a pixel: all, all but those reaching
// left of the row (the first pixel), all but those reaching right (the
// last), or neither (a one-pixel row of the four-tap form never drops left).
enum Ends { kAllTaps = 0, kDropLeft = 1, kDropRight = 2, kDropBoth = 3 };

// Everything about a block that the runs using it share.
// A plain aggregate without initialisers, so that a static array of them is
// zero-filled memory that costs nothing until used.
struct BlockAnalysis {
  // The key: the form's tap count (0: an empty cache entry) and the block's
  // bytes up to the end of its requantisation bytes.
  int tap_count;
  alignas(32) int8_t bytes[64 * 9 + 16];

  uint32_t nonzero;  // bit t: tap t carries a nonzero weight
  bool diagonal;     // every weight off the diagonal is zero
  // [ends][zero taps take part (maxima over taps)]; `same_as_all[e][z]` says
  // that list [e][z] equals list [kAllTaps][z].
  TapList list[4][2];
  bool same_as_all[4][2];
  alignas(32) int32_t bias_term[8];  // 2 * t2 + 128 per output lane, wrapped
};

struct FastPlan {
  Kernel kernel;
  bool tap_max;   // the diagonal kernel's taps combine by maximum
  bool lane_max;  // the diagonal kernel's lanes combine by maximum
  bool add_used;  // the addend changes the result
  int piece_count;
  Piece piece[3];
  const BlockAnalysis* block;  // taps, bias terms
};

// Lane values into the accumulator (added or stored, by `accumulate`), for
// every piece of the plan.
void lane_values_portable(const RunInputs& in, const FastPlan& plan);
void lane_values_avx2(const RunInputs& in, const FastPlan& plan);

// The output stages from the accumulator to the output line and buffer, for
// pixels x_first..x_last.
void output_stage_portable(const RunInputs& in, const FastPlan& plan);
void output_stage_avx2(const RunInputs& in, const FastPlan& plan);

// measure_output_line() with AVX2, the whole measurement in vectors.
void measure_output_line_avx2(const OutLineView& out, int32_t width, bool carry_on);

}  // namespace kvra::fast
