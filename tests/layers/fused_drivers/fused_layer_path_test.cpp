// The fused drivers' layer path (layers/direct/fused_direct.*) against their
// plain loops (kvra::layer_paths_enabled = false) on the fast engine, on every
// instruction set the CPU runs, from states whose line memory, output buffer
// and other memories hold random bytes: the same memories, registers,
// destination bytes (the pixels a read delivers past a row's end included),
// counters and messages at the driver's return, over the network's fused
// shapes and small and odd ones; the same for zorv_conv2d_lut's and
// zorv_conv2d_lut_maxpool2d's layer paths (conv_lut_direct.*); the calls the
// layer paths leave to the plain loops;
// and the checked mode catching a wrong delivered pixel.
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
#include "layers/accel/conv_chain.h"
#include "layers/accel/conv_lut.h"
#include "layers/accel/depthwise_fused.h"
#include "layers/direct/conv_lut_direct.h"
#include "layers/direct/fused_direct.h"
#include "params/add_param.h"
#include "params/conv_param.h"
#include "params/depthwise_param.h"
#include "tests/emulator_state.h"
#include "tests/isa_sets.h"
#include "tests/layers/per_set_fixture.h"
#include "tests/layers/fused_drivers/fused_fixture.h"

namespace {

using accel_test::Random;
using accel_test::stride_for;
using emulator_state::State;
using fused_test::ceil_div;

enum class Driver {
  dw_conv,          // zorv_depthwiseconv2d_conv2d
  conv_dw_conv,     // zorv_conv2d_depthwiseconv2d_conv2d
  dw_conv_add,      // zorv_depthwiseconv2d_conv2d_add_clip
  conv_dw_conv_add, // zorv_conv2d_depthwiseconv2d_conv2d_add_clip
  conv2dx2,
  conv2dx3,
  conv_add,         // zorv_conv2d_add_clip
  conv2dx2_add,     // zorv_conv2dx2_add_clip
};

const char* driver_name(Driver d) {
  switch (d) {
    case Driver::dw_conv: return "depthwiseconv2d_conv2d";
    case Driver::conv_dw_conv: return "conv2d_depthwiseconv2d_conv2d";
    case Driver::dw_conv_add: return "depthwiseconv2d_conv2d_add_clip";
    case Driver::conv_dw_conv_add: return "conv2d_depthwiseconv2d_conv2d_add_clip";
    case Driver::conv2dx2: return "conv2dx2";
    case Driver::conv2dx3: return "conv2dx3";
    case Driver::conv_add: return "conv2d_add_clip";
    case Driver::conv2dx2_add: return "conv2dx2_add_clip";
  }
  return "?";
}

int stage_count(Driver d) {
  switch (d) {
    case Driver::conv_add: return 1;
    case Driver::conv_dw_conv:
    case Driver::conv_dw_conv_add:
    case Driver::conv2dx3: return 3;
    default: return 2;
  }
}
bool has_add(Driver d) {
  return d == Driver::dw_conv_add || d == Driver::conv_dw_conv_add || d == Driver::conv_add ||
         d == Driver::conv2dx2_add;
}
bool depthwise_stage(Driver d, int n) {
  if (d == Driver::dw_conv || d == Driver::dw_conv_add) return n == 0;
  if (d == Driver::conv_dw_conv || d == Driver::conv_dw_conv_add) return n == 1;
  return false;
}

// A call: the driver, its stages' kernels, the channel counts from the
// input's to the output's, the map's size, what marks the call (a
// source with negative bytes, an intermediate stage clamped below zero, the
// destination on the source) and whether the layer path takes it.
struct FusedCase {
  Driver driver;
  int kernels[3];
  int channels[4];
  int w, h;
  bool negative_source = false;
  bool negative_middle = false;
  bool in_place = false;
  bool direct = true;
  int src_slack = 0;  // bytes added to the source's row stride
};

constexpr FusedCase kCases[] = {
    // The network's fused calls (some with fewer rows).
    {Driver::conv_dw_conv_add, {1, 3, 1}, {16, 16, 16, 16}, 104, 7},
    {Driver::conv_dw_conv_add, {1, 3, 1}, {32, 32, 32, 32}, 52, 6},
    {Driver::conv_dw_conv_add, {1, 3, 1}, {64, 64, 64, 64}, 26, 26},
    {Driver::conv_dw_conv, {1, 3, 1}, {128, 128, 128, 128}, 13, 13},
    {Driver::conv2dx2, {3, 3}, {64, 64, 64}, 13, 13},
    {Driver::conv2dx2, {3, 3}, {64, 64, 64}, 52, 5},
    // One row, two and three rows (the tail is then the whole loop), one
    // pixel, odd widths, groups that fill neither a 1 x 1 tile of three nor
    // the convolution kernels' blocks of four, fewer than eight lanes in
    // and out and in between.
    {Driver::conv_dw_conv, {1, 3, 1}, {16, 24, 24, 8}, 9, 1},
    {Driver::conv2dx2, {3, 1}, {8, 16, 40}, 7, 2},
    {Driver::conv2dx3, {3, 3, 1}, {12, 8, 20, 5}, 5, 3},
    {Driver::dw_conv, {3, 1}, {40, 40, 12}, 11, 4},
    {Driver::dw_conv_add, {3, 3}, {8, 16, 8}, 1, 6},
    {Driver::conv_dw_conv_add, {1, 3, 1}, {5, 4, 4, 5}, 13, 5},
    {Driver::conv2dx2, {1, 3}, {3, 4, 6}, 3, 7},
    {Driver::conv2dx2, {3, 3}, {8, 8, 8}, 1, 5},
    {Driver::conv2dx3, {1, 1, 3}, {72, 40, 16, 24}, 6, 9},
    {Driver::conv2dx3, {3, 3, 3}, {8, 16, 8, 8}, 4, 8},
    {Driver::conv_add, {3}, {16, 24}, 15, 4},
    {Driver::conv2dx2_add, {3, 3}, {24, 8, 16}, 10, 5},
    // A depthwise first stage takes negative inputs.
    {Driver::dw_conv, {3, 1}, {16, 16, 16}, 8, 5, true},
    // Left to the plain loop: a convolution over negative bytes (the
    // source's, or an intermediate map's), a 2 x 2 stage, a 1 x 1 depthwise
    // stage, an addend entering with other lanes than the output's, the
    // destination on the source, rows past the line's end.
    {Driver::conv2dx2, {3, 3}, {16, 16, 16}, 9, 5, true, false, false, false},
    {Driver::conv_dw_conv, {1, 3, 1}, {16, 16, 16, 16}, 9, 5, false, true, false, false},
    {Driver::conv2dx2, {2, 3}, {16, 16, 16}, 9, 5, false, false, false, false},
    {Driver::dw_conv, {1, 1}, {16, 16, 16}, 9, 5, false, false, false, false},
    {Driver::conv_add, {1}, {4, 8}, 9, 5, false, false, false, false},
    {Driver::conv2dx2, {1, 1}, {16, 16, 16}, 9, 5, false, false, true, false},
    {Driver::conv2dx2, {1, 1}, {8, 8, 8}, 509, 4, false, false, false, false},
    // Source rows off the transfers' 16-byte alignment: the plain loop's
    // messages.
    {Driver::conv_dw_conv_add, {1, 3, 1}, {16, 16, 16, 16}, 9, 4, false, false, false, false, 8},
};

struct Result {
  State state;
  std::string printed;
};

class FusedLayerPathTest : public PerSetTest {
 protected:
  // Accelerator RAM of random bytes.
  int8_t* take(std::size_t bytes) {
    int8_t* p = next_area(bytes);
    for (std::size_t n = 0; n < bytes; ++n) p[n] = static_cast<int8_t>(rnd_.next());
    return p;
  }

