// zorv_depthwiseconv2d's layer path: the destination map computed straight
// from the source map and the layer's blocks (see emu/layer_path.h for the
// contract).
//
// For kernel 3 the plain driver issues, for every output row and output
// group, one nine-tap run over the three rows of its input group's ring and
// reads its requantised row back.  Its sums are the 3 x 3 convolution of
// the zero-padded input group with the block's taps (tap t at window row
// kTapLine[t] and column kTapDx[t] + 1), each output lane against the input
// lanes of its row of the tap's 8 x 8 weights.
#pragma once

#include <cstdint>

#include "emu/counters.h"
#include "emu/layer_path.h"
#include "layers/accel/conv2d.h"

namespace kvra::accel {

// Whether the layer path computes this call exactly: kernel 3 with padding
// 1 at stride 1 or 2; a plan whose rows fit their segments and banks and
// whose runs fit the accumulator line; aligned rows and blocks (the plain
// driver's transfers would say where not); blocks whose weights all lie on
// the diagonal (output lane o reads input lane o only); and a destination
// whose rows neither overlap each other nor the source.
bool direct_depthwise_takes(const LayerPlan& plan);

// The destination map as the plain driver leaves it, with AVX2 where the
// pixels have eight lanes.  Called as the driver begins: the pixels its
// reads deliver past a row's end are made from the line memory and the
// output buffer as they are then.
void direct_depthwise(const LayerPlan& plan, const RowRings& rings);
// The same by plain loops: the definition the kernel is tested against.
void direct_depthwise_reference(const LayerPlan& plan, const RowRings& rings);

// What the plain driver's calls add to the work counters.
WorkCounts plain_depthwise_counts(const LayerPlan& plan);

}  // namespace kvra::accel
