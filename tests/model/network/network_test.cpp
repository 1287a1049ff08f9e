// The shipped network run on the emulator against the integer model of the
// quantiser (tools/quantise/run_description.py), which computed the expected
// output tensor of the demo picture independently, in numpy, from the same
// description and tables.  Any difference in a driver's line plan, a builder's
// block or the engine's arithmetic shows up as a differing output value.

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "app/draw/boxes.h"
#include "app/picture/image.h"
#include "app/detect/input_tensor.h"
#include "emu/kvra_emu.h"
#include "emu/ram_map.h"
#include "model/yolox.h"

namespace {

constexpr int kCellBytes = kModelOutputCells * kModelOutputValues;

std::vector<int8_t> read_file(const char* path) {
  std::vector<int8_t> bytes;
  if (FILE* f = std::fopen(path, "rb")) {
    int c;
    while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<int8_t>(c));
    std::fclose(f);
  }
  return bytes;
}

// Runs the program's own steps, from loading the picture to the output tensor.
void run_network_on(const char* picture) {
  ASSERT_TRUE(allocate_planes());
  ASSERT_EQ(ai_init(), 0);
  set_ram_map();
  make_param();
  clear_input_tensor();
  int width = 0, height = 0;
  ASSERT_EQ(load_bmp(picture, &width, &height), 1);
  mirror_planes(width, height);
  fill_input_tensor(width, height, kvra::kTensorRowStride);
  models(ai_x, width, height, ai_y, kvra::kTensorRowStride, kvra::kTensorRowStride);
}

TEST(ShippedNetwork, DemoPictureGivesTheIntegerModelsOutputBitForBit) {
  const std::vector<int8_t> expected =
      read_file(KVRA_SOURCE_DIR "/tests/data/model/astronaut_cells.bin");
  ASSERT_EQ(expected.size(), static_cast<size_t>(kCellBytes));

  testing::internal::CaptureStdout();
  run_network_on(KVRA_SOURCE_DIR "/pictures/astronaut.bmp");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "emulator messages";

  int differing = 0, first = -1;
  for (int i = 0; i < kCellBytes; ++i) {
    if (ai_y[i] != expected[i]) {
      if (first < 0) first = i;
      ++differing;
    }
  }
  EXPECT_EQ(differing, 0) << "first difference at cell " << first / kModelOutputValues
                          << " value " << first % kModelOutputValues;
  EXPECT_EQ(ai_sizex, kModelOutputCells);
  EXPECT_EQ(ai_sizey, 1);

  // The demo picture is a portrait: the decoded boxes must include a
  // confident person covering much of the picture.
  kvra::Box boxes[kvra::kMaxBoxes];
  const int count = kvra::decode_boxes(ai_y, parameter_output[0], 0.3f, boxes, kvra::kMaxBoxes);
  ASSERT_GE(count, 1);
  EXPECT_EQ(boxes[0].class_id, 0) << "the best box is a person";
  EXPECT_GT(boxes[0].score, 0.6f);
  EXPECT_GT((boxes[0].x1 - boxes[0].x0) * (boxes[0].y1 - boxes[0].y0), 416 * 416 / 3);
}

}  // namespace
