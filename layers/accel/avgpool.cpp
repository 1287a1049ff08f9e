// Average pooling on the accelerator.

#include "layers/accel/avgpool.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "emu/kvra_emu.h"
#include "layers/accel/driver_limits.h"
#include "layers/ref/ref_map.h"

namespace {

using kvra::kZeroLine;

constexpr int kBankSlots = 512;
constexpr int bank_line(int bank, int column_offset) { return bank * kBankSlots + column_offset; }

// Mode words: weights from the loaded block, sum over the taps.
constexpr int kOneTap = 0x10;
constexpr int kFourTapsEdge2 = 0x20020;
constexpr int kNineTapsEdge3 = 0x30030;
constexpr int kFourTapsEdge3 = 0x30020;
constexpr int kOneTapEdge3 = 0x30010;

// One run of an output row: its row group ends `row_offset` rows above the
// newest input row, its line starts `column_offset` pixels into the bank;
// block k of the set serves run k.
struct AvgRun {
  int row_offset;
  int column_offset;
  int mode;
  int load_size;  // ai_parameter_write's k for the form the run uses
};

constexpr std::array<AvgRun, 1> kRuns1 = {{{0, 0, kOneTap, 1}}};
constexpr std::array<AvgRun, 1> kRuns2 = {{{0, 0, kFourTapsEdge2, 2}}};
constexpr std::array<AvgRun, 1> kRuns3 = {{{0, 0, kNineTapsEdge3, 3}}};
constexpr std::array<AvgRun, 4> kRuns5 = {{{2, 0, kNineTapsEdge3, 3},
                                           {2, 2, kNineTapsEdge3, 3},
                                           {0, 0, kNineTapsEdge3, 3},
                                           {0, 2, kFourTapsEdge3, 2}}};
constexpr std::array<AvgRun, 9> kRuns7 = {{{4, 0, kNineTapsEdge3, 3},
                                           {4, 3, kNineTapsEdge3, 3},
                                           {4, 6, kNineTapsEdge3, 3},
                                           {1, 0, kNineTapsEdge3, 3},
                                           {1, 3, kNineTapsEdge3, 3},
                                           {1, 6, kNineTapsEdge3, 3},
                                           {-2, 0, kNineTapsEdge3, 3},
                                           {-2, 3, kNineTapsEdge3, 3},
                                           {-1, 5, kOneTapEdge3, 1}}};

struct AvgPlan {
  bool supported;
  int ring;         // input rows live in banks 0 .. ring - 1, results after them
  int extra_width;  // run width = W + 2p + extra_width
  std::span<const AvgRun> runs;
};

AvgPlan plan_for(int kernel) {
  switch (kernel) {
    case 1: return {true, 3, 0, kRuns1};
    case 2: return {true, 3, 1, kRuns2};
    case 3: return {true, 3, 2, kRuns3};
    case 5: return {true, 5, 2, kRuns5};
    case 7: return {true, 7, 2, kRuns7};
    default: return {false, 0, 0, {}};
  }
}

struct Pool {
  int8_t* dst;
  const int8_t* src;
  int8_t** para;
  int w, h, kernel, groups, step, pad, src_stride, dst_stride, out_w, out_h;
  AvgPlan plan;

  std::ptrdiff_t block(int stride, std::int64_t row, int g) const {
    return static_cast<std::ptrdiff_t>(stride) * (static_cast<std::ptrdiff_t>(row) * groups + g);
  }
  int run_width() const { return w + 2 * pad + plan.extra_width; }

  // The line of input row `row`, or the zero line where the row lies in
  // the padding or past the map: rows outside the map never count, not
  // even for a map one row high.
  int row_line(std::int64_t row, int column_offset) const {
    return row >= 0 && row < h ? bank_line(static_cast<int>(row % plan.ring), column_offset)
                               : kZeroLine;
  }

