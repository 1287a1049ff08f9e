// zorv_conv2d's layer path against the plain driver: from the same random
// state (line memory, accumulator, output buffer, discard line, statistics,
// parameter RAM all holding random bytes), the layer path and the plain
// driver on the fast engine leave the same memories, registers, counters
// and destination bytes, including the pixels a read delivers past each
// row's end; the kernels agree with their plain loops; calls the path
// cannot compute exactly go to the plain driver; and the checked mode stops
// a layer path that differs.  Every case runs once per set of kernels: each
// instruction set that the CPU runs, and, where it lacks
// AVX-512, the AVX-512 kernels compiled through SIMDe.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "emu/counters.h"
#include "emu/fast_engine.h"
#include "emu/kvra_emu.h"
#include "emu/layer_path.h"
#include "emu/ram_map.h"
#include "layers/accel/conv2d.h"
#include "layers/direct/conv2d_direct.h"
#include "layers/direct/conv2d_direct_kernels.h"
#include "params/conv_param.h"
#include "tests/layers/conv_drivers/accel_fixture.h"
#include "tests/emulator_state.h"
#include "tests/isa_sets.h"
#include "tests/layers/conv_path/conv2d_avx512_simde.h"

namespace {

using accel_test::Random;

struct Shape {
  int kernel, in_ch, out_ch, step, pad, width, height;
};

std::string describe(const Shape& s) {
  std::ostringstream o;
  o << "k" << s.kernel << " " << s.in_ch << "->" << s.out_ch << " s" << s.step << " p" << s.pad
    << " " << s.width << "x" << s.height;
  return o.str();
}

int groups(int channels) { return (channels + 7) / 8; }

using kvra::accel::conv_kernels::ConvKernels;

// A set of kernels to test: an instruction set the CPU runs, with its own
// kernels (`kernels` null) or with others in their place.
struct KernelChoice {
  std::string name;
  kvra::Isa isa;
  const ConvKernels* kernels;
};

void PrintTo(const KernelChoice& c, std::ostream* os) { *os << c.name; }

std::vector<KernelChoice> kernel_choices() {
  std::vector<KernelChoice> v;
  for (const kvra::Isa isa : isa_test::sets()) v.push_back({kvra::isa_name(isa), isa, nullptr});
  if (!kvra::cpu_runs(kvra::Isa::avx512)) {
    if (conv_test::simde_avx512_kernels() != nullptr)
      v.push_back({"avx512_simde", kvra::widest_cpu_isa(), conv_test::simde_avx512_kernels()});
    else
      std::printf("isa: avx512 through SIMDe skipped, the build found no SIMDe headers\n");
  }
  return v;
}

class Conv2dLayerPathTest : public ::testing::TestWithParam<KernelChoice> {
 protected:
  void SetUp() override {
    saved_engine_ = kvra::run_engine;
    saved_isa_ = kvra::active_isa;
    kvra::run_engine = kvra::RunEngine::fast;
    kvra::use_isa(GetParam().isa);
    kvra::accel::conv_kernels::kernels_for_tests = GetParam().kernels;
    ASSERT_EQ(ai_init(), 0);
    set_ram_map();
    next_ = ai_param;
  }
  void TearDown() override {
    kvra::run_engine = saved_engine_;
    kvra::active_isa = saved_isa_;
    kvra::accel::conv_kernels::kernels_for_tests = nullptr;
    kvra::layer_paths_enabled = true;
  }

  int8_t* take(std::size_t bytes) {
    int8_t* p = next_;
    next_ += (bytes + 63) / 64 * 64;
    fill(p, bytes);
    return p;
  }
  void fill(int8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<int8_t>(rnd_.next());
  }

