#include "params/lut_tables.h"

#include <climits>
#include <cmath>

namespace {

constexpr int kEntries = 256;

// The input value served by entry i.
constexpr int input_of(int i) { return i < 128 ? i : i - 256; }

void store(int8_t* table, int i, int entry) {
  table[i] = static_cast<int8_t>(entry & 0xFF);
}

int saturate8(int v) { return v < -128 ? -128 : (v > 127 ? 127 : v); }

// Arithmetic right shift by a byte-sized count.  Counts of 31 and more give
// the same floor as 31 does for a 32-bit value, and keep the shift defined.
int shift_right(int v, int n) { return v >> (n > 31 ? 31 : n); }

// Conversion toward zero, as a cast would do, but defined for every input:
// the tables only produce in-range values for the scale exponents in use, and
// an absurd exponent must not turn into undefined behaviour.  NaN gives 0.
int truncate_to_int(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);
}

// Input scale 2^p / 128, formed in double and rounded to single.
float input_scale(const uint8_t* param) {
  return static_cast<float>(std::ldexp(1.0, param[0]) / 128.0);
}

// y = (x / (t + 1)) / s + 1/2 in double, rounded to single, then the
// single-precision floor: the shared last step of SiLU and GELU.
int gated_entry(float x, double t, float s) {
  const double xd = x, sd = s;
  const float y = static_cast<float>((xd / (t + 1.0)) / sd + 0.5);
  return truncate_to_int(std::floor(y));
}

}  // namespace

void make_relu_lut(const uint8_t* /*param*/, int8_t** lut) {
  int8_t* table = *lut;
  for (int i = 0; i < kEntries; ++i) {
    const int v = input_of(i);
    store(table, i, v > 0 ? v : 0);
  }
}

void make_sigmoid_lut(const uint8_t* param, int8_t** lut) {
  int8_t* table = *lut;
  const float s = input_scale(param);
  for (int i = 0; i < kEntries; ++i) {
    const float x = static_cast<float>(input_of(i)) * s;
    const float t = std::exp(-x);  // single-precision exponential
    const float y = static_cast<float>(128.0 / (static_cast<double>(t) + 1.0) + 0.5);
    int entry = truncate_to_int(std::floor(y));
    // 128 * sigmoid rounds up to 128 for large inputs, one past the int8 range.
    if (entry == 128) entry = 127;
    store(table, i, entry);
  }
}

void make_silu_lut(const uint8_t* param, int8_t** lut) {
  int8_t* table = *lut;
  const float s = input_scale(param);
  for (int i = 0; i < kEntries; ++i) {
    const float x = static_cast<float>(input_of(i)) * s;
    const float t = std::exp(-x);  // single precision
    store(table, i, gated_entry(x, t, s));
  }
}

void make_gelu_lut(const uint8_t* param, int8_t** lut) {
  int8_t* table = *lut;
  const float s = input_scale(param);
  for (int i = 0; i < kEntries; ++i) {
    const float x = static_cast<float>(input_of(i)) * s;
    const double t = std::exp(-1.702 * static_cast<double>(x));  // double here
    store(table, i, gated_entry(x, t, s));
  }
}

void make_prelu_lut(const uint8_t* param, int8_t** lut) {
  int8_t* table = *lut;
  const int a = param[0], b = param[1], c = param[2], d = param[3];
  for (int i = 0; i < kEntries; ++i) {
    const int v = input_of(i);
    int r = v;
    if (v < 0) {
      // |v*a| <= 32640 and |c*t| <= 130050, so nothing here can overflow,
      // even with the left scaling by up to 2^7.
      int t = (v * a) >> 6;
      t = c * t;
      t = b > 7 ? shift_right(t, b - 7) : t * (1 << (7 - b));
      r = (t + 128) >> 8;
    }
    store(table, i, saturate8(shift_right(r, d)));
  }
}

void make_leakyrelu_lut(const uint8_t* param, int8_t** lut, float slope) {
  int8_t* table = *lut;
  const int d = param[0];
  // The slope in 1/128 units, rounded half away from zero (the half added in
  // double) and kept as a whole number in single precision.  std::trunc
  // gives the same whole number as an integer conversion would, without
  // overflowing for an absurd slope.
  float m = 128.0f * slope;
  m = m >= 0 ? static_cast<float>(std::trunc(static_cast<double>(m) + 0.5))
             : static_cast<float>(std::trunc(static_cast<double>(m) - 0.5));
  for (int i = 0; i < kEntries; ++i) {
    const int v = input_of(i);
    int r = v;
    // The product is truncated, then the arithmetic shift floors it: a small
    // negative product gives -1, not 0.
    if (v < 0) r = truncate_to_int(static_cast<float>(v) * m) >> 7;
    store(table, i, saturate8(shift_right(r, d)));
  }
}

void make_clip_lut(int8_t** lut, int hi, int lo) {
  int8_t* table = *lut;
  for (int i = 0; i < kEntries; ++i) {
    const int v = input_of(i);
    store(table, i, v < lo ? lo : (v > hi ? hi : v));
  }
}

void make_softmax_lut(const uint8_t* param, int8_t** lut) {
  int8_t* table = *lut;
  const float s = static_cast<float>(std::ldexp(1.0, param[0]));
  for (int i = 0; i < kEntries; ++i) {
    const double diff = static_cast<double>(input_of(i)) - 127.0;
    const double arg = static_cast<double>(s) * diff / 128.0;
    const float y = static_cast<float>(std::exp(arg) * 127.0);  // double exponential
    store(table, i, truncate_to_int(std::floor(y)));
  }
}
