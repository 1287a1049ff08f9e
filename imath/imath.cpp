// Fixed-point kernels; see imath.h for what each computes.

#include "imath/imath.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "imath/tables.h"

namespace kvra {
namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// Bit s of v, and whether any bit below s is set: the two facts a
// round-half-to-even step needs about the bits it drops.
constexpr int64_t bit(int64_t v, int s) { return (v >> s) & 1; }
constexpr bool any_below(int64_t v, int s) {
  return (static_cast<uint64_t>(v) & ((uint64_t{1} << s) - 1)) != 0;
}

// Shift applied by the normalisation datapaths to cut a factor to its top
// c + 1 significant bits.  The magnitude enters as its low 32 bits.
int truncation_shift(uint32_t magnitude, int c) {
  const int d = nlz(magnitude) - (23 - c);
  return d <= 7 ? 8 - d : 0;
}

}  // namespace

int64_t n2e(int i, int a) {
  i = std::clamp(i, 0, 256);
  a = std::clamp(a, 0, 49);
  const int64_t v = param_n2e[i];
  const int64_t r = v >> (49 - a);
  if (a == 49) return r;
  const int s = 48 - a;
  const int64_t half = bit(v, s);
  if (r & 1) return r + half;
  return (half && any_below(v, s)) ? r + 1 : r;
}

int64_t idiv(int64_t num, int64_t den) {
  if (den == 0) return 0;
  // The hardware divides 2*num by 2*den; the quotient is the same as
  // num / den and this form cannot overflow on the doubling.
  const int64_t q = (num == kInt64Min && den == -1) ? kInt64Max : num / den;
  return (q >> 1) + (q & 1);
}

int64_t isqrt(int64_t x) {
  // Root of 4x, two bits per step.  Unsigned so that out-of-range inputs wrap
  // instead of overflowing; for 0 <= x < 2^61 nothing wraps.
  uint64_t y = static_cast<uint64_t>(x) << 2;
  uint64_t r = 0;
  for (int i = 1; i <= 32; ++i) {
    const int s = 2 * (32 - i);
    const uint64_t rem = y >> s;
    const uint64_t trial = 4 * r + 1;
    if (rem >= trial) {
      const uint64_t low = y & ((uint64_t{1} << s) - 1);
      y = low | ((rem - trial) << s);
      r = 2 * r + 1;
    } else {
      r = 2 * r;
    }
  }
  // r = floor(2 sqrt x); halve it rounding up.
  return static_cast<int64_t>((r >> 1) + (r & 1));
}

int popcount(uint32_t x) {
  x -= (x >> 1) & 0x55555555u;
  x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
  x = (x + (x >> 4)) & 0x0f0f0f0fu;
  x += x << 8;
  x += x << 16;
  return static_cast<int>(x >> 24);
}

int nlz(uint32_t x) {
  x |= x >> 1;
  x |= x >> 2;
  x |= x >> 4;
  x |= x >> 8;
  x |= x >> 16;
  return popcount(~x);
}

int64_t imul(int64_t a, int64_t b, int c) {
  c = std::clamp(c, 0, 24);  // keeps every shift below 64
  const int64_t mask = (int64_t{1} << (c + 2)) - 1;

  const int sb = truncation_shift(static_cast<uint32_t>(b), c);
  const int64_t bm = (b >> sb) & mask;

  uint32_t a_low = static_cast<uint32_t>(a);
  if (a < 0) a_low = 0u - a_low;  // 32-bit negation, as the datapath does
  const int sa = truncation_shift(a_low, c);
  int64_t am = a >> sa;
  if (am < 0) {
    am = -static_cast<int64_t>((0 - static_cast<uint64_t>(am)) & static_cast<uint64_t>(mask));
  } else {
    am &= mask;
  }

  // |bm * am| < 2^52; the scale-back shift wraps like the 64-bit datapath.
  int64_t p = static_cast<int64_t>(static_cast<uint64_t>(bm * am) << (sa + sb));
  p >>= c + 7;
  const int64_t limit = int64_t{1} << (c + 3);
  return std::clamp(p, -limit, limit - 1);
}

int log_2(int x) {
  if (x > 16383) return 14;
  if (x > 8191) return 13;
  if (x > 4095) return 12;
  if (x > 2047) return 11;
  if (x > 1023) return 10;
  if (x > 511) return 9;
  if (x > 255) return 8;
  if (x > 127) return 7;
  return 6;
}

int64_t zorv_iexp(int64_t x, int sh, int n) {
  n = std::clamp(n, 3, 16);
  if (x > 0) x = 0;  // the datapath serves non-positive exponents only

  // c = x * (-2^(n-1) / ln 2) * 2^sh: the exponent in halvings, with 2(n-1)
  // fractional bits.  A c too large for 64 bits means far more than 15
  // halvings, whose result is 0.
  const int64_t rln2 = param_rln2[n - 1];  // negative
  if (x < -(kInt64Max / -rln2)) return 0;
  int64_t c = x * rln2;
  if (c != 0) {
    if (sh >= 0) {
      if (sh >= 63 || c > (kInt64Max >> sh)) return 0;
      c <<= sh;
    } else {
      c = sh < -63 ? 0 : c >> -sh;
    }
  }

  const int frac_bits = 2 * (n - 1);
  const int64_t q = c >> frac_bits;
  if (q > 15) return 0;
  int64_t f = c - (q << frac_bits);
  f >>= n - 3;  // n + 1 fractional bits remain

  // 2^(2n+2) * (1 - 0.6745 phi + 0.176 phi^2), phi = f / 2^(n+1).
  int64_t t = (f * param_a[n + 1]) >> (n - 1);
  t = (t + param_b[n + 3]) >> 2;
  t = t * f + (int64_t{1} << (2 * (n + 1)));
  const int64_t v = t >> q;

  // Drop n + 3 bits, rounding half to even.
  const int drop = n + 3;
  int64_t result = v >> drop;
  const int64_t rem = v - (result << drop);
  const int64_t half = bit(rem, drop - 1);
  const bool sticky = rem != (half << (drop - 1));
  if (result & 1) {
    result += half;
  } else if (half && sticky) {
    result += 1;
  }
  return result;
}

}  // namespace kvra
