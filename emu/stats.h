// Run statistics over the output line of a run.
#pragma once

#include <cstdint>

#include "emu/run_engine.h"

namespace kvra {

// Measures slots 0 to width - 1 of the run's output line, lanes 0 to 7, and
// stores the results in the statistics area.  `carry_on` extends the stored
// statistics (ai_run_continue) instead of restarting them (ai_run).
void measure_output_line(const OutLineView& out, int32_t width, bool carry_on);

}  // namespace kvra