  // A layer of the shape with random weights around a spread of
  // requantisation bytes, a ReLU source and a destination of random bytes.
  void build(const Shape& s) {
    shape_ = s;
    src_stride_ = accel_test::stride_for(s.width, s.in_ch);
    const int ow = (s.width + 2 * s.pad - s.kernel) / s.step + 1;
    const int oh = (s.height + 2 * s.pad - s.kernel) / s.step + 1;
    dst_stride_ = accel_test::stride_for(ow, s.out_ch);
    const std::size_t src_bytes = static_cast<std::size_t>(src_stride_) * groups(s.in_ch) * s.height;
    src_ = take(src_bytes);
    for (std::size_t i = 0; i < src_bytes; ++i) src_[i] &= 0x7F;
    dst_bytes_ = static_cast<std::size_t>(dst_stride_) * groups(s.out_ch) * oh;
    dst_ = take(dst_bytes_);
    const int tiles = s.kernel == 1 ? (s.in_ch + 23) / 24 : groups(s.in_ch);
    const int pieces = s.kernel == 5 ? 4 : s.kernel == 7 ? 9 : 1;
    blocks_.assign(static_cast<std::size_t>(groups(s.out_ch) * tiles * pieces), nullptr);
    for (auto& b : blocks_) b = take(kvra::kBlockBytes);
    const std::size_t weights = static_cast<std::size_t>(s.out_ch) * s.in_ch * s.kernel * s.kernel;
    std::vector<uint8_t> table(weights + s.out_ch + 8);
    for (std::size_t n = 0; n < weights; ++n) table[n] = static_cast<uint8_t>(rnd_.range(-60, 60));
    for (int o = 0; o < s.out_ch; ++o) table[weights + o] = static_cast<uint8_t>(rnd_.range(-128, 127));
    const int trailer[8] = {rnd_.range(9, 16), rnd_.range(64, 255), rnd_.range(8, 12),
                            rnd_.range(0, 255), 64, 0, 127, 0};
    for (int i = 0; i < 8; ++i) table[weights + s.out_ch + i] = static_cast<uint8_t>(trailer[i]);
    // out_scale 64 (the network's) or any other, with its own stage.
    const int out_mult = rnd_.range(0, 1) ? 64 : rnd_.range(1, 255);
    make_conv2d_param(table.data(), blocks_.data(), s.kernel, s.in_ch, s.out_ch, out_mult, 0,
                      rnd_.range(90, 127), rnd_.range(0, 1) ? -128 : rnd_.range(-40, 0));
  }

  void call() {
    int w = shape_.width, h = shape_.height;
    zorv_conv2d(dst_, src_, &w, &h, blocks_.data(), shape_.kernel, shape_.in_ch, shape_.out_ch,
                shape_.step, shape_.pad, src_stride_, dst_stride_);
  }

  kvra::accel::LayerPlan plan() {
    kvra::accel::LayerPlan p;
    int w = shape_.width, h = shape_.height;
    kvra::accel::set_up_layer(p, dst_, src_, &w, &h, blocks_.data(), shape_.kernel, shape_.in_ch,
                              shape_.out_ch, shape_.step, shape_.pad, src_stride_, dst_stride_);
    return p;
  }

  bool layer_path_takes() {
    int bound = 0;
    return kvra::accel::direct_conv_takes(plan(), &bound);
  }

  // The call with and without layer paths from one state: the same state
  // after.  `plain_lines`: line memory without negative bytes, so that the
  // windows reaching past a row's end take the kernels too.
  void expect_same_as_plain(const std::string& what, bool plain_lines = false) {
    emulator_state::scramble([this](int8_t* p, std::size_t n) { fill(p, n); });
    if (plain_lines)
      for (std::size_t i = 0; i < kvra::kLineBytes; ++i) emu_line_buf[i] &= 0x7F;
    using emulator_state::State;
    const State start = State::capture(dst_, dst_bytes_);
    kvra::layer_paths_enabled = false;
    call();
    const State plain = State::capture(dst_, dst_bytes_);
    start.restore(dst_);
    kvra::layer_paths_enabled = true;
    call();
    emulator_state::expect_same(start, plain, State::capture(dst_, dst_bytes_), what);
  }

  Random rnd_{0xC0DEu};
  Shape shape_{};
  int8_t* src_ = nullptr;
  int8_t* dst_ = nullptr;
  std::size_t dst_bytes_ = 0;
  int src_stride_ = 0, dst_stride_ = 0;
  std::vector<int8_t*> blocks_;

