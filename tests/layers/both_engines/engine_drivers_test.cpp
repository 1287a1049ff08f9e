// The run engines on whole driver calls: every driver family, on seeded
// random shapes, weights and maps, from a state whose memories hold random
// bytes, leaves exactly the same state on the fast engine as on the
// reference engine when it returns (register file with the statistics,
// parameter RAM and LUT RAM, line memory, accumulator, output buffer,
// discard line, run_param, the destination map and what it printed), and
// the checked mode, which compares at every run and at every pending output
// stage's settling, stays silent.  Inside a driver the fast engine leaves
// the output stages of chained runs pending (emu/deferred_runs.h), so this
// is where that has to be invisible.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "emu/deferred_runs.h"
#include "emu/fast_engine.h"
#include "emu/kvra_emu.h"
#include "emu/ram_map.h"
#include "layers/accel/add.h"
#include "layers/accel/cat.h"
#include "layers/accel/conv2d.h"
#include "layers/accel/conv_chain.h"
#include "layers/accel/conv_lut.h"
#include "layers/accel/depthwise.h"
#include "layers/accel/depthwise_fused.h"
#include "layers/accel/lut_act.h"
#include "layers/accel/pool.h"
#include "params/add_param.h"
#include "params/cat_param.h"
#include "params/conv_param.h"
#include "params/depthwise_param.h"
#include "tests/layers/conv_drivers/accel_fixture.h"
#include "tests/emulator_state.h"

namespace {

using kvra::RunEngine;

using accel_test::Random;

int pick(Random& rnd, std::initializer_list<int> values) {
  return values.begin()[rnd.next() % values.size()];
}

void fill(Random& rnd, int8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<int8_t>(rnd.next());
}

// Every memory a caller of the public API can see.
using emulator_state::Memory;
std::vector<Memory> emulator_memories() { return emulator_state::memories(); }

struct Snapshot {
  std::vector<std::vector<int8_t>> bytes;
  std::string printed;
};

class EngineDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = kvra::run_engine;
    ASSERT_EQ(ai_init(), 0);
    set_ram_map();
    next_ = ai_param;
  }
  void TearDown() override { kvra::run_engine = saved_; }

  // Bytes of accelerator RAM for maps, tables and blocks, 64-byte aligned,
  // filled with random bytes.
  int8_t* take(std::size_t bytes) {
    int8_t* p = next_;
    next_ += (bytes + 63) / 64 * 64;
    fill(rnd_, p, bytes);
    return p;
  }
  int8_t** blocks(int count) {
    block_list_.assign(static_cast<std::size_t>(count), nullptr);
    for (auto& b : block_list_) b = take(kvra::kBlockBytes);
    return block_list_.data();
  }

  // The state and output of one engine's run of `call` from `start`.
  Snapshot run_on(RunEngine engine, const Snapshot& start, const std::function<void()>& call) {
    restore(start);
    kvra::run_engine = engine;
    testing::internal::CaptureStdout();
    call();
    std::fflush(stdout);
    Snapshot s = snapshot();
    s.printed = testing::internal::GetCapturedStdout();
    return s;
  }

  // The call from one random state on the reference, fast and checked
  // engines: the same state at its return on all three.
  void expect_same_state(const std::string& what, int8_t* dst, std::size_t dst_bytes,
                         const std::function<void()>& call) {
    dst_ = dst;
    dst_bytes_ = dst_bytes;
    for (const Memory& m : emulator_memories()) {
      if (m.base == reinterpret_cast<int8_t*>(ai_pt)) continue;  // keep the registers
      fill(rnd_, m.base, m.bytes);
    }
    fill(rnd_, emu_stat8, 48 * 8);
    fill(rnd_, emu_param, kvra::kBlockBytes);
    fill(rnd_, emu_lut, kvra::kLutBytes);
    const Snapshot start = snapshot();
    const Snapshot reference = run_on(RunEngine::reference, start, call);
    for (const RunEngine engine : {RunEngine::fast, RunEngine::checked}) {
      const Snapshot got = run_on(engine, start, call);
      const char* engine_name = engine == RunEngine::fast ? "fast" : "checked";
      EXPECT_EQ(got.printed, reference.printed) << what << " on the " << engine_name << " engine";
      for (std::size_t k = 0; k < reference.bytes.size(); ++k) {
        const auto& want = reference.bytes[k];
        const auto& have = got.bytes[k];
        if (want == have) continue;
        std::size_t at = 0;
        while (want[at] == have[at]) ++at;
        ADD_FAILURE() << what << " on the " << engine_name << " engine: " << name_of(k)
                      << " differs at byte " << at << " (reference " << int{want[at]} << ", "
                      << int{have[at]} << ")";
        break;
      }
    }
  }

  Random rnd_{0x5EEDu};

 private:
  std::string name_of(std::size_t k) const {
    const auto memories = emulator_memories();
    return k < memories.size() ? memories[k].name : "the destination map";
  }
  Snapshot snapshot() const {
    Snapshot s;
    for (const Memory& m : emulator_memories()) s.bytes.emplace_back(m.base, m.base + m.bytes);
    s.bytes.emplace_back(dst_, dst_ + dst_bytes_);
    return s;
  }
  void restore(const Snapshot& s) const {
    const auto memories = emulator_memories();
    for (std::size_t k = 0; k < memories.size(); ++k)
      std::memcpy(memories[k].base, s.bytes[k].data(), memories[k].bytes);
    std::memcpy(dst_, s.bytes.back().data(), dst_bytes_);
    kvra::forget_decoded_runs();
  }

  RunEngine saved_ = RunEngine::fast;
  int8_t* next_ = nullptr;
  std::vector<int8_t*> block_list_;
  int8_t* dst_ = nullptr;
  std::size_t dst_bytes_ = 0;
};

