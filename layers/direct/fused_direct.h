// The fused drivers' layer path (see emu/layer_path.h for the contract): the
// convolution chains of conv_chain.h and the depthwise chains of
// depthwise_fused.h computed stage by stage with the standalone layer paths'
// kernels, each intermediate map in a scratch map of host memory instead of
// a ring of lines.
//
// Every stage of these drivers has stride 1 and padding (k - 1) / 2, and its
// chains of runs sum the products of the zero-padded input map with the
// kernel its blocks hold, requantised by each output group's last block:
// what zorv_conv2d and zorv_depthwiseconv2d compute with that padding (a
// later stage reads W-wide rows at edge mode 0, whose runs leave out the
// taps past the row's ends, and a one-pixel map's cleared slot 1, which is
// the same zero padding).  An intermediate map keeps all eight lanes of
// every pixel, as the runs write them into line memory, so a stage of fewer
// than eight channels hands on the lanes past its channels as the next
// stage's runs read them.  The add members' last step is zorv_add_clip's
// run (add_direct.h).
//
// What the plain driver leaves besides the map (line memory, the
// accumulator, the output buffer, the discard line, run_param, the
// registers) the driver's own calls leave when it issues, after its set-up,
// only those whose effects outlast it: the last three rows of every
// intermediate map written into their lines from the scratch maps (which
// hold what the runs write there), the input map's last three rows, and
// the last stage's last chain of its last output group, with its add and
// read.  Every run of these drivers writes the same accumulator positions
// and output buffer slots, but for a first stage that starts one slot in
// (edge mode 3), which alone writes position W: its last chain comes
// before.  The counters are set to what all of the plain calls count.
#pragma once

#include <cstddef>
#include <cstdint>

#include "emu/layer_path.h"

namespace kvra::accel {

struct FusedStage {
  int8_t** para;
  int kernel;  // 1, 2 or 3
  int in_channels;
  int out_channels;
  bool depthwise;
};

// One call of a fused driver: stride-1 "same" stages, the source read with
// `src_stride` (min(I, 8) bytes a pixel), the destination written with
// `dst_stride` (min(O, 8) bytes a pixel); with `addend`, the last stage's
// map goes through the one-tap block `add_block` with the addend (read with
// `src_stride`, min(O, 8) bytes a pixel).
struct FusedLayer {
  int8_t* dst;
  const int8_t* src;
  const int8_t* addend;
  const int8_t* add_block;
  int width;
  int height;
  int64_t src_stride;
  int64_t dst_stride;
  FusedStage stages[3];
  int count;
};

// The bytes of host memory the plain driver writes: every destination row's
// delivered pixels.
WrittenRegion fused_destination_of(const FusedLayer& f);

// Whether the layer path can do this call, and if so every stage but the
// last computed into the scratch maps (nothing else is written): 2 or 3
// stages (or one with the add), each one the standalone convolution or depthwise layer path takes
// (kernel 1 or 3, blocks it can read, no negative byte into a convolution),
// rows of 1 to 508 pixels, aligned rows and blocks, the maps within the
// scratch maps, and a destination apart from itself, the source, the
// addend and every block.  The caller has checked that the plain driver's
// plan fits line memory.
bool fused_direct_prepare(const FusedLayer& f);

// After fused_direct_prepare: row `row` of group `group` of stage n's map
// (n below the last), W pixels of eight lanes, 16-byte aligned.
const int8_t* fused_intermediate_row(const FusedLayer& f, int n, int64_t row, int64_t group);

// The out-buffer slots a read delivers past a row's end, as they are now:
// no run of a fused driver writes them (every run's output lands in slots 0
// to W - 1), so every row's read delivers these.
struct DeliveredExtra {
  int8_t bytes[3 * 8];
};
DeliveredExtra delivered_extra_now(const FusedLayer& f);

// After fused_direct_prepare: the last stage (and the add) into the
// destination, with `extra` past every row's end.
void fused_direct_finish(const FusedLayer& f, const DeliveredExtra& extra);

// The bytes a parameter write of kernel k copies.
constexpr uint64_t parameter_write_bytes(int k) {
  return (static_cast<uint64_t>(k) * k * 64 + 16) / 8 * 8;
}

}  // namespace kvra::accel
