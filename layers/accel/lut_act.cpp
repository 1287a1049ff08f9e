// Table activations on the accelerator.

#include "layers/accel/lut_act.h"

#include <cstddef>
#include <cstdint>

#include "emu/deferred_runs.h"
#include "emu/kvra_emu.h"

namespace {

constexpr int kInputLine = 0;

// Built-in identity block, one tap, table stage on: each lane reaches the
// table unchanged, since the identity block's requantisation is neutral.
constexpr int kTableRunMode = 0x1011;

std::ptrdiff_t block_offset(int stride, int row, int groups, int group) {
  return static_cast<std::ptrdiff_t>(stride) *
         (static_cast<std::ptrdiff_t>(row) * groups + group);
}

void apply_table(int8_t* dst, const int8_t* src, int* width, int* height,
                 int8_t** lut, int channels, int stride) {
  const kvra::DriverCall call;  // results no one reads are left undone
  // Formed in 64 bits, so that a channel count near INT_MAX cannot overflow.
  const int groups = static_cast<int>((int64_t{channels} + 7) / 8);
  const int lanes = channels < 8 ? channels : 8;
  const int w = *width;
  const int h = *height;

  ai_data_channel_stride(lanes, 0, 1, 0, lanes, 0, 1, 0, 0);
  // Loaded once per call: no run of this call needs another table.
  ai_lut_write(*lut);

  for (int y = 0; y < h; ++y)
    for (int g = 0; g < groups; ++g) {
      const std::ptrdiff_t offset = block_offset(stride, y, groups, g);
      ai_data_write(kInputLine, src + offset, w);
      // Only the output buffer is wanted, so the output line is discarded.
      ai_run(kInputLine, kInputLine, kInputLine, kvra::kZeroLine, kvra::kZeroLine, w,
             kTableRunMode);
      // A negative pixel count would make the read deliver the whole output
      // buffer; there is no row to store then.
      if (w >= 0) ai_data_read(dst + offset, w);
    }
}

}  // namespace

void zorv_sigmoid(int8_t* dst, const int8_t* src, int* width, int* height,
                  int8_t** lut, int channels, int stride) {
  apply_table(dst, src, width, height, lut, channels, stride);
}

void zorv_lut(int8_t* dst, const int8_t* src, int* width, int* height,
              int8_t** lut, int channels, int stride) {
  apply_table(dst, src, width, height, lut, channels, stride);
}
