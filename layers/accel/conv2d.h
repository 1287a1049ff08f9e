// Convolution driver: one quantised k x k convolution layer on the
// accelerator, programmed through the ai_* calls only.
//
// The input map is streamed into line memory one row at a time and every
// input channel group keeps its last rows in a ring of lines; for each output
// row and each group of eight output channels the driver issues one chain of
// accumulating runs, one per parameter block of the layer's set, and copies
// the last run's requantised row out of the output buffer.
//
// The line-memory plan, shared with the depthwise driver, is declared below
// in kvra::accel.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <span>

#include "emu/counters.h"
#include "emu/kvra_emu.h"

// Convolution with kernel 1, 2, 3, 5 or 7, stride `step` (at least 1) and
// `pad` zero pixels around the map.  `para` is the set built by
// make_conv2d_param with the same kernel and channel counts.  The output
// size (W + 2p - k) / s + 1 (and likewise for H) is stored through `width`
// and `height` before the first transfer.  Any other kernel size sets the
// output size and the transfer descriptors and issues nothing else.
void zorv_conv2d(int8_t* dst, const int8_t* src, int* width, int* height,
                 int8_t** para, int kernel, int in_channels, int out_channels,
                 int step, int pad, int src_stride, int dst_stride);

namespace kvra::accel {

// Line memory as the drivers see it: 64 banks of 512 slots.  A bank can be
// split into `pack` segments so that narrow rows of several channel groups
// share it.
constexpr int kBanks = 64;
constexpr int kBankSlots = 512;

// The largest stride and padding the transfer descriptors' four-bit fields
// hold.
constexpr int kMaxStep = 15;
constexpr int kMaxPad = 15;

// The Run_mode bits the convolution drivers combine.
constexpr int kTapsOne = 1, kTapsFour = 2, kTapsNine = 3;
constexpr int kAccumulate = 0x40000;
constexpr int run_mode(int edge, int taps, bool accumulate) {
  return (edge << 16) | (taps << 4) | (accumulate ? kAccumulate : 0);
}

// (n + 2p - k) / s + 1 with the division truncating toward zero; s >= 1.
int64_t output_extent(int64_t n, int kernel, int pad, int step);

// Pixels per run and the edge mode that places output pixel x: kernel 1
// runs over the padded row at edge mode 0, kernel 2 one pixel further at
// edge mode 2 (the last position has no right neighbour), kernels 3, 5 and
// 7 two pixels further at edge mode 3 (output x computed at position x + 1).
struct RunShape {
  int64_t width;
  int edge;
};
RunShape run_shape(int kernel, int64_t in_width, int pad);

// Segments per bank for rows of `run_width` pixels: the largest of 32, 16,
// 8, 4, 2 not above 512 / (run_width + 4), else 1.
int packing_factor(int64_t run_width);

// Line index of segment `segment` of bank `bank`.  Plans that need more than
// the 64 banks give indices of 32768 and more, which the emulator reports;
// indices beyond the int range are pinned to its top so they stay reported.
int segment_line(int64_t bank, int64_t segment, int pack);

// The rows of every input channel group in rings of `depth` banks: row r of
// group j lies in bank depth * (j / pack) + r mod depth, segment j mod pack.
// Rows outside the map read as the all-zero line.
struct RowRings {
  int depth;
  int pack;
  int64_t rows;  // input height

