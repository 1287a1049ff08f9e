// Text and marks drawn into a picture (row 0 at the top): the planes as
// main draws on them, or a whole picture's canvas.  Every pixel is clipped
// to the picture.
#pragma once

#include "app/detect/detect.h"
#include "app/picture/picture.h"

namespace kvra {

// Height of a label: a glyph row with one pixel of background above and below.
constexpr int kLabelHeight = 7 + 2;

// Pixels across a label of `characters` characters: one of background
// before each glyph and one after the last.
int label_width(int characters);

// Draws `text` on a background of `background` whose top-left pixel is
// (left, top), in black or white, whichever stands out from the background.
void draw_label(const Canvas& canvas, const char* text, int left, int top, Colour background);
// The same on the planes' top-left width x height pixels.
void draw_label(const char* text, int left, int top, Colour background, int width, int height);

// Where the label of a box whose top-left pixel is (left, top) goes when
// nothing else is in the way: just above the box, or inside it along its
// top edge when there is no room above.  Returns the label's top row.
int label_top(int box_top);

// A rectangle of pixels: columns x .. x + w - 1, rows y .. y + h - 1.
struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool overlaps(const Rect& o) const {
    return x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h;
  }
};

// Finds places for the labels of one picture, one box at a time (the best
// box first), so that no label covers another and none is cut by the
// picture's edge.  For a box with pixels left..right, top..bottom it tries,
// in order: just above the box; inside it along its top; just below it;
// beside it on the right, then on the left (each at the box's top, moved
// sideways, or up and down, just enough to lie inside the picture); then
// the nearest free row above or below the box, at the box's left.  A label
// larger than the picture stays at the box's left edge of the top row,
// cut by the edge it cannot fit within.  Returns false when no free place
// is left: that label is not drawn.
class LabelPlacer {
 public:
  LabelPlacer(int width, int height) : width_(width), height_(height) {}
  bool place(int label_w, int left, int top, int right, int bottom, Rect* where);

 private:
  static constexpr int kMaxLabels = 128;
  bool free_at(const Rect& r) const;
  // The rectangle moved inside the picture (if it fits at all).
  Rect inside(Rect r) const;

  int width_, height_;
  Rect placed_[kMaxLabels];
  int count_ = 0;
};

// Outlines the w x h rectangle whose top-left pixel is (x0, y0).
void draw_outline(const Canvas& canvas, int x0, int y0, int w, int h, Colour colour);

// Outlines the region_w x region_h pixels at the picture's top-left with a
// thin dashed line (4 pixels white, 4 black), the marks of the region the
// network sees.
void draw_dashed_region(int region_w, int region_h, int width, int height);

}  // namespace kvra
