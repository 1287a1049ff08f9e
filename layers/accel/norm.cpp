// Normalisation and softmax drivers.

#include "layers/accel/norm.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "emu/kvra_emu.h"
#include "emu/ram_map.h"
#include "imath/imath.h"
#include "layers/accel/driver_limits.h"
#include "layers/ref/norm_ref.h"

namespace kvra {

int8_t centre_bias(int mean256) { return static_cast<int8_t>(std::min(-(mean256 / 256), 127)); }

int smallest_deviation(const int deviation256[8], int lanes) {
  int smallest = 0;
  for (int j = 0; j < std::clamp(lanes, 0, 8); ++j)
    if (deviation256[j] > 0 && (smallest == 0 || deviation256[j] < smallest))
      smallest = deviation256[j];
  return smallest;
}

int scale_exponent(int smallest, int o0, int d) {
  int k = log_2(smallest) + 7;
  if (k + o0 - 14 - d < 0) k = d + 14 - o0;
  return k;
}

int8_t scale_weight(int k, int deviation256) {
  if (deviation256 <= 0) return 0;
  const std::int64_t power = std::int64_t{1} << std::clamp(k, 0, 62);
  return static_cast<int8_t>(std::min<std::int64_t>(power / deviation256, 127));
}

int softmax_halving(int row_max) { return row_max < 0 ? 1 : 0; }

int8_t softmax_shift_bias(int row_max, int halving) {
  return static_cast<int8_t>((127 - row_max) >> halving);
}

Reciprocal softmax_reciprocal(int t) {
  if (t <= 0) return {0, 0};
  for (int k = 14; k >= 1; --k) {
    const double f = std::trunc(std::ldexp(256.0, k) / t);
    if (f < 256) return {k - 6, static_cast<int>(f)};
  }
  return {0, 0};
}

int8_t softmax_weight(int t, int sum) {
  return static_cast<int8_t>(sum == 0 ? t : t / sum);
}

}  // namespace kvra

namespace {

using kvra::kZeroLine;

constexpr int kBankSlots = 512;
constexpr int line_of(int bank) { return bank * kBankSlots; }

constexpr int kCopy = 0x11;          // built-in identity, one tap
constexpr int kOneTapBlock = 0x10;   // one tap from the loaded block
constexpr int kOneTapBlockLut = 0x1010;
constexpr int kLaneProductBlock = 0x2010;  // L0 * L1 with the loaded block's bytes

// The one-tap block assembled in ai_tmp_param: diagonal weights, biases and
// the eight requantisation bytes; the 80 bytes a one-tap load copies.
struct Requant8 {
  int acc_shift, acc_scale, bias_shift, bias_scale, out_scale, add_scale, clip_max, clip_min;
};

void load_one_tap_block(const int8_t weights[8], const int8_t bias[8], const Requant8& r) {
  int8_t* b = ai_tmp_param;
  std::memset(b, 0, 80);
  for (int j = 0; j < 8; ++j) {
    b[9 * j] = weights[j];
    b[64 + j] = bias[j];
  }
  const int bytes[8] = {r.acc_shift, r.acc_scale, r.bias_shift, r.bias_scale,
                        r.out_scale, r.add_scale, r.clip_max,   r.clip_min};
  for (int i = 0; i < 8; ++i) b[72 + i] = static_cast<int8_t>(bytes[i]);
  ai_parameter_write_fast(ai_tmp_param, 1);
}

constexpr int8_t kUnit[8] = {64, 64, 64, 64, 64, 64, 64, 64};
constexpr int8_t kNone[8] = {};

// --- Layer normalisation ---------------------------------------------------

constexpr int kInputBank = 0, kNormalisedBank = 1, kCentredBank = 2, kGammaBank = 3,
              kBetaBank = 4;

// Normalises the lines of a map of `lanes` lanes (at least 8) whose first
// `real_lanes` lanes carry data; the others are padding and take no part in
// the choice of the shared scale.
void normalise_lines(int8_t* dst, const int8_t* src, int n, int h, const int8_t* table, int lanes,
                     int real_lanes, std::ptrdiff_t stride) {
  const int groups = (lanes + 7) / 8;
  const int e = (n + 1) / 2 * 2;
  const int o0 = table[16 * e];
  const int d = table[16 * e + 1];
  ai_data_channel_stride(8, 0, 1, 0, 8, 0, 1, 0, 0);
  ai_data_write_fast(line_of(kGammaBank), table, n);
  ai_data_write_fast(line_of(kBetaBank), table + 8 * e, n);
  for (int y = 0; y < h; ++y)
    for (int g = 0; g < groups; ++g) {
      const std::ptrdiff_t block = stride * (static_cast<std::ptrdiff_t>(groups) * y + g);
      const int in = line_of(kInputBank), centred = line_of(kCentredBank);
      ai_data_write_fast(in, src + block, n);
      ai_run_fast(in, in, in, kZeroLine, centred, n, kCopy);
      ai_run_wait();
      int deviation[8], mean[8];
      ai_stat_var(deviation);
      ai_stat_avr(mean);

      int8_t bias[8];
      for (int j = 0; j < 8; ++j) bias[j] = kvra::centre_bias(mean[j]);
      load_one_tap_block(kUnit, bias, {6, 128, 7, 128, 64, 0, 127, -128});
      ai_run_fast(in, in, in, kZeroLine, centred, n, kOneTapBlock);
      ai_run_wait();

      // The shared shift is fitted to the smallest deviation of the lanes
      // that hold data: a padding lane, or a constant one, would otherwise
      // set the scale of every other lane.
      const int k = kvra::scale_exponent(kvra::smallest_deviation(deviation, real_lanes - 8 * g),
                                         o0, d);
      int8_t weight[8];
      for (int j = 0; j < 8; ++j) weight[j] = kvra::scale_weight(k, deviation[j]);
      load_one_tap_block(weight, kNone, {k + o0 - d - 14, 128, 7, 128, 64, 0, 127, -128});
      ai_run_fast(centred, centred, centred, kZeroLine, line_of(kNormalisedBank), n, kOneTapBlock);
      ai_run_wait();

      // gamma by the lane product, beta through the addend stage: the
      // built-in block's add_scale is 0, so a block with add_scale 64 (and
      // the built-in block's other bytes) is loaded for this run.
      load_one_tap_block(kNone, kNone, {5, 64, 8, 0, 64, 64, 127, -128});
      ai_run_fast(line_of(kNormalisedBank), line_of(kGammaBank), kZeroLine, line_of(kBetaBank),
                  kZeroLine, n, kLaneProductBlock);
      ai_run_wait();
      ai_data_read_fast(dst + block, n);
    }
}

}  // namespace

