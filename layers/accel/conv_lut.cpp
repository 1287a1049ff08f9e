// Convolutions with a table activation.  See conv_lut.h; the convolution's
// plan, row stream and chains are the convolution driver's (conv2d.h).
#include "layers/accel/conv_lut.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>

#include "emu/counters.h"
#include "emu/deferred_runs.h"
#include "emu/kvra_emu.h"
#include "emu/layer_path.h"
#include "layers/accel/conv2d.h"
#include "layers/direct/conv2d_direct.h"
#include "layers/direct/conv_lut_direct.h"

namespace {

using namespace kvra::accel;
using kvra::kMinLine;
using kvra::kZeroLine;

constexpr int kTableStage = 0x1000;
constexpr int kAddRunMode = 0x10;
constexpr int kPadWithMinimum = 4;  // Data_mode: pad slots hold -128

bool table_kernel(int kernel) { return kernel == 1 || kernel == 2 || kernel == 3 || kernel == 5; }

int data_mode_for_pad(int pad) { return static_cast<int>(static_cast<uint32_t>(pad) << 8); }

// The common set-up: sizes, descriptors, the plan without segments, the table.
bool set_up_table_layer(LayerPlan& plan, int8_t* dst, const int8_t* src, int* width, int* height,
                        int8_t** para, int8_t** lut, int kernel, int in_channels,
                        int out_channels, int step, int pad, int src_stride, int dst_stride) {
  if (!set_up_layer(plan, dst, src, width, height, para, kernel, in_channels, out_channels, step,
                    pad, src_stride, dst_stride))
    return false;
  plan.pack = 1;
  ai_lut_write(*lut);
  return table_kernel(kernel) && fits_descriptors(plan);
}

// -------------------------------------------------------------------------
// Max pooling of the table's rows.

// One 3 x 3 maximum run of a 5 x 5 window: its rows end `back` rows above
// the window's last, its columns start `shift` pixels right.
struct PoolPiece {
  int back;
  int shift;
};
constexpr std::array<PoolPiece, 4> kPool5Pieces = {{{2, 0}, {2, 2}, {0, 0}, {0, 2}}};

// Built-in identity weights, maximum over the taps, then the maximum with
// the addend line.
constexpr int kMaxOneTap = 0x211;
constexpr int kMaxFourTaps = 0x20221;
constexpr int kMaxNineTaps = 0x30231;

class TablePool {
 public:
  TablePool(const LayerPlan& conv, int pool, int pool_step, int pool_pad, int out_w, int out_h)
      : conv_(conv), pooled_(conv), pool_(pool), step_(pool_step), pad_(pool_pad) {
    pooled_.out_width = out_w;
    pooled_.out_height = out_h;
    ring_base_ = ring_depth(conv.kernel) * conv.in_groups;
    scratch_ = ring_base_ + conv.out_groups * pool;
    run_width_ = static_cast<int>(std::min<int64_t>(
        INT_MAX, int64_t{conv.out_width} + 2 * int64_t{pool_pad} + (pool == 1 ? 0 : pool == 2 ? 1 : 2)));
  }

  // Line of convolution row m of group og, as the pooling runs read it:
  // pool_pad slots of -128 come first, so slot j is column j - pool_pad.
  int row_line(int64_t og, int64_t m) const {
    if (m < 0 || m >= conv_.out_height) return kMinLine;
    return slot_line(row_bank(og, m), 0);
  }

  // The left padding of every ring line, once: no later write reaches it.
  // Banks beyond the line memory are reported by the rows' writes already.
  void pad_ring_lines() const {
    if (pad_ == 0) return;
    ai_padding_mode(kPadWithMinimum | (pad_ << 8));
    for (int64_t b = ring_base_; b < std::min<int64_t>(scratch_, kBanks); ++b)
      ai_data_write_fast(bank_line(b), conv_.src, 0);
    ai_padding_mode(data_mode_for_pad(conv_.pad));
  }

