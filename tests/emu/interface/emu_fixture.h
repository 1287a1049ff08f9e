// Shared fixture and helpers for the emulator tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "emu/kvra_emu.h"
#include "tests/captured_stdout.h"

namespace emu_test {

using Slot = std::array<int8_t, 8>;

inline Slot all_lanes(int v) {
  Slot s;
  s.fill(static_cast<int8_t>(v));
  return s;
}

// Starts every case from a freshly initialised emulator with all memories
// cleared, so that untouched bytes read 0 unless a case presets them.
class EmuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ai_init(), 0);
    std::memset(emu_line_buf, 0, kvra::kLineBytes);
    std::memset(emu_line_acc, 0, kvra::kAccPositions * 8 * sizeof(int32_t));
    std::memset(emu_line_none, 0, kvra::kLineBytes);
    std::memset(emu_out_buf, 0, kvra::kOutBytes);
    std::memset(emu_param, 0, kvra::kBlockBytes);
    std::memset(emu_lut, 0, kvra::kLutBytes);
  }

 public:
  static Slot slot(int line, int x) {
    Slot s;
    std::memcpy(s.data(), emu_line_buf + 8 * (line + x), 8);
    return s;
  }
  static void set_slot(int line, int x, const Slot& s) {
    std::memcpy(emu_line_buf + 8 * (line + x), s.data(), 8);
  }
  static Slot out_slot(int p) {
    Slot s;
    std::memcpy(s.data(), emu_out_buf + 8 * p, 8);
    return s;
  }
  static void set_out_slot(int p, const Slot& s) { std::memcpy(emu_out_buf + 8 * p, s.data(), 8); }
  static int32_t acc(int x, int lane) { return emu_line_acc[8 * x + lane]; }
};

using kvra_test::stdout_of;

// The requantisation bytes of the built-in blocks (identity output stage).
constexpr std::array<int, 8> kIdentityRequant = {5, 64, 8, 0, 64, 0, 127, -128};

// A parameter block with T taps, built up weight by weight and loaded with
// ai_parameter_write.
struct Block {
  alignas(16) int8_t bytes[kvra::kBlockBytes] = {};
  int taps;

  explicit Block(int tap_count, std::array<int, 8> requant = kIdentityRequant) : taps(tap_count) {
    set_requant(requant);
  }
  void weight(int t, int o, int i, int w) { bytes[64 * t + 8 * o + i] = static_cast<int8_t>(w); }
  void bias(int o, int b) { bytes[64 * taps + o] = static_cast<int8_t>(b); }
  void set_requant(const std::array<int, 8>& r) {
    for (int k = 0; k < 8; ++k) bytes[64 * taps + 8 + k] = static_cast<int8_t>(r[k]);
  }
  void load() const { ai_parameter_write(bytes, taps == 1 ? 1 : taps == 4 ? 2 : 3); }
};

// Floor division, the meaning of an arithmetic right shift.
constexpr int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

constexpr int64_t sat8(int64_t v) { return v < -128 ? -128 : v > 127 ? 127 : v; }

}  // namespace emu_test
