// Pooling and resampling drivers.
//
// zorv_maxpool2d and zorv_upsample run on the accelerator; zorv_pixelshuffle
// rearranges channels into space on the host through cpu_pixelshuffle.  All
// three overwrite *width and *height with the output size before computing.
#pragma once

#include <cstdint>
#include <span>

// K x K maximum pooling with stride `step` and `pad` pixels of -128 on every
// side, for K = 1, 2, 3, 5, 9 and 13.  Output size (W + 2p - K) / s + 1 by
// (H + 2p - K) / s + 1.  Input rows stream through a ring of line-memory
// banks; windows wider than 3 are built from several 3x3 and 2x2 runs whose
// partial maximum travels between two result banks.  `param` is ignored.
// Any other K, or a stride outside 1..15, stores the size (0 x 0 for a
// stride below 1) and computes nothing.
// Rows: W + 2p + 12 must stay within a 512-slot bank (the run is W + 2p + 2
// wide), and p within 0..15 (the transfer's padding field).
void zorv_maxpool2d(int8_t* dst, const int8_t* src, int* width, int* height,
                    int8_t** param, int kernel, int channels, int step, int pad,
                    int src_stride, int dst_stride);

// Nearest-neighbour enlargement by `factor` (1 to 15) in both directions: the
// line transfer repeats every pixel, one copy run makes the row, and the row
// is read out `factor` times.  `reserved` is ignored.  A factor outside 1..15
// stores f*W and f*H and computes nothing.
void zorv_upsample(int8_t* dst, const int8_t* src, int* width, int* height,
                   int channels, int factor, int reserved, int src_stride,
                   int dst_stride);

// Channels into space: calls cpu_pixelshuffle with the same arguments.
void zorv_pixelshuffle(int8_t* dst, const int8_t* src, int* width, int* height,
                       int channels, int factor, int src_stride,
                       int dst_stride);

namespace kvra::accel {

// One run of a max pooling output row: the window rows end `row_offset`
// rows above the newest input row, its columns start `column_offset` pixels
// to the right.
struct PoolRun {
  int row_offset;
  int column_offset;
  int mode;
};

// How one kernel size is laid out on the accelerator.
struct PoolPlan {
  bool supported;
  int ring;                       // input rows live in banks 0 .. ring - 1
  int extra_width;                // run width = W + 2p + extra_width
  std::span<const PoolRun> runs;  // empty for the single 1x1 run
};

PoolPlan pool_plan_for(int kernel);

// The input rows of the three lines of one run; a row outside the map reads
// as the -128 line.
struct WindowRows {
  int64_t row[3];
};

// What zorv_maxpool2d derives from its arguments, and where its rows live.
struct PoolLayer {
  int8_t* dst;
  const int8_t* src;
  int w, h, kernel, groups, lanes, step, pad, src_stride, dst_stride, out_w, out_h;
  PoolPlan plan;
  int run_width;

  int ring_bank(int64_t row) const { return static_cast<int>(row % plan.ring); }
  // The line of input row `row` at a column offset, or the -128 line where
  // the row lies in the padding (or does not exist at all).
  int row_line(int64_t row, int column_offset) const;
  // The rows of the row group q - 2, q - 1, q of the window whose last row
  // is r (see pool.cpp).
  WindowRows window_rows(int64_t q, int64_t r, bool read) const;
  // The last step of a group's stream, and the last one a run is issued at.
  int64_t last_step() const;
  int64_t last_run_step() const;
  // Where the row of group g starts in the source and in the destination.
  const int8_t* src_row(int64_t row, int g) const;
  int8_t* dst_row(int64_t row, int g) const;
};

// The layer of a zorv_maxpool2d call whose kernel pool_plan_for supports
// and whose stride is 1 to 15.
PoolLayer pool_layer_of(int8_t* dst, const int8_t* src, int width, int height, int kernel,
                        int channels, int step, int pad, int src_stride, int dst_stride);

// Streams the rows of group g from step `first_step` on and issues the
// output rows' runs and reads; with `last_run_only`, the runs and read of
// the last run step alone (the ones whose effects outlast the driver).
void stream_pool_group(const PoolLayer& L, int g, int64_t first_step, bool last_run_only);

}  // namespace kvra::accel
