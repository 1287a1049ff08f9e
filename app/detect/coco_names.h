// The 80 COCO class names, in the order of the network's class scores.
#pragma once

namespace kvra {
constexpr int kCocoClassCount = 80;

// The name of class `id`, or "unknown" for an id outside 0-79.
const char* coco_class_name(int id);
}  // namespace kvra
