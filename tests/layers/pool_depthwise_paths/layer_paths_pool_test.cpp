// The layer paths of zorv_maxpool2d and zorv_depthwiseconv2d against their
// plain drivers (kvra::layer_paths_enabled = false) on the fast engine, from
// states whose line memory, output buffer and other memories hold random
// bytes: the same memories, registers, destination bytes (the pixels a read
// delivers past a row's end included), counters and messages at the
// driver's return; the AVX2 kernels against their plain loops; the closed
// form counts against the plain driver's; the shapes the layer paths leave
// to the plain driver; and the checked mode catching a wrong pixel.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "emu/counters.h"
#include "emu/fast_engine.h"
#include "emu/kvra_emu.h"
#include "emu/layer_path.h"
#include "emu/ram_map.h"
#include "layers/accel/conv2d.h"
#include "layers/accel/depthwise.h"
#include "layers/direct/depthwise_direct.h"
#include "layers/accel/pool.h"
#include "layers/direct/pool_direct.h"
#include "params/depthwise_param.h"
#include "tests/layers/conv_drivers/accel_fixture.h"
#include "tests/emulator_state.h"
#include "tests/isa_sets.h"
#include "tests/layers/per_set_fixture.h"

namespace {

using accel_test::Random;
using accel_test::stride_for;
using kvra::WorkCounts;

void fill(Random& rnd, int8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<int8_t>(rnd.next());
}

using emulator_state::expect_same_counts;
using emulator_state::State;

// What a driver call leaves (see tests/emulator_state.h), what it added to
// the counters and what it printed.
struct Result {
  State state;
  WorkCounts counts;
  std::string printed;
};

// Parameterised by the instruction set: every set the CPU runs.
class LayerPathTest : public PerSetTest {
 protected:
  int8_t* take(std::size_t bytes) {
    int8_t* p = next_area(bytes);
    fill(rnd_, p, bytes);
    return p;
  }

  // Random bytes in every memory but the registers (the driver sets what it
  // needs of them).
  void randomise_state() {
    emulator_state::scramble([this](int8_t* p, std::size_t n) { fill(rnd_, p, n); });
    kvra::forget_decoded_runs();
  }

  Result run_from(const State& start, int8_t* dst, bool layer_paths,
                  const std::function<void()>& call) {
    start.restore(dst);
    kvra::layer_paths_enabled = layer_paths;
    const WorkCounts before = kvra::work_counts;
    testing::internal::CaptureStdout();
    call();
    std::fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();
    return {State::capture(dst, start.bytes.back().size()), kvra::work_counts - before, printed};
  }

  // The call from a random state with and without the layer paths: the
  // same everything at its return.  Returns the plain driver's counts.
  WorkCounts expect_same_as_plain(const std::string& what, int8_t* dst, std::size_t dst_bytes,
                                  const std::function<void()>& call) {
    randomise_state();
    const State start = State::capture(dst, dst_bytes);
    const Result plain = run_from(start, dst, false, call);
    const Result path = run_from(start, dst, true, call);
    emulator_state::expect_same(start, plain.state, path.state, what);
    EXPECT_EQ(plain.printed, path.printed) << what;
    return plain.counts;
  }

  // A direct kernel and its plain loops from the same random state into
  // the same random destination.
  void expect_kernel_as_loops(const std::string& what, int8_t* dst, std::size_t dst_bytes,
                              const std::function<void()>& kernel,
                              const std::function<void()>& loops) {
    randomise_state();
    fill(rnd_, dst, dst_bytes);
    const std::vector<int8_t> before(dst, dst + dst_bytes);
    kernel();
    const std::vector<int8_t> by_kernel(dst, dst + dst_bytes);
    std::memcpy(dst, before.data(), dst_bytes);
    loops();
    EXPECT_TRUE(std::equal(by_kernel.begin(), by_kernel.end(), dst)) << what;
    EXPECT_NE(by_kernel, before) << what << ": nothing written";
  }

