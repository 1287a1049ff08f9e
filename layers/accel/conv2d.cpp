// Convolution driver.  See conv2d.h for the plan; the comments here say why
// each loop is shaped as it is.
#include "layers/accel/conv2d.h"

#include <algorithm>
#include <climits>

#include "emu/deferred_runs.h"
#include "emu/kvra_emu.h"
#include "emu/layer_path.h"
#include "layers/direct/conv2d_direct.h"

namespace kvra::accel {

int64_t output_extent(int64_t n, int kernel, int pad, int step) {
  return (n + 2 * int64_t{pad} - kernel) / step + 1;
}

RunShape run_shape(int kernel, int64_t in_width, int pad) {
  const int64_t padded = in_width + 2 * int64_t{pad};
  if (kernel == 1) return {padded, 0};
  if (kernel == 2) return {padded + 1, 2};
  return {padded + 2, 3};
}

int packing_factor(int64_t run_width) {
  // A run that is not even positive gets the tightest packing; it writes
  // nothing useful either way, and this keeps the division defined.
  const int64_t slots = run_width + 4;
  const int64_t fit = slots > 0 ? kBankSlots / slots : kBankSlots;
  for (int pack = 32; pack > 1; pack /= 2)
    if (fit >= pack) return pack;
  return 1;
}

int segment_line(int64_t bank, int64_t segment, int pack) {
  const int64_t line = int64_t{kBankSlots} * bank + segment * (kBankSlots / pack);
  return static_cast<int>(std::clamp<int64_t>(line, INT_MIN, INT_MAX));
}

int RowRings::line(int64_t group, int64_t row) const {
  if (row < 0 || row >= rows) return kZeroLine;
  return segment_line(depth * (group / pack) + row % depth, group % pack, pack);
}

namespace {

constexpr KernelPiece kPieces2[] = {{kTapsFour, 0, 0}};
constexpr KernelPiece kPieces3[] = {{kTapsNine, 0, 0}};
// Kernel 5: the top three rows in two 3 x 3 windows (columns 0-2 and 3-4),
// the bottom two rows likewise, the last 2 x 2 corner in the four-tap form.
constexpr KernelPiece kPieces5[] = {
    {kTapsNine, 0, 2}, {kTapsNine, 2, 2}, {kTapsNine, 0, 0}, {kTapsFour, 2, 0}};
// Kernel 7: rows 0-2 and 3-5 in three windows each, row 6 in two windows and
// its last pixel as a single tap.
constexpr KernelPiece kPieces7[] = {
    {kTapsNine, 0, 4},  {kTapsNine, 3, 4},  {kTapsNine, 6, 4},
    {kTapsNine, 0, 1},  {kTapsNine, 3, 1},  {kTapsNine, 6, 1},
    {kTapsNine, 0, -2}, {kTapsNine, 3, -2}, {kTapsOne, 5, -1}};

}  // namespace

std::span<const KernelPiece> kernel_pieces_of(int kernel) {
  switch (kernel) {
    case 2: return kPieces2;
    case 3: return kPieces3;
    case 5: return kPieces5;
    case 7: return kPieces7;
    default: return {};
  }
}

int64_t last_step(int kernel, int64_t in_height, int pad) {
  if (kernel <= 3) return in_height + 2 * int64_t{pad} + kernel - 2;
  // With the usual padding (k - 1) / 2 both bounds agree; a larger padding
  // needs the later one to reach the last output row.
  return std::max(in_height + kernel - 2, in_height + 2 * int64_t{pad} - 1);
}

bool set_up_layer(LayerPlan& plan, int8_t* dst, const int8_t* src, int* width, int* height,
                  int8_t** para, int kernel, int in_channels, int out_channels, int step,
                  int pad, int src_stride, int dst_stride) {
  if (step < 1) return false;
  auto groups_of = [](int channels) { return channels > 0 ? (int64_t{channels} + 7) / 8 : 0; };

  plan = LayerPlan{};
  plan.dst = dst;
  plan.src = src;
  plan.para = para;
  plan.kernel = kernel;
  plan.step = step;
  plan.pad = pad;
  plan.in_width = *width;
  plan.in_height = *height;
  plan.out_width = static_cast<int>(
      std::clamp<int64_t>(output_extent(*width, kernel, pad, step), INT_MIN, INT_MAX));
  plan.out_height =
      std::clamp<int64_t>(output_extent(*height, kernel, pad, step), INT_MIN, INT_MAX);
  plan.in_groups = groups_of(in_channels);
  plan.out_groups = groups_of(out_channels);
  plan.src_stride = src_stride;
  plan.dst_stride = dst_stride;
  plan.run = run_shape(kernel, *width, pad);
  plan.pack = packing_factor(plan.run.width);
  plan.in_lanes = std::min(in_channels, 8);
  plan.out_lanes = std::min(out_channels, 8);

  *width = plan.out_width;
  *height = static_cast<int>(plan.out_height);

  // The horizontal stride is the read descriptor's: it keeps every s-th
  // output slot.  Data_mode's pad field makes every line write add p zero
  // pixels on both sides.
  const int data_mode = static_cast<int>(static_cast<uint32_t>(pad) << 8);
  ai_data_channel_stride(plan.in_lanes, 0, 1, 0, plan.out_lanes, 0, step, 0, data_mode);
  return true;
}

void read_output_row(const LayerPlan& plan, int64_t row, int64_t og) {
  if (row < 0 || row >= plan.out_height || plan.out_width < 1) return;
  ai_data_read_fast(row_block(plan.dst, plan.dst_stride, row, plan.out_groups, og),
                    plan.out_width);
}

WorkCounts stream_layer_counts(const LayerPlan& L, uint64_t runs_per_position,
                               uint64_t block_bytes) {
  // Output positions visited: kernel 1 at every input row on the stride (no
  // padding rows without padding); the ring kernels at every step on the
  // stride, the steps before the first full window and after the last
  // included.
  int64_t positions = 0;
  if (L.kernel == 1) {
    for (int64_t i = 0; i < L.in_height; ++i) positions += (i + L.pad) % L.step == 0;
  } else {
    const int64_t end = last_step(L.kernel, L.in_height, L.pad);
    for (int64_t i = 0; i <= end; ++i) positions += (i - (L.kernel - 1)) % L.step == 0;
  }
  const uint64_t runs = static_cast<uint64_t>(positions * L.out_groups) * runs_per_position;
  const auto writes = static_cast<uint64_t>(L.in_height * L.in_groups);
  const auto reads = static_cast<uint64_t>(L.out_height * L.out_groups);
  WorkCounts c;
  c.runs = runs;
  c.run_pixels = runs * static_cast<uint64_t>(L.run.width);
  c.parameter_writes = runs;
  c.parameter_bytes = runs * block_bytes;
  c.transfers = writes + reads;
  c.transfer_bytes = writes * static_cast<uint64_t>(L.in_width * L.in_lanes) +
                     reads * static_cast<uint64_t>(L.out_width * L.out_lanes);
  return c;
}

}  // namespace kvra::accel

