// Dense-layer drivers.

#include "layers/accel/dense.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "emu/kvra_emu.h"
#include "emu/ram_map.h"
#include "layers/accel/driver_limits.h"

namespace kvra {

int8_t product_sum_to_byte(int sum, int exponent) {
  const unsigned e = static_cast<uint8_t>(exponent);
  // |sum| < 2^16, so the left shift by at most 7 stays well inside 32 bits.
  const int v = e < 8 ? sum * (1 << (7 - e)) : sum >> std::min(e - 7, 31u);
  return static_cast<int8_t>(std::clamp(v, -128, 127));
}

}  // namespace kvra

namespace {

using kvra::kZeroLine;

constexpr int kBankSlots = 512;
constexpr int kLine0 = 0;
constexpr int kLine1 = kBankSlots;
constexpr int kLine2 = 2 * kBankSlots;

constexpr int kNineTapsFromBlock = 0x30;
constexpr int kAccumulate = 0x40000;
constexpr int kOneTapFromBlock = 0x10;
constexpr int kLaneProduct = 0x2011;  // L0 * L1 lane by lane, built-in requantisation

// One map's addressing: groups, bytes per pixel and the block of (row, group).
struct Layout {
  int groups;
  int lanes;
  std::ptrdiff_t stride;

  static Layout of(int channels, int stride) {
    return {static_cast<int>((std::int64_t{channels} + 7) / 8), std::min(channels, 8), stride};
  }
  std::ptrdiff_t block(std::int64_t row, int group) const {
    return stride * (static_cast<std::ptrdiff_t>(row) * groups + group);
  }
  std::ptrdiff_t element(int channel, std::int64_t row, int x) const {
    return block(row, channel / 8) + static_cast<std::ptrdiff_t>(lanes) * x + channel % 8;
  }
};

bool empty_map(int w, int h) { return w <= 0 || h <= 0; }

// The lane product of lines 0 and 1 over `width` pixels, and its eight
// lane sums (ai_stat_sum: 16 bits, sign-extended) scaled to bytes.
void product_sums(int width, int exponent, int8_t out[8]) {
  ai_run_fast(kLine0, kLine1, kZeroLine, kZeroLine, kZeroLine, width, kLaneProduct);
  ai_run_wait();
  int sums[8];
  ai_stat_sum(sums);
  for (int lane = 0; lane < 8; ++lane) out[lane] = kvra::product_sum_to_byte(sums[lane], exponent);
}

}  // namespace

void zorv_linear(int8_t* dst, const int8_t* src, int* width, int* height, int8_t** para,
                 int in_channels, int out_channels, int src_stride, int dst_stride) {
  const int w = *width;
  const int h = *height;
  // Triple t of features sits at line pixels 8t .. 8t + 7 of three lines
  // one bank apart, so at most 64 triples (1536 features) fit.
  if (!kvra::within_limit("zorv_linear", "Cin", in_channels, 1, 64 * 24)) return;
  if (empty_map(w, h) || out_channels <= 0) return;
  const Layout in = Layout::of(in_channels, src_stride);
  const Layout out = Layout::of(out_channels, dst_stride);
  const int triples = (in_channels + 23) / 24;
  // Replicating write with a repeat count of 8: each source pixel of eight
  // features becomes eight equal line pixels.
  ai_data_channel_stride(8, 0, 8, 1, 8, 0, 1, 0, 1);
  int8_t* const area[3] = {ai_input, ai_output, ai_add};

  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Feature f goes to element f / 3 of area f mod 3.  Only the `triples`
      // source pixels that the runs read are written; their bytes past the
      // last feature meet weights of 0.
      for (int f = 0; f < in_channels; ++f) area[f % 3][f / 3] = src[in.element(f, y, x)];
      for (int a = 0; a < 3; ++a) ai_data_write_fast(a * kBankSlots, area[a], triples);
      for (int k = 0; k < out.groups; ++k) {
        for (int t = 0; t < triples; ++t) {
          ai_parameter_write_fast(para[triples * k + t], 3);
          ai_run_fast(kLine0 + 8 * t, kLine1 + 8 * t, kLine2 + 8 * t, kZeroLine, kZeroLine, 8,
                      t == 0 ? kNineTapsFromBlock : kNineTapsFromBlock | kAccumulate);
        }
        ai_run_wait();
        ai_data_read_fast(ai_output, 8);
        // All eight result pixels are equal; lane l is taken from pixel l.
        int8_t* o = dst + out.block(y, k) + static_cast<std::ptrdiff_t>(out.lanes) * x;
        for (int l = 0; l < out.lanes; ++l) o[l] = ai_output[8 * l + l];
      }
    }
}

