// The run engine's inputs and the arithmetic of its stages.
//
// A run is split in two: prepare_run() decodes the registers, resolves the
// operand lines to memory, builds the run's parameter block and clips the
// pixel range, all into one RunInputs value; an engine then computes the row
// from that value alone.  run_reference() is the plain engine, written as the
// loop nest of the accelerator with one function per stage.  A faster engine
// takes the same RunInputs, so the two can be run on the same inputs and their
// line memory, accumulator and output buffer compared run for run.
//
// All arithmetic is 32-bit two's complement.  The wrapping operations are done
// on uint32_t and converted back, so that no signed overflow ever occurs.
#pragma once

#include <algorithm>
#include <cstdint>

namespace kvra {

// ---------------------------------------------------------------------------
// Run_mode fields.
struct RunMode {
  int weights = 0;      // bits 0-1: 1 identity, 3 all-64, else loaded block
  int taps = 0;         // bits 4-5: 1 one tap, 2 four taps, else nine
  int tap_count = 9;    // 1, 4 or 9, from taps
  bool tap_max = false;   // tap_op == 2: taps combined by maximum
  bool lane_max = false;  // lane_op == 2: lanes combined by maximum from -128
  bool lut = false;       // bit 12
  bool mul = false;       // bit 13: lane product L0 * L1
  int acc_round = 0;      // bits 14-15
  int edge = 0;           // bits 16-17
  bool accumulate = false;  // bit 18
  bool add_max = false;     // bit 9 or bit 11: maximum addend stage
};

constexpr int tap_count_of(int taps) { return taps == 1 ? 1 : taps == 2 ? 4 : 9; }

constexpr RunMode decode_run_mode(uint32_t m) {
  RunMode r;
  r.weights = static_cast<int>(m & 3);
  r.taps = static_cast<int>((m >> 4) & 3);
  r.tap_count = tap_count_of(r.taps);
  r.tap_max = ((m >> 8) & 3) == 2;
  r.lane_max = ((m >> 10) & 3) == 2;
  r.lut = (m >> 12) & 1;
  r.mul = (m >> 13) & 1;
  r.acc_round = static_cast<int>((m >> 14) & 3);
  r.edge = static_cast<int>((m >> 16) & 3);
  r.accumulate = (m >> 18) & 1;
  r.add_max = (m & 0xA00) != 0;
  return r;
}

// The eight requantisation bytes of a block, read as the stages use them.
struct Requant {
  int acc_shift = 0;   // signed
  int acc_scale = 0;   // unsigned
  int bias_shift = 0;  // signed
  int bias_scale = 0;  // unsigned
  int out_scale = 0;   // unsigned
  int add_scale = 0;   // unsigned
  int clip_max = 0;    // signed
  int clip_min = 0;    // signed
};

inline Requant decode_requant(const int8_t* b) {
  auto u = [](int8_t v) { return static_cast<int>(static_cast<uint8_t>(v)); };
  return {b[0], u(b[1]), b[2], u(b[3]), u(b[4]), u(b[5]), b[6], b[7]};
}

// ---------------------------------------------------------------------------
// Operand and output lines.  `base` is slot 0 of the line and `slots` the
// number of slots from there that lie in real memory.  Reads at or beyond
// `slots` (or of a line with no memory at all, slots == 0) give 0; writes
// there are dropped.
struct LineView {
  const int8_t* base = nullptr;
  int64_t slots = 0;

