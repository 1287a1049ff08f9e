// The reference network generated from model/description/reference.net: its
// memory plan and parameter set-up, and one run of its graph on the emulator.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "emu/kvra_emu.h"
#include "emu/ram_map.h"
#include "tests/model/plan/reference_graph.h"

namespace rg = reference_graph;

namespace {

constexpr long kSlot = 768;

bool in_accelerator_ram(const int8_t* p) {
  return p >= ai_ram_pt && p < ai_ram_pt + kvra::kRamBytes;
}

class ModelPlan : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ai_init(), 0);
    set_ram_map();
    rg::make_param();
  }
};

TEST_F(ModelPlan, MapsFollowEachOtherFromAiParam) {
  EXPECT_EQ(rg::d_4_, ai_param);
  EXPECT_EQ(rg::d_7_ - rg::d_4_, 1048576);   // 208x208x16 at stride 2048
  EXPECT_EQ(rg::d_10_ - rg::d_7_, 262144);   // 104x104x16 at stride 1024
  EXPECT_EQ(rg::d_15_ - rg::d_10_, 524288);  // 104x104x32 at stride 1024
  // The reserved last map is one row of 11 groups at stride 32768.
  EXPECT_EQ(rg::para_output - rg::d_461_, 11 * 32768);
  EXPECT_EQ(rg::para_output - ai_param, 73826304);
}

TEST_F(ModelPlan, SlotsInAscendingSetOrderAfterTheReservedOne) {
  EXPECT_EQ(rg::para_2[0], rg::para_output + kSlot);
  EXPECT_EQ(rg::para_2[1], rg::para_output + 2 * kSlot);
  EXPECT_EQ(rg::para_4[0], rg::para_output + 3 * kSlot);  // planned, never filled
  EXPECT_EQ(rg::para_5[0], rg::para_output + 4 * kSlot);
  EXPECT_EQ(rg::para_cat - rg::para_output, 5392 * kSlot);
  // The last sets are para_458 (2 entries), para_460 and para_463 (1 each,
  // both re-pointed at their tables), so para_458's second slot lies three
  // slots before para_cat.
  EXPECT_EQ(rg::para_458[1], rg::para_cat - 3 * kSlot);

  ASSERT_EQ(std::size(rg::para_166), 704u);
  for (size_t e = 1; e < std::size(rg::para_166); ++e) {
    ASSERT_EQ(rg::para_166[e] - rg::para_166[e - 1], kSlot) << "entry " << e;
  }
  // Slots keep the 16-byte alignment that ai_param has.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ai_param) % 16, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(rg::para_166[703]) % 16, 0u);
}

TEST_F(ModelPlan, ClampAndPoolingSetsPointAtTheirOneByteTables) {
  EXPECT_EQ(rg::para_28[0], rg::parameter_28);
  EXPECT_FALSE(in_accelerator_ram(rg::para_28[0]));
  EXPECT_EQ(*rg::para_28[0], 4);
  EXPECT_EQ(*rg::para_322[0], 2);
  EXPECT_EQ(*rg::para_463[0], 2);
  // The nine tables holding 0: the poolings and the sigmoid outputs' clamps.
  for (int8_t** set : {rg::para_152, rg::para_153, rg::para_154, rg::para_314, rg::para_315,
                       rg::para_393, rg::para_394, rg::para_448, rg::para_449}) {
    EXPECT_FALSE(in_accelerator_ram(set[0]));
    EXPECT_EQ(*set[0], 0);
  }
}