  // A window wider than the padded row reaches past the written pixels;
  // those slots must read as zero, so they are cleared once by copy runs
  // from the zero line (bank 0 from bank 1: the constant lines count as
  // bank 0 in the run's bank check).
  void clear_banks_if_window_overhangs() const {
    if (w + 2 * pad >= kernel) return;
    constexpr int kCopy = 0x11;
    const int slots = kernel + 8;
    for (int b = 1; b < plan.ring; ++b)
      ai_run_fast(kZeroLine, kZeroLine, kZeroLine, kZeroLine, bank_line(b, 0), slots, kCopy);
    ai_run_fast(bank_line(1, 0), bank_line(1, 0), bank_line(1, 0), bank_line(1, 0),
                bank_line(0, 0), slots, kCopy);
  }

  void output_row(std::int64_t r, int g) const {
    const int result = plan.ring;  // result banks: ring and ring + 1
    for (std::size_t k = 0; k < plan.runs.size(); ++k) {
      const AvgRun& run = plan.runs[k];
      const std::int64_t q = r - run.row_offset;
      // The partial averages travel between the two result banks; K = 7
      // alternates across groups as well (9 runs a row).
      const int turn = static_cast<int>(kernel == 7 ? 9 * g + k : k) % 2;
      const int addend = bank_line(result + turn, 0);
      const int out = bank_line(result + 1 - turn, 0);
      ai_parameter_write_fast(para[k], run.load_size);
      // Kernel 1's one tap reads the second line: the row is all three.
      const int first = kernel == 1 ? row_line(q, 0) : row_line(q - 2, run.column_offset);
      const int second = kernel == 1 ? row_line(q, 0) : row_line(q - 1, run.column_offset);
      ai_run_fast(first, second, row_line(q, run.column_offset), addend, out, run_width(),
                  run.mode);
    }
  }

  void group(int g) const {
    // The counter walks the padded rows, so that every output row is made
    // whatever the padding; input row r = j - p enters the ring when it
    // exists, and output row t is due when the window's last row is r.
    const std::int64_t last = std::int64_t{h} + 2 * pad + kernel - 2;
    for (std::int64_t j = 0; j <= last; ++j) {
      const std::int64_t r = j - pad;
      if (r >= 0 && r < h)
        ai_data_write_fast(bank_line(static_cast<int>(r % plan.ring), 0),
                           src + block(src_stride, r, g), w);
      const std::int64_t d = j - (kernel - 1);
      if (d < 0 || d % step != 0 || d / step >= out_h) continue;
      output_row(r, g);
      ai_data_read_fast(dst + block(dst_stride, d / step, g), out_w);
    }
  }
};

}  // namespace

void zorv_avgpool2d(int8_t* dst, const int8_t* src, int* width, int* height, int8_t** para,
                    int kernel, int channels, int step, int pad, int src_stride, int dst_stride) {
  const kvra::ref::WindowSizes size = kvra::ref::store_window_sizes(width, height, kernel, pad, step);
  const AvgPlan plan = plan_for(kernel);
  if (!plan.supported) return;
  constexpr int kMaxField = 15;
  if (!kvra::within_limit("zorv_avgpool2d", "step", step, 1, kMaxField)) return;
  if (!kvra::within_limit("zorv_avgpool2d", "pad", pad, 0, kMaxField)) return;
  // The widest run (W + 2p + 2) plus the largest column offset (6) must
  // stay in its bank.
  constexpr int kMaxPaddedRow = kBankSlots - 8;
  if (!kvra::within_limit("zorv_avgpool2d", "Width", std::int64_t{size.in_width} + 2 * pad, 0,
                          kMaxPaddedRow))
    return;
  if (size.in_width <= 0 || size.in_height <= 0 || size.out_width <= 0 || size.out_height <= 0 ||
      channels <= 0)
    return;
  const int lanes = std::min(channels, 8);
  const int groups = kvra::ref::groups_of(channels);
  // Zero padding; every step-th output pixel kept.
  ai_data_channel_stride(lanes, 0, 1, 0, lanes, 0, step, 0, pad * 256);
  const Pool pool{dst,        src,         para,   size.in_width, size.in_height, kernel,
                  groups,     step,        pad,    src_stride,    dst_stride,     size.out_width,
                  size.out_height, plan};
  pool.clear_banks_if_window_overhangs();
  for (int g = 0; g < groups; ++g) pool.group(g);
}
