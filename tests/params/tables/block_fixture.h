// Helpers shared by the builder tests: parameter blocks pre-filled with a
// marker byte (so that untouched bytes can be told from cleared ones), and a
// one-pixel evaluation of a block by the accelerator's run arithmetic.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace ptest {

constexpr int kBlock = 768;
constexpr int8_t kMarker = 0x5A;

// N blocks of 768 bytes plus `extra` bytes after the last one, all holding
// the marker, and the pointer array a builder takes.
template <int N, int Extra = 0>
struct Blocks {
  alignas(16) int8_t bytes[N * kBlock + Extra];
  int8_t* para[N];
  Blocks() {
    std::memset(bytes, kMarker, sizeof bytes);
    for (int b = 0; b < N; ++b) para[b] = bytes + b * kBlock;
  }
  int8_t* block(int b) { return para[b]; }
};

// The input lanes that each tap of a form reads at one pixel.
using TapInputs = std::array<std::array<int, 8>, 9>;

inline TapInputs uniform_inputs(int taps, int value) {
  TapInputs in{};
  for (int t = 0; t < taps; ++t) in[t].fill(value);
  return in;
}

// Output lane o of one pixel of a run with the block's weights, summing over
// taps and lanes, accumulator rounding (a + 32) >> 6, and the sum addend
// stage, as the run engine computes it.
inline int run_lane(const int8_t* block, int form_taps, const TapInputs& in,
                    int addend, int o) {
  int v = 0;
  for (int t = 0; t < form_taps; ++t)
    for (int i = 0; i < 8; ++i) v += in[t][i] * block[64 * t + 8 * o + i];
  const int a = (v + 32) >> 6;
  const int8_t* rq = block + 64 * form_taps + 8;
  auto exp_shift = [](int value, int shift) {
    return shift > 7 ? value >> (shift - 7) : value * (1 << (7 - shift));
  };
  const int t1 = exp_shift(a * static_cast<uint8_t>(rq[1]), rq[0]);
  const int t2 = exp_shift(block[64 * form_taps + o] * static_cast<uint8_t>(rq[3]), rq[2]);
  int q = std::clamp((t1 + 2 * t2 + 128) >> 8, -128, 127);
  q = (q * static_cast<uint8_t>(rq[4]) + addend * static_cast<uint8_t>(rq[5]) + 32) >> 6;
  q = std::min(q, static_cast<int>(rq[6]));
  q = std::max(q, static_cast<int>(rq[7]));
  return q;
}

// Lane 0 of a one-tap identity-style run: value a in Line_buf1, b as addend.
inline int run_one_tap(const int8_t* block, int a, int b) {
  return run_lane(block, 1, uniform_inputs(1, a), b, 0);
}

inline int u8(int8_t byte) { return static_cast<uint8_t>(byte); }

}  // namespace ptest
