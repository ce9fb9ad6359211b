#include "core/draw/draw.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include <opencv2/imgproc.hpp>

#include "core/common/errors.hpp"

namespace quorel::draw {

namespace {

const Color kBlack(0, 0, 0);
constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;
// Far outside any image, yet safe from overflow inside OpenCV's own arithmetic.
constexpr double kCoordLimit = 1 << 28;

cv::Size text_size(const std::string& text, const Style& style) {
  int baseline = 0;
  // Measured with thickness 1, whatever the stroke thickness is.
  return cv::getTextSize(text, kFont, style.font_scale, 1, &baseline);
}

// The bounding rectangle of every polygon vertex, clipped to the image.
cv::Rect fill_region(const std::vector<Polygon>& polygons, const cv::Size& size) {
  int x0 = INT_MAX, y0 = INT_MAX, x1 = INT_MIN, y1 = INT_MIN;
  for (const Polygon& p : polygons)
    for (const cv::Point& q : p.points) {
      x0 = std::min(x0, q.x);
      y0 = std::min(y0, q.y);
      x1 = std::max(x1, q.x);
      y1 = std::max(y1, q.y);
    }
  if (x0 > x1) return {};
  cv::Rect r(cv::Point(x0, y0), cv::Point(x1 + 1, y1 + 1));
  return r & cv::Rect(0, 0, size.width, size.height);
}

}  // namespace

const std::vector<std::array<int, 3>>& palette() {
  static const std::vector<std::array<int, 3>> kPalette = {
      {0, 229, 160},  {0, 153, 255},  {255, 107, 53}, {192, 132, 252}, {255, 215, 0},
      {255, 99, 132}, {75, 192, 192}, {255, 159, 64}, {153, 102, 255}, {54, 162, 235},
      {255, 206, 86}, {46, 204, 113}, {231, 76, 60},  {52, 152, 219},  {155, 89, 182},
  };
  return kPalette;
}

std::string percent_text(double score) {
  const double v = score * 100;
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

int to_coord(double v) {
  if (std::isnan(v)) throw InvalidArgument("cannot convert float NaN to integer");
  if (std::isinf(v)) throw InvalidArgument("cannot convert float infinity to integer");
  v = std::trunc(v);
  return static_cast<int>(std::clamp(v, -kCoordLimit, kCoordLimit));
}

void draw_label(cv::Mat& img, const std::string& label, double score, int x, int y,
                const Color& color, const Style& style) {
  const std::string text = label + " " + percent_text(score) + "%";
  const cv::Size ts = text_size(text, style);
  y = std::max(y, ts.height + 8);
  cv::rectangle(img, cv::Point(x, y - ts.height - 6), cv::Point(x + ts.width + 4, y), color, -1);
  cv::putText(img, text, cv::Point(x + 2, y - 3), kFont, style.font_scale, kBlack,
              style.label_thickness, cv::LINE_AA);
}

void render(cv::Mat& img, const Scene& scene, const Style& style) {
  // 1-2. Polygon fills go to one overlay, blended once. Outside the polygons the blend of a
  // pixel with itself gives the pixel back (exactly so for 8-bit images), so for those only
  // the region the fills can touch is copied and blended.
  if (!style.draw_masks) {
    // Neither fills nor outlines; the labels of step 8 still come.
  } else if (img.depth() == CV_8U) {
    const cv::Rect roi = fill_region(scene.polygons, img.size());
    if (roi.area() > 0) {
      cv::Mat target = img(roi);
      cv::Mat overlay = target.clone();
      for (const Polygon& p : scene.polygons) {
        if (p.points.empty()) continue;
        const cv::Point* pts = p.points.data();
        const int n = static_cast<int>(p.points.size());
        cv::fillPoly(overlay, &pts, &n, 1, p.color, cv::LINE_8, 0, -roi.tl());
      }
      cv::addWeighted(overlay, style.mask_alpha, target, 1.0 - style.mask_alpha, 0.0, target);
    }
  } else {
    cv::Mat overlay = img.clone();
    for (const Polygon& p : scene.polygons) {
      if (p.points.empty()) continue;
      const cv::Point* pts = p.points.data();
      const int n = static_cast<int>(p.points.size());
      cv::fillPoly(overlay, &pts, &n, 1, p.color);
    }
    cv::Mat blended;
    cv::addWeighted(overlay, style.mask_alpha, img, 1.0 - style.mask_alpha, 0.0, blended);
    blended.copyTo(img);
  }
  // 3. Polygon outlines.
  for (const Polygon& p : scene.polygons) {
    if (!style.draw_masks || p.points.empty()) continue;
    const cv::Point* pts = p.points.data();
    const int n = static_cast<int>(p.points.size());
    cv::polylines(img, &pts, &n, 1, true, p.color, 1);
  }
  // 4. Boxes, each with its label at once.
  for (const Box& b : scene.boxes) {
    if (!style.draw_boxes) break;
    cv::rectangle(img, cv::Point(b.x1, b.y1), cv::Point(b.x2, b.y2), b.color, style.box_thickness);
    draw_label(img, b.label, b.score, b.x1, b.y1, b.color, style);
  }
  // 5. Polylines: segments, vertex dots, label at the first point.
  for (const Polyline& l : scene.polylines) {
    if (!style.draw_polylines) break;
    for (size_t k = 0; k + 1 < l.points.size(); ++k)
      cv::line(img, l.points[k], l.points[k + 1], l.color, style.poly_thickness);
    for (const cv::Point& q : l.points) cv::circle(img, q, 3, l.color, -1);
    if (!l.points.empty())
      draw_label(img, l.label, l.score, l.points[0].x, l.points[0].y, l.color, style);
  }
  // 6. Keypoints: a disc and a black ring, no text.
  for (const Keypoint& k : scene.keypoints) {
    if (!style.draw_keypoints) break;
    cv::circle(img, cv::Point(k.x, k.y), style.kp_radius, k.color, -1);
    cv::circle(img, cv::Point(k.x, k.y), style.kp_radius + 1, kBlack, 1);
  }
  // 7. Tag banners stacked from the top-left corner.
  int y = 20;
  for (const Tag& t : scene.tags) {
    if (!style.draw_tags) break;
    const std::string text = "[TAG] " + t.label + " " + percent_text(t.score) + "%";
    const cv::Size ts = text_size(text, style);
    cv::rectangle(img, cv::Point(8, y - ts.height - 4), cv::Point(8 + ts.width + 4, y + 2), t.color, -1);
    cv::putText(img, text, cv::Point(10, y), kFont, style.font_scale, kBlack, style.label_thickness,
                cv::LINE_AA);
    y += ts.height + 8;
  }
  // 8. Polygon labels at the vertex mean, over everything else.
  for (const Polygon& p : scene.polygons) {
    if (p.points.empty()) continue;
    const double n = static_cast<double>(p.points.size());
    draw_label(img, p.label, p.score, to_coord(p.sum_x / n), to_coord(p.sum_y / n), p.color, style);
  }
}

}  // namespace quorel::draw