 private:
  kvra::RunEngine saved_engine_ = kvra::RunEngine::fast;
  kvra::Isa saved_isa_ = kvra::Isa::portable;
  int8_t* next_ = nullptr;
};

// The network's forms (stem, 3 x 3 and 1 x 1 layers, output groups of one
// to ten, odd widths whose reads deliver a pixel past the row) and small
// maps whose reads deliver four pixels.
const Shape kShapes[] = {
    {3, 3, 12, 2, 1, 20, 6},  {3, 3, 12, 2, 1, 21, 5},  {3, 12, 16, 1, 1, 11, 4},
    {3, 64, 64, 1, 1, 13, 13}, {3, 64, 64, 1, 1, 26, 3}, {3, 32, 32, 2, 1, 13, 7},
    {3, 16, 24, 1, 1, 1, 1},  {3, 8, 8, 1, 1, 2, 3},    {3, 40, 8, 2, 1, 3, 2},
    {1, 64, 64, 1, 0, 13, 5}, {1, 256, 128, 1, 0, 13, 2}, {1, 64, 1, 1, 0, 26, 3},
    {1, 64, 4, 1, 0, 7, 2},   {1, 64, 80, 1, 0, 5, 3},  {1, 16, 32, 2, 0, 9, 5},
    {1, 32, 16, 1, 0, 1, 1},  {1, 40, 8, 1, 0, 3, 2},   {1, 512, 256, 1, 0, 4, 2},
};

TEST_P(Conv2dLayerPathTest, LeavesWhatThePlainDriverLeaves) {
  for (const Shape& s : kShapes) {
    build(s);
    ASSERT_TRUE(layer_path_takes()) << describe(s);
    expect_same_as_plain(describe(s));
    expect_same_as_plain(describe(s) + ", again from other bytes");
    expect_same_as_plain(describe(s) + ", line memory without negative bytes", true);
  }
}

TEST_P(Conv2dLayerPathTest, KernelsAgreeWithTheirPlainLoops) {
  for (const Shape& s : kShapes) {
    build(s);
    const kvra::accel::LayerPlan p = plan();
    const kvra::accel::RowRings rings = kvra::accel::rings_of(p);
    int bound = 0;
    ASSERT_TRUE(kvra::accel::direct_conv_takes(p, &bound)) << describe(s);
    const std::vector<int8_t> before(dst_, dst_ + dst_bytes_);
    kvra::accel::direct_conv_reference(p, rings);
    const std::vector<int8_t> reference(dst_, dst_ + dst_bytes_);
    std::memcpy(dst_, before.data(), dst_bytes_);
    kvra::accel::direct_conv(p, rings, bound);
    EXPECT_EQ(std::vector<int8_t>(dst_, dst_ + dst_bytes_), reference) << describe(s);
  }
}

TEST_P(Conv2dLayerPathTest, LargeInputsTimesWideWeightsWidenEachHalf) {
  // Inputs of 127 against weights of +-120: four products in one 16-bit
  // lane would wrap, so the kernel must widen the halves apart.
  build({3, 16, 16, 1, 1, 9, 4});
  std::vector<uint8_t> table(16 * 16 * 9 + 16 + 8);
  for (std::size_t n = 0; n < 16 * 16 * 9; ++n) table[n] = static_cast<uint8_t>(n % 2 ? 120 : -120 + 256);
  const int trailer[8] = {14, 255, 8, 0, 64, 0, 127, 0};
  for (int i = 0; i < 8; ++i) table[16 * 16 * 9 + 16 + i] = static_cast<uint8_t>(trailer[i]);
  make_conv2d_param(table.data(), blocks_.data(), 3, 16, 16, 64, 0, 127, -128);
  const std::size_t src_bytes = static_cast<std::size_t>(src_stride_) * 2 * 4;
  std::memset(src_, 127, src_bytes);
  expect_same_as_plain("inputs of 127");
}

TEST_P(Conv2dLayerPathTest, SaturatedSumsMeetOutScalesBelowAndAbove64) {
  // Large accumulator and bias scales saturate most sums to -128 or 127
  // before the addend stage, whose out_scale then moves them: below 64 the
  // saturated values come back inside the clamps, where one off shows.
  for (const int out_mult : {21, 63, 65, 200}) {
    for (const Shape& s : {Shape{3, 16, 32, 1, 1, 13, 4}, Shape{1, 64, 16, 1, 0, 11, 3},
                           Shape{3, 3, 12, 2, 1, 21, 5}}) {
      build(s);
      const std::size_t weights = static_cast<std::size_t>(s.out_ch) * s.in_ch * s.kernel * s.kernel;
      std::vector<uint8_t> table(weights + s.out_ch + 8);
      for (std::size_t n = 0; n < weights; ++n) table[n] = static_cast<uint8_t>(rnd_.range(-60, 60));
      for (int o = 0; o < s.out_ch; ++o) table[weights + o] = static_cast<uint8_t>(rnd_.range(-128, 127));
      const int trailer[8] = {9, 255, 8, 255, 64, 0, 127, 0};
      for (int i = 0; i < 8; ++i) table[weights + s.out_ch + i] = static_cast<uint8_t>(trailer[i]);
      make_conv2d_param(table.data(), blocks_.data(), s.kernel, s.in_ch, s.out_ch, out_mult, 0,
                        127, -128);
      expect_same_as_plain(describe(s) + ", out_scale " + std::to_string(out_mult));
    }
  }
}

TEST_P(Conv2dLayerPathTest, CallsItCannotComputeExactlyTakeThePlainDriver) {
  build({1, 16, 8, 1, 0, 6, 2});
  ASSERT_TRUE(layer_path_takes());
  src_[5] = -3;  // the unsigned byte products need inputs of 0 to 127
  EXPECT_FALSE(layer_path_takes()) << "a negative source byte";
  expect_same_as_plain("a negative source byte");

  build({1, 16, 8, 1, 0, 6, 2});
  blocks_[0][64 * 1 + 3] = 9;  // tap 1 reads the neighbouring pixel
  EXPECT_FALSE(layer_path_takes()) << "a weight on a tap kernel 1 does not use";
  expect_same_as_plain("a weight on an unused tap");

  build({1, 16, 8, 1, 0, 6, 2});
  blocks_[0][64 * 2 + 1] = 9;  // tap 2 holds group 2, which a 16-channel map lacks
  EXPECT_FALSE(layer_path_takes()) << "a weight for a missing group";

  build({3, 8, 8, 1, 1, 6, 3});
  dst_stride_ += 8;  // rows no longer on 16 bytes: the plain reads say so
  EXPECT_FALSE(layer_path_takes()) << "unaligned destination rows";

  build({3, 8, 8, 1, 1, 6, 3});
  dst_ = src_;  // in place
  EXPECT_FALSE(layer_path_takes()) << "a destination over the source";

  build({5, 8, 8, 1, 2, 6, 6});
  EXPECT_FALSE(layer_path_takes()) << "kernel 5";
  build({3, 8, 8, 3, 1, 9, 9});
  EXPECT_FALSE(layer_path_takes()) << "stride 3";
}

TEST_P(Conv2dLayerPathTest, CountsAreThePlainDriversOnEveryShape) {
  // The counts alone, over shapes beyond the table: heights and widths from
  // one to nine at both strides.
  for (const int kernel : {1, 3})
    for (const int step : {1, 2})
      for (int h = 1; h <= 9; h += 2)
        for (int w = 1; w <= 9; w += 4) {
          build({kernel, 24, 16, step, kernel == 3 ? 1 : 0, w, h});
          const kvra::WorkCounts before = kvra::work_counts;
          kvra::layer_paths_enabled = false;
          call();
          const kvra::WorkCounts plain = kvra::work_counts - before;
          const kvra::WorkCounts computed = kvra::accel::plain_conv_counts(plan());
          emulator_state::expect_same_counts(plain, computed, describe(shape_));
        }
}

TEST_P(Conv2dLayerPathTest, CheckedModeStopsALayerPathThatDiffers) {
  build({1, 8, 8, 1, 0, 4, 2});
  const kvra::WrittenRegion region{dst_, dst_bytes_};
  auto plain = [&] { call(); };
  auto wrong = [&] {
    call();
    dst_[3] ^= 1;
  };
  kvra::run_engine = kvra::RunEngine::checked;
  kvra::layer_paths_enabled = false;  // the driver inside runs plainly
  EXPECT_DEATH(kvra::run_layer_path("zorv_conv2d", region, plain, wrong),
               "zorv_conv2d's layer path differs from its plain form in the destination map at "
               "byte 3");
  kvra::run_layer_path("zorv_conv2d", region, plain, plain);  // the same: silent
}

INSTANTIATE_TEST_SUITE_P(Kernels, Conv2dLayerPathTest, ::testing::ValuesIn(kernel_choices()),
                         [](const ::testing::TestParamInfo<KernelChoice>& info) {
                           return info.param.name;
                         });

}  // namespace
