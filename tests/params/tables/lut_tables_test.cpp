// Activation tables: checked values for every builder, the table-pointer
// convention, and the sign and saturation corners.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "params/lut_tables.h"

namespace {

constexpr int8_t kMarker = 0x5A;

// A 256-entry table behind a table-pointer variable, with a guard area after
// it that no builder may touch.
struct Table {
  alignas(16) int8_t bytes[256 + 32];
  int8_t* var = bytes;
  Table() { std::memset(bytes, kMarker, sizeof bytes); }
  int8_t** lut() { return &var; }
  // The entry that serves input v.
  int at(int v) const { return bytes[v & 0xFF]; }
  void expect_untouched_guard() const {
    EXPECT_EQ(var, bytes) << "the table pointer variable changed";
    for (int i = 256; i < 256 + 32; ++i) ASSERT_EQ(bytes[i], kMarker) << "guard byte " << i;
  }
};

struct Point {
  int v, entry;
};

void expect_points(const Table& t, const std::vector<Point>& points, const char* what) {
  for (const Point& p : points) EXPECT_EQ(t.at(p.v), p.entry) << what << ", v = " << p.v;
}

Table sigmoid(uint8_t p) {
  Table t;
  const uint8_t param[1] = {p};
  make_sigmoid_lut(param, t.lut());
  return t;
}

TEST(SigmoidLut, CheckedValues) {
  Table p5 = sigmoid(5);
  expect_points(p5, {{-128, 0}, {-16, 2}, {-8, 15}, {-1, 56}, {0, 64}, {1, 72}, {2, 80},
                     {8, 113}, {16, 126}, {17, 126}, {18, 127}},
                "p = 5");
  for (int v = 18; v <= 127; ++v) EXPECT_EQ(p5.at(v), 127) << v;
  for (int v = -128; v <= -23; ++v) EXPECT_EQ(p5.at(v), 0) << v;
  p5.expect_untouched_guard();

  Table p4 = sigmoid(4);
  expect_points(p4, {{-8, 34}, {-1, 60}, {1, 68}, {8, 94}, {16, 113}, {22, 120}, {36, 127}},
                "p = 4");
  // The rounded value reaches 128 from 45 upward: stored as 127, not wrapped.
  for (int v = 36; v <= 127; ++v) EXPECT_EQ(p4.at(v), 127) << v;

  Table p0 = sigmoid(0);
  expect_points(p0, {{-128, 34}, {127, 93}, {0, 64}}, "p = 0");
}

TEST(SigmoidLut, MidpointAndMonotonicForEveryScale) {
  for (int p = 0; p <= 12; ++p) {
    Table t = sigmoid(static_cast<uint8_t>(p));
    EXPECT_EQ(t.at(0), 64) << "p = " << p;
    for (int v = -128; v < 127; ++v) {
      ASSERT_LE(t.at(v), t.at(v + 1)) << "p = " << p << ", v = " << v;
      ASSERT_GE(t.at(v), 0) << "p = " << p << ", v = " << v;
    }
  }
}

TEST(SiluLut, CheckedValues) {
  const uint8_t p5[1] = {5}, p4[1] = {4};
  Table t5, t4;
  make_silu_lut(p5, t5.lut());
  make_silu_lut(p4, t4.lut());
  // p = 5 (one unit is 1/4): v*sigmoid(v/4) + 1/2, floored.
  expect_points(t5, {{0, 0}, {1, 1}, {2, 1}, {4, 3}, {8, 7}, {40, 40}, {127, 127},
                     {-4, -1}, {-8, -1}, {-20, 0}, {-128, 0}},
                "p = 5");
  EXPECT_EQ(t4.at(127), 127);
  EXPECT_EQ(t4.at(-16), -2);  // -16*sigmoid(-2) = -1.91
  int min5 = 127, min4 = 127;
  for (int v = -128; v <= 127; ++v) {
    min5 = std::min(min5, t5.at(v));
    min4 = std::min(min4, t4.at(v));
  }
  EXPECT_EQ(min5, -1);
  EXPECT_EQ(min4, -2);
  t5.expect_untouched_guard();
}

TEST(GeluLut, CheckedValues) {
  const uint8_t p5[1] = {5};
  Table t;
  make_gelu_lut(p5, t.lut());
  // v*sigmoid(1.702*v/4) + 1/2, floored; v = 8 tells it apart from SiLU (7).
  expect_points(t, {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 3}, {8, 8}, {12, 12}, {127, 127},
                    {-4, -1}, {-8, 0}, {-128, 0}},
                "p = 5");
  t.expect_untouched_guard();
}

struct PreluCase {
  const char* name;
  uint8_t param[4];
  std::vector<Point> points;
};

TEST(PreluLut, CheckedValues) {
  const PreluCase cases[] = {
      {"slope 1/2", {64, 7, 128, 0},
       {{-1, 0}, {-2, -1}, {-3, -1}, {-128, -64}, {0, 0}, {5, 5}, {127, 127}}},
      {"slope 1/4, d = 1", {64, 8, 128, 1}, {{-128, -16}, {127, 63}, {5, 2}, {1, 0}}},
      // Slope far above one saturates.
      {"steep", {255, 0, 255, 0}, {{-1, -128}, {-128, -128}, {100, 100}}},
      // Shift counts beyond the word floor like a shift by 31.
      {"b = 255", {64, 255, 128, 0}, {{-1, 0}, {-128, 0}, {127, 127}}},
      {"d = 200", {64, 7, 128, 200}, {{-1, 0}, {-128, -1}, {127, 0}, {1, 0}}},
  };
  for (const PreluCase& c : cases) {
    Table t;
    make_prelu_lut(c.param, t.lut());
    expect_points(t, c.points, c.name);
    t.expect_untouched_guard();
  }
}

