// --fit: the scaled sizes, the input tensor against the written rule
// (computed here in doubles), and the program's run on a whole picture:
// the saved picture at its own size and the boxes in its pixels.

#include "app/detect/fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>

#include "app/detect/input_tensor.h"
#include "tests/app/picture/program_run.h"

namespace {

TEST(Fit, TheLongerSideBecomes416) {
  struct Case {
    int w, h, fw, fh;
  };
  const Case cases[] = {{640, 480, 416, 312}, {1000, 563, 416, 234}, {512, 600, 354, 416},
                        {416, 416, 416, 416}, {100, 100, 416, 416},  {1, 1000, 1, 416},
                        {300, 7, 416, 9},     {3, 2, 416, 277}};
  for (const Case& c : cases) {
    const kvra::Fit f = kvra::fit_for(c.w, c.h);
    EXPECT_EQ(f.width, c.fw) << c.w << " x " << c.h;
    EXPECT_EQ(f.height, c.fh) << c.w << " x " << c.h;
    EXPECT_DOUBLE_EQ(f.scale, 416.0 / std::max(c.w, c.h));
  }
}

kvra::Picture random_picture(int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  kvra::Picture p;
  p.width = w;
  p.height = h;
  for (auto* plane : {&p.r, &p.g, &p.b}) {
    plane->resize(static_cast<std::size_t>(w) * h);
    for (uint8_t& v : *plane) v = static_cast<uint8_t>(rng());
  }
  return p;
}

// The rule of app/detect/fit.h, in doubles: bilinear at the aligned pixel
// centres, then halved.  The fixed-point weights may differ from it by one
// level before the halving.
double reference(const kvra::Picture& p, const std::vector<uint8_t>& plane, const kvra::Fit& f,
                 int x, int y) {
  auto at = [](int i, int source, int scaled) {
    return std::clamp((i + 0.5) * source / scaled - 0.5, 0.0, source - 1.0);
  };
  const double sx = at(x, p.width, f.width), sy = at(y, p.height, f.height);
  const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
  const int x1 = std::min(x0 + 1, p.width - 1), y1 = std::min(y0 + 1, p.height - 1);
  const double fx = sx - x0, fy = sy - y0;
  auto v = [&](int xx, int yy) { return static_cast<double>(plane[yy * p.width + xx]); };
  return (1 - fy) * ((1 - fx) * v(x0, y0) + fx * v(x1, y0)) +
         fy * ((1 - fx) * v(x0, y1) + fx * v(x1, y1));
}

TEST(Fit, TheTensorFollowsTheRuleOnGrey114) {
  constexpr int kStride = 3 * 416 + 40;
  std::vector<int8_t> tensor(static_cast<std::size_t>(kStride) * 416);
  for (const auto& [w, h] : {std::pair{640, 480}, {97, 203}, {416, 100}, {1500, 37}}) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    const kvra::Picture p = random_picture(w, h, w * 7 + h);
    const kvra::Fit f = kvra::fit_for(w, h);
    std::fill(tensor.begin(), tensor.end(), int8_t{-1});
    kvra::fill_fitted_tensor(p, f, tensor.data(), kStride);
    int off = 0, grey = 0;
    for (int y = 0; y < 416; ++y)
      for (int x = 0; x < 416; ++x)
        for (int c = 0; c < 3; ++c) {
          const int got = tensor[y * kStride + 3 * x + c];
          if (x >= f.width || y >= f.height) {
            grey += got != 57;
            continue;
          }
          const std::vector<uint8_t>& plane = c == 0 ? p.r : c == 1 ? p.g : p.b;
          const double want = reference(p, plane, f, x, y);
          off += std::abs(got - std::floor(std::lround(want) / 2.0)) > 1 ||
                 std::abs(2 * got - want) > 2.01;
        }
    EXPECT_EQ(off, 0);
    EXPECT_EQ(grey, 0);
    // Nothing past the 416 pixels of a row is written.
    EXPECT_EQ(tensor[3 * 416], -1);
  }
}

