// When the fast engine may drop a pending output stage: only when the next
// run rewrites every output slot the pending one would write.  A next run
// into the same output line that starts right of the pending run's start,
// even one that ends at or past its end, leaves the slots left of its start
// to the pending stage: they must hold what the reference engine puts there.
//
// Runs issued through ai_run write their output from slot 0 whatever their
// edge mode (x_first - shift is 0), so the next run of these cases is the
// pending run's own inputs with the computed pixels moved right, handed to
// settle_before_run() as the engine hands it a run.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "emu/deferred_runs.h"
#include "emu/fast_engine.h"
#include "emu/kvra_emu.h"
#include "emu/ram_map.h"
#include "emu/run_engine.h"

namespace {

using kvra::RunEngine;

// A run of the identity block over slots 0x200.. into the discard line.
void copy_run(int width) {
  ai_run(0x200, 0x200, 0x200, kvra::kZeroLine, kvra::kZeroLine, width, 0x11);
}

class PendingStage : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = kvra::run_engine;
    ASSERT_EQ(ai_init(), 0);
    set_ram_map();
    for (int x = 0; x < 8; ++x)
      for (int k = 0; k < 8; ++k)
        emu_line_buf[8 * (0x200 + x) + k] = static_cast<int8_t>(3 * x + 10 * k + 1);
  }
  void TearDown() override { kvra::run_engine = saved_; }

 private:
  RunEngine saved_ = RunEngine::fast;
};

TEST_F(PendingStage, ANextRunStartingRightOfItsStartDoesNotDropIt) {
  constexpr int kWidth = 6;  // the pending run writes slots 0 to 5
  kvra::run_engine = RunEngine::reference;
  std::memset(emu_out_buf, 0x5A, 8 * 16);
  copy_run(kWidth);
  int8_t reference[8 * kWidth];
  std::memcpy(reference, emu_out_buf, sizeof reference);
  ASSERT_EQ(reference[8 * 5 + 3], 3 * 5 + 30 + 1);

  struct Case {
    int first, last;  // the next run's computed pixels (shift 0)
  };
  const Case cases[] = {{1, kWidth - 1}, {2, kWidth + 1}, {kWidth - 1, kWidth + 5}};
  kvra::run_engine = RunEngine::fast;
  for (const Case& c : cases) {
    SCOPED_TRACE("next run over slots " + std::to_string(c.first) + " to " +
                 std::to_string(c.last));
    std::memset(emu_out_buf, 0x5A, 8 * 16);
    const kvra::DriverCall call;
    copy_run(kWidth);
    ASSERT_TRUE(kvra::output_stage_pending);
    kvra::RunInputs next = kvra::prepare_run();  // the same output line
    next.shift = 0;
    next.x_first = c.first;
    next.x_last = c.last;
    kvra::settle_before_run(next, false);
    EXPECT_FALSE(kvra::output_stage_pending);
    for (int slot = 0; slot < c.first; ++slot)
      for (int k = 0; k < 8; ++k)
        EXPECT_EQ(emu_out_buf[8 * slot + k], reference[8 * slot + k])
            << "slot " << slot << " lane " << k;
  }
}

}  // namespace
