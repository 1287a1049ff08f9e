// Detection decoding of the network's output tensor and box drawing.
#pragma once

// Prints one line per output cell whose objectness passes the threshold and
// outlines the cell in the planes (plane row 0 = top of the picture).
void show_box();

// Outlines the w x h rectangle at (x0, y0) in colour (r, g, b).
void draw_box(int x0, int y0, int w, int h, int r, int g, int b);
