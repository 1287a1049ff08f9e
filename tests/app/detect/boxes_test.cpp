// YOLOX box decoding on hand-made cells: geometry, scale exponent, scores,
// threshold, per-class suppression, order, drawing.

#include "app/draw/boxes.h"

#include <fstream>
#include <string>
#include <vector>

#include "app/detect/coco_names.h"
#include "detect_fixture.h"

namespace detect_test {
namespace {

using kvra::Box;

class BoxesTest : public DetectTest {
 protected:
  // Sets a cell's box bytes, objectness and one class score.
  void set(int g, int x, int y, int dx, int dy, int log_w, int log_h, int obj, int class_id,
           int score) {
    int8_t* c = cell(cells_, g, x, y);
    c[0] = static_cast<int8_t>(dx), c[1] = static_cast<int8_t>(dy);
    c[2] = static_cast<int8_t>(log_w), c[3] = static_cast<int8_t>(log_h);
    c[4] = static_cast<int8_t>(obj);
    c[5 + class_id] = static_cast<int8_t>(score);
  }

  std::vector<Box> decode(float conf, int exponent = 2, int max_boxes = kvra::kMaxBoxes) {
    std::vector<Box> out(static_cast<size_t>(max_boxes));
    const int n = kvra::decode_boxes(cells_.data(), exponent, conf, out.data(), max_boxes);
    out.resize(static_cast<size_t>(n));
    return out;
  }
};

void expect_box(const Box& b, int class_id, float score, int x0, int y0, int x1, int y1) {
  EXPECT_EQ(b.class_id, class_id);
  EXPECT_FLOAT_EQ(b.score, score);
  EXPECT_EQ(b.x0, x0);
  EXPECT_EQ(b.y0, y0);
  EXPECT_EQ(b.x1, x1);
  EXPECT_EQ(b.y1, y1);
}

// Cell (3, 2) of the 26 x 26 grid, stride 16, with exponent 2 (a byte is
// v / 32): dx 0.5, dy 0.25, log w 0, log h 1, objectness 1, score 0.75.
// Centre (3.5 * 16, 2.25 * 16) = (56, 36); size 16 x 16e = 16 x 43.49.
TEST_F(BoxesTest, OneCellGivesItsYoloxBox) {
  set(1, 3, 2, 16, 8, 0, 32, 32, 7, 24);
  const std::vector<Box> boxes = decode(0.3f);
  ASSERT_EQ(boxes.size(), 1u);
  expect_box(boxes[0], 7, 0.75f, 48, 14, 64, 58);  // y: 36 -+ 21.746
  EXPECT_EQ(stdout_of([&] { kvra::print_boxes(boxes.data(), 1); }),
            "box class=7 score=0.750 x0=48 y0=14 x1=64 y1=58 name=truck\n");
}

TEST_F(BoxesTest, OutputExponentScalesEveryValue) {
  // Exponent 3: a byte is v / 16; the same box as above from half the bytes.
  set(1, 3, 2, 8, 4, 0, 16, 16, 7, 12);
  const std::vector<Box> boxes = decode(0.3f, 3);
  ASSERT_EQ(boxes.size(), 1u);
  expect_box(boxes[0], 7, 0.75f, 48, 14, 64, 58);
}

TEST_F(BoxesTest, OffsetsAndSizesMayLeaveTheCell) {
  // 13 x 13 grid cell (0, 12), stride 32: dx -1, dy 0.5, log w -1, log h 0.
  // Centre (-32, 400); width 32 / e = 11.77.
  set(2, 0, 12, -32, 16, -32, 0, 32, 0, 32);
  const std::vector<Box> boxes = decode(0.3f);
  ASSERT_EQ(boxes.size(), 1u);
  expect_box(boxes[0], 0, 1.0f, -38, 384, -26, 416);
}

TEST_F(BoxesTest, ScoreIsObjectnessTimesClassAndMustReachTheThreshold) {
  set(0, 20, 20, 0, 0, 0, 0, 16, 4, 32);  // 0.5 x 1.0
  struct Case {
    float conf;
    size_t boxes;
  };
  for (const Case c : {Case{0.5f, 1}, Case{0.5001f, 0}, Case{0.3f, 1}, Case{1.0f, 0}}) {
    SCOPED_TRACE(c.conf);
    const std::vector<Box> boxes = decode(c.conf);
    ASSERT_EQ(boxes.size(), c.boxes);
    if (c.boxes) {
      EXPECT_FLOAT_EQ(boxes[0].score, 0.5f);
    }
  }
}

TEST_F(BoxesTest, EmptyOutputAndNegativeBytesGiveNoBoxes) {
  EXPECT_TRUE(decode(0.3f).empty());
  // Negative objectness and score bytes are not probabilities; their product
  // must not make a detection.
  set(0, 1, 1, 0, 0, 0, 0, -32, 3, -32);
  set(0, 9, 9, 0, 0, 0, 0, -128, 3, 127);
  EXPECT_TRUE(decode(0.1f).empty());
}

// Boxes of 8 x 8 in the 52 x 52 grid: cell (10, 10) with dx = dy = 0.5 spans
// [80, 88) x [80, 88).  Cell (11, 10) with dx = -0.25 spans [82, 90): IoU
// 48 / 80 = 0.6; with dx = 0 it spans [84, 92): IoU 32 / 96 = 0.33.
TEST_F(BoxesTest, SuppressionIsPerClassAtIouOverPoint45) {
  struct Case {
    int dx;
    bool suppressed;
  };
  for (const Case c : {Case{-8, true}, Case{0, false}}) {
    SCOPED_TRACE(c.dx);
    cells_.fill(0);
    set(0, 10, 10, 16, 16, 0, 0, 32, 3, 32);  // class 3, score 1
    set(0, 11, 10, c.dx, 16, 0, 0, 32, 3, 16);  // class 3, score 0.5
    cell(cells_, 0, 11, 10)[5 + 5] = 20;  // class 5, score 0.625
    const std::vector<Box> boxes = decode(0.3f);
    const int x0 = (11 * 8 + c.dx / 4) - 4;
    if (c.suppressed) {
      ASSERT_EQ(boxes.size(), 2u);
      expect_box(boxes[0], 3, 1.0f, 80, 80, 88, 88);
      expect_box(boxes[1], 5, 0.625f, x0, 80, x0 + 8, 88);
    } else {
      ASSERT_EQ(boxes.size(), 3u);
      expect_box(boxes[0], 3, 1.0f, 80, 80, 88, 88);
      expect_box(boxes[1], 5, 0.625f, x0, 80, x0 + 8, 88);
      expect_box(boxes[2], 3, 0.5f, x0, 80, x0 + 8, 88);
    }
  }
}

TEST_F(BoxesTest, SuppressionWorksAcrossGrids) {
  // The 13 x 13 cell (2, 2) with dx = dy = 20 / 32 is centred at (84, 84);
  // log size -44 / 32 makes it 32 e^-1.375 = 8.09 wide: nearly the 52 x 52
  // cell (10, 10) box [80, 88) x [80, 88), of a higher score.
  set(0, 10, 10, 16, 16, 0, 0, 32, 0, 32);
  set(2, 2, 2, 20, 20, -44, -44, 32, 0, 24);
  const std::vector<Box> boxes = decode(0.3f);
  ASSERT_EQ(boxes.size(), 1u);
  expect_box(boxes[0], 0, 1.0f, 80, 80, 88, 88);
}

TEST_F(BoxesTest, BestFirstEqualScoresInClassThenCellOrder) {
  set(0, 0, 0, 0, 0, 0, 0, 32, 5, 16);    // 0.5, class 5
  set(0, 40, 40, 0, 0, 0, 0, 32, 2, 16);  // 0.5, class 2, later cell
  set(0, 20, 20, 0, 0, 0, 0, 32, 2, 16);  // 0.5, class 2
  set(1, 5, 5, 0, 0, 0, 0, 32, 9, 24);    // 0.75, class 9
  set(2, 5, 5, 0, 0, 0, 0, 32, 1, 8);     // 0.25, class 1
  std::vector<Box> boxes = decode(0.2f);
  ASSERT_EQ(boxes.size(), 5u);
  expect_box(boxes[0], 9, 0.75f, 72, 72, 88, 88);
  expect_box(boxes[1], 2, 0.5f, 156, 156, 164, 164);
  expect_box(boxes[2], 2, 0.5f, 316, 316, 324, 324);
  expect_box(boxes[3], 5, 0.5f, -4, -4, 4, 4);
  expect_box(boxes[4], 1, 0.25f, 144, 144, 176, 176);

  // A short list keeps the best.
  boxes = decode(0.2f, 2, 2);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].class_id, 9);
  EXPECT_EQ(boxes[1].class_id, 2);
  EXPECT_EQ(boxes[1].x0, 156);
  EXPECT_TRUE(decode(0.2f, 2, 0).empty());
}

