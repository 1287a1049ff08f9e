// The fused and table drivers on both run engines.  Their runs write rows
// into line memory that later runs read (ring lines of intermediate maps,
// the table's row for the add run, pooling rows a pool_pad into a bank, the
// running maximum between scratch banks), and take addend lines in dense
// and maximum runs: shapes the network's layers never issue.  Every case
// runs once on the reference engine and in the checked mode (which
// computes every run on both engines and aborts at the first difference),
// on every instruction set the CPU runs; the maps must agree.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "emu/fast_engine.h"
#include "layers/accel/conv_chain.h"
#include "layers/accel/conv_lut.h"
#include "params/add_param.h"
#include "params/lut_tables.h"
#include "tests/isa_sets.h"
#include "tests/layers/chain_drivers/chain_members.h"

namespace chain_test {
namespace {

using kvra::RunEngine;

class Engines : public ChainTest {
 protected:
  // Runs `driver` into a fresh map of the output's shape on each engine.
  void expect_engines_agree(const std::function<void(const Map&)>& driver, int width, int height,
                            int channels, int stride) {
    const RunEngine saved = kvra::run_engine;
    kvra::run_engine = RunEngine::reference;
    const Map reference = map(width, height, channels, stride, 0x5A);
    driver(reference);
    for (const kvra::Isa isa : isa_test::sets()) {
      const isa_test::UseIsa use(isa);
      kvra::run_engine = RunEngine::checked;
      const Map checked = map(width, height, channels, stride, 0x5A);
      driver(checked);
      expect_same_map(checked, reference, "checked, " + isa_test::label(isa));
    }
    kvra::run_engine = saved;
  }
};


TEST_F(Engines, ChainsRunAlikeOnBothEngines) {
  for (const Member member : kMembers) {
    const MemberInfo mi = member_info(member);
    const std::vector<ChainCase> grid = chain_grid(member);
    for (std::size_t n = 0; n < grid.size(); n += 3) {
      const ChainCase& k = grid[n];
      reset();
      SCOPED_TRACE(std::string(mi.name) + " case seed " + std::to_string(k.seed));
      Random rnd(k.seed + 1);
      const int stride = accel_test::stride_for(k.width, 8) + 16;
      std::array<Layer, 4> layers;
      for (int j = 0; j < mi.steps; ++j) {
        const auto& clamp = kClampPairs[rnd.range(0, kClampPairCount - 1)];
        layers[j] = layer(rnd, k.kernels[j], k.channels[j], k.channels[j + 1],
                          Spread{50, j == 0 ? 74.0 : 40.0, clamp[0], clamp[1], 64, 48});
      }
      const Map src = random_map(rnd, k.width, k.height, k.channels[0], stride);
      const Map addend = random_map(rnd, k.width, k.height, k.channels[mi.steps], stride);
      int8_t** add_block = blocks(1);
      static constexpr uint8_t kTable[3] = {0, 1, 7};
      make_add_param(kTable, add_block, 100, -100);
      expect_engines_agree(
          [&](const Map& out) {
            int w = k.width, h = k.height;
            call_fused(member, out.base, src.base, addend.base, &w, &h, layers, add_block,
                       k.channels, stride, stride);
          },
          k.width, k.height, k.channels[mi.steps], stride);
      if (HasFatalFailure()) return;
    }
  }
}

// zorv_conv2d_add and the table convolutions over every kernel, with
// strides and pools.
TEST_F(Engines, SingleConvolutionsRunAlikeOnBothEngines) {
  struct Case {
    int kernel, step, pad, width, height, in_ch, out_ch, pool, pool_step, pool_pad;
  };
  const Case cases[] = {{1, 2, 0, 13, 5, 20, 12, 2, 2, 0}, {2, 1, 1, 9, 4, 8, 16, 3, 2, 1},
                        {3, 3, 1, 26, 6, 12, 8, 5, 1, 2},  {5, 1, 2, 11, 7, 3, 9, 1, 1, 0},
                        {3, 2, 0, 1, 3, 16, 16, 3, 1, 1},  {2, 2, 0, 30, 2, 24, 24, 2, 1, 1}};
  uint64_t seed = 31;
  for (const Case& k : cases) {
    reset();
    SCOPED_TRACE("kernel " + std::to_string(k.kernel) + " width " + std::to_string(k.width));
    Random rnd(seed++);
    const int stride = accel_test::stride_for(k.width, 8) + 16;
    const Layer l = layer(rnd, k.kernel, k.in_ch, k.out_ch, Spread{50, 74, 110, -90, 64, 0});
    const Map src = random_map(rnd, k.width, k.height, k.in_ch, stride);
    const int out_w = (k.width + 2 * k.pad - k.kernel) / k.step + 1;
    const int out_h = (k.height + 2 * k.pad - k.kernel) / k.step + 1;
    const Map addend = random_map(rnd, out_w, out_h, k.out_ch, stride);
    int8_t* table = take(256);
    int8_t* table_ptr[1] = {table};
    make_silu_lut(reinterpret_cast<const uint8_t*>("\x05"), table_ptr);
    int8_t** add_block = blocks(1);
    static constexpr uint8_t kTable[3] = {0, 0, 7};
    make_add_param(kTable, add_block, 127, 128);

    expect_engines_agree(
        [&](const Map& out) {
          int w = k.width, h = k.height;
          zorv_conv2d_lut(out.base, src.base, &w, &h, l.para, table_ptr, k.kernel, k.in_ch,
                          k.out_ch, k.step, k.pad, stride, stride);
        },
        out_w, out_h, k.out_ch, stride);
    expect_engines_agree(
        [&](const Map& out) {
          int w = k.width, h = k.height;
          zorv_conv2d_add(out.base, src.base, addend.base, &w, &h, l.para, k.kernel, k.in_ch,
                          k.out_ch, k.step, k.pad, stride, stride);
        },
        out_w, out_h, k.out_ch, stride);
    expect_engines_agree(
        [&](const Map& out) {
          int w = k.width, h = k.height;
          zorv_conv2d_lut_add(out.base, src.base, addend.base, &w, &h, l.para, table_ptr,
                              add_block, k.kernel, k.in_ch, k.out_ch, k.step, k.pad, stride,
                              stride);
        },
        out_w, out_h, k.out_ch, stride);
    const int w1 = k.width + 2 * k.pad - k.kernel + 1, h1 = k.height + 2 * k.pad - k.kernel + 1;
    expect_engines_agree(
        [&](const Map& out) {
          int w = k.width, h = k.height;
          zorv_conv2d_lut_maxpool2d(out.base, src.base, &w, &h, l.para, table_ptr, k.kernel,
                                    k.pad, k.pool, k.pool_step, k.pool_pad, k.in_ch, k.out_ch,
                                    stride, stride);
        },
        (w1 + 2 * k.pool_pad - k.pool) / k.pool_step + 1,
        (h1 + 2 * k.pool_pad - k.pool) / k.pool_step + 1, k.out_ch, stride);
    if (HasFatalFailure()) return;
  }
}

// The run shapes of these drivers are the fast engine's own: handed to the
// reference engine, the comparisons above would compare it with itself.
TEST(EngineCoverage, TheFastEngineTakesTheChainsRunShapes) {
  using kvra::kMinLine;
  using kvra::kZeroLine;
  ASSERT_EQ(ai_init(), 0);
  Random rnd(4);
  struct Case {
    const char* name;
    int b0, b1, b2, add, out, width, mode;
  };
  const Case cases[] = {
      {"3x3 step into a ring line", 0x000, 0x200, 0x400, kZeroLine, 0x1800, 13, 0x30},
      {"2x2 step, accumulating", kZeroLine, 0x200, 0x400, kZeroLine, 0x1800, 13, 0x40020},
      {"1x1 tile with a zero line", 0x000, 0x600, kZeroLine, kZeroLine, 0x1800, 30, 0x40030},
      {"last step adding the addend line", 0x000, 0x200, 0x400, 0x1A00, kZeroLine, 30, 0x40030},
      {"step adding x1 into a ring line", 0x1E00, 0x2000, 0x2200, 0x1200, 0x2800, 30, 0x40020},
      {"table convolution into a pooling line", 0x000, 0x200, 0x400, kZeroLine, 0x1802, 15, 0x71030},
      {"add run over the table's row", kZeroLine, 0x1E00, kZeroLine, 0x1C00, kZeroLine, 15, 0x10},
      {"3x3 maximum", 0x1800, 0x1A00, 0x1C00, kMinLine, kZeroLine, 17, 0x30231},
      {"5x5 piece after a piece", 0x1802, 0x1A02, 0x1C02, 0x2000, 0x2200, 17, 0x30231},
      {"2x2 maximum", 0x1A00, 0x1A00, 0x1C00, kMinLine, kZeroLine, 16, 0x20221},
      {"1x1 maximum", 0x1C00, 0x1C00, 0x1C00, kMinLine, kZeroLine, 15, 0x211},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < kvra::kBlockBytes; ++i) emu_param[i] = static_cast<int8_t>(rnd.next() | 1);
    kvra::set_reg(kvra::kLineBuf0, c.b0);
    kvra::set_reg(kvra::kLineBuf1, c.b1);
    kvra::set_reg(kvra::kLineBuf2, c.b2);
    kvra::set_reg(kvra::kLineAdd, c.add);
    kvra::set_reg(kvra::kLineOut, c.out);
    kvra::set_reg(kvra::kWidth, c.width);
    kvra::set_reg(kvra::kRunMode, c.mode);
    const kvra::RunInputs in = kvra::prepare_run_with(kvra::make_run_param_fast);
    EXPECT_TRUE(kvra::run_fast(in)) << c.name;
  }
}

}  // namespace
}  // namespace chain_test
