// Drawing detections onto an image: translucent polygon fills under one shared blend, outlines,
// boxes with score labels, polylines with vertex dots, keypoints, tag banners and polygon labels.
// The caller converts its records into a Scene; render() paints it onto an image in place.
#pragma once

#include <array>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace quorel::draw {

using Color = cv::Scalar;  // B, G, R (as OpenCV takes it)

// The fixed palette of label colours, index 0 first.
const std::vector<std::array<int, 3>>& palette();

struct Style {
  double mask_alpha = 0.4;
  int box_thickness = 2;
  int kp_radius = 5;
  int poly_thickness = 2;
  double font_scale = 0.5;
  int label_thickness = 1;
  // Passes that can be switched off; polygon labels are always drawn.
  bool draw_masks = true;  // polygon fills and outlines
  bool draw_boxes = true;
  bool draw_polylines = true;
  bool draw_keypoints = true;
  bool draw_tags = true;
};

struct Polygon {
  std::vector<cv::Point> points;  // vertices truncated toward zero
  double sum_x = 0, sum_y = 0;    // sums of the vertices as given, for the label anchor
  Color color;
  std::string label;
  double score = 0;  // read only when points is not empty
};

struct Box {
  int x1, y1, x2, y2;
  Color color;
  std::string label;
  double score;
};

struct Polyline {
  std::vector<cv::Point> points;
  Color color;
  std::string label;
  double score = 0;
};

struct Keypoint {
  int x, y;
  Color color;
};

struct Tag {
  Color color;
  std::string label;
  double score;
};

// One image's detections, each kind in the order of the detection list.
struct Scene {
  std::vector<Polygon> polygons;
  std::vector<Box> boxes;
  std::vector<Polyline> polylines;
  std::vector<Keypoint> keypoints;
  std::vector<Tag> tags;
};

// score * 100 as "%.0f" with Python's spelling of the non-finite values ("nan", "inf").
std::string percent_text(double score);

// Truncates toward zero as int() does; values beyond what a drawing coordinate can hold are
// clamped (they lie far outside any image). Throws InvalidArgument for NaN and infinities.
int to_coord(double v);

// Paints the scene onto `img` (8-bit or floating point, 1 to 4 channels) in z-order.
void render(cv::Mat& img, const Scene& scene, const Style& style);

// A score label with its filled background, anchored at (x, y), drawn in place.
void draw_label(cv::Mat& img, const std::string& label, double score, int x, int y,
                const Color& color, const Style& style);

}  // namespace quorel::draw