namespace kvra::accel {

int tile_line(const LayerPlan& L, int64_t tile, int lane_group) {
  return segment_line(3 * (tile / L.pack) + lane_group, tile % L.pack, L.pack);
}

int64_t banks_of_input(const LayerPlan& plan) {
  if (plan.kernel == 1) return 3 * ((plan.in_groups + 2) / 3);
  return ring_depth(plan.kernel) * plan.in_groups;
}

void issue_chain(const LayerPlan& L, const RowRings& rings, int64_t newest, bool padding,
                 int64_t og, const ChainEnds& ends) {
  const ChainForm form{L.kernel, L.in_groups, static_cast<int>(L.run.width), L.run.edge, L.para};
  if (L.kernel == 1) {
    // The chain asks for the lines of groups 3t, 3t + 1 and 3t + 2 in turn:
    // tile t's line is found once (two divisions by the packing), and the
    // other two lie one and two banks further on.
    int64_t tile = -1;
    int64_t first = 0;
    issue_chain_over(
        form,
        [&](int64_t j, int64_t) {
          if (padding) return kZeroLine;
          const int64_t t = j / 3;
          if (t != tile) {
            tile = t;
            first = tile_line(L, t, 0);
          }
          const int64_t line = first + int64_t{kBankSlots} * (j - 3 * t);
          return line + 2 * kBankSlots <= INT_MAX ? static_cast<int>(line)
                                                  : tile_line(L, t, static_cast<int>(j - 3 * t));
        },
        newest, og, ends);
    return;
  }
  issue_chain_over(form, [&](int64_t j, int64_t row) { return rings.line(j, row); }, newest, og,
                   ends);
}

void write_addend_row(const LayerPlan& L, int line, const int8_t* addend, int64_t row,
                      int64_t og) {
  if (L.out_width < 1) return;
  ai_data_channel_stride(L.in_lanes, 0, L.step, 0, L.out_lanes, 0, L.step, 0, 0);
  ai_data_write_fast(line, row_block(addend, L.src_stride, row, L.out_groups, og), L.out_width);
  ai_data_channel_stride(L.in_lanes, 0, 1, 0, L.out_lanes, 0, L.step, 0,
                         static_cast<int>(static_cast<uint32_t>(L.pad) << 8));
}

}  // namespace kvra::accel

