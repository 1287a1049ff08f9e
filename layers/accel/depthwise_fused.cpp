// The fused depthwise chains.  See depthwise_fused.h for the plan; the
// comments here say why the loop is shaped as it is.
#include "layers/accel/depthwise_fused.h"

#include <algorithm>

#include "emu/counters.h"
#include "emu/deferred_runs.h"
#include "emu/kvra_emu.h"
#include "emu/layer_path.h"
#include "layers/accel/conv2d.h"
#include "layers/accel/depthwise.h"
#include "layers/accel/fused_stage.h"
#include "layers/direct/fused_direct.h"

namespace {

using namespace kvra::accel;
using kvra::kZeroLine;

int64_t groups_of(int channels) { return (int64_t{channels} + 7) / 8; }

struct StageArgs {
  int8_t** para;
  int kernel;
  int in_channels;
  int out_channels;
  bool depthwise;
};

struct Chain {
  int8_t* dst;
  const int8_t* src;
  const int8_t* addend;  // null without the add
  int8_t** add_para;
  int width;
  int height;
  int64_t src_stride;
  int64_t dst_stride;
  StageArgs stages[3];
  int count;
};

bool supported(const Chain& c) {
  if (c.width < 1 || c.height < 1) return false;
  for (int n = 0; n < c.count; ++n) {
    const StageArgs& s = c.stages[n];
    if (s.kernel < 1 || s.kernel > 3 || s.in_channels < 1 || s.out_channels < 1) return false;
    if (s.depthwise && !depthwise_groups_aligned(s.in_channels, s.out_channels)) return false;
  }
  return true;
}

// The transfer descriptors: the input rows' (min(I, 8) bytes a pixel,
// `line_pad` zero pixels around each row) and the addend rows' (min(O, 8)
// bytes, no padding, so that addend pixel x sits at slot x where the add run
// reads it).  Both read back min(O, 8) bytes of every output slot.  They are
// switched only when they differ.
class Descriptors {
 public:
  Descriptors(int in_channels, int out_channels, int line_pad)
      : in_lanes_(std::min(in_channels, 8)),
        out_lanes_(std::min(out_channels, 8)),
        line_pad_(line_pad) {}
  void for_input() { use(in_lanes_, line_pad_); }
  void for_addend() { use(out_lanes_, 0); }

