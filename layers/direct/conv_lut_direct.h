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

}  // namespace kvra::accel
