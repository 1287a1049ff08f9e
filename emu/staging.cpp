// Whole-tensor staging: a feature map moved row by row and channel group by
// channel group through line memory with an identity copy run.
//
// With more than 8 channels the descriptors name C bytes per pixel and a
// start offset of 8g; the transfers then move the byte stream they describe
// (C consecutive bytes per pixel into line memory, or C bytes per pixel out
// of consecutive output slots), which is what these functions deliver.

#include <cstddef>

#include "emu/kvra_emu.h"

namespace {

using namespace kvra;

// One block: write w pixels to line 0, copy them through the output stage,
// read them back.
void stage_block(int8_t* dst, const int8_t* src, int w) {
  ai_data_write(0, src, w);
  ai_run(0, 0, 0, kZeroLine, kZeroLine, w, 0x11);
  ai_data_read(dst, w);
}

enum class Direction { kInput, kOutput };

void stage(Direction direction, int8_t* dst, const int8_t* src, const int* width,
           const int* height, int channels, int src_stride, int dst_stride) {
  const int w = *width;
  const int h = *height;
  const int64_t groups = (static_cast<int64_t>(channels) + 7) / 8;
  if (groups == 1) {
    ai_data_channel_stride(channels, 0, 1, 0, channels, 0, 1, 0, 0);
    for (int64_t y = 0; y < h; ++y)
      stage_block(dst + y * dst_stride, src + y * src_stride, w);
    return;
  }
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t g = 0; g < groups; ++g) {
      const int offset = static_cast<int>(8 * g);
      if (direction == Direction::kInput)
        ai_data_channel_stride(channels, offset, 1, 0, 8, 0, 1, 0, 0);
      else
        ai_data_channel_stride(8, 0, 1, 0, channels, offset, 1, 0, 0);
      const int64_t block = y * groups + g;
      stage_block(dst + block * dst_stride, src + block * src_stride, w);
    }
  }
}

}  // namespace

void data_input(int8_t* dst, const int8_t* src, int* width, int* height, int channels,
                int src_stride, int dst_stride) {
  stage(Direction::kInput, dst, src, width, height, channels, src_stride, dst_stride);
}

void data_output(int8_t* dst, const int8_t* src, int* width, int* height, int channels,
                 int src_stride, int dst_stride) {
  stage(Direction::kOutput, dst, src, width, height, channels, src_stride, dst_stride);
}
