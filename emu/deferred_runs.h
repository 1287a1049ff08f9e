// Output stages that no one can see yet, left for later.
//
// A convolution driver issues, for every output row and channel group, a
// chain of accumulating runs into the discard line, one per input tile, and
// reads back only the last one's output.  Each run of the chain overwrites
// the output buffer slots, the discard line slots and the statistics its
// predecessor wrote, before anything could read them: only the lane values
// each run adds into the accumulator matter to the next one.
//
// So, while a driver holds a DriverCall, the fast engine computes a run's
// lane values at once but may leave the output stage and the statistics of
// a run into the discard line pending.  A pending stage is dropped when the
// next run rewrites everything it would have written (the same discard line
// slots and output buffer slots or more, with its statistics restarted), and
// done, from the accumulator, bias and requantisation bytes as they were at
// its run, before anything else can see it or change what it reads:
//
//   - at the start of every ai_* call other than a run or a parameter write
//     (transfers, LUT loads, descriptor writes, statistics readers,
//     ai_run_wait);
//   - at the start of a run that does not rewrite all of it;
//   - when the outermost DriverCall ends, that is when the driver returns;
//   - at settle_runs().
//
// The contract that follows: outside a DriverCall every ai_* call leaves
// exactly the state the reference engine leaves.  Inside one, the same holds
// after every call except ai_run (and its forms) and ai_parameter_write (and
// _fast), after which the output buffer, the discard line and the statistics
// area may still hold an earlier run's results; everything else (line
// memory, accumulator, run_param, parameter and LUT RAM, registers) is exact
// after every call.  At the driver's return everything is exact.
#pragma once

#include <cstdint>

#include "emu/run_engine.h"

namespace kvra {

// Held by a driver for the length of its call; may nest.  Only a driver's
// own ai_* calls may happen while one lives: code that reads the emulator's
// memories directly must settle_runs() first.
class DriverCall {
 public:
  DriverCall();
  ~DriverCall();
  DriverCall(const DriverCall&) = delete;
  DriverCall& operator=(const DriverCall&) = delete;
};

// True while a run's output stage is pending.
extern bool run_output_pending;

void settle_pending_run();

// Makes every pending result exact now.
inline void settle_runs() {
  if (run_output_pending) settle_pending_run();
}

// ---------------------------------------------------------------------------
// The engine's side.

// Whether a DriverCall lives.
bool inside_driver_call();

// Leaves the output stage and the statistics of the run `in` (whose lane
// values are in the accumulator and whose output line is the discard line)
// pending.  `add_used` is the plan's, `carry_on` ai_run_continue's.
void defer_output_stage(const RunInputs& in, bool add_used, bool carry_on);

// Before the run `next` changes anything: drops the pending stage when
// `next` rewrites all of it, and does it otherwise.
void settle_before_run(const RunInputs& next, bool carry_on);

// Counts the changes of line memory that a driver's calls make (every line
// write, every run with an output line in line memory) and the start and
// end of every DriverCall, outside which anything may write it.  Inside a
// DriverCall, what the engine learnt about the bytes of line memory holds
// while the count stays.
extern uint64_t line_memory_version;
inline void line_memory_changed() { ++line_memory_version; }

// Forgets a pending stage without doing it (ai_init starts afresh).
void drop_pending_run();

// The checked mode's look at a settled stage: `check` is called once, right
// after the pending stage is done (not when it is dropped).
void check_when_settled(void (*check)());

}  // namespace kvra
