// The shipped network's description loaded at run time: its output tensor
// is the generated code's, bit for bit, on the demo picture.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <string>
#include <vector>

#include "app/detect/input_tensor.h"
#include "app/diagnostics/npy.h"
#include "app/picture/image.h"
#include "emu/kvra_emu.h"
#include "emu/ram_map.h"
#include "model/runtime/network.h"
#include "model/yolox.h"

namespace {

// One int8 per output value: 3549 cells of 85 values make 301665 bytes, the size both networks'
// outputs and the stored reference must share.
constexpr int kCellBytes = kModelOutputCells * kModelOutputValues;

// A file that can't be opened gives an empty vector, so the comparison with it fails on size.
std::vector<int8_t> read_file(const char* path) {
  std::vector<int8_t> bytes;
  if (FILE* f = std::fopen(path, "rb")) {
    // An int, because fgetc returns 0 to 255 or a negative EOF; in a signed char the byte 0xFF
    // would look like EOF and cut the file short.
    int c;
    while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<int8_t>(c));
    std::fclose(f);
  }
  return bytes;
}

// Returns void because a failing ASSERT_EQ leaves the function with a plain return.
void fill_input_from_demo_picture() {
  clear_input_tensor();
  int width = 0, height = 0;
  ASSERT_EQ(load_bmp(KVRA_SOURCE_DIR "/pictures/astronaut.bmp", &width, &height), 1);
  mirror_planes(width, height);
  fill_input_tensor(width, height, kvra::kTensorRowStride);
  mirror_planes(width, height);
}

// The program's input tensor into the loaded network's input map, which
// has the same row stride.
void copy_program_tensor(const kvra::runtime::Network& net) {
  // Source and destination rows are stepped by separate strides, and only the 3 * kNetworkSide
  // pixel bytes of each row are copied; what follows them in the map's row stays untouched.
  ASSERT_EQ(net.input_stride(), kvra::kTensorRowStride);
  for (int y = 0; y < kNetworkSide; ++y)
    std::memcpy(net.input_map() + y * net.input_stride(), ai_x + y * kvra::kTensorRowStride,
                3 * kNetworkSide);
}

TEST(RuntimeYolox, LoadedDescriptionGivesTheGeneratedCodesOutputBitForBit) {
  ASSERT_TRUE(allocate_planes());
  ASSERT_EQ(ai_init(), 0);
  set_ram_map();

  // The generated network first: its plan is overwritten by the loaded one.
  make_param();
  fill_input_from_demo_picture();
  models(ai_x, kNetworkSide, kNetworkSide, ai_y, kvra::kTensorRowStride,
         kvra::kTensorRowStride);
  // Copied out before set_up is handed ai_param, since the loaded network then takes over the
  // memory the generated one worked in.
  const std::vector<int8_t> generated(ai_y, ai_y + kCellBytes);

  kvra::runtime::Network net;
  std::string error;
  ASSERT_TRUE(net.load_files(KVRA_SOURCE_DIR "/model/description/yolox.net", "", &error)) << error;
  ASSERT_TRUE(net.set_up(ai_param, &error)) << error;
  // Must hold before the layer loop below, which indexes net.layers() up to kModelCalls.
  ASSERT_EQ(net.layers().size(), static_cast<size_t>(kModelCalls));
  EXPECT_EQ(net.input_channels(), 3);
  EXPECT_EQ(net.input_width(), kNetworkSide);
  EXPECT_EQ(net.input_exponent(), 8);
  // Filled afresh after set_up, so the second pass doesn't depend on what ai_x holds by then.
  fill_input_from_demo_picture();
  copy_program_tensor(net);
  testing::internal::CaptureStdout();
  net.run();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "emulator messages";
  EXPECT_EQ(net.size_mismatches(), 0);

  ASSERT_EQ(net.outputs(), 1);
  // Fatal on mismatch, because the buffers passed to read_output_bytes and read_output are sized
  // by kCellBytes.
  ASSERT_EQ(net.output_values(0), kCellBytes);
  EXPECT_EQ(net.output(0).shape, (std::vector<long>{kModelOutputCells, kModelOutputValues}));
  std::vector<int8_t> loaded(kCellBytes);
  net.read_output_bytes(0, loaded.data());
  int differing = 0;
  for (int i = 0; i < kCellBytes; ++i) differing += loaded[i] != generated[i];
  EXPECT_EQ(differing, 0);
  // The stored bytes are a fixed reference: they catch a change that alters both networks in the
  // same way.
  EXPECT_EQ(loaded, read_file(KVRA_SOURCE_DIR "/tests/data/model/astronaut_cells.bin"));

  // The float output is every value times the output map's unit (2^(2-7)).
  std::vector<float> values(kCellBytes);
  net.read_output(0, values.data());
  // Dividing by 32 is exact in float, so equality is the right test: byte 64 gives 2.0, -128 gives
  // -4.0. The step of 97 shares no factor with the 85 values of a cell, so the samples reach every
  // value position.
  for (int i = 0; i < kCellBytes; i += 97) EXPECT_EQ(values[i], loaded[i] / 32.0f) << i;

  // The layer table matches the generated one call for call.
  for (int i = 0; i < kModelCalls; ++i) {
    const kvra::LayerCall& a = kModelLayers[i];
    const kvra::LayerCall& b = net.layers()[static_cast<size_t>(i)];
    // Fatal, since after a differing operation the remaining fields would describe unrelated
    // calls.
    ASSERT_EQ(a.op, b.op) << i;
    // Compares the text, as the two tables need not point at the same string.
    EXPECT_STREQ(a.driver, b.driver);
    EXPECT_STREQ(a.out.name, b.out.name);
    EXPECT_EQ(a.out.width, b.out.width) << i;
    EXPECT_EQ(a.out.height, b.out.height) << i;
    EXPECT_EQ(a.out.exponent, b.out.exponent);
    EXPECT_EQ(a.in_width, b.in_width);
    EXPECT_EQ(a.inputs, b.inputs);
    EXPECT_EQ(a.set_entries, b.set_entries);
    EXPECT_EQ(a.table_bytes, b.table_bytes);
    for (int k = 0; k < 7; ++k) EXPECT_EQ(a.args[k], b.args[k]) << i << " " << k;
    EXPECT_EQ(a.out_mult, b.out_mult);
    EXPECT_EQ(a.block_hi, b.block_hi);
    EXPECT_EQ(a.block_lo, b.block_lo);
    EXPECT_EQ(a.clip_lo, b.clip_lo);
    EXPECT_EQ(a.clip_hi, b.clip_hi);
    EXPECT_EQ(a.macs, b.macs) << i;
  }
}

}  // namespace

