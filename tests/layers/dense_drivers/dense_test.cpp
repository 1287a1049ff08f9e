// The dense-layer drivers against their host twins over grids of shapes.
//
// zorv_linear equals cpu_linear.  zorv_batchnorm2d equals cpu_batchnorm2d
// except where the twin's truncating division by 64 lifts a negative result
// by one.  The products equal their twins except where a term's rounded
// product leaves the eight-bit range (the accelerator clamps it) or the sum
// leaves 16 bits (the statistic wraps it); there they equal the clamped and
// wrapped sum.  Each grid must meet the places where the two differ.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "layers/accel/dense.h"
#include "layers/ref/dense_ref.h"
#include "params/dense_param.h"
#include "tests/layers/dense_drivers/dense_fixture.h"

namespace {

using namespace dense_test;
using misc_test::Block;
using misc_test::DriverTest;

struct BlockSet {
  std::vector<Block> blocks;
  std::vector<int8_t*> ptrs;
  explicit BlockSet(int n) : blocks(static_cast<std::size_t>(n)) {
    for (auto& b : blocks) ptrs.push_back(b.bytes);
  }
  int8_t** para() { return ptrs.data(); }
};

// Elements of two maps of one shape that differ, as (driver, twin) pairs.
template <class F>
void for_each_element(const Map& m, F&& f) {
  for (int y = 0; y < m.height; ++y)
    for (int x = 0; x < m.width; ++x)
      for (int c = 0; c < m.channels; ++c) f(c, y, x);
}

// Every byte outside the pixels of `m` still holds the sentinel.
void expect_only_pixels_written(const Map& m, const char* what) {
  for (std::size_t i : non_pixel_bytes(m))
    ASSERT_EQ(m.data()[i], kSentinel) << what << ": byte " << i << " written";
}

using DenseTest = DriverTest;

TEST_F(DenseTest, LinearEqualsItsTwin) {
  struct Shape {
    int cin, cout, w, h;
  };
  const Shape shapes[] = {{1, 1, 1, 1},  {5, 3, 3, 2},   {24, 8, 1, 1},  {30, 13, 3, 1},
                          {77, 16, 1, 2}, {8, 9, 2, 1},  {1536, 3, 1, 1}};
  std::mt19937 rng(11);
  for (const Shape& s : shapes) {
    Map src(s.w, s.h, s.cin), drv(s.w, s.h, s.cout), twin(s.w, s.h, s.cout);
    src.randomise(rng);
    std::vector<int8_t> param = random_bytes(rng, std::size_t(s.cin) * s.cout + s.cout);
    // acc_shift, acc_scale, bias_shift, bias_scale
    for (int b : {9 + int(rng() % 4), int(rng() % 256), 7, int(rng() % 256)})
      param.push_back(static_cast<int8_t>(b));
    const int triples = (s.cin + 23) / 24;
    BlockSet set(((s.cout + 7) / 8) * triples);
    make_linear_param(reinterpret_cast<const uint8_t*>(param.data()), set.para(), s.cin, s.cout);
    int w = s.w, h = s.h;
    const std::string printed = stdout_of([&] {
      zorv_linear(drv.data(), src.data(), &w, &h, set.para(), s.cin, s.cout, src.stride,
                  drv.stride);
    });
    EXPECT_EQ(printed, "") << s.cin;
    cpu_linear(twin.data(), src.data(), &w, &h, param.data(), s.cin, s.cout, src.stride,
               twin.stride);
    for_each_element(drv, [&](int c, int y, int x) {
      ASSERT_EQ(drv.at(c, y, x), twin.at(c, y, x)) << "Cin " << s.cin << " Cout " << s.cout
                                                   << " channel " << c << " at " << x << "," << y;
    });
    expect_only_pixels_written(drv, "zorv_linear");
  }
}

TEST_F(DenseTest, BatchnormDiffersFromItsTwinOnlyWhereNegativeResultsTruncate) {
  struct Shape {
    int c, w, h;
  };
  const Shape shapes[] = {{1, 1, 1}, {3, 7, 3}, {8, 4, 2}, {12, 9, 1},
                          {16, 511, 1}, {29, 2, 2}, {168, 3, 1}};
  std::mt19937 rng(12);
  int lifted = 0, equal_negative = 0;
  for (const Shape& s : shapes) {
    Map src(s.w, s.h, s.c), drv(s.w, s.h, s.c), twin(s.w, s.h, s.c);
    src.randomise(rng);
    std::vector<int8_t> param = random_bytes(rng, 2 * std::size_t(s.c));
    for (int b : {6 + int(rng() % 3), 100 + int(rng() % 100), 7, int(rng() % 256), 64, 0, 127, -128})
      param.push_back(static_cast<int8_t>(b));
    BlockSet set((s.c + 7) / 8);
    make_batchnorm2d_param(reinterpret_cast<const uint8_t*>(param.data()), set.para(), s.c);
    int w = s.w, h = s.h;
    EXPECT_EQ(stdout_of([&] {
                zorv_batchnorm2d(drv.data(), src.data(), &w, &h, set.para(), s.c, src.stride);
              }),
              "");
    cpu_batchnorm2d(twin.data(), src.data(), &w, &h, param.data(), s.c, twin.stride);
    for_each_element(drv, [&](int c, int y, int x) {
      const int d = drv.at(c, y, x), t = twin.at(c, y, x);
      ASSERT_TRUE(t == d || (d < 0 && t == d + 1))
          << "C " << s.c << " channel " << c << " at " << x << "," << y << ": " << d << " vs " << t;
      lifted += t != d;
      equal_negative += d < 0 && t == d;
    });
  }
  EXPECT_GT(lifted, 0);
  EXPECT_GT(equal_negative, 0);  // -128 from a saturated intermediate
}

TEST_F(DenseTest, BatchnormWithUnitGammaCopiesTheMap) {
  std::mt19937 rng(13);
  Map src(5, 2, 11), dst(5, 2, 11);
  src.randomise(rng);
  std::vector<int8_t> param(22, 0);
  std::fill(param.begin(), param.begin() + 11, int8_t{64});
  for (int b : {6, 128, 7, 0, 64, 0, 127, -128}) param.push_back(static_cast<int8_t>(b));
  BlockSet set(2);
  make_batchnorm2d_param(reinterpret_cast<const uint8_t*>(param.data()), set.para(), 11);
  int w = 5, h = 2;
  zorv_batchnorm2d(dst.data(), src.data(), &w, &h, set.para(), 11, src.stride);
  for_each_element(dst, [&](int c, int y, int x) { ASSERT_EQ(dst.at(c, y, x), src.at(c, y, x)); });
}

// ---------------------------------------------------------------------------
// The matrix products.

// One dot product as the accelerator forms it and as the twin does.
struct Dot {
  int clamped = 0;       // sum of clamp(round(a * b / 64))
  std::int64_t exact = 0;  // sum of round(a * b / 64)
  bool term_clamped = false;

