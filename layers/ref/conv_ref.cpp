// Host twins of the convolution family and of the elementwise adds.

#include "layers/ref/conv_ref.h"

#include "emu/kvra_emu.h"

namespace kvra::ref {

// The first six bytes are unsigned, so 0xC8 reads as 200 and not -56; the last two stay signed.
Requant read_requant(const int8_t* bytes) {
  const auto u = [bytes](int i) { return static_cast<unsigned>(static_cast<uint8_t>(bytes[i])); };
  return Requant{u(0), u(1), u(2), u(3), u(4), u(5), bytes[6], bytes[7]};
}

// The table is the weights, one bias byte per output channel, then the requantisation bytes. With
// 16 inputs, 8 outputs and kernel 3 there are 1152 weights, so the biases start at byte 1152 and
// the rest at 1160. Negative counts are taken as zero.
WeightTable split_table(const int8_t* table, std::int64_t weight_count,
                        int out_channels) {
  const std::int64_t bias_count = std::max(out_channels, 0);
  const int8_t* bias = table + std::max<std::int64_t>(weight_count, 0);
  return WeightTable{table, bias, read_requant(bias + bias_count)};
}

// Scales the sum and the bias separately, joins them in units of 1/256, then weighs the result and
// the addend in units of 1/64 and clamps. A sum of 96 becomes (3 + 1) >> 1 = 2 in the first step,
// and 95 becomes 1.
int8_t requantise(const Requant& rq, int32_t sum, int bias, int addend) {
  // S / 64 rounded half up.
  int32_t t = shift_right(wrap_add(shift_right(sum, 5), 1), 1);
  t = scale_by_shift(wrap_mul(static_cast<int32_t>(rq.acc_scale), t), rq.acc_shift);
  const int32_t u =
      scale_by_shift(wrap_mul(bias, static_cast<int32_t>(rq.bias_scale)), rq.bias_shift);
  // q stays unsaturated here, unlike in the run engine.
  const int32_t q = shift_right(wrap_add(wrap_add(t, wrap_mul(2, u)), 128), 8);
  int32_t v = wrap_add(wrap_mul(static_cast<int32_t>(rq.out_scale), q), 32);
  // Added before the division, so that both terms share one rounding; an add_scale of 64 adds the
  // addend at full weight.
  v = wrap_add(v, wrap_mul(static_cast<int32_t>(rq.add_scale), addend));
  int32_t r = v / 64;  // truncates toward zero
  // The lower clamp comes second and wins if the two cross.
  if (r > rq.clip_max) r = rq.clip_max;
  if (r < rq.clip_min) r = rq.clip_min;
  return static_cast<int8_t>(r);  // both clamps are bytes, so r is one too
}

// `y` is a value here, not a row. Bytes 72 and 73 are its shift and scale, 76 and 77 the weights
// in units of 1/64, 78 the upper and 79 the lower clamp, both signed. With weights 64 and 32, q =
// 10 and addend = -20 give 640 - 640 + 32 = 32, and so 0.
int8_t block_add(const int8_t* block, int y, int addend) {
  const auto u = [block](int i) { return static_cast<int32_t>(static_cast<uint8_t>(block[i])); };
  const int32_t scaled = scale_by_shift(wrap_mul(u(73), y), static_cast<unsigned>(u(72)));
  const int32_t q = shift_right(wrap_add(scaled, 128), 8);
  int32_t v = wrap_add(wrap_mul(u(76), q), wrap_mul(u(77), addend));
  v = wrap_add(v, 32);
  int32_t r = v / 64;
  r = std::min<int32_t>(r, block[78]);
  r = std::max<int32_t>(r, block[79]);
  return static_cast<int8_t>(r);
}

void conv_step(const DstMap& out, const SrcMap& in, const int8_t* table,
               Window w, const SrcMap* addend) {
  const int k = w.kernel;
  const std::int64_t in_ch = std::max(in.channels, 0);
  const std::int64_t taps = k > 0 ? std::int64_t{k} * k : 0;
  // The weight count also places the biases and scales, so the channel counts and kernel must be
  // those the table was built for.
  const WeightTable wt = split_table(table, std::max(out.channels, 0) * in_ch * taps,
                                     out.channels);
  // The lambda returns only the raw sum; the biases, scales and addend are handed over beside it.
  for_each_output(out, wt, addend, [&](int o, int y, int x) {
    // At step 2 and padding 1, y = 0 gives top = -1: a kernel of 3 then uses its rows 1 and 2 on
    // map rows 0 and 1. Skipped taps add nothing, which amounts to zero padding.
    const std::int64_t top = std::int64_t{y} * w.step - w.pad;
    const std::int64_t left = std::int64_t{x} * w.step - w.pad;
    const TapRange rows = taps_inside(top, k, in.height);
    const TapRange cols = taps_inside(left, k, in.width);
    uint32_t acc = 0;  // wraps like the 32-bit accumulator
    for (int r = rows.first; r < rows.last; ++r)
      for (int c = cols.first; c < cols.last; ++c)
        for (int i = 0; i < in.channels; ++i) {
          // Weights run by output channel, input channel, row, then column: with 16 inputs and
          // kernel 3, o = 1, i = 2, r = 0, c = 1 is weight (18 * 3 + 0) * 3 + 1 = 163.
          const std::int64_t wi = ((o * in_ch + i) * k + r) * k + c;
          const int product = wt.weights[wi] * in.at(i, static_cast<int>(top + r),
                                                     static_cast<int>(left + c));
          acc += static_cast<uint32_t>(product);
        }
    return static_cast<int32_t>(acc);
  });
}

}  // namespace kvra::ref

