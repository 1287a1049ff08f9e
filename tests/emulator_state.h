// The emulator's whole visible state for the tests that run a driver from
// one state in two ways and compare what each leaves: every memory a caller
// of the public API can see, a destination map in host memory, the
// host-side registers and the work counters.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "emu/counters.h"
#include "emu/fast_engine.h"
#include "emu/kvra_emu.h"

namespace emulator_state {

struct Memory {
  const char* name;
  int8_t* base;
  std::size_t bytes;
};

// The register file holds the statistics, the parameter RAM and the LUT RAM.
inline std::vector<Memory> memories() {
  return {{"the register file", reinterpret_cast<int8_t*>(ai_pt), kvra::kRegisterBytes},
          {"line memory", emu_line_buf, kvra::kLineBytes},
          {"the accumulator line", reinterpret_cast<int8_t*>(emu_line_acc),
           kvra::kAccPositions * 32},
          {"the output buffer", emu_out_buf, kvra::kOutBytes},
          {"the discard line", emu_line_none, kvra::kLineBytes},
          {"run_param", run_param, kvra::kRunParamBytes}};
}

// Random bytes from `fill(base, bytes)` in every memory but the registers,
// and in the statistics area, the parameter RAM and the LUT RAM within them.
template <class Fill>
void scramble(Fill fill) {
  for (const Memory& m : memories())
    if (m.base != reinterpret_cast<int8_t*>(ai_pt)) fill(m.base, m.bytes);
  fill(emu_stat8, 48 * 8);
  fill(emu_param, kvra::kBlockBytes);
  fill(emu_lut, kvra::kLutBytes);
}

struct State {
  std::vector<std::vector<int8_t>> bytes;  // the memories, then the destination
  kvra::WorkCounts counts;
  int64_t in_data_channel = 0;
  int para_write_flag = 0;
  int out_buf_notsel = 0;

  static State capture(const int8_t* dst, std::size_t dst_bytes) {
    State s;
    for (const Memory& m : memories()) s.bytes.emplace_back(m.base, m.base + m.bytes);
    s.bytes.emplace_back(dst, dst + dst_bytes);
    s.counts = kvra::work_counts;
    s.in_data_channel = ::in_data_channel;
    s.para_write_flag = ::para_write_flag;
    s.out_buf_notsel = ::out_buf_notsel;
    return s;
  }

  // Puts it back; the fast engine forgets the run registers it met.
  void restore(int8_t* dst) const {
    const auto m = memories();
    for (std::size_t k = 0; k < m.size(); ++k) std::memcpy(m[k].base, bytes[k].data(), m[k].bytes);
    std::memcpy(dst, bytes.back().data(), bytes.back().size());
    kvra::work_counts = counts;
    ::in_data_channel = in_data_channel;
    ::para_write_flag = para_write_flag;
    ::out_buf_notsel = out_buf_notsel;
    kvra::forget_decoded_runs();
  }
};

inline void expect_same_counts(const kvra::WorkCounts& want, const kvra::WorkCounts& have,
                               const std::string& what) {
  EXPECT_EQ(want.runs, have.runs) << what;
  EXPECT_EQ(want.run_pixels, have.run_pixels) << what;
  EXPECT_EQ(want.parameter_writes, have.parameter_writes) << what;
  EXPECT_EQ(want.parameter_bytes, have.parameter_bytes) << what;
  EXPECT_EQ(want.transfers, have.transfers) << what;
  EXPECT_EQ(want.transfer_bytes, have.transfer_bytes) << what;
}

// Every memory, the destination, the host-side registers and what the two
// runs added to the counters (from `start`) the same.
inline void expect_same(const State& start, const State& want, const State& have,
                        const std::string& what) {
  const auto m = memories();
  for (std::size_t k = 0; k < want.bytes.size(); ++k) {
    if (want.bytes[k] == have.bytes[k]) continue;
    std::size_t at = 0;
    while (want.bytes[k][at] == have.bytes[k][at]) ++at;
    ADD_FAILURE() << what << ": " << (k < m.size() ? m[k].name : "the destination map")
                  << " differs at byte " << at << " (" << int{want.bytes[k][at]} << " expected, "
                  << int{have.bytes[k][at]} << " found)";
  }
  expect_same_counts(want.counts - start.counts, have.counts - start.counts, what);
  EXPECT_EQ(want.in_data_channel, have.in_data_channel) << what;
  EXPECT_EQ(want.para_write_flag, have.para_write_flag) << what;
  EXPECT_EQ(want.out_buf_notsel, have.out_buf_notsel) << what;
}

}  // namespace emulator_state
