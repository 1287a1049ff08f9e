// The fused drivers' layer paths (layers/direct/fused_direct.*,
// conv_lut_direct.*) compute their convolution stages with the convolution
// layer path's kernels of the set in use: here with its AVX-512 kernels
// compiled through SIMDe (conv2d_avx512_simde.h), so that they are tested
// inside the fused paths on a machine without AVX-512 too, against the
// plain loops from random states (the sets the CPU runs are in
// tests/layers/fused_drivers/fused_layer_path_test.cpp).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "emu/fast_engine.h"
#include "emu/isa.h"
#include "emu/kvra_emu.h"
#include "emu/layer_path.h"
#include "emu/ram_map.h"
#include "layers/accel/conv_chain.h"
#include "layers/accel/conv_lut.h"
#include "layers/accel/depthwise_fused.h"
#include "layers/direct/conv2d_direct_kernels.h"
#include "params/add_param.h"
#include "params/conv_param.h"
#include "params/depthwise_param.h"
#include "tests/emulator_state.h"
#include "tests/layers/conv_drivers/accel_fixture.h"
#include "tests/layers/conv_path/conv2d_avx512_simde.h"

namespace {

using emulator_state::State;

// Channels are stored in groups of eight and a partial group takes a whole one: 20 channels give
// (20 + 7) / 8 = 3.
int groups(int channels) { return (channels + 7) / 8; }

class FusedSimdeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here keeps the test body from running with kernels_for_tests null, which would test
    // the active set's own kernels instead.
    if (conv_test::simde_avx512_kernels() == nullptr)
      GTEST_SKIP() << "the build found no SIMDe headers";
    saved_isa_ = kvra::active_isa;
    // The active set must be one that the CPU runs; kernels_for_tests then puts the SIMDe kernels
    // in the place of that set's own.
    kvra::use_isa(kvra::widest_cpu_isa());
    kvra::accel::conv_kernels::kernels_for_tests = conv_test::simde_avx512_kernels();
    kvra::run_engine = kvra::RunEngine::fast;
    ASSERT_EQ(ai_init(), 0);
    set_ram_map();
    next_ = ai_param;
  }
  void TearDown() override {
    kvra::active_isa = saved_isa_;
    kvra::accel::conv_kernels::kernels_for_tests = nullptr;
    kvra::layer_paths_enabled = true;
  }

  // Hands out the next bytes from ai_param upwards, filled with random values, and gives none out
  // twice, so a test's cases must fit there together. Sizes round up to 64: 65 bytes advance next_
  // by 128. With `rectified` the values stay below 128, since the convolution kernels need inputs
  // of 0 to 127.
  int8_t* take(std::size_t bytes, bool rectified = false) {
    int8_t* p = next_;
    next_ += (bytes + 63) / 64 * 64;
    for (std::size_t n = 0; n < bytes; ++n)
      p[n] = static_cast<int8_t>(rectified ? rnd_.next() % 128 : rnd_.next());
    return p;
  }

  // A convolution's or depthwise convolution's blocks, weights of any
  // sign, the sums spread over the clamps lo..110.
  std::vector<int8_t*> blocks(bool depthwise, int k, int in, int out, int lo) {
    const int weights = depthwise ? out * k * k : out * in * k * k;
    // The weights, then one byte per output channel, then eight trailer bytes, whose last two
    // repeat the clamps given to the parameter maker; a lo of -100 is stored as 156.
    std::vector<uint8_t> table(static_cast<std::size_t>(weights + out + 8));
    for (int n = 0; n < weights + out; ++n) table[n] = static_cast<uint8_t>(rnd_.range(-50, 50));
    const int trailer[8] = {rnd_.range(9, 14), rnd_.range(64, 255), 10, rnd_.range(0, 255),
                            64, 0, 110, lo};
    for (int i = 0; i < 8; ++i) table[weights + out + i] = static_cast<uint8_t>(trailer[i]);
    // Blocks per output group: one for depthwise; a 1 x 1 block covers 24 input channels, so 64
    // take (64 + 23) / 24 = 3; a 3 x 3 block covers one input group. Convolutions with kernels 5
    // and 7 need several pieces for each, which this count leaves out.
    const int per_group = depthwise ? 1 : k == 1 ? (in + 23) / 24 : groups(in);
    std::vector<int8_t*> set(static_cast<std::size_t>(groups(out) * per_group));
    for (auto& b : set) b = take(kvra::kBlockBytes);
    if (depthwise)
      make_depthwiseconv2d_param(table.data(), set.data(), k, in, out, 64, 0, 110, lo);
    else
      make_conv2d_param(table.data(), set.data(), k, in, out, 64, 0, 110, lo);
    return set;
  }

  // The call from a random state with and without the layer paths.
  void expect_same_as_plain(const std::string& what, int8_t* dst, std::size_t dst_bytes,
                            const std::function<void()>& call) {
    emulator_state::scramble([this](int8_t* p, std::size_t n) {
      for (std::size_t k = 0; k < n; ++k) p[k] = static_cast<int8_t>(rnd_.next());
    });
    // Captured after the scramble and restored before each pass, or the second pass would start
    // from what the first one left.
    const State start = State::capture(dst, dst_bytes);
    State left[2];
    for (int path = 0; path < 2; ++path) {
      start.restore(dst);
      // Pass 0 runs the plain loops and is the reference; pass 1 takes the layer paths and leaves
      // them enabled.
      kvra::layer_paths_enabled = path == 1;
      call();
      left[path] = State::capture(dst, dst_bytes);
    }
    emulator_state::expect_same(start, left[0], left[1], what);
    // Two calls that both did nothing would compare equal, so the last captured byte must have
    // changed. A result could match the random start byte by chance, so new cases or draws can
    // upset this check.
    EXPECT_NE(left[0].bytes.back(), start.bytes.back()) << what << ": nothing written";
  }

  accel_test::Random rnd_{0xa512u};

 private:
  int8_t* next_ = nullptr;
  kvra::Isa saved_isa_ = kvra::Isa::portable;
};

