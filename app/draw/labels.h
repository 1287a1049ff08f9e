// Text and marks drawn into the picture planes (plane row 0 = top of the
// picture), every pixel clipped to the picture's width x height and to the
// planes.
#pragma once

#include "app/detect/detect.h"

namespace kvra {

// Height of a label: a glyph row with one pixel of background above and below.
constexpr int kLabelHeight = 7 + 2;

// Pixels across a label of `characters` characters: one of background
// before each glyph and one after the last.
int label_width(int characters);

// Draws `text` on a background of `background` whose top-left pixel is
// (left, top), in black or white, whichever stands out from the background.
void draw_label(const char* text, int left, int top, Colour background, int width, int height);

// Where the label of a box whose top-left pixel is (left, top) goes: just
// above the box, or inside it along its top edge when there is no room
// above.  Returns the label's top row.
int label_top(int box_top);

// Outlines the region_w x region_h pixels at the picture's top-left with a
// thin dashed line (4 pixels white, 4 black), the marks of the region the
// network sees.
void draw_dashed_region(int region_w, int region_h, int width, int height);

}  // namespace kvra