  Random rnd_{0x9001u};
};

std::string name(const char* driver, std::initializer_list<int> values) {
  std::string s = driver;
  for (const int v : values) s += ' ' + std::to_string(v);
  return s;
}

// A max pooling call: kernel, channels, stride, padding, input size, bytes
// added to the source's row stride, the destination on the source, and
// whether the layer path takes it.
struct PoolCase {
  int kernel, channels, step, pad, w, h;
  int src_slack;
  bool in_place;
  bool direct;
};

constexpr PoolCase kPoolCases[] = {
    // The network's SPP pools over the 13 x 13 map of 128 channels.
    {5, 128, 1, 2, 13, 13, 0, false, true},
    {9, 128, 1, 4, 13, 13, 0, false, true},
    {13, 128, 1, 6, 13, 13, 0, false, true},
    // Odd and tiny widths, strides 2, fewer than eight lanes.
    {2, 8, 2, 0, 7, 5, 0, false, true},
    {2, 16, 1, 1, 6, 3, 0, false, true},
    {3, 3, 1, 1, 9, 4, 0, false, true},
    {3, 16, 2, 1, 11, 6, 0, false, true},
    {5, 24, 2, 2, 15, 7, 0, false, true},
    {5, 8, 1, 0, 21, 6, 0, false, true},
    {9, 8, 1, 4, 1, 1, 0, false, true},
    {13, 5, 2, 6, 3, 2, 0, false, true},
    // Reads delivering slots past those the runs compute.
    {2, 8, 2, 0, 6, 3, 0, false, true},
    {3, 8, 1, 0, 3, 4, 0, false, true},
    // Left to the plain driver: kernel 1, a padding above K / 2, a window
    // wider than the padded row, stride 3, rows not 16-byte aligned (the
    // transfers print), the destination on the source.
    {1, 8, 1, 0, 5, 5, 0, false, false},
    {3, 8, 1, 3, 5, 5, 0, false, false},
    {5, 8, 1, 1, 2, 4, 0, false, false},
    {3, 8, 3, 1, 10, 7, 0, false, false},
    {3, 16, 1, 1, 9, 4, 8, false, false},
    {3, 8, 1, 1, 6, 6, 0, true, false},
};

TEST_P(LayerPathTest, MaxPoolingLeavesWhatThePlainDriverLeaves) {
  for (const PoolCase& c : kPoolCases) {
    const std::string what =
        name("maxpool2d", {c.kernel, c.channels, c.step, c.pad, c.w, c.h, c.src_slack, c.in_place});
    const int groups = (c.channels + 7) / 8;
    const int ow = (c.w + 2 * c.pad - c.kernel) / c.step + 1;
    const int oh = (c.h + 2 * c.pad - c.kernel) / c.step + 1;
    const int ss = stride_for(c.w, c.channels) + c.src_slack;
    const int ds = stride_for(std::max(ow, c.w), c.channels);
    const std::size_t dst_bytes = static_cast<std::size_t>(ds) * groups * std::max(oh, c.h);
    int8_t* src = take(static_cast<std::size_t>(ss) * groups * c.h);
    int8_t* dst = c.in_place ? src : take(dst_bytes);
    const kvra::accel::PoolLayer L = kvra::accel::pool_layer_of(
        dst, src, c.w, c.h, c.kernel, c.channels, c.step, c.pad, ss, ds);
    ASSERT_EQ(kvra::accel::direct_pool_takes(L), c.direct) << what;

    const WorkCounts plain = expect_same_as_plain(what, dst, dst_bytes, [&] {
      int ww = c.w, hh = c.h;
      zorv_maxpool2d(dst, src, &ww, &hh, nullptr, c.kernel, c.channels, c.step, c.pad, ss, ds);
    });
    if (!c.direct) continue;
    expect_same_counts(plain, kvra::accel::plain_pool_counts(L), what + ", closed form");
    expect_kernel_as_loops(what, dst, dst_bytes, [&] { kvra::accel::direct_pool(L); },
                           [&] { kvra::accel::direct_pool_reference(L); });
  }
}

// A depthwise call: kernel, channels in and out, stride, padding, input
// size, and whether the layer path takes it.
struct DepthwiseCase {
  int kernel, in_ch, out_ch, step, pad, w, h;
  bool direct;
};

constexpr DepthwiseCase kDepthwiseCases[] = {
    // The network's shapes (the first at its full size).
    {3, 16, 16, 2, 1, 208, 208, true},
    {3, 16, 16, 1, 1, 104, 9, true},
    {3, 32, 32, 2, 1, 104, 6, true},
    {3, 64, 64, 1, 1, 26, 26, true},
    {3, 128, 128, 2, 1, 26, 26, true},
    {3, 128, 128, 1, 1, 13, 13, true},
    // Odd and tiny widths, fewer than eight lanes, two output groups on
    // one input group.
    {3, 8, 8, 1, 1, 7, 5, true},
    {3, 24, 24, 2, 1, 9, 6, true},
    {3, 5, 5, 1, 1, 11, 3, true},
    {3, 8, 16, 1, 1, 5, 4, true},
    {3, 16, 16, 2, 1, 1, 1, true},
    {3, 8, 8, 1, 1, 2, 2, true},
    // Left to the plain driver: kernels 5 and 3 without padding, and blocks
    // whose lanes read other lanes (output channel m of input m mod 4).
    {5, 8, 8, 1, 2, 9, 6, false},
    {3, 8, 8, 1, 0, 9, 6, false},
    {3, 4, 8, 1, 1, 9, 6, false},
};

TEST_P(LayerPathTest, DepthwiseConvolutionsLeaveWhatThePlainDriverLeaves) {
  for (const DepthwiseCase& c : kDepthwiseCases) {
    const std::string what =
        name("depthwise", {c.kernel, c.in_ch, c.out_ch, c.step, c.pad, c.w, c.h});
    const int ig = (c.in_ch + 7) / 8, og = (c.out_ch + 7) / 8;
    const int ow = (c.w + 2 * c.pad - c.kernel) / c.step + 1;
    const int oh = (c.h + 2 * c.pad - c.kernel) / c.step + 1;
    const int ss = stride_for(c.w, c.in_ch), ds = stride_for(ow, c.out_ch);
    const std::size_t dst_bytes = static_cast<std::size_t>(ds) * og * oh;
    int8_t* src = take(static_cast<std::size_t>(ss) * ig * c.h);
    int8_t* dst = take(dst_bytes);
    const int pieces = c.kernel == 5 ? 4 : 1;
    std::vector<int8_t*> blocks(static_cast<std::size_t>(og * pieces));
    for (auto& b : blocks) b = take(kvra::kBlockBytes);
    // Weights and biases of any byte value, a spread of requantisations
    // (shifts on both sides of 7), output scales and clamps.
    const int weights = c.out_ch * c.kernel * c.kernel;
    std::vector<uint8_t> table(static_cast<std::size_t>(weights + c.out_ch + 8));
    for (auto& v : table) v = static_cast<uint8_t>(rnd_.next());
    const int trailer[8] = {rnd_.range(5, 16), rnd_.range(64, 255), rnd_.range(6, 12),
                            rnd_.range(0, 255), 64, 0, 127, -128};
    for (int i = 0; i < 8; ++i) table[weights + c.out_ch + i] = static_cast<uint8_t>(trailer[i]);
    const int out_scale[4] = {64, 255, 40, 64}, hi[4] = {127, 100, 127, 127},
              lo[4] = {-128, 0, -128, -30};
    const int v = static_cast<int>(&c - kDepthwiseCases) % 4;
    make_depthwiseconv2d_param(table.data(), blocks.data(), c.kernel, c.in_ch, c.out_ch,
                               out_scale[v], 0, hi[v], lo[v]);

    int ww = c.w, hh = c.h;
    kvra::accel::LayerPlan plan;
    ASSERT_TRUE(kvra::accel::set_up_layer(plan, dst, src, &ww, &hh, blocks.data(), c.kernel,
                                          c.in_ch, c.out_ch, c.step, c.pad, ss, ds));
    ASSERT_EQ(kvra::accel::direct_depthwise_takes(plan), c.direct) << what;

    const WorkCounts plain = expect_same_as_plain(what, dst, dst_bytes, [&] {
      int w = c.w, h = c.h;
      zorv_depthwiseconv2d(dst, src, &w, &h, blocks.data(), c.kernel, c.in_ch, c.out_ch, c.step,
                           c.pad, ss, ds);
    });
    if (!c.direct) continue;
    expect_same_counts(plain, kvra::accel::plain_depthwise_counts(plan), what + ", closed form");
    const kvra::accel::RowRings rings = kvra::accel::rings_of(plan);
    expect_kernel_as_loops(what, dst, dst_bytes,
                           [&] { kvra::accel::direct_depthwise(plan, rings); },
                           [&] { kvra::accel::direct_depthwise_reference(plan, rings); });
  }
}

// The checked mode compares the layer path with the plain driver over the
// destination's whole region: a wrong byte in the pixel a read delivers
// past the end of the first row (out of 13) aborts with a message.
TEST_P(LayerPathTest, TheCheckedModeCatchesAWrongDeliveredPixel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int ss = stride_for(13, 128);
  int8_t* src = take(static_cast<std::size_t>(ss) * 16 * 13);
  int8_t* dst = take(static_cast<std::size_t>(ss) * 16 * 13);
  const kvra::accel::PoolLayer L =
      kvra::accel::pool_layer_of(dst, src, 13, 13, 13, 128, 1, 6, ss, ss);
  ASSERT_TRUE(kvra::accel::direct_pool_takes(L));
  auto call = [&] {
    int w = 13, h = 13;
    zorv_maxpool2d(dst, src, &w, &h, nullptr, 13, 128, 1, 6, ss, ss);
  };
  EXPECT_DEATH(
      {
        kvra::run_engine = kvra::RunEngine::checked;
        kvra::run_layer_path("zorv_maxpool2d", kvra::accel::pool_destination_of(L), call, [&] {
          call();
          dst[13 * 8] ^= 1;
        });
      },
      "zorv_maxpool2d's layer path differs from its plain form in the destination map at byte 104");
}

INSTANTIATE_TEST_SUITE_P(Isa, LayerPathTest, ::testing::ValuesIn(isa_test::sets()),
                         [](const ::testing::TestParamInfo<kvra::Isa>& info) {
                           return std::string(kvra::isa_name(info.param));
                         });

}  // namespace
