// The fixture of the row drivers' layer path tests: a fresh emulator on the
// fast engine, maps carved from the network's area, and the driver call
// with and without layer paths from one random state compared over every
// memory, the destination, the counters and the transfer state.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "emu/counters.h"
#include "emu/fast_engine.h"
#include "emu/kvra_emu.h"
#include "emu/layer_path.h"
#include "emu/ram_map.h"
#include "tests/accel_conv/accel_fixture.h"

namespace row_path_test {

class RowDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_engine_ = kvra::run_engine;
    kvra::run_engine = kvra::RunEngine::fast;
    ASSERT_EQ(ai_init(), 0);
    set_ram_map();
    next_ = ai_param;
  }
  void TearDown() override {
    kvra::run_engine = saved_engine_;
    kvra::layer_paths_enabled = true;
  }

  // The driver call under test, on the maps the test built.
  virtual void call() = 0;

  int8_t* take(std::size_t bytes) {
    int8_t* p = next_;
    next_ += (bytes + 63) / 64 * 64;
    fill(p, bytes);
    return p;
  }
  void fill(int8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<int8_t>(rnd_.next());
  }
  std::vector<int8_t> destination() const { return {dst_, dst_ + dst_bytes_}; }

  struct Snapshot {
    std::vector<std::vector<int8_t>> bytes;
    kvra::WorkCounts counts;
    int64_t in_data_channel;
    int para_write_flag;
  };
  // Every memory of the emulator, then the destination.
  std::vector<std::pair<int8_t*, std::size_t>> memories() const {
    return {{reinterpret_cast<int8_t*>(ai_pt), kvra::kRegisterBytes},
            {emu_line_buf, kvra::kLineBytes},
            {reinterpret_cast<int8_t*>(emu_line_acc), kvra::kAccPositions * 32},
            {emu_out_buf, kvra::kOutBytes},
            {emu_line_none, kvra::kLineBytes},
            {run_param, kvra::kRunParamBytes},
            {dst_, dst_bytes_}};
  }
  Snapshot snapshot() const {
    Snapshot s{{}, kvra::work_counts, in_data_channel, para_write_flag};
    for (const auto& [base, bytes] : memories()) s.bytes.emplace_back(base, base + bytes);
    return s;
  }
  void restore(const Snapshot& s) const {
    const auto m = memories();
    for (std::size_t k = 0; k < m.size(); ++k)
      std::memcpy(m[k].first, s.bytes[k].data(), m[k].second);
    kvra::work_counts = s.counts;
    in_data_channel = s.in_data_channel;
    para_write_flag = s.para_write_flag;
    kvra::forget_decoded_runs();
  }

  // The call with and without layer paths from one random state (line
  // memory, accumulator, output buffer, discard line, statistics, parameter
  // RAM and destination): the same state after.
  void expect_same_as_plain(const std::string& what) {
    for (const auto& [base, bytes] : memories())
      if (base != reinterpret_cast<int8_t*>(ai_pt)) fill(base, bytes);
    fill(emu_stat8, 48 * 8);
    fill(emu_param, kvra::kBlockBytes);
    const Snapshot start = snapshot();
    kvra::layer_paths_enabled = false;
    call();
    const Snapshot plain = snapshot();
    restore(start);
    kvra::layer_paths_enabled = true;
    call();
    const Snapshot direct = snapshot();
    for (std::size_t k = 0; k < plain.bytes.size(); ++k) {
      if (plain.bytes[k] == direct.bytes[k]) continue;
      std::size_t at = 0;
      while (plain.bytes[k][at] == direct.bytes[k][at]) ++at;
      ADD_FAILURE() << what << ": memory " << k << " differs at byte " << at;
    }
    expect_same_counts(plain.counts - start.counts, direct.counts - start.counts, what);
    EXPECT_EQ(plain.in_data_channel, direct.in_data_channel) << what;
    EXPECT_EQ(plain.para_write_flag, direct.para_write_flag) << what;
  }

  // The driver's counts with layer paths off against the closed form.
  void expect_counts(const kvra::WorkCounts& computed, const std::string& what) {
    const kvra::WorkCounts before = kvra::work_counts;
    kvra::layer_paths_enabled = false;
    call();
    expect_same_counts(kvra::work_counts - before, computed, what);
  }

  static void expect_same_counts(const kvra::WorkCounts& a, const kvra::WorkCounts& b,
                                 const std::string& what) {
    EXPECT_EQ(a.runs, b.runs) << what;
    EXPECT_EQ(a.run_pixels, b.run_pixels) << what;
    EXPECT_EQ(a.parameter_writes, b.parameter_writes) << what;
    EXPECT_EQ(a.parameter_bytes, b.parameter_bytes) << what;
    EXPECT_EQ(a.transfers, b.transfers) << what;
    EXPECT_EQ(a.transfer_bytes, b.transfer_bytes) << what;
  }

  // The checked mode runs the driver's layer path against its plain form
  // silently, and stops one whose destination differs in one byte.
  void expect_checked_mode_stops(const char* driver, kvra::WrittenRegion region) {
    kvra::run_engine = kvra::RunEngine::checked;
    call();
    auto plain = [&] { call(); };
    auto wrong = [&] {
      call();
      dst_[5] ^= 1;
    };
    kvra::layer_paths_enabled = false;  // the driver inside runs plainly
    EXPECT_DEATH(kvra::run_layer_path(driver, region, plain, wrong),
                 std::string(driver) +
                     "'s layer path differs from its plain form in the destination map at byte 5");
  }

  accel_test::Random rnd_{0xCA7u};
  int8_t* dst_ = nullptr;
  std::size_t dst_bytes_ = 0;

 private:
  kvra::RunEngine saved_engine_ = kvra::RunEngine::fast;
  int8_t* next_ = nullptr;
};

}  // namespace row_path_test
