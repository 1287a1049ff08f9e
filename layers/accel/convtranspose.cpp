// Transposed convolution drivers.  See convtranspose.h for the plan; the
// comments here say why the loops are shaped as they are.
#include "layers/accel/convtranspose.h"

#include <algorithm>
#include <climits>

#include "emu/kvra_emu.h"
#include "layers/accel/conv2d.h"
#include "layers/accel/fused_stage.h"

namespace {

using namespace kvra::accel;
using kvra::kZeroLine;

constexpr bool supported_kernel(int kernel) { return kernel >= 1 && kernel <= 3; }
constexpr bool supported_step(int step) { return step == 2 || step == 3; }

int64_t groups_of(int channels) { return channels > 0 ? (int64_t{channels} + 7) / 8 : 0; }

// The input map, its rings and the zero insertion.
struct Upsampled {
  const int8_t* src;
  int step;  // d
  int in_width;
  int64_t in_height;
  int out_width;  // d * W
  int64_t out_height;
  int64_t in_groups;
  int64_t src_stride;
  TiledRings rings;  // one group per three banks from bank 0
  int64_t next_row = 0;

  // The line of row u of the zero-inserted map U in group `group`: input row
  // v is U row d*v + d - 1; every other row, and every row outside U, is the
  // zero line.
  int line(int64_t group, int64_t u) const {
    if (u + 1 < 0 || (u + 1) % step != 0) return kZeroLine;
    return rings.line(group, (u + 1) / step - 1);
  }

  // Writes the input rows up to the last one that U rows up to `last_u`
  // hold.  A window spans at most three U rows and so at most two input rows,
  // the newest two of the three-row ring.  Only the row's W pixels are
  // transferred: the zero columns right of U are the line's padding, so no
  // byte past the source row is read.
  void stream_to(int64_t last_u) {
    for (; next_row < in_height && (next_row + 1) * step - 1 <= last_u; ++next_row)
      for (int64_t j = 0; j < in_groups; ++j)
        ai_data_write_fast(rings.line(j, next_row),
                           row_block(src, src_stride, next_row, in_groups, j), in_width);
  }
};

// Stores d*W and d*H and fills in the input side of the plan.
Upsampled set_up_sizes(const int8_t* src, int* width, int* height, int step, int in_channels,
                       int src_stride) {
  Upsampled u{};
  u.src = src;
  u.step = step;
  u.in_width = *width;
  u.in_height = *height;
  u.out_width = static_cast<int>(std::clamp<int64_t>(int64_t{step} * *width, INT_MIN, INT_MAX));
  u.out_height = std::clamp<int64_t>(int64_t{step} * *height, INT_MIN, INT_MAX);
  u.in_groups = groups_of(in_channels);
  u.src_stride = src_stride;
  u.rings = TiledRings{0, 1, u.in_height};
  *width = u.out_width;
  *height = static_cast<int>(u.out_height);
  return u;
}

// The transfer descriptors: min(I, 8) bytes per written pixel spread over d
// slots with the pixel in the last (step d, phase 1), `line_pad` zero slots
// around every row, every output slot read back with min(O, 8) bytes.
void program_descriptors(int in_channels, int step, int out_channels, int line_pad) {
  ai_data_channel_stride(std::min(in_channels, 8), 0, step, 1, std::min(out_channels, 8), 0, 1, 0,
                         line_pad << 8);
}

void read_row(int8_t* dst, int64_t dst_stride, int64_t row, int64_t groups, int64_t og,
              int width) {
  if (width < 1) return;
  ai_data_read_fast(row_block(dst, dst_stride, row, groups, og), width);
}

}  // namespace