  void convolve_row(const RowRings& rings, int64_t m, int64_t newest, bool padding) const {
    for (int64_t og = 0; og < conv_.out_groups; ++og)
      convolve_group_row(rings, m, newest, padding, og);
  }

  // Output group og's chain of convolution row m into its ring line, and
  // the padding after it.
  void convolve_group_row(const RowRings& rings, int64_t m, int64_t newest, bool padding,
                          int64_t og) const {
    issue_chain(conv_, rings, newest, padding, og,
                ChainEnds{kZeroLine, row_slot(og, m), kTableStage});
    pad_after_row(og, m);
  }

  // The chain also writes the k - 1 positions after the row; they and
  // the right padding must read as -128.  Two slots at least, so that
  // even a window wider than the padded row meets -128 only.
  void pad_after_row(int64_t og, int64_t m) const {
    ai_padding_mode(kPadWithMinimum | (std::max(pad_, 2) << 8));
    ai_data_write_fast(slot_line(row_bank(og, m), int64_t{pad_} + conv_.out_width), conv_.src, 0);
    ai_padding_mode(data_mode_for_pad(conv_.pad));
  }

  // Where the chain of convolution row m of group og puts its row.
  int row_slot(int64_t og, int64_t m) const { return slot_line(row_bank(og, m), pad_); }

  // The banks the plan takes.
  int64_t banks() const { return scratch_ + (pool_ == 5 ? 2 : 0); }
  int run_width() const { return run_width_; }
  int64_t last_pooled_window_end() const { return window_end(pooled_.out_height - 1); }

  // Output group og's runs of pooled row q and its read.
  void pool_group_row(int64_t q, int64_t og) const {
    const int64_t last = window_end(q);
    const auto line = [&](int64_t m) { return row_line(og, m); };
    switch (pool_) {
      case 1:
        ai_run_fast(line(last), line(last), line(last), kMinLine, kZeroLine, run_width_,
                    kMaxOneTap);
        break;
      case 2:
        ai_run_fast(line(last - 1), line(last - 1), line(last), kMinLine, kZeroLine, run_width_,
                    kMaxFourTaps);
        break;
      case 3:
        ai_run_fast(line(last - 2), line(last - 1), line(last), kMinLine, kZeroLine, run_width_,
                    kMaxNineTaps);
        break;
      default: pool_5(line, last); break;
    }
    read_output_row(pooled_, q, og);
  }

  // Pools every output row whose window ends at convolution row `done` or
  // above it.  The pooled row q covers rows q * s - pool_pad to
  // q * s - pool_pad + pool - 1 and is due when the last of them is in:
  // picking rows by m mod s = s - 1 and q = (m - (pool - 1 - pool_pad)) / s
  // instead would pool the wrong rows unless s divides pool - pool_pad, and
  // the windows reaching into the bottom padding come after the last row.
  void pool_rows_up_to(int64_t done) {
    while (next_ < pooled_.out_height && window_end(next_) <= done) pool_row(next_++);
  }

 private:
  int64_t window_end(int64_t q) const { return q * step_ - pad_ + pool_ - 1; }
  int64_t row_bank(int64_t og, int64_t m) const { return ring_base_ + og * pool_ + m % pool_; }

  // Slot `slot` of bank `bank`, pinned like segment_line's indices.
  static int slot_line(int64_t bank, int64_t slot) {
    return static_cast<int>(
        std::clamp<int64_t>(int64_t{kBankSlots} * bank + slot, INT_MIN, INT_MAX));
  }

  void pool_row(int64_t q) const {
    for (int64_t og = 0; og < conv_.out_groups; ++og) pool_group_row(q, og);
  }