 private:
  void use(int lanes, int pad) {
    if (lanes == lanes_ && pad == pad_) return;
    lanes_ = lanes;
    pad_ = pad;
    ai_data_channel_stride(lanes, 0, 1, 0, out_lanes_, 0, 1, 0, pad << 8);
  }
  int in_lanes_, out_lanes_, line_pad_;
  int lanes_ = -1, pad_ = -1;
};

// The stages of a supported chain, with each stage's lag: stage n computes
// its row i - lag[n] at step i.
struct Stages {
  Stage stages[3];
  int lag[3];
  int total_lag = 0;
};

Stages stages_of(const Chain& c) {
  Stages s;
  Stage* stages = s.stages;
  for (int n = 0; n < c.count; ++n) {
    const StageArgs& a = c.stages[n];
    const int pad = (a.kernel - 1) / 2;
    const StageForm form = a.depthwise     ? StageForm::depthwise
                           : a.kernel == 1 ? StageForm::tiles
                                           : StageForm::groups;
    stages[n] = Stage{a.para,
                      a.kernel,
                      pad,
                      form,
                      groups_of(a.in_channels),
                      groups_of(a.out_channels),
                      n == 0 ? padded_geometry(a.kernel, pad, c.width)
                             : unpadded_geometry(c.width)};
    s.total_lag += a.kernel / 2;
    s.lag[n] = s.total_lag;
  }
  return s;
}

// The first bank after the input region and each intermediate map's rings.
int64_t input_banks(const Chain& c, const Stages& s, int pack) {
  const int64_t in_groups = s.stages[0].in_groups;
  return c.stages[0].depthwise ? 3 * ((in_groups + pack - 1) / pack)
                               : TiledRings::banks(in_groups, pack);
}

// The banks the plan takes: the input region, the intermediate maps' rings
// and the add members' two lines.
int64_t banks_used(const Chain& c, const Stages& s) {
  const int pack = packing_factor(c.width);
  int64_t banks = input_banks(c, s, pack);
  for (int n = 0; n + 1 < c.count; ++n) banks += TiledRings::banks(s.stages[n].out_groups, pack);
  return banks + (c.addend != nullptr ? 2 : 0);
}

// The whole loop, or with `tail` set the calls of it whose effects outlast
// it, for the layer path (see fused_direct.h).
void run_chain(const Chain& c, const kvra::accel::FusedLayer* tail = nullptr) {
  if (!supported(c)) return;
  const int pack = packing_factor(c.width);
  const int64_t height = c.height;
  const Stages staged = stages_of(c);
  const Stage* stages = staged.stages;
  const int* lag = staged.lag;
  const int total_lag = staged.total_lag;

  // The input region: rings of three banks per pack of groups after a
  // depthwise first stage, the groups in threes before a convolution.
  const bool depthwise_first = c.stages[0].depthwise;
  const int64_t in_groups = stages[0].in_groups;
  const RowRings dw_input{stages[0].kernel == 1 ? 1 : 3, pack, height};
  const TiledRings tiled_input{0, pack, height};
  auto input_line = [&](int64_t g, int64_t row) {
    return depthwise_first ? dw_input.line(g, row) : tiled_input.line(g, row);
  };
  int64_t next_bank = input_banks(c, staged, pack);
  TiledRings between[2]{};
  for (int n = 0; n + 1 < c.count; ++n) {
    between[n] = TiledRings{next_bank, pack, height};
    next_bank = between[n].end_bank(stages[n].out_groups);
    if (c.width == 1) clear_slot_after_rows(between[n], stages[n].out_groups, c.width);
  }
  // The add members' two lines follow the last region, whatever the channel
  // counts of the regions before it.
  const int add_line = segment_line(next_bank, 0, 1);
  const int addend_line = segment_line(next_bank + 1, 0, 1);
  // The last rows of every intermediate map, as their runs leave them in the
  // rings (every slot of a ring holds one of them, or what it held before).
  const int64_t last_rows = std::max<int64_t>(0, height - 3);
  if (tail != nullptr) {
    ai_data_channel_stride(8, 0, 1, 0, std::min(c.stages[c.count - 1].out_channels, 8), 0, 1, 0,
                           0);
    for (int n = 0; n + 1 < c.count; ++n)
      for (int64_t row = last_rows; row < height; ++row)
        for (int64_t g = 0; g < stages[n].out_groups; ++g)
          ai_data_write_fast(between[n].line(g, row),
                             kvra::accel::fused_intermediate_row(*tail, n, row, g), c.width);
  }

  const Stage& last = stages[c.count - 1];
  Descriptors descriptors(c.stages[0].in_channels, c.stages[c.count - 1].out_channels,
                          stages[0].run.line_pad);
  descriptors.for_input();

  auto write_input_row = [&](int64_t i) {
    descriptors.for_input();
    for (int64_t j = 0; j < in_groups; ++j)
      ai_data_write_fast(input_line(j, i), row_block(c.src, c.src_stride, i, in_groups, j),
                         c.width);
  };
  const TiledRings& last_in = between[c.count - 2];
  auto last_line = [&](int64_t g, int64_t r) { return last_in.line(g, r); };
  auto last_stage_row = [&](int64_t row, int64_t og) {
    int8_t* out = row_block(c.dst, c.dst_stride, row, last.out_groups, og);
    if (c.addend == nullptr) {
      run_stage_row(last, row, og, kZeroLine, last_line);
      ai_data_read_fast(out, c.width);
      return;
    }
    // The stage's row goes to the add line; the add block then scales it,
    // adds the addend row and clamps.
    run_stage_row(last, row, og, add_line, last_line);
    ai_parameter_write_fast(c.add_para[0], 1);
    descriptors.for_addend();
    ai_data_write_fast(addend_line, row_block(c.addend, c.src_stride, row, last.out_groups, og),
                       c.width);
    ai_run_fast(kZeroLine, add_line, kZeroLine, addend_line, kZeroLine, c.width,
                run_mode(0, kTapsOne, false));
    ai_data_read_fast(out, c.width);
  };

  if (tail != nullptr) {
    // The input rings' last rows; a first stage whose runs start one slot
    // in (edge mode 3) is the only one to write accumulator position W,
    // which its last run leaves; then the last chain, after which every
    // other run's accumulator positions, output buffer slots, output line
    // and registers are rewritten.
    for (int64_t i = last_rows; i < height; ++i) write_input_row(i);
    if (stages[0].run.edge == 3) {
      const int64_t og = stages[0].out_groups - 1;
      run_stage_row(stages[0], height - 1, og, between[0].line(og, height - 1), input_line);
    }
    last_stage_row(height - 1, last.out_groups - 1);
    return;
  }

  for (int64_t i = 0; i < height + total_lag; ++i) {
    if (i < height) write_input_row(i);
    // Stage n's row i - lag[n] needs rows up to i - lag[n - 1] of its
    // input, which this step has just completed.  Rows outside the map are
    // not computed, so no run writes a ring slot that holds a live row.
    for (int n = 0; n + 1 < c.count; ++n) {
      const int64_t row = i - lag[n];
      if (row < 0 || row >= height) continue;
      auto in_line = [&](int64_t g, int64_t r) {
        return n == 0 ? input_line(g, r) : between[n - 1].line(g, r);
      };
      for (int64_t og = 0; og < stages[n].out_groups; ++og)
        run_stage_row(stages[n], row, og, between[n].line(og, row), in_line);
    }
    const int64_t row = i - total_lag;
    if (row < 0 || row >= height) continue;
    for (int64_t og = 0; og < last.out_groups; ++og) last_stage_row(row, og);
  }
}

// What the whole loop adds to the work counters: the one-pixel clears, the
// input rows, every stage's chains, the reads and the add members' addend
// rows and add runs.
kvra::WorkCounts chain_counts(const Chain& c) {
  const Stages s = stages_of(c);
  kvra::WorkCounts n;
  const auto h = static_cast<uint64_t>(c.height);
  const auto w = static_cast<uint64_t>(c.width);
  auto runs = [&](uint64_t count, uint64_t width) { n.add_runs(count, width); };
  auto writes = [&](uint64_t count, uint64_t bytes) { n.add_parameter_writes(count, bytes); };
  auto transfers = [&](uint64_t count, uint64_t bytes) { n.add_transfers(count, bytes); };
  if (c.width == 1)
    for (int k = 0; k + 1 < c.count; ++k)
      runs(static_cast<uint64_t>(s.stages[k].out_groups) * std::min<uint64_t>(3, h), 1);
  transfers(h * static_cast<uint64_t>(s.stages[0].in_groups),
            w * static_cast<uint64_t>(std::min(c.stages[0].in_channels, 8)));
  for (int k = 0; k < c.count; ++k) {
    const Stage& st = s.stages[k];
    const uint64_t rows = h * static_cast<uint64_t>(st.out_groups);
    const auto width = static_cast<uint64_t>(st.run.width);
    switch (st.form) {
      case StageForm::tiles: {
        const auto tiles = static_cast<uint64_t>((st.in_groups + 2) / 3);
        runs(rows * tiles, width);
        writes(rows * tiles, kvra::accel::parameter_write_bytes(3));
        break;
      }
      case StageForm::groups:
        runs(rows * static_cast<uint64_t>(st.in_groups), width);
        writes(rows * static_cast<uint64_t>(st.in_groups),
               kvra::accel::parameter_write_bytes(st.kernel));
        break;
      case StageForm::depthwise:
        runs(rows, width);
        writes(rows, kvra::accel::parameter_write_bytes(st.kernel));
        break;
    }
  }
  const uint64_t out_rows = h * static_cast<uint64_t>(s.stages[c.count - 1].out_groups);
  const uint64_t out_bytes =
      w * static_cast<uint64_t>(std::min(c.stages[c.count - 1].out_channels, 8));
  transfers(out_rows, out_bytes);
  if (c.addend != nullptr) {
    writes(out_rows, kvra::accel::parameter_write_bytes(1));
    transfers(out_rows, out_bytes);
    runs(out_rows, w);
  }
  return n;
}

// The fast engine's layer path (layers/direct/fused_direct.cpp) takes the
// call over when it may; it must leave the same state as the plain loop.
// It computes the map stage by stage and runs the loop's last steps only,
// which leave line memory, the accumulator, the output buffer and the
// registers as the whole loop does.
void run_fused(const Chain& c, const char* driver) {
  auto plain = [&] { run_chain(c); };
  if (!kvra::layer_path_allowed() || !supported(c)) {
    plain();
    return;
  }
  kvra::accel::FusedLayer f{c.dst, c.src, c.addend,
                            c.add_para != nullptr ? c.add_para[0] : nullptr,
                            c.width, c.height, c.src_stride, c.dst_stride, {}, c.count};
  for (int n = 0; n < c.count; ++n) {
    const StageArgs& a = c.stages[n];
    f.stages[n] = {a.para, a.kernel, a.in_channels, a.out_channels, a.depthwise};
  }
  if (banks_used(c, stages_of(c)) > kBanks || !kvra::accel::fused_direct_prepare(f)) {
    plain();
    return;
  }
  kvra::run_layer_path(driver, kvra::accel::fused_destination_of(f), plain, [&] {
    kvra::WorkCounts counts = kvra::work_counts;
    const kvra::accel::DeliveredExtra extra = kvra::accel::delivered_extra_now(f);
    run_chain(c, &f);
    kvra::accel::fused_direct_finish(f, extra);
    counts += chain_counts(c);
    kvra::work_counts = counts;
  });
}

}  // namespace

