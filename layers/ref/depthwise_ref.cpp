// Host twin of the depthwise convolution.

#include "layers/ref/depthwise_ref.h"

#include "emu/kvra_emu.h"

namespace kvra::ref {

// Computes a depthwise convolution in which every output channel has one k x k kernel and reads a
// single input channel. depthwise_step works on maps whose sizes are already fixed, which lets the
// fused chains share it; cpu_depthwiseconv2d derives the sizes, builds the maps and calls it.
void depthwise_step(const DstMap& out, const SrcMap& in, const int8_t* table,
                    Window w, const SrcMap* addend) {
  const int k = w.kernel;
  const std::int64_t taps = k > 0 ? std::int64_t{k} * k : 0;
  const WeightTable wt = split_table(table, std::max(out.channels, 0) * taps, out.channels);
  for_each_output(out, wt, addend, [&](int m, int y, int x) {
    // Without input channels there is nothing to read; the sum stays 0
    // rather than taking a remainder by zero.
    if (in.channels <= 0) return int32_t{0};
    // With 4 inputs and 8 outputs, outputs 1 and 5 both read input 1, each with its own weights.
    const int source = m % in.channels;
    const std::int64_t top = std::int64_t{y} * w.step - w.pad;
    const std::int64_t left = std::int64_t{x} * w.step - w.pad;
    const TapRange rows = taps_inside(top, k, in.height);
    const TapRange cols = taps_inside(left, k, in.width);
    // Unsigned, so that a sum past 32 bits wraps instead of being undefined signed overflow.
    uint32_t acc = 0;
    for (int r = rows.first; r < rows.last; ++r)
      for (int q = cols.first; q < cols.last; ++q) {
        // For k = 3, channel 2, row 1, column 0 this is (2 * 3 + 1) * 3 + 0 = 21.
        const std::int64_t wi = (m * std::int64_t{k} + r) * k + q;
        const int product = wt.weights[wi] * in.at(source, static_cast<int>(top + r),
                                                   static_cast<int>(left + q));
        acc += static_cast<uint32_t>(product);
      }
    return static_cast<int32_t>(acc);
  });
}

}  // namespace kvra::ref

using namespace kvra::ref;

void cpu_depthwiseconv2d(int8_t* dst, const int8_t* src, int* width,
                         int* height, const int8_t* param, int kernel,
                         int in_channels, int out_channels, int step, int pad,
                         int src_stride, int dst_stride) {
  const WindowSizes size = store_window_sizes(width, height, kernel, pad, step);
  const SrcMap in{src, size.in_width, size.in_height, in_channels, src_stride};
  const DstMap out{dst, size.out_width, size.out_height, out_channels, dst_stride};
  depthwise_step(out, in, param, Window{kernel, step, pad}, nullptr);
  arm64_clean_dcache_area(dst, block_bytes(groups_of(out_channels), size.out_height, dst_stride));
}