TEST_F(FusedSimdeTest, FusedDriversLeaveWhatThePlainLoopsLeave) {
  // The network's chain and bottleneck shapes (fewer rows), an odd width
  // with partial groups, one row.
  struct Case {
    int c, mid, out, w, h;
  };
  for (const Case& s : {Case{64, 64, 64, 13, 6}, Case{12, 40, 20, 7, 5}, Case{8, 16, 8, 9, 1}}) {
    const std::string what = "conv2dx2 3x3 " + std::to_string(s.c) + "," +
                             std::to_string(s.mid) + "," + std::to_string(s.out) + " " +
                             std::to_string(s.w) + "x" + std::to_string(s.h);
    // Source and destination share one stride, so it is taken for the larger channel count.
    const int ss = accel_test::stride_for(s.w, std::max(s.c, s.out));
    int8_t* src = take(std::size_t(ss) * groups(s.c) * s.h, true);
    const std::size_t dst_bytes = std::size_t(ss) * groups(s.out) * s.h;
    int8_t* dst = take(dst_bytes);
    // The first stage clamps at 0 because its output is the second stage's input; the last stage
    // feeds no convolution and may go down to -100.
    auto p1 = blocks(false, 3, s.c, s.mid, 0), p2 = blocks(false, 3, s.mid, s.out, -100);
    expect_same_as_plain(what, dst, dst_bytes, [&] {
      int w = s.w, h = s.h;
      zorv_conv2dx2(dst, src, &w, &h, p1.data(), 3, p2.data(), 3, s.c, s.mid, s.out, ss, ss);
    });
  }
  for (const Case& s : {Case{64, 64, 64, 26, 5}, Case{16, 24, 24, 11, 4}}) {
    const std::string what = "conv2d_depthwiseconv2d_conv2d_add_clip " + std::to_string(s.c) +
                             " " + std::to_string(s.w) + "x" + std::to_string(s.h);
    const int ss = accel_test::stride_for(s.w, std::max(s.c, s.out));
    int8_t* src = take(std::size_t(ss) * groups(s.c) * s.h, true);
    // Bytes of either sign, unlike the source: the addend enters the add stage, not a convolution.
    int8_t* addend = take(std::size_t(ss) * groups(s.out) * s.h);
    const std::size_t dst_bytes = std::size_t(ss) * groups(s.out) * s.h;
    int8_t* dst = take(dst_bytes);
    auto p1 = blocks(false, 1, s.c, s.mid, 0), p2 = blocks(true, 3, s.mid, s.mid, 0);
    auto p3 = blocks(false, 1, s.mid, s.out, -100);
    std::vector<int8_t*> add{take(kvra::kBlockBytes)};
    const uint8_t shifts[3] = {4, 4, 3};
    make_add_param(shifts, add.data(), 120, -120);
    expect_same_as_plain(what, dst, dst_bytes, [&] {
      int w = s.w, h = s.h;
      zorv_conv2d_depthwiseconv2d_conv2d_add_clip(dst, src, addend, &w, &h, p1.data(), 1, s.c,
                                                  p2.data(), 3, s.mid, p3.data(), 1, s.mid,
                                                  add.data(), s.out, ss, ss);
    });
  }
  {
    const int ss = accel_test::stride_for(13, 80);
    // Eight groups hold the 64 input channels and ten the 80 output channels, over 13 rows.
    int8_t* src = take(std::size_t(ss) * 8 * 13, true);
    const std::size_t dst_bytes = std::size_t(ss) * 10 * 13;
    int8_t* dst = take(dst_bytes);
    auto p = blocks(false, 1, 64, 80, -100);
    // Random table entries make a wrong index likely to show as a wrong output byte.
    int8_t* lut = take(kvra::kLutBytes);
    expect_same_as_plain("conv2d_lut 64,80 13x13", dst, dst_bytes, [&] {
      int w = 13, h = 13;
      zorv_conv2d_lut(dst, src, &w, &h, p.data(), &lut, 1, 64, 80, 1, 0, ss, ss);
    });
  }
}

}  // namespace