int groups(int channels) { return (channels + 7) / 8; }
int lanes(int channels) { return channels < 8 ? channels : 8; }
int stride_for(int width, int channels) {
  const int pixels = std::max(4, width + (width & 1));
  return (lanes(channels) * pixels + 15) / 16 * 16;
}
std::size_t map_bytes(int width, int height, int channels) {
  return static_cast<std::size_t>(stride_for(width, channels)) * groups(channels) * height;
}
std::string shape(const char* driver, std::initializer_list<int> values) {
  std::ostringstream s;
  s << driver;
  for (const int v : values) s << ' ' << v;
  return s.str();
}

// Weight tables of the convolution builders: weights of +-40 around a
// spread of requantisation bytes, and ReLU operands (the network's) or any.
std::vector<uint8_t> conv_table(Random& rnd, std::size_t weights, int out_ch) {
  std::vector<uint8_t> t(weights + static_cast<std::size_t>(out_ch) + 8);
  for (std::size_t n = 0; n < weights; ++n) t[n] = static_cast<uint8_t>(rnd.range(-40, 40));
  for (int o = 0; o < out_ch; ++o) t[weights + o] = static_cast<uint8_t>(rnd.range(-128, 127));
  const int trailer[8] = {rnd.range(9, 16), rnd.range(64, 255), rnd.range(8, 12), rnd.range(0, 255),
                          64, 0, 127, pick(rnd, {0, 128})};
  for (int i = 0; i < 8; ++i) t[weights + out_ch + i] = static_cast<uint8_t>(trailer[i]);
  return t;
}

void relu_only(int8_t* map, std::size_t bytes, bool relu) {
  if (relu)
    for (std::size_t i = 0; i < bytes; ++i) map[i] = static_cast<int8_t>(map[i] & 0x7F);
}

