// The fixture of the layer-path tests that run once per instruction set:
// each case with the set of its parameter, the emulator started afresh, the
// fast engine, and accelerator RAM handed out from the parameter area; the
// set, the engine and the layer paths are put back after.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "emu/isa.h"
#include "emu/kvra_emu.h"
#include "emu/layer_path.h"
#include "emu/ram_map.h"
#include "emu/fast_engine.h"

class PerSetTest : public ::testing::TestWithParam<kvra::Isa> {
 protected:
  void SetUp() override {
    saved_isa_ = kvra::active_isa;
    kvra::use_isa(GetParam());
    ASSERT_EQ(ai_init(), 0);
    set_ram_map();
    next_ = ai_param;
    kvra::run_engine = kvra::RunEngine::fast;
  }
  void TearDown() override {
    kvra::active_isa = saved_isa_;
    kvra::layer_paths_enabled = true;
    kvra::run_engine = kvra::RunEngine::fast;
  }

  // The next `bytes` of accelerator RAM, on a 64-byte boundary, unfilled.
  int8_t* next_area(std::size_t bytes) {
    int8_t* p = next_;
    next_ += (bytes + 63) / 64 * 64;
    return p;
  }

 private:
  int8_t* next_ = nullptr;
  kvra::Isa saved_isa_ = kvra::Isa::portable;
};