namespace {

// The command end to end: the shipped description in a compiled network's
// folder, the demo picture's input tensor as float32 (each byte times its
// unit, 2^(8-7)), the output as float32 in the ONNX shape 1 x 3549 x 85.
TEST(RuntimeYolox, NetworkCommandWritesTheOutputTensorAsFloats) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at once apart; remove_all clears what an earlier
  // process with the same id may have left.
  const fs::path dir = fs::temp_directory_path() / ("runtime_yolox_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "net");
  fs::copy_file(KVRA_SOURCE_DIR "/model/description/yolox.net", dir / "net/network.net");
  fs::copy_file(KVRA_SOURCE_DIR "/model/description/yolox.tables", dir / "net/network.tables");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the command reads it.
  std::ofstream(dir / "net/network.json")
      << R"({"format": 1, "input": {"name": "images", "shape": [1, 3, 416, 416]},
            "outputs": [{"name": "output", "shape": [1, 3549, 85]}]})";

  ASSERT_TRUE(allocate_planes());
  ASSERT_EQ(ai_init(), 0);
  set_ram_map();
  fill_input_from_demo_picture();
  // Planar order, channel then row then column, whereas ai_x interleaves the channels within a
  // row. For c=1, y=2, x=5, element (416+2)*416+5 = 173893 takes byte 2*stride+16; a byte of 100
  // becomes 200.0.
  std::vector<float> input(3 * kNetworkSide * kNetworkSide);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < kNetworkSide; ++y)
      for (int x = 0; x < kNetworkSide; ++x)
        input[(static_cast<size_t>(c) * kNetworkSide + y) * kNetworkSide + x] =
            2.0f * ai_x[static_cast<long>(y) * kvra::kTensorRowStride + 3 * x + c];
  std::string error;
  const long shape[] = {1, 3, kNetworkSide, kNetworkSide};
  ASSERT_TRUE(kvra::write_float_npy((dir / "in.npy").string(), shape, input.data(), &error));

  const std::string command = std::string(KVRA_BINARY_DIR) + "/models --network " +
                              (dir / "net").string() + " --input-tensor " +
                              (dir / "in.npy").string() + " --output-tensor " +
                              (dir / "out.npy").string();
  // The command runs as its own process, sharing only the files in dir with this test.
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::vector<long> out_shape;
  std::vector<float> out;
  ASSERT_TRUE(kvra::read_float_npy((dir / "out.npy").string(), &out_shape, &out, &error)) << error;
  EXPECT_EQ(out_shape, (std::vector<long>{1, kModelOutputCells, kModelOutputValues}));
  const std::vector<int8_t> expected =
      read_file(KVRA_SOURCE_DIR "/tests/data/model/astronaut_cells.bin");
  // Guards expected[i] below, and fails if the reference file could not be read.
  ASSERT_EQ(out.size(), expected.size());
  int differing = 0;
  for (size_t i = 0; i < out.size(); ++i) differing += out[i] != expected[i] / 32.0f;
  EXPECT_EQ(differing, 0);
  // Reached only if no ASSERT failed; otherwise the folder and its files remain.
  fs::remove_all(dir);
}

}  // namespace
