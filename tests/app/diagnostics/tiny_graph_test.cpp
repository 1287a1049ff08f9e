// --check and --profile on a small graph (tiny.net: one call of every
// operator of the shipped network on a 16 x 16 input), and the emulator's
// work counters on hand-issued calls.  Small enough for the sanitizer build.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/app/diagnostics/files.h"

#include "app/diagnostics/diagnostics.h"
#include "app/diagnostics/layer_check.h"
#include "app/diagnostics/layer_profile.h"
#include "emu/counters.h"
#include "emu/kvra_emu.h"
#include "emu/ram_map.h"
#include "tests/app/diagnostics/tiny_graph.h"

namespace {

namespace tg = tiny_graph;
namespace fs = std::filesystem;
using kvra::LayerOp;

constexpr int kSide = 16;

using diagnostics_test::read_text;

int8_t output_tensor[tg::kModelOutputCells * tg::kModelOutputValues];

class TinyGraph : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(ai_init(), 0);
    set_ram_map();
    tg::make_param();
    // An input of every sign of pattern the first layer can meet.
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x)
        for (int c = 0; c < 3; ++c)
          ai_x[y * kvra::kTensorRowStride + 3 * x + c] =
              static_cast<int8_t>((37 * x + 23 * y + 61 * c) % 128);
  }

  void TearDown() override { tg::after_call = nullptr; }

  // One pass with the diagnostics of `plan`; returns what they ask the exit
  // status to be, their report in *report.
  int run_pass(const kvra::DiagnosticsPlan& plan, std::string* report = nullptr) {
    const kvra::PassArguments pass{ai_x, kvra::kTensorRowStride, kvra::kTensorRowStride};
    bool wants_hook = false;
    EXPECT_TRUE(kvra::start_diagnostics(plan, tg::kModelLayers, pass, &wants_hook));
    EXPECT_EQ(wants_hook, plan.check || plan.profile);
    if (wants_hook) tg::after_call = kvra::after_layer;
    EXPECT_TRUE(kvra::diagnostics_before_pass());
    tg::models(ai_x, kSide, kSide, output_tensor, kvra::kTensorRowStride,
               kvra::kTensorRowStride);
    std::FILE* out = std::tmpfile();
    const int status = kvra::diagnostics_after_pass(out, output_tensor, tg::kModelOutputCells,
                                                    tg::kModelOutputValues);
    if (report != nullptr) {
      report->assign(static_cast<std::size_t>(std::ftell(out)), '\0');
      std::rewind(out);
      report->resize(std::fread(report->data(), 1, report->size(), out));
    }
    std::fclose(out);
    return status;
  }
};

TEST_F(TinyGraph, CleanPassStaysWithinEveryTwinsRounding) {
  std::string report;
  EXPECT_EQ(run_pass({.check = true}, &report), 0) << report;
  const auto verdicts = kvra::check_verdicts();
  ASSERT_EQ(verdicts.size(), static_cast<size_t>(tg::kModelCalls));
  long differing = 0;
  for (int i = 0; i < tg::kModelCalls; ++i) {
    const kvra::LayerCall& call = tg::kModelLayers[i];
    const kvra::LayerVerdict& v = verdicts[static_cast<size_t>(i)];
    SCOPED_TRACE(call.driver);
    EXPECT_TRUE(v.checked);
    EXPECT_EQ(v.elements, static_cast<long>(call.out.channels) * call.out.width * call.out.height);
    EXPECT_EQ(v.has_twin, call.op != LayerOp::kClip && call.op != LayerOp::kFlatten);
    EXPECT_TRUE(v.within) << "largest difference " << v.largest;
    EXPECT_LE(v.largest, 1);
    differing += v.differing;
  }
  // The depthwise layer has no rectifier: its negative values are where the
  // twins' truncation shows, so the relation was really put to the test.
  EXPECT_GT(verdicts[1].differing, 0);
  EXPECT_GT(differing, 0);
  EXPECT_NE(report.find("check 4 zorv_clip elements=2048 no twin (runs on the host)\n"),
            std::string::npos) << report;
  EXPECT_NE(report.find("check layers=9 twins=7 beyond=0\n"), std::string::npos) << report;
}

