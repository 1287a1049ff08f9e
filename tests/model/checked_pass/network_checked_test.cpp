// The whole shipped network on the demo picture in the checked mode: every
// one of its runs executes on both engines from the same state and the
// program aborts at the first run whose results differ.  The output tensor
// then also equals that of a pass on the fast engine alone.  Once per
// instruction set the CPU runs; each takes about as long as one pass on the
// reference engine (seconds), so the sanitizer build, where that is minutes,
// skips it.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "app/picture/image.h"
#include "app/detect/input_tensor.h"
#include "emu/fast_engine.h"
#include "emu/kvra_emu.h"
#include "emu/ram_map.h"
#include "model/yolox.h"
#include "tests/isa_sets.h"
#include "tests/sanitized.h"

namespace {

using kvra_test::kSanitized;

constexpr int kSide = 416;
constexpr int kCells = 3549;
constexpr int kValues = 85;

// The program's preparation of the input tensor from the demo picture.
void load_demo_picture() {
  ASSERT_TRUE(allocate_planes());
  clear_input_tensor();
  int w = 0, h = 0;
  ASSERT_EQ(load_bmp(KVRA_SOURCE_DIR "/pictures/astronaut.bmp", &w, &h), 1);
  mirror_planes(w, h);
  fill_input_tensor(w, h, kvra::kTensorRowStride);
}

// The pass overwrites part of the memory its input rows span (at their
// stride they reach into the areas after ai_x) and reads more of it than the
// 3 * 416 bytes of each row, so each pass starts from a saved copy of it all.
constexpr std::size_t kInputSpan = std::size_t{kSide} * kvra::kTensorRowStride;

std::vector<int8_t> input_rows() { return std::vector<int8_t>(ai_x, ai_x + kInputSpan); }

void restore_input_rows(const std::vector<int8_t>& rows) {
  std::memcpy(ai_x, rows.data(), kInputSpan);
}

std::vector<int8_t> output_tensor() {
  std::vector<int8_t> out(kCells * kValues);
  for (int c = 0; c < kCells; ++c) std::memcpy(&out[c * kValues], ai_y + c * kValues, kValues);
  return out;
}

TEST(NetworkChecked, EveryRunOfThePassAgreesOnBothEngines) {
  if (kSanitized) GTEST_SKIP() << "a reference pass takes minutes under the sanitizers";
  ASSERT_EQ(ai_init(), 0);
  set_ram_map();
  make_param();
  load_demo_picture();
  const std::vector<int8_t> input = input_rows();
  const kvra::RunEngine saved = kvra::run_engine;

  kvra::run_engine = kvra::RunEngine::fast;
  models(ai_x, kSide, kSide, ai_y, kvra::kTensorRowStride, kvra::kTensorRowStride);
  const std::vector<int8_t> fast = output_tensor();

  // On every instruction set the CPU runs: each set's kernels and layer
  // paths against the reference engine and the plain drivers.
  for (const kvra::Isa isa : isa_test::sets()) {
    const isa_test::UseIsa use(isa);
    restore_input_rows(input);  // ai_y lies inside this span: the old output goes too
    kvra::run_engine = kvra::RunEngine::checked;
    testing::internal::CaptureStdout();
    models(ai_x, kSide, kSide, ai_y, kvra::kTensorRowStride, kvra::kTensorRowStride);
    const std::string printed = testing::internal::GetCapturedStdout();
    kvra::run_engine = saved;

    EXPECT_EQ(output_tensor(), fast) << isa_test::label(isa);
    EXPECT_EQ(printed, "") << "the network's runs print no emulator message, "
                           << isa_test::label(isa);
  }
  // The picture has detections: the tensor is not all zero.
  EXPECT_TRUE(std::any_of(fast.begin(), fast.end(), [](int8_t v) { return v != 0; }));
}

}  // namespace
