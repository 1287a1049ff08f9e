// Both run engines on the run shapes of the dense, normalisation and
// softmax drivers: lane products and one-tap blocks followed by statistics
// reads, ai_run_continue sequences, and the drivers themselves on each
// engine (reference, fast and checked on every instruction set the CPU runs).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "emu/fast_engine.h"
#include "emu/kvra_emu.h"
#include "emu/ram_map.h"
#include "layers/accel/avgpool.h"
#include "layers/accel/dense.h"
#include "layers/accel/norm.h"
#include "params/avgpool_param.h"
#include "params/dense_param.h"
#include "params/lut_tables.h"
#include "tests/isa_sets.h"
#include "tests/layers/dense_drivers/dense_fixture.h"

namespace {

using namespace kvra;
using dense_test::Map;

// Runs the same work on each engine and instruction set and requires the results to equal those of
// the reference engine. engines() lists the choices with the reference first, and on_engine()
// selects one for the length of a call. The first test plays random call sequences from one saved
// memory state and compares memories, statistics and printed text; the second calls the drivers
// and compares their output maps. Both index their results in the order of engines(), so result 0
// is the baseline and result k belongs to name k.
struct EngineChoice {
  RunEngine engine;
  Isa isa;
  std::string name;
};

// The reference engine, then the fast and the checked one on every set.
const std::vector<EngineChoice>& engines() {
  // Built once, on first use. With n instruction sets the list has 1 + 2n entries, and the
  // reference entry has to stay at index 0 because both tests compare against it.
  static const std::vector<EngineChoice> v = [] {
    std::vector<EngineChoice> e{{RunEngine::reference, Isa::portable, "reference"}};
    for (const Isa isa : isa_test::sets()) {
      e.push_back({RunEngine::fast, isa, "fast, " + isa_test::label(isa)});
      e.push_back({RunEngine::checked, isa, "checked, " + isa_test::label(isa)});
    }
    return e;
  }();
  return v;
}

// Runs f on one engine, then puts the selection back.
void on_engine(const EngineChoice& e, const std::function<void()>& f) {
  const RunEngine saved = run_engine;
  // A named object, so that the instruction set stays selected until f has returned; run_engine is
  // a plain global and is put back by hand below.
  const isa_test::UseIsa use(e.isa);
  run_engine = e.engine;
  f();
  run_engine = saved;
}

class DenseShapesOnBothEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no case starts on an emulator
    // that did not initialise.
    ASSERT_EQ(ai_init(), 0);
    set_ram_map();
  }
};

// ---------------------------------------------------------------------------
// Random run sequences

struct Call {
  // The registers in the order ai_run and ai_run_continue take them; carry_on picks between the
  // two.
  int b0, b1, b2, add, out, width, mode;
  bool carry_on;
};

// Everything a run and the statistics readers can show.
struct Observed {
  std::vector<int8_t> line, out;
  std::vector<int32_t> acc, readings;
  std::string printed;
  // The defaulted comparison covers each member, the printed text included, so engines that
  // compute alike but warn differently still count as different. A member added later is compared
  // without further work.
  bool operator==(const Observed&) const = default;
};

// The memories a run reads besides its registers and blocks: each engine
// starts from the same ones.
struct SavedMemories {
  static constexpr std::size_t kStatBytes = 48 * 8;
  // The initialisers copy the live memories, so constructing the object is the save. The parameter
  // block and the table are not among them.
  std::vector<int8_t> line{emu_line_buf, emu_line_buf + kLineBytes},
      none{emu_line_none, emu_line_none + kLineBytes}, out{emu_out_buf, emu_out_buf + kOutBytes},
      stats{emu_stat8, emu_stat8 + kStatBytes}, param{run_param, run_param + kRunParamBytes};
  std::vector<int32_t> acc{emu_line_acc, emu_line_acc + kAccPositions * 8};
  void restore() const {
    std::memcpy(emu_line_buf, line.data(), line.size());
    std::memcpy(emu_line_none, none.data(), none.size());
    std::memcpy(emu_out_buf, out.data(), out.size());
    std::memcpy(emu_stat8, stats.data(), stats.size());
    std::memcpy(run_param, param.data(), param.size());
    // acc counts 32-bit words, unlike the byte vectors above, so its size is scaled to bytes.
    std::memcpy(emu_line_acc, acc.data(), acc.size() * sizeof(int32_t));
  }
};

