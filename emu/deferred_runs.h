// Output stages and statistics that no one can see yet, left for later.
//
// A convolution driver issues, for every output row and channel group, a
// chain of accumulating runs into the discard line, one per input tile, and
// reads back only the last one's output.  Each run of the chain overwrites
// the output buffer slots, the discard line slots and the statistics its
// predecessor wrote, before anything could read them: only the lane values
// each run adds into the accumulator matter to the next one.  And no driver
// of the network reads the statistics at all, while every run measures them.
//
// So, while a driver holds a DriverCall, the fast engine computes a run's
// lane values at once but may leave two things pending:
//
//   - the output stage of a run into the discard line (writing the output
//     buffer and the discard line), done from the accumulator, bias and
//     requantisation bytes as they were at its run.  It is done at the start
//     of every ai_* call other than a run or a parameter write, and at the
//     start of a run, unless that run rewrites every slot it would have
//     written (the same discard line slots and output buffer slots or more)
//     and restarts the statistics: then it is dropped;
//   - the statistics of any run, measured over its output line as it was
//     after the run.  They are measured when a statistics reader,
//     ai_run_wait or ai_run_continue comes, and when a line write could
//     change the output line (its output line is not the discard line); a
//     run that restarts the statistics drops them.
//
// Both are done when the outermost DriverCall ends (the driver returns) and
// at settle_runs().
//
// And the copy of a parameter write into the parameter RAM waits as well:
// the runs take the block from the write's source, which the driver leaves
// unchanged until it returns.  It is done when something could see the
// parameter RAM (settle_runs(), ai_init) and before a shorter write.  A run
// whose block is known by that source reads it from there, and its copy
// into run_param waits too (see run_param_pending).
//
// The contract that follows.  Outside a DriverCall every ai_* call leaves
// exactly the state the reference engine leaves.  Inside one, line memory,
// the accumulator, the LUT RAM and the registers are exact after every
// call; the output buffer and the discard line after every call but a run
// or a parameter write; the statistics area whenever ai_stat_*, ai_run_wait
// or ai_run_continue read it; run_param whenever ai_stat_*, ai_run_wait or
// settle_runs() comes (a run finds it as if filled); the parameter RAM
// whenever ai_stat_*, ai_run_wait, ai_run_continue or settle_runs() comes.
// At the driver's return everything is exact.
#pragma once

#include <cstddef>
#include <cstdint>

#include "emu/fast_engine.h"
#include "emu/run_engine.h"

