// The output stage of a nine-tap block's run into the discard line, with
// the zero line as its addend and no table, on one lane: the definition the
// layer paths' kernels are tested against (see run_engine.h for the
// stages).
#pragma once

#include <cstdint>

#include "emu/run_engine.h"

namespace kvra::accel {

// Where a nine-tap block's bias and requantisation bytes lie.
constexpr int kNineTapBiasOffset = 64 * 9;
constexpr int kNineTapRequantOffset = kNineTapBiasOffset + 8;

// Lane o's output byte for the sum `sum`, with `block`'s bias and
// requantisation bytes.
inline int8_t nine_tap_output_byte(int32_t sum, const int8_t* block, int o) {
  const Requant rq = decode_requant(block + kNineTapRequantOffset);
  int32_t q = requantise(round_accumulator(sum, 0), block[kNineTapBiasOffset + o], rq);
  q = addend_stage(q, 0, rq, false);
  return static_cast<int8_t>(clamp_stage(q, rq));
}

}  // namespace kvra::accel
