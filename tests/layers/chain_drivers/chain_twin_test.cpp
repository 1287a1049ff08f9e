// The fused chains against their host twins.
//
// The twin's division by 64 truncates toward zero, so a negative result of
// a step can come out one above the engine's, and the next step then sees
// other inputs.  The cases keep that difference at the chain's end: every
// step but the last clamps at 0 from below (where both agree), the q of
// every step stays far inside the byte range (where the engine's saturation
// does not act), out_scale is 64 and the adding steps weigh their addend by
// 64, so that q * 64 + 32 + 64 * a is never a multiple of 64.  The last
// result is then exact in the engine and exactly one higher in the twin
// wherever it is negative and above the lower clamp (twin_matches).  The
// add block of the _add_clip chains (table 0, 0, 7) has the same property.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "params/add_param.h"
#include "tests/layers/chain_drivers/chain_members.h"

namespace chain_test {
namespace {

constexpr int kInnerMax[] = {127, 99, 66};

struct Tally {
  long compared = 0;
  long rounding_differs = 0;
};

class ChainTwin : public ChainTest, public ::testing::WithParamInterface<Member> {
 protected:
  void check(Member member, const ChainCase& k, Tally& tally) {
    reset();
    const MemberInfo mi = member_info(member);
    SCOPED_TRACE(std::string(mi.name) + " case seed " + std::to_string(k.seed));
    Random rnd(k.seed);
    const int stride = accel_test::stride_for(k.width, 8) + 16;
    std::array<Layer, 4> layers;
    const auto& last_clamp = kClampPairs[rnd.range(0, kClampPairCount - 1)];
    int final_lo = last_clamp[1];
    for (int j = 0; j < mi.steps; ++j) {
      const bool last = j + 1 == mi.steps;
      const bool adds = (last && mi.adds_in_last_step) || (member == Member::conv2dx3 && j > 0);
      Spread s{14, j == 0 ? 74.0 : 12.0, kInnerMax[rnd.range(0, 2)], 0, 64, adds ? 64 : 0};
      // The _add_clip chains end with the add block: their last step is
      // clamped at 0 like the others, the block's clamps are the last.
      if (last && !mi.add_run) {
        s.clip_max = last_clamp[0];
        s.clip_min = last_clamp[1];
      }
      layers[j] = layer(rnd, k.kernels[j], k.channels[j], k.channels[j + 1], s);
    }
    const int out_ch = k.channels[mi.steps];
    const Map src = random_map(rnd, k.width, k.height, k.channels[0], stride);
    const Map addend = random_map(rnd, k.width, k.height, out_ch, stride);
    int8_t** add_block = blocks(1);
    static constexpr uint8_t kTable[3] = {0, 0, 7};
    if (mi.add_run) make_add_param(kTable, add_block, last_clamp[0], last_clamp[1]);

    const Map got = map(k.width, k.height, out_ch, stride, 0x5A);
    const Map twin = map(k.width, k.height, out_ch, stride, 0x5A);
    int w = k.width, h = k.height;
    const std::string printed = accel_test::stdout_of([&] {
      call_fused(member, got.base, src.base, addend.base, &w, &h, layers, add_block, k.channels,
                 stride, stride);
    });
    // Runs 512 wide draw the emulator's width warning, nothing else.
    if (k.width > 511)
      EXPECT_EQ(printed.find("error"), std::string::npos) << printed;
    else
      EXPECT_EQ(printed, "");
    int tw = k.width, th = k.height;
    call_twin(member, twin.base, src.base, addend.base, &tw, &th, layers, add_block, k.channels,
              stride, stride);
    EXPECT_EQ(tw, k.width);
    EXPECT_EQ(th, k.height);

    int reported = 0;
    for (int y = 0; y < k.height; ++y)
      for (int x = 0; x < k.width; ++x)
        for (int c = 0; c < out_ch; ++c) {
          const int a = got.at(c, y, x), r = twin.at(c, y, x);
          ++tally.compared;
          tally.rounding_differs += r == a + 1;
          if (!accel_test::twin_matches(a, r, final_lo) && reported++ < 5)
            ADD_FAILURE() << "channel " << c << " row " << y << " column " << x << ": driver "
                          << a << ", twin " << r;
        }
  }
};

TEST_P(ChainTwin, DriverMatchesTwin) {
  Tally tally;
  for (const ChainCase& k : chain_grid(GetParam())) {
    check(GetParam(), k, tally);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(tally.rounding_differs, 0);
  EXPECT_GT(tally.compared, 500);
}

// Rows of 512 pixels fill a bank, which the plan allows: the ring lines of
// neighbouring banks stay apart.
TEST_P(ChainTwin, FullBankRows) {
  Tally tally;
  ChainCase k{{3, 2, 1, 3}, {8, 12, 9, 16, 8}, 512, 2, 99};
  if (GetParam() == Member::conv2dx3) k.channels = {8, 12, 12, 12, 12};
  check(GetParam(), k, tally);
}

INSTANTIATE_TEST_SUITE_P(Members, ChainTwin, ::testing::ValuesIn(kMembers), member_name);

}  // namespace
}  // namespace chain_test
