// Labels, box lines and the dashed region drawn into a small picture: the
// glyph pixels where they belong, the labels kept inside the picture at the
// top, and nothing drawn outside the picture.

#include "app/draw/labels.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/draw/boxes.h"
#include "app/picture/image.h"

namespace {

class Labels : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(allocate_planes());
    for (uint8_t* plane : {imgpt_r, imgpt_g, imgpt_b}) std::memset(plane, 0, kPlaneBytes);
  }

  // Rows of the planes' top-left w x h pixels as characters: '.' black,
  // 'B' the background colour, '#' white, '?' anything else.
  static std::vector<std::string> art(int w, int h, int background) {
    std::vector<std::string> rows;
    for (int y = 0; y < h; ++y) {
      std::string row;
      for (int x = 0; x < w; ++x) {
        const int p = img_get(x, y);
        row += p == 0 ? '.' : p == background ? 'B' : p == 0xFFFFFF ? '#' : '?';
      }
      rows.push_back(row);
    }
    return rows;
  }

  // Whether anything is drawn at x >= width or y >= height.
  static bool drawn_outside(int width, int height) {
    for (int y = 0; y < kPlaneSide; ++y)
      for (int x = 0; x < kPlaneSide; ++x)
        if ((x >= width || y >= height) && img_get(x, y) != 0) return true;
    return false;
  }
};

constexpr kvra::Colour kDark{42, 42, 126};
constexpr int kDarkPixel = (42 << 16) | (42 << 8) | 126;

TEST_F(Labels, GlyphPixelsLieOneInsideTheBackground) {
  kvra::draw_label("1.", 0, 1, kDark, 16, 11);
  const std::vector<std::string> expected = {
      "................",
      "BBBBBBBBBBBBB...",
      "BBB#BBBBBBBBB...",
      "BB##BBBBBBBBB...",
      "BBB#BBBBBBBBB...",
      "BBB#BBBBBBBBB...",
      "BBB#BBBBBBBBB...",
      "BBB#BBBB##BBB...",
      "BB###BBB##BBB...",
      "BBBBBBBBBBBBB...",
      "................",
  };
  EXPECT_EQ(art(16, 11, kDarkPixel), expected);
  EXPECT_FALSE(drawn_outside(16, 11));
}

TEST_F(Labels, LightBackgroundsTakeBlackText) {
  const kvra::Colour light{252, 252, 42};
  kvra::draw_label("-", 2, 0, light, 20, 20);
  const int background = (252 << 16) | (252 << 8) | 42;
  EXPECT_EQ(img_get(2, 0), background);
  EXPECT_EQ(img_get(3, 4), 0);  // the hyphen's row, in black
  EXPECT_EQ(img_get(7, 4), 0);
  EXPECT_EQ(img_get(3, 3), background);
}

TEST_F(Labels, LabelsAreClippedToThePicture) {
  // "person 0.50" is 67 pixels across; the picture is 40 x 12.
  const kvra::Box box{0, 0.5f, 5, 0, 30, 10};
  kvra::draw_box_labels(&box, 1, 40, 12);
  EXPECT_FALSE(drawn_outside(40, 12));
  // The box touches the top: the label lies inside it, from row 0.
  const kvra::Colour c = kvra::class_colour(0);
  const int background = (c.r << 16) | (c.g << 8) | c.b;
  EXPECT_EQ(img_get(5, 0), background);
  EXPECT_EQ(img_get(39, 8), background);
  EXPECT_EQ(img_get(5, 9), 0);
  EXPECT_EQ(img_get(4, 0), 0);
  // 'p' of "person": its first column is set on glyph rows 2 to 6.
  for (int row = 0; row < 7; ++row)
    EXPECT_EQ(img_get(6, 1 + row), row >= 2 ? 0xFFFFFF : background) << row;
}

TEST_F(Labels, LabelsGoAboveTheBoxWhenThereIsRoom) {
  EXPECT_EQ(kvra::label_top(30), 30 - kvra::kLabelHeight);
  EXPECT_EQ(kvra::label_top(kvra::kLabelHeight), 0);
  EXPECT_EQ(kvra::label_top(kvra::kLabelHeight - 1), kvra::kLabelHeight - 1);
  const kvra::Box box{1, 0.25f, 10, 20, 60, 50};
  kvra::draw_boxes(&box, 1, 100, 100);
  const kvra::Colour c = kvra::class_colour(1);
  const int colour = (c.r << 16) | (c.g << 8) | c.b;
  EXPECT_EQ(img_get(10, 11), colour);  // the label's top-left, rows 11 to 19
  EXPECT_EQ(img_get(10, 10), 0);
  EXPECT_EQ(img_get(10, 20), colour);  // the box's two-pixel line
  EXPECT_EQ(img_get(11, 21), colour);
  EXPECT_EQ(img_get(12, 22), 0);
  EXPECT_FALSE(drawn_outside(100, 100));
}

