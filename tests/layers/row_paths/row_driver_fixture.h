// The fixture of the row drivers' layer path tests: a fresh emulator on the
// fast engine, maps carved from the network's area, and the driver call
// with and without layer paths from one random state compared over every
// memory, the destination, the counters and the transfer state.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "emu/counters.h"
#include "emu/fast_engine.h"
#include "emu/kvra_emu.h"
#include "emu/layer_path.h"
#include "emu/ram_map.h"
#include "tests/layers/conv_drivers/accel_fixture.h"
#include "tests/emulator_state.h"
#include "tests/isa_sets.h"

namespace row_path_test {

// Parameterised by the instruction set: every set the CPU runs.
class RowDriverTest : public ::testing::TestWithParam<kvra::Isa> {
 protected:
  void SetUp() override {
    saved_engine_ = kvra::run_engine;
    saved_isa_ = kvra::active_isa;
    kvra::use_isa(GetParam());
    kvra::run_engine = kvra::RunEngine::fast;
    ASSERT_EQ(ai_init(), 0);
    set_ram_map();
    next_ = ai_param;
  }
  void TearDown() override {
    kvra::run_engine = saved_engine_;
    kvra::active_isa = saved_isa_;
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

  // The call with and without layer paths from one random state (line
  // memory, accumulator, output buffer, discard line, statistics, parameter
  // RAM and destination): the same state after.
  void expect_same_as_plain(const std::string& what) {
    emulator_state::scramble([this](int8_t* p, std::size_t n) { fill(p, n); });
    fill(dst_, dst_bytes_);
    using emulator_state::State;
    const State start = State::capture(dst_, dst_bytes_);
    kvra::layer_paths_enabled = false;
    call();
    const State plain = State::capture(dst_, dst_bytes_);
    start.restore(dst_);
    kvra::layer_paths_enabled = true;
    call();
    emulator_state::expect_same(start, plain, State::capture(dst_, dst_bytes_), what);
  }

  // The driver's counts with layer paths off against the closed form.
  void expect_counts(const kvra::WorkCounts& computed, const std::string& what) {
    const kvra::WorkCounts before = kvra::work_counts;
    kvra::layer_paths_enabled = false;
    call();
    emulator_state::expect_same_counts(kvra::work_counts - before, computed, what);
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
  kvra::Isa saved_isa_ = kvra::Isa::portable;
  int8_t* next_ = nullptr;
};

inline std::string set_name(const ::testing::TestParamInfo<kvra::Isa>& info) {
  return kvra::isa_name(info.param);
}

}  // namespace row_path_test

// Runs suite's tests once per instruction set the CPU runs.
#define KVRA_ROW_PATH_SETS(suite)                                                         \
  INSTANTIATE_TEST_SUITE_P(Isa, suite, ::testing::ValuesIn(isa_test::sets()),      \
                           row_path_test::set_name)
