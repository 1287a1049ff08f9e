// Host twins of the convolution family and of the elementwise adds.
//
// They compute a layer straight from its int8 weight table on maps in host
// memory, without the accelerator, and serve as the arithmetic reference of
// the drivers.  Their requantisation ends in a division by 64 that truncates
// toward zero, where the run engine shifts (rounding toward minus infinity)
// and saturates its intermediate value first; so a negative result can come
// out one above the accelerator's, and an out-of-range intermediate is
// scaled before it is clamped.  That difference is kept on purpose.
//
// Weight table of a convolution with O outputs, I inputs and kernel k:
// O*I*k*k weights at ((o*I + i)*k + r)*k + c, then O bias bytes, then the
// trailer acc_shift, acc_scale, bias_shift, bias_scale, out_scale,
// add_scale, clip_max, clip_min.
#pragma once

#include <cstddef>
#include <cstdint>

#include "layers/ref/ref_map.h"

// Convolution with stride `step` and `pad` zero pixels on every side.
// Stores the output size (W + 2p - k) / s + 1 (and likewise H) through
// `width` and `height` before computing.
void cpu_conv2d(int8_t* dst, const int8_t* src, int* width, int* height,
                const int8_t* param, int kernel, int in_channels,
                int out_channels, int step, int pad, int src_stride,
                int dst_stride);

// ((a >> s0) + (b >> s1)) * 2^(7 - s2), saturated, with the three-byte add
// table `param` = {s0, s1, s2}.  All three maps share shape and stride.
// The shifts are arithmetic, where the accelerator's add block rounds: a
// result can come out one below the accelerator's, never above.
void cpu_add(int8_t* dst, const int8_t* src, const int8_t* src2, int* width,
             int* height, const int8_t* param, int channels, int stride);

// The add block's arithmetic (para[0], a 768-byte one-tap block) applied to
// every element: a through acc_scale/acc_shift, b through add_scale, then
// the block's clamps.
void cpu_add_clip(int8_t* dst, const int8_t* src, const int8_t* src2,
                  int* width, int* height, int8_t** para, int channels,
                  int stride);

// ---------------------------------------------------------------------------
// The reference convolution step, shared by every twin of the convolution
// and depthwise families.
namespace kvra::ref {

// Requantisation bytes as the twins read them: the scales and shifts
// unsigned, the clamps signed.
struct Requant {
  unsigned acc_shift;
  unsigned acc_scale;
  unsigned bias_shift;
  unsigned bias_scale;
  unsigned out_scale;
  unsigned add_scale;
  int clip_max;
  int clip_min;
};
Requant read_requant(const int8_t* bytes);

// Weights, bias and trailer of one weight table.
struct WeightTable {
  const int8_t* weights;
  const int8_t* bias;
  Requant requant;
};
WeightTable split_table(const int8_t* table, std::int64_t weight_count,
                        int out_channels);

// Turns a 32-bit sum of products into the stored byte: round the sum by 64,
// scale it, add the bias term, form the unsaturated q, multiply by
// out_scale (adding add_scale * addend for the stages that add a map),
// divide by 64 truncating toward zero, clamp.  Pass addend 0 where no map
// is added.
int8_t requantise(const Requant& rq, int32_t sum, int bias, int addend);

// The block add that closes the _add_clip members: y through bytes 72, 73
// and 76, the addend through byte 77, the clamps of bytes 78 and 79.
int8_t block_add(const int8_t* block, int y, int addend);

struct Window {
  int kernel;
  int step;
  int pad;
};

// Visits every output element in the reference order (rows, columns,
// channels), asks `sum(o, y, x)` for its 32-bit sum and stores the
// requantised byte.  `addend`, when given, is a map of the output's shape
// whose element is weighted by add_scale.
template <class SumFn>
void for_each_output(const DstMap& out, const WeightTable& table,
                     const SrcMap* addend, SumFn&& sum) {
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x)
      for (int o = 0; o < out.channels; ++o) {
        const int a = addend != nullptr ? addend->at(o, y, x) : 0;
        out.at(o, y, x) = requantise(table.requant, sum(o, y, x), table.bias[o], a);
      }
}

// Rows (or columns) of a k-tap window starting at `origin` that fall inside
// [0, extent): [first, last).  Skipping the rest is the zero padding, and
// keeps the work bounded whatever kernel size is passed.
struct TapRange {
  int first;
  int last;
};
inline TapRange taps_inside(std::int64_t origin, int kernel, int extent) {
  const std::int64_t first = std::max<std::int64_t>(0, -origin);
  const std::int64_t last = std::min<std::int64_t>(kernel, extent - origin);
  return {static_cast<int>(first), static_cast<int>(std::max(first, last))};
}

// One reference convolution step over the whole output map `out` (whose
// size the caller has fixed), from `in` with the convolution table.
void conv_step(const DstMap& out, const SrcMap& in, const int8_t* table,
               Window w, const SrcMap* addend);

}  // namespace kvra::ref
