// The fused depthwise chains against their host twins and against the
// standalone drivers of their stages, over a grid of kernels, widths,
// heights and channel counts; and the channel counts no depthwise block can
// serve.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "layers/accel/add.h"
#include "layers/accel/conv2d.h"
#include "layers/accel/depthwise.h"
#include "layers/accel/depthwise_fused.h"
#include "layers/ref/depthwise_chain_ref.h"
#include "layers/ref/depthwise_ref.h"
#include "params/add_param.h"
#include "params/conv_param.h"
#include "params/depthwise_param.h"
#include "tests/layers/fused_drivers/fused_fixture.h"

namespace fused_test {
namespace {

// A member: the stages (a depthwise stage is marked) and the add.
struct ChainShape {
  bool conv_first;  // convolution, depthwise, convolution; else depthwise, convolution
  bool add;
  int kernels[3];
  int channels[4];  // input, after each stage
  int width, height;
};

std::string describe(const ChainShape& s) {
  std::ostringstream o;
  o << (s.conv_first ? "conv-dw-conv" : "dw-conv") << (s.add ? "+add" : "") << " k=";
  const int stages = s.conv_first ? 3 : 2;
  for (int n = 0; n < stages; ++n) o << s.kernels[n] << (n + 1 < stages ? "," : "");
  o << " C=";
  for (int n = 0; n <= stages; ++n) o << s.channels[n] << (n < stages ? "," : "");
  o << " " << s.width << "x" << s.height;
  return o.str();
}

// One stage's table and parameter set.
struct StageData {
  bool depthwise;
  int kernel, in, out, hi, lo;
  std::vector<int8_t> table;
  std::vector<int8_t*> set;
};

class DepthwiseChainTest : public FusedTest {
 protected:
  StageData stage(Random& rnd, bool depthwise, int k, int in, int out, int hi, int lo) {
    StageData s{depthwise, k, in, out, hi, lo, {}, {}};
    const int weights = depthwise ? out * k * k : out * in * k * k;
    s.table = random_table(rnd, weights, out, depthwise ? k * k : in * k * k, hi, lo);
    const int blocks_per_group = depthwise ? 1 : k == 1 ? ceil_div(in, 24) : ceil_div(in, 8);
    s.set = blocks(ceil_div(out, 8) * blocks_per_group);
    if (depthwise)
      make_depthwiseconv2d_param(bytes_of(s.table), s.set.data(), k, in, out, 64, 0, hi, lo);
    else
      make_conv2d_param(bytes_of(s.table), s.set.data(), k, in, out, 64, 0, hi, lo);
    return s;
  }

  // A map of `width` x `height` with stride `stride`, random or filled.
  Map map_with_stride(int width, int height, int channels, int stride, Random* rnd, int8_t fill) {
    Map m{nullptr, width, height, channels, stride};
    m.base = take(m.bytes() + 64);
    for (std::size_t n = 0; n < m.bytes() + 64; ++n)
      m.base[n] = rnd != nullptr ? static_cast<int8_t>(rnd->next()) : fill;
    return m;
  }

  void run_fused(const ChainShape& s, std::vector<StageData>& st, const Map& dst, const Map& src,
                 const Map& addend, int8_t** add_set) {
    int w = s.width, h = s.height;
    const int O = s.channels[st.size()];
    if (!s.conv_first && !s.add)
      zorv_depthwiseconv2d_conv2d(dst.base, src.base, &w, &h, st[0].set.data(), st[0].kernel,
                                  st[0].in, st[1].set.data(), st[1].kernel, st[1].in, O,
                                  src.stride, dst.stride);
    else if (!s.conv_first)
      zorv_depthwiseconv2d_conv2d_add_clip(dst.base, src.base, addend.base, &w, &h,
                                           st[0].set.data(), st[0].kernel, st[0].in,
                                           st[1].set.data(), st[1].kernel, st[1].in, add_set, O,
                                           src.stride, dst.stride);
    else if (!s.add)
      zorv_conv2d_depthwiseconv2d_conv2d(dst.base, src.base, &w, &h, st[0].set.data(),
                                         st[0].kernel, st[0].in, st[1].set.data(), st[1].kernel,
                                         st[1].in, st[2].set.data(), st[2].kernel, st[2].in, O,
                                         src.stride, dst.stride);
    else
      zorv_conv2d_depthwiseconv2d_conv2d_add_clip(
          dst.base, src.base, addend.base, &w, &h, st[0].set.data(), st[0].kernel, st[0].in,
          st[1].set.data(), st[1].kernel, st[1].in, st[2].set.data(), st[2].kernel, st[2].in,
          add_set, O, src.stride, dst.stride);
    EXPECT_EQ(w, s.width);
    EXPECT_EQ(h, s.height);
  }