TEST_F(ModelPlan, BuildersGetTheLayersArguments) {
  // 3x3, 3 -> 16: one input tile, so both blocks are final; nine-tap form,
  // requantisation bytes at 584: stand-in trailer bytes 0..3, then 64, 0, 67, 0.
  for (int8_t* block : rg::para_2) {
    ASSERT_TRUE(in_accelerator_ram(block));
    const std::array<int, 8> expected = {8, -128, 10, -128, 64, 0, 67, 0};
    for (int b = 0; b < 8; ++b) EXPECT_EQ(block[584 + b], expected[b]) << "byte " << b;
  }
  // 1x1, 512 -> 256: 22 tiles per group; the group's last tile is final.
  EXPECT_EQ(rg::para_166[20][584 + 3], 0);     // bias_scale only in the final block
  EXPECT_EQ(rg::para_166[21][584 + 3], -128);  // 128
  EXPECT_EQ(rg::para_166[21][584 + 6], 127);
  // Head prediction with a negative lower bound: 1x1 64 -> 80, hi 6, lo -73.
  EXPECT_EQ(rg::para_296[2][584 + 6], 6);
  EXPECT_EQ(rg::para_296[2][584 + 7], -73);
  // Depthwise 3x3 over 16 channels, hi 110: one block per group.
  EXPECT_EQ(rg::para_5[1][584 + 6], 110);
  EXPECT_EQ(rg::para_5[1][584 + 7], 0);
  // Add block (0, 0, 7): identity weights, out_scale and add_scale 64.
  EXPECT_EQ(rg::para_26[0][0], 64);
  EXPECT_EQ(rg::para_26[0][76], 64);
  EXPECT_EQ(rg::para_26[0][77], 64);
  // Sigmoid tables: exponent 5 gives 72 for v = 1 and 56 for v = -1,
  // exponent 4 gives 68 and 60.
  EXPECT_EQ(rg::para_308[0][1], 72);
  EXPECT_EQ(rg::para_308[0][255], 56);
  EXPECT_EQ(rg::para_388[0][1], 68);
  EXPECT_EQ(rg::para_388[0][255], 60);
}

// ---------------------------------------------------------------------------
// One run of the graph.

struct Sizes {
  int x = -1, y = -1;
};
std::array<Sizes, rg::kModelCalls + 1> g_sizes;

void record_sizes(int call) {
  if (call >= 1 && call <= rg::kModelCalls) g_sizes[call] = {rg::ai_sizex, rg::ai_sizey};
}

constexpr int kOutputBytes = rg::kModelOutputCells * rg::kModelOutputValues;
constexpr int8_t kUntouched = 0x5A;
constexpr int kMargin = 64;

void expect_size_sequence() {
  struct Expected {
    int call, x, y;
  };
  const Expected expected[] = {
      {1, 208, 208}, {2, 104, 104},   {3, 104, 104},  {13, 104, 104},  {14, 52, 52},
      {35, 52, 52},  {36, 26, 26},    {57, 26, 26},   {58, 13, 13},    {63, 13, 13},
      {69, 13, 13},  {80, 13, 13},    {81, 26, 26},   {93, 26, 26},    {94, 52, 52},
      {105, 52, 52}, {106, 26, 26},   {137, 2704, 1}, {138, 2704, 1},  {139, 13, 13},
      {170, 676, 1}, {191, 169, 1},   {192, 169, 1},  {193, 3380, 1},  {194, 3549, 1},
      {195, 3549, 1},
  };
  for (const Expected& e : expected) {
    EXPECT_EQ(g_sizes[e.call].x, e.x) << "after call " << e.call;
    EXPECT_EQ(g_sizes[e.call].y, e.y) << "after call " << e.call;
  }
  for (int call = 1; call <= rg::kModelCalls; ++call) {
    EXPECT_GE(g_sizes[call].x, 1) << "call " << call << " never reported";
  }
  EXPECT_EQ(rg::ai_sizex, 3549);
  EXPECT_EQ(rg::ai_sizey, 1);
}

