// The whole shipped network on every instruction set: the output tensor and
// every layer call's output map (what --dump writes) are the same bytes on
// the reference engine, on the fast engine on each set the CPU runs, and
// with the AVX-512 convolution kernels compiled through SIMDe where the CPU
// lacks AVX-512.  On the demo picture and, when the shared data folder is
// beside the repository, on the coffee picture.  A reference pass takes
// minutes under the sanitizers, which skip it.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/detect/input_tensor.h"
#include "app/diagnostics/layer_maps.h"
#include "app/picture/image.h"
#include "emu/fast_engine.h"
#include "emu/isa.h"
#include "emu/kvra_emu.h"
#include "emu/ram_map.h"
#include "layers/direct/conv2d_direct_kernels.h"
#include "model/yolox.h"
#include "tests/isa_sets.h"
#include "tests/layers/conv_path/conv2d_avx512_simde.h"
#include "tests/sanitized.h"

namespace {

constexpr int kSide = 416;
constexpr std::size_t kInputSpan = std::size_t{kSide} * kvra::kTensorRowStride;

// One way of running the pass.
struct PassSet {
  std::string name;
  kvra::RunEngine engine;
  kvra::Isa isa;
  const kvra::accel::conv_kernels::ConvKernels* conv;  // null: the set's own
};

std::vector<PassSet> pass_sets() {
  std::vector<PassSet> v{{"reference engine", kvra::RunEngine::reference, kvra::Isa::portable, nullptr}};
  for (const kvra::Isa isa : isa_test::sets())
    v.push_back({"fast, " + isa_test::label(isa), kvra::RunEngine::fast, isa, nullptr});
  if (!kvra::cpu_runs(kvra::Isa::avx512) && kvra::cpu_runs(kvra::Isa::avx2)) {
    if (conv_test::simde_avx512_kernels() != nullptr)
      v.push_back({"fast, avx2 with the avx512 convolution kernels through SIMDe",
                   kvra::RunEngine::fast, kvra::Isa::avx2, conv_test::simde_avx512_kernels()});
    else
      std::printf("isa: avx512 through SIMDe skipped, the build found no SIMDe headers\n");
  }
  return v;
}

// Every call's output map, as the call leaves it.
std::vector<std::vector<int8_t>>* maps_seen = nullptr;

void keep_output_map(int call_number) {
  const kvra::LayerMap& out = kModelLayers[call_number - 1].out;
  const kvra::MapView m =
      kvra::view_of(out, {ai_x, kvra::kTensorRowStride, kvra::kTensorRowStride});
  std::vector<int8_t> bytes;
  const long row = static_cast<long>(m.lanes()) * m.width;
  for (long r = 0; r < static_cast<long>(m.groups()) * m.height; ++r)
    bytes.insert(bytes.end(), m.base + m.stride * r, m.base + m.stride * r + row);
  maps_seen->push_back(std::move(bytes));
}

struct PassResult {
  std::vector<int8_t> tensor;
  std::vector<std::vector<int8_t>> maps;
};

PassResult run_pass(const PassSet& set, const std::vector<int8_t>& input, int w, int h) {
  PassResult result;
  std::memcpy(ai_x, input.data(), kInputSpan);
  const kvra::RunEngine saved_engine = kvra::run_engine;
  const isa_test::UseIsa use(set.isa);
  kvra::run_engine = set.engine;
  kvra::accel::conv_kernels::kernels_for_tests = set.conv;
  maps_seen = &result.maps;
  after_call = keep_output_map;
  models(ai_x, w, h, ai_y, kvra::kTensorRowStride, kvra::kTensorRowStride);
  after_call = nullptr;
  maps_seen = nullptr;
  kvra::accel::conv_kernels::kernels_for_tests = nullptr;
  kvra::run_engine = saved_engine;
  result.tensor.assign(ai_y, ai_y + kModelOutputCells * kModelOutputValues);
  return result;
}

void expect_same_on_every_set(const char* picture) {
  ASSERT_TRUE(allocate_planes());
  ASSERT_EQ(ai_init(), 0);
  set_ram_map();
  make_param();
  clear_input_tensor();
  int w = 0, h = 0;
  ASSERT_EQ(load_bmp(picture, &w, &h), 1) << picture;
  mirror_planes(w, h);
  fill_input_tensor(w, h, kvra::kTensorRowStride);
  // The pass overwrites part of what its input rows span: each starts from
  // a copy.
  const std::vector<int8_t> input(ai_x, ai_x + kInputSpan);
  const std::vector<PassSet> sets = pass_sets();
  const PassResult first = run_pass(sets[0], input, w, h);
  ASSERT_EQ(first.maps.size(), static_cast<std::size_t>(kModelCalls));
  for (std::size_t k = 1; k < sets.size(); ++k) {
    const PassResult r = run_pass(sets[k], input, w, h);
    EXPECT_EQ(r.tensor, first.tensor) << picture << ": the output tensor, " << sets[k].name;
    ASSERT_EQ(r.maps.size(), first.maps.size()) << sets[k].name;
    for (std::size_t c = 0; c < r.maps.size(); ++c)
      if (r.maps[c] != first.maps[c]) {
        ADD_FAILURE() << picture << ": " << sets[k].name << " differs from "
                      << sets[0].name << " first in call " << c + 1 << "'s output map "
                      << kModelLayers[c].out.name;
        break;
      }
  }
}

TEST(NetworkOnEverySet, OutputTensorAndMapsAreTheSameBytes) {
  if (kvra_test::kSanitized) GTEST_SKIP() << "a reference pass takes minutes under the sanitizers";
  expect_same_on_every_set(KVRA_SOURCE_DIR "/pictures/astronaut.bmp");
  const char* coffee = KVRA_SOURCE_DIR "/../shared/pictures/demo/coffee.bmp";
  if (!std::ifstream(coffee).good()) {
    std::printf("the coffee picture skipped: no %s\n", coffee);
    return;
  }
  expect_same_on_every_set(coffee);
}

}  // namespace