  void run_twin(const ChainShape& s, std::vector<StageData>& st, const Map& dst, const Map& src,
                const Map& addend, int8_t** add_set) {
    int w = s.width, h = s.height;
    const int O = s.channels[st.size()];
    if (!s.conv_first && !s.add)
      cpu_depthwiseconv2d_conv2d(dst.base, src.base, &w, &h, st[0].table.data(), st[0].kernel,
                                 st[0].in, st[1].table.data(), st[1].kernel, st[1].in, O,
                                 src.stride, dst.stride);
    else if (!s.conv_first)
      cpu_depthwiseconv2d_conv2d_add_clip(dst.base, src.base, addend.base, &w, &h,
                                          st[0].table.data(), st[0].kernel, st[0].in,
                                          st[1].table.data(), st[1].kernel, st[1].in, add_set, O,
                                          src.stride, dst.stride);
    else if (!s.add)
      cpu_conv2d_depthwiseconv2d_conv2d(dst.base, src.base, &w, &h, st[0].table.data(),
                                        st[0].kernel, st[0].in, st[1].table.data(), st[1].kernel,
                                        st[1].in, st[2].table.data(), st[2].kernel, st[2].in, O,
                                        src.stride, dst.stride);
    else
      cpu_conv2d_depthwiseconv2d_conv2d_add_clip(
          dst.base, src.base, addend.base, &w, &h, st[0].table.data(), st[0].kernel, st[0].in,
          st[1].table.data(), st[1].kernel, st[1].in, st[2].table.data(), st[2].kernel, st[2].in,
          add_set, O, src.stride, dst.stride);
    EXPECT_EQ(w, s.width);
    EXPECT_EQ(h, s.height);
  }

  // The stages one after the other with the standalone drivers (and the
  // add), into maps of the common stride.
  void run_composed(const ChainShape& s, std::vector<StageData>& st, const Map& out,
                    const Map& src, const Map& addend, int8_t** add_set) {
    Map in = src;
    for (std::size_t n = 0; n < st.size(); ++n) {
      const bool last = n + 1 == st.size() && !s.add;
      Map next = last ? out
                      : map_with_stride(s.width, s.height, st[n].out, src.stride, nullptr, 0x33);
      int w = s.width, h = s.height;
      const int k = st[n].kernel;
      if (st[n].depthwise)
        zorv_depthwiseconv2d(next.base, in.base, &w, &h, st[n].set.data(), k, st[n].in,
                             st[n].out, 1, (k - 1) / 2, in.stride, next.stride);
      else
        zorv_conv2d(next.base, in.base, &w, &h, st[n].set.data(), k, st[n].in, st[n].out, 1,
                    (k - 1) / 2, in.stride, next.stride);
      in = next;
    }
    if (!s.add) return;
    int w = s.width, h = s.height;
    Map sum = map_with_stride(s.width, s.height, out.channels, src.stride, nullptr, 0x33);
    zorv_add_clip(sum.base, in.base, addend.base, &w, &h, add_set, out.channels, src.stride);
    for (int y = 0; y < out.height; ++y)
      for (int x = 0; x < out.width; ++x)
        for (int c = 0; c < out.channels; ++c) out.at(c, y, x) = sum.at(c, y, x);
  }

