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

// One run of an output row: the window rows end `row_offset` rows above the
// newest input row, its columns start `column_offset` pixels to the right.
struct PoolRun {
  int row_offset;
  int column_offset;
  int mode;
};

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

// How one kernel size is laid out on the accelerator.
struct PoolPlan {
  bool supported;
  int ring;              // input rows live in banks 0 .. ring - 1
  int extra_width;       // run width = W + 2p + extra_width
  std::span<const PoolRun> runs;  // empty for the single 1x1 run
};

PoolPlan plan_for(int kernel) {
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

class MaxPool {
 public:
  MaxPool(int8_t* dst, const int8_t* src, int w, int h, int kernel, int groups, int step,
          int pad, int src_stride, int dst_stride, int out_w, int out_h, const PoolPlan& plan)
      : dst_(dst), src_(src), w_(w), h_(h), kernel_(kernel), groups_(groups), step_(step),
        pad_(pad), src_stride_(src_stride), dst_stride_(dst_stride), out_w_(out_w),
        out_h_(out_h), plan_(plan),
        run_width_(narrow(std::int64_t{w} + 2 * std::int64_t{pad} + plan.extra_width)) {}

  // A window wider than the padded row (W + 2p < K, which the truncating
  // size formula still gives one output column for) reaches past the
  // written pixels into whatever earlier rows left in the bank.  Those slots
  // must read as padding, so they are set to -128 once, by copy runs from
  // the -128 line; row writes never reach them afterwards.  Bank 0 is copied
  // from bank 1, since the constant lines count as bank 0 in the run's
  // bank check.
  void prime_banks_if_window_overhangs() const {
    if (std::int64_t{w_} + 2 * std::int64_t{pad_} >= kernel_) return;
    constexpr int kCopyRunMode = 0x11;
    const int slots = kernel_ + 12;  // the widest window plus its column offsets
    for (int b = 1; b < plan_.ring; ++b)
      ai_run_fast(kMinLine, kMinLine, kMinLine, kMinLine, bank_line(b, 0), slots, kCopyRunMode);
    const int bank1 = bank_line(1, 0);
    ai_run_fast(bank1, bank1, bank1, bank1, bank_line(0, 0), slots, kCopyRunMode);
  }

  void group(int g) const {
    // The counter walks the padded rows; input row r = j - p enters the ring
    // when it exists, and an output row is due whenever the window's last
    // row has been reached on a multiple of the stride.
    const std::int64_t last = std::int64_t{h_} + 2 * std::int64_t{pad_} + kernel_ - 2;
    for (std::int64_t j = 0; j <= last; ++j) {
      const std::int64_t r = j - pad_;
      if (r >= 0 && r < h_)
        ai_data_write_fast(bank_line(ring_bank(r), 0), src_ + block_offset(src_stride_, r, groups_, g),
                           w_);
      const std::int64_t d = j - (kernel_ - 1);
      if (d % step_ != 0) continue;
      const std::int64_t t = d / step_;
      const bool read = t >= 0 && t < out_h_;
      output_row(r, read);
      // A negative width has no pixels; a read of a negative count would
      // deliver the whole output buffer.
      if (read && out_w_ >= 0)
        ai_data_read_fast(dst_ + block_offset(dst_stride_, t, groups_, g), out_w_);
    }
  }

 private:
  int ring_bank(std::int64_t row) const { return static_cast<int>(row % plan_.ring); }

  // The line of input row `row` at a column offset, or the -128 line where
  // the row lies in the padding (or does not exist at all).
  int row_line(std::int64_t row, int column_offset) const {
    return row >= 0 && row < h_ ? bank_line(ring_bank(row), column_offset) : kMinLine;
  }

  struct Lines {
    int l0, l1, l2;
  };

  // The three lines of the row group q - 2, q - 1, q of the window whose last
  // row is r.  Below the map the first line keeps the last input row, which
  // then lies in the window anyway; only with a padding of K rows or more
  // can a window lie wholly below the map, and then it must see -128 only.
  Lines group_lines(std::int64_t q, std::int64_t r, bool read, int column_offset) const {
    Lines l{row_line(q - 2, column_offset), row_line(q - 1, column_offset),
            row_line(q, column_offset)};
    if (q > h_ && h_ >= 1) {
      const bool last_row_in_window = std::int64_t{h_} - 1 >= r - (kernel_ - 1);
      if (!read || last_row_in_window) l.l0 = bank_line(ring_bank(h_ - 1), column_offset);
    }
    return l;
  }

  void output_row(std::int64_t r, bool read) const {
    if (kernel_ == 1) {
      // Kernel 1: the one row itself.  Row padding follows column padding,
      // so that output row t comes from input row s*t - p.
      const int line = row_line(r, 0);
      ai_run_fast(line, line, line, kMinLine, kZeroLine, run_width_, kMaxOneTap);
      return;
    }
    const auto runs = plan_.runs;
    const bool chained = runs.size() > 1;
    const int result0 = kernel_;  // result banks: K and K + 1
    for (std::size_t k = 0; k < runs.size(); ++k) {
      const PoolRun& run = runs[k];
      const Lines l = group_lines(r - run.row_offset, r, read, run.column_offset);
      int addend = kMinLine;
      int out = kZeroLine;
      if (chained) {
        addend = k == 0 ? kMinLine : bank_line(result0 + static_cast<int>(k % 2), 0);
        out = bank_line(result0 + static_cast<int>((k + 1) % 2), 0);
      }
      ai_run_fast(l.l0, l.l1, l.l2, addend, out, run_width_, run.mode);
    }
  }

  int8_t* dst_;
  const int8_t* src_;
  int w_, h_, kernel_, groups_, step_, pad_, src_stride_, dst_stride_, out_w_, out_h_;
  PoolPlan plan_;
  int run_width_;
};

}  // namespace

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
  const PoolPlan plan = plan_for(kernel);
  if (!plan.supported || step < 1 || step > kMaxStep) return;
  const MaxPool pool(dst, src, w, h, kernel, groups, step, pad, src_stride, dst_stride, out_w,
                     out_h, plan);
  if (groups > 0) pool.prime_banks_if_window_overhangs();
  for (int g = 0; g < groups; ++g) pool.group(g);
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
