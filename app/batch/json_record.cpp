/*
 * Turns what was found in one picture into an ordered JSON object, and that object into one line
 * of text. A picture that ran gets its box and cell arrays from two helpers, and one that failed
 * gets a path and a message; both forms share the serialiser. The ordered type keeps keys in the
 * order they are inserted, so the order of statements here is the order in the output.
 */
#include "app/batch/json_record.h"

#include <algorithm>
#include <cmath>

#include "app/detect/coco_names.h"
#include "app/detect/input_tensor.h"

namespace kvra {
namespace {

using json = nlohmann::ordered_json;

// Scores are floats; six decimals keep every printed digit of the float
// without the noise of its double expansion.
double rounded_score(float score) { return std::round(static_cast<double>(score) * 1e6) / 1e6; }

json box_json(const Box& b) {
  return {{"class", b.class_id}, {"name", coco_class_name(b.class_id)},
          {"score", rounded_score(b.score)},
          {"x0", b.x0}, {"y0", b.y0}, {"x1", b.x1}, {"y1", b.y1}};
}

// Without a fit the outline is the cell's index times its size: x 3, y 2 and size 16 give [48, 32,
// 64, 48].
json cell_json(const CellHit& c, const Fit* fit) {
  const int x0 = c.x * c.cell_size, y0 = c.y * c.cell_size;
  const Outline o =
      fit != nullptr ? cell_outline(c, *fit) : Outline{x0, y0, x0 + c.cell_size, y0 + c.cell_size};
  return {{"x", c.x}, {"y", c.y}, {"class", c.class_id}, {"reliability", c.reliability},
          {"outline", {o.x0, o.y0, o.x1, o.y1}}};
}

}  // namespace

NetworkRegion network_region(const BmpSize& extent, int width, int height) {
  NetworkRegion r;
  r.x = 0;
  // Rows dropped above the loaded part: 1000 stated rows with 512 loaded give 488, and equal
  // heights give 0.
  r.y = std::max<int64_t>(0, extent.height - height);
  r.width = std::min(width, kNetworkSide);
  r.height = std::min(height, kNetworkSide);
  return r;
}

json picture_record(const std::string& path, const PictureFindings& f) {
  json boxes = json::array();
  for (int i = 0; i < f.box_count; ++i) boxes.push_back(box_json(f.boxes[i]));
  json cells = json::array();
  for (int i = 0; i < f.cell_count; ++i) cells.push_back(cell_json(f.cells[i], f.fit));
  json record = {
      {"path", path},
      {"width", f.extent.width},
      {"height", f.extent.height},
      {"region",
       {{"x", f.region.x}, {"y", f.region.y}, {"width", f.region.width},
        {"height", f.region.height}}},
      {"time_ms", f.elapsed_us / 1000.0},
      {"boxes", std::move(boxes)},
      {"cells", std::move(cells)},
  };
  if (f.fit != nullptr) {
    // After the region, where a reader looks for how the picture was seen.
    json fitted;
    // A new key lands at the end, so the object is copied over key by key to get "scale" in right
    // behind "region".
    for (auto& [key, value] : record.items()) {
      fitted[key] = value;
      if (key == "region") fitted["scale"] = std::round(f.fit->scale * 1e9) / 1e9;
    }
    record = std::move(fitted);
  }
  if (!f.warning.empty()) record["warning"] = f.warning;
  return record;
}

json failure_record(const std::string& path, const std::string& error) {
  return {{"path", path}, {"error", error}};
}

std::string record_line(const json& record) {
  // A negative indent keeps the output on one line, and newlines inside strings are escaped.
  return record.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace kvra
