// The reference run engine: the accelerator's loop nest, one function per
// stage, reading every operand straight from memory as it goes.
//
// Reading as it goes matters only when the output line overlaps an input
// line: pixels ascending and output lanes 0 to 7 within each pixel, every
// value written as soon as it is computed, so later pixels and lanes see the
// values already replaced.

#include "emu/run_engine.h"

namespace kvra {

namespace {

// K(i): the products of input lane i over the taps present at pixel x,
// combined by sum or, with tap_op 2, by maximum (with no floor).
int32_t kernel_value(const RunInputs& in, int64_t x, int o, int i) {
  const int taps = in.mode.tap_count;
  bool any = false;
  int32_t k = 0;
  for (int t = 0; t < taps; ++t) {
    if (!tap_present(taps, t, x, in.width)) continue;
    const int32_t sample = in.line[kTapLine[t]].lane(x + kTapDx[t], i);
    const int32_t product = sample * in.weights[64 * t + 8 * o + i];
    k = !any ? product : in.mode.tap_max ? std::max(k, product) : k + product;
    any = true;
  }
  return k;
}

// v: the lanes' kernel values combined by maximum from -128, or the lane
// product of L0 and L1, or the sum of the lanes' kernel values.  At most
// 8 * 9 products of two bytes: no overflow.
int32_t lane_value(const RunInputs& in, int64_t x, int o) {
  if (in.mode.lane_max) {
    int32_t v = -128;
    for (int i = 0; i < 8; ++i) v = std::max(v, kernel_value(in, x, o, i));
    return v;
  }
  if (in.mode.mul) return in.line[0].lane(x, o) * in.line[1].lane(x, o);
  int32_t v = 0;
  for (int i = 0; i < 8; ++i) v += kernel_value(in, x, o, i);
  return v;
}

// Adds v to (or stores it in) the accumulator position and returns the sum.
int32_t accumulate(const RunInputs& in, int64_t x, int o, int32_t v) {
  int32_t& cell = in.acc[8 * x + o];
  cell = in.mode.accumulate ? wrap_add(cell, v) : v;
  return cell;
}

void write_output(const RunInputs& in, int64_t p, int o, int32_t q) {
  const auto byte = static_cast<int8_t>(q);
  if (p < in.out.slots) in.out.base[8 * p + o] = byte;
  in.out_buf[8 * p + o] = byte;
}

}  // namespace

void run_reference(const RunInputs& in) {
  for (int64_t x = in.x_first; x <= in.x_last; ++x) {
    const int64_t p = x - in.shift;
    for (int o = 0; o < 8; ++o) {
      const int32_t v = lane_value(in, x, o);
      const int32_t a = round_accumulator(accumulate(in, x, o, v), in.mode.acc_round);
      int32_t q = requantise(a, in.bias[o], in.rq);
      q = addend_stage(q, in.add.lane(p, o), in.rq, in.mode.add_max);
      if (in.mode.lut) q = table_stage(q, in.lut);
      q = clamp_stage(q, in.rq);
      write_output(in, p, o, q);
    }
  }
}

}  // namespace kvra
