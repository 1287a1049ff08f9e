// The fuzz targets as ordinary tests: fuzz_ai_calls gives the same emulator
// state for an input whatever ran before it, the load, save and load round
// trip holds on the BMP seeds and the test pictures, and the PNG and JPEG
// targets hold on their seeds, every cut of them and scrambled copies.

#define KVRA_FUZZ_NO_ENTRY
#include "tests/fuzz/fuzz_ai_calls.cpp"
#include "tests/fuzz/fuzz_bmp_round_trip.cpp"
#include "tests/fuzz/fuzz_load_jpeg.cpp"
#include "tests/fuzz/fuzz_load_png.cpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace {

// What an input leaves behind that a later call could see.
std::vector<int8_t> emulator_state() {
  std::vector<int8_t> state;
  auto add = [&state](const void* p, std::size_t n) {
    const std::size_t at = state.size();
    state.resize(at + n);
    std::memcpy(state.data() + at, p, n);
  };
  add(ai_pt, kvra::kRegisterBytes);
  add(emu_line_buf, kvra::kLineBytes);
  add(emu_line_none, kvra::kLineBytes);
  add(emu_line_acc, kvra::kAccPositions * 8 * sizeof(int32_t));
  add(emu_out_buf, kvra::kOutBytes);
  add(run_param, kvra::kRunParamBytes);
  add(g_source, kSourceBytes);
  add(g_dest, kDestBytes);
  return state;
}

std::vector<uint8_t> random_input(std::mt19937& rng) {
  std::vector<uint8_t> input(64 + rng() % 192);
  for (uint8_t& b : input) b = static_cast<uint8_t>(rng());
  return input;
}

TEST(FuzzReplay, AnInputLeavesTheSameStateWhateverRanBefore) {
  std::mt19937 rng(20261222);
  ::testing::internal::CaptureStdout();  // the emulator's misuse messages
  int differing = 0;
  for (int i = 0; i < 40; ++i) {
    const std::vector<uint8_t> input = random_input(rng);
    const std::vector<uint8_t> other = random_input(rng);
    fuzz_ai_calls_one(input.data(), input.size());
    const std::vector<int8_t> alone = emulator_state();
    fuzz_ai_calls_one(other.data(), other.size());
    fuzz_ai_calls_one(input.data(), input.size());
    differing += emulator_state() != alone;
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(differing, 0);
}

std::vector<uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FuzzReplay, LoadSaveLoadRoundTripHoldsOnTheSeeds) {
  int files = 0;
  for (const char* folder : {"/tests/fuzz/seeds_fuzz_load_bmp", "/tests/data/bmp"}) {
    for (const auto& entry : std::filesystem::directory_iterator(KVRA_SOURCE_DIR + std::string(folder))) {
      if (entry.path().extension() != ".bmp") continue;
      SCOPED_TRACE(entry.path().string());
      const std::vector<uint8_t> bytes = file_bytes(entry.path());
      ::testing::internal::CaptureStderr();
      const bool holds = round_trip_holds(bytes.data(), bytes.size());
      ::testing::internal::GetCapturedStderr();
      EXPECT_TRUE(holds);
      ++files;
    }
  }
  EXPECT_GT(files, 8);
}

}  // namespace

// Each seed whole, cut at every length, and with bytes scrambled from
// several places on: the target traps on any broken promise, the sanitizer
// build on any access outside its memory.
TEST(FuzzReplay, PictureReadersHoldOnTheSeedsCutAndScrambled) {
  std::mt19937 rng(20270104);
  int files = 0;
  const std::pair<const char*, void (*)(const uint8_t*, size_t)> targets[] = {
      {"/tests/fuzz/seeds_fuzz_load_png", fuzz_load_png_one},
      {"/tests/fuzz/seeds_fuzz_load_jpeg", fuzz_load_jpeg_one}};
  for (const auto& [folder, target] : targets) {
    for (const auto& entry :
         std::filesystem::directory_iterator(KVRA_SOURCE_DIR + std::string(folder))) {
      SCOPED_TRACE(entry.path().string());
      const std::vector<uint8_t> bytes = file_bytes(entry.path());
      for (std::size_t n = 0; n <= bytes.size(); ++n) target(bytes.data(), n);
      for (int i = 0; i < 200; ++i) {
        std::vector<uint8_t> changed = bytes;
        const int flips = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < flips; ++k) changed[rng() % changed.size()] = static_cast<uint8_t>(rng());
        target(changed.data(), changed.size());
      }
      ++files;
    }
  }
  EXPECT_GE(files, 10);
}