void zorv_layernorm_transpose(int8_t* dst, const int8_t* src, int* width, int* height,
                              int8_t** para, int lanes, int stride) {
  const int n = *width;
  const int h = *height;
  *width = n;
  *height = h;
  if (!kvra::within_limit("zorv_layernorm_transpose", "C", lanes, 8, INT_MAX)) return;
  if (!kvra::within_limit("zorv_layernorm_transpose", "Width", n, std::min(n, 0),
                          kvra::kMaxRunWidth))
    return;
  if (n <= 0 || h <= 0) return;
  normalise_lines(dst, src, n, h, para[0], lanes, lanes, stride);
}

void zorv_layernorm(int8_t* dst, const int8_t* src, int* width, int* height, int8_t** para,
                    int channels, int stride) {
  const int w = *width;
  const int h = *height;
  if (!kvra::within_limit("zorv_layernorm", "C", channels, 1, 127)) return;
  if (w <= 0 || h <= 0) return;
  // The transposed map has C pixels of W lanes (at least 8, the padding
  // lanes 0) at a stride of its own; the normalised copy follows it.
  const kvra::ref::TransposedMap t = kvra::ref::TransposedMap::of(w, h, channels);
  const std::int64_t rows_that_fit =
      kvra::kZorvTmpBytes / 2 / (static_cast<std::int64_t>(t.stride) * t.groups);
  if (!kvra::within_limit("zorv_layernorm", "Height", h, 1, rows_that_fit)) return;
  int8_t* normalised = zorv_tmp + t.bytes();
  kvra::ref::transpose_to_lanes(zorv_tmp, t, src, w, channels, stride);
  *width = channels;
  normalise_lines(normalised, zorv_tmp, channels, h, para[0], t.lanes, w, t.stride);
  kvra::ref::transpose_from_lanes(dst, t, normalised, w, channels, stride);
  *width = w;
}

void zorv_softmax(int8_t* dst, const int8_t* src, int* /*width*/, int* height, int8_t** lut, int n,
                  int stride) {
  const int rows = *height;
  if (!kvra::within_limit("zorv_softmax", "N", n, 1, 258)) return;
  if (rows <= 0) return;
  ai_data_channel_stride(1, 0, 1, 0, 1, 0, 1, 0, 0);
  ai_lut_write(*lut);
  const int addend = line_of(3), exps = line_of(4);
  for (int y = 0; y < rows; ++y) {
    const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(stride) * y;
    const int line = line_of(y % 3);
    ai_data_write_fast(line, src + row, n);
    ai_run_fast(line, line, line, addend, exps, n, kCopy);
    ai_run_wait();
    int8_t max[8];
    ai_stat_max(max);

    // Only lane 0 carries the row; lanes 1 to 7 are the transfer's zeros.
    const int halving = kvra::softmax_halving(max[0]);
    int8_t bias[8];
    for (int j = 0; j < 8; ++j) bias[j] = kvra::softmax_shift_bias(max[j], halving);
    load_one_tap_block(kUnit, bias, {6, 128, 7 - halving, 128, 64, 0, 127, -128});
    ai_run_fast(line, line, line, addend, exps, n, kOneTapBlockLut);
    ai_run_wait();
    int sum[8];
    ai_stat_sum(sum);

    // The row's sum is lane 0's.  The smallest of the eight is not always
    // it: on the halved path the padding lanes land on entry 126, not 127,
    // and sum to table[126] * N, which can be below lane 0's sum.
    const int t = 127 * sum[0];
    const kvra::Reciprocal r = kvra::softmax_reciprocal(t);
    int8_t weight[8];
    for (int j = 0; j < 8; ++j) weight[j] = kvra::softmax_weight(t, sum[j]);
    load_one_tap_block(weight, kNone, {r.acc_shift, r.acc_scale, 7, 128, 64, 0, 127, -128});
    ai_run_fast(exps, exps, exps, addend, kZeroLine, n, kOneTapBlock);
    ai_run_wait();
    ai_data_read_fast(dst + row, n);
  }
}