struct LeakyCase {
  const char* name;
  float slope;
  uint8_t d;
  std::vector<Point> points;
};

TEST(LeakyReluLut, CheckedValues) {
  const LeakyCase cases[] = {
      // m = 13: products are floored, so -1 gives -1, not 0.
      {"0.1", 0.1f, 0, {{-1, -1}, {-2, -1}, {-10, -2}, {-128, -13}, {0, 0}, {5, 5}, {127, 127}}},
      {"0.1, d = 1", 0.1f, 1, {{127, 63}, {5, 2}, {-128, -7}}},
      {"-0.1", -0.1f, 0, {{-10, 1}, {-128, 13}, {7, 7}}},
      {"0.5", 0.5f, 0, {{-3, -2}, {-128, -64}}},
      {"1.0", 1.0f, 0, {{-128, -128}, {-1, -1}}},
      {"2.0 saturates", 2.0f, 0, {{-128, -128}, {-1, -2}, {-64, -128}}},
      // 128*slope = 1.5 rounds away from zero to 2 (-1.5 to -2).
      {"half up", 1.5f / 128, 0, {{-128, -2}, {-64, -1}}},
      {"half down", -1.5f / 128, 0, {{-128, 2}, {-64, 1}}},
      {"huge", 1e30f, 0, {{-1, -128}, {-128, -128}, {3, 3}}},
  };
  for (const LeakyCase& c : cases) {
    Table t;
    const uint8_t param[1] = {c.d};
    make_leakyrelu_lut(param, t.lut(), c.slope);
    expect_points(t, c.points, c.name);
    t.expect_untouched_guard();
  }
}

TEST(ReluLut, IgnoresItsParameterBytes) {
  const uint8_t junk[4] = {0xFF, 3, 200, 9};
  Table a, b;
  make_relu_lut(nullptr, a.lut());
  make_relu_lut(junk, b.lut());
  for (int v = -128; v <= 127; ++v) {
    ASSERT_EQ(a.at(v), v > 0 ? v : 0) << v;
    ASSERT_EQ(b.at(v), a.at(v)) << v;
  }
  a.expect_untouched_guard();
}

TEST(ClipLut, BoundsAndTheirOrder) {
  Table identity;
  make_clip_lut(identity.lut(), 127, -128);
  for (int v = -128; v <= 127; ++v) ASSERT_EQ(identity.at(v), v) << v;
  identity.expect_untouched_guard();

  Table band;
  make_clip_lut(band.lut(), 10, -10);
  expect_points(band, {{-128, -10}, {-11, -10}, {-10, -10}, {3, 3}, {10, 10}, {11, 10}, {127, 10}},
                "10/-10");

  // hi below lo: the lower bound is tested first.
  Table crossed;
  make_clip_lut(crossed.lut(), -10, 10);
  expect_points(crossed, {{-128, 10}, {9, 10}, {10, -10}, {127, -10}}, "crossed");

  // Bounds outside int8 are stored as their low eight bits: -150 -> 0x6A.
  Table wide;
  make_clip_lut(wide.lut(), -150, -200);
  for (int v = -128; v <= 127; ++v) ASSERT_EQ(wide.at(v), 106) << v;
}

TEST(SoftmaxLut, CheckedValues) {
  const uint8_t p0[1] = {0}, p3[1] = {3};
  Table t0, t3;
  make_softmax_lut(p0, t0.lut());
  make_softmax_lut(p3, t3.lut());
  expect_points(t0, {{127, 127}, {126, 126}, {100, 102}, {64, 77}, {0, 47}, {-128, 17}}, "p = 0");
  expect_points(t3, {{127, 127}, {126, 119}, {100, 23}, {64, 2}, {0, 0}, {-128, 0}}, "p = 3");
  t0.expect_untouched_guard();
  for (int p = 0; p <= 20; ++p) {
    Table t;
    const uint8_t param[1] = {static_cast<uint8_t>(p)};
    make_softmax_lut(param, t.lut());
    EXPECT_EQ(t.at(127), 127) << "p = " << p;
    for (int v = -128; v <= 127; ++v) {
      ASSERT_GE(t.at(v), 0) << "p = " << p << ", v = " << v;
      ASSERT_LE(t.at(v), 127) << "p = " << p << ", v = " << v;
    }
  }
}

// Scale exponents far outside the model's range produce some table, without
// undefined behaviour (checked under the sanitizers).
TEST(LutTables, AbsurdScaleExponentsStayDefined) {
  for (int p : {40, 127, 128, 135, 200, 255}) {
    const uint8_t param[1] = {static_cast<uint8_t>(p)};
    Table s, si, g, sm;
    make_sigmoid_lut(param, s.lut());
    make_silu_lut(param, si.lut());
    make_gelu_lut(param, g.lut());
    make_softmax_lut(param, sm.lut());
    s.expect_untouched_guard();
    // With a huge input scale every negative input is deep in the tail.
    EXPECT_EQ(s.at(-1), 0) << p;
    EXPECT_EQ(s.at(1), 127) << p;
    EXPECT_EQ(sm.at(0), 0) << p;
  }
}

}  // namespace
