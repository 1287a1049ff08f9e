// Work counters of the accelerator interface: how many runs, parameter and
// table writes and line transfers the ai_* calls have been asked for, with
// their pixels and bytes.  The entry points count themselves, before any
// engine is chosen, so the counts are the same on every engine.
//
// Counting is always on: one increment per call, next to a transfer or a run
// that costs hundreds of nanoseconds at least.  Read the totals before and
// after a piece of work and subtract.
#pragma once

#include <cstdint>

#include "emu/kvra_emu.h"

namespace kvra {

struct WorkCounts {
  uint64_t runs = 0;              // ai_run, ai_run_fast, ai_run_continue
  uint64_t run_pixels = 0;        // their Width registers, as positive pixel counts
  uint64_t parameter_writes = 0;  // ai_parameter_write(_fast) and ai_lut_write(_fast)
  uint64_t parameter_bytes = 0;
  uint64_t transfers = 0;         // ai_data_write(_fast) and ai_data_read(_fast)
  uint64_t transfer_bytes = 0;    // bytes of accelerator RAM each moves

  // What `count` calls of one kind add, each of the same size: the counts
  // a layer path states for the plain driver it stands in for.
  void add_runs(uint64_t count, uint64_t pixels_each) {
    runs += count;
    run_pixels += count * pixels_each;
  }
  void add_parameter_writes(uint64_t count, uint64_t bytes_each) {
    parameter_writes += count;
    parameter_bytes += count * bytes_each;
  }
  void add_transfers(uint64_t count, uint64_t bytes_each) {
    transfers += count;
    transfer_bytes += count * bytes_each;
  }
};

// The running totals since start-up.
extern WorkCounts work_counts;

WorkCounts operator-(const WorkCounts& later, const WorkCounts& earlier);
WorkCounts& operator+=(WorkCounts& total, const WorkCounts& part);

// Called by the entry points.
inline void count_run(int width) {
  ++work_counts.runs;
  if (width > 0) work_counts.run_pixels += static_cast<uint64_t>(width);
}
inline void count_parameter_write(uint64_t bytes) {
  ++work_counts.parameter_writes;
  work_counts.parameter_bytes += bytes;
}
inline void count_transfer(int64_t bytes) {
  ++work_counts.transfers;
  if (bytes > 0) work_counts.transfer_bytes += static_cast<uint64_t>(bytes);
}
// A read moves `pixels` pixels of the channel count its Out_stride
// descriptor names (bits 8 to 19).
inline void count_read(int pixels) {
  count_transfer(static_cast<int64_t>(pixels) * static_cast<int64_t>((reg(kOutStride) >> 8) & 0xFFF));
}

}  // namespace kvra
