// Pending output stages (see deferred_runs.h).
//
// A pending stage keeps a copy of its run's inputs with the bias bytes of
// its block: the next run's block replaces run_param, but the accumulator
// positions, the LUT RAM and the addend line it reads stay as they were,
// since every call that could change them settles it first.

#include "emu/deferred_runs.h"

#include <cstring>

#include "emu/fast_engine.h"
#include "emu/fast_kernels.h"
#include "emu/kvra_emu.h"

namespace kvra {

bool run_output_pending = false;
uint64_t line_memory_version = 1;

namespace {

int driver_calls = 0;

struct PendingRun {
  RunInputs in;  // `bias` points at the copy below
  int8_t bias[8];
  bool add_used;
  bool carry_on;
};

PendingRun pending;
void (*settled_check)() = nullptr;

// Output slots p_first..p_last that a run writes; none when it computes no
// pixel.
struct Written {
  int64_t first;
  int64_t last;
  bool any() const { return first <= last; }
};

Written written_by(const RunInputs& in) {
  return {in.x_first - in.shift, in.x_last - in.shift};
}

// Whether `next` rewrites every result of the pending stage: its output
// slots into the same line (hence the same output buffer slots) and a
// restart of the statistics.  The statistics measure the whole line, but
// the slots neither run writes hold the same values with or without the
// pending stage.
bool rewrites_pending(const RunInputs& next, bool carry_on) {
  if (carry_on) return false;
  const Written old = written_by(pending.in);
  if (!old.any()) return true;
  const Written now = written_by(next);
  return next.out.base == pending.in.out.base && now.any() && now.first <= old.first &&
         now.last >= old.last;
}

}  // namespace

DriverCall::DriverCall() {
  ++driver_calls;
  line_memory_changed();
}

DriverCall::~DriverCall() {
  if (--driver_calls == 0) settle_runs();
  line_memory_changed();
}

bool inside_driver_call() { return driver_calls > 0; }

void defer_output_stage(const RunInputs& in, bool add_used, bool carry_on) {
  pending.in = in;
  std::memcpy(pending.bias, in.bias, sizeof pending.bias);
  pending.in.bias = pending.bias;
  pending.add_used = add_used;
  pending.carry_on = carry_on;
  run_output_pending = true;
}

void settle_pending_run() {
  if (!run_output_pending) return;
  run_output_pending = false;
  fast::FastPlan plan{};
  plan.add_used = pending.add_used;
  if (fast_engine_use_avx2)
    fast::output_stage_avx2(pending.in, plan);
  else
    fast::output_stage_portable(pending.in, plan);
  measure_output_line_fast(pending.in.out, static_cast<int32_t>(pending.in.width),
                           pending.carry_on);
  if (settled_check != nullptr) {
    void (*check)() = settled_check;
    settled_check = nullptr;
    check();
  }
}

void settle_before_run(const RunInputs& next, bool carry_on) {
  if (!run_output_pending) return;
  if (rewrites_pending(next, carry_on)) {
    drop_pending_run();
    return;
  }
  settle_pending_run();
}

void drop_pending_run() {
  run_output_pending = false;
  settled_check = nullptr;
}

void check_when_settled(void (*check)()) { settled_check = check; }

}  // namespace kvra
