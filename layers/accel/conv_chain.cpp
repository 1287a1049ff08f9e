// Fused convolution chains.  See conv_chain.h for the plan; the chains share
// the convolution driver's chain issuer (conv2d.h) and differ only in the
// lines its runs read and write.
#include "layers/accel/conv_chain.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>

#include "emu/counters.h"
#include "emu/deferred_runs.h"
#include "emu/kvra_emu.h"
#include "emu/layer_path.h"
#include "layers/accel/conv2d.h"
#include "layers/direct/fused_direct.h"

namespace {

using namespace kvra::accel;
using kvra::kZeroLine;

constexpr int kAddRunMode = 0x10;  // one tap of the add block, the addend stage adds

int64_t groups_of(int channels) { return (int64_t{channels} + 7) / 8; }

// A map held in line memory: channel group g keeps its last `depth` rows in
// the banks from base + depth * g.  Rows outside the map, and the groups a
// 1 x 1 tile names beyond the map's last, read as the zero line.
struct LineMap {
  int64_t base;
  int64_t depth;
  int64_t groups;
  int64_t rows;

  int line(int64_t group, int64_t row) const {
    if (group >= groups || row < 0 || row >= rows) return kZeroLine;
    return bank_line(base + depth * group + row % depth);
  }
};

// Banks of a chain map's region: three rows of every group, rounded up to
// whole 1 x 1 tiles of three groups.
int64_t region_banks(int channels) { return 9 * ((int64_t{channels} + 23) / 24); }

// How the chain's result leaves it.
enum class Finish {
  store,         // the last step's row is read back
  add_in_step,   // the last step's final block adds the addend row
  add_run,       // the last step's row goes through the add block's run
  x1_in_steps,   // steps 2 to 4 add x1 (zorv_conv2d_conv2dx3)
};

struct Step {
  int8_t** para;
  int kernel;
  int in_channels;
  int out_channels;
};

struct Chain {
  int8_t* dst;
  const int8_t* src;
  const int8_t* addend;
  int8_t** add_para;
  int width;
  int height;
  int src_stride;
  int dst_stride;
  std::array<Step, 4> steps;
  int step_count;
  Finish finish;
};

bool supported(const Chain& c) {
  if (c.width < 1 || c.height < 1) return false;
  for (int j = 0; j < c.step_count; ++j) {
    const Step& s = c.steps[j];
    if (s.kernel < 1 || s.kernel > 3 || s.in_channels < 1 || s.out_channels < 1) return false;
  }
  return true;
}

// The chain's maps in line memory: maps[0] the input, maps[j] the output of
// step j for every step but the last; `scratch` the first scratch bank.
struct ChainPlan {
  std::array<LineMap, 4> maps;
  int64_t scratch;
};

ChainPlan plan_chain(const Chain& c) {
  ChainPlan p{};
  const int64_t rows = c.height;
  if (c.finish == Finish::x1_in_steps) {
    // x1 is read as addend up to three rows after it was made, so it keeps
    // six rows; the input region needs no room for 1 x 1 tiles here.
    const int64_t gin = groups_of(c.steps[0].in_channels);
    const int64_t gm = groups_of(c.steps[0].out_channels);
    p.maps[0] = {0, 3, gin, rows};
    p.maps[1] = {3 * gin, 6, gm, rows};
    p.maps[2] = {3 * gin + 6 * gm, 3, gm, rows};
    p.maps[3] = {3 * gin + 9 * gm, 3, gm, rows};
    p.scratch = 3 * gin + 12 * gm;
    return p;
  }
  int64_t base = 0;
  for (int j = 0; j < c.step_count; ++j) {
    const int channels = c.steps[j].in_channels;
    p.maps[j] = {base, 3, groups_of(channels), rows};
    base += region_banks(channels);
  }
  p.scratch = base;
  return p;
}

bool has_nine_taps(const Chain& c) {
  for (int j = 0; j < c.step_count; ++j)
    if (c.steps[j].kernel == 3) return true;
  return false;
}

// A nine-tap run over a one-pixel row leaves out the taps left of pixel 0
// but not those right of it (the run engine drops them only at x = W - 1
// when W > 1), so a 3 x 3 step would read slot 1 of its lines, which no row
// write or W-wide run ever touches.  Those slots are cleared once, with
// pixel-less writes of one zero pad slot on each side, so that they read as
// the zero padding they stand for.
void clear_slot_one_of_regions(const Chain& c, const ChainPlan& p) {
  if (c.width != 1 || !has_nine_taps(c)) return;
  ai_padding_mode(1 << 8);
  // Banks beyond the line memory are reported by the rows' writes already.
  for (int64_t bank = 0; bank < std::min<int64_t>(p.scratch, kBanks); ++bank)
    ai_data_write_fast(bank_line(bank) + 1, c.src, 0);
  ai_padding_mode(0);
}

const int8_t* addend_row(const Chain& c, int64_t row, int64_t og, int64_t out_groups) {
  return row_block(c.addend, c.src_stride, row, out_groups, og);
}

// The whole loop, or with `tail` set the calls of it whose effects outlast
// it, for the layer path (see fused_direct.h).
void run_chain(const Chain& c, const kvra::accel::FusedLayer* tail = nullptr) {
  if (!supported(c)) return;
  const Step& first = c.steps[0];
  const Step& final_step = c.steps[c.step_count - 1];
  const int in_lanes = std::min(first.in_channels, 8);
  const int out_lanes = std::min(final_step.out_channels, 8);
  ai_data_channel_stride(in_lanes, 0, 1, 0, out_lanes, 0, 1, 0, 0);

  const ChainPlan plan = plan_chain(c);
  clear_slot_one_of_regions(c, plan);
  const int64_t out_groups = groups_of(final_step.out_channels);
  const int scratch0 = bank_line(plan.scratch);
  const int scratch1 = bank_line(plan.scratch + 1);

  int64_t lead_total = 0;
  for (int j = 0; j < c.step_count; ++j) lead_total += c.steps[j].kernel / 2;

  const LineMap& input = plan.maps[0];
  auto write_input_row = [&](int64_t i) {
    for (int64_t g = 0; g < input.groups; ++g)
      ai_data_write_fast(input.line(g, i), row_block(c.src, c.src_stride, i, input.groups, g),
                         c.width);
  };
  // Output group og's chain of step j for its row `row`, `newest` the
  // newest row of its input, with the last step's addend, add run and read.
  auto step_row = [&](int j, int64_t row, int64_t newest, int64_t og) {
    const Step& s = c.steps[j];
    const bool last = j == c.step_count - 1;
    const LineMap& in = plan.maps[j];
    const ChainForm form{s.kernel, in.groups, c.width, 0, s.para};
    ChainEnds ends;
    if (!last) ends.out_line = plan.maps[j + 1].line(og, row);
    if (c.finish == Finish::x1_in_steps && j > 0) ends.add_line = plan.maps[1].line(og, row);
    if (last && c.finish == Finish::add_in_step) {
      ai_data_write_fast(scratch0, addend_row(c, row, og, out_groups), c.width);
      ends.add_line = scratch0;
    }
    if (last && c.finish == Finish::add_run) ends.out_line = scratch1;
    issue_chain_over(form, [&](int64_t g, int64_t r) { return in.line(g, r); }, newest, og,
                     ends);
    if (!last) return;
    if (c.finish == Finish::add_run) {
      ai_parameter_write_fast(c.add_para[0], 1);
      ai_data_write_fast(scratch0, addend_row(c, row, og, out_groups), c.width);
      ai_run_fast(kZeroLine, scratch1, kZeroLine, scratch0, kZeroLine, c.width, kAddRunMode);
    }
    ai_data_read_fast(row_block(c.dst, c.dst_stride, row, out_groups, og), c.width);
  };

  if (tail != nullptr) {
    // The last rows of every map as the loop leaves them in its lines (the
    // intermediate ones from the layer path's maps, which hold what the runs
    // write there: every run is W wide at edge mode 0), then the last
    // chain, after which every other run's accumulator positions, output
    // buffer slots, output line and registers are rewritten.
    const int64_t last_rows = std::max<int64_t>(0, c.height - 3);
    ai_data_channel_stride(8, 0, 1, 0, out_lanes, 0, 1, 0, 0);
    for (int j = 0; j + 1 < c.step_count; ++j)
      for (int64_t row = last_rows; row < c.height; ++row)
        for (int64_t g = 0; g < plan.maps[j + 1].groups; ++g)
          ai_data_write_fast(plan.maps[j + 1].line(g, row),
                             kvra::accel::fused_intermediate_row(*tail, j, row, g), c.width);
    ai_data_channel_stride(in_lanes, 0, 1, 0, out_lanes, 0, 1, 0, 0);
    for (int64_t i = last_rows; i < c.height; ++i) write_input_row(i);
    const int last_step = c.step_count - 1;
    const int64_t row = c.height - 1;
    step_row(last_step, row, row + c.steps[last_step].kernel / 2, out_groups - 1);
    return;
  }

  for (int64_t i = 0; i < c.height + lead_total; ++i) {
    if (i < c.height) write_input_row(i);
    // Step j computes its row i - lead_j from rows up to i - lead_(j-1) of
    // its input.  Rows outside the map are never computed: the next step
    // reads them as the zero line.
    int64_t lead = 0;
    for (int j = 0; j < c.step_count; ++j) {
      const Step& s = c.steps[j];
      const int64_t newest = i - lead;
      lead += s.kernel / 2;
      const int64_t row = i - lead;
      if (row < 0 || row >= c.height) continue;
      for (int64_t og = 0; og < groups_of(s.out_channels); ++og) step_row(j, row, newest, og);
    }
  }
}

// What the whole loop adds to the work counters: the one-pixel clears, the
// input rows, every step's chains, the add runs with their addend rows and
// the reads.
kvra::WorkCounts chain_counts(const Chain& c) {
  using kvra::accel::parameter_write_bytes;
  const ChainPlan plan = plan_chain(c);
  kvra::WorkCounts n;
  const auto h = static_cast<uint64_t>(c.height);
  const auto w = static_cast<uint64_t>(c.width);
  const auto in_lanes = static_cast<uint64_t>(std::min(c.steps[0].in_channels, 8));
  const Step& final_step = c.steps[c.step_count - 1];
  const auto out_lanes = static_cast<uint64_t>(std::min(final_step.out_channels, 8));
  auto runs = [&](uint64_t count) { n.add_runs(count, w); };
  auto writes = [&](uint64_t count, uint64_t bytes) { n.add_parameter_writes(count, bytes); };
  auto transfers = [&](uint64_t count, uint64_t bytes) { n.add_transfers(count, bytes); };
  if (c.width == 1 && has_nine_taps(c))
    transfers(static_cast<uint64_t>(std::min<int64_t>(plan.scratch, kBanks)), 0);
  transfers(h * static_cast<uint64_t>(plan.maps[0].groups), w * in_lanes);
  for (int j = 0; j < c.step_count; ++j) {
    const Step& s = c.steps[j];
    const int64_t in_groups = groups_of(s.in_channels);
    const uint64_t chains = h * static_cast<uint64_t>(groups_of(s.out_channels));
    const auto per_chain =
        static_cast<uint64_t>(s.kernel == 1 ? (in_groups + 2) / 3 : in_groups);
    runs(chains * per_chain);
    writes(chains * per_chain, parameter_write_bytes(s.kernel == 1 ? 3 : s.kernel));
  }
  const uint64_t out_rows = h * static_cast<uint64_t>(groups_of(final_step.out_channels));
  if (c.finish == Finish::add_run) {
    writes(out_rows, parameter_write_bytes(1));
    transfers(out_rows, w * in_lanes);
    runs(out_rows);
  }
  transfers(out_rows, w * out_lanes);
  return n;
}

// The fast engine's layer path (layers/direct/fused_direct.cpp) takes the
// chains that store their row or add it through the add block's run over
// when it may; it must leave the same state as the plain loop.  It computes
// the map step by step and runs the loop's last steps only, which leave
// line memory, the accumulator, the output buffer and the registers as the
// whole loop does.
void run_fused(const Chain& c, const char* driver) {
  auto plain = [&] { run_chain(c); };
  const bool form = c.finish == Finish::store || c.finish == Finish::add_run;
  if (!kvra::layer_path_allowed() || !supported(c) || !form || c.step_count > 3) {
    plain();
    return;
  }
  const Step& final_step = c.steps[c.step_count - 1];
  const bool add = c.finish == Finish::add_run;
  // The addend enters through the input rows' descriptor: its pixels are of
  // the output's size only when both have as many lanes.
  if (add && (c.addend == nullptr || c.add_para == nullptr ||
              std::min(c.steps[0].in_channels, 8) != std::min(final_step.out_channels, 8))) {
    plain();
    return;
  }
  kvra::accel::FusedLayer f{c.dst,   c.src,    add ? c.addend : nullptr,
                            add ? c.add_para[0] : nullptr,
                            c.width, c.height, c.src_stride, c.dst_stride, {}, c.step_count};
  for (int j = 0; j < c.step_count; ++j) {
    const Step& s = c.steps[j];
    f.stages[j] = {s.para, s.kernel, s.in_channels, s.out_channels, false};
  }
  if (plan_chain(c).scratch + 2 > kBanks || !kvra::accel::fused_direct_prepare(f)) {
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

// The call's maps and sizes, with its steps in order.
Chain chain_of(int8_t* dst, const int8_t* src, const int8_t* addend, int8_t** add_para,
               const int* width, const int* height, int src_stride, int dst_stride,
               Finish finish, std::initializer_list<Step> steps) {
  Chain c{dst, src, addend, add_para, *width, *height, src_stride, dst_stride, {}, 0, finish};
  for (const Step& s : steps) c.steps[c.step_count++] = s;
  return c;
}

}  // namespace

void zorv_conv2dx2(int8_t* dst, const int8_t* src, int* width, int* height, int8_t** para1,
                   int kernel1, int8_t** para2, int kernel2, int in_channels, int mid_channels,
                   int out_channels, int src_stride, int dst_stride) {
  const kvra::DriverCall call;  // results no one reads are left undone
  run_fused(chain_of(dst, src, nullptr, nullptr, width, height, src_stride, dst_stride,
                     Finish::store,
                     {{para1, kernel1, in_channels, mid_channels},
                      {para2, kernel2, mid_channels, out_channels}}),
            "zorv_conv2dx2");
}

void zorv_conv2dx2_add(int8_t* dst, const int8_t* src, const int8_t* addend, int* width,
                       int* height, int8_t** para1, int kernel1, int8_t** para2, int kernel2,
                       int in_channels, int mid_channels, int out_channels, int src_stride,
                       int dst_stride) {
  const kvra::DriverCall call;  // results no one reads are left undone
  run_fused(chain_of(dst, src, addend, nullptr, width, height, src_stride, dst_stride,
                     Finish::add_in_step,
                     {{para1, kernel1, in_channels, mid_channels},
                      {para2, kernel2, mid_channels, out_channels}}),
            "zorv_conv2dx2_add");
}

void zorv_conv2dx3(int8_t* dst, const int8_t* src, int* width, int* height, int8_t** para1,
                   int kernel1, int in_channels, int8_t** para2, int kernel2, int mid1_channels,
                   int8_t** para3, int kernel3, int mid2_channels, int out_channels,
                   int src_stride, int dst_stride) {
  const kvra::DriverCall call;  // results no one reads are left undone
  run_fused(chain_of(dst, src, nullptr, nullptr, width, height, src_stride, dst_stride,
                     Finish::store,
                     {{para1, kernel1, in_channels, mid1_channels},
                      {para2, kernel2, mid1_channels, mid2_channels},
                      {para3, kernel3, mid2_channels, out_channels}}),
            "zorv_conv2dx3");
}

void zorv_conv2dx3_add(int8_t* dst, const int8_t* src, const int8_t* addend, int* width,
                       int* height, int8_t** para1, int kernel1, int in_channels,
                       int8_t** para2, int kernel2, int mid1_channels, int8_t** para3,
                       int kernel3, int mid2_channels, int out_channels, int src_stride,
                       int dst_stride) {
  const kvra::DriverCall call;  // results no one reads are left undone
  run_fused(chain_of(dst, src, addend, nullptr, width, height, src_stride, dst_stride,
                     Finish::add_in_step,
                     {{para1, kernel1, in_channels, mid1_channels},
                      {para2, kernel2, mid1_channels, mid2_channels},
                      {para3, kernel3, mid2_channels, out_channels}}),
            "zorv_conv2dx3_add");
}

void zorv_conv2d_add_clip(int8_t* dst, const int8_t* src, const int8_t* addend, int* width,
                          int* height, int8_t** para, int8_t** add_para, int kernel,
                          int in_channels, int out_channels, int /*unused1*/, int /*unused2*/,
                          int src_stride, int dst_stride) {
  const kvra::DriverCall call;  // results no one reads are left undone
  run_fused(chain_of(dst, src, addend, add_para, width, height, src_stride, dst_stride,
                     Finish::add_run, {{para, kernel, in_channels, out_channels}}),
            "zorv_conv2d_add_clip");
}

void zorv_conv2dx2_add_clip(int8_t* dst, const int8_t* src, const int8_t* addend, int* width,
                            int* height, int8_t** para1, int kernel1, int in_channels,
                            int8_t** para2, int kernel2, int mid_channels, int8_t** add_para,
                            int out_channels, int src_stride, int dst_stride) {
  const kvra::DriverCall call;  // results no one reads are left undone
  run_fused(chain_of(dst, src, addend, add_para, width, height, src_stride, dst_stride,
                     Finish::add_run,
                     {{para1, kernel1, in_channels, mid_channels},
                      {para2, kernel2, mid_channels, out_channels}}),
            "zorv_conv2dx2_add_clip");
}

void zorv_conv2dx3_add_clip(int8_t* dst, const int8_t* src, const int8_t* addend, int* width,
                            int* height, int8_t** para1, int kernel1, int in_channels,
                            int8_t** para2, int kernel2, int mid1_channels, int8_t** para3,
                            int kernel3, int mid2_channels, int8_t** add_para, int out_channels,
                            int src_stride, int dst_stride) {
  const kvra::DriverCall call;  // results no one reads are left undone
  run_fused(chain_of(dst, src, addend, add_para, width, height, src_stride, dst_stride,
                     Finish::add_run,
                     {{para1, kernel1, in_channels, mid1_channels},
                      {para2, kernel2, mid1_channels, mid2_channels},
                      {para3, kernel3, mid2_channels, out_channels}}),
            "zorv_conv2dx3_add_clip");
}

void zorv_conv2d_conv2dx3(int8_t* dst, const int8_t* src, int* width, int* height,
                          int8_t** para1, int kernel1, int8_t** para2, int kernel2,
                          int8_t** para3, int kernel3, int8_t** para4, int kernel4,
                          int in_channels, int mid_channels, int src_stride, int dst_stride) {
  const kvra::DriverCall call;  // results no one reads are left undone
  run_fused(chain_of(dst, src, nullptr, nullptr, width, height, src_stride, dst_stride,
                     Finish::x1_in_steps,
                     {{para1, kernel1, in_channels, mid_channels},
                      {para2, kernel2, mid_channels, mid_channels},
                      {para3, kernel3, mid_channels, mid_channels},
                      {para4, kernel4, mid_channels, mid_channels}}),
            "zorv_conv2d_conv2dx3");
}

void zorv_conv2d_add(int8_t* dst, const int8_t* src, const int8_t* addend, int* width,
                     int* height, int8_t** para, int kernel, int in_channels, int out_channels,
                     int step, int pad, int src_stride, int dst_stride) {
  LayerPlan plan;
  if (!set_up_layer(plan, dst, src, width, height, para, kernel, in_channels, out_channels, step,
                    pad, src_stride, dst_stride))
    return;
  if (kernel != 1 && kernel != 2 && kernel != 3 && kernel != 5) return;
  if (!fits_descriptors(plan)) return;
  plan.pack = 1;  // one line per bank
  const RowRings rings = rings_of(plan);
  const int addend_line = bank_line(banks_of_input(plan));
  const ChainEnds ends{addend_line, kZeroLine, 0};
  stream_layer(plan, rings, [&](int64_t row, int64_t newest, bool padding) {
    // The addend has the output's rows only.
    if (row < 0 || row >= plan.out_height) return;
    for (int64_t og = 0; og < plan.out_groups; ++og) {
      write_addend_row(plan, addend_line, addend, row, og);
      issue_chain(plan, rings, newest, padding, og, ends);
      read_output_row(plan, row, og);
    }
  });
}