TEST_F(EngineDriverTest, ConvolutionsLeaveTheReferenceStateOnEveryEngine) {
  for (int n = 0; n < 24; ++n) {
    const int kernel = pick(rnd_, {1, 1, 1, 3, 3, 2, 5, 7});
    const int in_ch = pick(rnd_, {3, 8, 16, 24, 32, 40, 72});
    const int out_ch = pick(rnd_, {4, 8, 16, 24});
    const int step = rnd_.range(1, 2);
    const int pad = kernel == 1 ? 0 : (kernel - 1) / 2;
    int w = rnd_.range(kernel, kernel + 18), h = rnd_.range(kernel, kernel + 4);
    const int ow = (w + 2 * pad - kernel) / step + 1, oh = (h + 2 * pad - kernel) / step + 1;
    const int pieces = kernel == 5 ? 4 : kernel == 7 ? 9 : 1;
    const int tiles = kernel == 1 ? (in_ch + 23) / 24 : groups(in_ch);
    int8_t* src = take(map_bytes(w, h, in_ch));
    relu_only(src, map_bytes(w, h, in_ch), n % 4 != 3);
    const std::size_t dst_bytes = map_bytes(ow, oh, out_ch);
    int8_t* dst = take(dst_bytes);
    int8_t** para = blocks(groups(out_ch) * tiles * pieces);
    const std::size_t weights = static_cast<std::size_t>(out_ch) * in_ch * kernel * kernel;
    auto table = conv_table(rnd_, weights, out_ch);
    const int ss = stride_for(w, in_ch), ds = stride_for(ow, out_ch);
    auto call = [&] {
      int ww = w, hh = h;
      zorv_conv2d(dst, src, &ww, &hh, para, kernel, in_ch, out_ch, step, pad, ss, ds);
    };
    const int lo = table.back() ? -128 : 0;
    // First with the kernels' first column zero (whole taps without
    // weights), then rebuilt in place with all of it: what a driver call
    // learnt about a block must not outlive the call.
    std::vector<uint8_t> sparse = table;
    for (std::size_t i = 0; i < weights; i += kernel) sparse[i] = 0;
    make_conv2d_param(sparse.data(), para, kernel, in_ch, out_ch, 64, 0, 127, lo);
    expect_same_state(shape("conv2d, sparse", {kernel, in_ch, out_ch, step, pad, w, h}), dst, dst_bytes, call);
    make_conv2d_param(table.data(), para, kernel, in_ch, out_ch, 64, 0, 127, lo);
    expect_same_state(shape("conv2d", {kernel, in_ch, out_ch, step, pad, w, h}), dst, dst_bytes, call);
  }
}

TEST_F(EngineDriverTest, DepthwiseConvolutionsLeaveTheReferenceStateOnEveryEngine) {
  for (int n = 0; n < 16; ++n) {
    const int kernel = pick(rnd_, {3, 3, 1, 2, 5});
    const int in_ch = pick(rnd_, {8, 16, 24, 5});
    const int out_ch = in_ch * pick(rnd_, {1, 1, 2});
    const int step = rnd_.range(1, 2);
    const int pad = rnd_.range(0, (kernel - 1) / 2 + 1);
    int w = rnd_.range(kernel, kernel + 20), h = rnd_.range(kernel, kernel + 4);
    const int ow = (w + 2 * pad - kernel) / step + 1, oh = (h + 2 * pad - kernel) / step + 1;
    const int pieces = kernel == 5 ? 4 : 1;
    int8_t* src = take(map_bytes(w, h, in_ch));
    const std::size_t dst_bytes = map_bytes(ow, oh, out_ch);
    int8_t* dst = take(dst_bytes);
    int8_t** para = blocks(groups(out_ch) * pieces);
    const auto table = conv_table(rnd_, static_cast<std::size_t>(out_ch) * kernel * kernel, out_ch);
    make_depthwiseconv2d_param(table.data(), para, kernel, in_ch, out_ch, 64, 0, 127, -128);
    const int ss = stride_for(w, in_ch), ds = stride_for(ow, out_ch);
    expect_same_state(shape("depthwise", {kernel, in_ch, out_ch, step, pad, w, h}), dst, dst_bytes, [&] {
      int ww = w, hh = h;
      zorv_depthwiseconv2d(dst, src, &ww, &hh, para, kernel, in_ch, out_ch, step, pad, ss, ds);
    });
  }
}

