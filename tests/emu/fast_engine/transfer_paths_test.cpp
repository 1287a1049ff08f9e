// The transfers' fast paths against the general loops: random descriptors
// (every step, phase, channel count up to 12 and small offsets), padding and
// replication modes, lines near the end of line memory and reads near the end
// of the output buffer, each done once with the reference setting (general
// loops only) and once with the fast one, from the same state.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "emu/fast_engine.h"
#include "emu/kvra_emu.h"

using namespace kvra;

namespace {

class TransferPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ai_init(), 0);
    saved_ = run_engine;
  }
  void TearDown() override { run_engine = saved_; }
  RunEngine saved_ = RunEngine::fast;
};

struct Descriptor {
  int channels, offset, step, phase, mode;
};

Descriptor random_descriptor(std::mt19937& rng) {
  Descriptor d;
  d.channels = rng() % 4 == 0 ? static_cast<int>(rng() % 13) : 1 + static_cast<int>(rng() % 8);
  d.offset = rng() % 3 == 0 ? static_cast<int>(rng() % 64) : 0;
  d.step = rng() % 3 == 0 ? static_cast<int>(rng() % 16) : 1;
  d.phase = rng() % 3 == 0 ? static_cast<int>(rng() % 16) : 0;
  d.mode = static_cast<int>(rng() % 16) << 8 | static_cast<int>(rng() & 5);
  return d;
}

TEST_F(TransferPathsTest, WritesMatchTheGeneralLoop) {
  std::mt19937 rng(31);
  std::vector<int8_t> src(64 + 700 * 12 + 64);
  std::vector<int8_t> start(kLineBytes), general(kLineBytes);
  for (auto& b : src) b = static_cast<int8_t>(rng());
  for (int c = 0; c < 3000; ++c) {
    const Descriptor d = random_descriptor(rng);
    ai_data_channel_stride(d.channels, d.offset, d.step, d.phase, 8, 0, 1, 0, d.mode);
    const int line = rng() % 4 == 0 ? kLineSlots - static_cast<int>(rng() % 700)
                                    : static_cast<int>(rng() % 64) * 512;
    const int pixels = rng() % 8 == 0 ? static_cast<int>(rng() % 4) : static_cast<int>(rng() % 600);
    for (int i = 0; i < 64; ++i)  // some fresh bytes where the write lands
      emu_line_buf[(8 * static_cast<std::size_t>(line) + 8 * i) % kLineBytes] = static_cast<int8_t>(rng());
    std::memcpy(start.data(), emu_line_buf, kLineBytes);

    run_engine = RunEngine::reference;
    ai_data_write(line, src.data() + 16, pixels);
    std::memcpy(general.data(), emu_line_buf, kLineBytes);
    std::memcpy(emu_line_buf, start.data(), kLineBytes);
    run_engine = RunEngine::fast;
    ai_data_write(line, src.data() + 16, pixels);
    ASSERT_EQ(std::memcmp(general.data(), emu_line_buf, kLineBytes), 0)
        << "case " << c << ": line " << line << ", " << pixels << " pixels, channels "
        << d.channels << " offset " << d.offset << " step " << d.step << " phase " << d.phase
        << " mode " << d.mode;
  }
}

TEST_F(TransferPathsTest, ReadsMatchTheGeneralLoop) {
  std::mt19937 rng(37);
  for (std::size_t i = 0; i < kOutBytes; ++i) emu_out_buf[i] = static_cast<int8_t>(rng());
  // Room for the largest read: 2 * 300 slots of 12 bytes, and a margin that
  // must stay untouched.
  std::vector<int8_t> general(8192), fast(8192);
  for (int c = 0; c < 3000; ++c) {
    const Descriptor d = random_descriptor(rng);
    const int offset = rng() % 4 == 0 ? static_cast<int>(rng() % 4096) : d.offset;
    ai_data_channel_stride(8, 0, 1, 0, d.channels, offset, d.step, d.phase, 0);
    const int pixels = rng() % 8 == 0 ? static_cast<int>(rng() % 4) : static_cast<int>(rng() % 600);
    std::fill(general.begin(), general.end(), int8_t{0x5A});
    std::fill(fast.begin(), fast.end(), int8_t{0x5A});

    run_engine = RunEngine::reference;
    ai_data_read(general.data(), pixels);
    run_engine = RunEngine::fast;
    ai_data_read(fast.data(), pixels);
    ASSERT_EQ(general, fast) << "case " << c << ": " << pixels << " pixels, channels "
                             << d.channels << " offset " << offset << " step " << d.step
                             << " phase " << d.phase;
  }
}

}  // namespace
