#include "app/draw/boxes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "app/detect/coco_names.h"
#include "app/detect/detect.h"
#include "app/detect/fit.h"
#include "app/picture/image.h"
#include "app/detect/input_tensor.h"
#include "app/draw/labels.h"

namespace kvra {
namespace {

// A decoded cell in continuous input coordinates.
struct CellBox {
  float x0, y0, x1, y1;
  float objectness;
};

struct Candidate {
  float score;
  int cell;
};

// Work areas of one decode_boxes call, fixed in size: one decoded box per
// cell, and one class's candidates and survivors at a time.
CellBox cell_boxes[kOutputCells];
Candidate candidates[kOutputCells];
int kept_cells[kOutputCells];
int live_cells[kOutputCells];

// Exponentials of sizes are limited as the float evaluator limits them, so
// that every coordinate stays finite.
constexpr float kLogSizeLimit = 10.0f;
// Printed coordinates are limited well beyond the picture, so that rounding
// to int is always defined.
constexpr float kCoordinateLimit = 1.0e6f;

// Sigmoid outputs cannot be negative; a negative byte counts as zero so that
// two of them never multiply into a confident score.
float probability(int8_t v, float step) { return std::max(0, static_cast<int>(v)) * step; }

void decode_cells(const int8_t* cells, float step) {
  for (const Grid& grid : kGrids) {
    for (int y = 0; y < grid.side; ++y) {
      for (int x = 0; x < grid.side; ++x) {
        const int index = grid.first_cell + y * grid.side + x;
        const int8_t* cell = cells + index * kCellBytes;
        const float s = static_cast<float>(grid.cell_size);
        const float cx = (x + cell[0] * step) * s;
        const float cy = (y + cell[1] * step) * s;
        const float w = std::exp(std::clamp(cell[2] * step, -kLogSizeLimit, kLogSizeLimit)) * s;
        const float h = std::exp(std::clamp(cell[3] * step, -kLogSizeLimit, kLogSizeLimit)) * s;
        cell_boxes[index] = {cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2,
                             probability(cell[4], step)};
      }
    }
  }
}

float area(const CellBox& b) { return (b.x1 - b.x0) * (b.y1 - b.y0); }

float iou(const CellBox& a, const CellBox& b) {
  const float w = std::max(0.0f, std::min(a.x1, b.x1) - std::max(a.x0, b.x0));
  const float h = std::max(0.0f, std::min(a.y1, b.y1) - std::max(a.y0, b.y0));
  const float inter = w * h;
  return inter / std::max(area(a) + area(b) - inter, 1e-9f);
}

int to_pixel(float v) {
  return static_cast<int>(std::lround(std::clamp(v, -kCoordinateLimit, kCoordinateLimit)));
}

// The output list, best first, of at most `capacity` boxes.  A box goes
// after every box of an equal or higher score, so equal scores keep the
// order in which they were found.
class BestBoxes {
 public:
  BestBoxes(Box* out, int capacity) : out_(out), capacity_(std::max(0, capacity)) {}

  int count() const { return count_; }
  // Whether a box of this score would still enter the list.
  bool admits(float score) const {
    return count_ < capacity_ || (count_ > 0 && score > out_[count_ - 1].score);
  }
  void insert(const Box& box) {
    if (!admits(box.score)) return;
    int i = std::min(count_, capacity_ - 1);
    while (i > 0 && out_[i - 1].score < box.score) {
      out_[i] = out_[i - 1];
      --i;
    }
    out_[i] = box;
    if (count_ < capacity_) ++count_;
  }

