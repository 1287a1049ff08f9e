// The fast engine's portable kernels: the plan's structure in plain C++, for
// CPUs without AVX2.  They read the lines directly (the plan has proved every
// slot in range) and skip the taps that carry no weight.

#include <algorithm>
#include <climits>

#include "emu/fast_kernels.h"

namespace kvra::fast {

namespace {

void store_lane_values(const RunInputs& in, int64_t x, const int32_t v[8]) {
  int32_t* acc = in.acc + 8 * x;
  for (int o = 0; o < 8; ++o) acc[o] = in.mode.accumulate ? wrap_add(acc[o], v[o]) : v[o];
}

const int8_t* slot(const LineView& line, int64_t x) { return line.base + 8 * x; }

void mul_piece(const RunInputs& in, const Piece& p) {
  for (int64_t x = p.x0; x <= p.x1; ++x) {
    int32_t v[8];
    for (int o = 0; o < 8; ++o) v[o] = slot(in.line[0], x)[o] * slot(in.line[1], x)[o];
    store_lane_values(in, x, v);
  }
}

// One product per tap and lane; the other lanes' kernel values are all 0.
void diagonal_piece(const RunInputs& in, const FastPlan& plan, const Piece& p) {
  for (int64_t x = p.x0; x <= p.x1; ++x) {
    int32_t v[8];
    for (int o = 0; o < 8; ++o) {
      int32_t k = plan.tap_max ? (p.zero_candidate ? 0 : INT32_MIN) : 0;
      for (int j = 0; j < p.taps->count; ++j) {
        const int t = p.taps->tap[j];
        const int32_t product =
            slot(in.line[kTapLine[t]], x + kTapDx[t])[o] * in.weights[64 * t + 9 * o];
        k = plan.tap_max ? std::max(k, product) : k + product;
      }
      // Lane maxima start from -128 and meet the seven zero kernel values.
      v[o] = plan.lane_max ? std::max(k, 0) : k;
    }
    store_lane_values(in, x, v);
  }
}

void dense_piece(const RunInputs& in, const Piece& p) {
  for (int64_t x = p.x0; x <= p.x1; ++x) {
    int32_t v[8] = {};
    for (int j = 0; j < p.taps->count; ++j) {
      const int t = p.taps->tap[j];
      const int8_t* s = slot(in.line[kTapLine[t]], x + kTapDx[t]);
      const int8_t* w = in.weights + 64 * t;
      for (int o = 0; o < 8; ++o)
        for (int i = 0; i < 8; ++i) v[o] += s[i] * w[8 * o + i];
    }
    store_lane_values(in, x, v);
  }
}

}  // namespace

void lane_values_portable(const RunInputs& in, const FastPlan& plan) {
  for (int k = 0; k < plan.piece_count; ++k) {
    const Piece& p = plan.piece[k];
    switch (plan.kernel) {
      case Kernel::mul: mul_piece(in, p); break;
      case Kernel::diagonal: diagonal_piece(in, plan, p); break;
      case Kernel::dense: dense_piece(in, p); break;
    }
  }
}

void output_stage_portable(const RunInputs& in, const FastPlan& plan) {
  const Requant& rq = in.rq;
  // The bias terms, as requantise() forms them.
  int32_t bias_term[8];
  for (int o = 0; o < 8; ++o) {
    const int32_t t2 = apply_exponent(in.bias[o] * rq.bias_scale, rq.bias_shift);
    bias_term[o] = wrap_add(wrap_mul(2, t2), 128);
  }
  for (int64_t x = in.x_first; x <= in.x_last; ++x) {
    const int64_t p = x - in.shift;
    for (int o = 0; o < 8; ++o) {
      const int32_t a = round_accumulator(in.acc[8 * x + o], in.mode.acc_round);
      const int32_t t1 = apply_exponent(wrap_mul(a, rq.acc_scale), rq.acc_shift);
      int32_t q = saturate_int8(wrap_add(t1, bias_term[o]) >> 8);
      const int8_t addend = plan.add_used ? in.add.base[8 * p + o] : int8_t{0};
      q = addend_stage(q, addend, rq, in.mode.add_max);
      if (in.mode.lut) q = table_stage(q, in.lut);
      q = clamp_stage(q, rq);
      in.out.base[8 * p + o] = static_cast<int8_t>(q);
      in.out_buf[8 * p + o] = static_cast<int8_t>(q);
    }
  }
}

}  // namespace kvra::fast