void zorv_depthwiseconv2d_conv2d(int8_t* dst, const int8_t* src, int* width, int* height,
                                 int8_t** para1, int kernel1, int in_channels, int8_t** para2,
                                 int kernel2, int mid_channels, int out_channels, int src_stride,
                                 int dst_stride) {
  const kvra::DriverCall call;  // results no one reads are left undone
  run_fused(Chain{dst, src, nullptr, nullptr, *width, *height, src_stride, dst_stride,
                  {{para1, kernel1, in_channels, mid_channels, true},
                   {para2, kernel2, mid_channels, out_channels, false}},
                  2},
            "zorv_depthwiseconv2d_conv2d");
}

void zorv_conv2d_depthwiseconv2d_conv2d(int8_t* dst, const int8_t* src, int* width, int* height,
                                        int8_t** para1, int kernel1, int in_channels,
                                        int8_t** para2, int kernel2, int mid1_channels,
                                        int8_t** para3, int kernel3, int mid2_channels,
                                        int out_channels, int src_stride, int dst_stride) {
  const kvra::DriverCall call;  // results no one reads are left undone
  run_fused(Chain{dst, src, nullptr, nullptr, *width, *height, src_stride, dst_stride,
                  {{para1, kernel1, in_channels, mid1_channels, false},
                   {para2, kernel2, mid1_channels, mid2_channels, true},
                   {para3, kernel3, mid2_channels, out_channels, false}},
                  3},
            "zorv_conv2d_depthwiseconv2d_conv2d");
}

