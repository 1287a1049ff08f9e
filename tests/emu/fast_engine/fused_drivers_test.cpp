// Both run engines under the transposed and fused depthwise drivers: every
// driver runs on random maps and parameter sets once with the reference
// engine and once with the fast one (on every instruction set the CPU runs),
// from the same state, and the output map and the whole line memory must
// agree byte for byte; then once more on the checked engine, which compares
// every single run.  These drivers write rows into line memory that a
// later run of the same pass reads (rings of intermediate rows, the add
// line, lines read a slot or two to the right, slots cleared beside a
// one-pixel row), run shapes the layer-by-layer drivers do not issue.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "emu/fast_engine.h"
#include "emu/fast_kernels.h"
#include "emu/kvra_emu.h"
#include "layers/accel/convtranspose.h"
#include "layers/accel/depthwise_fused.h"
#include "params/add_param.h"
#include "params/conv_param.h"
#include "params/depthwise_param.h"
#include "params/transpose_param.h"
#include "tests/isa_sets.h"
#include "tests/layers/fused_drivers/fused_fixture.h"

namespace fused_test {
namespace {

using kvra::RunEngine;

class FusedEngineTest : public FusedTest {
 protected:
  // A parameter set from `build` over a random table, or, every other
  // time, blocks of random bytes (any requantisation, any tap pattern).
  std::vector<int8_t*> random_set(Random& rnd, int count, int weights, int outputs,
                                  const std::function<void(const uint8_t*, int8_t**)>& build) {
    std::vector<int8_t*> set = blocks(count);
    if (rnd.range(0, 1) == 0) {
      for (int8_t* b : set)
        for (int n = 0; n < kvra::kBlockBytes; ++n) b[n] = static_cast<int8_t>(rnd.next());
      return set;
    }
    const std::vector<int8_t> table =
        random_table(rnd, weights, outputs, 9, rnd.range(0, 127), rnd.range(-128, 0));
    build(bytes_of(table), set.data());
    return set;
  }

