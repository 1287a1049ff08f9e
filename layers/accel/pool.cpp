// Pooling and resampling drivers.

#include "layers/accel/pool.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "emu/deferred_runs.h"
#include "emu/kvra_emu.h"
#include "emu/layer_path.h"
#include "layers/direct/pool_direct.h"
#include "layers/ref/shape_ref.h"

namespace {

using kvra::kMinLine;
using kvra::kZeroLine;

constexpr int kBankSlots = 512;
// Strides and repeat counts travel in the four-bit `step` field of the
// transfer descriptors.
constexpr int kMaxStep = 15;

std::ptrdiff_t block_offset(int stride, std::int64_t row, int groups, int group) {
  return static_cast<std::ptrdiff_t>(stride) *
         (static_cast<std::ptrdiff_t>(row) * groups + group);
}

int narrow(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

int bank_line(int bank, int column_offset) { return bank * kBankSlots + column_offset; }

// Mode words: built-in identity weights, maximum over the taps, then the
// maximum with the addend line.
constexpr int kMaxOneTap = 0x211;         // 1x1, edge mode 0
constexpr int kMaxFourTapsEdge2 = 0x20221;  // 2x2, last pixel skipped
constexpr int kMaxNineTaps = 0x30231;     // 3x3, first and last pixel skipped
constexpr int kMaxFourTapsEdge3 = 0x30221;  // 2x2 on the second and third lines

using kvra::accel::PoolLayer;
using kvra::accel::PoolPlan;
using kvra::accel::PoolRun;

constexpr std::array<PoolRun, 1> kRuns2 = {{{0, 0, kMaxFourTapsEdge2}}};
constexpr std::array<PoolRun, 1> kRuns3 = {{{0, 0, kMaxNineTaps}}};
// 5x5: two 3x3 windows over rows r-4..r-2, a 3x3 over rows r-2..r and a 2x2
// for the last two columns of rows r-1 and r.
constexpr std::array<PoolRun, 4> kRuns5 = {{{2, 0, kMaxNineTaps},
                                            {2, 2, kMaxNineTaps},
                                            {0, 0, kMaxNineTaps},
                                            {0, 2, kMaxFourTapsEdge3}}};

// A grid of 3x3 runs: row offsets outer, column offsets inner.
template <std::size_t R, std::size_t C>
constexpr std::array<PoolRun, R * C> grid_runs(std::array<int, R> rows, std::array<int, C> cols) {
  std::array<PoolRun, R * C> runs{};
  for (std::size_t k = 0; k < R * C; ++k)
    runs[k] = {rows[k / C], cols[k % C], kMaxNineTaps};
  return runs;
}
constexpr auto kRuns9 = grid_runs<3, 3>({6, 3, 0}, {0, 3, 6});
// Rows r-2, r-1 and columns o+10, o+11 are covered twice; that is harmless
// for a maximum and keeps every run a 3x3.
constexpr auto kRuns13 = grid_runs<5, 5>({10, 7, 4, 1, 0}, {0, 3, 6, 9, 10});

// A window wider than the padded row (W + 2p < K, which the truncating
// size formula still gives one output column for) reaches past the
// written pixels into whatever earlier rows left in the bank.  Those slots
// must read as padding, so they are set to -128 once, by copy runs from
// the -128 line; row writes never reach them afterwards.  Bank 0 is copied
// from bank 1, since the constant lines count as bank 0 in the run's
// bank check.
void prime_banks_if_window_overhangs(const PoolLayer& L) {
  if (std::int64_t{L.w} + 2 * std::int64_t{L.pad} >= L.kernel) return;
  constexpr int kCopyRunMode = 0x11;
  const int slots = L.kernel + 12;  // the widest window plus its column offsets
  for (int b = 1; b < L.plan.ring; ++b)
    ai_run_fast(kMinLine, kMinLine, kMinLine, kMinLine, bank_line(b, 0), slots, kCopyRunMode);
  const int bank1 = bank_line(1, 0);
  ai_run_fast(bank1, bank1, bank1, bank1, bank_line(0, 0), slots, kCopyRunMode);
}

void output_row(const PoolLayer& L, std::int64_t r, bool read) {
  if (L.kernel == 1) {
    // Kernel 1: the one row itself.  Row padding follows column padding,
    // so that output row t comes from input row s*t - p.
    const int line = L.row_line(r, 0);
    ai_run_fast(line, line, line, kMinLine, kZeroLine, L.run_width, kMaxOneTap);
    return;
  }
  const auto runs = L.plan.runs;
  const bool chained = runs.size() > 1;
  const int result0 = L.kernel;  // result banks: K and K + 1
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const PoolRun& run = runs[k];
    const kvra::accel::WindowRows rows = L.window_rows(r - run.row_offset, r, read);
    int addend = kMinLine;
    int out = kZeroLine;
    if (chained) {
      addend = k == 0 ? kMinLine : bank_line(result0 + static_cast<int>(k % 2), 0);
      out = bank_line(result0 + static_cast<int>((k + 1) % 2), 0);
    }
    ai_run_fast(L.row_line(rows.row[0], run.column_offset),
                L.row_line(rows.row[1], run.column_offset),
                L.row_line(rows.row[2], run.column_offset), addend, out, L.run_width, run.mode);
  }
}

}  // namespace

