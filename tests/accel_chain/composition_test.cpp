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
#include "tests/accel_chain/chain_fixture.h"

namespace chain_test {
namespace {

enum class Member { x2, x2_add, x3, x3_add, add_clip, x2_add_clip, x3_add_clip, conv2dx3 };

struct MemberInfo {
  const char* name;
  int steps;
  bool adds_in_last_step;
  bool add_run;
};

MemberInfo member_info(Member m) {
  switch (m) {
    case Member::x2: return {"conv2dx2", 2, false, false};
    case Member::x2_add: return {"conv2dx2_add", 2, true, false};
    case Member::x3: return {"conv2dx3", 3, false, false};
    case Member::x3_add: return {"conv2dx3_add", 3, true, false};
    case Member::add_clip: return {"conv2d_add_clip", 1, false, true};
    case Member::x2_add_clip: return {"conv2dx2_add_clip", 2, false, true};
    case Member::x3_add_clip: return {"conv2dx3_add_clip", 3, false, true};
    default: return {"conv2d_conv2dx3", 4, false, false};
  }
}

constexpr int kClamps[][2] = {{127, -128}, {99, -53}, {9, -116}, {127, 0}, {0, -65}, {66, -20}};
constexpr uint8_t kAddTables[][3] = {{0, 0, 7}, {0, 1, 7}, {1, 0, 7}, {0, 0, 8}};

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
      const auto& clamp = kClamps[rnd.range(0, 5)];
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
    const auto& add_clamp = kClamps[rnd.range(0, 5)];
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
    const Layer& l1 = layers[0];
    const Layer& l2 = layers[1];
    const Layer& l3 = layers[2];
    const int8_t* a = addend.base;
    const std::string printed = accel_test::stdout_of([&] {
      switch (member) {
        case Member::x2:
          zorv_conv2dx2(got.base, src.base, &w, &h, l1.para, l1.kernel, l2.para, l2.kernel,
                        channels[0], channels[1], channels[2], stride, stride);
          break;
        case Member::x2_add:
          zorv_conv2dx2_add(got.base, src.base, a, &w, &h, l1.para, l1.kernel, l2.para,
                            l2.kernel, channels[0], channels[1], channels[2], stride, stride);
          break;
        case Member::x3:
          zorv_conv2dx3(got.base, src.base, &w, &h, l1.para, l1.kernel, channels[0], l2.para,
                        l2.kernel, channels[1], l3.para, l3.kernel, channels[2], channels[3],
                        stride, stride);
          break;
        case Member::x3_add:
          zorv_conv2dx3_add(got.base, src.base, a, &w, &h, l1.para, l1.kernel, channels[0],
                            l2.para, l2.kernel, channels[1], l3.para, l3.kernel, channels[2],
                            channels[3], stride, stride);
          break;
        case Member::add_clip:
          zorv_conv2d_add_clip(got.base, src.base, a, &w, &h, l1.para, add_block, l1.kernel,
                               channels[0], channels[1], 77, -3, stride, stride);
          break;
        case Member::x2_add_clip:
          zorv_conv2dx2_add_clip(got.base, src.base, a, &w, &h, l1.para, l1.kernel, channels[0],
                                 l2.para, l2.kernel, channels[1], add_block, channels[2], stride,
                                 stride);
          break;
        case Member::x3_add_clip:
          zorv_conv2dx3_add_clip(got.base, src.base, a, &w, &h, l1.para, l1.kernel, channels[0],
                                 l2.para, l2.kernel, channels[1], l3.para, l3.kernel,
                                 channels[2], add_block, channels[3], stride, stride);
          break;
        case Member::conv2dx3:
          zorv_conv2d_conv2dx3(got.base, src.base, &w, &h, l1.para, l1.kernel, l2.para,
                               l2.kernel, l3.para, l3.kernel, layers[3].para, layers[3].kernel,
                               channels[0], channels[1], stride, stride);
          break;
      }
    });
    EXPECT_EQ(printed, "");
    EXPECT_EQ(w, width);
    EXPECT_EQ(h, height);
    expect_same_map(got, want, "fused against standalone");
    expect_guard(fence);
  }
};

// Channel sets whose pixel sizes agree (the addend shares the input's pixel
// size), and free ones for the members without an addend.
constexpr int kEqualLanes[][5] = {{8, 16, 12, 20, 9}, {24, 8, 27, 16, 8}, {3, 3, 3, 3, 3},
                                  {40, 12, 8, 30, 17}, {1, 1, 1, 1, 1}, {16, 25, 16, 8, 48}};
constexpr int kAnyChannels[][5] = {{3, 16, 5, 8, 1}, {8, 3, 24, 12, 30}, {20, 1, 9, 16, 4},
                                   {30, 27, 2, 40, 8}, {1, 8, 8, 3, 16}, {12, 48, 16, 7, 24}};
constexpr int kWidths[] = {1, 2, 3, 5, 13, 30};
constexpr int kHeights[] = {1, 2, 3, 4, 7};

class CompositionGrid : public Composition, public ::testing::WithParamInterface<Member> {};

// Every combination of step kernels, each with a width, height and channel
// set cycled through the lists, so that width 1, heights 1 and 2 and the
// partial groups all meet every kernel.
TEST_P(CompositionGrid, FusedEqualsStandaloneSteps) {
  const Member member = GetParam();
  const MemberInfo mi = member_info(member);
  const bool addend = mi.adds_in_last_step || mi.add_run;
  int combos = 1;
  for (int j = 0; j < mi.steps; ++j) combos *= 3;
  // Four-step chains take a sample of their 81 combinations.
  const int stride_through = mi.steps == 4 ? 7 : 1;
  int n = 0;
  for (int c = 0; c < combos; c += stride_through, ++n) {
    std::array<int, 4> kernels{};
    for (int j = 0, code = c; j < mi.steps; ++j, code /= 3) kernels[j] = 1 + code % 3;
    const auto& set = addend ? kEqualLanes[n % 6] : kAnyChannels[n % 6];
    std::array<int, 5> channels{set[0], set[1], set[2], set[3], set[4]};
    // x1, x2 and x3 take 12 banks per group: at most 24 channels fit.
    const int mid = std::min(set[1], 24);
    if (member == Member::conv2dx3) channels = {set[0], mid, mid, mid, mid};
    check(member, kernels, channels, kWidths[n % 6], kHeights[(n + n / 6) % 5], 100 * c + 7);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Members, CompositionGrid,
                         ::testing::Values(Member::x2, Member::x2_add, Member::x3,
                                           Member::x3_add, Member::add_clip, Member::x2_add_clip,
                                           Member::x3_add_clip, Member::conv2dx3),
                         [](const auto& p) { return std::string(member_info(p.param).name); });

}  // namespace
}  // namespace chain_test