  void add(int a, int b) {
    const std::int64_t r = kvra::ref::round64(std::int64_t{a} * b);
    exact += r;
    clamped += static_cast<int>(std::clamp<std::int64_t>(r, -128, 127));
    term_clamped |= r < -128 || r > 127;
  }
  // The 16-bit statistic, sign-extended.
  int statistic() const { return static_cast<int16_t>(static_cast<uint16_t>(clamped)); }
  bool twin_agrees() const { return !term_clamped && statistic() == clamped; }
};

struct ProductCount {
  int clamped_terms = 0, wrapped_sums = 0;
};

// Checks one output element: the driver's byte is the clamped, wrapped sum
// scaled; where no term clamps and the sum fits, the twin's byte is too.
void check_product(const Dot& dot, int exponent, int driver, int twin, ProductCount& count,
                   const std::string& where) {
  ASSERT_EQ(driver, kvra::product_sum_to_byte(dot.statistic(), exponent)) << where;
  if (dot.twin_agrees()) {
    ASSERT_EQ(twin, driver) << where;
  }
  count.clamped_terms += dot.term_clamped;
  count.wrapped_sums += dot.statistic() != dot.clamped;
}

// Maps whose values are mostly large, so that terms clamp and long sums wrap.
void fill_for_products(Map& m, std::mt19937& rng, bool large) {
  if (!large) return m.randomise(rng);
  std::uniform_int_distribution<int> big(90, 127);
  for_each_element(m, [&](int c, int y, int x) { m.at(c, y, x) = static_cast<int8_t>(big(rng)); });
}

struct ProductShape {
  int channels, n, rows, exponent;
  bool large;
};

// Fills the two inputs, runs the driver (which must print nothing) and the
// twin with the shape's exponent, and checks every element of the output
// against its dot product, dot(c, y, x).
template <class Driver, class Twin, class DotOf>
void compare_product(const char* name, const ProductShape& s, Map& in0, Map& in1, Map& drv,
                     Map& twin, std::mt19937& rng, ProductCount& count, Driver&& driver,
                     Twin&& twin_of, DotOf&& dot) {
  fill_for_products(in0, rng, s.large);
  fill_for_products(in1, rng, s.large);
  alignas(16) int8_t e[16] = {static_cast<int8_t>(s.exponent)};
  int8_t* param = e;
  int w = s.n, h = s.rows;
  EXPECT_EQ(stdout_of([&] { driver(&w, &h, &param); }), "") << name;
  twin_of(&w, &h, e);
  const std::string where = std::string(name) + " C " + std::to_string(s.channels) + " N " +
                            std::to_string(s.n);
  for_each_element(drv, [&](int c, int y, int x) {
    check_product(dot(c, y, x), s.exponent, drv.at(c, y, x), twin.at(c, y, x), count, where);
  });
  expect_only_pixels_written(drv, name);
}

TEST_F(DenseTest, MatmulMatchesTheClampedSumAndItsTwinWhereNothingClamps) {
  const ProductShape shapes[] = {{1, 1, 1, 7, false}, {3, 5, 3, 9, false}, {8, 8, 2, 4, false},
                                 {11, 2, 1, 10, false}, {5, 7, 2, 8, false}, {1, 511, 1, 12, true}};
  std::mt19937 rng(14);
  ProductCount count;
  for (const ProductShape& s : shapes) {
    Map a(s.n, s.rows, s.channels), b(s.n, s.n, s.channels, a.stride),
        drv(s.n, s.rows, s.channels), twin(s.n, s.rows, s.channels);
    compare_product(
        "zorv_matmul", s, a, b, drv, twin, rng, count,
        [&](int* w, int* h, int8_t** param) {
          zorv_matmul(drv.data(), a.data(), b.data(), w, h, param, s.channels, a.stride, drv.stride);
        },
        [&](int* w, int* h, const int8_t* e) {
          cpu_matmul(twin.data(), a.data(), b.data(), w, h, e, s.channels, a.stride, twin.stride);
        },
        [&](int c, int i, int j) {
          Dot dot;
          for (int x = 0; x < s.n; ++x) dot.add(a.at(c, i, x), b.at(c, x, j));
          return dot;
        });
  }
  EXPECT_GT(count.clamped_terms, 0);
  EXPECT_GT(count.wrapped_sums, 0);
}

TEST_F(DenseTest, QueryKeyScoresMatchTheClampedSumAndItsTwinWhereNothingClamps) {
  // channels = D, n = N pixels (and score channels)
  const ProductShape shapes[] = {{1, 1, 1, 7, false}, {5, 3, 2, 9, false}, {8, 8, 1, 6, false},
                                 {20, 11, 2, 10, false}, {3, 17, 1, 8, false},
                                 {511, 2, 1, 13, true}};
  std::mt19937 rng(15);
  ProductCount count;
  for (const ProductShape& s : shapes) {
    Map q(s.n, s.rows, s.channels), k(s.n, s.rows, s.channels, q.stride), drv(s.n, s.rows, s.n),
        twin(s.n, s.rows, s.n);
    compare_product(
        "zorv_matmul_qk", s, q, k, drv, twin, rng, count,
        [&](int* w, int* h, int8_t** param) {
          zorv_matmul_qk(drv.data(), q.data(), k.data(), w, h, param, s.channels, q.stride,
                         drv.stride);
        },
        [&](int* w, int* h, const int8_t* e) {
          cpu_matmul_qk(twin.data(), q.data(), k.data(), w, h, e, s.channels, q.stride, twin.stride);
        },
        [&](int key, int y, int i) {
          Dot dot;
          for (int d = 0; d < s.channels; ++d) dot.add(q.at(d, y, i), k.at(d, y, key));
          return dot;
        });
    // Keys past N, in the last group's padding lanes, score 0.
    for (int y = 0; y < s.rows; ++y)
      for (int i = 0; i < s.n; ++i)
        for (int key = s.n; drv.lanes() == 8 && key < 8 * drv.groups(); ++key)
          ASSERT_EQ(drv.data()[drv.offset(key, y, i)], 0) << "qk N " << s.n << " key " << key;
  }
  EXPECT_GT(count.clamped_terms, 0);
  EXPECT_GT(count.wrapped_sums, 0);
}

TEST_F(DenseTest, AttentionOutputMatchesTheClampedSumAndItsTwinWhereNothingClamps) {
  // channels = D, n = N pixels (the scores' channels)
  const ProductShape shapes[] = {{1, 1, 1, 7, false}, {6, 3, 2, 9, false}, {8, 9, 1, 6, false},
                                 {13, 4, 2, 10, false}, {1, 511, 1, 12, true}};
  std::mt19937 rng(16);
  ProductCount count;
  for (const ProductShape& s : shapes) {
    // Scores and values share one row stride: the larger of their own.
    const int stride =
        std::max(misc_test::stride_for(s.n, s.n), misc_test::stride_for(s.n, s.channels));
    Map scores(s.n, s.rows, s.n, stride), v(s.n, s.rows, s.channels, stride),
        drv(s.n, s.rows, s.channels), twin(s.n, s.rows, s.channels);
    compare_product(
        "zorv_matmul_av", s, scores, v, drv, twin, rng, count,
        [&](int* w, int* h, int8_t** param) {
          zorv_matmul_av(drv.data(), scores.data(), v.data(), w, h, param, s.channels, stride,
                         drv.stride);
        },
        [&](int* w, int* h, const int8_t* e) {
          cpu_matmul_av(twin.data(), scores.data(), v.data(), w, h, e, s.channels, stride,
                        twin.stride);
        },
        [&](int c, int y, int i) {
          Dot dot;
          for (int j = 0; j < s.n; ++j) dot.add(scores.at(j, y, i), v.at(c, y, j));
          return dot;
        });
  }
  EXPECT_GT(count.clamped_terms, 0);
  EXPECT_GT(count.wrapped_sums, 0);
}

TEST_F(DenseTest, ProductHandCases) {
  // Terms 64 * 64 round to 64 each; -128 * 127 rounds to -254 and is
  // clamped to -128 before the sum.
  struct Case {
    int a, b, n, exponent, expected;
  };
  const Case cases[] = {{64, 64, 3, 9, 48},      // 192 >> 2
                        {-128, 127, 2, 7, -128},  // -256 saturated
                        {-128, 127, 2, 9, -64}};  // -256 >> 2, not -508 >> 2
  for (const Case& c : cases) {
    Map a(c.n, 1, 1), b(c.n, c.n, 1, a.stride), out(c.n, 1, 1);
    a.fill(c.a);
    b.fill(c.b);
    alignas(16) int8_t e[16] = {static_cast<int8_t>(c.exponent)};
    int8_t* param = e;
    int w = c.n, h = 1;
    zorv_matmul(out.data(), a.data(), b.data(), &w, &h, &param, 1, a.stride, out.stride);
    for (int j = 0; j < c.n; ++j) EXPECT_EQ(out.at(0, 0, j), c.expected) << c.a << "*" << c.b;
  }
}

}  // namespace