// Appends 49 values per call: 8 maxima, 8 minima, the count, and 8 each from the four word
// readers. Appending keeps the readings of every call in a sequence, not just the last.
void read_all_statistics(std::vector<int32_t>& into) {
  int8_t bytes[8];
  int words[8];
  int count = 0;
  ai_stat_max(bytes);
  into.insert(into.end(), bytes, bytes + 8);
  ai_stat_min(bytes);
  into.insert(into.end(), bytes, bytes + 8);
  ai_stat_num(&count);
  into.push_back(count);
  for (auto reader : {ai_stat_sum, ai_stat_sum2, ai_stat_avr, ai_stat_var}) {
    reader(words);
    into.insert(into.end(), words, words + 8);
  }
}

Observed run_calls(const std::vector<Call>& calls) {
  Observed o;
  testing::internal::CaptureStdout();
  for (const Call& c : calls) {
    if (c.carry_on)
      ai_run_continue(c.b0, c.b1, c.b2, c.add, c.out, c.width, c.mode);
    else
      ai_run(c.b0, c.b1, c.b2, c.add, c.out, c.width, c.mode);
    ai_run_wait();
    // Read after each call because the memories below are copied only once, at the end: a
    // difference in the middle of a continued sequence shows up here.
    read_all_statistics(o.readings);
  }
  std::fflush(stdout);
  o.printed = testing::internal::GetCapturedStdout();
  o.line.assign(emu_line_buf, emu_line_buf + kLineBytes);
  o.out.assign(emu_out_buf, emu_out_buf + kOutBytes);
  o.acc.assign(emu_line_acc, emu_line_acc + kAccPositions * 8);
  return o;
}

// The drivers' shapes: copies, one-tap blocks with and without the table,
// lane products with the built-in and a loaded block, nine-tap
// accumulation; on bank lines, with the zero line and the discard output.
std::vector<Call> random_sequence(std::mt19937& rng) {
  // Bit 12 is the table and bit 18 accumulation, so 0x1010 is 0x10 with the table and 0x40030 is
  // 0x30 accumulating. The draw below uses below(8), which must follow the length of this list.
  constexpr int kModes[] = {0x11, 0x10, 0x1010, 0x2011, 0x2010, 0x30, 0x40030, 0x42011};
  const auto below = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Operands start at slots 0 to 3608 (512 * 7 + 8 * 3) and outputs at 4096 or above. A row of 512
  // from slot 3608 ends at 4119, so a wide operand can still reach into the first output line.
  const auto line = [&] { return below(6) == 0 ? kZeroLine : 512 * below(8) + 8 * below(4); };
  const auto width = [&] {
    switch (below(8)) {
      case 0: return 1;
      case 1: return 511;
      case 2: return 512;  // one past the drivers' limit: a warning on both
      default: return 1 + below(300);
    }
  };
  std::vector<Call> calls;
  const int n = 1 + below(5);
  for (int k = 0; k < n; ++k) {
    const int out = below(3) == 0 ? kZeroLine : 512 * (8 + below(8));
    // The first call never continues, as it has no predecessor in the sequence; later ones do in
    // about two cases of three. Values in braces are evaluated left to right, so the draws come in
    // a fixed order and a seed gives the same sequence everywhere.
    calls.push_back({line(), line(), line(), line(), out, width(), kModes[below(8)], k > 0 && below(3) != 0});
  }
  return calls;
}