void expect_packed_cells(const std::vector<int8_t>& out) {
  int mismatches = 0;
  for (int i = 0; i < 3549; ++i) {
    for (int v = 0; v < 85; ++v) {
      const int8_t expected = rg::d_460_[32768 * (v / 8) + 8 * i + v % 8];
      if (out[85 * i + v] != expected && ++mismatches <= 5) {
        ADD_FAILURE() << "cell " << i << " value " << v;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  for (int b = kOutputBytes; b < kOutputBytes + kMargin; ++b) {
    ASSERT_EQ(out[b], kUntouched) << "byte " << b << " beyond the 3549 cells";
  }
  // The last clamp, -1.9826612 .. 3.073125 at exponent 2, bounds every value.
  for (int b = 0; b < kOutputBytes; ++b) {
    ASSERT_GE(out[b], -64) << "byte " << b;
    ASSERT_LE(out[b], 98) << "byte " << b;
  }
  // Something was computed: the class scores are not one value throughout.
  EXPECT_NE(std::count(out.begin(), out.begin() + kOutputBytes, out[5]), kOutputBytes);
}

// Every element of a w x h map of c channels at row stride s lies in lo..hi.
void expect_map_within(const int8_t* map, int w, int h, int c, int s, int lo, int hi,
                       const char* name) {
  const int groups = (c + 7) / 8, lanes = c < 8 ? c : 8;
  for (int y = 0; y < h; ++y) {
    for (int k = 0; k < c; ++k) {
      for (int x = 0; x < w; ++x) {
        const int v = map[s * (groups * y + k / 8) + lanes * x + k % 8];
        ASSERT_TRUE(v >= lo && v <= hi) << name << " (" << x << ", " << y << ", " << k
                                        << ") = " << v;
      }
    }
  }
}

void expect_clamped_heads() {
  expect_map_within(rg::d_315_, 52, 52, 1, 512, 0, 14, "d_315_");
  expect_map_within(rg::d_394_, 26, 26, 1, 512, 0, 117, "d_394_");
  expect_map_within(rg::d_449_, 13, 13, 1, 512, 0, 123, "d_449_");
  expect_map_within(rg::d_314_, 52, 52, 80, 512, 0, 100, "d_314_");
  expect_map_within(rg::d_393_, 26, 26, 80, 512, 0, 115, "d_393_");
  expect_map_within(rg::d_448_, 13, 13, 80, 512, 0, 116, "d_448_");
  // The backbone's clamp after the first residual add: 0 .. 78.
  expect_map_within(rg::d_28_, 104, 104, 16, 1024, 0, 78, "d_28_");
}

// One pass costs seconds on the emulator, so a single test runs it once and
// checks everything about it.  The picture size passed is 640 x 480: the
// graph reads 416 x 416 whatever it is told.
TEST(ModelRun, GraphRunsThroughItsSizesWithoutMessagesAndCopiesTheCells) {
  ASSERT_EQ(ai_init(), 0);
  set_ram_map();
  // A deterministic picture in the program's input layout: 416 rows at
  // stride 0x8000, three bytes per pixel, values 0..127.
  for (int y = 0; y < 416; ++y) {
    for (int x = 0; x < 3 * 416; ++x) {
      ai_x[y * kvra::kTensorRowStride + x] = static_cast<int8_t>((x * 7 + y * 13) % 128);
    }
  }
  g_sizes.fill({});
  std::vector<int8_t> output(kOutputBytes + kMargin, kUntouched);
  testing::internal::CaptureStdout();
  rg::make_param();
  rg::after_call = record_sizes;
  rg::models(ai_x, 640, 480, output.data(), kvra::kTensorRowStride, kvra::kTensorRowStride);
  rg::after_call = nullptr;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  {
    SCOPED_TRACE("sizes");
    expect_size_sequence();
  }
  {
    SCOPED_TRACE("output copy");
    expect_packed_cells(output);
  }
  {
    SCOPED_TRACE("clamps");
    expect_clamped_heads();
  }
}

// ---------------------------------------------------------------------------
// The committed generated files match the description and the generator.

const char kPython[] = "/usr/bin/python3";

bool have_python() { return std::ifstream(kPython).good(); }

std::string regenerate_command() {
  std::ifstream cpp(std::string(KVRA_SOURCE_DIR) + "/tests/model/plan/reference_graph.cpp");
  std::string line;
  const std::string key = "// Regenerate with: ";
  while (std::getline(cpp, line)) {
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  }
  return "";
}

int run_in_source_dir(const std::string& command) {
  const std::string full =
      "cd '" + std::string(KVRA_SOURCE_DIR) + "' && " + kPython + " " + command + " >/dev/null 2>&1";
  const int status = std::system(full.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ModelGenerator, CommittedReferenceCodeIsUpToDate) {
  if (!have_python()) GTEST_SKIP() << "no " << kPython;
  const std::string command = regenerate_command();
  ASSERT_EQ(command.rfind("tools/gen_model.py ", 0), 0u) << command;
  EXPECT_EQ(run_in_source_dir(command + " --check"), 0)
      << "tests/model/plan is stale; regenerate with: " << command;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The generator refuses descriptions that would build a wrong plan.
TEST(ModelGenerator, RejectsInconsistentDescriptions) {
  if (!have_python()) GTEST_SKIP() << "no " << kPython;
  const std::string reference =
      read_file(std::string(KVRA_SOURCE_DIR) + "/model/description/reference.net");
  ASSERT_FALSE(reference.empty());
  struct Case {
    const char* what;
    std::string from, to;
  };
  const Case cases[] = {
      {"entry count unlike the builder's blocks", "set 166 entries=704", "set 166 entries=703"},
      {"table length unlike the format", "table 2 bytes=456", "table 2 bytes=455"},
      {"kept size unlike the input map", "in2=d_159_ set=162 size=keep",
       "in2=d_159_ set=162 size=26x26"},
      {"a map read before it is written", "in=d_7_ set=8", "in=d_10_ set=8"},
      {"channels unlike the map", "set=8 size=104x104 k=1 cin=16 cout=32",
       "set=8 size=104x104 k=1 cin=16 cout=24"},
      {"stride unlike the map", "sin=2048 sout=1024", "sin=2048 sout=512"},
      {"a clamp with a builder's set", "in=d_26_ set=28", "in=d_26_ set=26"},
  };
  const std::string dir = std::string(KVRA_BINARY_DIR) + "/model_plan_gen";
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
  // The unchanged description passes, so every failure below is the change's.
  {
    std::ofstream(dir + "/good.net") << reference;
    EXPECT_EQ(run_in_source_dir("tools/gen_model.py '" + dir + "/good.net' --cpp '" + dir +
                                "/good.cpp' --header '" + dir + "/good.h'"),
              0);
  }
  for (const Case& c : cases) {
    const size_t at = reference.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.what;
    std::string changed = reference;
    changed.replace(at, c.from.size(), c.to);
    std::ofstream(dir + "/bad.net") << changed;
    EXPECT_EQ(run_in_source_dir("tools/gen_model.py '" + dir + "/bad.net' --cpp '" + dir +
                                "/bad.cpp' --header '" + dir + "/bad.h'"),
              2)
        << c.what;
  }
}

// A trained network's tables come from the binary file beside the
// description, byte for byte in table order, as signed bytes.
TEST(ModelGenerator, ReadsTrainedTablesFromTheBinaryFile) {
  if (!have_python()) GTEST_SKIP() << "no " << kPython;
  const std::string dir = std::string(KVRA_BINARY_DIR) + "/model_plan_gen";
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
  std::ofstream(dir + "/tiny.net") << "network tiny\n"
                                      "map d_2_ channels=8 stride=512\n"
                                      "map d_3_ channels=8 stride=out row\n"
                                      "set 1 entries=1\n"
                                      "table 1 bytes=40\n"
                                      "table 4 bytes=1\n"
                                      "build conv set=1 table=1 k=1 cin=3 cout=8 out_mult=64 "
                                      "add_mult=0 hi=127 lo=0\n"
                                      "call conv out=d_2_ in=input set=1 size=4x4 k=1 cin=3 "
                                      "cout=8 step=1 pad=0 sin=in sout=512\n"
                                      "call flat out=d_3_ in=d_2_ size=4x4 c=8 sin=512 sout=out\n"
                                      "output in=d_3_\n";
  const std::string generate = "tools/gen_model.py '" + dir + "/tiny.net' --cpp '" + dir +
                               "/tiny.cpp' --header '" + dir + "/tiny.h' --tables-cpp '" + dir +
                               "/tiny_tables.cpp'";
  // Table 4 is read by no set-up line: refused.
  std::string bytes(41, '\0');
  for (int i = 0; i < 41; ++i) bytes[i] = static_cast<char>(i == 2 ? 200 : i);
  std::ofstream(dir + "/tiny.tables", std::ios::binary) << bytes;
  EXPECT_EQ(run_in_source_dir(generate), 2);

  std::ofstream(dir + "/tiny.net", std::ios::app) << "set 4 entries=1\npoint set=4 table=4\n";
  std::ofstream(dir + "/tiny.tables", std::ios::binary) << bytes.substr(0, 40);
  EXPECT_EQ(run_in_source_dir(generate), 2) << "a file shorter than the tables";
  std::ofstream(dir + "/tiny.tables", std::ios::binary) << bytes;
  ASSERT_EQ(run_in_source_dir(generate), 0);
  const std::string tables = read_file(dir + "/tiny_tables.cpp");
  EXPECT_NE(tables.find("const int8_t parameter_1[40] = {\n    0, 1, -56, 3, 4,"), std::string::npos)
      << tables;
  EXPECT_NE(tables.find("const int8_t parameter_4[1] = {40};"), std::string::npos) << tables;
  EXPECT_NE(read_file(dir + "/tiny.cpp").find("para_4[0] = const_cast<int8_t*>(parameter_4);"),
            std::string::npos);
}

}  // namespace
