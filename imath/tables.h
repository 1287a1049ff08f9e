// Constant tables of the fixed-point kernels in imath.h.
//
// The tables are produced by the compiler from their defining formulas, so
// that there is no list of magic numbers to keep in step with the formulas.
// The floating-point steps are the ones the hardware's tables were made with:
// double precision, correctly rounded, then rounded to an integer with ties to
// even.  Three entries of `param_n2e` land exactly on a half in double
// precision (220, 221 and 232).  For 221 and 232 the exact rational value lies
// just below the half, so rounding the double to even puts those two entries
// one above the exactly rounded value; the hardware's table has them so.
#pragma once

#include <array>
#include <cstdint>
#include <numbers>

namespace kvra {
namespace tables_detail {

// Nearest integer, ties to even.  Valid for 0 <= |v| < 2^62, where the
// truncated value and the fraction v - t are both exact.
constexpr int64_t round_half_even(double v) {
  const auto t = static_cast<int64_t>(v);  // toward zero
  const double frac = v - static_cast<double>(t);
  if (frac > 0.5) return t + 1;
  if (frac < -0.5) return t - 1;
  if (frac == 0.5) return (t & 1) ? t + 1 : t;
  if (frac == -0.5) return (t & 1) ? t - 1 : t;
  return t;
}

constexpr double pow2(int k) {
  double p = 1.0;
  for (int i = 0; i < k; ++i) p *= 2.0;
  return p;
}

// i^2 * 2^48 * 10^-5: the epsilon term of a variance, 2^48-scaled.  The
// square and the power of two are exact in double, so the one rounding step
// before the final one is the division by 10^5.
constexpr std::array<int64_t, 257> make_n2e() {
  std::array<int64_t, 257> t{};
  for (int i = 0; i <= 256; ++i) {
    t[i] = round_half_even(static_cast<double>(i * i) * pow2(48) / 100000.0);
  }
  return t;
}

// -2^k / ln 2: converts a natural exponent into halvings, 2^k-scaled.
constexpr std::array<int64_t, 17> make_rln2() {
  std::array<int64_t, 17> t{};
  for (int k = 1; k <= 16; ++k) {
    t[k] = -round_half_even(pow2(k) / std::numbers::ln2);
  }
  return t;
}

// The quadratic and linear coefficients of the fit
// 2^-phi ~ 1 - 0.6745 phi + 0.176 phi^2, at the scales 2^(k-1).
constexpr std::array<int64_t, 18> make_a() {
  std::array<int64_t, 18> t{};
  for (int k = 1; k <= 17; ++k) t[k] = round_half_even(0.352 * pow2(k - 1));
  return t;
}

constexpr std::array<int64_t, 20> make_b() {
  std::array<int64_t, 20> t{};
  for (int k = 1; k <= 19; ++k) t[k] = -round_half_even(1.34902 * pow2(k - 1));
  return t;
}

}  // namespace tables_detail

inline constexpr std::array<int64_t, 257> param_n2e = tables_detail::make_n2e();
inline constexpr std::array<int64_t, 17> param_rln2 = tables_detail::make_rln2();
inline constexpr std::array<int64_t, 18> param_a = tables_detail::make_a();
inline constexpr std::array<int64_t, 20> param_b = tables_detail::make_b();

}  // namespace kvra