  // Four 3 x 3 maxima; each later piece takes the running maximum, which the
  // previous one left in a scratch bank, as its addend.
  template <class LineOf>
  void pool_5(LineOf line, int64_t last) const {
    int addend = kMinLine;
    for (std::size_t k = 0; k < kPool5Pieces.size(); ++k) {
      const PoolPiece& p = kPool5Pieces[k];
      const int64_t end = last - p.back;
      const int out = k + 1 == kPool5Pieces.size() ? kZeroLine : bank_line(scratch_ + k % 2);
      ai_run_fast(shifted(line(end - 2), p.shift), shifted(line(end - 1), p.shift),
                  shifted(line(end), p.shift), addend, out, run_width_, kMaxNineTaps);
      addend = out;
    }
  }

  const LayerPlan& conv_;
  LayerPlan pooled_;
  int pool_, step_, pad_;
  int64_t ring_base_ = 0, scratch_ = 0;
  int run_width_ = 0;
  int64_t next_ = 0;
};

int64_t pooled_extent(int64_t n, int pool, int pool_step, int pool_pad) {
  if (pool_step < 1) return 0;
  return std::clamp<int64_t>((n + 2 * int64_t{pool_pad} - pool) / pool_step + 1, INT_MIN, INT_MAX);
}

// The calls of a table convolution's stream (stream_layer, the chains of
// rows outside the map skipped) whose effects outlast it: the last rows
// streamed into every line, and at_row(row, newest, padding) for the last
// row of the map at its step, after the rows it reads and before those it
// does not (as stream_layer_tail does for the last step).  Kernels 1 and 3.
template <class AtRow>
void stream_to_last_row(const LayerPlan& plan, const RowRings& rings, AtRow at_row) {
  if (plan.kernel == 1) {
    stream_layer_tail(plan, rings, at_row);
    return;
  }
  const int64_t last_row = plan.out_height - 1;
  const int64_t i_last = last_row * plan.step + plan.kernel - 1;
  const int64_t end = last_step(plan.kernel, plan.in_height, plan.pad);
  const int64_t depth = rings.depth;
  const int64_t first_row =
      std::max<int64_t>(0, std::min(plan.in_height - depth, i_last - plan.pad - (depth - 1)));
  for (int64_t i = first_row + plan.pad; i <= end; ++i) {
    const int64_t r = i - plan.pad;
    if (r >= 0 && r < plan.in_height)
      for (int64_t j = 0; j < plan.in_groups; ++j)
        ai_data_write_fast(rings.line(j, r),
                           row_block(plan.src, plan.src_stride, r, plan.in_groups, j),
                           plan.in_width);
    if (i == i_last) at_row(last_row, r, false);
  }
}

}  // namespace

void zorv_conv2d_lut(int8_t* dst, const int8_t* src, int* width, int* height, int8_t** para,
                     int8_t** lut, int kernel, int in_channels, int out_channels, int step,
                     int pad, int src_stride, int dst_stride) {
  const kvra::DriverCall call;  // results no one reads are left undone
  LayerPlan plan;
  if (!set_up_table_layer(plan, dst, src, width, height, para, lut, kernel, in_channels,
                          out_channels, step, pad, src_stride, dst_stride))
    return;
  const RowRings rings = rings_of(plan);
  // The zero line as addend, so that the final block's add_mult adds
  // nothing (a scratch bank would add what an earlier row left in it); the
  // row stays in the output buffer, so no run needs an output line.
  const ChainEnds ends{kZeroLine, kZeroLine, kTableStage};
  auto plain = [&] {
    stream_layer(plan, rings, [&](int64_t row, int64_t newest, bool padding) {
      if (row < 0 || row >= plan.out_height) return;
      for (int64_t og = 0; og < plan.out_groups; ++og) {
        issue_chain(plan, rings, newest, padding, og, ends);
        read_output_row(plan, row, og);
      }
    });
  };
  // The fast engine's layer path (layers/direct/conv_lut_direct.cpp) takes
  // over here when it may; it must leave the same state as the plain driver.
  // Its stream is zorv_conv2d's without the chains of rows outside the map:
  // the tail streams in the last rows of every line with the chain of the
  // last row of the map at its step, after the rows it reads and before
  // those it does not (as stream_layer_tail does for the last step).
  int bound = 0;
  if (!kvra::layer_path_allowed() || !direct_conv_lut_takes(plan, *lut, &bound)) {
    plain();
    return;
  }
  auto last_chain_at = [&](int64_t row, int64_t newest, bool padding) {
    const int64_t og = plan.out_groups - 1;
    issue_chain(plan, rings, newest, padding, og, ends);
    read_output_row(plan, row, og);
  };
  kvra::run_layer_path("zorv_conv2d_lut", destination_of(plan), plain, [&] {
    kvra::WorkCounts counts = kvra::work_counts;
    direct_conv_lut(plan, rings, bound);
    stream_to_last_row(plan, rings, last_chain_at);
    counts += conv_lut_counts(plan);
    kvra::work_counts = counts;
  });
}

