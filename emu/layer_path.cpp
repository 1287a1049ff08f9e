// The checked mode's comparison of a layer path with its plain driver.

#include "emu/layer_path.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "emu/deferred_runs.h"
#include "emu/fast_engine.h"
#include "emu/isa.h"
#include "emu/kvra_emu.h"

namespace kvra {

bool layer_paths_enabled = true;

// On x86-64 every set has kernels for the layer paths (the portable ones on
// SSE2, the baseline).  Elsewhere only their plain loops exist, slower than
// the plain drivers on the fast engine's portable kernels (1.34 s against
// 1.09 s for the pass, measured on x86-64 with the loops forced).
#ifdef KVRA_X86
constexpr bool kLayerPathKernelsOnEverySet = true;
#else
constexpr bool kLayerPathKernelsOnEverySet = false;
#endif

bool layer_path_allowed() {
  return layer_paths_enabled && driver_calls == 1 && (kLayerPathKernelsOnEverySet || uses_avx2()) &&
         (run_engine == RunEngine::fast || run_engine == RunEngine::checked);
}

bool checking_layer_paths() { return run_engine == RunEngine::checked; }

namespace {

// The largest destination a comparison saves; a larger one runs the plain
// driver alone.  The network's largest map is some 1.4 MB.
constexpr std::size_t kMaxSavedRegion = std::size_t{16} << 20;

// One memory of the emulator, by its name in the message.
struct Memory {
  const char* name;
  // Points at the emulator's own bytes, not at a copy, so restore() writes back through it.
  int8_t* live;
  std::size_t bytes;
};

constexpr int kMemories = 6;

// Index k must mean the same memory here and in State::memory, since copies and live bytes are
// paired by position alone. A new entry needs kMemories raised with it.
void memories(Memory (&m)[kMemories]) {
  m[0] = {"the register file", reinterpret_cast<int8_t*>(ai_pt), kRegisterBytes};
  m[1] = {"line memory", emu_line_buf, kLineBytes};
  // Eight int32 lanes make 32 bytes a position, so a reported byte 37 lies in element 9: position
  // 1, lane 1.
  m[2] = {"the accumulator line", reinterpret_cast<int8_t*>(emu_line_acc),
          kAccPositions * 8 * sizeof(int32_t)};
  m[3] = {"the output buffer", emu_out_buf, kOutBytes};
  m[4] = {"the discard line", emu_line_none, kLineBytes};
  m[5] = {"run_param", run_param, kRunParamBytes};
}

// Everything a driver may change, with the destination's bytes.
struct State {
  std::unique_ptr<int8_t[]> memory[kMemories];
  std::unique_ptr<int8_t[]> dst;
  // From here the fields share their names with the globals they copy, hence the :: and kvra::
  // qualifiers in save() and restore().
  int64_t in_data_channel = 0;
  int para_write_flag = 0;
  int out_buf_notsel = 0;
  WorkCounts counts{};
  const int8_t* parameter_src = nullptr;
  std::size_t parameter_bytes = 0;

  void allocate() {
    Memory m[kMemories];
    memories(m);
    for (int k = 0; k < kMemories; ++k) memory[k] = std::make_unique<int8_t[]>(m[k].bytes);
    // Allocated once at the full limit, so that later regions of other sizes fit without
    // reallocating.
    dst = std::make_unique<int8_t[]>(kMaxSavedRegion);
  }

  void save(WrittenRegion region) {
    Memory m[kMemories];
    memories(m);
    for (int k = 0; k < kMemories; ++k) std::memcpy(memory[k].get(), m[k].live, m[k].bytes);
    // The guard keeps memcpy from being called for an empty region, whose begin may be null.
    if (region.bytes > 0) std::memcpy(dst.get(), region.begin, region.bytes);
    in_data_channel = ::in_data_channel;
    para_write_flag = ::para_write_flag;
    out_buf_notsel = ::out_buf_notsel;
    counts = work_counts;
    parameter_src = kvra::parameter_src;
    parameter_bytes = kvra::parameter_bytes;
  }

