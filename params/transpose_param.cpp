// Transposed convolution parameter sets.
//
// The driver spreads the input over a zero-inserted line and runs an ordinary
// convolution over it.  A transposed kernel scatters input pixel (y, x) to
// output (y + r, x + q) with weight w(r, q); gathering the same sum at an
// output pixel reads the input at offset (-r, -q), so the convolution block
// holds the kernel turned by half a turn: block position (r, q) carries
// w(k-1-r, k-1-q).  Unlike the 1 x 1 convolution, every block reads one
// input group.

#include "params/transpose_param.h"

#include "params/conv_param.h"

using namespace kvra::block;

namespace {

constexpr int form_taps(int kernel) { return kernel == 3 ? 9 : kernel == 2 ? 4 : 1; }

}  // namespace

void make_convtranspose2d_param(const uint8_t* param, int8_t** para, int kernel,
                                int in_channels, int out_channels, int out_mult,
                                int add_mult, int hi, int lo) {
  const int64_t in = in_channels > 0 ? in_channels : 0;
  const int64_t out = out_channels > 0 ? out_channels : 0;
  const int64_t in_groups = group_count(in, 8);
  const int64_t blocks = checked_mul(group_count(out, 8), in_groups);
  const int64_t weight_bytes = checked_mul(checked_mul(in, out), 9);
  if (param == nullptr || blocks < 0 || weight_bytes < 0 || !blocks_present(para, blocks)) return;
  clear_blocks(para, blocks);
  if (kernel < 1 || kernel > 3) return;

  const int k = kernel, taps = form_taps(kernel);
  const uint8_t* bias = param + in * out * k * k;
  const uint8_t* trailer = bias + out;

  for (int64_t o = 0; o < out; ++o) {
    const int j = static_cast<int>(o % 8);
    for (int64_t i = 0; i < in; ++i) {
      int8_t* block = para[(o / 8) * in_groups + i / 8];
      const int lane = static_cast<int>(i % 8);
      const uint8_t* w = param + (i * out + o) * k * k;  // w[r*k + q]
      for (int r = 0; r < k; ++r)
        for (int q = 0; q < k; ++q)
          block[weight_offset(window_tap(taps, r, q), j, lane)] =
              static_cast<int8_t>(w[(k - 1 - r) * k + (k - 1 - q)]);
    }
  }

  const auto byte = [](uint8_t b) { return static_cast<int8_t>(b); };
  const Requant partial = {{byte(trailer[0]), byte(trailer[1]), byte(trailer[2]), 0,
                            low_byte(out_mult), 0, 127, -128}};
  const Requant final = {{byte(trailer[0]), byte(trailer[1]), byte(trailer[2]), byte(trailer[3]),
                          low_byte(out_mult), low_byte(add_mult), low_byte(hi), low_byte(lo)}};
  for (int64_t n = 0; n < blocks; ++n) {
    const int64_t og = n / in_groups, ig = n % in_groups;
    for (int64_t j = 0; j < 8 && 8 * og + j < out; ++j)
      para[n][bias_offset(taps) + j] = byte(bias[8 * og + j]);
    write_requant(para[n], taps, ig == in_groups - 1 ? final : partial);
  }
}