  // Runs `call` with each engine from the same line memory, accumulator and
  // output buffer, and compares what it leaves.
  void expect_engines_agree(const Map& out, const std::function<void()>& call) {
    const std::vector<int8_t> line(emu_line_buf, emu_line_buf + kvra::kLineBytes);
    const std::vector<int8_t> start(out.base, out.base + out.bytes());
    const RunEngine saved = kvra::run_engine;

    kvra::run_engine = RunEngine::reference;
    call();
    const std::vector<int8_t> want_out(out.base, out.base + out.bytes());
    const std::vector<int8_t> want_line(emu_line_buf,
                                        emu_line_buf + kvra::kLineBytes);
    for (const kvra::Isa isa : isa_test::sets()) {
      SCOPED_TRACE(isa_test::label(isa));
      const isa_test::UseIsa use(isa);
      std::memcpy(emu_line_buf, line.data(), line.size());
      std::memcpy(out.base, start.data(), start.size());
      kvra::run_engine = RunEngine::fast;
      call();
      EXPECT_EQ(std::memcmp(out.base, want_out.data(), want_out.size()), 0) << "output map";
      EXPECT_EQ(std::memcmp(emu_line_buf, want_line.data(), want_line.size()), 0)
          << "line memory";
    }
    // And run by run: the checked engine compares every run's accumulator,
    // output buffer and statistics too, and aborts at the first difference.
    std::memcpy(emu_line_buf, line.data(), line.size());
    kvra::run_engine = RunEngine::checked;
    call();
    kvra::run_engine = saved;
  }
};

constexpr int kChannels[] = {1, 3, 8, 12, 16, 24, 27};

int width_of(Random& rnd) {
  const int pick = rnd.range(0, 9);
  return pick == 0 ? 1 : pick == 9 ? rnd.range(200, 254) : rnd.range(2, 40);
}

TEST_F(FusedEngineTest, TransposedDrivers) {
  Random rnd(91);
  for (int n = 0; n < 40; ++n) {
    reset_ram();
    const int k1 = rnd.range(1, 3), k2 = rnd.range(1, 3), d = rnd.range(2, 3);
    const int pad = rnd.range(0, 2);
    const int I = kChannels[rnd.range(0, 6)], M = kChannels[rnd.range(0, 6)];
    const int O = kChannels[rnd.range(0, 6)];
    const int W = std::min(width_of(rnd), 500 / d - 2), H = rnd.range(1, 4);
    const bool fused = n % 2 == 1;
    SCOPED_TRACE(testing::Message() << (fused ? "fused" : "standalone") << " k1=" << k1
                                    << " k2=" << k2 << " d=" << d << " p=" << pad << " " << W
                                    << "x" << H << " I=" << I << " M=" << M << " O=" << O);
    const int mid = fused ? M : O;
    std::vector<int8_t*> up = random_set(
        rnd, ceil_div(mid, 8) * ceil_div(I, 8), I * mid * k1 * k1, mid,
        [&](const uint8_t* t, int8_t** p) {
          make_convtranspose2d_param(t, p, k1, I, mid, 64, rnd.range(0, 64), 127, -128);
        });
    const int tiles = k2 == 1 ? ceil_div(M, 24) : ceil_div(M, 8);
    std::vector<int8_t*> conv = random_set(
        rnd, ceil_div(O, 8) * tiles, O * M * k2 * k2, O,
        [&](const uint8_t* t, int8_t** p) { make_conv2d_param(t, p, k2, M, O, 64, 0, 99, -99); });
    const Map src = random_map(rnd, W, H, I);
    const Map out = new_map(d * W, d * H, O, 0x5A);
    expect_engines_agree(out, [&] {
      int w = W, h = H;
      if (fused)
        zorv_convtranspose2d_conv2d(out.base, src.base, &w, &h, up.data(), k1, conv.data(), k2,
                                    I, M, O, d, src.stride, out.stride);
      else
        zorv_convtranspose2d(out.base, src.base, &w, &h, up.data(), k1, I, O, d, pad, 0,
                             src.stride, out.stride);
    });
    if (HasFatalFailure()) return;
  }
}

TEST_F(FusedEngineTest, FusedDepthwiseChains) {
  Random rnd(92);
  for (int n = 0; n < 48; ++n) {
    reset_ram();
    const bool conv_first = n % 4 >= 2, add = n % 2 == 1;
    const int k[3] = {rnd.range(1, 3), rnd.range(1, 3), rnd.range(1, 3)};
    const int W = width_of(rnd) * (rnd.range(0, 3) == 0 ? 2 : 1), H = rnd.range(1, 4);
    const int I = kChannels[rnd.range(0, 6)];
    // A depthwise stage keeps its channel count or doubles it where a
    // block can serve that.
    auto depthwise_out = [&](int c) { return c % 8 == 0 || c <= 8 ? c * rnd.range(1, 2) : c; };
    const int C1 = conv_first ? kChannels[rnd.range(0, 6)] : depthwise_out(I);
    const int C2 = conv_first ? depthwise_out(C1) : kChannels[rnd.range(0, 6)];
    const int O = conv_first ? kChannels[rnd.range(0, 6)] : C2;
    SCOPED_TRACE(testing::Message() << (conv_first ? "conv-dw-conv" : "dw-conv")
                                    << (add ? "+add" : "") << " k=" << k[0] << k[1] << k[2]
                                    << " " << W << "x" << H << " C=" << I << "," << C1 << ","
                                    << C2 << "," << O);
    auto conv_set = [&](int kk, int in, int out) {
      const int tiles = kk == 1 ? ceil_div(in, 24) : ceil_div(in, 8);
      return random_set(rnd, ceil_div(out, 8) * tiles, out * in * kk * kk, out,
                        [&](const uint8_t* t, int8_t** p) {
                          make_conv2d_param(t, p, kk, in, out, 64, 0, 127, 0);
                        });
    };
    auto dw_set = [&](int kk, int in, int out) {
      return random_set(rnd, ceil_div(out, 8), out * kk * kk, out,
                        [&](const uint8_t* t, int8_t** p) {
                          make_depthwiseconv2d_param(t, p, kk, in, out, 64, 0, 127, 0);
                        });
    };
    std::vector<int8_t*> s1 = conv_first ? conv_set(k[0], I, C1) : dw_set(k[0], I, C1);
    std::vector<int8_t*> s2 = conv_first ? dw_set(k[1], C1, C2) : conv_set(k[1], C1, C2);
    std::vector<int8_t*> s3 = conv_first ? conv_set(k[2], C2, O) : s2;
    std::vector<int8_t*> add_set = blocks(1);
    const uint8_t shifts[3] = {static_cast<uint8_t>(rnd.range(3, 5)),
                               static_cast<uint8_t>(rnd.range(3, 5)), 3};
    make_add_param(shifts, add_set.data(), 127, -128);

    const int stride =
        std::max(accel_test::stride_for(W, I), accel_test::stride_for(W, O));
    Map src = random_map(rnd, W, H, std::max(I, O));
    src.channels = I;
    src.stride = stride;
    Map addend = random_map(rnd, W, H, std::max(I, O));
    const Map out = new_map(W, H, O, 0x5A);
    expect_engines_agree(out, [&] {
      int w = W, h = H;
      const int last = conv_first ? O : C2;
      if (!conv_first && !add)
        zorv_depthwiseconv2d_conv2d(out.base, src.base, &w, &h, s1.data(), k[0], I, s2.data(),
                                    k[1], C1, last, stride, out.stride);
      else if (!conv_first)
        zorv_depthwiseconv2d_conv2d_add_clip(out.base, src.base, addend.base, &w, &h, s1.data(),
                                             k[0], I, s2.data(), k[1], C1, add_set.data(), last,
                                             stride, out.stride);
      else if (!add)
        zorv_conv2d_depthwiseconv2d_conv2d(out.base, src.base, &w, &h, s1.data(), k[0], I,
                                           s2.data(), k[1], C1, s3.data(), k[2], C2, O, stride,
                                           out.stride);
      else
        zorv_conv2d_depthwiseconv2d_conv2d_add_clip(out.base, src.base, addend.base, &w, &h,
                                                    s1.data(), k[0], I, s2.data(), k[1], C1,
                                                    s3.data(), k[2], C2, add_set.data(), O,
                                                    stride, out.stride);
    });
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace fused_test
