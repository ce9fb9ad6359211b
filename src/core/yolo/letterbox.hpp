// What Ultralytics' letterbox does to an image's size before a YOLO head sees it.
#pragma once

#include <algorithm>
#include <cmath>

namespace quorel::yolo {

// Ultralytics fits an image of h x w pixels into its input (input_h x input_w) by one scale
// factor and rounds each scaled side to whole pixels, halves to even as Python's round does.
// True when a side rounds to nothing (a 1 x 5000 strip at 640, say): its resize then fails, so
// such an image cannot be run through a YOLO head of that input size.
inline bool letterbox_collapses(double h, double w, double input_h, double input_w) {
  if (h <= 0 || w <= 0) return true;
  const double r = std::min(input_h / h, input_w / w);
  // std::nearbyint rounds in the default mode, to nearest with halves to even.
  return std::nearbyint(h * r) < 1 || std::nearbyint(w * r) < 1;
}

}  // namespace quorel::yolo
