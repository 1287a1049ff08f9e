// The host twin of one convolution (ordinary or depthwise) as the check runs
// it: the layer's table as the twins read it, for a layer requantised per
// layer or per group of 8 outputs.
//
// A layer requantised per group (requant=group) has a table 4 bytes per
// group longer: after the trailer, each group's acc_shift, acc_scale,
// bias_shift and bias_scale, which the set-up writes into the group's final
// block.  The twins read one trailer, so such a layer's twin runs once per
// group with the group's own bytes in the trailer:
//   - an ordinary convolution from a table of the group's weights and
//     biases alone, into the group's lanes of the output map (they form an
//     8-channel map of their own, block g of every row, a row of blocks
//     apart);
//   - a depthwise one from the whole layer's table (output m reads only its
//     own weights), into scratch, of which the group's lanes are kept.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "layers/ref/conv_ref.h"
#include "layers/ref/ref_map.h"

namespace kvra {

// The trailer bytes 4 to 7, which the builder writes from its arguments
// rather than from the table: out_scale, add_scale and the clamps.
struct BlockBytes {
  int out_mult;
  int add_mult;
  int hi;
  int lo;
};

class ConvTwin {
 public:
  ConvTwin() = default;
  // The twin of a `bytes`-byte table of a layer of these sizes; empty when
  // the table is too short to hold a trailer.
  ConvTwin(bool depthwise, int kernel, int in_channels, int out_channels, const int8_t* table,
           long bytes, BlockBytes block);

  bool empty() const { return tables_.empty(); }
  bool grouped() const { return grouped_; }
  bool depthwise() const { return depthwise_; }
  int kernel() const { return kernel_; }
  int in_channels() const { return in_channels_; }
  int out_channels() const { return out_channels_; }

  // The table of the whole layer; only for a layer not requantised per group.
  const int8_t* table() const { return tables_.data(); }

  // One step of the layer over the whole output map `out` (its size fixed by
  // the caller) from `in`, with window `w`.  A grouped depthwise layer needs
  // scratch_bytes(out) bytes of `scratch`; with fewer it computes nothing
  // and returns false.
  bool step(const ref::DstMap& out, const ref::SrcMap& in, ref::Window w,
            std::span<int8_t> scratch) const;
  long scratch_bytes(const ref::DstMap& out) const;

 private:
  long per_output() const;
  long group_table_bytes() const;
  const int8_t* group_table(int g) const { return tables_.data() + group_table_bytes() * g; }

  bool depthwise_ = false;
  bool grouped_ = false;
  int kernel_ = 0;
  int in_channels_ = 0;
  int out_channels_ = 0;
  std::vector<int8_t> tables_;
};

}  // namespace kvra