TEST_F(Labels, TheNetworksRegionIsOutlinedInDashes) {
  kvra::draw_dashed_region(416, 300, 450, 300);
  const int white = 0xFFFFFF;
  // Four white, four black, along every side.
  for (int x = 0; x < 16; ++x) EXPECT_EQ(img_get(x, 0), (x / 4) % 2 == 0 ? white : 0) << x;
  EXPECT_EQ(img_get(413, 0), 0);  // 413 / 4 is odd
  EXPECT_EQ(img_get(415, 8), white);
  EXPECT_EQ(img_get(8, 299), white);
  EXPECT_EQ(img_get(0, 8), white);
  EXPECT_EQ(img_get(416, 8), 0);
  EXPECT_EQ(img_get(1, 1), 0);
  EXPECT_FALSE(drawn_outside(416, 300));
  // A region wider than the picture is clipped to it.
  kvra::draw_dashed_region(416, 416, 100, 50);
  EXPECT_FALSE(drawn_outside(416, 300));
}

}  // namespace

namespace {

// Every label lies whole inside the picture, covers no other, and its
// rectangle holds nothing but its own background and ink: no later label
// was drawn over it.
void expect_legible(const std::vector<kvra::Box>& boxes, int width, int height) {
  for (uint8_t* plane : {imgpt_r, imgpt_g, imgpt_b}) std::memset(plane, 0, kPlaneBytes);
  std::vector<kvra::Rect> placed(boxes.size());
  kvra::draw_box_labels(kvra::planes_canvas(width, height), boxes.data(),
                        static_cast<int>(boxes.size()), placed.data());
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    SCOPED_TRACE("box " + std::to_string(i));
    const kvra::Rect& r = placed[i];
    ASSERT_GT(r.w, 0) << "no place for the label";
    EXPECT_TRUE(r.x >= 0 && r.y >= 0 && r.x + r.w <= width && r.y + r.h <= height)
        << r.x << "," << r.y << " " << r.w << "x" << r.h;
    for (std::size_t k = 0; k < i; ++k) EXPECT_FALSE(r.overlaps(placed[k])) << "and " << k;
    const kvra::Colour c = kvra::class_colour(boxes[i].class_id);
    const int background = (c.r << 16) | (c.g << 8) | c.b;
    int foreign = 0;
    for (int y = r.y; y < r.y + r.h; ++y)
      for (int x = r.x; x < r.x + r.w; ++x) {
        const int p = img_get(x, y);
        foreign += p != background && p != 0 && p != 0xFFFFFF;
      }
    EXPECT_EQ(foreign, 0);
    EXPECT_EQ(img_get(r.x, r.y), background);
  }
}

TEST_F(Labels, BoxesSharingCornersGetLabelsThatCoverNoOther) {
  // Four boxes meeting at (200, 150), a fifth nested in the top-left one,
  // a sixth of the same corner as the first, and one at the picture's top.
  expect_legible({{0, 0.9f, 100, 100, 200, 150},
                  {2, 0.8f, 200, 100, 300, 150},
                  {15, 0.7f, 100, 150, 200, 200},
                  {16, 0.6f, 200, 150, 300, 200},
                  {0, 0.5f, 110, 105, 190, 145},
                  {56, 0.4f, 100, 100, 150, 130},
                  {62, 0.3f, 0, 0, 60, 40}},
                 416, 416);
  // Side by side at the top edge: no room above either.
  expect_legible({{0, 0.88f, 0, 0, 40, 416}, {0, 0.87f, 20, 0, 60, 416}}, 416, 416);
  // In the bottom-right corner, labels wider than the boxes.
  expect_legible({{7, 0.47f, 380, 400, 416, 416}, {5, 0.57f, 390, 395, 416, 416}}, 416, 416);
}

// The demo picture's own boxes (where the first two labels once read
// "persperson 0.88").
TEST_F(Labels, TheDemoPicturesLabelsAreLegible) {
  const std::string demo = KVRA_SOURCE_DIR "/pictures/astronaut.bmp";
  const std::string command = "'" KVRA_BINARY_DIR "/models' --boxes --conf 0.1 -o /dev/null '" +
                              demo + "' 2>/dev/null";
  std::FILE* run = popen(command.c_str(), "r");
  ASSERT_NE(run, nullptr);
  std::vector<kvra::Box> boxes;
  char line[256];
  while (std::fgets(line, sizeof line, run) != nullptr) {
    kvra::Box b{};
    if (std::sscanf(line, "box class=%d score=%f x0=%d y0=%d x1=%d y1=%d", &b.class_id, &b.score,
                    &b.x0, &b.y0, &b.x1, &b.y1) == 6)
      boxes.push_back(b);
  }
  pclose(run);
  ASSERT_GE(boxes.size(), 2u);
  expect_legible(boxes, 512, 512);
}

}  // namespace