namespace kvra::accel {

PoolPlan pool_plan_for(int kernel) {
  switch (kernel) {
    case 1: return {true, 3, 0, {}};
    case 2: return {true, 3, 1, kRuns2};
    case 3: return {true, 3, 2, kRuns3};
    case 5: return {true, 5, 2, kRuns5};
    case 9: return {true, 9, 2, kRuns9};
    case 13: return {true, 13, 2, kRuns13};
    default: return {false, 0, 0, {}};
  }
}

int PoolLayer::row_line(std::int64_t row, int column_offset) const {
  return row >= 0 && row < h ? bank_line(ring_bank(row), column_offset) : kMinLine;
}

// Below the map the first line keeps the last input row, which then lies in
// the window anyway; only with a padding of K rows or more can a window lie
// wholly below the map, and then it must see -128 only.
WindowRows PoolLayer::window_rows(std::int64_t q, std::int64_t r, bool read) const {
  WindowRows rows{{q - 2, q - 1, q}};
  if (q > h && h >= 1) {
    const bool last_row_in_window = std::int64_t{h} - 1 >= r - (kernel - 1);
    if (!read || last_row_in_window) rows.row[0] = h - 1;
  }
  return rows;
}

std::int64_t PoolLayer::last_step() const {
  return std::int64_t{h} + 2 * std::int64_t{pad} + kernel - 2;
}

std::int64_t PoolLayer::last_run_step() const {
  const std::int64_t d = last_step() - (kernel - 1);
  return last_step() - ((d % step) + step) % step;
}

const int8_t* PoolLayer::src_row(std::int64_t row, int g) const {
  return src + block_offset(src_stride, row, groups, g);
}

int8_t* PoolLayer::dst_row(std::int64_t row, int g) const {
  return dst + block_offset(dst_stride, row, groups, g);
}

PoolLayer pool_layer_of(int8_t* dst, const int8_t* src, int width, int height, int kernel,
                        int channels, int step, int pad, int src_stride, int dst_stride) {
  const auto out_size = [&](int n) {
    return narrow((std::int64_t{n} + 2 * std::int64_t{pad} - kernel) / step + 1);
  };
  PoolLayer L{};
  L.dst = dst;
  L.src = src;
  L.w = width;
  L.h = height;
  L.kernel = kernel;
  // In 64 bits, so that a channel count near INT_MAX cannot overflow.
  L.groups = static_cast<int>((std::int64_t{channels} + 7) / 8);
  L.lanes = channels < 8 ? channels : 8;
  L.step = step;
  L.pad = pad;
  L.src_stride = src_stride;
  L.dst_stride = dst_stride;
  L.out_w = out_size(width);
  L.out_h = out_size(height);
  L.plan = pool_plan_for(kernel);
  L.run_width = narrow(std::int64_t{width} + 2 * std::int64_t{pad} + L.plan.extra_width);
  return L;
}

// The counter walks the padded rows; input row r = j - p enters the ring
// when it exists, and an output row is due whenever the window's last row
// has been reached on a multiple of the stride.
void stream_pool_group(const PoolLayer& L, int g, std::int64_t first_step, bool last_run_only) {
  const std::int64_t last = L.last_step();
  const std::int64_t last_run = L.last_run_step();
  for (std::int64_t j = first_step; j <= last; ++j) {
    const std::int64_t r = j - L.pad;
    if (r >= 0 && r < L.h) ai_data_write_fast(bank_line(L.ring_bank(r), 0), L.src_row(r, g), L.w);
    const std::int64_t d = j - (L.kernel - 1);
    if (d % L.step != 0 || (last_run_only && j != last_run)) continue;
    const std::int64_t t = d / L.step;
    const bool read = t >= 0 && t < L.out_h;
    output_row(L, r, read);
    // A negative width has no pixels; a read of a negative count would
    // deliver the whole output buffer.
    if (read && L.out_w >= 0) ai_data_read_fast(L.dst_row(t, g), L.out_w);
  }
}

}  // namespace kvra::accel

using kvra::accel::stream_pool_group;