TEST_F(BoxesTest, AFullTensorFillsTheListBestFirst) {
  // Every cell and class a candidate: the list is full and in order.
  for (int j = 0; j < kvra::kOutputCells; ++j)
    for (int k = 0; k < kvra::kCellBytes; ++k)
      cells_[j * kvra::kCellBytes + k] = static_cast<int8_t>((j * 37 + k * 11) % 29);
  const std::vector<Box> boxes = decode(0.0f);
  ASSERT_EQ(boxes.size(), static_cast<size_t>(kvra::kMaxBoxes));
  for (size_t i = 1; i < boxes.size(); ++i) EXPECT_GE(boxes[i - 1].score, boxes[i].score);
  // The highest product: objectness 28 and a class score of 28 (v / 32).
  EXPECT_FLOAT_EQ(boxes[0].score, (28.0f / 32) * (28.0f / 32));
}

TEST_F(BoxesTest, DrawnOutlinesAreTwoPixelsWideAndClippedToThePicture) {
  const Box boxes[] = {
      {0, 1.0f, -10, -10, 20, 30},     // over the top-left corner
      {1, 1.0f, 90, 50, 120, 70},      // over the bottom-right corner
      {2, 1.0f, 200, 200, 210, 210},   // outside the 100 x 60 picture
      {3, 1.0f, 30, 40, 30, 45},       // empty
  };
  kvra::draw_box_outlines(boxes, 4, 100, 60);
  const int blue = rgb(42, 42, 252), green = rgb(42, 84, 42);
  EXPECT_EQ(pixel(0, 0), blue);
  EXPECT_EQ(pixel(19, 29), blue);
  EXPECT_EQ(pixel(0, 29), blue);
  EXPECT_EQ(pixel(19, 0), blue);
  EXPECT_EQ(pixel(1, 1), blue);
  EXPECT_EQ(pixel(18, 28), blue);
  EXPECT_EQ(pixel(2, 2), 0);
  EXPECT_EQ(pixel(10, 10), 0);
  EXPECT_EQ(pixel(90, 50), green);
  EXPECT_EQ(pixel(99, 59), green);
  EXPECT_EQ(pixel(90, 59), green);
  EXPECT_EQ(pixel(98, 58), green);
  EXPECT_EQ(pixel(92, 52), 0);
  EXPECT_EQ(pixel(95, 55), 0);
  // Two rings each of 20 x 30 and of 10 x 10, nothing else.
  EXPECT_EQ(painted_pixels(),
            (2 * 20 + 2 * 30 - 4) + (2 * 18 + 2 * 28 - 4) + (4 * 10 - 4) + (4 * 8 - 4));
}

TEST(CocoNames, OrderOfTheClassList) {
  EXPECT_STREQ(kvra::coco_class_name(0), "person");
  EXPECT_STREQ(kvra::coco_class_name(9), "traffic light");
  EXPECT_STREQ(kvra::coco_class_name(79), "toothbrush");
  EXPECT_STREQ(kvra::coco_class_name(-1), "unknown");
  EXPECT_STREQ(kvra::coco_class_name(80), "unknown");
  std::ifstream list(KVRA_SOURCE_DIR "/../shared/pictures/eval/coco_classes.txt");
  if (!list) GTEST_SKIP() << "class list not present";
  std::string name;
  int id = 0;
  while (std::getline(list, name)) {
    if (!name.empty() && name.back() == '\r') name.pop_back();
    EXPECT_EQ(kvra::coco_class_name(id), name) << id;
    ++id;
  }
  EXPECT_EQ(id, kvra::kCocoClassCount);
}

}  // namespace
}  // namespace detect_test
