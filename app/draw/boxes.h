// YOLOX decoding of the network's output tensor into boxes.
//
// Each of the 3549 cells (layout in app/detect/detect.h) predicts one box: bytes
// 0-3 are dx, dy, log w and log h, byte 4 the objectness and bytes 5-84 the
// class scores, the last 81 already after the sigmoid.  The tensor's step is
// a power of two: a byte v means v * 2^(p - 7) for the output's scale
// exponent p.
#pragma once

#include <cstdint>
#include <cstdio>

#include "app/detect/detect.h"
#include "app/detect/fit.h"
#include "app/draw/labels.h"
#include "app/picture/picture.h"

namespace kvra {

// The output exponent of the network until the model states its own.
constexpr int kDefaultOutputExponent = 2;
// Boxes of one class that overlap a better one by more than this are dropped.
constexpr float kNmsIou = 0.45f;
constexpr int kMaxBoxes = 100;

struct Box {
  int class_id;
  float score;         // objectness x class score
  int x0, y0, x1, y1;  // pixels of the 416 x 416 input; x1, y1 exclusive
};

// Decodes the 3549 cells at `cells`: every class score whose product with
// the objectness reaches `conf` is a candidate; per class, non-maximum
// suppression keeps a candidate unless a kept better one overlaps it by an
// IoU above 0.45.  Writes the best `max_boxes` boxes, best first (equal
// scores in class order, then cell order), and returns how many it wrote.
// Uses only fixed static storage: not reentrant.
int decode_boxes(const int8_t* cells, int output_exponent, float conf, Box* out,
                 int max_boxes);

// decode_boxes for a fitted picture (app/detect/fit.h) of width x height
// pixels: each kept box divided by `scale` before it is rounded to pixels,
// and clipped to the picture; a box with nothing left inside (one on the
// input's grey) is dropped.
int decode_boxes_fitted(const int8_t* cells, int output_exponent, float conf, double scale,
                        int width, int height, Box* out, int max_boxes);

// Prints one line per box:
// "box class=<id> score=<0.000> x0=<int> y0=<int> x1=<int> y1=<int> name=<name>".
void print_boxes(const Box* boxes, int count);
// The same lines to `out`.
void print_boxes(const Box* boxes, int count, std::FILE* out);

// Outlines each box two pixels wide in its class colour (the second pixel
// inside the first), clipped to the canvas.
void draw_box_outlines(const Canvas& canvas, const Box* boxes, int count);
// The same on the planes' top-left width x height pixels.
void draw_box_outlines(const Box* boxes, int count, int width, int height);

// Writes by each box "<name> <score to 0.01>" in the built-in font on its
// class colour, where LabelPlacer (app/draw/labels.h) finds room: above the
// box where there is room, else inside it, else below or beside; no label
// covers another, none is cut by the picture's edge.
// With `placed`, it receives each box's label rectangle (empty when the
// label found no place or the box lies outside the picture).
void draw_box_labels(const Canvas& canvas, const Box* boxes, int count, Rect* placed = nullptr);
void draw_box_labels(const Box* boxes, int count, int width, int height);

// The outlines, then the labels.
void draw_boxes(const Canvas& canvas, const Box* boxes, int count);
void draw_boxes(const Box* boxes, int count, int width, int height);

// The boxes as the program draws them on its copy of a picture: on one
// larger than the network's input, over the dashed outline of the region
// the network sees.
void draw_boxes_and_region(const Box* boxes, int count, int width, int height);

// Outlines each cell of a fitted run (app/detect/fit.h) on the whole
// picture, in its class colour.
void draw_fitted_cells(const Canvas& canvas, const CellHit* hits, int count, const Fit& fit);

}  // namespace kvra
