// Fixed-point kernels of the normalisation and softmax layers.
//
// These mirror fixed-function hardware datapaths bit for bit: statistics,
// reciprocals, square roots and exponentials in integers only.  All
// arithmetic is 64-bit two's complement with arithmetic right shifts.
//
// Each kernel states the argument range its hardware serves.  Outside that
// range the result is not meaningful but always defined: table indices and
// shift counts are kept inside their bounds, nothing overflows, nothing is
// read outside the tables.
#pragma once

#include <cstdint>

namespace kvra {

// i^2 * 10^-5 * 2^(a-1), rounded half to even; i in 0..256, a in 0..49.
// With a = 49 the table entry itself.
int64_t n2e(int i, int a);

// num / (2 * den): the truncated quotient num / den, then halved with halves
// rounded up.  Callers put one extra fractional bit into num.  den must not
// be 0 (0 is returned for it).
int64_t idiv(int64_t num, int64_t den);

// floor(sqrt(x) + 1/2) by the digit-by-digit method; 0 <= x < 2^61.
int64_t isqrt(int64_t x);

// Number of one bits.
int popcount(uint32_t x);

// Number of leading zero bits; 32 for 0.
int nlz(uint32_t x);

// a * b / 2^(c+7) with both factors cut to their top c + 1 significant bits,
// saturated to c + 4 bits.  c in 0..24 (the layer normalisation uses 8).
int64_t imul(int64_t a, int64_t b, int c);

// floor(log2 x) clamped to 6..14; zero and negative x give 6.
int log_2(int x);

// About 2^(n-1) * e^(x / 2^(n-1-sh)), rounded half to even, by a shift for
// the whole halvings and a quadratic fit for the fraction; 0 when the result
// is negligible.  x <= 0, n in 3..16.
int64_t zorv_iexp(int64_t x, int sh, int n);

}  // namespace kvra

// The library's C-style callers use the plain names.
using kvra::idiv;
using kvra::imul;
using kvra::isqrt;
using kvra::log_2;
using kvra::n2e;
using kvra::nlz;
using kvra::popcount;
using kvra::zorv_iexp;