void zorv_batchnorm2d(int8_t* dst, const int8_t* src, int* width, int* height, int8_t** para,
                      int channels, int stride) {
  const int w = *width;
  const int h = *height;
  if (!kvra::within_limit("zorv_batchnorm2d", "Width", w, std::min(w, 0), kvra::kMaxRunWidth))
    return;
  if (empty_map(w, h) || channels <= 0) return;
  const Layout map = Layout::of(channels, stride);
  ai_data_channel_stride(map.lanes, 0, 1, 0, map.lanes, 0, 1, 0, 0);
  // Input rows ring through three banks per group, 3g + (y mod 3).  Past 20
  // groups the banks are reused, so that every line stays in line memory
  // (64 banks) apart from the two addend/output banks; each group's row is
  // therefore run as soon as it is written.
  constexpr int kGroupsWithOwnBanks = 20;
  const int result_bank = 3 * std::min(map.groups, kGroupsWithOwnBanks);
  for (int y = 0; y < h; ++y)
    for (int g = 0; g < map.groups; ++g) {
      const int line = (3 * (g % kGroupsWithOwnBanks) + y % 3) * kBankSlots;
      ai_data_write_fast(line, src + map.block(y, g), w);
      ai_parameter_write_fast(para[g], 1);
      // The blocks' add_scale is 0: the addend bank does not contribute.
      ai_run_fast(line, line, line, (result_bank + g % 2) * kBankSlots,
                  (result_bank + (g + 1) % 2) * kBankSlots, w, kOneTapFromBlock);
      ai_data_read_fast(dst + map.block(y, g), w);
    }
}

void zorv_matmul(int8_t* dst, const int8_t* src0, const int8_t* src1, int* width, int* height,
                 int8_t** param, int channels, int src_stride, int dst_stride) {
  const int n = *width;
  const int m = *height;
  if (!kvra::within_limit("zorv_matmul", "Width", n, std::min(n, 0), kvra::kMaxRunWidth)) return;
  if (empty_map(n, m) || channels <= 0) return;
  const int exponent = static_cast<uint8_t>((*param)[0]);
  const Layout in = Layout::of(channels, src_stride);
  const Layout out = Layout::of(channels, dst_stride);
  ai_data_channel_stride(in.lanes, 0, 1, 0, in.lanes, 0, 1, 0, 0);
  int8_t sums[8];
  for (int g = 0; g < in.groups; ++g)
    for (int i = 0; i < m; ++i) {
      ai_data_write_fast(kLine0, src0 + in.block(i, g), n);
      for (int j = 0; j < n; ++j) {
        // Column j of B, one pixel per row of B, packed at the descriptor's
        // min(C, 8) bytes per pixel (eight bytes a pixel would be read as
        // several pixels when C < 8).
        for (int x = 0; x < n; ++x)
          std::memcpy(zorv_tmp + static_cast<std::ptrdiff_t>(in.lanes) * x,
                      src1 + in.block(x, g) + static_cast<std::ptrdiff_t>(in.lanes) * j,
                      static_cast<std::size_t>(in.lanes));
        ai_data_write_fast(kLine1, zorv_tmp, n);
        product_sums(n, exponent, sums);
        // Stored at the map's own pixel pitch, min(C, 8): a pitch of 8 for
        // C < 8 would write past the rows of a C-channel map.
        std::memcpy(dst + out.block(i, g) + static_cast<std::ptrdiff_t>(out.lanes) * j, sums,
                    static_cast<std::size_t>(out.lanes));
      }
    }
}