TEST_F(DenseShapesOnBothEngines, ProductsAndStatisticsReadsAgree) {
  // The fixed seed makes a failing trial number repeatable. Adding or removing a draw changes all
  // the cases after it.
  std::mt19937 rng(41);
  std::vector<int8_t> block(kBlockBytes), lut(kLutBytes);
  for (int trial = 0; trial < 60; ++trial) {
    for (std::size_t i = 0; i < kLineBytes; ++i) emu_line_buf[i] = static_cast<int8_t>(rng());
    for (auto& b : block) b = static_cast<int8_t>(rng());
    // Requantisation bytes of the kind the drivers build: small shifts,
    // any multipliers and clamps.
    const int8_t rq[8] = {static_cast<int8_t>(rng() % 16), static_cast<int8_t>(rng()),
                          static_cast<int8_t>(rng() % 16), static_cast<int8_t>(rng()),
                          64, static_cast<int8_t>(rng() % 2 * 64), 127, -128};
    // The requantisation bytes sit at 64 * taps + 8: byte 72 for one tap, 584 for nine. Writing
    // both lets one block serve all the modes drawn; to a nine-tap run, bytes 72 to 79 are simply
    // weights.
    std::memcpy(block.data() + 72, rq, 8);
    std::memcpy(block.data() + 584, rq, 8);
    for (auto& b : lut) b = static_cast<int8_t>(rng());
    alignas(16) int8_t aligned_block[kBlockBytes];
    alignas(16) int8_t aligned_lut[kLutBytes];
    std::memcpy(aligned_block, block.data(), kBlockBytes);
    std::memcpy(aligned_lut, lut.data(), kLutBytes);
    ai_parameter_write(aligned_block, 3);
    ai_lut_write(aligned_lut);
    const std::vector<Call> calls = random_sequence(rng);
    // Taken after the block and the table are loaded and before the first engine runs. Those two
    // need no restoring, since no call in the sequence loads others.
    const SavedMemories start;
    std::vector<Observed> seen;
    for (const EngineChoice& e : engines()) {
      // Each engine would otherwise start from the lines, accumulator and statistics the one
      // before it left behind.
      start.restore();
      on_engine(e, [&] { seen.push_back(run_calls(calls)); });
    }
    for (std::size_t k = 1; k < seen.size(); ++k)
      ASSERT_TRUE(seen[k] == seen[0]) << "trial " << trial << ": " << engines()[k].name;
  }
}

// ---------------------------------------------------------------------------
// The drivers on every engine (checked aborts at the first run whose
// results differ)

struct DriverCase {
  // w, h and c give the shape of the output map; the sizes handed to the driver are set inside
  // run.
  const char* name;
  std::function<void(Map& dst)> run;
  int w, h, c;
};

