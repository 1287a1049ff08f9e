// zorv_conv2d's layer path: the destination map computed straight from the
// source map and the layer's blocks (see emu/layer_path.h for the contract).
//
// The chains of the plain driver sum, for every output pixel and group of
// eight output channels, each input group's products over the kernel's taps
// into the accumulator, and the last run of the chain requantises the sum
// with its own block's bias and requantisation bytes.  The sums are exact
// 32-bit integers whatever their order, so they are the plain convolution of
// the zero-padded input with the kernel the blocks hold; what the blocks
// hold where is given by the chains' forms (kernel 1: three input groups to
// a nine-tap block, in taps 5, 0 and 2; kernel 3: one input group to a
// block, tap t at row kTapLine[t] and column kTapDx[t] + 1 of the window).
#pragma once

#include <cstdint>

#include "emu/counters.h"
#include "emu/layer_path.h"
#include "layers/accel/conv2d.h"

namespace kvra::accel {

// Whether the layer path computes this call exactly: kernel 1 without
// padding or kernel 3 with padding 1, at stride 1 or 2; a plan whose rows
// fit their segments and banks and whose runs fit the accumulator line;
// aligned rows and blocks (the plain driver's transfers would say where not);
// no weight on a tap the chains read from outside the map (kernel 1's other
// taps and missing groups); no negative byte in the source; and a
// destination whose rows neither overlap each other nor the source.  When it
// does, `bound` receives the largest byte of the source.
bool direct_conv_takes(const LayerPlan& plan, int* bound);

// The destination map as the plain driver leaves it, with the kernels of
// the instruction set in use (conv2d_direct_kernels.h; the plain loops
// below where there are none);
// `bound` is direct_conv_takes'.  Called as the driver begins: the pixels
// its reads deliver past a row's end are made from the line memory and the
// output buffer as they are then.
void direct_conv(const LayerPlan& plan, const RowRings& rings, int bound);
// The same by plain loops: the definition the kernels are tested against.
void direct_conv_reference(const LayerPlan& plan, const RowRings& rings);
// The pixels past each row's end alone (both of the above end with them).
void write_delivered_extra(const LayerPlan& plan, const RowRings& rings);

// What the plain driver's calls add to the work counters.
WorkCounts plain_conv_counts(const LayerPlan& plan);

// The bytes of host memory the driver writes: the destination's rows.
WrittenRegion destination_of(const LayerPlan& plan);

}  // namespace kvra::accel