void zorv_conv2d_lut_add(int8_t* dst, const int8_t* src, const int8_t* addend, int* width,
                         int* height, int8_t** para, int8_t** lut, int8_t** add_para, int kernel,
                         int in_channels, int out_channels, int step, int pad, int src_stride,
                         int dst_stride) {
  LayerPlan plan;
  if (!set_up_table_layer(plan, dst, src, width, height, para, lut, kernel, in_channels,
                          out_channels, step, pad, src_stride, dst_stride))
    return;
  const RowRings rings = rings_of(plan);
  const int64_t first_scratch = banks_of_input(plan);
  const int addend_line = bank_line(first_scratch);
  const int table_line = bank_line(first_scratch + 1);
  const ChainEnds ends{kZeroLine, table_line, kTableStage};
  // The add run covers every slot the read keeps: output pixel x sits in
  // slot x * s, so beyond W' + 2p for a stride above 1.
  const int add_width = static_cast<int>(std::clamp<int64_t>(
      std::max<int64_t>(int64_t{plan.out_width} + 2 * int64_t{pad},
                        (int64_t{plan.out_width} - 1) * step + 1),
      INT_MIN, INT_MAX));
  stream_layer(plan, rings, [&](int64_t row, int64_t newest, bool padding) {
    if (row < 0 || row >= plan.out_height) return;
    for (int64_t og = 0; og < plan.out_groups; ++og) {
      issue_chain(plan, rings, newest, padding, og, ends);
      ai_parameter_write_fast(add_para[0], 1);
      write_addend_row(plan, addend_line, addend, row, og);
      ai_run_fast(kZeroLine, table_line, kZeroLine, addend_line, kZeroLine, add_width,
                  kAddRunMode);
      read_output_row(plan, row, og);
    }
  });
}

