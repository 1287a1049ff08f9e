// Host twins of the convolutions with a table activation.

#include "layers/ref/conv_lut_ref.h"

#include "emu/kvra_emu.h"
#include "layers/ref/conv_chain_ref.h"
#include "layers/ref/conv_ref.h"
#include "layers/ref/pool_ref.h"

namespace {

using namespace kvra::ref;

// Works in place, looking up each byte once. The cast makes -1 index 255 and -128 index 128;
// without it negative values would read in front of the table, which needs 256 entries.
void apply_table(const DstMap& map, const int8_t* table) {
  for (int y = 0; y < map.height; ++y)
    for (int x = 0; x < map.width; ++x)
      for (int c = 0; c < map.channels; ++c)
        map.at(c, y, x) = table[static_cast<uint8_t>(map.at(c, y, x))];
}

// 64 * 2^-e as the table add weighs an operand.
int32_t table_weight(int e) {
  // e = 0 gives 64, e = 2 gives 16 and e = -1 gives 128; the two branches keep the shift count
  // from going negative.
  return e >= 0 ? shift_right(64, static_cast<unsigned>(e))
                : shift_left(64, static_cast<unsigned>(-e));
}

}  // namespace

void cpu_conv2d_lut(int8_t* dst, const int8_t* src, int* width, int* height,
                    const int8_t* param, int8_t** lut, int kernel, int in_channels,
                    int out_channels, int step, int pad, int src_stride, int dst_stride) {
  cpu_conv2d(dst, src, width, height, param, kernel, in_channels, out_channels, step, pad,
             src_stride, dst_stride);
  // `width` and `height` hold the output size by now, so the table covers the output map.
  apply_table(DstMap{dst, *width, *height, out_channels, dst_stride}, *lut);
}

void cpu_conv2d_lut_add(int8_t* dst, const int8_t* src, const int8_t* addend, int* width,
                        int* height, const int8_t* param, int8_t** lut, const int8_t* add_table,
                        int kernel, int in_channels, int out_channels, int step, int pad,
                        int src_stride, int dst_stride) {
  cpu_conv2d_lut(dst, src, width, height, param, lut, kernel, in_channels, out_channels, step,
                 pad, src_stride, dst_stride);
  // The table {3, 4, 4} gives exponents 0 and 1, so ka = 64 and kb = 32.
  const int ka = table_weight(add_table[0] + add_table[2] - 7);
  const int kb = table_weight(add_table[1] + add_table[2] - 7);
  const DstMap out{dst, *width, *height, out_channels, dst_stride};
  const SrcMap extra{addend, *width, *height, out_channels, dst_stride};
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x)
      for (int c = 0; c < out.channels; ++c) {
        // With those weights, 10 and 20 give 640 + 640 + 32 = 1312 and so 20; -10 and -20 give
        // -1248 and so -19.
        const int32_t v = wrap_add(wrap_add(wrap_mul(ka, out.at(c, y, x)),
                                            wrap_mul(kb, extra.at(c, y, x))),
                                   32);
        out.at(c, y, x) = saturate8(v / 64);
      }
}

void cpu_conv2d_lut_maxpool2d(int8_t* dst, const int8_t* src, int* width, int* height,
                              const int8_t* param, int8_t** lut, int kernel, int pad, int pool,
                              int pool_step, int pool_pad, int in_channels, int out_channels,
                              int src_stride, int dst_stride) {
  // Copies, because the size calls write through their pointers while the caller's variables must
  // end up with the pooled size alone.
  int w1 = *width, h1 = *height;
  const WindowSizes conv = store_window_sizes(&w1, &h1, kernel, pad, 1);
  int w2 = conv.out_width, h2 = conv.out_height;
  store_window_sizes(&w2, &h2, pool, pool_pad, pool_step);
  *width = w2;
  *height = h2;
  // The sizes above are stored even when nothing is computed.
  if (conv.out_width < 1 || conv.out_height < 1 || pool_step < 1) return;

  ScratchMaps scratch("cpu_conv2d_lut_maxpool2d");
  DstMap rows;
  // The intermediate uses `dst_stride`, so that stride must hold a row of the convolution's width,
  // not just of the pooled one.
  if (!scratch.take(rows, conv.out_width, conv.out_height, out_channels, dst_stride)) return;
  // These start as the input size; the convolution turns them into its output size, which the
  // pooling then reads as its input.
  int cw = conv.in_width, ch = conv.in_height;
  cpu_conv2d_lut(rows.base, src, &cw, &ch, param, lut, kernel, in_channels, out_channels, 1, pad,
                 src_stride, dst_stride);
  cpu_maxpool2d(dst, rows.base, &cw, &ch, nullptr, pool, out_channels, pool_step, pool_pad,
                dst_stride, dst_stride);
}