  int8_t lane(int64_t x, int k) const {
    return (x >= 0 && x < slots) ? base[8 * x + k] : int8_t{0};
  }
};

struct OutLineView {
  int8_t* base = nullptr;
  int64_t slots = 0;
};

// Everything a run engine needs.  The pixel range x_first..x_last is already
// clipped to the accumulator line (x <= 511), so every output index
// p = x - shift lies inside the output buffer as well.
struct RunInputs {
  RunMode mode;
  int64_t width = 0;     // W, the low 32 bits of Width as a signed value
  int64_t x_first = 0;   // first pixel computed
  int64_t x_last = -1;   // last pixel computed (inclusive)
  int shift = 0;         // output index p = x - shift
  LineView line[3];      // L0, L1, L2
  LineView add;          // LA
  OutLineView out;       // LO (line memory or the discard line)
  const int8_t* weights = nullptr;  // 64 bytes per tap: w[t][8 * o + i]
  const int8_t* bias = nullptr;     // 8 bytes, one per output lane
  Requant rq;
  const int8_t* lut = nullptr;      // 256 entries
  int32_t* acc = nullptr;           // accumulator line, index 8 * x + lane
  int8_t* out_buf = nullptr;        // output buffer, index 8 * p + lane
};

// Decodes the run registers (already stored) into a RunInputs and fills
// run_param through make_run_param().
RunInputs prepare_run();

// The reference engine.
void run_reference(const RunInputs& in);

// ---------------------------------------------------------------------------
// 32-bit wrapping arithmetic.
constexpr int32_t wrap(uint32_t v) { return static_cast<int32_t>(v); }
constexpr int32_t wrap_add(int32_t a, int32_t b) {
  return wrap(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
constexpr int32_t wrap_sub(int32_t a, int32_t b) {
  return wrap(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
constexpr int32_t wrap_mul(int32_t a, int32_t b) {
  return wrap(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// Shifts for any distance >= 0.  A left shift multiplies modulo 2^32, so 32
// or more gives 0; an arithmetic right shift divides by 2^d rounding toward
// minus infinity, so 32 or more gives 0 for values >= 0 and -1 below.
constexpr int32_t shift_left(int32_t v, int d) {
  return d >= 32 ? 0 : wrap(static_cast<uint32_t>(v) << d);
}
constexpr int32_t shift_right(int32_t v, int d) {
  return d >= 32 ? (v < 0 ? -1 : 0) : (v >> d);
}

// A shift exponent byte e: right by e - 7 when e > 7, else left by 7 - e.
constexpr int32_t apply_exponent(int32_t v, int e) {
  return e > 7 ? shift_right(v, e - 7) : shift_left(v, 7 - e);
}

// ---------------------------------------------------------------------------
// Stages after the lane value, in the order the run applies them.

// Rounding shift of the accumulated value by acc_round.
constexpr int32_t round_accumulator(int32_t a, int acc_round) {
  switch (acc_round) {
    case 0: return wrap_add(a, 32) >> 6;
    case 1: return wrap_add(a, 8) >> 4;
    default: return wrap_add(a, 2) >> 2;
  }
}

constexpr int32_t saturate_int8(int32_t q) { return std::clamp(q, -128, 127); }

// Accumulator term, bias term and the requantised, saturated value.
constexpr int32_t requantise(int32_t a, int8_t bias, const Requant& rq) {
  const int32_t t1 = apply_exponent(wrap_mul(a, rq.acc_scale), rq.acc_shift);
  const int32_t t2 = apply_exponent(bias * rq.bias_scale, rq.bias_shift);
  const int32_t sum = wrap_add(wrap_add(t1, wrap_mul(2, t2)), 128);
  return saturate_int8(sum >> 8);
}

// Addend stage.  q is in -128..127 and every factor is a byte, so nothing
// here can overflow: the result lies in -1020..1012.
constexpr int32_t addend_stage(int32_t q, int8_t addend, const Requant& rq,
                               bool add_max) {
  if (add_max) return std::max((q * rq.out_scale + 32) >> 6, int32_t{addend});
  return (q * rq.out_scale + addend * rq.add_scale + 32) >> 6;
}

// Table stage.  The table holds entry q for q >= 0 and q + 256 for q < 0,
// which for every q from -256 to 255 is the low 8 bits of q.  Values further
// out (only reachable with out_scale above 64 and a large addend) are looked
// up by their low 8 bits too, so the index always stays in the table.
inline int32_t table_stage(int32_t q, const int8_t* lut) {
  return lut[static_cast<uint8_t>(q)];
}

// Final bounds: first the upper, then the lower.  The result is always a
// byte value, since both bounds are.
constexpr int32_t clamp_stage(int32_t q, const Requant& rq) {
  q = std::min(q, rq.clip_max);
  return std::max(q, rq.clip_min);
}

// ---------------------------------------------------------------------------
// Tap geometry: tap t reads line kTapLine[t] at pixel x + kTapDx[t].
constexpr int kTapLine[9] = {1, 1, 2, 2, 0, 0, 0, 1, 2};
constexpr int kTapDx[9] = {0, 1, 0, 1, -1, 0, 1, -1, -1};

// Whether tap t of a form with `tap_count` taps takes part at pixel x of a
// run of width w.  At the ends of a row the taps that would reach past the
// row are left out; the nine-tap form keeps its right taps when w == 1.
constexpr bool tap_present(int tap_count, int t, int64_t x, int64_t w) {
  if (tap_count == 9) {
    if (x == 0 && kTapDx[t] < 0) return false;
    if (x == w - 1 && w > 1 && kTapDx[t] > 0) return false;
  } else if (tap_count == 4) {
    if (x == w - 1 && kTapDx[t] > 0) return false;
  }
  return true;
}

}  // namespace kvra
