// Detection decoding of the network's output tensor and box drawing.
//
// The output tensor holds 3549 cells of 85 signed bytes: the 52 x 52 grid
// (cell size 8), then the 26 x 26 grid (16), then the 13 x 13 grid (32), each
// row by row.  Bytes 0-3 of a cell are box values, byte 4 the objectness and
// bytes 5-84 the scores of classes 0-79.
#pragma once

#include <cstdint>
#include <cstdio>

namespace kvra {
constexpr int kCellBytes = 85;
constexpr int kOutputCells = 3549;
constexpr int kClassCount = 80;

// One of the three output grids.
struct Grid {
  int side;        // cells per row and column
  int cell_size;   // in pixels of the 416 x 416 input
  int first_cell;  // index of the grid's cell (0, 0)
};
constexpr Grid kGrids[3] = {{52, 8, 0}, {26, 16, 2704}, {13, 32, 3380}};

struct Colour {
  int r, g, b;
};

// The outline colour of a class: three levels of 42 per channel, counted
// from class + 5 in base 6.
Colour class_colour(int class_id);

// A cell whose objectness passes the threshold, as show_box prints it.
struct CellHit {
  int x, y;         // column and row within its grid
  int class_id;     // the first class with the highest positive score, else 0
  int reliability;  // the objectness byte
  int box[4];       // the box bytes that came with the class (zeros without one)
  int cell_size;    // in pixels: the outline is the square from (x, y) * cell_size
};

// Finds the passing cells of the 3549 at `cells` in show_box's order (finer
// grids first, row by row) and writes them to out, which holds kOutputCells.
// Returns how many it wrote.
int find_cell_hits(const int8_t* cells, CellHit* out);

// Prints the line of each hit to `out`:
// "x=<x> y=<y> class=<id> reliability=<r> (<b0> <b1> <b2> <b3>)".
void print_cell_hits(const CellHit* hits, int count, std::FILE* out);

// Outlines each hit's cell in its class colour in the planes.
void draw_cell_hits(const CellHit* hits, int count);
}  // namespace kvra

// Prints one line per output cell at ai_y whose objectness passes the
// threshold and outlines the cell in the planes (plane row 0 = top of the
// picture).
void show_box();

// The same over any output tensor of 3549 cells.
void show_box_cells(const int8_t* cells);

// Outlines the w x h rectangle whose top-left pixel is (x0, y0) in colour
// (r, g, b).  Pixels off the 512 x 512 planes are not drawn.
void draw_box(int x0, int y0, int w, int h, int r, int g, int b);
