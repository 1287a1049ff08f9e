// Run statistics over the output line of a run.
#pragma once

#include <cstdint>

#include "emu/run_engine.h"

namespace kvra {

// Measures slots 0 to width - 1 of the run's output line, lanes 0 to 7, and
// stores the results in the statistics area.  `carry_on` extends the stored
// statistics (ai_run_continue) instead of restarting them (ai_run).
void measure_output_line(const OutLineView& out, int32_t width, bool carry_on);

// The pieces every engine's measurement shares: the per-lane running values,
// where a measurement starts from (the stored values when carrying on, empty
// ones otherwise), and the storing of the count, the lanes' values, the mean
// and the deviation.  An engine only adds its slots in between.
struct LaneStats {
  int32_t sum = 0;
  int32_t sum2 = 0;
  int32_t max = -128;
  int32_t min = 127;
};
void start_statistics(LaneStats lanes[8], bool carry_on);
void store_statistics(const LaneStats lanes[8], int32_t width, bool carry_on);

}  // namespace kvra
