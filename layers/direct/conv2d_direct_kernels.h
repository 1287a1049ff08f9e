// The convolution layer path's kernels, one file per instruction set
// (conv2d_direct_avx2.cpp, conv2d_direct_avx512.cpp), behind one table; and
// the pieces of the plan they share with the plain loops of
// conv2d_direct.cpp.  Internal to the layer path and its tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "emu/isa.h"
#include "emu/kvra_emu.h"
#include "layers/direct/conv2d_direct.h"
#include "layers/direct/direct_common.h"

namespace kvra::accel::conv_kernels {

// The kernels' scratch memory, set aside once per kernel file: the packed
// weights, the stage constants of every output group, the widened rows of
// a source of fewer than eight lanes.  direct_conv_takes refuses calls that
// need more.
constexpr std::size_t kPackedBytes = std::size_t{1} << 20;
constexpr int64_t kMaxOutGroups = 256;
constexpr std::size_t kWidenedBytes = std::size_t{64} << 10;
// A window of the pixels delivered past a row's end, copied as the runs
// read it: nine taps of up to 512 input groups.
constexpr std::size_t kExtraWindowBytes = std::size_t{9} * 512 * 8;

// Kernel 1: the tap of each of a tile's three groups (lines 0, 1, 2 at dx 0).
constexpr int kTileTap[3] = {5, 0, 2};
// Kernel 3: the tap at window row ky, column kx (the inverse of kTapLine and
// kTapDx + 1).
constexpr int kWindowTap[3][3] = {{4, 5, 6}, {7, 0, 1}, {8, 2, 3}};

inline int taps_of(const LayerPlan& L) { return L.kernel * L.kernel; }
inline int64_t tiles_of(const LayerPlan& L) { return (L.in_groups + 2) / 3; }

// The block holding input group ig's weights for output group og.
inline const int8_t* block_of(const LayerPlan& L, int64_t og, int64_t ig) {
  if (L.kernel == 1) return L.para[og * tiles_of(L) + ig / 3];
  return L.para[og * L.in_groups + ig];
}

// Tap of input group ig at window position (ky, kx).
inline int tap_of(const LayerPlan& L, int64_t ig, int ky, int kx) {
  return L.kernel == 1 ? kTileTap[ig % 3] : kWindowTap[ky][kx];
}

// The last block of output group og's chain: its bias and requantisation
// bytes are the ones the chain's output stage uses.
inline const int8_t* last_block_of(const LayerPlan& L, int64_t og) {
  return block_of(L, og, L.in_groups - 1);
}

inline int8_t* output_pixel(const LayerPlan& L, int64_t y, int64_t og, int64_t x) {
  return row_block(L.dst, L.dst_stride, y, L.out_groups, og) + x * L.out_lanes;
}

// Pixels a read of an output row delivers.
inline int64_t delivered_of(const LayerPlan& L) {
  return delivered_pixels(int64_t{L.out_width});
}

// The output groups a kernel computes at once: blocks of four, the last
// one narrower.
inline int64_t group_block_width(const LayerPlan& L, int64_t first) {
  return L.out_groups - first < 4 ? L.out_groups - first : 4;
}

// An input map of eight-byte pixels: pixel (r, c) of group g at
// base + row_bytes * r + group_bytes * g + 8 * c.
struct InputView {
  const int8_t* base;
  int64_t row_bytes;
  int64_t group_bytes;
  int64_t first_row = 0;  // the row at `base`
};

// The source as it lies, when its pixels are of eight bytes.
inline InputView input_view(const LayerPlan& L) {
  return {L.src, L.src_stride * L.in_groups, L.src_stride};
}

// Fewer lanes: the window rows of one output row, from `top` on, widened
// into eight-byte pixels with the rest zero, in `to` (kWidenedBytes; a few
// kilobytes that stay in the first-level cache, where a whole widened map
// would cost the pass its page faults).  Rows outside the map are not read.
InputView widened_rows(const LayerPlan& L, int64_t top, int8_t* to);

// Where each tap of a pixel's window reads, as byte offsets from the
// pixel's window origin, and which packed taps they are.
struct WindowTaps {
  int count = 0;
  int64_t offset[9];
  int tap[9];
};

// The taps of output row y's window in columns kx_first to kx_last whose
// rows lie inside the map, each with its byte offset in `in` from the
// window's first column.
inline WindowTaps column_taps(const LayerPlan& L, const InputView& in, int64_t y, int kx_first,
                              int kx_last) {
  const int k = L.kernel;
  const int64_t top = y * L.step - L.pad;
  WindowTaps t;
  for (int ky = 0; ky < k; ++ky) {
    if (top + ky < 0 || top + ky >= L.in_height) continue;
    for (int kx = kx_first; kx <= kx_last; ++kx) {
      t.offset[t.count] = in.row_bytes * (top + ky - in.first_row) + 8 * kx;
      t.tap[t.count++] = ky * k + kx;
    }
  }
  return t;
}

// Whether output pixel x's whole window lies inside the map's columns: an
// interval, so two pixels inside have every pixel between them inside.
inline bool window_inside(const LayerPlan& L, int64_t x) {
  const int64_t first = x * L.step - L.pad;
  return first >= 0 && first + L.kernel - 1 < L.in_width;
}

// The eight lanes the chains' runs read at window row r, padded column j
// (j = c + p) of group ig: the padded row, and past it the slots of the
// row's line that no transfer of this driver writes, as they were when it
// began.  Null for a slot of zeros.
const int8_t* line_slot(const LayerPlan& L, const RowRings& rings, int64_t r, int64_t j,
                        int64_t ig, int8_t (&pixel)[8]);

// Output slot q's output bytes of group og, computed from line memory by
// plain loops (the windows past a row's end that hold a negative byte).
void extra_pixel(const LayerPlan& L, const RowRings& rings, int64_t y, int64_t og, int64_t q,
                 int8_t* out);

// The kernels of one instruction set.
struct ConvKernels {
  const char* name;
  // The largest byte of the source's rows read unsigned.
  uint8_t (*largest_source_byte)(const LayerPlan& L);
  // direct_conv: the destination map, the pixels past each row's end
  // included.  `bound` is the largest source byte.
  void (*conv)(const LayerPlan& L, const RowRings& rings, int bound);
};

extern const ConvKernels kPortableKernels;
extern const ConvKernels kAvx2Kernels;
extern const ConvKernels kAvx512Kernels;

// The kernels of `isa`; null where there are none (the plain loops).
const ConvKernels* kernels_for(Isa isa);

// When set, direct_conv takes these kernels whatever the set in use: the
// tests' hook for the AVX-512 kernels compiled through SIMDe.
extern const ConvKernels* kernels_for_tests;

}  // namespace kvra::accel::conv_kernels
