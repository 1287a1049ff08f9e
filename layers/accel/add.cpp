// Elementwise addition of two feature maps on the accelerator.

#include "layers/accel/add.h"

#include <cstddef>
#include <cstdint>

#include "emu/deferred_runs.h"
#include "emu/kvra_emu.h"
#include "emu/layer_path.h"
#include "layers/direct/add_direct.h"

namespace {

// Line memory: the first operand's row in bank 0, the second's in bank 1, so
// that the addend never shares a bank with an input line.
constexpr int kOperandLine = 0;
constexpr int kAddendLine = 512;

// One tap from the loaded block, sums, addend stage adds, every pixel.
constexpr int kAddRunMode = 0x10;

// Byte offset of the block of `row` and `group` in a map of `groups` groups.
std::ptrdiff_t block_offset(int stride, int row, int groups, int group) {
  return static_cast<std::ptrdiff_t>(stride) *
         (static_cast<std::ptrdiff_t>(row) * groups + group);
}

// Row y of group g through the loaded block.
void add_row(int8_t* dst, const int8_t* src, const int8_t* src2, int w, int y, int g, int groups,
             int stride) {
  const std::ptrdiff_t offset = block_offset(stride, y, groups, g);
  ai_data_write_fast(kOperandLine, src + offset, w);
  ai_data_write_fast(kAddendLine, src2 + offset, w);
  ai_run_fast(kvra::kZeroLine, kOperandLine, kvra::kZeroLine, kAddendLine, kvra::kZeroLine, w,
              kAddRunMode);
  // A negative pixel count would make the read deliver the whole output
  // buffer; there is no row to store then.
  if (w >= 0) ai_data_read_fast(dst + offset, w);
}

}  // namespace

void zorv_add_clip(int8_t* dst, const int8_t* src, const int8_t* src2,
                   int* width, int* height, int8_t** para, int channels,
                   int stride) {
  const kvra::DriverCall call;  // results no one reads are left undone
  const int w = *width;
  const int h = *height;
  const int lanes = channels < 8 ? channels : 8;
  // Formed in 64 bits: ceil(C / 8) of a channel count near INT_MAX must not
  // overflow on the way.
  const int groups = static_cast<int>((int64_t{channels} + 7) / 8);

  auto plain = [&] {
    ai_data_channel_stride(lanes, 0, 1, 0, lanes, 0, 1, 0, 0);
    // Nothing else in the call touches the parameter memory, so the block is
    // loaded once for all rows and groups.
    ai_parameter_write_fast(para[0], 1);
    for (int y = 0; y < h; ++y)
      for (int g = 0; g < groups; ++g) add_row(dst, src, src2, w, y, g, groups, stride);
  };
  const kvra::accel::AddCall direct{dst, src, src2, para[0], w, h, groups, lanes, stride};
  // The fast engine's layer path (layers/direct/add_direct.cpp) takes over here
  // when it may; it must leave the same state as the plain driver.
  if (!kvra::layer_path_allowed() || !kvra::accel::direct_add_takes(direct)) {
    plain();
    return;
  }
  // The map at once; then the block's write and the last row's transfers,
  // run and read, which leave line memory, the output buffer, the discard
  // line, the statistics, run_param and the registers as every row before
  // them would have; then the counters.
  kvra::run_layer_path("zorv_add_clip", kvra::accel::add_destination_of(direct), plain, [&] {
    kvra::WorkCounts counts = kvra::work_counts;
    kvra::accel::direct_add(direct);
    ai_data_channel_stride(lanes, 0, 1, 0, lanes, 0, 1, 0, 0);
    ai_parameter_write_fast(para[0], 1);
    add_row(dst, src, src2, w, h - 1, groups - 1, groups, stride);
    counts += kvra::accel::plain_add_counts(direct);
    kvra::work_counts = counts;
  });
}

void zorv_add(int8_t* dst, const int8_t* src, const int8_t* src2, int* width,
              int* height, int8_t** para, int channels, int stride) {
  zorv_add_clip(dst, src, src2, width, height, para, channels, stride);
}
