#include "app/draw/labels.h"

#include <cstring>

#include "app/draw/font.h"
#include "app/picture/image.h"

namespace kvra {
namespace {

// A pixel of the picture, or nothing outside it.
void put(int x, int y, Colour c, int width, int height) {
  if (x >= 0 && x < width && y >= 0 && y < height) img_set(x, y, c.r, c.g, c.b);
}

// Black on light backgrounds, white on dark ones (by luma).
Colour text_colour(Colour background) {
  const int luma = 299 * background.r + 587 * background.g + 114 * background.b;
  return luma >= 128 * 1000 ? Colour{0, 0, 0} : Colour{255, 255, 255};
}

}  // namespace

int label_width(int characters) { return characters * kGlyphAdvance + 1; }

int label_top(int box_top) { return box_top >= kLabelHeight ? box_top - kLabelHeight : box_top; }

void draw_label(const char* text, int left, int top, Colour background, int width, int height) {
  const int characters = static_cast<int>(std::strlen(text));
  const int across = label_width(characters);
  for (int y = 0; y < kLabelHeight; ++y)
    for (int x = 0; x < across; ++x) put(left + x, top + y, background, width, height);
  const Colour ink = text_colour(background);
  for (int i = 0; i < characters; ++i) {
    const int glyph_left = left + 1 + i * kGlyphAdvance;
    for (int row = 0; row < kGlyphHeight; ++row)
      for (int column = 0; column < kGlyphWidth; ++column)
        if (glyph_pixel(text[i], column, row))
          put(glyph_left + column, top + 1 + row, ink, width, height);
  }
}

void draw_dashed_region(int region_w, int region_h, int width, int height) {
  constexpr int kDash = 4;
  const Colour white{255, 255, 255}, black{0, 0, 0};
  auto dash = [&](int i) { return (i / kDash) % 2 == 0 ? white : black; };
  for (int x = 0; x < region_w; ++x) {
    put(x, 0, dash(x), width, height);
    put(x, region_h - 1, dash(x), width, height);
  }
  for (int y = 0; y < region_h; ++y) {
    put(0, y, dash(y), width, height);
    put(region_w - 1, y, dash(y), width, height);
  }
}

}  // namespace kvra
