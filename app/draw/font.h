// A small built-in bitmap font for the labels drawn into the picture: fixed
// 5 x 7 glyphs for the digits, the lower-case letters, the space, the point
// and the hyphen ('?' for every other character).
#pragma once

namespace kvra {

constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
constexpr int kGlyphAdvance = kGlyphWidth + 1;  // one blank column between glyphs

// Whether pixel (column, row) of the glyph of `c` is set; (0, 0) is its
// top-left pixel.  Outside the glyph nothing is set.
bool glyph_pixel(char c, int column, int row);

}  // namespace kvra
