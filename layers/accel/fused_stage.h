// The stages of the drivers that keep a map in line memory between two
// layers: the transposed convolutions and the fused depthwise chains.
//
// A stage computes one output row of one output group as a chain of runs
// over its input lines.  The first stage of a driver reads rows that the line
// transfer has padded with zero pixels; every later stage reads rows that the
// stage before it wrote straight into line memory, exactly as wide as the
// map, and lets the run engine leave out the taps beyond the row's ends.
//
// Every stage here keeps the size of the map it computes: its window covers
// kernel rows top to top + k - 1 with top = row - pad, and rows (and columns)
// outside the map count as zero.
#pragma once

#include <cstdint>

#include "emu/kvra_emu.h"
#include "layers/accel/conv2d.h"

namespace kvra::accel {

// The rows of a map of channel groups held in rings of three banks, the
// groups taken in threes: group g, row r lies in bank
// base + 9 * ((g / 3) / pack) + 3 * (g mod 3) + r mod 3, segment (g / 3) mod
// pack.  The three groups of a 1 x 1 tile thus sit in three banks at the
// same row slot, and with pack 1 every group simply has banks 3g to 3g + 2
// after `base`.  Rows outside [0, rows) read as the all-zero line.
struct TiledRings {
  int64_t base_bank;
  int pack;
  int64_t rows;

  int line(int64_t group, int64_t row) const;
  // Banks the rings of `groups` groups take.
  static int64_t banks(int64_t groups, int pack);
  int64_t end_bank(int64_t groups) const { return base_bank + banks(groups, pack); }
};

// How a stage's blocks meet its input groups.
enum class StageForm {
  tiles,      // convolution 1 x 1: three groups per nine-tap block (make_conv2d_param)
  groups,     // one input group per block, accumulated (make_conv2d_param k = 2, 3,
              // make_convtranspose2d_param)
  depthwise,  // one block per output group on its own input group (make_depthwiseconv2d_param)
};

// Where a stage's runs take their pixels.  `shift` moves every line read
// right by that many slots (the zero line stays put), `width` and `edge` are
// the run's.  A stage over a padded first row gets `line_pad` zero pixels on
// each side of every written row.
struct RunGeometry {
  int width;
  int edge;
  int shift;
  int line_pad;
};

// The geometry of a first stage that reads rows of `out_width` pixels padded
// for a window of kernel 1, 2 or 3 with `pad` pixels of padding, and writes
// exactly `out_width` outputs.  The window of output x starts at row column
// x - pad; when the padding leaves fewer than k - 1 zero columns right of the
// row, the rows get more padding and the lines are read that much further
// right, so that the window never reaches a slot beyond the written row.
RunGeometry padded_geometry(int kernel, int pad, int out_width);

// The geometry of a later stage: rows of `width` pixels straight from line
// memory, edge mode 0, so that the run leaves out the taps beyond both ends.
constexpr RunGeometry unpadded_geometry(int width) { return {width, 0, 0, 0}; }

// The Run_mode taps field of kernel 1, 2 or 3.
constexpr int taps_of(int kernel) {
  return kernel == 1 ? kTapsOne : kernel == 2 ? kTapsFour : kTapsNine;
}

struct Stage {
  int8_t** para;
  int kernel;  // 1, 2 or 3
  int pad;     // rows above the output row the window starts
  StageForm form;
  int64_t in_groups;
  int64_t out_groups;
  RunGeometry run;
};

// The three operand lines of a window whose top kernel row is `top`, from
// line_of(row) (the zero line outside the map): nine taps read rows top to
// top + 2 in Line_buf0..2, four taps rows top and top + 1 in Line_buf1 and
// Line_buf2, one tap row top in Line_buf1.
struct WindowLines {
  int l0, l1, l2;
};
template <class LineOf>
WindowLines window_lines(int kernel, int shift, int64_t top, LineOf line_of) {
  auto at = [&](int64_t row) { return shifted(line_of(row), shift); };
  if (kernel == 3) return {at(top), at(top + 1), at(top + 2)};
  if (kernel == 2) return {kZeroLine, at(top), at(top + 1)};
  return {kZeroLine, at(top), kZeroLine};
}

// Runs output row `row` of output group `og` of `stage`: loads each block of
// the chain, runs it over the input lines from line_of(group, row) and sends
// every run's result to `line_out` (the last run's result is the stage's).
// The addend is the zero line, so no block's add_scale adds anything.
template <class LineOf>
void run_stage_row(const Stage& stage, int64_t row, int64_t og, int line_out, LineOf line_of) {
  const int64_t top = row - stage.pad;
  const int width = stage.run.width;
  switch (stage.form) {
    case StageForm::tiles: {
      // Groups 3t, 3t + 1, 3t + 2 of the same row meet their weights in the
      // centre taps 5, 0 and 2; a group beyond the map's has zero weights.
      const int64_t tiles = (stage.in_groups + 2) / 3;
      auto group_line = [&](int64_t g) {
        return g < stage.in_groups ? line_of(g, row) : kZeroLine;
      };
      for (int64_t t = 0; t < tiles; ++t) {
        ai_parameter_write_fast(stage.para[og * tiles + t], 3);
        ai_run_fast(group_line(3 * t), group_line(3 * t + 1), group_line(3 * t + 2), kZeroLine,
                    line_out, width, run_mode(stage.run.edge, kTapsNine, t > 0));
      }
      return;
    }
    case StageForm::groups:
      for (int64_t ig = 0; ig < stage.in_groups; ++ig) {
        ai_parameter_write_fast(stage.para[og * stage.in_groups + ig], stage.kernel);
        const WindowLines l = window_lines(stage.kernel, stage.run.shift, top,
                                           [&](int64_t r) { return line_of(ig, r); });
        ai_run_fast(l.l0, l.l1, l.l2, kZeroLine, line_out, width,
                    run_mode(stage.run.edge, taps_of(stage.kernel), ig > 0));
      }
      return;
    case StageForm::depthwise: {
      const int64_t g = og % stage.in_groups;
      ai_parameter_write_fast(stage.para[og], stage.kernel);
      const WindowLines l = window_lines(stage.kernel, stage.run.shift, top,
                                         [&](int64_t r) { return line_of(g, r); });
      ai_run_fast(l.l0, l.l1, l.l2, kZeroLine, line_out, width,
                  run_mode(stage.run.edge, taps_of(stage.kernel), false));
      return;
    }
  }
}

// Clears slot `width` of every ring line of `groups` groups: a nine-tap run
// over a one-pixel row keeps its right taps (the run engine leaves them out
// only at x = W - 1 when W > 1), so a later stage of a one-pixel map reads
// that slot as the row's right neighbour.  The stages themselves write only
// slots 0 to width - 1, so the zero stays.
void clear_slot_after_rows(const TiledRings& rings, int64_t groups, int width);

}  // namespace kvra::accel
