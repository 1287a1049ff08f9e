#include "app/draw/labels.h"

#include <algorithm>
#include <cstring>

#include "app/draw/font.h"
#include "app/picture/image.h"

namespace kvra {
namespace {

// Black on light backgrounds, white on dark ones (by luma).
Colour text_colour(Colour background) {
  const int luma = 299 * background.r + 587 * background.g + 114 * background.b;
  return luma >= 128 * 1000 ? Colour{0, 0, 0} : Colour{255, 255, 255};
}

void put(const Canvas& canvas, int x, int y, Colour c) { canvas.set(x, y, c.r, c.g, c.b); }

}  // namespace

int label_width(int characters) { return characters * kGlyphAdvance + 1; }

int label_top(int box_top) { return box_top >= kLabelHeight ? box_top - kLabelHeight : box_top; }

void draw_label(const Canvas& canvas, const char* text, int left, int top, Colour background) {
  const int characters = static_cast<int>(std::strlen(text));
  const int across = label_width(characters);
  for (int y = 0; y < kLabelHeight; ++y)
    for (int x = 0; x < across; ++x) put(canvas, left + x, top + y, background);
  const Colour ink = text_colour(background);
  for (int i = 0; i < characters; ++i) {
    const int glyph_left = left + 1 + i * kGlyphAdvance;
    for (int row = 0; row < kGlyphHeight; ++row)
      for (int column = 0; column < kGlyphWidth; ++column)
        if (glyph_pixel(text[i], column, row)) put(canvas, glyph_left + column, top + 1 + row, ink);
  }
}

void draw_label(const char* text, int left, int top, Colour background, int width, int height) {
  draw_label(planes_canvas(width, height), text, left, top, background);
}

bool LabelPlacer::free_at(const Rect& r) const {
  if (r.x < 0 || r.y < 0 || r.x + r.w > width_ || r.y + r.h > height_) return false;
  for (int i = 0; i < count_; ++i)
    if (placed_[i].overlaps(r)) return false;
  return true;
}

Rect LabelPlacer::inside(Rect r) const {
  if (r.w <= width_) r.x = std::clamp(r.x, 0, width_ - r.w);
  if (r.h <= height_) r.y = std::clamp(r.y, 0, height_ - r.h);
  return r;
}

bool LabelPlacer::place(int label_w, int left, int top, int right, int bottom, Rect* where) {
  if (count_ == kMaxLabels) return false;
  const int h = kLabelHeight;
  if (label_w > width_ || h > height_) {
    // It cannot lie whole inside the picture: the first such label keeps
    // the box's left edge of the top row, cut where it must be.
    const Rect r{left, 0, label_w, h};
    for (int i = 0; i < count_; ++i)
      if (placed_[i].overlaps(r)) return false;
    placed_[count_++] = *where = r;
    return true;
  }
  const Rect tries[] = {
      {left, top - h, label_w, h},       // above
      {left, top, label_w, h},           // inside, along the top
      {left, bottom + 1, label_w, h},    // below
      {right + 1, top, label_w, h},      // beside, on the right
      {left - label_w, top, label_w, h}  // beside, on the left
  };
  for (std::size_t i = 0; i < sizeof tries / sizeof tries[0]; ++i) {
    // Above only where there is room above, as before: a label pushed down
    // onto the box would hide its top.
    if (i == 0 && top - h < 0) continue;
    const Rect r = inside(tries[i]);
    if (free_at(r)) {
      placed_[count_++] = *where = r;
      return true;
    }
  }
  // The nearest free row, going out from the box's top both ways.
  for (int step = 1; step <= height_; ++step) {
    for (const int y : {top - h - step, top + step}) {
      const Rect r = inside({left, y, label_w, h});
      if (r.y == y && free_at(r)) {
        placed_[count_++] = *where = r;
        return true;
      }
    }
    if (top - h - step < 0 && top + step + h > height_) break;
  }
  return false;
}

void draw_outline(const Canvas& canvas, int x0, int y0, int w, int h, Colour c) {
  if (w <= 0 || h <= 0) return;
  // Only the part on the canvas is visited, however long the line.
  const int x_first = std::max(x0, 0), x_end = std::min<long long>(0LL + x0 + w, canvas.width);
  const int y_first = std::max(y0, 0), y_end = std::min<long long>(0LL + y0 + h, canvas.height);
  const long long right = 0LL + x0 + w - 1, bottom = 0LL + y0 + h - 1;
  for (int x = x_first; x < x_end; ++x) {
    canvas.set(x, y0, c.r, c.g, c.b);
    canvas.set(x, bottom, c.r, c.g, c.b);
  }
  for (int y = y_first; y < y_end; ++y) {
    canvas.set(x0, y, c.r, c.g, c.b);
    canvas.set(right, y, c.r, c.g, c.b);
  }
}

void draw_dashed_region(int region_w, int region_h, int width, int height) {
  const Canvas canvas = planes_canvas(width, height);
  constexpr int kDash = 4;
  const Colour white{255, 255, 255}, black{0, 0, 0};
  auto dash = [&](int i) { return (i / kDash) % 2 == 0 ? white : black; };
  for (int x = 0; x < region_w; ++x) {
    put(canvas, x, 0, dash(x));
    put(canvas, x, region_h - 1, dash(x));
  }
  for (int y = 0; y < region_h; ++y) {
    put(canvas, 0, y, dash(y));
    put(canvas, region_w - 1, y, dash(y));
  }
}

}  // namespace kvra
