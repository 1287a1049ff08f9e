// Concatenation of two feature maps, each rescaled by its own power of two.

#include "layers/accel/cat.h"

#include <cstddef>
#include <cstdint>

#include "emu/deferred_runs.h"
#include "emu/kvra_emu.h"
#include "emu/layer_path.h"
#include "layers/direct/cat_direct.h"
#include "layers/ref/shape_ref.h"

namespace {

constexpr int kInputLine = 0;
// One tap from the loaded block: the block's identity weights and
// requantisation bytes do the rescaling.
constexpr int kCopyRunMode = 0x10;

// Block bytes that carry the rescaling.
constexpr int kAccShiftByte = 72;
constexpr int kOutScaleByte = 76;

std::ptrdiff_t block_offset(int stride, int row, int groups, int group) {
  return static_cast<std::ptrdiff_t>(stride) *
         (static_cast<std::ptrdiff_t>(row) * groups + group);
}

// Copies row y of group g of one input through the loaded block into output
// group first_group + g.
void copy_row(int8_t* dst, const int8_t* src, int w, int y, int g, int groups, int out_groups,
              int first_group, int stride) {
  ai_data_write_fast(kInputLine, src + block_offset(stride, y, groups, g), w);
  ai_run_fast(kvra::kZeroLine, kInputLine, kvra::kZeroLine, kvra::kZeroLine, kvra::kZeroLine, w,
              kCopyRunMode);
  // A negative pixel count would make the read deliver the whole output
  // buffer; there is no row to store then.
  if (w >= 0) ai_data_read_fast(dst + block_offset(stride, y, out_groups, first_group + g), w);
}

// Copies every group of one input through the loaded block into the output
// groups starting at `first_group`.
void copy_groups(int8_t* dst, const int8_t* src, int w, int h, int groups,
                 int out_groups, int first_group, int stride) {
  for (int y = 0; y < h; ++y)
    for (int g = 0; g < groups; ++g)
      copy_row(dst, src, w, y, g, groups, out_groups, first_group, stride);
}

// The shift that an out_scale of 64 >> s stands for; anything that is not
// such a power of two counts as a shift of 7 (the value vanishes).
uint8_t shift_of_out_scale(int8_t byte) {
  switch (static_cast<uint8_t>(byte)) {
    case 64: return 0;
    case 32: return 1;
    case 16: return 2;
    case 8: return 3;
    case 4: return 4;
    case 2: return 5;
    case 1: return 6;
    default: return 7;
  }
}

}  // namespace

void zorv_cat(int8_t* dst, const int8_t* src0, const int8_t* src1, int* width,
              int* height, int8_t** para, int c1, int w1, int h1, int c2,
              int w2, int h2, int mode, int stride) {
  const kvra::DriverCall call;  // results no one reads are left undone
  const bool groups_line_up = mode == 1 && c1 >= 0 && c1 % 8 == 0 && c2 >= 8;
  if (!groups_line_up) {
    // The bytes make_cat_param was given, read back from its blocks.
    const uint8_t param[3] = {shift_of_out_scale(para[0][kOutScaleByte]),
                              shift_of_out_scale(para[1][kOutScaleByte]),
                              static_cast<uint8_t>(para[0][kAccShiftByte] + 1)};
    cpu_cat(dst, src0, src1, width, height, param, c1, w1, h1, c2, w2, h2, mode, stride);
    return;
  }

  const int w = *width;
  const int h = *height;
  // Formed in 64 bits: channel counts near INT_MAX (and their sum) must not
  // overflow on the way.  Each quotient fits an int again.
  const int groups1 = static_cast<int>((int64_t{c1} + 7) / 8);
  const int groups2 = static_cast<int>((int64_t{c2} + 7) / 8);
  const int out_groups = static_cast<int>((int64_t{c1} + c2 + 7) / 8);

  auto plain = [&] {
    ai_data_channel_stride(8, 0, 1, 0, 8, 0, 1, 0, 0);
    ai_parameter_write_fast(para[0], 1);
    copy_groups(dst, src0, w, h, groups1, out_groups, 0, stride);
    ai_parameter_write_fast(para[1], 1);
    copy_groups(dst, src1, w, h, groups2, out_groups, groups1, stride);
  };
  const kvra::accel::CatCall direct{dst, {src0, src1}, para, w, h, {groups1, groups2}, stride};
  // The fast engine's layer path (layers/direct/cat_direct.cpp) takes over here
  // when it may; it must leave the same state as the plain driver.
  if (!kvra::layer_path_allowed() || !kvra::accel::direct_cat_takes(direct)) {
    plain();
    return;
  }
  // The map at once; then the calls whose effects outlast the driver: the
  // second block's write (the first one's bytes are all overwritten by it)
  // and the last row's transfer, run and read, which leave line memory, the
  // output buffer, the discard line, the statistics, run_param and the
  // registers as every row before them would have; then the counters.
  kvra::run_layer_path("zorv_cat", kvra::accel::cat_destination_of(direct), plain, [&] {
    kvra::WorkCounts counts = kvra::work_counts;
    kvra::accel::direct_cat(direct);
    ai_data_channel_stride(8, 0, 1, 0, 8, 0, 1, 0, 0);
    ai_parameter_write_fast(para[1], 1);
    copy_row(dst, src1, w, h - 1, groups2 - 1, groups2, out_groups, groups1, stride);
    counts += kvra::accel::plain_cat_counts(direct);
    kvra::work_counts = counts;
  });
}