using namespace kvra::accel;

void zorv_conv2d(int8_t* dst, const int8_t* src, int* width, int* height, int8_t** para,
                 int kernel, int in_channels, int out_channels, int step, int pad,
                 int src_stride, int dst_stride) {
  // The chains' inner output stages are left to the engine to skip.
  const kvra::DriverCall call;
  LayerPlan plan;
  if (!set_up_layer(plan, dst, src, width, height, para, kernel, in_channels, out_channels, step,
                    pad, src_stride, dst_stride))
    return;
  switch (kernel) {
    case 1:
    case 2:
    case 3:
    case 5:
    case 7: break;
    default: return;  // outside the driver's range: no transfer, no run
  }
  const RowRings rings = rings_of(plan);
  auto chains_at = [&](int64_t row, int64_t newest, bool padding) {
    for (int64_t og = 0; og < plan.out_groups; ++og) {
      issue_chain(plan, rings, newest, padding, og, ChainEnds{});
      read_output_row(plan, row, og);
    }
  };
  auto plain = [&] { stream_layer(plan, rings, chains_at); };
  int bound = 0;
  // The fast engine's layer path (layers/direct/conv2d_direct.cpp) takes over here
  // when it may; it must leave the same state as the plain driver.
  if (!kvra::layer_path_allowed() || !direct_conv_takes(plan, &bound)) {
    plain();
    return;
  }
  // The map computed at once, then the calls whose effects outlast the
  // driver, and the counters as the plain calls would have left them.
  // Each output group's chain overwrites all that the one before it left
  // (its first run does not accumulate) but for its own rows of the map, so
  // of the last output position only the last group's chain is issued.
  auto last_chain_at = [&](int64_t row, int64_t newest, bool padding) {
    const int64_t og = plan.out_groups - 1;
    issue_chain(plan, rings, newest, padding, og, ChainEnds{});
    read_output_row(plan, row, og);
  };
  kvra::run_layer_path("zorv_conv2d", destination_of(plan), plain, [&] {
    kvra::WorkCounts counts = kvra::work_counts;
    direct_conv(plan, rings, bound);
    stream_layer_tail(plan, rings, last_chain_at);
    counts += plain_conv_counts(plan);
    kvra::work_counts = counts;
  });
}