TEST_F(EngineDriverTest, AddPoolCatAndTableDriversLeaveTheReferenceStateOnEveryEngine) {
  for (int n = 0; n < 8; ++n) {
    const int channels = pick(rnd_, {3, 8, 16, 32});
    const int w = rnd_.range(1, 30), h = rnd_.range(1, 5);
    const int stride = stride_for(2 * w, 8);  // room for the joined map's groups
    const std::size_t bytes = static_cast<std::size_t>(stride) * groups(2 * channels) * h * 4;
    int8_t* a = take(bytes);
    int8_t* b = take(bytes);
    int8_t* dst = take(bytes);
    int8_t** para = blocks(2);
    const uint8_t shifts[3] = {static_cast<uint8_t>(rnd_.range(0, 3)), static_cast<uint8_t>(rnd_.range(0, 3)),
                               static_cast<uint8_t>(rnd_.range(5, 9))};
    make_add_param(shifts, para, 127, 128);
    expect_same_state(shape("add", {channels, w, h}), dst, bytes, [&] {
      int ww = w, hh = h;
      zorv_add(dst, a, b, &ww, &hh, para, channels, stride);
    });
    expect_same_state(shape("add_clip", {channels, w, h}), dst, bytes, [&] {
      int ww = w, hh = h;
      zorv_add_clip(dst, a, b, &ww, &hh, para, channels, stride);
    });

    const int kernel = pick(rnd_, {2, 3, 5});
    const int step = rnd_.range(1, 2), pad = (kernel - 1) / 2;
    if (w + 2 * pad >= kernel && h + 2 * pad >= kernel)
      expect_same_state(shape("maxpool2d", {kernel, channels, step, pad, w, h}), dst, bytes, [&] {
        int ww = w, hh = h;
        zorv_maxpool2d(dst, a, &ww, &hh, nullptr, kernel, channels, step, pad, stride, stride);
      });
    expect_same_state(shape("upsample", {channels, w, h}), dst, bytes, [&] {
      int ww = w, hh = h;
      zorv_upsample(dst, a, &ww, &hh, channels, 2, 0, stride, stride * 2);
    });

    const uint8_t cat_shifts[3] = {static_cast<uint8_t>(rnd_.range(0, 2)),
                                   static_cast<uint8_t>(rnd_.range(0, 2)), 7};
    make_cat_param(cat_shifts, para, 127, -128);
    const int c2 = pick(rnd_, {8, 16});
    expect_same_state(shape("cat", {channels, c2, w, h}), dst, bytes, [&] {
      int ww = w, hh = h;
      zorv_cat(dst, a, b, &ww, &hh, para, channels, -1, -1, c2, -1, -1, 1, stride);
    });

    int8_t* table = take(kvra::kLutBytes);
    expect_same_state(shape("lut", {channels, w, h}), dst, bytes, [&] {
      int ww = w, hh = h;
      zorv_lut(dst, a, &ww, &hh, &table, channels, stride);
    });
    expect_same_state(shape("sigmoid", {channels, w, h}), dst, bytes, [&] {
      int ww = w, hh = h;
      zorv_sigmoid(dst, a, &ww, &hh, &table, channels, stride);
    });
  }
}

