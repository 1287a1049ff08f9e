// The shipped network's two layouts of its feature maps (model/yolox.cpp,
// generated with --reuse-regions).  In the shared layout a map takes over
// the region of maps that no later call reads; a plan that handed a region on
// while a later call still read it would corrupt that call's input.  Two
// kinds of test: the layout against the liveness the layer table shows, and
// the pass itself, started over poisoned memory, map by map against the
// layout in which every map keeps its own region.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "app/picture/image.h"
#include "app/detect/input_tensor.h"
#include "app/diagnostics/layer_maps.h"
#include "emu/kvra_emu.h"
#include "emu/ram_map.h"
#include "model/yolox.h"

namespace {

using kvra::LayerCall;
using kvra::MapLayout;

const kvra::PassArguments kPass{nullptr, kvra::kTensorRowStride, kvra::kTensorRowStride};

// The bytes a map's writer fills: its rows times its groups times its stride.
struct Extent {
  const int8_t* begin;
  const int8_t* end;
};

Extent extent_of(const kvra::LayerMap& map) {
  const kvra::MapView view = kvra::view_of(map, kPass);
  return {view.base, view.base + view.stride * view.groups() * view.height};
}

// Two maps whose lives overlap (one is written while the other still has a
// reader to come, that reader included) whose written bytes overlap, as
// "d_a_ and d_b_"; empty when the layout keeps every live map intact.  The
// last call's output is read after the pass.
std::vector<std::string> liveness_conflicts(std::span<const LayerCall> calls) {
  struct Life {
    const kvra::LayerMap* map;
    int written;
    int last_read;
  };
  std::map<std::string, Life> lives;
  for (const LayerCall& call : calls) {
    lives[call.out.name] = {&call.out, call.index, call.index};
    for (int i = 0; i < call.inputs; ++i)
      if (call.in[i].data != nullptr) lives.at(call.in[i].name).last_read = call.index;
  }
  lives.at(calls.back().out.name).last_read = calls.back().index + 1;
  std::vector<std::string> conflicts;
  for (auto a = lives.begin(); a != lives.end(); ++a)
    for (auto b = std::next(a); b != lives.end(); ++b) {
      const Life& x = a->second;
      const Life& y = b->second;
      const bool live_together = x.written <= y.last_read && y.written <= x.last_read;
      const Extent ex = extent_of(*x.map), ey = extent_of(*y.map);
      if (live_together && ex.begin < ey.end && ey.begin < ex.end)
        conflicts.push_back(a->first + " and " + b->first);
    }
  return conflicts;
}

void lay_out(MapLayout layout) {
  ASSERT_EQ(ai_init(), 0);
  set_ram_map();
  map_layout = layout;
  make_param();
  map_layout = MapLayout::kShared;
}

TEST(SharedLayout, NoRegionIsTakenOverWhileALaterCallReadsItsMap) {
  lay_out(MapLayout::kShared);
  EXPECT_EQ(liveness_conflicts(kModelLayers), std::vector<std::string>{});
  // The regions are shared indeed: the plan is far smaller than the maps.
  const int8_t* top = ai_param;
  long written = 0;
  for (const LayerCall& call : kModelLayers) {
    const Extent e = extent_of(call.out);
    if (e.end > top) top = e.end;
    written += e.end - e.begin;
  }
  EXPECT_LT(top - ai_param, written / 4);

  // Every map's own region: nothing overlaps at all, and the slots still
  // follow the maps' regions, as in the shared layout.
  int8_t* const slots = para_output;
  lay_out(MapLayout::kEveryMapKept);
  EXPECT_EQ(para_output, slots);
  for (const LayerCall& a : kModelLayers)
    for (const LayerCall& b : kModelLayers) {
      if (&a == &b) continue;
      const Extent ea = extent_of(a.out), eb = extent_of(b.out);
      ASSERT_FALSE(ea.begin < eb.end && eb.begin < ea.end) << a.out.name << " " << b.out.name;
    }
}

// The checker itself, on a table whose third call writes over a map that the
// fourth still reads: d_1_ -> d_2_ -> d_3_ (over d_1_'s region), then
// add(d_3_, d_1_).
TEST(SharedLayout, LivenessCheckFindsARegionReusedBeforeItsLastReader) {
  static int8_t memory[4 * 4096];
  static int8_t* d1 = memory;
  static int8_t* d2 = memory + 4096;
  static int8_t* d3 = memory;  // too early: d_1_ is read by call 4
  static int8_t* d4 = memory + 2 * 4096;
  const auto map = [](const char* name, int8_t* const* data) {
    return kvra::LayerMap{name, data, 8, 8, 8, 512, kvra::kNoExponent, nullptr};
  };
  const kvra::LayerMap input{"input", nullptr, 3, 8, 8, kvra::kStrideIn, kvra::kNoExponent,
                             nullptr};
  std::vector<LayerCall> calls(4);
  calls[0].index = 1, calls[0].out = map("d_1_", &d1), calls[0].inputs = 1, calls[0].in[0] = input;
  calls[1].index = 2, calls[1].out = map("d_2_", &d2), calls[1].inputs = 1;
  calls[1].in[0] = map("d_1_", &d1);
  calls[2].index = 3, calls[2].out = map("d_3_", &d3), calls[2].inputs = 1;
  calls[2].in[0] = map("d_2_", &d2);
  calls[3].index = 4, calls[3].out = map("d_4_", &d4), calls[3].inputs = 2;
  calls[3].in[0] = map("d_3_", &d3), calls[3].in[1] = map("d_1_", &d1);
  EXPECT_EQ(liveness_conflicts(calls), std::vector<std::string>{"d_1_ and d_3_"});

  // After d_1_'s last reader the region is free: the same reuse by d_4_ passes.
  calls[3].in[1] = map("d_2_", &d2);
  d3 = memory + 3 * 4096;
  d4 = memory;
  EXPECT_EQ(liveness_conflicts(calls), std::vector<std::string>{});
}

// The generator plans the shared layout of another graph too (the reference
// network: 195 calls, other shapes and joins) and checks its own plan's
// liveness before it writes anything.
TEST(SharedLayout, GeneratorPlansTheReferenceNetwork) {
  if (std::system("test -x /usr/bin/python3") != 0) GTEST_SKIP() << "no /usr/bin/python3";
  const std::string dir = std::string(KVRA_BINARY_DIR) + "/memory_plan_gen";
  const std::string command = "mkdir -p '" + dir + "' && cd '" KVRA_SOURCE_DIR
                              "' && /usr/bin/python3 tools/gen_model.py "
                              "model/description/reference.net --cpp '" + dir +
                              "/reference.cpp' --header '" + dir +
                              "/reference.h' --reuse-regions > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(dir + "/reference.cpp");
  const std::string cpp((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(cpp.find("constexpr long kSharedOffsets[] = {"), std::string::npos);
  EXPECT_NE(cpp.find("kvra::MapLayout map_layout = kvra::MapLayout::kShared;"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The pass in both layouts.

constexpr uint64_t kHashStart = 1469598103934665603ull;

uint64_t hash_byte(uint64_t h, int8_t byte) {
  return (h ^ static_cast<uint8_t>(byte)) * 1099511628211ull;
}

// The map's elements in channel, row, column order, as a dump writes them.
uint64_t hash_of(const kvra::MapView& map) {
  uint64_t h = kHashStart;
  for (int k = 0; k < map.channels; ++k)
    for (int y = 0; y < map.height; ++y)
      for (int x = 0; x < map.width; ++x) h = hash_byte(h, map.at(k, y, x));
  return h;
}

// Each call's output map as its driver left it.
std::vector<uint64_t> written_hashes;

void record_written(int call_number) {
  const LayerCall& call = kModelLayers[call_number - 1];
  written_hashes.push_back(hash_of(kvra::view_of(call.out, kPass)));
}

// Random bytes over every map's region, so that a driver
// reading bytes it did not write, or a map overwritten before its last
// reader, changes what the pass computes.
void poison_maps() {
  std::mt19937 random(13);
  for (int8_t* p = ai_param; p < para_output; p += 64) {
    const uint32_t v = random();
    std::memset(p, static_cast<int>(v & 0xFF), 64);
    p[v % 64] = static_cast<int8_t>(v >> 8);
  }
}

struct PassRecord {
  std::vector<uint64_t> written;  // per call, at its return
  std::vector<uint64_t> after;    // per call's map, after the pass
  std::vector<int8_t> output;
};

PassRecord run_pass(MapLayout layout) {
  PassRecord record;
  lay_out(layout);
  if (testing::Test::HasFatalFailure()) return record;
  poison_maps();
  EXPECT_TRUE(allocate_planes());
  clear_input_tensor();
  int width = 0, height = 0;
  EXPECT_EQ(load_bmp(KVRA_SOURCE_DIR "/pictures/astronaut.bmp", &width, &height), 1);
  mirror_planes(width, height);
  fill_input_tensor(width, height, kvra::kTensorRowStride);
  written_hashes.clear();
  after_call = record_written;
  models(ai_x, width, height, ai_y, kvra::kTensorRowStride, kvra::kTensorRowStride);
  after_call = nullptr;
  record.written = written_hashes;
  for (const LayerCall& call : kModelLayers)
    record.after.push_back(hash_of(kvra::view_of(call.out, kPass)));
  record.output.assign(ai_y, ai_y + kModelOutputCells * kModelOutputValues);
  return record;
}

TEST(SharedLayout, PassOverPoisonedMemoryMatchesEveryMapKeptMapByMap) {
  testing::internal::CaptureStdout();
  const PassRecord kept = run_pass(MapLayout::kEveryMapKept);
  const PassRecord shared = run_pass(MapLayout::kShared);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "emulator messages";
  ASSERT_EQ(kept.written.size(), static_cast<size_t>(kModelCalls));
  ASSERT_EQ(shared.written.size(), static_cast<size_t>(kModelCalls));
  for (int i = 0; i < kModelCalls; ++i) {
    EXPECT_EQ(shared.written[i], kept.written[i]) << "call " << i + 1 << " computed otherwise";
    // What a dump writes after the pass is what each driver wrote.
    EXPECT_EQ(kept.after[i], kept.written[i]) << kModelLayers[i].out.name << " was overwritten";
  }
  EXPECT_EQ(shared.after.back(), shared.written.back()) << "the output map";
  EXPECT_TRUE(shared.output == kept.output);
}

// The elements of an .npy file of int8 (what follows its header), hashed.
uint64_t hash_of_npy(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < 10) return 0;
  const std::size_t header =
      static_cast<unsigned char>(file[8]) + 256u * static_cast<unsigned char>(file[9]);
  uint64_t h = kHashStart;
  for (std::size_t i = 10 + header; i < file.size(); ++i)
    h = hash_byte(h, static_cast<int8_t>(file[i]));
  return h;
}

// The program itself: models --dump must take the layout that keeps every
// map, so that each file holds the map its driver wrote.
TEST(SharedLayout, ProgramDumpsEveryMapAsItsDriverWroteIt) {
  testing::internal::CaptureStdout();
  const PassRecord shared = run_pass(MapLayout::kShared);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(shared.written.size(), static_cast<size_t>(kModelCalls));

  char pattern[] = "/tmp/kvra_plan_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  const std::string command = "cd '" + dir.string() + "' && '" KVRA_BINARY_DIR "/models' --dump maps '" +
                              KVRA_SOURCE_DIR "/pictures/astronaut.bmp' > out.txt 2>&1";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  for (int i = 0; i < kModelCalls; ++i) {
    const std::string name = kModelLayers[i].out.name;
    EXPECT_EQ(hash_of_npy((dir / "maps" / (name + ".npy")).string()), shared.written[i])
        << name << " in the dump differs from what call " << i + 1 << " wrote";
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
