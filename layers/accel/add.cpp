// Elementwise addition of two feature maps on the accelerator.

#include "layers/accel/add.h"

#include <cstddef>
#include <cstdint>

#include "emu/deferred_runs.h"
#include "emu/kvra_emu.h"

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

  ai_data_channel_stride(lanes, 0, 1, 0, lanes, 0, 1, 0, 0);
  // Nothing else in the call touches the parameter memory, so the block is
  // loaded once for all rows and groups.
  ai_parameter_write_fast(para[0], 1);

  for (int y = 0; y < h; ++y)
    for (int g = 0; g < groups; ++g) {
      const std::ptrdiff_t offset = block_offset(stride, y, groups, g);
      ai_data_write_fast(kOperandLine, src + offset, w);
      ai_data_write_fast(kAddendLine, src2 + offset, w);
      ai_run_fast(kvra::kZeroLine, kOperandLine, kvra::kZeroLine, kAddendLine,
                  kvra::kZeroLine, w, kAddRunMode);
      // A negative pixel count would make the read deliver the whole output
      // buffer; there is no row to store then.
      if (w >= 0) ai_data_read_fast(dst + offset, w);
    }
}

void zorv_add(int8_t* dst, const int8_t* src, const int8_t* src2, int* width,
              int* height, int8_t** para, int channels, int stride) {
  zorv_add_clip(dst, src, src2, width, height, para, channels, stride);
}
