// Table activations on the accelerator.

#include "layers/accel/lut_act.h"

#include <cstddef>
#include <cstdint>

#include "emu/deferred_runs.h"
#include "emu/kvra_emu.h"
#include "emu/layer_path.h"
#include "layers/direct/lut_direct.h"

namespace {

constexpr int kInputLine = 0;

// Built-in identity block, one tap, table stage on: each lane reaches the
// table unchanged, since the identity block's requantisation is neutral.
constexpr int kTableRunMode = 0x1011;

std::ptrdiff_t block_offset(int stride, int row, int groups, int group) {
  return static_cast<std::ptrdiff_t>(stride) *
         (static_cast<std::ptrdiff_t>(row) * groups + group);
}

// Row y of group g through the table run.
void table_row(int8_t* dst, const int8_t* src, int w, int y, int g, int groups, int stride) {
  const std::ptrdiff_t offset = block_offset(stride, y, groups, g);
  ai_data_write(kInputLine, src + offset, w);
  // Only the output buffer is wanted, so the output line is discarded.
  ai_run(kInputLine, kInputLine, kInputLine, kvra::kZeroLine, kvra::kZeroLine, w, kTableRunMode);
  // A negative pixel count would make the read deliver the whole output
  // buffer; there is no row to store then.
  if (w >= 0) ai_data_read(dst + offset, w);
}

// `driver` names the caller in the checked mode's message.
void apply_table(const char* driver, int8_t* dst, const int8_t* src, int* width, int* height,
                 int8_t** lut, int channels, int stride) {
  const kvra::DriverCall call;  // results no one reads are left undone
  // Formed in 64 bits, so that a channel count near INT_MAX cannot overflow.
  const int groups = static_cast<int>((int64_t{channels} + 7) / 8);
  const int lanes = channels < 8 ? channels : 8;
  const int w = *width;
  const int h = *height;

  auto plain = [&] {
    ai_data_channel_stride(lanes, 0, 1, 0, lanes, 0, 1, 0, 0);
    // Loaded once per call: no run of this call needs another table.
    ai_lut_write(*lut);
    for (int y = 0; y < h; ++y)
      for (int g = 0; g < groups; ++g) table_row(dst, src, w, y, g, groups, stride);
  };
  const kvra::accel::TableCall direct{dst, src, *lut, w, h, groups, lanes, stride};
  // The fast engine's layer path (layers/direct/lut_direct.cpp) takes over here
  // when it may; it must leave the same state as the plain driver.
  if (!kvra::layer_path_allowed() || !kvra::accel::direct_table_takes(direct)) {
    plain();
    return;
  }
  // The map at once; then the table's write and the last row's transfer,
  // run and read, which leave line memory, the output buffer, the discard
  // line, the statistics, run_param and the registers as every row before
  // them would have; then the counters.
  kvra::run_layer_path(driver, kvra::accel::table_destination_of(direct), plain, [&] {
    kvra::WorkCounts counts = kvra::work_counts;
    kvra::accel::direct_table(direct);
    ai_data_channel_stride(lanes, 0, 1, 0, lanes, 0, 1, 0, 0);
    ai_lut_write(*lut);
    table_row(dst, src, w, h - 1, groups - 1, groups, stride);
    counts += kvra::accel::plain_table_counts(direct);
    kvra::work_counts = counts;
  });
}

}  // namespace

void zorv_sigmoid(int8_t* dst, const int8_t* src, int* width, int* height,
                  int8_t** lut, int channels, int stride) {
  apply_table("zorv_sigmoid", dst, src, width, height, lut, channels, stride);
}

void zorv_lut(int8_t* dst, const int8_t* src, int* width, int* height,
              int8_t** lut, int channels, int stride) {
  apply_table("zorv_lut", dst, src, width, height, lut, channels, stride);
}
