/*
 * Holds the process-wide work totals and the field-by-field arithmetic that turns two snapshots
 * into the work between them and adds up such differences.
 */
#include "emu/counters.h"

namespace kvra {

WorkCounts work_counts;

// Fields are unsigned, so swapped operands wrap; the initialisers must follow WorkCounts'
// declaration order.
WorkCounts operator-(const WorkCounts& later, const WorkCounts& earlier) {
  return {later.runs - earlier.runs,
          later.run_pixels - earlier.run_pixels,
          later.parameter_writes - earlier.parameter_writes,
          later.parameter_bytes - earlier.parameter_bytes,
          later.transfers - earlier.transfers,
          later.transfer_bytes - earlier.transfer_bytes};
}

WorkCounts& operator+=(WorkCounts& total, const WorkCounts& part) {
  total.runs += part.runs;
  total.run_pixels += part.run_pixels;
  total.parameter_writes += part.parameter_writes;
  total.parameter_bytes += part.parameter_bytes;
  total.transfers += part.transfers;
  total.transfer_bytes += part.transfer_bytes;
  return total;
}

}  // namespace kvra
