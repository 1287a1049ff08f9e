// The machine-readable record of one picture of a run: one JSON object,
// written on one line.
//
//   {"path": "a.bmp", "width": 640, "height": 480,
//    "region": {"x": 0, "y": 0, "width": 416, "height": 416},
//    "time_ms": 41.234,
//    "boxes": [{"class": 0, "name": "person", "score": 0.871,
//               "x0": 112, "y0": 40, "x1": 301, "y1": 415}, ...],
//    "cells": [{"x": 3, "y": 2, "class": 0, "reliability": 9,
//               "outline": [48, 32, 64, 48]}, ...]}
//
// "width" and "height" are the picture's own, as its file states them;
// "region" is the part of the picture that the network read, in the
// picture's pixels counted from its top-left corner.  Box and outline
// coordinates are pixels of the network's input, whose origin is the
// region's top-left corner (x1, y1 exclusive).  A --fit run's record has
// "scale" after "region": input pixels per picture pixel (416 over the
// longer side); its region is the whole picture and its box and outline
// coordinates are the picture's own pixels.  A picture that could not be
// read has {"path": ..., "error": "<message>"} instead.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "app/draw/boxes.h"
#include "app/detect/detect.h"
#include "app/detect/fit.h"
#include "app/picture/image.h"

namespace kvra {

// The part of a picture that the network reads: the loader keeps the left
// 512 columns and the bottom 512 rows, the network the top-left 416 x 416
// of those.
struct NetworkRegion {
  int64_t x = 0, y = 0;
  int width = 0, height = 0;
};

// The region for a picture of `extent` loaded as width x height planes.
NetworkRegion network_region(const BmpSize& extent, int width, int height);

struct PictureFindings {
  BmpSize extent;
  const Fit* fit = nullptr;  // a --fit run: boxes and outlines in the picture's pixels
  NetworkRegion region;
  int elapsed_us = 0;
  const Box* boxes = nullptr;
  int box_count = 0;
  const CellHit* cells = nullptr;
  int cell_count = 0;
  std::string warning;  // a message about a picture that was still run, or empty
};

nlohmann::ordered_json picture_record(const std::string& path, const PictureFindings& findings);
nlohmann::ordered_json failure_record(const std::string& path, const std::string& error);

// One line of JSON text without its newline; bytes that are not UTF-8 (a
// path may hold any) become U+FFFD instead of stopping the run.
std::string record_line(const nlohmann::ordered_json& record);

}  // namespace kvra