  // The member on `s` against its twin and the standalone drivers.  The
  // input and the drivers' addend have the row stride `src_stride`, the
  // outputs `dst_stride` (0: the strides the shapes need, and 16 more for
  // the outputs, so that a member mixing the two shows).  The twin takes its
  // addend at the output's stride, from a heap map of exactly its size, so
  // that the sanitizers see a read past it.
  void check(const ChainShape& s, uint64_t seed, Tally& tally, int src_stride = 0,
             int dst_stride = 0) {
    reset_ram();
    SCOPED_TRACE(describe(s));
    Random rnd(seed);
    const int stages = s.conv_first ? 3 : 2;
    // Intermediate maps clamp at 0 from below, where the twins' rounding
    // cannot move them; the documented rule then applies to the last stage
    // (or the add) alone.
    const auto& clamp = kClamps[rnd.range(0, 5)];
    std::vector<StageData> st;
    for (int n = 0; n < stages; ++n) {
      const bool last = n + 1 == stages;
      const bool depthwise = s.conv_first ? n == 1 : n == 0;
      st.push_back(stage(rnd, depthwise, s.kernels[n], s.channels[n], s.channels[n + 1],
                         last && !s.add ? clamp[0] : rnd.range(60, 127),
                         last && !s.add ? clamp[1] : 0));
    }
    // The add block: out_scale and add_scale 64 (shifts 4, 4, 3), so that
    // the result is the clamped sum of the stage's value and the addend.
    std::vector<int8_t*> add_set = blocks(1);
    const uint8_t shifts[3] = {4, 4, 3};
    make_add_param(shifts, add_set.data(), clamp[0], clamp[1]);

    const int I = s.channels[0], O = s.channels[stages];
    const int stride =
        src_stride > 0
            ? src_stride
            : std::max(accel_test::stride_for(s.width, I), accel_test::stride_for(s.width, O));
    const int out_stride = dst_stride > 0 ? dst_stride : stride + 16;
    const Map src = map_with_stride(s.width, s.height, I, stride, &rnd, 0);
    const Map addend = map_with_stride(s.width, s.height, O, stride, &rnd, 0);
    const Map accel = map_with_stride(s.width, s.height, O, out_stride, nullptr, 0x5A);
    const Map twin = map_with_stride(s.width, s.height, O, out_stride, nullptr, 0x5A);
    const std::string printed =
        accel_test::stdout_of([&] { run_fused(s, st, accel, src, addend, add_set.data()); });
    EXPECT_EQ(printed, "");
    for (std::size_t n = accel.bytes(); n < accel.bytes() + 64; ++n)
      ASSERT_EQ(accel.base[n], 0x5A) << "write past the output map";
    Map twin_addend{nullptr, s.width, s.height, O, out_stride};
    std::vector<int8_t> twin_addend_bytes(twin_addend.bytes(), 0x77);
    twin_addend.base = twin_addend_bytes.data();
    for (int y = 0; y < s.height; ++y)
      for (int x = 0; x < s.width; ++x)
        for (int c = 0; c < O; ++c) twin_addend.at(c, y, x) = addend.at(c, y, x);
    run_twin(s, st, twin, src, twin_addend, add_set.data());
    compare(accel, twin, clamp[1], clamp[0], tally);

    // The standalone drivers compute a smaller map for a 2 x 2 kernel.
    for (int n = 0; n < stages; ++n)
      if (s.kernels[n] == 2) return;
    const Map composed = map_with_stride(s.width, s.height, O, out_stride, nullptr, 0x5A);
    run_composed(s, st, composed, src, addend, add_set.data());
    SCOPED_TRACE("standalone drivers");
    expect_same(accel, composed);
  }
};

constexpr int kWidths[] = {1, 2, 3, 5, 13, 26};
constexpr int kHeights[] = {1, 2, 3, 5};
// Channel counts for a stage; a depthwise stage takes I, 2I or 3I where a
// block can serve them.
constexpr int kChannels[] = {1, 3, 8, 12, 16, 24, 27, 40};

// Every member, every combination of stage kernels, and the sizes and
// channel counts cycled through.
TEST_F(DepthwiseChainTest, MatchesTwinAndStandaloneDrivers) {
  Tally tally;
  uint64_t seed = 5000;
  int n = 0;
  for (int member = 0; member < 4; ++member) {
    const bool conv_first = member >= 2, add = member % 2 == 1;
    const int stages = conv_first ? 3 : 2;
    const int combos = conv_first ? 27 : 9;
    for (int combo = 0; combo < combos; ++combo, ++n) {
      ChainShape s{conv_first, add, {1 + combo % 3, 1 + combo / 3 % 3, 1 + combo / 9}, {},
                   kWidths[n % 6], kHeights[(n / 2) % 4]};
      int c = kChannels[(3 * n + member) % 8];
      for (int k = 0; k <= stages; ++k) {
        s.channels[k] = c;
        const bool next_is_depthwise = conv_first ? k == 1 : k == 0;
        const int multiplier = 1 + (n + k) % 3;
        c = next_is_depthwise
                ? (kvra::accel::depthwise_groups_aligned(c, c * multiplier) && c * multiplier <= 48
                       ? c * multiplier
                       : c)
                : kChannels[(5 * n + k) % 8];
      }
      check(s, seed++, tally);
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_GT(tally.rounding_differs, 0);
  EXPECT_GT(tally.inside_clamps, tally.compared / 2);
}

// Rows that fill a bank's segment, many groups packed side by side, and the
// widest rows the line memory plan takes.
TEST_F(DepthwiseChainTest, WideRowsAndManyGroups) {
  Tally tally;
  const ChainShape shapes[] = {
      {false, true, {3, 3, 0}, {16, 16, 16}, 124, 3},  // pack 4, segments of 128
      {true, false, {1, 3, 1}, {3, 128, 128, 24}, 13, 4},
      {false, false, {3, 1, 0}, {8, 8, 8}, 507, 2},  // one group a bank
      {true, true, {3, 2, 3}, {12, 20, 20, 12}, 1, 5},
  };
  uint64_t seed = 600;
  for (const ChainShape& s : shapes) check(s, seed++, tally);
  EXPECT_GT(tally.rounding_differs, 0);
}

// The add members with input and output strides that differ: the drivers
// read their addend at the input's stride, the twins at the output's.  With
// a wider input stride a twin reading at that stride runs past the end of
// its addend map (k = 3, 2 with 12 channels on 6 x 3, strides 80 and 64,
// reads to byte 448 of 384); with a narrower one it takes the wrong rows.
TEST_F(DepthwiseChainTest, AddendIsReadAtEachSidesOwnStride) {
  struct Case {
    ChainShape shape;
    int src_stride, dst_stride;
  };
  const Case cases[] = {
      {{false, true, {3, 2, 0}, {12, 12, 12}, 6, 3}, 80, 64},
      {{false, true, {1, 1, 0}, {24, 24, 12}, 1, 2}, 32, 48},
      {{true, true, {3, 2, 1}, {12, 12, 12, 12}, 6, 3}, 80, 64},
      {{true, true, {1, 1, 1}, {24, 24, 24, 12}, 1, 2}, 32, 48},
      {{true, true, {1, 3, 1}, {8, 16, 16, 8}, 5, 4}, 48, 96},
  };
  Tally tally;
  uint64_t seed = 700;
  for (const Case& c : cases) {
    SCOPED_TRACE("strides " + std::to_string(c.src_stride) + ", " + std::to_string(c.dst_stride));
    check(c.shape, seed++, tally, c.src_stride, c.dst_stride);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(tally.inside_clamps, tally.compared / 2);
}

// A depthwise stage whose output groups would read lanes of two input
// groups (I = 12, O = 24: channel 12 reads input channel 0) is refused by
// the standalone driver and by the fused members alike: nothing is written.
TEST_F(DepthwiseChainTest, MisalignedChannelMultiplierWritesNothing) {
  EXPECT_TRUE(kvra::accel::depthwise_groups_aligned(8, 24));
  EXPECT_TRUE(kvra::accel::depthwise_groups_aligned(3, 9));
  EXPECT_TRUE(kvra::accel::depthwise_groups_aligned(12, 12));
  EXPECT_FALSE(kvra::accel::depthwise_groups_aligned(12, 24));
  EXPECT_FALSE(kvra::accel::depthwise_groups_aligned(20, 24));

  Random rnd(3);
  StageData dw = stage(rnd, true, 3, 12, 24, 127, -128);
  StageData conv = stage(rnd, false, 1, 24, 8, 127, -128);
  const Map src = random_map(rnd, 5, 3, 12);
  Map out = output_map(5, 3, 24);
  int w = 5, h = 3;
  const std::string printed = accel_test::stdout_of([&] {
    zorv_depthwiseconv2d(out.base, src.base, &w, &h, dw.set.data(), 3, 12, 24, 1, 1, src.stride,
                         out.stride);
  });
  EXPECT_EQ(printed, "");
  EXPECT_EQ(w, 5);
  for (std::size_t n = 0; n < out.bytes(); ++n) ASSERT_EQ(out.base[n], 0x5A);
  Map fused = output_map(5, 3, 8);
  zorv_depthwiseconv2d_conv2d(fused.base, src.base, &w, &h, dw.set.data(), 3, 12,
                              conv.set.data(), 1, 24, 8, src.stride, fused.stride);
  for (std::size_t n = 0; n < fused.bytes(); ++n) ASSERT_EQ(fused.base[n], 0x5A);
}

// A kernel outside 1 to 3 in any stage leaves the output alone.
TEST_F(DepthwiseChainTest, UnsupportedKernelWritesNothing) {
  Random rnd(4);
  StageData dw = stage(rnd, true, 3, 8, 8, 127, -128);
  StageData conv = stage(rnd, false, 1, 8, 8, 127, -128);
  const Map src = random_map(rnd, 5, 3, 8);
  for (const int bad : {0, 4, 5, 7}) {
    SCOPED_TRACE(bad);
    Map out = output_map(5, 3, 8);
    int w = 5, h = 3;
    zorv_depthwiseconv2d_conv2d(out.base, src.base, &w, &h, dw.set.data(), bad, 8,
                                conv.set.data(), 1, 8, 8, src.stride, out.stride);
    zorv_conv2d_depthwiseconv2d_conv2d(out.base, src.base, &w, &h, conv.set.data(), 1, 8,
                                       dw.set.data(), 3, 8, conv.set.data(), bad, 8, 8,
                                       src.stride, out.stride);
    EXPECT_EQ(w, 5);
    EXPECT_EQ(h, 3);
    for (std::size_t n = 0; n < out.bytes(); ++n) ASSERT_EQ(out.base[n], 0x5A);
  }
}

}  // namespace
}  // namespace fused_test
