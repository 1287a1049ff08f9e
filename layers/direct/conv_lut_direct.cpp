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

namespace {

// The convolution's map of the pooled driver, eight lanes a pixel.
constexpr std::size_t kPoolScratchBytes = std::size_t{1} << 20;
alignas(64) int8_t pool_scratch[kPoolScratchBytes];

int64_t scratch_stride(const LayerPlan& L) { return delivered_pixels(L.out_width) * 8; }

// The plan into the scratch map.
LayerPlan into_scratch(const LayerPlan& L) {
  LayerPlan V = L;
  V.dst = pool_scratch;
  V.dst_stride = scratch_stride(L);
  V.out_lanes = 8;
  return V;
}

WrittenRegion pooled_region(const LayerPlan& L, const TablePooling& p) {
  return {L.dst, map_span(L.dst_stride, p.out_h * L.out_groups,
                          delivered_pixels(p.out_w) * L.out_lanes)};
}

}  // namespace

bool direct_conv_lut_pool_takes(const LayerPlan& L, const TablePooling& p, int* bound) {
  if (p.pool < 1 || p.pool > 3 || p.step < 1 || p.step > 2 || p.out_w < 1 || p.out_h < 1 ||
      L.out_width < p.pool || L.out_height < p.pool || L.out_width > kBankSlots - 8 ||
      L.dst == nullptr || L.src == nullptr || L.para == nullptr || L.in_groups < 1 ||
      L.out_groups < 1 || L.out_groups > kMaxGroups)
    return false;
  if (static_cast<std::size_t>(scratch_stride(L) * L.out_height * L.out_groups) >
      kPoolScratchBytes)
    return false;
  // The reads' slots x * step of the delivered pixels, within the buffer.
  if ((delivered_pixels(p.out_w) - 1) * p.step >= kOutSlots) return false;
  if (!rows_aligned(L.dst, L.dst_stride) ||
      L.dst_stride < delivered_pixels(p.out_w) * L.out_lanes)
    return false;
  const WrittenRegion dst = pooled_region(L, p);
  if (L.src_stride < 0 ||
      !apart(L.src,
             map_span(L.src_stride, L.in_height * L.in_groups, L.in_width * int64_t{L.in_lanes}),
             dst))
    return false;
  if (L.kernel != 1 && L.kernel != 3) return false;
  const int64_t blocks = tiles_of_plan(L) * L.out_groups;
  if (blocks > kMaxBlocks) return false;
  for (int64_t b = 0; b < blocks; ++b)
    if (L.para[b] == nullptr || !apart(L.para[b], kNineTapRequantOffset + 8, dst)) return false;
  return direct_conv_lut_takes(into_scratch(L), emu_lut, bound);
}

void direct_conv_lut_pool(const LayerPlan& L, const RowRings& rings, int bound,
                          const TablePooling& p) {
  // The slots past the map, before any run of the driver.
  const int64_t delivered = delivered_pixels(p.out_w);
  const LayerPlan V = into_scratch(L);
  direct_conv_lut(V, rings, bound);
  const int64_t w1 = L.out_width, h1 = L.out_height;
  for (int64_t og = 0; og < L.out_groups; ++og)
    for (int64_t q = 0; q < p.out_h; ++q) {
      int8_t* out = row_block(L.dst, L.dst_stride, q, L.out_groups, og);
      for (int64_t x = 0; x < delivered; ++x) {
        const int64_t c0 = x * p.step;
        int8_t* pixel = out + x * L.out_lanes;
        if (c0 >= w1) {
          std::memcpy(pixel, emu_out_buf + 8 * c0, static_cast<std::size_t>(L.out_lanes));
          continue;
        }
        for (int o = 0; o < L.out_lanes; ++o) {
          int8_t m = -128;
          for (int64_t r = q * p.step; r < std::min(q * p.step + p.pool, h1); ++r) {
            const int8_t* row = conv_lut_scratch_row(L, r, og);
            for (int64_t c = c0; c < std::min(c0 + p.pool, w1); ++c)
              m = std::max(m, row[8 * c + o]);
          }
          pixel[o] = m;
        }
      }
    }
}

WrittenRegion conv_lut_pool_destination(const LayerPlan& L, const TablePooling& p) {
  return pooled_region(L, p);
}

WorkCounts conv_lut_pool_counts(const LayerPlan& L, const TablePooling& p, int run_width) {
  WorkCounts c = conv_lut_counts(L);
  const auto rows = static_cast<uint64_t>(L.out_height * L.out_groups);
  c.transfer_bytes -= rows * static_cast<uint64_t>(L.out_width * L.out_lanes);
  const auto pooled = static_cast<uint64_t>(p.out_h * L.out_groups);
  c.runs += pooled;
  c.run_pixels += pooled * static_cast<uint64_t>(run_width);
  c.transfers += pooled;
  c.transfer_bytes += pooled * static_cast<uint64_t>(p.out_w * L.out_lanes);
  return c;
}

const int8_t* conv_lut_scratch_row(const LayerPlan& L, int64_t m, int64_t og) {
  return row_block<const int8_t>(pool_scratch, scratch_stride(L), m, L.out_groups, og);
}

}  // namespace kvra::accel