void zorv_convtranspose2d(int8_t* dst, const int8_t* src, int* width, int* height,
                          int8_t** para, int kernel, int in_channels, int out_channels,
                          int step, int pad, int /*reserved*/, int src_stride, int dst_stride) {
  if (!supported_step(step)) return;  // no row schedule, no output size
  Upsampled u = set_up_sizes(src, width, height, step, in_channels, src_stride);
  // Data_mode holds at most 15 pad slots.
  if (!supported_kernel(kernel) || pad < 0 || pad > 15 || u.in_groups == 0) return;

  // Output row y is the window of U rows y - p .. y - p + k - 1, the twin's
  // geometry.  (Reading output row y at step y + p of a fixed three-line
  // table, whose lines hold U rows i - 1 .. i + 1 for step 2 and i .. i + 2
  // for step 3, moves the window by 2p - 1 rows for kernel 3 and 2p for
  // kernels 1 and 2 at step 2, and by 2p, 2p + 1 and 2p + 1 at step 3: it
  // agrees with the twin only without padding, for kernels 1 and 2 at step 2
  // and kernel 3 at step 3.  The columns already follow the twin.)
  const Stage stage{para,           kernel, pad, StageForm::groups, u.in_groups,
                    groups_of(out_channels), padded_geometry(kernel, pad, u.out_width)};
  program_descriptors(in_channels, step, out_channels, stage.run.line_pad);
  auto input_line = [&](int64_t g, int64_t row) { return u.line(g, row); };

  for (int64_t y = 0; y < u.out_height; ++y) {
    u.stream_to(y - pad + kernel - 1);
    for (int64_t og = 0; og < stage.out_groups; ++og) {
      // Every run sends its result to the discard line and adds the zero
      // line: the final block's add_mult then adds nothing, as in the twin.
      run_stage_row(stage, y, og, kZeroLine, input_line);
      read_row(dst, dst_stride, y, stage.out_groups, og, u.out_width);
    }
  }
}

void zorv_convtranspose2d_conv2d(int8_t* dst, const int8_t* src, int* width, int* height,
                                 int8_t** para1, int kernel1, int8_t** para2, int kernel2,
                                 int in_channels, int mid_channels, int out_channels, int step,
                                 int src_stride, int dst_stride) {
  if (!supported_step(step)) return;
  Upsampled u = set_up_sizes(src, width, height, step, in_channels, src_stride);
  if (!supported_kernel(kernel1) || !supported_kernel(kernel2) || u.in_groups == 0 ||
      mid_channels < 1)
    return;

  // Both stages pad by (k - 1) / 2, as the twin does; a 2 x 2 window thus
  // reaches one row and column beyond the map on the bottom and the right.
  const int pad1 = (kernel1 - 1) / 2, pad2 = (kernel2 - 1) / 2;
  const int64_t mid_groups = groups_of(mid_channels);
  const Stage up{para1,      kernel1, pad1, StageForm::groups, u.in_groups, mid_groups,
                 padded_geometry(kernel1, pad1, u.out_width)};
  // The second stage reads the W' pixels the first wrote at edge mode 0, so
  // that the run leaves out the taps beyond them.  A 1 x 1 second stage runs
  // the blocks of make_conv2d_param as they are built: three middle groups
  // per nine-tap block, in taps 5, 0 and 2, not one-tap blocks.
  const Stage conv{para2,
                   kernel2,
                   pad2,
                   kernel2 == 1 ? StageForm::tiles : StageForm::groups,
                   mid_groups,
                   groups_of(out_channels),
                   unpadded_geometry(u.out_width)};
  program_descriptors(in_channels, step, out_channels, up.run.line_pad);

  // The intermediate rows: three banks per middle group after the input
  // rings.
  const TiledRings mid{3 * u.in_groups, 1, u.out_height};
  auto input_line = [&](int64_t g, int64_t row) { return u.line(g, row); };
  auto mid_line = [&](int64_t g, int64_t row) { return mid.line(g, row); };

  // Step i computes intermediate row i, and output row i - lag once the
  // last intermediate row its window needs (z - pad2 + k2 - 1 = i) is in.
  const int lag = kernel2 - 1 - pad2;
  for (int64_t i = 0; i < u.out_height + lag; ++i) {
    if (i < u.out_height) {
      u.stream_to(i - pad1 + kernel1 - 1);
      for (int64_t mg = 0; mg < mid_groups; ++mg)
        run_stage_row(up, i, mg, mid.line(mg, i), input_line);
    }
    const int64_t z = i - lag;
    if (z < 0) continue;
    for (int64_t og = 0; og < conv.out_groups; ++og) {
      run_stage_row(conv, z, og, kZeroLine, mid_line);
      read_row(dst, dst_stride, z, conv.out_groups, og, u.out_width);
    }
  }
}