  // The region's size is not stored, so the caller must pass the same region as to save(). The
  // marking of line memory as changed has to follow the copies, which replace those bytes.
  void restore(WrittenRegion region) const {
    Memory m[kMemories];
    memories(m);
    for (int k = 0; k < kMemories; ++k) std::memcpy(m[k].live, memory[k].get(), m[k].bytes);
    if (region.bytes > 0) std::memcpy(region.begin, dst.get(), region.bytes);
    ::in_data_channel = in_data_channel;
    ::para_write_flag = para_write_flag;
    ::out_buf_notsel = out_buf_notsel;
    work_counts = counts;
    kvra::parameter_src = parameter_src;
    kvra::parameter_bytes = parameter_bytes;
    // What the engine learnt about line memory was learnt from other bytes.
    line_memory_changed();
  }
};

// Both snapshots stay unallocated until the first comparison, so a program that never compares
// does not pay for two 16 MiB destination copies.
State before;
State plain_result;

[[noreturn]] void report(const char* driver, const char* memory, std::size_t byte, int expected,
                         int found) {
  std::fprintf(stderr,
               "kvra checked engine: %s's layer path differs from its plain form in %s at byte "
               "%zu: %d expected, %d found\n",
               driver, memory, byte, expected, found);
  std::abort();
}

void compare_bytes(const char* driver, const char* memory, const int8_t* expected,
                   const int8_t* found, std::size_t bytes) {
  // Past this line a difference is certain to exist, which is why the search below needs no bound.
  if (bytes == 0 || std::memcmp(expected, found, bytes) == 0) return;
  std::size_t k = 0;
  while (expected[k] == found[k]) ++k;
  // Bytes are passed as signed values: 0xFF is printed as -1.
  report(driver, memory, k, expected[k], found[k]);
}

// Signed values arrive sign-extended to 64 bits, which keeps equality exact, but a -1 is printed
// as 18446744073709551615.
void compare_value(const char* driver, const char* what, uint64_t expected, uint64_t found) {
  if (expected == found) return;
  std::fprintf(stderr,
               "kvra checked engine: %s's layer path differs from its plain form in %s: %llu "
               "expected, %llu found\n",
               driver, what, static_cast<unsigned long long>(expected),
               static_cast<unsigned long long>(found));
  std::abort();
}

}  // namespace

bool save_state_before(WrittenRegion dst) {
  // Refuses before anything is touched, so the caller can still run the plain driver normally. A
  // region of exactly 16777216 bytes is accepted.
  if (dst.bytes > kMaxSavedRegion) return false;
  if (!before.dst) {
    before.allocate();
    plain_result.allocate();
  }
  // Deferred work must reach memory before the copy; otherwise the snapshot would lack it.
  settle_runs();
  before.save(dst);
  return true;
}

void keep_plain_result(WrittenRegion dst) {
  settle_runs();
  // The save has to come before the restore, which overwrites the plain driver's results with the
  // earlier state.
  plain_result.save(dst);
  before.restore(dst);
}

// Expected values come from plain_result and found ones from live memory. The first difference
// aborts, so later ones go unreported.
void compare_with_plain_result(const char* driver, WrittenRegion dst) {
  settle_runs();
  Memory m[kMemories];
  memories(m);
  for (int k = 0; k < kMemories; ++k)
    compare_bytes(driver, m[k].name, plain_result.memory[k].get(), m[k].live, m[k].bytes);
  compare_bytes(driver, "the destination map", plain_result.dst.get(), dst.begin, dst.bytes);
  compare_value(driver, "in_data_channel", static_cast<uint64_t>(plain_result.in_data_channel),
                static_cast<uint64_t>(in_data_channel));
  compare_value(driver, "para_write_flag", static_cast<uint64_t>(plain_result.para_write_flag),
                static_cast<uint64_t>(para_write_flag));
  compare_value(driver, "out_buf_notsel", static_cast<uint64_t>(plain_result.out_buf_notsel),
                static_cast<uint64_t>(out_buf_notsel));
  // These are running totals, not counts per driver: with 10 runs before and 5000 in the plain
  // form, the layer path starts again from 10 and must also end at 5010.
  const WorkCounts& c = plain_result.counts;
  compare_value(driver, "the run count", c.runs, work_counts.runs);
  compare_value(driver, "the run pixels", c.run_pixels, work_counts.run_pixels);
  compare_value(driver, "the parameter writes", c.parameter_writes, work_counts.parameter_writes);
  compare_value(driver, "the parameter bytes", c.parameter_bytes, work_counts.parameter_bytes);
  compare_value(driver, "the transfers", c.transfers, work_counts.transfers);
  compare_value(driver, "the transfer bytes", c.transfer_bytes, work_counts.transfer_bytes);
}

}  // namespace kvra