void zorv_conv2d_lut_maxpool2d(int8_t* dst, const int8_t* src, int* width, int* height,
                               int8_t** para, int8_t** lut, int kernel, int pad, int pool,
                               int pool_step, int pool_pad, int in_channels, int out_channels,
                               int src_stride, int dst_stride) {
  const kvra::DriverCall call;  // results no one reads are left undone
  // The convolution at stride 1; then the pooled size replaces its size and
  // the read keeps every pool_step-th pooled pixel.
  LayerPlan plan;
  if (!set_up_layer(plan, dst, src, width, height, para, kernel, in_channels, out_channels, 1,
                    pad, src_stride, dst_stride))
    return;
  plan.pack = 1;
  const int64_t out_w = pooled_extent(plan.out_width, pool, pool_step, pool_pad);
  const int64_t out_h = pooled_extent(plan.out_height, pool, pool_step, pool_pad);
  *width = static_cast<int>(out_w);
  *height = static_cast<int>(out_h);
  ai_data_channel_stride(plan.in_lanes, 0, 1, 0, plan.out_lanes, 0, pool_step, 0,
                         data_mode_for_pad(pad));
  ai_lut_write(*lut);
  const bool pool_supported = (pool == 1 || pool == 2 || pool == 3 || pool == 5) &&
                              pool_step >= 1 && pool_step <= kMaxStep && pool_pad >= 0 &&
                              pool_pad <= kMaxPad;
  if (!table_kernel(kernel) || !pool_supported || !fits_descriptors(plan)) return;

  const RowRings rings = rings_of(plan);
  auto plain = [&] {
    TablePool pooling(plan, pool, pool_step, pool_pad, static_cast<int>(out_w),
                      static_cast<int>(out_h));
    pooling.pad_ring_lines();
    stream_layer(plan, rings, [&](int64_t m, int64_t newest, bool padding) {
      if (m < 0 || m >= plan.out_height) return;
      pooling.convolve_row(rings, m, newest, padding);
      pooling.pool_rows_up_to(m);
    });
    // The windows that reach into the bottom padding.
    pooling.pool_rows_up_to(INT64_MAX);
  };
  // The fast engine's layer path (layers/direct/conv_lut_direct.cpp) takes
  // over here when it may; it must leave the same state as the plain driver.
  const TablePooling pooled{pool, pool_step, out_w, out_h};
  const TablePool shape(plan, pool, pool_step, pool_pad, static_cast<int>(out_w),
                        static_cast<int>(out_h));
  int bound = 0;
  if (!kvra::layer_path_allowed() || pool_pad != 0 || shape.banks() > kBanks ||
      !direct_conv_lut_pool_takes(plan, pooled, &bound)) {
    plain();
    return;
  }
  kvra::run_layer_path("zorv_conv2d_lut_maxpool2d", conv_lut_pool_destination(plan, pooled),
                       plain, [&] {
    kvra::WorkCounts counts = kvra::work_counts;
    direct_conv_lut_pool(plan, rings, bound, pooled);
    // Then the calls whose effects outlast the driver, in the plain order:
    // every ring line's rows as they stand when the last pooled row is
    // pooled, that row's runs for the last group (after which no other
    // pooling run's accumulator positions, output buffer or discard line
    // slots show), and the convolution's last row, its last group's chain
    // itself (which alone writes the positions its edge mode reaches) at
    // the step its stream gives it, before or after the pooling as the
    // plain stream has it.  The ring lines' rows come from the scratch map,
    // which holds the bytes the chains write there.
    const int64_t og_last = plan.out_groups - 1;
    const int64_t h1 = plan.out_height;
    const int64_t pooled_at = shape.last_pooled_window_end();
    auto seed_rows = [&](int64_t from, int64_t to) {
      ai_data_channel_stride(8, 0, 1, 0, plan.out_lanes, 0, pool_step, 0, 0);
      for (int64_t m = std::max<int64_t>(0, from); m < to; ++m)
        for (int64_t og = 0; og < plan.out_groups; ++og)
          ai_data_write_fast(shape.row_slot(og, m), conv_lut_scratch_row(plan, m, og),
                             plan.out_width);
      for (int64_t m = std::max<int64_t>(0, from); m < to; ++m)
        for (int64_t og = 0; og < plan.out_groups; ++og) shape.pad_after_row(og, m);
      ai_data_channel_stride(plan.in_lanes, 0, 1, 0, plan.out_lanes, 0, pool_step, 0,
                             data_mode_for_pad(pad));
    };
    auto last_conv_row = [&](int64_t m, int64_t newest, bool padding) {
      shape.convolve_group_row(rings, m, newest, padding, og_last);
    };
    seed_rows(pooled_at - pool + 1, pooled_at + 1);
    if (pooled_at < h1 - 1) {
      shape.pool_group_row(out_h - 1, og_last);
      seed_rows(pooled_at + 1, h1);
      stream_to_last_row(plan, rings, last_conv_row);
    } else {
      stream_to_last_row(plan, rings, last_conv_row);
      shape.pool_group_row(out_h - 1, og_last);
    }
    counts += conv_lut_pool_counts(plan, pooled, shape.run_width());
    kvra::work_counts = counts;
  });
}