TEST_F(DenseShapesOnBothEngines, DriversGiveTheSameMapsOnEveryEngine) {
  std::mt19937 rng(42);
  // The second input and the scores borrow the stride of in, because the matmul drivers take a
  // single stride for both of their inputs.
  Map in(9, 3, 20), in2(9, 9, 20, in.stride), scores(9, 3, 9, in.stride);
  in.randomise(rng);
  in2.randomise(rng);
  scores.randomise(rng);
  std::vector<misc_test::Block> blocks(9);
  std::vector<int8_t*> para;
  // para points into blocks, so blocks must not be resized from here on.
  for (auto& b : blocks) para.push_back(b.bytes);
  std::vector<uint8_t> linear = {};
  // 20 * 9 + 9 = 189 random bytes, then four fixed ones, for 20 input and 9 output channels.
  for (int i = 0; i < 20 * 9 + 9; ++i) linear.push_back(static_cast<uint8_t>(rng()));
  for (int b : {10, 77, 7, 128}) linear.push_back(static_cast<uint8_t>(b));
  std::vector<uint8_t> bn;
  for (int i = 0; i < 40; ++i) bn.push_back(static_cast<uint8_t>(rng()));
  for (int b : {7, 150, 7, 128, 64, 0, 127, 128}) bn.push_back(static_cast<uint8_t>(b));
  std::vector<uint8_t> ln;
  for (int i = 0; i < 18; ++i) ln.push_back(static_cast<uint8_t>(rng() % 100));
  for (int b : {7, 7, 2}) ln.push_back(static_cast<uint8_t>(b));
  alignas(16) int8_t ln_table[768];
  int8_t* ln_para[1] = {ln_table};
  // Filled once, outside the cases: both layernorm drivers read this table, and no other case
  // writes to it.
  make_layernorm_param(ln.data(), ln_para, 9);
  alignas(16) int8_t e[16] = {9};
  int8_t* ep = e;
  alignas(16) int8_t lut[256];
  int8_t* lp = lut;
  const uint8_t p[1] = {3};
  make_softmax_lut(p, &lp);

  // The linear, batchnorm and avgpool cases share the blocks behind para, so each builds its
  // parameters inside its own run; built up front, the last one would overwrite the others. w and
  // h are locals because the drivers take them by pointer, so each engine starts from the same
  // sizes.
  const DriverCase cases[] = {
      {"zorv_linear", [&](Map& d) { int w = 9, h = 3; make_linear_param(linear.data(), para.data(), 20, 9);
         zorv_linear(d.data(), in.data(), &w, &h, para.data(), 20, 9, in.stride, d.stride); }, 9, 3, 9},
      {"zorv_batchnorm2d", [&](Map& d) { int w = 9, h = 3; make_batchnorm2d_param(bn.data(), para.data(), 20);
         zorv_batchnorm2d(d.data(), in.data(), &w, &h, para.data(), 20, in.stride); }, 9, 3, 20},
      {"zorv_matmul", [&](Map& d) { int w = 9, h = 3;
         zorv_matmul(d.data(), in.data(), in2.data(), &w, &h, &ep, 20, in.stride, d.stride); }, 9, 3, 20},
      {"zorv_matmul_qk", [&](Map& d) { int w = 9, h = 3;
         zorv_matmul_qk(d.data(), in.data(), in2.data(), &w, &h, &ep, 20, in.stride, d.stride); }, 9, 3, 9},
      {"zorv_matmul_av", [&](Map& d) { int w = 9, h = 3;
         zorv_matmul_av(d.data(), scores.data(), in.data(), &w, &h, &ep, 20, in.stride, d.stride); }, 9, 3, 20},
      {"zorv_layernorm_transpose", [&](Map& d) { int w = 9, h = 3;
         zorv_layernorm_transpose(d.data(), in.data(), &w, &h, ln_para, 20, in.stride); }, 9, 3, 20},
      {"zorv_layernorm", [&](Map& d) { int w = 9, h = 3;
         zorv_layernorm(d.data(), scores.data(), &w, &h, ln_para, 9, scores.stride); }, 9, 3, 9},
      {"zorv_softmax", [&](Map& d) { int w = 0, h = 3;
         zorv_softmax(d.data(), in.data(), &w, &h, &lp, 9, in.stride); }, 9, 3, 20},
      {"zorv_avgpool2d", [&](Map& d) { int w = 9, h = 9;
         make_avgpool2d_param(para.data(), 7, 64, 0, 127, -128);
         zorv_avgpool2d(d.data(), in2.data(), &w, &h, para.data(), 7, 20, 1, 3, in.stride, d.stride); }, 9, 9, 20},
  };
  for (const DriverCase& c : cases) {
    std::vector<std::vector<int8_t>> results;
    for (const EngineChoice& engine : engines()) {
      Map d(c.w, c.h, c.c, in.stride);
      on_engine(engine, [&] { c.run(d); });
      // Copied out because d ends with this iteration, while the comparison waits until all
      // engines have run.
      results.emplace_back(d.data(), d.data() + d.bytes.size);
    }
    // Not fatal, unlike the check in the random test, so one run of the test lists every driver
    // and engine that disagree.
    for (std::size_t k = 1; k < results.size(); ++k)
      EXPECT_EQ(results[k], results[0]) << c.name << " on " << engines()[k].name;
  }
}

}  // namespace
