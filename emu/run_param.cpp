// The parameter block a run uses: the loaded one, or a built-in block.

#include <cstring>

#include "emu/kvra_emu.h"
#include "emu/run_engine.h"

namespace {

// Requantisation bytes of the built-in blocks: 64 * v rounds back to v, the
// bias and the addend get weight 0, and the clamp is the full int8 range.
constexpr int8_t kBuiltinRequant[8] = {5, 64, 8, 0, 64, 0, 127, -128};

}  // namespace

void make_run_param(int8_t* dst, const int8_t* src, int weights, int taps) {
  using namespace kvra;
  if (weights != 1 && weights != 3) {
    std::memcpy(dst, src, kBlockBytes);
    return;
  }
  // weights 1: identity (64 on the diagonal); weights 3: 64 everywhere.
  const int tap_count = tap_count_of(taps);
  for (int t = 0; t < tap_count; ++t)
    for (int o = 0; o < 8; ++o)
      for (int i = 0; i < 8; ++i)
        dst[64 * t + 8 * o + i] = (weights == 3 || o == i) ? int8_t{64} : int8_t{0};
  std::memset(dst + 64 * tap_count, 0, 8);
  std::memcpy(dst + 64 * tap_count + 8, kBuiltinRequant, sizeof kBuiltinRequant);
}