TEST_F(TinyGraph, CorruptedBlockIsReportedAtItsLayerAndNotBefore) {
  // The depthwise layer's block: its centre tap's weights for every lane.
  int8_t* block = tg::para_2[0];
  int8_t saved[kvra::kBlockBytes];
  std::memcpy(saved, block, sizeof saved);
  for (int lane = 0; lane < 8; ++lane) block[8 * lane + lane] = 100;

  std::string report;
  const int status = run_pass({.check = true}, &report);
  std::memcpy(block, saved, sizeof saved);

  EXPECT_EQ(status, kvra::kCheckFailedStatus);
  const auto verdicts = kvra::check_verdicts();
  EXPECT_TRUE(verdicts[0].within) << "the layer before the corrupted one";
  EXPECT_FALSE(verdicts[1].within);
  EXPECT_GT(verdicts[1].largest, 1);
  // Later layers read the driver's (corrupted) maps on both sides and agree.
  for (int i = 2; i < tg::kModelCalls; ++i) EXPECT_TRUE(verdicts[static_cast<size_t>(i)].within);
  EXPECT_NE(report.find("check 2 zorv_depthwiseconv2d elements=2048 differing="),
            std::string::npos) << report;
  EXPECT_NE(report.find("BEYOND ROUNDING\n"), std::string::npos);
  EXPECT_NE(report.find("check layers=9 twins=7 beyond=1\n"), std::string::npos) << report;
}

// What a hook between a driver and its check does to the driver's map: the
// first element of value `from` becomes `to` (unless `from` is kNoChange),
// and every element is clamped to [lo, hi], the bounds the layer table then
// names as the block's (a block clamping tighter than the twin computes).
constexpr int kNoChange = 1000;
struct DriverEdit {
  const char* what;
  int call;  // 1-based
  int from, to;
  int hi, lo;
  bool within;  // what --check must say of the call
};
DriverEdit edit;
int edited_elements = 0;
std::array<kvra::LayerCall, tg::kModelCalls> edited_table;
kvra::PassArguments tiny_pass{};

void edit_then_check(int call_number) {
  if (call_number == edit.call) {
    const kvra::MapView map = kvra::view_of(edited_table[call_number - 1].out, tiny_pass);
    bool changed = edit.from == kNoChange;
    for (int y = 0; y < map.height; ++y)
      for (int k = 0; k < map.channels; ++k)
        for (int x = 0; x < map.width; ++x) {
          int8_t& v = const_cast<int8_t*>(map.base)[map.offset(k, y, x)];
          if (!changed && v == edit.from) {
            v = static_cast<int8_t>(edit.to);
            changed = true;
            ++edited_elements;
          }
          if (v > edit.hi || v < edit.lo) {
            v = static_cast<int8_t>(v > edit.hi ? edit.hi : edit.lo);
            ++edited_elements;
          }
        }
  }
  kvra::after_layer(call_number);
}

// The rules at their edges.  A convolution's twin truncates where the
// accelerator rounds, so it may be one above the driver where the driver's
// value is negative, and nowhere else (at 0 it is beyond); an add's or
// join's block clamps after the twin's arithmetic, so a block that clamps
// below what the twin computes is within.  Calls: 1 conv (ReLU, values 0
// to 12), 2 dw (-1 to 1), 3 add and 5 cat (-1 to 12).
TEST_F(TinyGraph, CheckRoundingRulesAtTheirEdges) {
  const DriverEdit cases[] = {
      {"conv twin one above at driver 0", 1, 1, 0, 127, -128, false},
      {"conv twin one above at driver 4", 1, 5, 4, 127, -128, false},
      {"conv twin one above at driver -1", 1, 0, -1, 127, -128, true},
      {"conv twin one below", 1, 3, 4, 127, -128, false},
      {"dw twin one above at driver 0", 2, 1, 0, 127, -128, false},
      {"dw twin one above at driver -1", 2, 0, -1, 127, -128, true},
      {"dw twin two above at driver -2", 2, 0, -2, 127, -128, false},
      {"add block clamping at 6", 3, kNoChange, 0, 6, -128, true},
      {"add block clamping at 5 from below", 3, kNoChange, 0, 127, 5, true},
      {"cat block clamping at 6", 5, kNoChange, 0, 6, -128, true},
      {"cat block clamping at 5 from below", 5, kNoChange, 0, 127, 5, true},
  };
  for (const DriverEdit& c : cases) {
    SCOPED_TRACE(c.what);
    edit = c;
    edited_elements = 0;
    std::copy(std::begin(tg::kModelLayers), std::end(tg::kModelLayers), edited_table.begin());
    if (c.from == kNoChange) {
      edited_table[c.call - 1].block_hi = c.hi;
      edited_table[c.call - 1].block_lo = c.lo;
    }
    tiny_pass = {ai_x, kvra::kTensorRowStride, kvra::kTensorRowStride};
    bool wants_hook = false;
    ASSERT_TRUE(kvra::start_diagnostics({.check = true}, edited_table, tiny_pass, &wants_hook));
    tg::after_call = edit_then_check;
    tg::models(ai_x, kSide, kSide, output_tensor, kvra::kTensorRowStride, kvra::kTensorRowStride);
    tg::after_call = nullptr;
    std::FILE* out = std::tmpfile();
    const int status = kvra::diagnostics_after_pass(out, output_tensor, tg::kModelOutputCells,
                                                    tg::kModelOutputValues);
    std::fclose(out);
    ASSERT_GT(edited_elements, 0) << "the driver's map holds no element to edit";
    EXPECT_EQ(status, c.within ? 0 : kvra::kCheckFailedStatus);
    const auto verdicts = kvra::check_verdicts();
    for (int i = 0; i < tg::kModelCalls; ++i)
      EXPECT_EQ(verdicts[static_cast<size_t>(i)].within, i + 1 != c.call || c.within)
          << "call " << i + 1;
  }
}