// The fused drivers the compiler emits most, whose layer paths compute
// their stages through the standalone paths' kernels and issue only their
// last calls: random small shapes, rectified inputs and inner stages (the
// layer paths' case) or not (the plain loops').
TEST_F(EngineDriverTest, FusedDriversLeaveTheReferenceStateOnEveryEngine) {
  for (int n = 0; n < 12; ++n) {
    const int k1 = pick(rnd_, {1, 3}), k2 = pick(rnd_, {1, 3, 3});
    const int c0 = pick(rnd_, {3, 8, 16, 24}), c1 = pick(rnd_, {8, 16, 24}),
              c2 = pick(rnd_, {4, 8, 16});
    const int w = rnd_.range(1, 12), h = rnd_.range(1, 6);
    const bool relu = n % 4 != 3;
    const int lo = relu ? 0 : -128;
    const int ss = stride_for(w, std::max(c0, c2)), ds = stride_for(w, c2);
    int8_t* src = take(static_cast<std::size_t>(ss) * groups(c0) * h);
    relu_only(src, static_cast<std::size_t>(ss) * groups(c0) * h, relu);
    int8_t* addend = take(static_cast<std::size_t>(ss) * groups(c2) * h);
    const std::size_t dst_bytes = static_cast<std::size_t>(ds) * groups(c2) * h;
    int8_t* dst = take(dst_bytes);
    auto conv_set = [&](int k, int in, int out, int clip_lo) {
      std::vector<int8_t*> set(static_cast<std::size_t>(
          groups(out) * (k == 1 ? (in + 23) / 24 : groups(in))));
      for (auto& b : set) b = take(kvra::kBlockBytes);
      const auto table = conv_table(rnd_, static_cast<std::size_t>(out) * in * k * k, out);
      make_conv2d_param(table.data(), set.data(), k, in, out, 64, 0, 127, clip_lo);
      return set;
    };
    auto p1 = conv_set(k1, c0, c1, lo), p2 = conv_set(k2, c1, c2, -128);
    expect_same_state(shape("conv2dx2", {k1, k2, c0, c1, c2, w, h}), dst, dst_bytes, [&] {
      int ww = w, hh = h;
      zorv_conv2dx2(dst, src, &ww, &hh, p1.data(), k1, p2.data(), k2, c0, c1, c2, ss, ds);
    });

    // A bottleneck of c1 channels: 1 x 1, 3 x 3 depthwise, 1 x 1, add.
    std::vector<int8_t*> dw(static_cast<std::size_t>(groups(c1)));
    for (auto& b : dw) b = take(kvra::kBlockBytes);
    const auto dw_table = conv_table(rnd_, static_cast<std::size_t>(c1) * 9, c1);
    make_depthwiseconv2d_param(dw_table.data(), dw.data(), 3, c1, c1, 64, 0, 127, lo);
    auto q1 = conv_set(1, c0, c1, lo), q3 = conv_set(1, c1, c2, -128);
    int8_t** add = blocks(1);
    const uint8_t shifts[3] = {4, 4, 3};
    make_add_param(shifts, add, 127, 128);
    const int cs = stride_for(w, std::max(c0, c2));
    expect_same_state(shape("conv2d_depthwiseconv2d_conv2d_add_clip", {c0, c1, c2, w, h}), dst,
                      dst_bytes, [&] {
                        int ww = w, hh = h;
                        zorv_conv2d_depthwiseconv2d_conv2d_add_clip(
                            dst, src, addend, &ww, &hh, q1.data(), 1, c0, dw.data(), 3, c1,
                            q3.data(), 1, c1, add, c2, cs, ds);
                      });

    int8_t* lut = take(kvra::kLutBytes);
    const int ls = stride_for(w, c1);
    const std::size_t lut_bytes = static_cast<std::size_t>(ls) * groups(c1) * h;
    int8_t* scores = take(lut_bytes);
    expect_same_state(shape("conv2d_lut", {k1, c0, c1, w, h}), scores, lut_bytes, [&] {
      int ww = w, hh = h;
      zorv_conv2d_lut(scores, src, &ww, &hh, p1.data(), &lut, k1, c0, c1, 1, (k1 - 1) / 2, ss,
                      ls);
    });
  }
}

