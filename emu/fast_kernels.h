// The fast engine's plan of a run and its kernels (internal to the engine).
//
// fast_engine.cpp looks at a run once and writes down what the kernels need:
// which kernel computes the lane values, which pixels each tap list covers,
// and the run's constant terms.  The kernels then compute without a single
// bounds test: the plan guarantees that every slot they read or write lies
// in its line, and that the output line shares no slot with what is read.
//
// The block is looked at anew for every run, in the pass that copies it into
// run_param: which taps carry weights and whether it is diagonal (a
// BlockShape).  The drivers load a block before every run and a pass cycles
// through thousands of them, so remembering blocks by their bytes cost more
// (a comparison against a copy that had long left the near caches) than
// looking again.  What is remembered is the other half: per set of run
// registers, what they decode to and the plan made for the last block shape
// met with them (fast_engine.cpp).  The bytes a dense run will read are
// looked at anew too (operand_bound_avx2): without a negative one the byte
// kernel needs no offset and can sum taps in 16 bits.
#pragma once

#include <cstddef>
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

// A set of taps with weights, in tap order: the list for each of the 512
// sets is made once (tap_list_of).  `dx_lo` / `dx_hi` are, per operand line,
// the smallest and largest column offset of the listed taps that read it
// (`lines` has bit r set when any do).
struct TapList {
  uint8_t tap[9];
  uint8_t count;
  uint8_t lines;
  int8_t dx_lo[3];
  int8_t dx_hi[3];
};

// The list of the taps in `set` (bit t: tap t).
const TapList& tap_list_of(uint32_t set);

// Pixels x0..x1 computed with one tap list.  A run has at most three: the
// first pixel and the last (where taps at the row's ends drop out) and the
// pixels between.  For maxima over taps, `zero_candidate` says that a tap
// whose weights are all zero takes part too: its products, all 0, are
// candidates although it reads nothing.
struct Piece {
  int64_t x0;
  int64_t x1;
  const TapList* taps;
  bool zero_candidate;
};

// Which taps of a form take part at a pixel: all, all but those reaching
// left of the row (the first pixel), all but those reaching right (the
// last), or neither (a one-pixel row of the four-tap form never drops left).
enum Ends { kAllTaps = 0, kDropLeft = 1, kDropRight = 2, kDropBoth = 3 };

// What the kernels need of the run's block.
struct BlockShape {
  uint32_t nonzero;  // bit t: tap t carries a nonzero weight
  bool diagonal;     // every weight off the diagonal is zero
  bool identity = false;  // the built-in identity block: 64 on every tap's diagonal
};

// `nonzero` and `diagonal` of the first `tap_count` taps of a block.
void block_shape_portable(const int8_t* block, int tap_count, BlockShape& shape);
void block_shape_avx2(const int8_t* block, int tap_count, BlockShape& shape);

// Whether every pair of neighbouring weights w[t][8o+2j], w[t][8o+2j+1] of
// the taps in `taps` (bit t: tap t) has |w0| + |w1| <= 128, so that
// (x0 + 128) w0 + (x1 + 128) w1 fits 16 bits for any input bytes: the
// condition of the AVX2 dense kernel on byte products with offset inputs.
bool weight_pairs_fit_16_avx2(const int8_t* block, uint32_t taps);

// Copies one whole parameter block (kBlockBytes) with AVX2 moves; the second
// form finds the shape of its first `tap_count` taps on the way.
void copy_block_avx2(int8_t* dst, const int8_t* src);
// A whole block into dst: the first `bytes` from src (a multiple of 8),
// the rest from ram (the parameter RAM), as a parameter write of `bytes`
// followed by a copy of the RAM's block would leave it.
void copy_block_over_avx2(int8_t* dst, const int8_t* src, std::size_t bytes, const int8_t* ram);
void copy_block_with_shape_avx2(int8_t* dst, const int8_t* src, int tap_count, BlockShape& shape);

// Copies `bytes` (a multiple of 8, at most `room`) into the parameter RAM
// window `dst`, which has `room` bytes, in 32-byte moves at multiples of 32
// from `dst`: the offsets at which the run's copy of the block loads them.
// A last 16 bytes go out as a whole 32-byte store that carries the window's
// next 16 bytes unchanged, when the window has them.  A load covered by one earlier store
// takes its data straight from that store; one that straddles two stores,
// or reaches past one, waits until they have reached the cache.
void copy_param_words_avx2(int8_t* dst, const int8_t* src, std::size_t bytes, std::size_t room);

// The slots lo..hi of one operand line that a run reads (none when lo > hi).
struct SlotRange {
  int64_t lo;
  int64_t hi;
};

// FastPlan::operand_bound when the kernels are to find it themselves.
constexpr int kBoundUnknown = -2;

struct FastPlan {
  Kernel kernel;
  bool tap_max;   // the diagonal kernel's taps combine by maximum
  bool lane_max;  // the diagonal kernel's lanes combine by maximum
  bool add_used;  // the addend changes the result
  int piece_count;
  Piece piece[3];
  BlockShape block;
  SlotRange reads[3];  // per operand line L0..L2
  int operand_bound = kBoundUnknown;  // operand_bound_avx2's, when already known
  // widest_tap_group_avx2 of the block's whole list of weighted taps, in
  // groups of three and of two, when already known (else negative).
  int widest_of_three = -1;
  int widest_of_two = -1;
};

// A bound on the bytes of the slots the plan reads from the operand lines:
// 2^k - 1 for the smallest k that covers every byte, or -1 when a byte is
// negative.  On operands without negative bytes the dense kernel on byte
// products takes the inputs as they are, whatever the weights.
int operand_bound_avx2(const RunInputs& in, const FastPlan& plan);

// The largest sum, over the pair positions of the two weight vectors and
// over the groups of `group` consecutive taps of `list`, of |w0| + |w1|:
// with inputs of at most B, B times it bounds the 16-bit sum of a group's
// byte products.
int widest_tap_group_avx2(const int8_t* block, const TapList& list, int group);

// Lane values into the accumulator (added or stored, by `accumulate`), for
// every piece of the plan.
void lane_values_portable(const RunInputs& in, const FastPlan& plan);
void lane_values_avx2(const RunInputs& in, const FastPlan& plan);

// The output stages from the accumulator to the output line and buffer, for
// pixels x_first..x_last.
void output_stage_portable(const RunInputs& in, const FastPlan& plan);
void output_stage_avx2(const RunInputs& in, const FastPlan& plan);

// The statistics' divisions: a / count truncated, 0 for a count of 0 and
// INT_MIN / -1 wrapped to INT_MIN, for eight lanes.
void divide_by_count_avx2(const int32_t a[8], int32_t count, int32_t quotient[8]);

// measure_output_line() with AVX2, the whole measurement in vectors.
void measure_output_line_avx2(const OutLineView& out, int32_t width, bool carry_on);

}  // namespace kvra::fast