void zorv_depthwiseconv2d_conv2d_add_clip(int8_t* dst, const int8_t* src, const int8_t* addend,
                                          int* width, int* height, int8_t** para1, int kernel1,
                                          int in_channels, int8_t** para2, int kernel2,
                                          int mid_channels, int8_t** add_para, int out_channels,
                                          int src_stride, int dst_stride) {
  const kvra::DriverCall call;  // results no one reads are left undone
  run_fused(Chain{dst, src, addend, add_para, *width, *height, src_stride, dst_stride,
                  {{para1, kernel1, in_channels, mid_channels, true},
                   {para2, kernel2, mid_channels, out_channels, false}},
                  2},
            "zorv_depthwiseconv2d_conv2d_add_clip");
}

void zorv_conv2d_depthwiseconv2d_conv2d_add_clip(
    int8_t* dst, const int8_t* src, const int8_t* addend, int* width, int* height,
    int8_t** para1, int kernel1, int in_channels, int8_t** para2, int kernel2, int mid1_channels,
    int8_t** para3, int kernel3, int mid2_channels, int8_t** add_para, int out_channels,
    int src_stride, int dst_stride) {
  const kvra::DriverCall call;  // results no one reads are left undone
  run_fused(Chain{dst, src, addend, add_para, *width, *height, src_stride, dst_stride,
                  {{para1, kernel1, in_channels, mid1_channels, false},
                   {para2, kernel2, mid1_channels, mid2_channels, true},
                   {para3, kernel3, mid2_channels, out_channels, false}},
                  3},
            "zorv_conv2d_depthwiseconv2d_conv2d_add_clip");
}
