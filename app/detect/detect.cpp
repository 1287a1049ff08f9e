#include "app/detect/detect.h"

#include <algorithm>
#include <cstdio>

#include "app/picture/image.h"
#include "emu/ram_map.h"

namespace kvra {

Colour class_colour(int class_id) {
  const int m = class_id + 5;
  return {(m / 36 + 1) * 42, ((m / 6) % 6 + 1) * 42, (m % 6 + 1) * 42};
}

}  // namespace kvra

namespace {

// Objectness bytes up to this value do not count as a detection.
constexpr int kReliabilityThreshold = 2;

// Draws the pixels (x0 + i, y) for 0 <= i < length that fall on the planes.
// The arithmetic is 64-bit so that no caller's coordinates can overflow, and
// the loop covers only the part on the planes, however long the line.
void horizontal_line(long long x0, long long y, long long length, int r, int g, int b) {
  if (y < 0 || y >= kPlaneSide) return;
  const long long first = std::max(0LL, -x0);
  const long long end = std::min(length, kPlaneSide - x0);
  for (long long i = first; i < end; ++i)
    img_set(static_cast<int>(x0 + i), static_cast<int>(y), r, g, b);
}

void vertical_line(long long x, long long y0, long long length, int r, int g, int b) {
  if (x < 0 || x >= kPlaneSide) return;
  const long long first = std::max(0LL, -y0);
  const long long end = std::min(length, kPlaneSide - y0);
  for (long long i = first; i < end; ++i)
    img_set(static_cast<int>(x), static_cast<int>(y0 + i), r, g, b);
}

// Whether a cell's objectness passes; if it does, its decoded hit.
bool decode_cell(const int8_t* cell, int x, int y, int cell_size, kvra::CellHit* hit) {
  const int reliability = cell[4];
  if (reliability <= kReliabilityThreshold) return false;

  // The first class with the highest positive score wins; it brings the box
  // values along.  No positive score leaves class 0 and zero box values.
  *hit = {x, y, 0, reliability, {0, 0, 0, 0}, cell_size};
  int best = 0;
  for (int k = 5; k < kvra::kCellBytes; ++k) {
    if (cell[k] > best) {
      best = cell[k];
      hit->class_id = k - 5;
      for (int i = 0; i < 4; ++i) hit->box[i] = cell[i];
    }
  }
  return true;
}

// Room for one tensor's hits, fixed at start-up.
kvra::CellHit cell_hits[kvra::kOutputCells];

}  // namespace

void draw_box(int x0, int y0, int w, int h, int r, int g, int b) {
  const long long left = x0, top = y0;
  const long long right = left + w - 1, bottom = top + h - 1;
  horizontal_line(left, top, w, r, g, b);
  horizontal_line(left, bottom, w, r, g, b);
  vertical_line(left, top, h, r, g, b);
  vertical_line(right, top, h, r, g, b);
}

namespace kvra {

int find_cell_hits(const int8_t* cells, CellHit* out) {
  int count = 0;
  for (const Grid& grid : kGrids) {
    for (int y = 0; y < grid.side; ++y) {
      for (int x = 0; x < grid.side; ++x) {
        const int index = grid.first_cell + y * grid.side + x;
        if (decode_cell(cells + index * kCellBytes, x, y, grid.cell_size, &out[count])) ++count;
      }
    }
  }
  return count;
}

void print_cell_hits(const CellHit* hits, int count, std::FILE* out) {
  for (int i = 0; i < count; ++i) {
    const CellHit& h = hits[i];
    std::fprintf(out, "x=%d y=%d class=%d reliability=%d (%d %d %d %d)\n", h.x, h.y, h.class_id,
                 h.reliability, h.box[0], h.box[1], h.box[2], h.box[3]);
  }
}

void draw_cell_hits(const CellHit* hits, int count) {
  // In the order found, so a coarser cell's outline lies over the finer
  // cells it covers.
  for (int i = 0; i < count; ++i) {
    const CellHit& h = hits[i];
    const Colour c = class_colour(h.class_id);
    draw_box(h.x * h.cell_size, h.y * h.cell_size, h.cell_size, h.cell_size, c.r, c.g, c.b);
  }
}

}  // namespace kvra

void show_box_cells(const int8_t* cells) {
  const int count = kvra::find_cell_hits(cells, cell_hits);
  kvra::print_cell_hits(cell_hits, count, stdout);
  kvra::draw_cell_hits(cell_hits, count);
}

void show_box() { show_box_cells(ai_y); }