// Outside a driver nothing waits: a run into the discard line has its output
// buffer and statistics in place when ai_run returns.  Inside one they may
// wait: the next read finds the output buffer done, the next statistics
// reader the statistics, which a line write into line memory elsewhere does
// not disturb; a run that rewrites them drops the earlier one's for good.
TEST_F(EngineDriverTest, PendingOutputStagesAreDoneBeforeAnythingSeesThem) {
  kvra::run_engine = RunEngine::fast;
  for (int x = 0; x < 8; ++x)
    for (int k = 0; k < 8; ++k) emu_line_buf[8 * (0x200 + x) + k] = static_cast<int8_t>(x + 10 * k);
  auto copy_run = [](int width) { ai_run(0x200, 0x200, 0x200, kvra::kZeroLine, kvra::kZeroLine, width, 0x11); };
  auto lane_sum = [] {
    int sums[8];
    ai_stat_sum(sums);
    return sums[2];
  };

  copy_run(6);
  EXPECT_FALSE(kvra::statistics_pending);
  EXPECT_EQ(emu_out_buf[8 * 5 + 3], 35);

  {
    const kvra::DriverCall call;
    std::memset(emu_out_buf, 0, 64);
    copy_run(4);
    EXPECT_TRUE(kvra::output_stage_pending);
    int count = 0;
    ai_stat_num(&count);
    EXPECT_EQ(count, 4);
    EXPECT_FALSE(kvra::statistics_pending);
    EXPECT_EQ(emu_out_buf[8 * 3 + 2], 23);

    copy_run(3);  // pending, then rewritten by a wider run
    copy_run(5);
    EXPECT_TRUE(kvra::output_stage_pending);
    alignas(16) int8_t row[64] = {};
    ai_data_read(row, 5);
    EXPECT_FALSE(kvra::output_stage_pending);
    EXPECT_TRUE(kvra::statistics_pending);
    EXPECT_EQ(row[8 * 4 + 7], 74);
    alignas(16) const int8_t other[64] = {1, 2, 3};
    ai_data_write(0x1000, other, 8);
    EXPECT_TRUE(kvra::statistics_pending);
    EXPECT_EQ(lane_sum(), 5 * 20 + (0 + 1 + 2 + 3 + 4));

    copy_run(7);  // pending, then a narrower run must not drop it
    copy_run(2);
  }
  EXPECT_FALSE(kvra::statistics_pending);
  EXPECT_EQ(emu_out_buf[8 * 6 + 1], 16);
  EXPECT_EQ(emu_out_buf[8 * 1 + 1], 11);
  int count = 0;
  ai_stat_num(&count);
  EXPECT_EQ(count, 2);
}

// A run into line memory inside a driver: its statistics wait, but a line
// write (which could change the line they measure) has them measured first.
TEST_F(EngineDriverTest, PendingStatisticsOfALineAreMeasuredBeforeItIsWritten) {
  kvra::run_engine = RunEngine::fast;
  for (int x = 0; x < 4; ++x)
    for (int k = 0; k < 8; ++k) emu_line_buf[8 * (0x200 + x) + k] = static_cast<int8_t>(x + 1);
  const kvra::DriverCall call;
  ai_run(0x200, 0x200, 0x200, kvra::kZeroLine, 0x400, 4, 0x11);
  EXPECT_TRUE(kvra::statistics_pending);
  alignas(16) const int8_t zeros[64] = {};
  ai_data_write(0x400, zeros, 4);
  EXPECT_FALSE(kvra::statistics_pending);
  int sums[8];
  ai_stat_sum(sums);
  EXPECT_EQ(sums[5], 1 + 2 + 3 + 4);
}

}  // namespace

