/*
 * Runs a reference convolution from a layer's table, in one pass, or in one pass per group of 8
 * outputs when each group has its own requantisation bytes. The constructor tells the two apart by
 * the table's length and lays out ready-made tables in tables_; step() only picks among them.
 * Grouped ordinary layers write straight into the output, while grouped depthwise ones go through
 * scratch, which the caller sizes with scratch_bytes().
 */
#include "app/diagnostics/conv_twin.h"

#include <algorithm>

#include "layers/ref/depthwise_ref.h"

namespace kvra {

namespace {

void set_block_bytes(int8_t* trailer, BlockBytes b) {
  trailer[4] = static_cast<int8_t>(b.out_mult);
  trailer[5] = static_cast<int8_t>(b.add_mult);
  trailer[6] = static_cast<int8_t>(b.hi);
  trailer[7] = static_cast<int8_t>(b.lo);
}

}  // namespace

ConvTwin::ConvTwin(bool depthwise, int kernel, int in_channels, int out_channels,
                   const int8_t* table, long bytes, BlockBytes block)
    : depthwise_(depthwise),
      kernel_(kernel),
      in_channels_(in_channels),
      out_channels_(out_channels) {
  // Returning here leaves tables_ empty, and step() then returns false.
  if (table == nullptr || bytes < 8 || kernel < 1 || in_channels < 1 || out_channels < 1) return;
  const long whole = out_channels * per_output() + out_channels + 8;
  const int groups = ref::groups_of(out_channels);
  // A 3 x 3 ordinary layer with 4 inputs and 16 outputs has 16 * 36 weights, 16 biases and 8
  // trailer bytes, 600 in all; 608 bytes therefore means two groups. Any other length is taken as
  // a single table ending in its trailer.
  if (bytes != whole + 4L * groups) {
    tables_.assign(table, table + bytes);
    set_block_bytes(tables_.data() + bytes - 8, block);
    return;
  }
  grouped_ = true;
  const int8_t* group_bytes = table + whole;
  const long one = group_table_bytes();
  const int lanes = std::min(out_channels, 8);
  tables_.assign(static_cast<std::size_t>(one * groups), 0);
  for (int g = 0; g < groups; ++g) {
    int8_t* t = tables_.data() + one * g;
    int8_t* trailer = t + one - 8;
    if (depthwise) {
      std::copy(table, table + whole, t);
    } else {
      // The group's outputs; a last group of fewer than 8 keeps zero weights
      // and biases in the lanes past the layer's outputs.
      const long per = per_output();
      const int n = std::min(8, out_channels - 8 * g);
      // With 20 outputs the last group has n = 4. Its biases still start after lanes * per bytes,
      // not n * per, because every group table is laid out for the same number of lanes.
      std::copy(table + 8 * g * per, table + (8 * g + n) * per, t);
      std::copy(table + out_channels * per + 8 * g, table + out_channels * per + 8 * g + n,
                t + lanes * per);
    }
    std::copy(group_bytes + 4 * g, group_bytes + 4 * g + 4, trailer);
    set_block_bytes(trailer, block);
  }
}

long ConvTwin::per_output() const {
  const long taps = static_cast<long>(kernel_) * kernel_;
  return depthwise_ ? taps : taps * in_channels_;
}

long ConvTwin::group_table_bytes() const {
  if (depthwise_) return out_channels_ * per_output() + out_channels_ + 8;
  const long lanes = std::min(out_channels_, 8);
  return lanes * per_output() + lanes + 8;
}

long ConvTwin::scratch_bytes(const ref::DstMap& out) const {
  if (!grouped_ || !depthwise_) return 0;
  return static_cast<long>(out.stride) * out.groups() * out.height;
}

bool ConvTwin::step(const ref::DstMap& out, const ref::SrcMap& in, ref::Window w,
                    std::span<int8_t> scratch) const {
  if (empty()) return false;
  if (!grouped_) {
    if (depthwise_)
      ref::depthwise_step(out, in, table(), w, nullptr);
    else
      ref::conv_step(out, in, table(), w, nullptr);
    return true;
  }
  // Layers that need no scratch ask for 0 bytes, so an empty span passes.
  if (static_cast<long>(scratch.size()) < scratch_bytes(out)) return false;
  const int groups = out.groups();
  for (int g = 0; g < groups; ++g) {
    if (!depthwise_) {
      const ref::DstMap lanes{out.base + out.stride * g, out.width, out.height,
                              std::min(out_channels_, 8), out.stride * groups};
      ref::conv_step(lanes, in, group_table(g), w, nullptr);
      continue;
    }
    const ref::DstMap whole{scratch.data(), out.width, out.height, out.channels, out.stride};
    // Each pass computes all channels with group g's trailer, so only channels 8g to 8g + 7 are
    // valid; they must be copied out before the next pass overwrites scratch.
    ref::depthwise_step(whole, in, group_table(g), w, nullptr);
    for (int y = 0; y < out.height; ++y)
      for (int x = 0; x < out.width; ++x)
        for (int c = 8 * g; c < std::min(out.channels, 8 * g + 8); ++c)
          out.at(c, y, x) = whole.at(c, y, x);
  }
  return true;
}

}  // namespace kvra
