// The fixed-point kernels and their constant tables, against hand-worked
// values of the hardware's datapaths.

#include "imath/imath.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "imath/tables.h"

namespace {

using kvra::param_a;
using kvra::param_b;
using kvra::param_n2e;
using kvra::param_rln2;

// The tables are compile-time constants.
static_assert(param_n2e.size() == 257 && param_rln2.size() == 17 &&
              param_a.size() == 18 && param_b.size() == 20);
static_assert(param_n2e[221] == 137475193375252 && param_rln2[16] == -94548 &&
              param_a[17] == 23069 && param_b[19] == -353637);

struct Entry { int index; int64_t value; };

void expect_entries(const int64_t* table, std::initializer_list<Entry> entries,
                    const char* name) {
  for (const Entry& e : entries) {
    EXPECT_EQ(table[e.index], e.value) << name << "[" << e.index << "]";
  }
}

TEST(ImathTables, CheckValues) {
  expect_entries(param_n2e.data(),
                 {{0, 0}, {1, 2814749767}, {2, 11258999068}, {3, 25332747904},
                  {221, 137475193375252}, {232, 151501091464744},
                  {256, 184467440737096}},
                 "param_n2e");
  expect_entries(param_rln2.data(),
                 {{0, 0}, {1, -3}, {2, -6}, {3, -12}, {4, -23}, {7, -185}, {16, -94548}},
                 "param_rln2");
  expect_entries(param_a.data(),
                 {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 3}, {5, 6}, {17, 23069}},
                 "param_a");
  expect_entries(param_b.data(),
                 {{0, 0}, {1, -1}, {2, -3}, {3, -5}, {4, -11}, {5, -22}, {11, -1381},
                  {19, -353637}},
                 "param_b");
}

// Against the exact rational i^2 * 2^48 / 10^5 rounded to nearest: every
// entry agrees except 221 and 232, whose double-precision value is exactly a
// half and rounds up to even although the exact value lies just below it.
TEST(ImathTables, N2eDiffersFromExactRoundingOnlyAtTheTwoTies) {
  for (int i = 0; i <= 256; ++i) {
    const unsigned __int128 scaled = static_cast<unsigned __int128>(i * i) << 48;
    const auto exact = static_cast<int64_t>((scaled + 50000) / 100000);
    const int64_t bump = (i == 221 || i == 232) ? 1 : 0;
    EXPECT_EQ(param_n2e[i], exact + bump) << "i = " << i;
  }
}

TEST(ImathN2e, RoundsHalfToEven) {
  EXPECT_EQ(n2e(100, 33), 429496730);  // round(0.1 * 2^32)
  for (int i : {0, 1, 17, 221, 256}) EXPECT_EQ(n2e(i, 49), param_n2e[i]) << i;
  // 2814749767 / 2 = 1407374883.5: a tie on an odd quotient goes up.
  EXPECT_EQ(n2e(1, 48), 1407374884);
  // 2814749767 / 8 = 351843720.875: above the half on an even quotient.
  EXPECT_EQ(n2e(1, 46), 351843721);
  // 25332747904 = 197912093 * 128, so / 256 is 98956046.5: a tie on an even
  // quotient stays; / 512 is 49478023.25 and goes down.
  EXPECT_EQ(n2e(3, 42), 197912093);
  EXPECT_EQ(n2e(3, 41), 98956046);
  EXPECT_EQ(n2e(3, 40), 49478023);
}

TEST(ImathIdiv, HalvesTheTruncatedQuotientRoundingUp) {
  EXPECT_EQ(idiv(5120, 3), 853);  // 1706 / 2
  EXPECT_EQ(idiv(7, 2), 2);       // 3 / 2 rounds up
  EXPECT_EQ(idiv(1, 2), 0);
  EXPECT_EQ(idiv(3, 1), 2);
  EXPECT_EQ(idiv(0, 5), 0);
}

TEST(ImathIdiv, DefinedForDivisorsOutsideItsRange) {
  EXPECT_EQ(idiv(12345, 0), 0);
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(idiv(kMin, -1), int64_t{1} << 62);  // quotient saturates to 2^63 - 1
}