void zorv_matmul_qk(int8_t* dst, const int8_t* src0, const int8_t* src1, int* width, int* height,
                    int8_t** param, int depth, int src_stride, int dst_stride) {
  const int n = *width;
  const int rows = *height;
  if (!kvra::within_limit("zorv_matmul_qk", "D", depth, 1, kvra::kMaxRunWidth)) return;
  if (empty_map(n, rows)) return;
  const int exponent = static_cast<uint8_t>((*param)[0]);
  const Layout in = Layout::of(depth, src_stride);
  const Layout out = Layout::of(n, dst_stride);
  ai_data_channel_stride(8, 0, 1, 0, 8, 0, 1, 0, 0);
  int8_t sums[8];
  for (int y = 0; y < rows; ++y)
    for (int i = 0; i < n; ++i) {
      // Query i, channel d in all eight lanes of pixel d.
      for (int d = 0; d < depth; ++d)
        std::memset(zorv_tmp + 8 * d, static_cast<uint8_t>(src0[in.element(d, y, i)]), 8);
      ai_data_write_fast(kLine0, zorv_tmp, depth);
      for (int kg = 0; kg < out.groups; ++kg) {
        // Lane l: key pixel 8kg + l.  Keys at or past N do not exist; their
        // lanes get 0 (rather than bytes past the row) and score 0.
        for (int d = 0; d < depth; ++d)
          for (int l = 0; l < 8; ++l) {
            const int key = 8 * kg + l;
            zorv_tmp[8 * d + l] = key < n ? src1[in.element(d, y, key)] : int8_t{0};
          }
        ai_data_write_fast(kLine1, zorv_tmp, depth);
        product_sums(depth, exponent, sums);
        std::memcpy(dst + out.block(y, kg) + static_cast<std::ptrdiff_t>(out.lanes) * i, sums,
                    static_cast<std::size_t>(out.lanes));
      }
    }
}

void zorv_matmul_av(int8_t* dst, const int8_t* src0, const int8_t* src1, int* width, int* height,
                    int8_t** param, int depth, int src_stride, int dst_stride) {
  const int n = *width;
  const int rows = *height;
  if (!kvra::within_limit("zorv_matmul_av", "Width", n, std::min(n, 0), kvra::kMaxRunWidth))
    return;
  if (empty_map(n, rows) || depth <= 0) return;
  const int exponent = static_cast<uint8_t>((*param)[0]);
  const Layout scores = Layout::of(n, src_stride);
  const Layout values = Layout::of(depth, src_stride);
  const Layout out = Layout::of(depth, dst_stride);
  ai_data_channel_stride(8, 0, 1, 0, 8, 0, 1, 0, 0);
  int8_t sums[8];
  for (int g = 0; g < values.groups; ++g)
    for (int y = 0; y < rows; ++y) {
      // Values of group g, pixel j in pixel j; they serve every query of the
      // row, so they are written once.  Channels past D get 0.
      for (int j = 0; j < n; ++j)
        for (int l = 0; l < 8; ++l) {
          const int c = 8 * g + l;
          zorv_tmp[8 * j + l] = l < values.lanes && c < depth ? src1[values.element(c, y, j)]
                                                               : int8_t{0};
        }
      ai_data_write_fast(kLine1, zorv_tmp, n);
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j)
          std::memset(zorv_tmp + 8 * j, static_cast<uint8_t>(src0[scores.element(j, y, i)]), 8);
        ai_data_write_fast(kLine0, zorv_tmp, n);
        product_sums(n, exponent, sums);
        std::memcpy(dst + out.block(y, g) + static_cast<std::ptrdiff_t>(out.lanes) * i, sums,
                    static_cast<std::size_t>(out.lanes));
      }
    }
}