namespace {

// Random sequences of a driver's calls around parameter writes of every
// length (the blocks of one, four and nine taps, from a few sources, met
// again and again), runs of loaded and built-in blocks under a few register
// sets, line writes and reads, statistics readers and ai_run_wait: the same
// state at the return on every engine, and the checked mode silent.
TEST_F(EngineDriverTest, RandomCallsAroundParameterWritesLeaveTheReferenceState) {
  int8_t** sources = blocks(4);
  int8_t* row = take(8 * 64);
  int8_t* out = take(8 * 64);
  constexpr int kModes[5] = {0x10, 0x20020, 0x70030, 0x11, 0x30030};
  for (int n = 0; n < 12; ++n) {
    std::vector<int> steps(static_cast<std::size_t>(rnd_.range(20, 60)));
    for (int& step : steps) step = static_cast<int>(rnd_.next() & 0xFFFF);
    const int last = n % 4;  // the source of the closing runs' block
    auto identity_run = [] { ai_run(0x201, 0x202, 0x203, kvra::kZeroLine, kvra::kZeroLine, 9, 0x11); };
    expect_same_state(shape("calls", {n}), out, 8 * 64, [&] {
      const kvra::DriverCall call;
      identity_run();
      for (const int step : steps) {
        const int what = step % 8, arg = step / 8;
        if (what < 3) {
          ai_parameter_write(sources[arg % 4], 1 + (arg / 4) % 3);
        } else if (what < 6) {
          const int mode = kModes[arg % 5];
          const int width = 1 + (arg / 5) % 40;
          ai_run(0x201, 0x202, 0x203, (arg / 200) % 2 ? 0x240 : kvra::kZeroLine,
                 (arg / 400) % 3 == 0 ? 0x300 : kvra::kZeroLine, width, mode);
        } else if (what == 6) {
          if (arg % 2) ai_data_write(0x202, row, 1 + arg % 40);
          else ai_data_read(out, 1 + arg % 40);
        } else {
          int sums[8];
          if (arg % 2) ai_stat_sum(sums);
          else ai_run_wait();
        }
      }
      // Closing: a block read from its source, then a built-in block's run
      // under registers met before, which writes only part of run_param.
      for (int k = 0; k < 3; ++k) {  // decoded, then looked at, then known
        ai_parameter_write(sources[last], 3);
        ai_run(0x201, 0x202, 0x203, kvra::kZeroLine, kvra::kZeroLine, 9, 0x70030);
      }
      identity_run();
    });
  }
}

// Inside a driver a parameter write's copy into the parameter RAM waits
// while the runs read the block from its source; whatever could see the
// parameter RAM finds it as the reference engine leaves it: a run's
// run_param (the block over what the RAM held beyond it), a shorter write
// (which keeps the rest of the longer one), a statistics reader, ai_run_wait
// and the driver's return.
TEST_F(EngineDriverTest, PendingParameterWritesAreDoneBeforeAnythingSeesThem) {
  kvra::run_engine = RunEngine::fast;
  alignas(64) int8_t old_ram[kvra::kBlockBytes];
  alignas(64) int8_t nine[kvra::kBlockBytes];   // a nine-tap block, 592 bytes loaded
  alignas(64) int8_t one[kvra::kBlockBytes];    // a one-tap block, 80 bytes loaded
  alignas(64) int8_t later[kvra::kBlockBytes];
  fill(rnd_, old_ram, sizeof old_ram);
  fill(rnd_, nine, sizeof nine);
  fill(rnd_, one, sizeof one);
  fill(rnd_, later, sizeof later);
  std::memcpy(emu_param, old_ram, sizeof old_ram);
  fill(rnd_, emu_line_buf + 8 * 0x200, 8 * 16);

  // What the parameter RAM's first block holds after `layers` writes.
  auto ram_after = [&](std::initializer_list<std::pair<const int8_t*, std::size_t>> layers) {
    std::vector<int8_t> ram(old_ram, old_ram + kvra::kBlockBytes);
    for (const auto& [src, bytes] : layers) std::memcpy(ram.data(), src, bytes);
    return ram;
  };
  auto ram_now = [] { return std::vector<int8_t>(emu_param, emu_param + kvra::kBlockBytes); };
  auto run_param_now = [] { return std::vector<int8_t>(run_param, run_param + kvra::kBlockBytes); };
  auto dense_run = [](int mode) { ai_run(0x201, 0x202, 0x203, kvra::kZeroLine, kvra::kZeroLine, 9, mode); };

  {
    const kvra::DriverCall call;
    ai_parameter_write(nine, 3);
    EXPECT_TRUE(kvra::parameter_write_pending);
    dense_run(0x70030);  // nine taps of the loaded block
    EXPECT_EQ(run_param_now(), ram_after({{nine, 592}}));
    ai_parameter_write(one, 1);  // shorter: the longer one is done first
    EXPECT_EQ(ram_now(), ram_after({{nine, 592}}));
    dense_run(0x10);  // one tap: the whole block over the RAM's rest
    EXPECT_EQ(run_param_now(), ram_after({{nine, 592}, {one, 80}}));
    int count = 0;
    ai_stat_num(&count);
    EXPECT_FALSE(kvra::parameter_write_pending);
    EXPECT_EQ(ram_now(), ram_after({{nine, 592}, {one, 80}}));

    ai_parameter_write(one, 1);
    ai_parameter_write(nine, 3);  // as long or longer: replaces it
    ai_run_wait();
    EXPECT_EQ(ram_now(), ram_after({{nine, 592}, {one, 80}, {nine, 592}}));
    ai_parameter_write(later, 3);
    EXPECT_TRUE(kvra::parameter_write_pending);
  }
  EXPECT_FALSE(kvra::parameter_write_pending);
  EXPECT_EQ(ram_now(), ram_after({{nine, 592}, {one, 80}, {later, 592}}));

  // A run whose block is known by its source reads it from there, and
  // run_param waits: a built-in block's run (which writes only part of
  // run_param), settle_runs() and the driver's return find it filled.
  auto identity_run = [] { ai_run(0x201, 0x201, 0x201, kvra::kZeroLine, kvra::kZeroLine, 9, 0x11); };
  {
    const kvra::DriverCall call;
    identity_run();
    for (int n = 0; n < 2; ++n) {
      ai_parameter_write(nine, 3);
      dense_run(0x70030);
    }
    EXPECT_TRUE(kvra::run_param_pending);
    std::vector<int8_t> copy_block = ram_after({{nine, 592}, {one, 80}, {later, 592}});
    std::memcpy(copy_block.data(), nine, 592);
    identity_run();  // a built-in block, under registers met before
    EXPECT_FALSE(kvra::run_param_pending);
    make_run_param(copy_block.data(), nullptr, 1, 1);
    EXPECT_EQ(run_param_now(), copy_block);

    ai_parameter_write(later, 3);
    dense_run(0x70030);
    ai_parameter_write(nine, 3);
    dense_run(0x70030);
    EXPECT_TRUE(kvra::run_param_pending);
    kvra::settle_runs();
    EXPECT_FALSE(kvra::run_param_pending);
    EXPECT_EQ(run_param_now(), ram_after({{nine, 592}, {one, 80}, {later, 592}, {nine, 592}}));
    ai_parameter_write(later, 3);
    dense_run(0x70030);
    EXPECT_TRUE(kvra::run_param_pending);
  }
  EXPECT_FALSE(kvra::run_param_pending);
  EXPECT_EQ(run_param_now(), ram_after({{nine, 592}, {one, 80}, {later, 592}}));

  // Outside a driver nothing waits.
  ai_parameter_write(one, 1);
  EXPECT_FALSE(kvra::parameter_write_pending);
  EXPECT_EQ(ram_now(), ram_after({{nine, 592}, {one, 80}, {later, 592}, {one, 80}}));
  dense_run(0x10);
  EXPECT_FALSE(kvra::run_param_pending);

  // run_param waiting for a short write's block over the parameter RAM:
  // when a longer write replaced that write undone and a shorter one then
  // has the longer one done, run_param is filled first.
  std::vector<int8_t> want(emu_param, emu_param + kvra::kBlockBytes);
  std::memcpy(want.data(), one, 80);
  {
    const kvra::DriverCall call;
    for (int n = 0; n < 2; ++n) {
      ai_parameter_write(one, 1);
      dense_run(0x10);
    }
    EXPECT_TRUE(kvra::run_param_pending);
    ai_parameter_write(nine, 3);
    ai_parameter_write(later, 1);
  }
  EXPECT_EQ(run_param_now(), want);
}

}  // namespace
