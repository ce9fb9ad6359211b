/*
 * Draws annotations into the caller's mask planes as ones. Each draw function skips entries whose
 * channel has no plane, maps source-image coordinates onto the S x S grid, wraps the plane in a
 * Mat header and lets OpenCV write through it. Nothing here clears a plane, so drawings of one
 * class add up. Disk centres are rounded in double precision, while polygon and polyline vertices
 * are truncated in float32.
 */
#include <cmath>
#include <cstdint>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "core/common/errors.hpp"
#include "core/raster/raster.hpp"

namespace quorel::raster {

namespace {

// The lower bound is the next float below -2^31, so -2^31 itself still converts. The negated test
// also catches NaN, which fails both comparisons.
int to_int32_trunc(float v) {
  // cvttss2si: NaN and values outside int32 give INT32_MIN.
  if (!(v > -2147483904.0f && v < 2147483648.0f)) return std::numeric_limits<std::int32_t>::min();
  return static_cast<int>(v);
}

// Multiplies before dividing, which fixes the float32 rounding: 333 with S = 512 and orig = 1000
// gives about 170.496, later truncated to 170.
float scaled(double v, int S, int orig) {
  const float f = static_cast<float>(v);
  const float times = f * static_cast<float>(S);
  return times / static_cast<float>(orig);
}

void check_finite(double v) {
  if (std::isnan(v)) throw InvalidArgument("cannot convert float NaN to integer");
  if (std::isinf(v)) throw InvalidArgument("cannot convert float infinity to integer");
}

std::vector<cv::Point> vertices(const Shape& s, int orig_w, int orig_h, int S) {
  std::vector<cv::Point> pts;
  pts.reserve(s.points.size());
  for (const auto& p : s.points) pts.push_back(shape_vertex(p[0], p[1], orig_w, orig_h, S));
  return pts;
}

}  // namespace

std::optional<cv::Point> keypoint_centre(double x, double y, int orig_w, int orig_h, int S) {
  const double sx = x * S / orig_w;
  const double sy = y * S / orig_h;
  // Checking the scaled values means a zero source size throws too.
  check_finite(sx);
  check_finite(sy);
  // nearbyint in the default rounding mode rounds half to even, as Python's round().
  const double rx = std::nearbyint(sx), ry = std::nearbyint(sy);
  // Tested after rounding: with S = 512, 511.5 rounds to 512 and is dropped, while -0.5 rounds to
  // -0 and stays.
  if (!(rx >= 0 && rx < S && ry >= 0 && ry < S)) return std::nullopt;
  return cv::Point(static_cast<int>(rx), static_cast<int>(ry));
}

cv::Point shape_vertex(double x, double y, int orig_w, int orig_h, int S) {
  return {to_int32_trunc(scaled(x, S, orig_w)), to_int32_trunc(scaled(y, S, orig_h))};
}

// The header shares the buffer's memory and does not check c, so callers test the channel first.
cv::Mat plane(std::uint8_t* masks, int S, int c) {
  return cv::Mat(S, S, CV_8U, masks + static_cast<std::size_t>(c) * S * S);
}

void draw_disks(std::uint8_t* masks, int C, int S, std::span<const Keypoint> points, int orig_w, int orig_h,
                int radius) {
  for (const Keypoint& k : points) {
    if (k.channel < 0 || k.channel >= C) continue;
    auto centre = keypoint_centre(k.x, k.y, orig_w, orig_h, S);
    if (!centre) continue;
    cv::Mat m = plane(masks, S, k.channel);
    cv::circle(m, *centre, radius, cv::Scalar(1), -1, cv::LINE_8);
  }
}

void fill_polygons(std::uint8_t* masks, int C, int S, std::span<const Shape> shapes, int orig_w, int orig_h) {
  for (const Shape& s : shapes) {
    if (s.channel < 0 || s.channel >= C || s.points.empty()) continue;
    std::vector<std::vector<cv::Point>> contours{vertices(s, orig_w, orig_h, S)};
    cv::Mat m = plane(masks, S, s.channel);
    // One call per shape, so overlapping shapes merge instead of cancelling under the even-odd
    // rule.
    cv::fillPoly(m, contours, cv::Scalar(1), cv::LINE_8);
  }
}

void draw_polylines(std::uint8_t* masks, int C, int S, std::span<const Shape> shapes, int orig_w, int orig_h,
                    int thickness) {
  for (const Shape& s : shapes) {
    if (s.channel < 0 || s.channel >= C || s.points.empty()) continue;
    std::vector<std::vector<cv::Point>> chains{vertices(s, orig_w, orig_h, S)};
    cv::Mat m = plane(masks, S, s.channel);
    cv::polylines(m, chains, false, cv::Scalar(1), thickness, cv::LINE_8);
  }
}

}  // namespace quorel::raster