namespace kvra {

// Held by a driver for the length of its call; may nest.  Only a driver's
// own ai_* calls may happen while one lives, and the driver does not change
// the parameter blocks it loads: code that reads the emulator's memories
// directly must settle_runs() first.
class DriverCall {
 public:
  DriverCall();
  ~DriverCall();
  DriverCall(const DriverCall&) = delete;
  DriverCall& operator=(const DriverCall&) = delete;
};

// What is pending: an output stage, statistics (both when a run's output
// stage waits, since its statistics measure what it writes).
extern bool output_stage_pending;
extern bool statistics_pending;

void settle_pending_stage();
void settle_pending_statistics();
// Before a line write: the output stage (which may read the line written as
// its addend), and the statistics unless their line is the discard line.
void settle_before_line_write();

// A parameter write inside a DriverCall whose copy into the parameter RAM
// waits: the block's source holds its bytes until the driver returns, and
// a run reads the block from there.  The parameter RAM is exact whenever it
// could be seen: at settle_runs() (the driver's return, the statistics
// readers, ai_run_wait, a switch to the reference engine), before a shorter
// write that would leave part of this one, and at ai_init.
extern bool parameter_write_pending;
void settle_parameter_write();

// run_param's block left for later: a run whose block is the pending
// parameter write's reads it from the write's source, and run_param gets
// it (over what the parameter RAM holds beyond the bytes written) when
// something could see run_param: settle_runs(), a run that writes only part
// of it (a built-in block) or goes to the reference engine, the checked
// mode's comparison, and before anything changes the parameter RAM.
extern bool run_param_pending;
void settle_run_param();

// Makes every pending result exact now.
inline void settle_runs() {
  if (statistics_pending) settle_pending_statistics();
  if (run_param_pending) settle_run_param();
  if (parameter_write_pending) settle_parameter_write();
}

// Makes the output buffer and the discard line exact now.
inline void settle_output_stage() {
  if (output_stage_pending) settle_pending_stage();
}

// ---------------------------------------------------------------------------
// The engine's side.

// How many DriverCalls live (they nest).  Asked at every run, hence inline.
extern int driver_calls;
inline bool inside_driver_call() { return driver_calls > 0; }

// Leaves the output stage and the statistics of the run `in` (whose lane
// values are in the accumulator and whose output line is the discard line)
// pending.  `add_used` is the plan's, `carry_on` ai_run_continue's.
void defer_output_stage(const RunInputs& in, bool add_used, bool carry_on);

// Leaves the statistics of a run done but for them pending.
void defer_statistics(const OutLineView& out, int32_t width, bool carry_on);

// Before the run `next` changes anything: drops the pending stage when
// `next` rewrites all of it, and does it otherwise; drops the pending
// statistics when `next` restarts them (`carry_on` false), and measures
// them otherwise.
void settle_before_run(const RunInputs& next, bool carry_on);

// Counts the changes of line memory that a driver's calls make (every line
// write, every run with an output line in line memory) and the start and
// end of every DriverCall, outside which anything may write it.  Inside a
// DriverCall, what the engine learnt about the bytes of line memory holds
// while the count stays.
extern uint64_t line_memory_version;
inline void line_memory_changed() { ++line_memory_version; }

// The source of the latest parameter write inside the current outermost
// DriverCall, when that write covered at least `bytes` bytes of the block;
// otherwise null.  A driver does not change its parameter sets while it
// runs, so inside one call a block's bytes are known by their source.
extern const int8_t* parameter_src;
extern std::size_t parameter_bytes;
inline void note_parameter_write(const int8_t* src, std::size_t bytes) {
  parameter_src = src;
  parameter_bytes = bytes;
}
inline const int8_t* parameter_source(std::size_t bytes) {
  return driver_calls > 0 && parameter_bytes >= bytes ? parameter_src : nullptr;
}
// Counts the outermost DriverCalls begun: what is known by a block's source
// holds only within one.
extern uint64_t driver_call_serial;

// A parameter write: its source and length.  Asked at every write and
// every run, hence inline.
struct PendingWrite {
  const int8_t* src;
  std::size_t bytes;
};
extern PendingWrite pending_write;    // valid while parameter_write_pending
extern PendingWrite run_param_write;  // the write whose block run_param waits for

// Leaves the copy of `bytes` from `src` into the parameter RAM pending when
// inside a DriverCall on the fast engine with AVX2; false when the caller
// must copy now (a pending write is settled first).
inline bool defer_parameter_write(const int8_t* src, std::size_t bytes) {
  if (driver_calls <= 0 || run_engine == RunEngine::reference || !uses_avx2()) return false;
  // A shorter write leaves the rest of the pending one in the RAM.
  if (parameter_write_pending && bytes < pending_write.bytes) settle_parameter_write();
  pending_write.src = src;
  pending_write.bytes = bytes;
  parameter_write_pending = true;
  return true;
}

// The first kBlockBytes of the parameter RAM as they would be with the
// pending write done, into `dst` (run_param), without doing it.
void fill_block_from_pending_write(int8_t* dst);
// The same with plain copies, for the reference engine's side.
void block_with_pending_write_plain(int8_t* dst);

// The source of the pending parameter write when it holds at least `bytes`
// bytes of the block; otherwise null.
inline const int8_t* pending_write_source(std::size_t bytes) {
  return parameter_write_pending && pending_write.bytes >= bytes ? pending_write.src : nullptr;
}

// Leaves run_param to be filled from the pending parameter write (a run
// reads its block from pending_write_source()); replaces run_param's own
// pending fill, as a whole block's copy would.
inline void defer_run_param() {
  run_param_write = pending_write;
  run_param_pending = true;
}

// Forgets a pending stage without doing it (ai_init starts afresh); a
// pending parameter write is done, since ai_init keeps the parameter RAM.
void drop_pending_run();

// The checked mode's look at settled results: `check` is called once, right
// after the pending stage (or statistics) are done, not when dropped.
void check_when_stage_settled(void (*check)());
void check_when_statistics_settled(void (*check)());

}  // namespace kvra
