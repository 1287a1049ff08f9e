// Depthwise convolution driver.  The plan (run width, packing, rings, the
// pieces of kernels 5 and 7) is the convolution driver's; see conv2d.h.
#include "layers/accel/depthwise.h"

#include <algorithm>
#include <span>

#include "emu/deferred_runs.h"
#include "emu/kvra_emu.h"
#include "emu/layer_path.h"
#include "layers/accel/conv2d.h"
#include "layers/direct/conv2d_direct.h"
#include "layers/direct/depthwise_direct.h"

namespace {

using namespace kvra::accel;
using kvra::kZeroLine;

// Kernel 1: one slot per group and no ring, since every output row needs
// only its own input row.  Group j lies in bank j / pack, segment j mod pack.
int single_line(const LayerPlan& L, int64_t group) {
  return segment_line(group / L.pack, group % L.pack, L.pack);
}

void depthwise_1x1(const LayerPlan& L) {
  const int width = static_cast<int>(L.run.width);

  // One output row: a one-tap run per output group on its input group's
  // line, then the read-back.  Rows in the vertical padding run on the zero
  // line and give the bias alone.
  auto output_row = [&](int64_t row, bool padding) {
    for (int64_t og = 0; og < L.out_groups; ++og) {
      ai_parameter_write_fast(L.para[og], 1);
      const int b = padding ? kZeroLine : single_line(L, og % L.in_groups);
      ai_run_fast(b, b, b, kZeroLine, kZeroLine, width, run_mode(0, kTapsOne, false));
      read_output_row(L, row, og);
    }
  };
  stream_rows_1x1(L, [&](int64_t j) { return single_line(L, j); }, output_row);
}

// One step of kernels 2, 3, 5 and 7 at newest input row r: output groups
// from `first_og` on run their pieces (one for kernels 2 and 3) over their
// own input group's lines, and output row `row` is read back.
void depthwise_step(const LayerPlan& L, const RowRings& rings, int64_t r, int64_t row,
                    int64_t first_og) {
  const std::span<const KernelPiece> pieces = kernel_pieces_of(L.kernel);
  const int64_t piece_count = static_cast<int64_t>(pieces.size());
  const int width = static_cast<int>(L.run.width);
  for (int64_t og = first_og; og < L.out_groups; ++og) {
    const int64_t g = og % L.in_groups;
    for (int64_t q = 0; q < piece_count; ++q) {
      const KernelPiece& piece = pieces[q];
      ai_parameter_write_fast(L.para[og * piece_count + q], L.kernel);
      const int64_t newest = r - piece.back;
      ai_run_fast(shifted(rings.line(g, newest - 2), piece.column_shift),
                  shifted(rings.line(g, newest - 1), piece.column_shift),
                  shifted(rings.line(g, newest), piece.column_shift), kZeroLine, kZeroLine,
                  width, run_mode(L.run.edge, piece.taps, q > 0));
    }
    read_output_row(L, row, og);
  }
}

// Kernels 2, 3, 5 and 7: the rows stream into the rings, and every step on
// the vertical stride is a depthwise_step of every output group.
void depthwise_ring(const LayerPlan& L) {
  const RowRings rings = rings_of(L);
  stream_rows_ring(L, rings,
                   [&](int64_t r, int64_t e) { depthwise_step(L, rings, r, e / L.step, 0); });
}

// Kernel 3 under a layer path: the map computed at once, then the calls
// whose effects outlast the driver (the last rows streamed into each line,
// and the last step's last output group: every run writes the same
// accumulator positions, output buffer and discard line slots and the
// parameter RAM the same bytes), and the counters as the plain calls would
// have left them.
bool depthwise_layer_path(const LayerPlan& L) {
  // The fast engine's layer path (layers/direct/depthwise_direct.cpp) takes over here
  // when it may; it must leave the same state as the plain driver.
  if (!kvra::layer_path_allowed() || !direct_depthwise_takes(L)) return false;
  const RowRings rings = rings_of(L);
  kvra::run_layer_path("zorv_depthwiseconv2d", destination_of(L), [&] { depthwise_ring(L); },
                       [&] {
                         kvra::WorkCounts counts = kvra::work_counts;
                         direct_depthwise(L, rings);
                         stream_layer_tail(L, rings, [&](int64_t row, int64_t newest, bool) {
                           depthwise_step(L, rings, newest, row, L.out_groups - 1);
                         });
                         counts += plain_depthwise_counts(L);
                         kvra::work_counts = counts;
                       });
  return true;
}

}  // namespace

void zorv_depthwiseconv2d(int8_t* dst, const int8_t* src, int* width, int* height,
                          int8_t** para, int kernel, int in_channels, int out_channels,
                          int step, int pad, int src_stride, int dst_stride) {
  // The chains' inner output stages are left to the engine to skip.
  const kvra::DriverCall call;
  LayerPlan plan;
  if (!set_up_layer(plan, dst, src, width, height, para, kernel, in_channels, out_channels, step,
                    pad, src_stride, dst_stride))
    return;
  // Without an input channel there is no input group to read from; where an
  // output group would need two input groups, no block computes it.
  if (plan.in_groups == 0 || !depthwise_groups_aligned(in_channels, out_channels)) return;
  switch (kernel) {
    case 1: depthwise_1x1(plan); break;
    case 3:
      if (!depthwise_layer_path(plan)) depthwise_ring(plan);
      break;
    case 2:
    case 5:
    case 7: depthwise_ring(plan); break;
    default: break;  // outside the driver's range: no transfer, no run
  }
}