  Result run_from(const State& start, int8_t* dst, bool layer_paths,
                  const std::function<void()>& call) {
    start.restore(dst);
    kvra::layer_paths_enabled = layer_paths;
    testing::internal::CaptureStdout();
    call();
    std::fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();
    return {State::capture(dst, start.bytes.back().size()), printed};
  }

  // The call from a random state with and without the layer paths: the
  // same everything at its return.
  void expect_same_as_plain(const std::string& what, int8_t* dst, std::size_t dst_bytes,
                            const std::function<void()>& call) {
    emulator_state::scramble([this](int8_t* p, std::size_t n) {
      for (std::size_t k = 0; k < n; ++k) p[k] = static_cast<int8_t>(rnd_.next());
    });
    kvra::forget_decoded_runs();
    const State start = State::capture(dst, dst_bytes);
    const Result plain = run_from(start, dst, false, call);
    const Result path = run_from(start, dst, true, call);
    emulator_state::expect_same(start, plain.state, path.state, what);
    EXPECT_EQ(plain.printed, path.printed) << what;
    EXPECT_NE(plain.state.bytes.back(), start.bytes.back()) << what << ": nothing written";
  }

  // A stage's blocks from a random table: clamps hi and lo, weights and
  // biases spread so that the results cover the clamps.
  std::vector<int8_t*> stage_blocks(bool depthwise, int k, int in, int out, int hi, int lo) {
    const int weights = depthwise ? out * k * k : out * in * k * k;
    const std::vector<int8_t> table =
        fused_test::random_table(rnd_, weights, out, depthwise ? k * k : in * k * k, hi, lo);
    const int per_group = depthwise ? 1 : k == 1 ? ceil_div(in, 24) : ceil_div(in, 8);
    std::vector<int8_t*> set(static_cast<std::size_t>(ceil_div(out, 8) * per_group));
    for (auto& b : set) b = take(kvra::kBlockBytes);
    if (depthwise)
      make_depthwiseconv2d_param(fused_test::bytes_of(table), set.data(), k, in, out, 64, 0, hi,
                                 lo);
    else
      make_conv2d_param(fused_test::bytes_of(table), set.data(), k, in, out, 64, 0, hi, lo);
    return set;
  }

