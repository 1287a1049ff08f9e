// zorv_conv2d_lut's layer path (see emu/layer_path.h for the contract): the
// destination map computed by the convolution's layer path, then mapped
// through the table.
//
// The plain driver's chains are zorv_conv2d's on its plan without segments,
// with the table stage on in each chain's last run: after the addend stage
// (a zero addend) the value goes through the table by its low eight bits,
// then through the last block's clamps.  With an out_scale of 64 or less the
// addend stage keeps the requantised byte within -128..127, so the value the
// table reads is zorv_conv2d's output under clamps -128 and 127: the layer
// path computes that with copies of each output group's last block whose
// clamps are opened, and maps every row through the table composed with the
// group's own clamps.  The plain driver's stream skips the chains of rows
// outside the map that zorv_conv2d's issues (kernel 3), so its counts and
// its last chain are its own (conv_lut_counts, and the tail in conv_lut.cpp).
#pragma once

#include <cstdint>

#include "emu/counters.h"
#include "emu/layer_path.h"
#include "layers/accel/conv2d.h"

namespace kvra::accel {

// Whether the layer path computes this call exactly: every last block of an
// out_scale of 64 or less, blocks apart from the destination, and a plan
// the convolution's layer path takes (direct_conv_takes, whose `bound` it
// returns: kernel 1 without padding or 3 with padding 1, stride 1 or 2).
bool direct_conv_lut_takes(const LayerPlan& plan, const int8_t* lut, int* bound);

// The destination map as the plain driver leaves it; `bound` as
// direct_conv_lut_takes gave it.  Called as the driver begins.
// The table is the LUT RAM's, as the driver's set-up loaded it.
void direct_conv_lut(const LayerPlan& plan, const RowRings& rings, int bound);

// What the plain driver's stream adds to the work counters: zorv_conv2d's
// without the chains of rows outside the map.
WorkCounts conv_lut_counts(const LayerPlan& plan);

// zorv_conv2d_lut_maxpool2d's layer path: the convolution with its table
// into a scratch map of eight-lane pixels (all the lanes its runs write into
// the ring lines), then the pool x pool maxima at stride `step` of the rows
// and columns within the map (the plain driver's -128 padding beside them,
// the all -128 line below them), a read past the row's end delivering the
// output buffer's slot x * step where that lies past the map (no run writes
// there).  `plan` is the driver's convolution plan (stride 1); the pooled
// map is out_w x out_h at plan.dst with plan.dst_stride.
struct TablePooling {
  int pool;  // 1, 2 or 3, without padding
  int step;
  int64_t out_w, out_h;
};

// Whether the layer path computes this call exactly: the convolution's as
// for direct_conv_lut_takes, its map within the scratch map, a pooled
// destination of aligned rows apart from each other, from the source and
// from every block, and reads that stay within the output buffer.
bool direct_conv_lut_pool_takes(const LayerPlan& plan, const TablePooling& p, int* bound);

// The pooled destination as the plain driver leaves it; called as it
// begins.  Leaves the convolution's map in the scratch map, for
// conv_lut_scratch_row.
void direct_conv_lut_pool(const LayerPlan& plan, const RowRings& rings, int bound,
                          const TablePooling& p);

// What the plain driver's calls add to the work counters after its set-up:
// the table convolution's stream with a padding write after every row of
// every group instead of its read, one pooling run of `run_width` pixels
// and one read per pooled row and group.
WorkCounts conv_lut_pool_counts(const LayerPlan& plan, const TablePooling& p, int run_width);

// The bytes of host memory the plain driver writes: every pooled row's
// delivered pixels.
WrittenRegion conv_lut_pool_destination(const LayerPlan& plan, const TablePooling& p);

// Row m of group og of the convolution's map (W1 pixels of eight lanes).
const int8_t* conv_lut_scratch_row(const LayerPlan& plan, int64_t m, int64_t og);

}  // namespace kvra::accel
