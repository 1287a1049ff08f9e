// The fused drivers against the standalone drivers they fuse: a chain must
// give, byte for byte, what its steps give one call at a time (zorv_conv2d,
// zorv_conv2d_add, zorv_add_clip, zorv_maxpool2d), for any clamps, output
// and addend multipliers.  Both sides use the accelerator's arithmetic, so
// there is no rounding rule here: a wrong ring slot, lead, tile line, addend
// row or padding shows as a differing byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <sstream>
#include <string>

#include "layers/accel/add.h"
#include "layers/accel/conv2d.h"
#include "layers/accel/conv_chain.h"
#include "layers/accel/conv_lut.h"
#include "layers/accel/pool.h"
#include "params/add_param.h"
#include "params/lut_tables.h"
#include "tests/layers/chain_drivers/chain_members.h"

namespace chain_test {
namespace {


class Composition : public ChainTest {
 protected:
  // One chain step by the standalone drivers: kernels 1 and 3 with their
  // "same" padding; kernel 2 padded by one and read one pixel and one row
  // further on, which is the chain's pixel-right-below window.  With an
  // addend the step is zorv_conv2d_add, whose addend is moved likewise.
  void standalone_step(const Map& out, const Map& in, const Layer& l, const Map* addend) {
    const int k = l.kernel;
    const int pad = k == 1 ? 0 : 1;
    const int grow = k == 2 ? 1 : 0;
    Map wide = grow ? map(in.width + 1, in.height + 1, l.out_ch, in.stride) : out;
    Map extra;
    if (addend != nullptr) {
      extra = grow ? map(in.width + 1, in.height + 1, l.out_ch, in.stride) : *addend;
      if (grow)
        for (int y = 0; y < addend->height; ++y)
          for (int x = 0; x < addend->width; ++x)
            for (int c = 0; c < l.out_ch; ++c) extra.at(c, y + 1, x + 1) = addend->at(c, y, x);
    }
    int w = in.width, h = in.height;
    if (addend != nullptr)
      zorv_conv2d_add(wide.base, in.base, extra.base, &w, &h, l.para, k, l.in_ch, l.out_ch, 1,
                      pad, in.stride, wide.stride);
    else
      zorv_conv2d(wide.base, in.base, &w, &h, l.para, k, l.in_ch, l.out_ch, 1, pad, in.stride,
                  wide.stride);
    if (grow) copy_window(out, wide, 1, 1);
  }

  void check(Member member, std::array<int, 4> kernels, std::array<int, 5> channels, int width,
             int height, uint64_t seed) {
    reset();
    const MemberInfo mi = member_info(member);
    std::ostringstream what;
    what << mi.name << " " << width << "x" << height << " k";
    for (int j = 0; j < mi.steps; ++j) what << kernels[j];
    what << " C";
    for (int j = 0; j <= mi.steps; ++j) what << " " << channels[j];
    SCOPED_TRACE(what.str());

    Random rnd(seed);
    // One stride for every map, with room for the kernel-2 detour's wider
    // rows, so that every driver reads the addend where the others do.
    const int stride = accel_test::stride_for(width + 1, 8) + 16;
    std::array<Layer, 4> layers;
    for (int j = 0; j < mi.steps; ++j) {
      const auto& clamp = kClampPairs[rnd.range(0, kClampPairCount - 1)];
      static constexpr int kScales[] = {64, 40, 90};
      Spread s{50, j == 0 ? 74.0 : 40.0, clamp[0], clamp[1], kScales[rnd.range(0, 2)],
               kScales[rnd.range(0, 2)]};
      layers[j] = layer(rnd, kernels[j], channels[j], channels[j + 1], s);
    }
    const int out_ch = channels[mi.steps];
    const Map src = random_map(rnd, width, height, channels[0], stride);
    const Map addend = random_map(rnd, width, height, out_ch, stride);
    int8_t** add_block = blocks(1);
    const auto& table = kAddTables[rnd.range(0, 3)];
    const auto& add_clamp = kClampPairs[rnd.range(0, kClampPairCount - 1)];
    make_add_param(table, add_block, add_clamp[0], add_clamp[1]);

    // The steps one call at a time.
    Map cur = src, x1;
    Map want = map(width, height, out_ch, stride);
    for (int j = 0; j < mi.steps; ++j) {
      const bool last = j + 1 == mi.steps;
      const Map next = last && !mi.add_run ? want : map(width, height, channels[j + 1], stride);
      const Map* extra = nullptr;
      if (last && mi.adds_in_last_step) extra = &addend;
      if (member == Member::conv2dx3 && j > 0) extra = &x1;
      standalone_step(next, cur, layers[j], extra);
      if (j == 0) x1 = next;
      cur = next;
    }
    if (mi.add_run) {
      int w = width, h = height;
      zorv_add_clip(want.base, cur.base, addend.base, &w, &h, add_block, out_ch, stride);
    }

    // The fused driver.
    const Map got = map(width, height, out_ch, stride, 0x5A);
    const int8_t* fence = guard();
    int w = width, h = height;
    const std::string printed = accel_test::stdout_of([&] {
      call_fused(member, got.base, src.base, addend.base, &w, &h, layers, add_block, channels,
                 stride, stride);
    });
    EXPECT_EQ(printed, "");
    EXPECT_EQ(w, width);
    EXPECT_EQ(h, height);
    expect_same_map(got, want, "fused against standalone");
    expect_guard(fence);
  }
};

class CompositionGrid : public Composition, public ::testing::WithParamInterface<Member> {};

TEST_P(CompositionGrid, FusedEqualsStandaloneSteps) {
  for (const ChainCase& c : chain_grid(GetParam())) {
    check(GetParam(), c.kernels, c.channels, c.width, c.height, c.seed);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Members, CompositionGrid,
                         ::testing::ValuesIn(kMembers),
                         member_name);

}  // namespace
}  // namespace chain_test