  Random rnd_{0x5eedf00du};
};

std::string name_of(const FusedCase& c) {
  const int stages = stage_count(c.driver);
  std::string s = driver_name(c.driver);
  for (int n = 0; n < stages; ++n) s += (n ? "," : " k") + std::to_string(c.kernels[n]);
  for (int n = 0; n <= stages; ++n) s += (n ? "," : " c") + std::to_string(c.channels[n]);
  return s + " " + std::to_string(c.w) + "x" + std::to_string(c.h);
}

TEST_P(FusedLayerPathTest, FusedDriversLeaveWhatThePlainLoopsLeave) {
  for (const FusedCase& c : kCases) {
    const std::string what = name_of(c);
    const int stages = stage_count(c.driver);
    const int I = c.channels[0], O = c.channels[stages];
    std::vector<std::vector<int8_t*>> sets;
    for (int n = 0; n < stages; ++n) {
      const bool last = n + 1 == stages;
      // Inner stages clamp at 0 as the network's ReLU stages do, so that
      // the next convolution's layer path takes their maps.
      const int lo = last ? -100 : c.negative_middle ? -20 : 0;
      sets.push_back(stage_blocks(depthwise_stage(c.driver, n), c.kernels[n], c.channels[n],
                                  c.channels[n + 1], last ? 110 : rnd_.range(60, 127), lo));
    }
    std::vector<int8_t*> add_set{take(kvra::kBlockBytes)};
    const uint8_t shifts[3] = {4, 4, 3};
    make_add_param(shifts, add_set.data(), 120, -120);

    const int ss = std::max(stride_for(c.w, I), stride_for(c.w, O)) + c.src_slack;
    const int ds = stride_for(c.w, O) + 16;  // the add's operands on other strides
    const std::size_t src_bytes = static_cast<std::size_t>(ss) * ceil_div(I, 8) * c.h;
    int8_t* src = take(src_bytes);
    if (!c.negative_source)
      for (std::size_t n = 0; n < src_bytes; ++n) src[n] &= 0x7F;
    int8_t* addend = take(static_cast<std::size_t>(ss) * ceil_div(O, 8) * c.h);
    const std::size_t dst_bytes = static_cast<std::size_t>(ds) * ceil_div(O, 8) * c.h;
    int8_t* dst = c.in_place ? src : take(dst_bytes);

    int8_t** p1 = sets[0].data();
    int8_t** p2 = stages > 1 ? sets[1].data() : nullptr;
    int8_t** p3 = stages > 2 ? sets[2].data() : nullptr;
    const int k1 = c.kernels[0], k2 = c.kernels[1], k3 = c.kernels[2];
    const int m1 = c.channels[1], m2 = c.channels[2];
    const int s_in = ss, s_out = c.in_place ? ss : ds;
    auto call = [&] {
      int w = c.w, h = c.h;
      switch (c.driver) {
        case Driver::dw_conv:
          zorv_depthwiseconv2d_conv2d(dst, src, &w, &h, p1, k1, I, p2, k2, m1, O, s_in, s_out);
          break;
        case Driver::conv_dw_conv:
          zorv_conv2d_depthwiseconv2d_conv2d(dst, src, &w, &h, p1, k1, I, p2, k2, m1, p3, k3, m2,
                                             O, s_in, s_out);
          break;
        case Driver::dw_conv_add:
          zorv_depthwiseconv2d_conv2d_add_clip(dst, src, addend, &w, &h, p1, k1, I, p2, k2, m1,
                                               add_set.data(), O, s_in, s_out);
          break;
        case Driver::conv_dw_conv_add:
          zorv_conv2d_depthwiseconv2d_conv2d_add_clip(dst, src, addend, &w, &h, p1, k1, I, p2,
                                                      k2, m1, p3, k3, m2, add_set.data(), O,
                                                      s_in, s_out);
          break;
        case Driver::conv2dx2:
          zorv_conv2dx2(dst, src, &w, &h, p1, k1, p2, k2, I, m1, O, s_in, s_out);
          break;
        case Driver::conv2dx3:
          zorv_conv2dx3(dst, src, &w, &h, p1, k1, I, p2, k2, m1, p3, k3, m2, O, s_in, s_out);
          break;
        case Driver::conv_add:
          zorv_conv2d_add_clip(dst, src, addend, &w, &h, p1, add_set.data(), k1, I, O, 0, 0,
                               s_in, s_out);
          break;
        case Driver::conv2dx2_add:
          zorv_conv2dx2_add_clip(dst, src, addend, &w, &h, p1, k1, I, p2, k2, m1,
                                 add_set.data(), O, s_in, s_out);
          break;
      }
    };

    // Whether the layer path takes the call: it computes the stages but the
    // last into its scratch maps when it does.
    kvra::accel::FusedLayer f{dst, src, has_add(c.driver) ? addend : nullptr,
                              add_set[0], c.w, c.h, s_in, s_out, {}, stages};
    for (int n = 0; n < stages; ++n)
      f.stages[n] = {sets[n].data(), c.kernels[n], c.channels[n], c.channels[n + 1],
                     depthwise_stage(c.driver, n)};
    // The addend of the convolution chains enters with the input's lanes,
    // and rows past 508 pixels do not fit the plan's banks.
    const bool chain_lanes = !has_add(c.driver) || depthwise_stage(c.driver, 0) ||
                             depthwise_stage(c.driver, 1) || std::min(I, 8) == std::min(O, 8);
    EXPECT_EQ(chain_lanes && kvra::accel::fused_direct_prepare(f), c.direct) << what;

    expect_same_as_plain(what, dst, dst_bytes, call);
  }
}

// A convolution with a table: kernel, channels, stride, padding, size, the
// blocks' out_scale and whether the layer path takes it.
struct TableCase {
  int kernel, in_ch, out_ch, step, pad, w, h, out_scale;
  bool direct;
};

constexpr TableCase kTableCases[] = {
    // The network's: the class and object scores over 13, 26 and 52.
    {1, 64, 80, 1, 0, 13, 13, 64, true},
    {1, 64, 1, 1, 0, 26, 26, 64, true},
    {1, 64, 80, 1, 0, 52, 4, 64, true},
    // Odd widths, one row, a partial tile, fewer than eight lanes, stride 2,
    // an out_scale below 64.
    {1, 40, 12, 1, 0, 7, 1, 64, true},
    {1, 5, 3, 2, 0, 9, 6, 64, true},
    {1, 16, 24, 1, 0, 1, 3, 40, true},
    // Kernel 3 (the zoo's): its stream skips the rows outside the map that
    // zorv_conv2d's visits; pixels past the row's end that its runs
    // compute, through the table; stride 2.
    {3, 8, 16, 1, 1, 16, 16, 64, true},
    {3, 16, 8, 1, 1, 7, 4, 64, true},
    {3, 3, 8, 2, 1, 9, 7, 64, true},
    {3, 64, 4, 1, 1, 5, 1, 64, true},
    // Left to the plain driver: kernel 5, an out_scale above 64 (the table
    // then reads the low byte of values past -128..127).
    {5, 8, 8, 1, 2, 9, 5, 64, false},
    {1, 16, 16, 1, 0, 9, 5, 100, false},
};

TEST_P(FusedLayerPathTest, TableConvolutionsLeaveWhatThePlainDriverLeaves) {
  for (const TableCase& c : kTableCases) {
    const std::string what = "conv2d_lut k" + std::to_string(c.kernel) + " c" +
                             std::to_string(c.in_ch) + "," + std::to_string(c.out_ch) + " s" +
                             std::to_string(c.step) + " " + std::to_string(c.w) + "x" +
                             std::to_string(c.h) + " out_scale " + std::to_string(c.out_scale);
    const int k = c.kernel;
    const std::vector<int8_t> table = fused_test::random_table(
        rnd_, c.out_ch * c.in_ch * k * k, c.out_ch, c.in_ch * k * k, 100, -90);
    const int pieces = k == 5 ? 4 : 1;
    const int per_group = k == 1 ? ceil_div(c.in_ch, 24) : ceil_div(c.in_ch, 8) * pieces;
    std::vector<int8_t*> set(static_cast<std::size_t>(ceil_div(c.out_ch, 8) * per_group));
    for (auto& b : set) b = take(kvra::kBlockBytes);
    make_conv2d_param(fused_test::bytes_of(table), set.data(), k, c.in_ch, c.out_ch, c.out_scale,
                      0, 100, -90);
    int8_t* lut = take(kvra::kLutBytes);
    const int ow = (c.w + 2 * c.pad - k) / c.step + 1, oh = (c.h + 2 * c.pad - k) / c.step + 1;
    const int ss = stride_for(c.w, c.in_ch), ds = stride_for(ow, c.out_ch);
    const std::size_t src_bytes = static_cast<std::size_t>(ss) * ceil_div(c.in_ch, 8) * c.h;
    int8_t* src = take(src_bytes);
    for (std::size_t n = 0; n < src_bytes; ++n) src[n] &= 0x7F;
    const std::size_t dst_bytes = static_cast<std::size_t>(ds) * ceil_div(c.out_ch, 8) * oh;
    int8_t* dst = take(dst_bytes);

    int w = c.w, h = c.h;
    kvra::accel::LayerPlan plan;
    ASSERT_TRUE(kvra::accel::set_up_layer(plan, dst, src, &w, &h, set.data(), k, c.in_ch,
                                          c.out_ch, c.step, c.pad, ss, ds));
    plan.pack = 1;
    int bound = 0;
    EXPECT_EQ(kvra::accel::direct_conv_lut_takes(plan, lut, &bound), c.direct) << what;
    expect_same_as_plain(what, dst, dst_bytes, [&] {
      int ww = c.w, hh = c.h;
      zorv_conv2d_lut(dst, src, &ww, &hh, set.data(), &lut, k, c.in_ch, c.out_ch, c.step, c.pad,
                      ss, ds);
    });
  }
}

// A convolution with a table and a max pooling: kernel, channels, size,
// pool, its stride and padding, and whether the layer path takes it.
struct PooledCase {
  int kernel, in_ch, out_ch, w, h, pool, pool_step, pool_pad;
  bool direct;
};

constexpr PooledCase kPooledCases[] = {
    // The zoo's: 2 x 2 at stride 2 after a 1 x 1 and a 3 x 3 convolution.
    {1, 16, 16, 16, 16, 2, 2, 0, true},
    {3, 24, 32, 8, 8, 2, 2, 0, true},
    // The last pooled row before the last convolution row (odd heights at
    // stride 2) and at it; odd widths, whose reads deliver a slot past the
    // map; pools of 1 and 3; stride 1; fewer lanes; one pooled row.
    {3, 8, 8, 7, 5, 2, 2, 0, true},
    {1, 5, 12, 9, 7, 3, 2, 0, true},
    {3, 16, 8, 6, 4, 3, 1, 0, true},
    {1, 8, 3, 5, 6, 1, 2, 0, true},
    {3, 3, 16, 4, 3, 3, 1, 0, true},
    // Left to the plain driver: a pool of 5, padding, stride 3.
    {1, 8, 8, 9, 9, 5, 1, 0, false},
    {3, 8, 8, 9, 9, 3, 2, 1, false},
    {1, 8, 8, 9, 9, 2, 3, 0, false},
};

TEST_P(FusedLayerPathTest, PooledTableConvolutionsLeaveWhatThePlainDriverLeaves) {
  for (const PooledCase& c : kPooledCases) {
    const std::string what =
        "conv2d_lut_maxpool2d k" + std::to_string(c.kernel) + " c" + std::to_string(c.in_ch) +
        "," + std::to_string(c.out_ch) + " " + std::to_string(c.w) + "x" + std::to_string(c.h) +
        " pool " + std::to_string(c.pool) + "/" + std::to_string(c.pool_step) + "/" +
        std::to_string(c.pool_pad);
    const int k = c.kernel, pad = (k - 1) / 2;
    const std::vector<int8_t> table = fused_test::random_table(
        rnd_, c.out_ch * c.in_ch * k * k, c.out_ch, c.in_ch * k * k, 100, -90);
    const int per_group = k == 1 ? ceil_div(c.in_ch, 24) : ceil_div(c.in_ch, 8);
    std::vector<int8_t*> set(static_cast<std::size_t>(ceil_div(c.out_ch, 8) * per_group));
    for (auto& b : set) b = take(kvra::kBlockBytes);
    make_conv2d_param(fused_test::bytes_of(table), set.data(), k, c.in_ch, c.out_ch, 64, 0, 100,
                      -90);
    int8_t* lut = take(kvra::kLutBytes);
    const int ss = stride_for(c.w, c.in_ch), ds = stride_for(c.w, c.out_ch);
    const std::size_t src_bytes = static_cast<std::size_t>(ss) * ceil_div(c.in_ch, 8) * c.h;
    int8_t* src = take(src_bytes);
    for (std::size_t n = 0; n < src_bytes; ++n) src[n] &= 0x7F;
    const std::size_t dst_bytes = static_cast<std::size_t>(ds) * ceil_div(c.out_ch, 8) * c.h;
    int8_t* dst = take(dst_bytes);

    int w = c.w, h = c.h;
    kvra::accel::LayerPlan plan;
    ASSERT_TRUE(kvra::accel::set_up_layer(plan, dst, src, &w, &h, set.data(), k, c.in_ch,
                                          c.out_ch, 1, pad, ss, ds));
    plan.pack = 1;
    const int64_t ow = (w + 2 * c.pool_pad - c.pool) / c.pool_step + 1;
    const int64_t oh = (h + 2 * c.pool_pad - c.pool) / c.pool_step + 1;
    const kvra::accel::TablePooling pooled{c.pool, c.pool_step, ow, oh};
    int bound = 0;
    EXPECT_EQ(c.pool_pad == 0 && kvra::accel::direct_conv_lut_pool_takes(plan, pooled, &bound),
              c.direct)
        << what;
    expect_same_as_plain(what, dst, dst_bytes, [&] {
      int ww = c.w, hh = c.h;
      zorv_conv2d_lut_maxpool2d(dst, src, &ww, &hh, set.data(), &lut, k, pad, c.pool,
                                c.pool_step, c.pool_pad, c.in_ch, c.out_ch, ss, ds);
    });
  }
}

// The checked mode compares a fused driver's layer path with its plain
// loop over the destination's whole region: a wrong byte in the pixel a
// read delivers past the end of the first row (of 13) aborts with a
// message.
TEST_P(FusedLayerPathTest, TheCheckedModeCatchesAWrongDeliveredPixel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int ss = stride_for(13, 64);
  int8_t* src = take(static_cast<std::size_t>(ss) * 8 * 13);
  for (int n = 0; n < ss * 8 * 13; ++n) src[n] &= 0x7F;
  int8_t* dst = take(static_cast<std::size_t>(ss) * 8 * 13);
  std::vector<int8_t*> s1 = stage_blocks(false, 3, 64, 64, 127, 0);
  std::vector<int8_t*> s2 = stage_blocks(false, 3, 64, 64, 127, -128);
  kvra::accel::FusedLayer f{dst, src, nullptr, nullptr, 13, 13, ss, ss, {}, 2};
  f.stages[0] = {s1.data(), 3, 64, 64, false};
  f.stages[1] = {s2.data(), 3, 64, 64, false};
  ASSERT_TRUE(kvra::accel::fused_direct_prepare(f));
  auto call = [&] {
    int w = 13, h = 13;
    zorv_conv2dx2(dst, src, &w, &h, s1.data(), 3, s2.data(), 3, 64, 64, 64, ss, ss);
  };
  EXPECT_DEATH(
      {
        kvra::run_engine = kvra::RunEngine::checked;
        kvra::run_layer_path("zorv_conv2dx2", kvra::accel::fused_destination_of(f), call, [&] {
          call();
          dst[13 * 8] ^= 1;
        });
      },
      "zorv_conv2dx2's layer path differs from its plain form in the destination map at byte 104");
}

INSTANTIATE_TEST_SUITE_P(Isa, FusedLayerPathTest, ::testing::ValuesIn(isa_test::sets()),
                         [](const ::testing::TestParamInfo<kvra::Isa>& info) {
                           return std::string(kvra::isa_name(info.param));
                         });

}  // namespace
