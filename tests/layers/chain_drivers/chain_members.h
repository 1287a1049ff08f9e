// The eight chain members as one table, for the tests that run each of
// them the same way: the fused driver and its host twin called with the
// layers of a case.
#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "layers/accel/conv_chain.h"
#include "layers/ref/conv_chain_ref.h"
#include "tests/layers/chain_drivers/chain_fixture.h"

namespace chain_test {

// Lets one test body run eight convolution chains whose drivers take their arguments in different
// orders. A test picks a member from kMembers, reads its shape from member_info, takes cases from
// chain_grid and builds one Layer per step from a case's kernels and channels. The same layers,
// channel array and add block then go to call_fused, call_twin or both, which arrange them for the
// driver concerned. The step count ties these together: kernels and layers count below that index,
// channels up to and including it.
enum class Member { x2, x2_add, x3, x3_add, add_clip, x2_add_clip, x3_add_clip, conv2dx3 };

// Kept by hand: an enumerator missing here is skipped by every suite that iterates or instantiates
// over this array.
inline constexpr Member kMembers[] = {Member::x2,       Member::x2_add,      Member::x3,
                                      Member::x3_add,   Member::add_clip,    Member::x2_add_clip,
                                      Member::x3_add_clip, Member::conv2dx3};

struct MemberInfo {
  const char* name;
  // Convolutions only; a closing add pass is not counted, so add_clip has 1.
  int steps;
  // The last convolution takes the addend itself, so its layer needs an addend multiplier.
  bool adds_in_last_step;
  // A separate add pass follows the last convolution. It is set up by add_block, whose clamps are
  // then the chain's final ones.
  bool add_run;
};

inline MemberInfo member_info(Member m) {
  switch (m) {
    case Member::x2: return {"conv2dx2", 2, false, false};
    case Member::x2_add: return {"conv2dx2_add", 2, true, false};
    case Member::x3: return {"conv2dx3", 3, false, false};
    case Member::x3_add: return {"conv2dx3_add", 3, true, false};
    case Member::add_clip: return {"conv2d_add_clip", 1, false, true};
    case Member::x2_add_clip: return {"conv2dx2_add_clip", 2, false, true};
    case Member::x3_add_clip: return {"conv2dx3_add_clip", 3, false, true};
    // Member::conv2dx3 lands here; the name "conv2dx3" belongs to Member::x3. An enumerator
    // without a case of its own would also get these four steps.
    default: return {"conv2d_conv2dx3", 4, false, false};
  }
}

// GoogleTest builds test names from this, so the strings in member_info must stay unique and hold
// only letters, digits and underscores.
inline std::string member_name(const ::testing::TestParamInfo<Member>& p) {
  return member_info(p.param).name;
}

// channels[j] is step j's input count, channels[steps] the output's.
inline void call_fused(Member member, int8_t* dst, const int8_t* src, const int8_t* a, int* w,
                       int* h, const std::array<Layer, 4>& layers, int8_t** add_block,
                       const std::array<int, 5>& ch, int src_stride, int dst_stride) {
  // Tests fill only the first `steps` layers, so each case below must use no reference beyond its
  // member's count.
  const Layer& l1 = layers[0];
  const Layer& l2 = layers[1];
  const Layer& l3 = layers[2];
  const Layer& l4 = layers[3];
  const int ss = src_stride, ds = dst_stride;
  switch (member) {
    case Member::x2:
      zorv_conv2dx2(dst, src, w, h, l1.para, l1.kernel, l2.para, l2.kernel, ch[0], ch[1], ch[2],
                    ss, ds);
      break;
    case Member::x2_add:
      zorv_conv2dx2_add(dst, src, a, w, h, l1.para, l1.kernel, l2.para, l2.kernel, ch[0], ch[1],
                        ch[2], ss, ds);
      break;
    case Member::x3:
      // From three steps on, each input count follows its own kernel, whereas the two-step calls
      // above group the counts at the end. All are plain ints, so a swap would still compile.
      zorv_conv2dx3(dst, src, w, h, l1.para, l1.kernel, ch[0], l2.para, l2.kernel, ch[1], l3.para,
                    l3.kernel, ch[2], ch[3], ss, ds);
      break;
    case Member::x3_add:
      zorv_conv2dx3_add(dst, src, a, w, h, l1.para, l1.kernel, ch[0], l2.para, l2.kernel, ch[1],
                        l3.para, l3.kernel, ch[2], ch[3], ss, ds);
      break;
    case Member::add_clip:
      // The literals 77 and -3 differ from the twin's -5 and 1000, yet the tests expect results
      // bounded by the add block's clamps: neither pair may influence the output.
      zorv_conv2d_add_clip(dst, src, a, w, h, l1.para, add_block, l1.kernel, ch[0], ch[1], 77, -3,
                           ss, ds);
      break;
    case Member::x2_add_clip:
      zorv_conv2dx2_add_clip(dst, src, a, w, h, l1.para, l1.kernel, ch[0], l2.para, l2.kernel,
                             ch[1], add_block, ch[2], ss, ds);
      break;
    case Member::x3_add_clip:
      zorv_conv2dx3_add_clip(dst, src, a, w, h, l1.para, l1.kernel, ch[0], l2.para, l2.kernel,
                             ch[1], l3.para, l3.kernel, ch[2], add_block, ch[3], ss, ds);
      break;
    case Member::conv2dx3:
      // Only two counts are passed: ch[1] stands for x1 and every later map, so ch[2] to ch[4]
      // must equal it.
      zorv_conv2d_conv2dx3(dst, src, w, h, l1.para, l1.kernel, l2.para, l2.kernel, l3.para,
                           l3.kernel, l4.para, l4.kernel, ch[0], ch[1], ss, ds);
      break;
  }
}

// Mirrors call_fused case by case, but passes each layer's raw weight table where the driver takes
// the converted para blocks. Both take w and h by pointer, so a test comparing them gives each
// call its own copies.
inline void call_twin(Member member, int8_t* dst, const int8_t* src, const int8_t* a, int* w,
                      int* h, const std::array<Layer, 4>& layers, int8_t** add_block,
                      const std::array<int, 5>& ch, int src_stride, int dst_stride) {
  const int8_t* t1 = layers[0].table.data();
  const int8_t* t2 = layers[1].table.data();
  const int8_t* t3 = layers[2].table.data();
  const int8_t* t4 = layers[3].table.data();
  const int k1 = layers[0].kernel, k2 = layers[1].kernel, k3 = layers[2].kernel,
            k4 = layers[3].kernel;
  const int ss = src_stride, ds = dst_stride;
  switch (member) {
    case Member::x2:
      cpu_conv2dx2(dst, src, w, h, t1, k1, t2, k2, ch[0], ch[1], ch[2], ss, ds);
      break;
    case Member::x2_add:
      cpu_conv2dx2_add(dst, src, a, w, h, t1, k1, t2, k2, ch[0], ch[1], ch[2], ss, ds);
      break;
    case Member::x3:
      cpu_conv2dx3(dst, src, w, h, t1, k1, ch[0], t2, k2, ch[1], t3, k3, ch[2], ch[3], ss, ds);
      break;
    case Member::x3_add:
      cpu_conv2dx3_add(dst, src, a, w, h, t1, k1, ch[0], t2, k2, ch[1], t3, k3, ch[2], ch[3], ss,
                       ds);
      break;
    case Member::add_clip:
      cpu_conv2d_add_clip(dst, src, a, w, h, t1, add_block, k1, ch[0], ch[1], -5, 1000, ss, ds);
      break;
    case Member::x2_add_clip:
      cpu_conv2dx2_add_clip(dst, src, a, w, h, t1, k1, ch[0], t2, k2, ch[1], add_block, ch[2], ss,
                            ds);
      break;
    case Member::x3_add_clip:
      cpu_conv2dx3_add_clip(dst, src, a, w, h, t1, k1, ch[0], t2, k2, ch[1], t3, k3, ch[2],
                            add_block, ch[3], ss, ds);
      break;
    case Member::conv2dx3:
      cpu_conv2d_conv2dx3(dst, src, w, h, t1, k1, t2, k2, t3, k3, t4, k4, ch[0], ch[1], ss, ds);
      break;
  }
}

struct ChainCase {
  std::array<int, 4> kernels;
  std::array<int, 5> channels;
  int width, height;
  uint64_t seed;
};

// Every combination of step kernels (a sample of the 81 of the four-step
// chain), at least 18 cases, each with a width, height and channel set cycled through the
// lists, so that width 1, heights 1 and 2 and partial groups meet every
// kernel.  The members with an addend take channel sets of one pixel size
// (the addend shares the input's); zorv_conv2d_conv2dx3 at most 24
// intermediate channels (x1, x2 and x3 take 12 banks per group).
inline std::vector<ChainCase> chain_grid(Member member) {
  // Each row is either all counts of 8 or more, or one small count repeated.
  static constexpr int kEqualLanes[][5] = {{8, 16, 12, 20, 9}, {24, 8, 27, 16, 8},
                                           {3, 3, 3, 3, 3},    {40, 12, 8, 30, 17},
                                           {1, 1, 1, 1, 1},    {16, 25, 16, 8, 48}};
  // Each row mixes counts below 8 with larger ones, so the pixel size changes along the chain.
  static constexpr int kAnyChannels[][5] = {{3, 16, 5, 8, 1},   {8, 3, 24, 12, 30},
                                            {20, 1, 9, 16, 4},  {30, 27, 2, 40, 8},
                                            {1, 8, 8, 3, 16},   {12, 48, 16, 7, 24}};
  static constexpr int kWidths[] = {1, 2, 3, 5, 13, 30};
  static constexpr int kHeights[] = {1, 2, 3, 4, 7};
  const MemberInfo mi = member_info(member);
  const bool addend = mi.adds_in_last_step || mi.add_run;
  int combos = 1;
  for (int j = 0; j < mi.steps; ++j) combos *= 3;
  // 7 shares no factor with 81, so stepping by it repeats no combination within the 18 four-step
  // cases: (81 + 6) / 7 = 12 is raised to the minimum of 18.
  const int stride_through = mi.steps == 4 ? 7 : 1;
  // Short chains go through their combinations more than once, with other
  // widths, heights and channels.
  const int count = std::max(18, (combos + stride_through - 1) / stride_through);
  std::vector<ChainCase> cases;
  for (int n = 0; n < count; ++n) {
    const int c = (n * stride_through) % combos;
    ChainCase k{};
    // Reads c as base-3 digits, the first step lowest: c = 5 gives 2, then 1, hence kernels 3 and
    // 2. Entries past the last step stay 0.
    for (int j = 0, code = c; j < mi.steps; ++j, code /= 3) k.kernels[j] = 1 + code % 3;
    const auto& set = addend ? kEqualLanes[n % 6] : kAnyChannels[n % 6];
    k.channels = {set[0], set[1], set[2], set[3], set[4]};
    const int mid = std::min(set[1], 24);
    // x1 is added in each later step, so all maps after the input need one channel count: set {30,
    // 27, 2, 40, 8} becomes {30, 24, 24, 24, 24}.
    if (member == Member::conv2dx3) k.channels = {set[0], mid, mid, mid, mid};
    k.width = kWidths[n % 6];
    // Width and channel set share the index n % 6; the extra n / 6 shifts the height on each
    // round. Width 1 thus meets heights 1, 3 and 7 at n = 0, 6 and 12.
    k.height = kHeights[(n + n / 6) % 5];
    // Distinct for each case and printed in the test traces, so a failure leads back to its case:
    // seed 307 is n = 3.
    k.seed = 100 * n + 7;
    cases.push_back(k);
  }
  return cases;
}

}  // namespace chain_test