TEST(ImathIsqrt, RoundsToNearest) {
  struct Case { int64_t x, root; };
  const Case cases[] = {
      {0, 0}, {1, 1}, {2, 1}, {3, 2}, {6, 2}, {7, 3}, {12, 3}, {13, 4},
      {int64_t{1} << 40, int64_t{1} << 20},
      // n^2 + n rounds down to n, one more rounds up.
      {1001000, 1000}, {1001001, 1001},
      {(int64_t{1} << 60) + (int64_t{1} << 31) + 1, (int64_t{1} << 30) + 1},
      // Top of the range: r = 1518500249 and x > r^2 + r.
      {(int64_t{1} << 61) - 1, 1518500250},
  };
  for (const Case& c : cases) EXPECT_EQ(isqrt(c.x), c.root) << c.x;
}

TEST(ImathBits, PopcountAndLeadingZeros) {
  EXPECT_EQ(popcount(0), 0);
  EXPECT_EQ(popcount(0xffffffffu), 32);
  EXPECT_EQ(popcount(0x80000001u), 2);
  EXPECT_EQ(popcount(0x0f0f00ffu), 16);
  EXPECT_EQ(nlz(0), 32);
  EXPECT_EQ(nlz(1), 31);
  EXPECT_EQ(nlz(0x80000000u), 0);
  EXPECT_EQ(nlz(0x00010000u), 15);
  EXPECT_EQ(nlz(0x0001ffffu), 15);
}

TEST(ImathImul, TruncatesFactorsAndSaturates) {
  EXPECT_EQ(imul(2560, 128, 8), 10);
  EXPECT_EQ(imul(-2560, 128, 8), -10);
  // 25600 * 4096 / 2^15 = 3200.
  EXPECT_EQ(imul(25600, 4096, 8), 2047);
  EXPECT_EQ(imul(-25600, 4096, 8), -2048);
  // 1023 keeps 9 bits (511 << 1) and 32768 becomes 256 << 7: the product
  // 1023 * 32768 / 2^15 = 1023 comes out as 1022.
  EXPECT_EQ(imul(1023, 32768, 8), 1022);
  EXPECT_EQ(imul(0, 32768, 8), 0);
}

TEST(ImathLog2, ClampsToSixThroughFourteen) {
  struct Case { int x, log; };
  const Case cases[] = {{127, 6}, {128, 7}, {16383, 13}, {16384, 14},
                        {0, 6},   {-7, 6},  {1 << 30, 14}, {4096, 12}};
  for (const Case& c : cases) EXPECT_EQ(log_2(c.x), c.log) << c.x;
}

// 128 * e^(x * 2^(p-7)) rounded, the host softmax's setting n = 8, sh = p.
TEST(ImathIexp, SoftmaxScale) {
  struct Case { int64_t x; int sh; int64_t value; };
  const Case cases[] = {
      {0, 0, 128},    {-1, 0, 127},  {-8, 0, 120}, {-32, 0, 100},
      {-128, 0, 47},  {-255, 0, 17}, {0, 5, 128},  {-1, 5, 100},
      {-2, 5, 77},    {-8, 5, 17},   {-32, 5, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zorv_iexp(c.x, c.sh, 8), c.value) << "x " << c.x << " sh " << c.sh;
  }
}

TEST(ImathIexp, ZeroExponentGivesOneAtEveryScale) {
  for (int n = 3; n <= 16; ++n) {
    for (int sh = 0; sh <= 12; ++sh) {
      EXPECT_EQ(zorv_iexp(0, sh, n), int64_t{1} << (n - 1)) << n << " " << sh;
    }
  }
}

TEST(ImathIexp, NegligibleResultsAreZero) {
  // 100000 * 185 >> 14 = 1129 halvings.
  EXPECT_EQ(zorv_iexp(-100000, 0, 8), 0);
  // Products and shifts beyond 64 bits are also far past 15 halvings.
  EXPECT_EQ(zorv_iexp(std::numeric_limits<int64_t>::min(), 0, 8), 0);
  EXPECT_EQ(zorv_iexp(-1, 62, 8), 0);
  EXPECT_EQ(zorv_iexp(-1, 200, 16), 0);
}

}  // namespace
