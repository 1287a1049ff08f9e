#include "params/dense_param.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "emu/kvra_emu.h"
#include "imath/imath.h"

namespace {

int8_t low_byte(int value) { return static_cast<int8_t>(value & 0xFF); }

// Parameter bytes that carry signed quantities (weights, biases, gamma, beta).
int signed_at(const uint8_t* param, long index) {
  return static_cast<int8_t>(param[index]);
}

// Arithmetic right shift by a byte-sized count; counts past 31 floor the same
// way 31 does, without an out-of-range shift.
int shift_right(int v, int n) { return v >> (n > 31 ? 31 : n); }

// Nine-tap form: the taps that read pixel x of line 0, line 1 and line 2.
constexpr int kFeatureTap[3] = {5, 0, 2};
constexpr int kNineTapBias = 576;
constexpr int kNineTapRequant = 584;
constexpr int kOneTapBias = 64;
constexpr int kOneTapRequant = 72;

}  // namespace

void make_linear_param(const uint8_t* param, int8_t** para, int cin, int cout) {
  // An empty layer has no block to hold anything.
  if (cin <= 0 || cout <= 0) return;
  // Counted in 64 bits: channel counts near INT_MAX must not overflow.
  const long groups = (static_cast<long>(cout) + 7) / 8;
  const long triples = (static_cast<long>(cin) + 23) / 24;
  const long blocks = groups * triples;
  for (long b = 0; b < blocks; ++b) std::memset(para[b], 0, kNineTapRequant);

  const long weights = static_cast<long>(cin) * cout;
  for (int o = 0; o < cout; ++o) {
    const int group = o / 8, out_lane = o % 8;
    // Features beyond Cin stay at the cleared zero.
    for (int f = 0; f < cin; ++f) {
      int8_t* block = para[triples * group + f / 24];
      const int lane = (f / 3) % 8;
      block[64 * kFeatureTap[f % 3] + 8 * out_lane + lane] =
          static_cast<int8_t>(param[static_cast<long>(o) * cin + f]);
    }
    // The bias joins in the group's last block, after all partial sums.
    int8_t* last = para[triples * group + triples - 1];
    last[kNineTapBias + out_lane] = static_cast<int8_t>(param[weights + o]);
  }

  const uint8_t* trailer = param + weights + cout;
  for (long b = 0; b < blocks; ++b) {
    int8_t* rq = para[b] + kNineTapRequant;
    for (int k = 0; k < 4; ++k) rq[k] = static_cast<int8_t>(trailer[k]);
    rq[4] = low_byte(64);    // out_scale
    rq[5] = low_byte(64);    // add_scale
    rq[6] = low_byte(127);   // clip_max
    rq[7] = low_byte(-128);  // clip_min
  }
}

void make_batchnorm2d_param(const uint8_t* param, int8_t** para, int channels) {
  if (channels <= 0) return;
  const long groups = (static_cast<long>(channels) + 7) / 8;
  const uint8_t* trailer = param + 2L * channels;
  for (long g = 0; g < groups; ++g) {
    int8_t* block = para[g];
    std::memset(block, 0, kvra::kBlockBytes);
    // Lanes past the last channel read on into the bytes after gamma and
    // beta; they stay within the 2C + 8 bytes of the table.
    for (int j = 0; j < 8; ++j) {
      const long c = 8L * g + j;
      block[9 * j] = static_cast<int8_t>(param[c]);
      block[kOneTapBias + j] = static_cast<int8_t>(param[channels + c]);
    }
    int8_t* rq = block + kOneTapRequant;
    for (int k = 0; k < 4; ++k) rq[k] = static_cast<int8_t>(trailer[k]);
    rq[4] = low_byte(64);    // out_scale
    rq[5] = low_byte(0);     // add_scale
    rq[6] = low_byte(127);   // clip_max
    rq[7] = low_byte(-128);  // clip_min
  }
}

void make_layernorm_param(const uint8_t* param, int8_t** para, int elements) {
  // A negative count would index before the table.
  if (elements < 0) return;
  const long n = elements;
  const long even = (n + 1) / 2 * 2;
  const int g0 = param[2 * n], b0 = param[2 * n + 1], o0 = param[2 * n + 2];

  int largest = 0;
  for (long i = 0; i < n; ++i)
    largest = std::max(largest, std::abs(shift_right(signed_at(param, i) * 128, g0)));
  // Rescale gamma so that its largest magnitude fits below 128.
  const int d = kvra::log_2(largest) - 6;

  int8_t* table = para[0];
  std::memset(table, 0, kvra::kBlockBytes);
  for (long i = 0; i < n; ++i) {
    const int8_t gamma = low_byte(shift_right(signed_at(param, i) * 128, d + g0));
    const int8_t beta = low_byte(shift_right(signed_at(param, n + i) * 128, b0 + o0));
    std::memset(table + 8 * i, gamma, 8);
    std::memset(table + 8 * (even + i), beta, 8);
  }
  table[16 * even] = low_byte(o0);
  table[16 * even + 1] = low_byte(d);
}