 private:
  Box* out_;
  int capacity_;
  int count_ = 0;
};

// How kept boxes become pixels: divided by the fit's scale and clipped to
// the picture, or as they are (in the input's pixels).
struct Mapping {
  double scale = 1;
  bool clip = false;
  int width = 0, height = 0;
};
Mapping mapping;

// The kept box in output pixels; false when nothing of it is left.
bool map_box(int class_id, float score, const CellBox& box, Box* out) {
  if (!mapping.clip) {
    *out = {class_id, score, to_pixel(box.x0), to_pixel(box.y0), to_pixel(box.x1),
            to_pixel(box.y1)};
    return true;
  }
  auto along = [](float v, double scale, int limit) {
    return std::clamp(to_pixel(static_cast<float>(v / scale)), 0, limit);
  };
  *out = {class_id, score, along(box.x0, mapping.scale, mapping.width),
          along(box.y0, mapping.scale, mapping.height), along(box.x1, mapping.scale, mapping.width),
          along(box.y1, mapping.scale, mapping.height)};
  return out->x1 > out->x0 && out->y1 > out->y0;
}

// Greedy non-maximum suppression over one class's candidates, best first.
void suppress_class(int class_id, int candidate_count, BestBoxes* best) {
  // Best score first, equal scores in cell order (std::sort allocates
  // nothing, unlike stable_sort).
  std::sort(candidates, candidates + candidate_count, [](const Candidate& a, const Candidate& b) {
    return a.score > b.score || (a.score == b.score && a.cell < b.cell);
  });
  int kept = 0;
  for (int i = 0; i < candidate_count; ++i) {
    const Candidate& c = candidates[i];
    // Scores only fall from here on: once the list is full of better boxes,
    // nothing else of this class can enter it.
    if (!best->admits(c.score)) return;
    const CellBox& box = cell_boxes[c.cell];
    bool suppressed = false;
    for (int k = 0; k < kept && !suppressed; ++k)
      suppressed = iou(cell_boxes[kept_cells[k]], box) > kNmsIou;
    if (suppressed) continue;
    kept_cells[kept++] = c.cell;
    Box out;
    if (map_box(class_id, c.score, box, &out)) best->insert(out);
  }
}

}  // namespace

int decode_boxes(const int8_t* cells, int output_exponent, float conf, Box* out,
                 int max_boxes) {
  BestBoxes best(out, max_boxes);
  if (cells == nullptr || out == nullptr || max_boxes <= 0) return 0;
  // The exponent of an int8 map lies well inside this range; outside it the
  // step would underflow or overflow a float.
  const float step = std::ldexp(1.0f, std::clamp(output_exponent, -64, 64) - 7);
  decode_cells(cells, step);

  // A cell whose objectness times the largest class probability stays under
  // conf gives no box of any class (the product only grows with each
  // factor), so the classes visit the other cells alone, in cell order.
  const float largest = probability(127, step);
  int live = 0;
  for (int cell = 0; cell < kOutputCells; ++cell)
    if (!(cell_boxes[cell].objectness * largest < conf)) live_cells[live++] = cell;

  for (int class_id = 0; class_id < kClassCount; ++class_id) {
    int n = 0;
    for (int i = 0; i < live; ++i) {
      const int cell = live_cells[i];
      const float score =
          cell_boxes[cell].objectness * probability(cells[cell * kCellBytes + 5 + class_id], step);
      if (score >= conf) candidates[n++] = {score, cell};
    }
    suppress_class(class_id, n, &best);
  }
  return best.count();
}

int decode_boxes_fitted(const int8_t* cells, int output_exponent, float conf, double scale,
                        int width, int height, Box* out, int max_boxes) {
  mapping = {scale > 0 ? scale : 1, true, width, height};
  const int count = decode_boxes(cells, output_exponent, conf, out, max_boxes);
  mapping = Mapping{};
  return count;
}

void print_boxes(const Box* boxes, int count) { print_boxes(boxes, count, stdout); }

void print_boxes(const Box* boxes, int count, std::FILE* out) {
  for (int i = 0; i < count; ++i) {
    const Box& b = boxes[i];
    std::fprintf(out, "box class=%d score=%.3f x0=%d y0=%d x1=%d y1=%d name=%s\n", b.class_id,
                 static_cast<double>(b.score), b.x0, b.y0, b.x1, b.y1,
                 coco_class_name(b.class_id));
  }
}

namespace {

// The part of a box on the canvas: pixels left..right, top..bottom, or
// false when none of it is.
bool clip_box(const Box& b, const Canvas& canvas, int* left, int* top, int* right, int* bottom) {
  // The box covers pixels x0 to x1 - 1 and y0 to y1 - 1; its outline is
  // drawn on the picture's edge where it reaches beyond.
  *left = std::max(b.x0, 0);
  *top = std::max(b.y0, 0);
  *right = std::min(b.x1 - 1, canvas.width - 1);
  *bottom = std::min(b.y1 - 1, canvas.height - 1);
  return *left <= *right && *top <= *bottom;
}

}  // namespace

void draw_box_outlines(const Canvas& canvas, const Box* boxes, int count) {
  for (int i = 0; i < count; ++i) {
    int left, top, right, bottom;
    if (!clip_box(boxes[i], canvas, &left, &top, &right, &bottom)) continue;
    const Colour c = class_colour(boxes[i].class_id);
    const int w = right - left + 1, h = bottom - top + 1;
    draw_outline(canvas, left, top, w, h, c);
    // The second pixel of the line lies inside the box, so it stays clipped.
    if (w > 2 && h > 2) draw_outline(canvas, left + 1, top + 1, w - 2, h - 2, c);
  }
}

void draw_box_outlines(const Box* boxes, int count, int width, int height) {
  draw_box_outlines(planes_canvas(width, height), boxes, count);
}

void draw_box_labels(const Canvas& canvas, const Box* boxes, int count, Rect* placed) {
  // The best box first: it gets the first choice of places.
  LabelPlacer placer(canvas.width, canvas.height);
  for (int i = 0; i < count; ++i) {
    if (placed != nullptr) placed[i] = Rect{};
    int left, top, right, bottom;
    if (!clip_box(boxes[i], canvas, &left, &top, &right, &bottom)) continue;
    char text[64];
    std::snprintf(text, sizeof text, "%s %.2f", coco_class_name(boxes[i].class_id),
                  static_cast<double>(boxes[i].score));
    Rect where;
    if (placer.place(label_width(static_cast<int>(std::strlen(text))), left, top, right, bottom,
                     &where)) {
      draw_label(canvas, text, where.x, where.y, class_colour(boxes[i].class_id));
      if (placed != nullptr) placed[i] = where;
    }
  }
}

void draw_box_labels(const Box* boxes, int count, int width, int height) {
  draw_box_labels(planes_canvas(width, height), boxes, count);
}

void draw_boxes(const Canvas& canvas, const Box* boxes, int count) {
  draw_box_outlines(canvas, boxes, count);
  draw_box_labels(canvas, boxes, count);
}

void draw_boxes(const Box* boxes, int count, int width, int height) {
  draw_boxes(planes_canvas(width, height), boxes, count);
}

void draw_boxes_and_region(const Box* boxes, int count, int width, int height) {
  if (width > kNetworkSide || height > kNetworkSide)
    draw_dashed_region(std::min(width, kNetworkSide), std::min(height, kNetworkSide), width,
                       height);
  draw_boxes(boxes, count, width, height);
}

void draw_fitted_cells(const Canvas& canvas, const CellHit* hits, int count, const Fit& fit) {
  // In the order found, so a coarser cell's outline lies over the finer
  // cells it covers.
  for (int i = 0; i < count; ++i) {
    const Outline o = cell_outline(hits[i], fit);
    draw_outline(canvas, o.x0, o.y0, o.x1 - o.x0, o.y1 - o.y0, class_colour(hits[i].class_id));
  }
}

}  // namespace kvra