TEST_F(TinyGraph, ProfileCountsWhatTheDriversIssue) {
  std::string report;
  EXPECT_EQ(run_pass({.profile = true}, &report), 0);
  const auto costs = kvra::profile_costs();
  ASSERT_EQ(costs.size(), static_cast<size_t>(tg::kModelCalls));

  // The add (call 3): one block for the whole call, then per row of one
  // channel group two 16-pixel writes of 8 channels, a run and a read.
  const kvra::WorkCounts& add = costs[2].work;
  EXPECT_EQ(add.runs, 16u);
  EXPECT_EQ(add.run_pixels, 16u * 16u);
  EXPECT_EQ(add.parameter_writes, 1u);
  EXPECT_EQ(add.parameter_bytes, 64u + 16u);
  EXPECT_EQ(add.transfers, 3u * 16u);
  EXPECT_EQ(add.transfer_bytes, 3u * 16u * 16u * 8u);

  // The clamp and the flattening run on the host: no accelerator work.
  for (int host_call : {4, 9}) {
    const kvra::WorkCounts& w = costs[static_cast<size_t>(host_call - 1)].work;
    EXPECT_EQ(w.runs + w.parameter_writes + w.transfers, 0u) << "call " << host_call;
  }
  // Every accelerator layer ran and took time.
  for (int call : {1, 2, 3, 5, 6, 7, 8}) {
    EXPECT_GT(costs[static_cast<size_t>(call - 1)].work.runs, 0u) << "call " << call;
    EXPECT_GT(costs[static_cast<size_t>(call - 1)].nanoseconds, 0) << "call " << call;
  }
  EXPECT_EQ(tg::kModelLayers[0].macs, 16 * 16 * 8 * 3 * 9);
  EXPECT_EQ(tg::kModelLayers[1].macs, 16 * 16 * 8 * 9);

  uint64_t runs = 0, writes = 0, transfers = 0;
  for (const kvra::LayerCost& c : costs) {
    runs += c.work.runs;
    writes += c.work.parameter_writes;
    transfers += c.work.transfers;
  }
  char total[160];
  std::snprintf(total, sizeof total, "total runs=%llu parameter_writes=%llu transfers=%llu macs=%d ",
                static_cast<unsigned long long>(runs), static_cast<unsigned long long>(writes),
                static_cast<unsigned long long>(transfers), 16 * 16 * 8 * 3 * 9 + 16 * 16 * 8 * 9);
  EXPECT_NE(report.find(total), std::string::npos) << report;
  EXPECT_NE(report.find("profile 3 zorv_add runs=16 parameter_writes=1 parameter_bytes=80 "
                        "transfers=48 transfer_bytes=6144 macs=0 run_pixels=256 time_us="),
            std::string::npos) << report;
  EXPECT_NE(report.find("costliest layers by host time:\n 1. "), std::string::npos);
}