using namespace kvra::ref;

void cpu_conv2d(int8_t* dst, const int8_t* src, int* width, int* height,
                const int8_t* param, int kernel, int in_channels,
                int out_channels, int step, int pad, int src_stride,
                int dst_stride) {
  // The input size is saved in `size`, as this call replaces it in the caller's variables.
  const WindowSizes size = store_window_sizes(width, height, kernel, pad, step);
  const SrcMap in{src, size.in_width, size.in_height, in_channels, src_stride};
  const DstMap out{dst, size.out_width, size.out_height, out_channels, dst_stride};
  conv_step(out, in, param, Window{kernel, step, pad}, nullptr);
  arm64_clean_dcache_area(dst, block_bytes(groups_of(out_channels), size.out_height, dst_stride));
}

void cpu_add(int8_t* dst, const int8_t* src, const int8_t* src2, int* width,
             int* height, const int8_t* param, int channels, int stride) {
  const unsigned s0 = static_cast<uint8_t>(param[0]);
  const unsigned s1 = static_cast<uint8_t>(param[1]);
  const unsigned s2 = static_cast<uint8_t>(param[2]);
  const SrcMap a{src, *width, *height, channels, stride};
  const SrcMap b{src2, *width, *height, channels, stride};
  const DstMap out{dst, *width, *height, channels, stride};
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x)
      for (int c = 0; c < out.channels; ++c) {
        // Each operand is shifted before the sum and loses its low bits there: 7 and 5, both
        // shifted by 1, give 3 + 2 = 5, not 6.
        const int32_t e = shift_right(a.at(c, y, x), s0) + shift_right(b.at(c, y, x), s1);
        out.at(c, y, x) = saturate8(scale_by_shift(e, s2));
      }
  arm64_clean_dcache_area(dst, block_bytes(out.groups(), out.height, stride));
}

void cpu_add_clip(int8_t* dst, const int8_t* src, const int8_t* src2,
                  int* width, int* height, int8_t** para, int channels,
                  int stride) {
  // `para` holds the block's address in its first entry. All three maps share one stride.
  const int8_t* block = para[0];
  const SrcMap a{src, *width, *height, channels, stride};
  const SrcMap b{src2, *width, *height, channels, stride};
  const DstMap out{dst, *width, *height, channels, stride};
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x)
      for (int c = 0; c < out.channels; ++c)
        out.at(c, y, x) = block_add(block, a.at(c, y, x), b.at(c, y, x));
  // Runs once the whole map is written, over all its channel groups.
  arm64_clean_dcache_area(dst, block_bytes(out.groups(), out.height, stride));
}