  int line(int64_t group, int64_t row) const;
};

// One run's share of a kernel: its kernel form, how far its lines are
// moved right, and how many rows back from the newest row its Line_buf2
// sits (negative: ahead of it).  Kernels 2 and 3 are one piece; 5 and 7 are
// cut into four and nine (the same cut as the parameter builders').
struct KernelPiece {
  int taps;
  int column_shift;
  int back;
};
std::span<const KernelPiece> kernel_pieces_of(int kernel);

// Ring depth of kernels 2 to 7: three banks for 2 and 3, k banks above.
constexpr int ring_depth(int kernel) { return kernel <= 3 ? 3 : kernel; }

// Last step of the streaming loop of kernels 2 to 7.  Output row C is due at
// step C * s + k - 1, when its last input row C * s - p + k - 1 arrives.
int64_t last_step(int kernel, int64_t in_height, int pad);

// Address of the block of row `row`, group `group` in a map of `groups`
// channel groups and row stride `stride`.
template <class Byte>
Byte* row_block(Byte* base, int64_t stride, int64_t row, int64_t groups, int64_t group) {
  return base + stride * (row * groups + group);
}

// What the set-up of a convolution-style driver derives from its arguments.
struct LayerPlan {
  int8_t* dst;
  const int8_t* src;
  int8_t** para;
  int kernel;
  int step;
  int pad;
  int in_width;
  int64_t in_height;
  int out_width;
  int64_t out_height;
  int64_t in_groups;
  int64_t out_groups;
  int64_t src_stride;
  int64_t dst_stride;
  RunShape run;
  int pack;
  int in_lanes;   // bytes per written pixel, min(I, 8)
  int out_lanes;  // bytes per read pixel, min(O, 8)
};

// The set-up shared by the convolution and depthwise drivers: computes the
// plan, stores the output size through `width` and `height`, and programs
// the transfer descriptors (min(I, 8) bytes per written pixel, every s-th
// output slot with min(O, 8) bytes read back, p zero pixels around every
// written row).  A stride below 1 has no output size: nothing is stored or
// programmed and the result is false.
bool set_up_layer(LayerPlan& plan, int8_t* dst, const int8_t* src, int* width, int* height,
                  int8_t** para, int kernel, int in_channels, int out_channels, int step,
                  int pad, int src_stride, int dst_stride);

// Copies output row `row` of output group `og` out of the output buffer, if
// that row exists.  A map without columns receives nothing (a read of no
// pixels would still deliver four).
void read_output_row(const LayerPlan& plan, int64_t row, int64_t og);

// A line moved right by `shift` pixels (0 to 6); the constant lines are the
// same everywhere.  An index already pinned at the top of the int range stays
// there rather than overflowing.
constexpr int shifted(int line, int shift) {
  if (line == kZeroLine || line == kMinLine || line > INT_MAX - shift) return line;
  return line + shift;
}

// Where the runs of one output row's chain take their addend and put their
// result, and what the chain's last run adds to its Run_mode (the table
// stage of the convolutions with a table).
struct ChainEnds {
  int add_line = kZeroLine;
  int out_line = kZeroLine;  // the discard line: the result stays in the output buffer
  int last_run_bits = 0;
};

// Line index of bank `bank` without segments (the fused drivers' plan).
inline int bank_line(int64_t bank) { return segment_line(bank, 0, 1); }

// Kernel 1: one nine-tap run sums three input groups, held side by side in
// Line_buf0..2 with their weights in the centre taps.  Group j of tile j / 3
// lives in bank 3 * ((j / 3) / pack) + j mod 3, segment (j / 3) mod pack, so
// the tile's three lines are 512 slots apart.
int tile_line(const LayerPlan& L, int64_t tile, int lane_group);

// The first bank after the input lines of `plan`: the tile banks of a 1 x 1
// layer, or every group's ring.
int64_t banks_of_input(const LayerPlan& plan);

// What a chain of accumulating runs needs to know of its convolution.
struct ChainForm {
  int kernel;
  int64_t in_groups;
  int width;  // Width of every run
  int edge;
  int8_t** para;  // the layer's blocks, in make_conv2d_param's order
};

// Issues the chain of runs of output group `og` for one output row, every
// block loaded before its run.  line_of(group, row) names the line holding
// `row` of input group `group`.  Kernel 1: one nine-tap run per 24-channel
// tile over the lines of its three groups in row `newest`.  Kernels 2 to 7:
// one run per input group and piece, over the rows up to `newest` minus the
// piece's `back`, moved right by its column shift.  The last run adds
// ends.last_run_bits to its Run_mode.
template <class LineOf>
void issue_chain_over(const ChainForm& c, LineOf line_of, int64_t newest, int64_t og,
                      const ChainEnds& ends) {
  if (c.kernel == 1) {
    const int64_t tiles = (c.in_groups + 2) / 3;
    for (int64_t t = 0; t < tiles; ++t) {
      ai_parameter_write_fast(c.para[og * tiles + t], 3);
      const int last = t == tiles - 1 ? ends.last_run_bits : 0;
      ai_run_fast(line_of(3 * t, newest), line_of(3 * t + 1, newest), line_of(3 * t + 2, newest),
                  ends.add_line, ends.out_line, c.width, run_mode(0, kTapsNine, t > 0) | last);
    }
    return;
  }
  const std::span<const KernelPiece> pieces = kernel_pieces_of(c.kernel);
  const int64_t piece_count = static_cast<int64_t>(pieces.size());
  for (int64_t ig = 0; ig < c.in_groups; ++ig)
    for (int64_t q = 0; q < piece_count; ++q) {
      const KernelPiece& piece = pieces[q];
      ai_parameter_write_fast(c.para[(og * c.in_groups + ig) * piece_count + q], c.kernel);
      const int64_t row = newest - piece.back;
      const bool last = ig == c.in_groups - 1 && q == piece_count - 1;
      ai_run_fast(shifted(line_of(ig, row - 2), piece.column_shift),
                  shifted(line_of(ig, row - 1), piece.column_shift),
                  shifted(line_of(ig, row), piece.column_shift), ends.add_line, ends.out_line,
                  c.width,
                  run_mode(c.edge, piece.taps, ig > 0 || q > 0) | (last ? ends.last_run_bits : 0));
    }
}

// issue_chain_over for the plan of a layer: the tiles of kernel 1 (the zero
// line throughout for a row in the vertical padding), the rings otherwise.
void issue_chain(const LayerPlan& L, const RowRings& rings, int64_t newest, bool padding,
                 int64_t og, const ChainEnds& ends);

// Streams the input rows of a 1 x 1 layer, group j of each row to
// line_of(j), and calls output_row(row, padding) for every output row in
// order: the rows in the top padding first, then each row as soon as its
// input row C * s - p is in, then the rows in the bottom padding.
template <class LineOf, class OutputRow>
void stream_rows_1x1(const LayerPlan& L, LineOf line_of, OutputRow output_row) {
  const int64_t s = L.step;
  for (int64_t row = 0; row < L.out_height && row * s - L.pad < 0; ++row) output_row(row, true);
  for (int64_t i = 0; i < L.in_height; ++i) {
    for (int64_t j = 0; j < L.in_groups; ++j)
      ai_data_write_fast(line_of(j), row_block(L.src, L.src_stride, i, L.in_groups, j),
                         L.in_width);
    const int64_t shifted_row = i + L.pad;
    if (shifted_row >= 0 && shifted_row % s == 0) output_row(shifted_row / s, false);
  }
  const int64_t first_below = std::max<int64_t>(0, (L.in_height + L.pad + s - 1) / s);
  for (int64_t row = first_below; row < L.out_height; ++row) output_row(row, true);
}

// Streams the input rows of kernels 2 to 7 into the rings and calls
// on_step(r, e) at every step on the vertical stride, r being the newest
// input row and e the output position at stride 1.  Steps before the first
// full window (negative e) still run when on the stride; their rows are not
// read back.
template <class OnStep>
void stream_rows_ring(const LayerPlan& L, const RowRings& rings, OnStep on_step) {
  const int64_t end = last_step(L.kernel, L.in_height, L.pad);
  for (int64_t i = 0; i <= end; ++i) {
    const int64_t r = i - L.pad;
    if (r >= 0 && r < L.in_height)
      for (int64_t j = 0; j < L.in_groups; ++j)
        ai_data_write_fast(rings.line(j, r), row_block(L.src, L.src_stride, r, L.in_groups, j),
                           L.in_width);
    const int64_t e = i - (L.kernel - 1);
    if (e % L.step == 0) on_step(r, e);
  }
}

// Whether the fused drivers take a layer of this plan: strides and paddings
// within the descriptors' fields, and an output of at least one pixel.
inline bool fits_descriptors(const LayerPlan& L) {
  return L.step <= kMaxStep && L.pad >= 0 && L.pad <= kMaxPad && L.out_width >= 1 &&
         L.out_height >= 1;
}

// The rings of a layer's plan (unused by kernel 1, whose rows are tiles).
inline RowRings rings_of(const LayerPlan& L) {
  return RowRings{ring_depth(L.kernel), L.pack, L.in_height};
}

// Streams the input rows of any kernel of the plan and calls
// at_row(row, newest, padding) at every output position on the vertical
// stride, in order: `row` is the output row (negative, or past the last, in
// the first and last steps of the ring kernels), `newest` the newest input
// row in the rings and `padding` whether the row lies in the vertical
// padding of a 1 x 1 layer.
template <class AtRow>
void stream_layer(const LayerPlan& L, const RowRings& rings, AtRow at_row) {
  if (L.kernel == 1) {
    stream_rows_1x1(
        L,
        [&](int64_t j) { return tile_line(L, j / 3, static_cast<int>(j % 3)); },
        [&](int64_t row, bool padding) { at_row(row, int64_t{0}, padding); });
    return;
  }
  stream_rows_ring(L, rings, [&](int64_t r, int64_t e) { at_row(e / L.step, r, false); });
}

// What a driver streaming its layer through stream_layer adds to the work
// counters: every input row's group writes, at every output position the
// stream visits `runs_per_position` runs per output group, each after a
// parameter write of `block_bytes`, and every output row's group reads.
WorkCounts stream_layer_counts(const LayerPlan& L, uint64_t runs_per_position,
                               uint64_t block_bytes);

// The calls of stream_layer whose effects outlast it, for a driver whose
// destination rows are already computed: the last rows streamed into each
// line (every line a later call reads, and every line as the whole stream
// leaves it) and the last output position's at_row, after the rows it reads
// and before the rows it does not.  Every chain of a layer writes the same
// accumulator positions, output buffer slots and discard line slots, so the
// last one leaves them as the whole stream does.  For kernels 1 and 3 with
// at least one output row.
template <class AtRow>
void stream_layer_tail(const LayerPlan& L, const RowRings& rings, AtRow at_row) {
  if (L.kernel == 1) {
    // Every input row fills every tile line; the last output row due at an
    // input row comes at the last input row on the stride.
    const int64_t s = L.step;
    const int64_t last = (L.in_height - 1 + L.pad) / s * s - L.pad;
    for (int64_t i = std::max<int64_t>(last, 0); i < L.in_height; ++i) {
      for (int64_t j = 0; j < L.in_groups; ++j)
        ai_data_write_fast(tile_line(L, j / 3, static_cast<int>(j % 3)),
                           row_block(L.src, L.src_stride, i, L.in_groups, j), L.in_width);
      if (i == last) at_row((i + L.pad) / s, int64_t{0}, false);
    }
    return;
  }
  const int64_t end = last_step(L.kernel, L.in_height, L.pad);
  const int64_t e_end = end - (L.kernel - 1);
  const int64_t e_last = e_end - ((e_end % L.step) + L.step) % L.step;
  const int64_t i_last = e_last + (L.kernel - 1);
  const int64_t depth = rings.depth;
  const int64_t first_row =
      std::max<int64_t>(0, std::min(L.in_height - depth, i_last - L.pad - (depth - 1)));
  for (int64_t i = first_row + L.pad; i <= end; ++i) {
    const int64_t r = i - L.pad;
    if (r >= 0 && r < L.in_height)
      for (int64_t j = 0; j < L.in_groups; ++j)
        ai_data_write_fast(rings.line(j, r), row_block(L.src, L.src_stride, r, L.in_groups, j),
                           L.in_width);
    if (i == i_last) at_row(e_last / L.step, r, false);
  }
}

// Writes row `row` of output group `og` of an addend map (laid out like the
// input: min(I, 8) bytes per pixel, row stride src_stride) to `line`, one
// pixel every s slots, so that the addend of output pixel x sits in the slot
// the run computes it in (x * s) and from which the read keeps it; written
// pixel by pixel from slot 0, output x would meet addend pixel x * s.  The
// descriptors are then set back for the input rows.
void write_addend_row(const LayerPlan& L, int line, const int8_t* addend, int64_t row, int64_t og);

}  // namespace kvra::accel
