// Pending output stages and statistics, and what a driver call lets the
// engine remember (see deferred_runs.h).
//
// A pending stage keeps its run's inputs with the bias and requantisation
// bytes of its block: the next run's block replaces run_param, but the
// accumulator positions, the LUT RAM and the addend line it reads stay as
// they were, since every call that could change them settles it first.
// Pending statistics keep only their line and width: nothing writes that
// line before they are measured or dropped.

#include "emu/deferred_runs.h"

#include <algorithm>
#include <cstring>

#include "emu/fast_engine.h"
#include "emu/fast_kernels.h"
#include "emu/kvra_emu.h"

namespace kvra {

bool output_stage_pending = false;
bool parameter_write_pending = false;
bool run_param_pending = false;
PendingWrite pending_write{};
PendingWrite run_param_write{};
bool statistics_pending = false;
uint64_t line_memory_version = 1;
uint64_t driver_call_serial = 0;

int driver_calls = 0;
const int8_t* parameter_src = nullptr;
std::size_t parameter_bytes = 0;

namespace {

// The output stage's inputs: `in` holds what the stage reads but for the
// bias and requantisation bytes, which are kept as the block's bytes.
struct PendingStage {
  RunInputs in;
  int8_t block_end[16];  // bias and requantisation bytes
  bool add_used;
};

struct PendingStatistics {
  OutLineView out;
  int32_t width;
  bool carry_on;
};

PendingStage stage;
PendingStatistics statistics;
// The plan a pending stage is done with: the output stages read only its
// add_used, and clearing a whole plan for every stage done cost 1.1 M
// instructions of the pass.
fast::FastPlan stage_plan{};
void (*stage_check)() = nullptr;
void (*statistics_check)() = nullptr;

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
bool rewrites_pending_stage(const RunInputs& next, bool carry_on) {
  if (carry_on) return false;
  const Written old = written_by(stage.in);
  if (!old.any()) return true;
  const Written now = written_by(next);
  return next.out.base == stage.in.out.base && now.any() && now.first <= old.first &&
         now.last >= old.last;
}

void call_once(void (*&check)()) {
  if (check == nullptr) return;
  void (*const c)() = check;
  check = nullptr;
  c();
}

}  // namespace

DriverCall::DriverCall() {
  if (driver_calls++ == 0) {
    ++driver_call_serial;
    parameter_src = nullptr;  // written before the call, perhaps directly
  }
  line_memory_changed();
}

DriverCall::~DriverCall() {
  if (--driver_calls == 0) settle_runs();
  line_memory_changed();
}

// Field by field, and the block's bytes rather than the decoded `rq`: a copy
// of the whole RunInputs would load the requantisation values in wider
// pieces than they were just stored, and wait for those stores to reach the
// cache.
void defer_output_stage(const RunInputs& in, bool add_used, bool carry_on) {
  stage.in.mode = in.mode;
  stage.in.width = in.width;
  stage.in.x_first = in.x_first;
  stage.in.x_last = in.x_last;
  stage.in.shift = in.shift;
  stage.in.add = in.add;
  stage.in.out = in.out;
  stage.in.lut = in.lut;
  stage.in.acc = in.acc;
  stage.in.out_buf = in.out_buf;
  std::memcpy(stage.block_end, in.bias, sizeof stage.block_end);
  stage.add_used = add_used;
  output_stage_pending = true;
  defer_statistics(in.out, static_cast<int32_t>(in.width), carry_on);
}

// Field by field: a braced assignment is put together on the stack in narrow
// stores and copied out in wider loads, which wait for those stores.
void defer_statistics(const OutLineView& out, int32_t width, bool carry_on) {
  statistics.out = out;
  statistics.width = width;
  statistics.carry_on = carry_on;
  statistics_pending = true;
}

void settle_pending_stage() {
  if (!output_stage_pending) return;
  output_stage_pending = false;
  stage.in.bias = stage.block_end;
  stage.in.rq = decode_requant(stage.block_end + 8);
  stage_plan.add_used = stage.add_used;
  if (uses_avx2())
    fast::output_stage_avx2(stage.in, stage_plan);
  else
    fast::output_stage_portable(stage.in, stage_plan);
  call_once(stage_check);
}

void settle_pending_statistics() {
  settle_output_stage();  // the statistics measure what it writes
  if (!statistics_pending) return;
  statistics_pending = false;
  measure_output_line_fast(statistics.out, statistics.width, statistics.carry_on);
  call_once(statistics_check);
}

void settle_before_line_write() {
  settle_output_stage();
  if (statistics_pending && statistics.out.base != emu_line_none) settle_pending_statistics();
}

void settle_before_run(const RunInputs& next, bool carry_on) {
  if (carry_on) {
    settle_runs();  // the run carries the statistics on
    return;
  }
  if (output_stage_pending) {
    if (rewrites_pending_stage(next, carry_on)) {
      output_stage_pending = false;
      stage_check = nullptr;
    } else {
      settle_pending_stage();
    }
  }
  statistics_pending = false;  // the run restarts them
  statistics_check = nullptr;
}

// The parameter RAM window ends where the LUT RAM window begins.
constexpr std::size_t kParamWindowBytes = kLutRamOffset - kParamRamOffset;

void settle_parameter_write() {
  settle_run_param();  // its block's rest lies in the parameter RAM
  if (!parameter_write_pending) return;
  parameter_write_pending = false;
  if (!write_parameters_fast(pending_write.src, pending_write.bytes, kParamWindowBytes))
    std::memcpy(emu_param, pending_write.src, pending_write.bytes);
}

void fill_block_from_pending_write(int8_t* dst) {
  fast::copy_block_over_avx2(dst, pending_write.src, pending_write.bytes, emu_param);
}

void settle_run_param() {
  if (!run_param_pending) return;
  run_param_pending = false;
  fast::copy_block_over_avx2(run_param, run_param_write.src, run_param_write.bytes, emu_param);
}

void block_with_pending_write_plain(int8_t* dst) {
  std::memcpy(dst, emu_param, kBlockBytes);
  std::memcpy(dst, pending_write.src, std::min<std::size_t>(pending_write.bytes, kBlockBytes));
}

void drop_pending_run() {
  settle_parameter_write();
  parameter_src = nullptr;
  output_stage_pending = statistics_pending = false;
  stage_check = statistics_check = nullptr;
}

void check_when_stage_settled(void (*check)()) { stage_check = check; }
void check_when_statistics_settled(void (*check)()) { statistics_check = check; }

}  // namespace kvra
