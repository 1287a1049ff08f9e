// zorv_conv2d_lut's layer path.  See conv_lut_direct.h.

#include "layers/direct/conv_lut_direct.h"

#include <algorithm>
#include <cstring>

#include "emu/kvra_emu.h"
#include "emu/run_engine.h"
#include "layers/direct/conv2d_direct.h"
#include "layers/direct/direct_common.h"
#include "layers/direct/direct_stage.h"
#include "layers/direct/lut_direct.h"

namespace kvra::accel {

namespace {

// The copies of each output group's last block with opened clamps, and the
// set of blocks that names them, set aside once.
constexpr int64_t kMaxGroups = 256;
constexpr int64_t kMaxBlocks = 4096;
constexpr int kClipMaxOffset = kNineTapRequantOffset + 6;
constexpr int kClipMinOffset = kNineTapRequantOffset + 7;
alignas(16) int8_t open_blocks[kMaxGroups][kBlockBytes];
int8_t* open_set[kMaxBlocks];

// Blocks per output group: tiles of three groups for kernel 1, else one a
// group.
int64_t tiles_of_plan(const LayerPlan& L) {
  return L.kernel == 1 ? (L.in_groups + 2) / 3 : L.in_groups;
}

const int8_t* last_block(const LayerPlan& L, int64_t og) {
  const int64_t tiles = tiles_of_plan(L);
  return L.para[og * tiles + tiles - 1];
}

// The plan over the opened set.
LayerPlan opened(const LayerPlan& L) {
  const int64_t tiles = tiles_of_plan(L);
  for (int64_t og = 0; og < L.out_groups; ++og) {
    for (int64_t t = 0; t + 1 < tiles; ++t) open_set[og * tiles + t] = L.para[og * tiles + t];
    std::memcpy(open_blocks[og], last_block(L, og), kNineTapRequantOffset + 8);
    open_blocks[og][kClipMaxOffset] = 127;
    open_blocks[og][kClipMinOffset] = -128;
    open_set[og * tiles + tiles - 1] = open_blocks[og];
  }
  LayerPlan O = L;
  O.para = open_set;
  return O;
}

}  // namespace

bool direct_conv_lut_takes(const LayerPlan& L, const int8_t* lut, int* bound) {
  if ((L.kernel != 1 && L.kernel != 3) || lut == nullptr || L.para == nullptr || L.dst == nullptr ||
      L.in_groups < 1 || L.out_groups < 1 || L.out_groups > kMaxGroups ||
      tiles_of_plan(L) * L.out_groups > kMaxBlocks)
    return false;
  const WrittenRegion dst = destination_of(L);
  const int64_t blocks = tiles_of_plan(L) * L.out_groups;
  for (int64_t b = 0; b < blocks; ++b)
    if (L.para[b] == nullptr || !apart(L.para[b], kNineTapRequantOffset + 8, dst)) return false;
  for (int64_t og = 0; og < L.out_groups; ++og)
    if (decode_requant(last_block(L, og) + kNineTapRequantOffset).out_scale > 64) return false;
  return direct_conv_takes(opened(L), bound);
}

void direct_conv_lut(const LayerPlan& L, const RowRings& rings, int bound) {
  direct_conv(opened(L), rings, bound);
  // The pixels the runs compute, past the row's end too: those whose slot
  // x * s lies within the row the runs cover (the others are the output
  // buffer's, which no run writes).
  const int64_t covered = L.kernel == 1 ? L.in_width : L.in_width + 2 * int64_t{L.pad};
  const int64_t pixels =
      std::min(delivered_pixels(L.out_width), (covered + L.step - 1) / L.step);
  const int64_t n = pixels * L.out_lanes;
  for (int64_t og = 0; og < L.out_groups; ++og) {
    // The table the runs read: the LUT RAM, which the driver's set-up
    // loaded from `lut` (a destination over that table changes it no more).
    const Requant rq = decode_requant(last_block(L, og) + kNineTapRequantOffset);
    int8_t table[256];
    for (int v = 0; v < 256; ++v)
      table[v] = static_cast<int8_t>(clamp_stage(emu_lut[v], rq));
    for (int64_t y = 0; y < L.out_height; ++y) {
      int8_t* row = row_block(L.dst, L.dst_stride, y, L.out_groups, og);
      map_bytes_through(row, row, n, table);
    }
  }
}

WorkCounts conv_lut_counts(const LayerPlan& L) {
  WorkCounts c = stream_layer_counts(L, 0, 0);
  const auto chains = static_cast<uint64_t>(L.out_height * L.out_groups);
  const auto runs = chains * static_cast<uint64_t>(tiles_of_plan(L));
  c.runs = runs;
  c.run_pixels = runs * static_cast<uint64_t>(L.run.width);
  c.parameter_writes = runs;
  c.parameter_bytes = runs * ((3 * 3 * 64 + 16) / 8 * 8);
  return c;
}

}  // namespace kvra::accel