void zorv_maxpool2d(int8_t* dst, const int8_t* src, int* width, int* height,
                    int8_t** /*param*/, int kernel, int channels, int step, int pad,
                    int src_stride, int dst_stride) {
  const kvra::DriverCall call;  // results no one reads are left undone
  const int w = *width;
  const int h = *height;
  // A stride below 1 has no output size.
  const auto out_size = [&](int n) {
    if (step < 1) return 0;
    return narrow((std::int64_t{n} + 2 * std::int64_t{pad} - kernel) / step + 1);
  };
  const int out_w = out_size(w);
  const int out_h = out_size(h);
  *width = out_w;
  *height = out_h;
  // In 64 bits, so that a channel count near INT_MAX cannot overflow.
  const int groups = static_cast<int>((std::int64_t{channels} + 7) / 8);
  const int lanes = channels < 8 ? channels : 8;

  // Every input pixel in, every step-th output pixel out, each line framed
  // by `pad` pixels of -128 so that padding never wins a maximum.  The mode
  // word is formed in 32-bit wrapping arithmetic, as the register holds it.
  const int data_mode = static_cast<int>(static_cast<uint32_t>(pad) * 256u + 4u);
  ai_data_channel_stride(lanes, 0, 1, 0, lanes, 0, step, 0, data_mode);

  // The output step is a four-bit field of the descriptor; a larger stride
  // would spill into its channel count and make every read deliver up to
  // 4095 bytes per pixel.  Like an unsupported kernel, it computes nothing.
  const PoolPlan plan = kvra::accel::pool_plan_for(kernel);
  if (!plan.supported || step < 1 || step > kMaxStep) return;
  const PoolLayer L = kvra::accel::pool_layer_of(dst, src, w, h, kernel, channels, step, pad,
                                                 src_stride, dst_stride);
  auto plain = [&] {
    if (groups > 0) prime_banks_if_window_overhangs(L);
    for (int g = 0; g < groups; ++g) stream_pool_group(L, g, 0, false);
  };
  // The fast engine's layer path (layers/direct/pool_direct.cpp) takes over here
  // when it may; it must leave the same state as the plain driver.
  if (!kvra::layer_path_allowed() || !kvra::accel::direct_pool_takes(L)) {
    plain();
    return;
  }
  // The map computed at once, then the last group's calls whose effects
  // outlast the driver (every group writes the same lines and slots), and
  // the counters as the plain calls would have left them.
  kvra::run_layer_path("zorv_maxpool2d", kvra::accel::pool_destination_of(L), plain, [&] {
    kvra::WorkCounts counts = kvra::work_counts;
    kvra::accel::direct_pool(L);
    stream_pool_group(L, groups - 1, kvra::accel::pool_tail_first_step(L), true);
    counts += kvra::accel::plain_pool_counts(L);
    kvra::work_counts = counts;
  });
}

void zorv_upsample(int8_t* dst, const int8_t* src, int* width, int* height,
                   int channels, int factor, int /*reserved*/, int src_stride,
                   int dst_stride) {
  const kvra::DriverCall call;  // results no one reads are left undone
  const int w = *width;
  const int h = *height;
  const int out_w = narrow(std::int64_t{factor} * w);
  *width = out_w;
  *height = narrow(std::int64_t{factor} * h);
  // In 64 bits, so that a channel count near INT_MAX cannot overflow.
  const int groups = static_cast<int>((std::int64_t{channels} + 7) / 8);
  const int lanes = channels < 8 ? channels : 8;
  constexpr int kLine = 0;
  constexpr int kCopyRunMode = 0x11;  // built-in identity block, one tap
  // The repeat count is the descriptor's four-bit step: a factor beyond it
  // (or below 1) would corrupt the descriptor's channel count and make the
  // writes read far past the source rows, so such a factor computes nothing.
  if (factor < 1 || factor > kMaxStep) return;

  // Replicating write: every source pixel is followed by factor - 1 copies.
  ai_data_channel_stride(lanes, 0, factor, 1, lanes, 0, 1, 0, 1);
  for (int i = 0; i < h; ++i)
    for (int g = 0; g < groups; ++g) {
      ai_data_write_fast(kLine, src + block_offset(src_stride, i, groups, g), w);
      ai_run_fast(kLine, kLine, kLine, kZeroLine, kZeroLine, out_w, kCopyRunMode);
      // The widened row is repeated down the factor rows of the output.  A
      // negative width has no pixels to store.
      if (out_w < 0) continue;
      for (int k = 0; k < factor; ++k)
        ai_data_read_fast(
            dst + block_offset(dst_stride, std::int64_t{i} * factor + k, groups, g), out_w);
    }
}

void zorv_pixelshuffle(int8_t* dst, const int8_t* src, int* width, int* height,
                       int channels, int factor, int src_stride,
                       int dst_stride) {
  cpu_pixelshuffle(dst, src, width, height, channels, factor, src_stride, dst_stride);
}
