// The reference graph's description (stand-in tables, 195 calls) loaded by
// the interpreter at run time gives the generated graph's output cells bit
// for bit: the stand-in bytes, the plan and every call as the generator
// writes them.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emu/kvra_emu.h"
#include "emu/ram_map.h"
#include "model/runtime/network.h"
#include "tests/model/plan/reference_graph.h"

namespace {

namespace rg = reference_graph;

void fill_picture() {
  for (int y = 0; y < 416; ++y)
    for (int x = 0; x < 3 * 416; ++x)
      ai_x[y * kvra::kTensorRowStride + x] = static_cast<int8_t>((x * 7 + y * 13) % 128);
}

TEST(ReferenceRuntime, InterpretedReferenceGraphGivesTheGeneratedOutput) {
  ASSERT_EQ(ai_init(), 0);
  set_ram_map();
  constexpr int kBytes = rg::kModelOutputCells * rg::kModelOutputValues;
  std::vector<int8_t> generated(kBytes);
  testing::internal::CaptureStdout();
  rg::make_param();
  fill_picture();
  rg::models(ai_x, 416, 416, generated.data(), kvra::kTensorRowStride, kvra::kTensorRowStride);

  kvra::runtime::Network net;
  std::string error;
  ASSERT_TRUE(net.load_files(KVRA_SOURCE_DIR "/model/description/reference.net", "", &error))
      << error;
  ASSERT_TRUE(net.set_up(ai_param, &error)) << error;
  ASSERT_EQ(net.layers().size(), static_cast<size_t>(rg::kModelCalls));
  fill_picture();
  // The loaded network's input map has the program's row stride.
  for (int y = 0; y < 416; ++y)
    std::memcpy(net.input_map() + y * net.input_stride(), ai_x + y * kvra::kTensorRowStride,
                3 * 416);
  net.run();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(net.size_mismatches(), 0);
  ASSERT_EQ(net.output_values(0), kBytes);
  std::vector<int8_t> loaded(kBytes);
  net.read_output_bytes(0, loaded.data());
  int differing = 0;
  for (int i = 0; i < kBytes; ++i) differing += loaded[i] != generated[i];
  EXPECT_EQ(differing, 0);
  int nonzero = 0;
  for (int8_t v : loaded) nonzero += v != 0;
  EXPECT_GT(nonzero, kBytes / 10);
}

}  // namespace