TEST(Fit, AtScaleOneTheTensorIsThePictureHalved) {
  const kvra::Picture p = random_picture(416, 250, 3);
  const kvra::Fit f = kvra::fit_for(416, 250);
  std::vector<int8_t> tensor(3 * 416 * 416);
  kvra::fill_fitted_tensor(p, f, tensor.data(), 3 * 416);
  int wrong = 0;
  for (int y = 0; y < 250; ++y)
    for (int x = 0; x < 416; ++x) wrong += tensor[(y * 416 + x) * 3 + 1] != p.g[y * 416 + x] >> 1;
  EXPECT_EQ(wrong, 0);
}

TEST(Fit, CellOutlinesAreMappedAndClipped) {
  const kvra::Fit f = kvra::fit_for(832, 208);  // scale 1/2; the input's rows 104 on are grey
  const kvra::CellHit hit{3, 2, 0, 9, {0, 0, 0, 0}, 16};
  const kvra::Outline o = kvra::cell_outline(hit, f);
  EXPECT_EQ(o.x0, 96);
  EXPECT_EQ(o.y0, 64);
  EXPECT_EQ(o.x1, 128);
  EXPECT_EQ(o.y1, 96);
  const kvra::CellHit low{0, 12, 0, 9, {0, 0, 0, 0}, 32};  // rows 384..415 of the input
  EXPECT_EQ(kvra::cell_outline(low, f).y0, 208);
  EXPECT_EQ(kvra::cell_outline(low, f).y1, 208);
}

// The program on a 600 x 400 picture (the demo picture, its left part
// repeated on the right): the saved copy is the whole picture, the boxes
// lie inside it, and the record says the scale.
TEST(FitProgram, SavesTheWholePictureWithBoxesInItsPixels) {
  bmptest::TempDir dir;
  kvra::Picture demo;
  ASSERT_TRUE(kvra::load_whole_picture(KVRA_SOURCE_DIR "/pictures/astronaut.bmp", &demo, stderr));
  kvra::Picture wide;
  wide.width = 600;
  wide.height = 400;
  for (auto [from, to] : {std::pair{&demo.r, &wide.r}, {&demo.g, &wide.g}, {&demo.b, &wide.b}})
    for (int y = 0; y < 400; ++y)
      for (int x = 0; x < 600; ++x) to->push_back((*from)[(y + 60) * demo.width + x % demo.width]);
  ASSERT_EQ(kvra::save_canvas_reporting(dir.file("coffee.bmp").c_str(), wide.canvas(), stderr), 1);
  const bmptest::ProgramRun one =
      bmptest::run_models(dir, "--boxes --fit --conf 0.2 -o fitted.bmp coffee.bmp");
  ASSERT_EQ(one.status, 0) << one.err;
  const bmptest::Bytes saved = bmptest::read_file(dir.file("fitted.bmp"));
  ASSERT_GE(saved.size(), 54u);
  EXPECT_EQ(saved[18] | saved[19] << 8, 600);
  EXPECT_EQ(saved[22] | saved[23] << 8, 400);
  EXPECT_EQ(saved.size(), 54u + 600 * 3 * 400);
  int boxes = 0;
  std::istringstream lines(one.out);
  for (std::string line; std::getline(lines, line);) {
    int x0, y0, x1, y1;
    if (std::sscanf(line.c_str(), "box class=%*d score=%*f x0=%d y0=%d x1=%d y1=%d", &x0, &y0,
                    &x1, &y1) != 4)
      continue;
    ++boxes;
    EXPECT_TRUE(0 <= x0 && x0 < x1 && x1 <= 600 && 0 <= y0 && y0 < y1 && y1 <= 400) << line;
  }
  EXPECT_GT(boxes, 0);

  const bmptest::ProgramRun many = bmptest::run_models(
      dir, "--boxes --fit --conf 0.2 --json fit.jsonl --output-dir out coffee.bmp");
  ASSERT_EQ(many.status, 0) << many.err;
  std::ifstream in(dir.file("fit.jsonl"));
  const nlohmann::json record = nlohmann::json::parse(in);
  EXPECT_NEAR(record["scale"].get<double>(), 416.0 / 600, 1e-9);
  EXPECT_EQ(record["region"]["width"], 600);
  EXPECT_EQ(record["region"]["height"], 400);
  EXPECT_EQ(record["boxes"].size(), static_cast<std::size_t>(boxes));
  EXPECT_EQ(bmptest::read_file(dir.file("out/coffee.bmp")), saved);
}

}  // namespace