TEST_F(TinyGraph, DumpIntoAnExistingFolderReplacesOnlyItsOwnFiles) {
  char pattern[] = "/tmp/kvra_tiny_dump_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  std::ofstream(dir / "manifest.json") << "stale";
  std::ofstream(dir / "notes.txt") << "keep";

  const std::string dir_text = dir.string();
  ASSERT_EQ(run_pass({.dump_dir = dir_text.c_str()}), 0);

  EXPECT_EQ(read_text(dir / "notes.txt"), "keep");
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    ++entries;
    EXPECT_NE(e.path().filename().string().rfind(".models-dump-", 0), 0u) << e.path();
  }
  EXPECT_EQ(entries, tg::kModelCalls + 4);  // the maps, input, output, manifest, notes

  const nlohmann::json m = nlohmann::json::parse(read_text(dir / "manifest.json"));
  ASSERT_EQ(m.at("layers").size(), static_cast<size_t>(tg::kModelCalls));
  EXPECT_EQ(m.at("input").at("exponent"), 8);
  EXPECT_EQ(m.at("input").at("shape"), nlohmann::json({3, kSide, kSide}));
  const nlohmann::json& cat = m.at("layers")[4];
  EXPECT_EQ(cat.at("driver"), "zorv_cat");
  EXPECT_EQ(cat.at("inputs"), nlohmann::json({"d_4_", "d_2_"}));
  EXPECT_EQ(cat.at("float"), "t_cat");
  EXPECT_TRUE(m.at("layers")[3].at("float").is_null()) << "the clamp has no float tensor";
  EXPECT_EQ(m.at("layers")[7].at("scale"), 1.0 / 128);
  EXPECT_EQ(m.at("output").at("shape"),
            nlohmann::json({tg::kModelOutputCells, tg::kModelOutputValues}));

  // The output tensor's bytes follow a 128-byte header (10 + 118).
  const std::string output = read_text(dir / "output.npy");
  ASSERT_EQ(output.size(), 128u + sizeof output_tensor);
  EXPECT_EQ(std::memcmp(output.data() + 128, output_tensor, sizeof output_tensor), 0);
  // A map's element: channel 9 (group 1, lane 1) of row 2, pixel 3 of d_5_.
  const std::string map = read_text(dir / "d_5_.npy");
  ASSERT_EQ(map.size(), 128u + 16u * kSide * kSide);
  EXPECT_EQ(static_cast<int8_t>(map[128 + (9 * kSide + 2) * kSide + 3]),
            tg::d_5_[512 * (2 * 2 + 1) + 8 * 3 + 1]);
  fs::remove_all(dir);
}

TEST_F(TinyGraph, DumpIgnoresTheTemporaryFolderOfAnEarlierProcessOfTheSameId) {
  char pattern[] = "/tmp/kvra_tiny_dump_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  // What a killed run of the same process id left beside the folder.
  const fs::path stale = dir / ("maps.models-dump-" + std::to_string(getpid()));
  fs::create_directory(stale);
  std::ofstream(stale / "d_99_.npy") << "stale";

  const std::string maps = (dir / "maps").string();
  ASSERT_EQ(run_pass({.dump_dir = maps.c_str()}), 0);
  EXPECT_FALSE(fs::exists(dir / "maps" / "d_99_.npy")) << "an earlier run's file came along";
  EXPECT_TRUE(fs::exists(dir / "maps" / "manifest.json"));
  EXPECT_FALSE(fs::exists(stale));
  fs::remove_all(dir);
}

TEST(WorkCounters, CountEveryEntryPointWithItsBytes) {
  ASSERT_EQ(ai_init(), 0);
  alignas(16) static int8_t row[1024];
  alignas(16) static int8_t block[kvra::kBlockBytes];
  const kvra::WorkCounts before = kvra::work_counts;

  ai_data_channel_stride(8, 0, 1, 0, 3, 0, 1, 0, 0);  // writes 8 channels, reads 3
  ai_data_write(0, row, 10);
  ai_data_write_fast(16, row, 5);
  ai_data_read(row, 10);
  ai_data_read_fast(row, 4);
  ai_parameter_write(block, 3);      // nine taps: 9 * 64 + 16 bytes
  ai_parameter_write_fast(block, 1); // one tap: 64 + 16
  ai_lut_write(block);
  ai_run(0, 0, 0, kvra::kZeroLine, 1024, 7, 0x10);
  ai_run_fast(0, 0, 0, kvra::kZeroLine, 1024, 9, 0x10);
  ai_run_continue(0, 0, 0, kvra::kZeroLine, 1024, 2, 0x10);

  const kvra::WorkCounts d = kvra::work_counts - before;
  EXPECT_EQ(d.transfers, 4u);
  EXPECT_EQ(d.transfer_bytes, 8u * 10 + 8u * 5 + 3u * 10 + 3u * 4);
  EXPECT_EQ(d.parameter_writes, 3u);
  EXPECT_EQ(d.parameter_bytes, (9u * 64 + 16) + (64u + 16) + 256u);
  EXPECT_EQ(d.runs, 3u);
  EXPECT_EQ(d.run_pixels, 7u + 9u + 2u);
}

}  // namespace
