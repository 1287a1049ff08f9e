// Cell decoding and outlines: thresholds, class choice, colours, draw order.

#include <climits>
#include <cstring>

#include "detect_fixture.h"
#include "emu/kvra_emu.h"
#include "emu/ram_map.h"

namespace detect_test {
namespace {

TEST_F(DetectTest, ObjectnessMustExceedTwo) {
  struct Case {
    int reliability;
    bool shown;
  };
  for (const Case c : {Case{2, false}, Case{3, true}, Case{-100, false}, Case{-128, false},
                       Case{127, true}, Case{0, false}}) {
    SCOPED_TRACE(c.reliability);
    clear_planes();
    cells_.fill(0);
    int8_t* hit = cell(cells_, 0, 5, 7);
    hit[4] = static_cast<int8_t>(c.reliability);
    hit[5 + 2] = 9;
    const std::string out = stdout_of([&] { show_box_cells(cells_.data()); });
    if (c.shown) {
      EXPECT_EQ(out, "x=5 y=7 class=2 reliability=" + std::to_string(c.reliability) +
                         " (0 0 0 0)\n");
      EXPECT_EQ(painted_pixels(), 4 * 8 - 4);
    } else {
      EXPECT_EQ(out, "");
      EXPECT_EQ(painted_pixels(), 0);
    }
  }
}

TEST_F(DetectTest, EqualTopScoresChooseTheFirstClassAndItsBoxValues) {
  int8_t* hit = cell(cells_, 0, 0, 0);
  hit[0] = -3, hit[1] = 4, hit[2] = -128, hit[3] = 127;
  hit[4] = 50;
  hit[5 + 4] = 10;
  hit[5 + 7] = 10;
  hit[5 + 6] = 9;
  hit[5 + 79] = -128;
  EXPECT_EQ(stdout_of([&] { show_box_cells(cells_.data()); }),
            "x=0 y=0 class=4 reliability=50 (-3 4 -128 127)\n");
}

TEST_F(DetectTest, NoPositiveScoreGivesClassZeroAndZeroBoxValues) {
  int8_t* hit = cell(cells_, 2, 12, 12);
  hit[0] = 11, hit[1] = 12, hit[2] = 13, hit[3] = 14;
  hit[4] = 50;
  for (int k = 0; k < 80; ++k) hit[5 + k] = static_cast<int8_t>(k % 2 ? -5 : 0);
  EXPECT_EQ(stdout_of([&] { show_box_cells(cells_.data()); }),
            "x=12 y=12 class=0 reliability=50 (0 0 0 0)\n");
  // The 32 x 32 cell at (384, 384), in class 0's colour.
  EXPECT_EQ(pixel(384, 384), rgb(42, 42, 252));
  EXPECT_EQ(pixel(415, 415), rgb(42, 42, 252));
  EXPECT_EQ(pixel(384, 415), rgb(42, 42, 252));
  EXPECT_EQ(pixel(400, 400), 0);
}

TEST_F(DetectTest, CellOfTheMiddleGridIsOutlinedInPicturePixels) {
  int8_t* hit = cell(cells_, 1, 3, 2);
  hit[4] = 3;
  hit[5 + 30] = 1;
  EXPECT_EQ(stdout_of([&] { show_box_cells(cells_.data()); }),
            "x=3 y=2 class=30 reliability=3 (0 0 0 0)\n");
  const int colour = rgb(42, 252, 252);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(pixel(48 + i, 32), colour) << i;
    EXPECT_EQ(pixel(48 + i, 47), colour) << i;
    EXPECT_EQ(pixel(48, 32 + i), colour) << i;
    EXPECT_EQ(pixel(63, 32 + i), colour) << i;
  }
  EXPECT_EQ(painted_pixels(), 60);  // the outline and nothing else
  EXPECT_EQ(pixel(49, 33), 0);
  EXPECT_EQ(pixel(47, 32), 0);
  EXPECT_EQ(pixel(64, 47), 0);
}

TEST_F(DetectTest, ColourCountsClassPlusFiveInBaseSix) {
  struct Case {
    int class_id, r, g, b;
  };
  for (const Case c : {Case{0, 42, 42, 252}, Case{1, 42, 84, 42}, Case{30, 42, 252, 252},
                       Case{79, 126, 126, 42}}) {
    SCOPED_TRACE(c.class_id);
    const kvra::Colour colour = kvra::class_colour(c.class_id);
    EXPECT_EQ(colour.r, c.r);
    EXPECT_EQ(colour.g, c.g);
    EXPECT_EQ(colour.b, c.b);
  }
}

TEST_F(DetectTest, GridsAreVisitedFineToCoarseRowByRow) {
  // Three hits that cover pixel (48, 32): the coarsest grid is drawn last.
  cell(cells_, 2, 1, 1)[4] = 5;  // 32 x 32 at (32, 32), class 0
  cell(cells_, 1, 3, 2)[4] = 5;  // 16 x 16 at (48, 32), class 1
  cell(cells_, 1, 3, 2)[5 + 1] = 1;
  cell(cells_, 0, 6, 4)[4] = 5;  // 8 x 8 at (48, 32), class 79
  cell(cells_, 0, 6, 4)[5 + 79] = 1;
  cell(cells_, 0, 2, 3)[4] = 5;  // row 3 before row 4 within the grid
  cell(cells_, 0, 51, 51)[4] = 5;
  EXPECT_EQ(stdout_of([&] { show_box_cells(cells_.data()); }),
            "x=2 y=3 class=0 reliability=5 (0 0 0 0)\n"
            "x=6 y=4 class=79 reliability=5 (0 0 0 0)\n"
            "x=51 y=51 class=0 reliability=5 (0 0 0 0)\n"
            "x=3 y=2 class=1 reliability=5 (0 0 0 0)\n"
            "x=1 y=1 class=0 reliability=5 (0 0 0 0)\n");
  EXPECT_EQ(pixel(48, 32), rgb(42, 42, 252));      // the 13 x 13 cell's top edge
  EXPECT_EQ(pixel(48, 39), rgb(42, 84, 42));       // the 26 x 26 cell's left edge
  EXPECT_EQ(pixel(55, 36), rgb(126, 126, 42));     // the 52 x 52 cell's right edge
}

TEST_F(DetectTest, NothingPassingPrintsAndDrawsNothing) {
  for (int j = 0; j < kvra::kOutputCells; ++j) {
    cells_[j * kvra::kCellBytes + 4] = static_cast<int8_t>(j % 2 ? 2 : -1);
    cells_[j * kvra::kCellBytes + 5] = 100;
  }
  EXPECT_EQ(stdout_of([&] { show_box_cells(cells_.data()); }), "");
  EXPECT_EQ(painted_pixels(), 0);
}

TEST_F(DetectTest, ShowBoxReadsTheOutputTensorArea) {
  ASSERT_EQ(ai_init(), 0);
  set_ram_map();
  std::memset(ai_y, 0, kvra::kOutputCells * kvra::kCellBytes);
  ai_y[cell_index(1, 25, 0) * kvra::kCellBytes + 4] = 7;
  EXPECT_EQ(stdout_of([] { show_box(); }), "x=25 y=0 class=0 reliability=7 (0 0 0 0)\n");
  EXPECT_EQ(pixel(400, 0), rgb(42, 42, 252));
  std::memset(ai_y, 0, kvra::kOutputCells * kvra::kCellBytes);
}

TEST_F(DetectTest, DrawBoxOutlinesTheRectangle) {
  draw_box(10, 20, 3, 2, 1, 2, 3);
  // A 3 x 2 outline has no inside: all six pixels.
  EXPECT_EQ(painted_pixels(), 6);
  EXPECT_EQ(pixel(10, 20), rgb(1, 2, 3));
  EXPECT_EQ(pixel(12, 21), rgb(1, 2, 3));
  clear_planes();
  draw_box(7, 7, 1, 1, 300, 256 + 5, -1);  // samples keep their low 8 bits
  EXPECT_EQ(painted_pixels(), 1);
  EXPECT_EQ(pixel(7, 7), rgb(300 & 255, 5, 255));
}

TEST_F(DetectTest, DrawBoxStaysOnThePlanes) {
  // Partly off every edge: only the pixels on the planes change.
  draw_box(-5, -5, 10, 10, 9, 9, 9);
  EXPECT_EQ(pixel(3, 0), 0);             // the top edge is at y = -5
  EXPECT_EQ(pixel(4, 3), rgb(9, 9, 9));  // the right edge, x = 4
  EXPECT_EQ(pixel(0, 4), rgb(9, 9, 9));  // the bottom edge, y = 4
  EXPECT_EQ(painted_pixels(), 5 + 4);
  clear_planes();
  draw_box(508, 508, 100, 100, 9, 9, 9);
  EXPECT_EQ(painted_pixels(), 4 + 3);  // top edge and left edge on the planes
  EXPECT_EQ(pixel(511, 508), rgb(9, 9, 9));
  EXPECT_EQ(pixel(508, 511), rgb(9, 9, 9));
  clear_planes();
  // Extremes neither overflow nor loop for long; a full-width line is drawn.
  draw_box(INT_MAX, INT_MAX, INT_MAX, INT_MAX, 9, 9, 9);
  draw_box(INT_MIN, INT_MIN, INT_MIN, INT_MIN, 9, 9, 9);
  draw_box(INT_MIN, 0, INT_MAX, 1, 9, 9, 9);
  EXPECT_EQ(painted_pixels(), 0);
  draw_box(0, 0, INT_MAX, 1, 9, 9, 9);
  EXPECT_EQ(painted_pixels(), 512);
}

}  // namespace
}  // namespace detect_test
