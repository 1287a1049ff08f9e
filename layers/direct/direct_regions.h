// What the layer paths of the row-by-row drivers (one transfer, run and read
// per row and channel group, each run of one tap) share: the one-tap run's
// stages, the pixels a read delivers and the checks on the memory they
// touch.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "emu/counters.h"
#include "emu/kvra_emu.h"
#include "emu/layer_path.h"
#include "emu/run_engine.h"
#include "layers/direct/direct_common.h"

namespace kvra::accel {

// A one-tap block: tap 0's weights, the bias, the requantisation bytes; a
// parameter write of kernel 1 copies these 80 bytes.
constexpr int kOneTapBias = 64;
constexpr int kOneTapRequant = 72;
constexpr uint64_t kOneTapWriteBytes = 80;

inline Requant one_tap_requant(const int8_t* block) {
  return decode_requant(block + kOneTapRequant);
}

// The run's stages on lane o's value up to the requantised byte: no
// accumulation, accumulator rounding 0.
inline int32_t one_tap_requantised(int32_t value, const int8_t* block, int o) {
  return requantise(round_accumulator(value, 0), block[kOneTapBias + o], one_tap_requant(block));
}

// The stages after it: the addend (no maximum), the table where `lut` is
// given, the clamps.
inline int8_t one_tap_finished(int32_t q, int8_t addend, const Requant& rq,
                               const int8_t* lut = nullptr) {
  q = addend_stage(q, addend, rq, false);
  if (lut != nullptr) q = table_stage(q, lut);
  return static_cast<int8_t>(clamp_stage(q, rq));
}

// Whether a block's tap 0 has weights on its diagonal only: each output
// lane then depends on the same input lane alone.
inline bool diagonal_tap(const int8_t* block) {
  for (int o = 0; o < 8; ++o)
    for (int i = 0; i < 8; ++i)
      if (i != o && block[8 * o + i] != 0) return false;
  return true;
}

// What a row driver's plain calls count: per row and group `transfers`
// transfers of `width` pixels of `lanes` bytes (the writes' source bytes
// and the read's pixels) and one run of `width` pixels; `writes` parameter
// or table writes of `write_bytes` each.
inline WorkCounts row_driver_counts(int64_t rows, int64_t width, int lanes, int transfers,
                                    int writes, uint64_t write_bytes) {
  const auto r = static_cast<uint64_t>(rows);
  const auto w = static_cast<uint64_t>(width);
  WorkCounts n;
  n.runs = r;
  n.run_pixels = r * w;
  n.parameter_writes = static_cast<uint64_t>(writes);
  n.parameter_bytes = static_cast<uint64_t>(writes) * write_bytes;
  n.transfers = static_cast<uint64_t>(transfers) * r;
  n.transfer_bytes = static_cast<uint64_t>(transfers) * r * w * static_cast<uint64_t>(lanes);
  return n;
}

// The bytes the reads of `rows` rows `stride` apart write: each row's
// delivered pixels of `lanes` bytes.
inline WrittenRegion rows_region(int8_t* dst, int64_t stride, int64_t rows, int64_t width,
                                 int lanes) {
  if (width < 1 || rows < 1 || lanes < 1) return {dst, 0};
  return {dst, map_span(stride, rows, delivered_pixels(width) * lanes)};
}

// What the reads of a driver whose runs write output buffer slots 0 to
// width - 1 only deliver past each row's end: those slots' first `lanes`
// bytes as they are now (when the driver begins), into each of `rows` rows
// `stride` apart.
inline void copy_delivered_extra(int8_t* dst, int64_t stride, int64_t rows, int64_t width,
                                 int lanes) {
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t x = width; x < delivered_pixels(width); ++x)
      std::memcpy(dst + stride * r + x * lanes, emu_out_buf + 8 * x,
                  static_cast<std::size_t>(lanes));
}

}  // namespace kvra::accel
