// Depthwise convolution parameter sets.
//
// The accelerator mixes eight input lanes into eight output lanes per tap, so
// a depthwise kernel becomes one nonzero weight per output lane and tap.  A
// group of eight channels is one run for kernels 1 to 3; kernels 5 and 7 are
// the same pieces as the ordinary convolution's, accumulated by the driver,
// with the bias and the clamps in the last piece only.

#include "params/depthwise_param.h"

#include "params/conv_param.h"

using namespace kvra::block;

void make_depthwiseconv2d_param(const uint8_t* param, int8_t** para, int kernel,
                                int in_channels, int out_channels, int out_mult,
                                int add_mult, int hi, int lo) {
  const std::span<const Piece> plan = kernel_pieces(kernel);
  // Without an input channel there is no channel mapping to follow.
  if (plan.empty() || param == nullptr || in_channels < 1) return;

  const int64_t channels = out_channels > 0 ? out_channels : 0;
  const int64_t pieces = static_cast<int64_t>(plan.size());
  const int64_t blocks = checked_mul(group_count(channels, 8), pieces);
  if (blocks < 0 || !blocks_present(para, blocks)) return;
  clear_blocks(para, blocks);

  const int kk = kernel * kernel;
  const uint8_t* bias = param + channels * kk;
  const uint8_t* trailer = bias + channels;
  const Piece& last = plan.back();

  for (int64_t m = 0; m < channels; ++m) {
    int8_t** group = para + (m / 8) * pieces;
    const int out_lane = static_cast<int>(m % 8);
    const int in_lane = static_cast<int>((m % in_channels) % 8);
    const uint8_t* w = param + m * kk;  // w[r*k + q]
    for (int64_t s = 0; s < pieces; ++s) {
      const Piece& p = plan[s];
      for (int r = p.row_begin; r < p.row_end; ++r)
        for (int q = p.col_begin; q < p.col_end; ++q)
          group[s][weight_offset(window_tap(p.taps, r, q), out_lane, in_lane)] =
              static_cast<int8_t>(w[(p.row0 + r) * kernel + p.col0 + q]);
    }
    group[pieces - 1][bias_offset(last.taps) + out_lane] = static_cast<int8_t>(bias[m]);
  }

  // The first piece starts the accumulator and takes the layer's add_scale;
  // the later ones take 64, which meets the driver's all-zero addend line.
  // The bias multiplier and the clamps belong to the last piece.
  const auto byte = [](uint8_t b) { return static_cast<int8_t>(b); };
  for (int64_t g = 0; g < blocks / pieces; ++g)
    for (int64_t s = 0; s < pieces; ++s) {
      const bool first = s == 0, is_last = s == pieces - 1;
      const Requant requant = {{byte(trailer[0]), byte(trailer[1]), byte(trailer[2]),
                                is_last ? byte(trailer[3]) : int8_t{0}, low_byte(out_mult),
                                first ? low_byte(add_mult) : int8_t{64},
                                is_last ? low_byte(hi) : int8_t{127},
                                is_last ? low_byte(lo) : int8_t{-128}}};
      write_requant(para[g * pieces + s], plan[s].taps, requant);
    }
}
