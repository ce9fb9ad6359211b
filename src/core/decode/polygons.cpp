// Polygon decoding: outer contours of a class mask, area filter, Douglas-Peucker, region score.
#include <opencv2/imgproc.hpp>

#include <algorithm>

#include "core/decode/decode.hpp"

namespace quorel::decode {

namespace {

// NumPy's clip(v, lo, hi) = minimum(maximum(v, lo), hi), also when hi < lo.
int clip(int v, std::int64_t hi) {
  std::int64_t r = std::max<std::int64_t>(v, 0);
  r = std::min<std::int64_t>(r, hi);
  return static_cast<int>(r);
}

// Mean probability of the pixels inside or on the contour, holes included, reading only the
// contour's bounding window. NaN when the fill covers nothing.
template <typename T>
double region_mean(const cv::Mat& prob, const std::vector<cv::Point>& contour, std::vector<T>& scratch) {
  const cv::Rect box = cv::boundingRect(contour);
  cv::Mat fill = cv::Mat::zeros(box.height, box.width, CV_8U);
  std::vector<std::vector<cv::Point>> shifted(1);
  shifted[0].reserve(contour.size());
  for (const cv::Point& p : contour) shifted[0].push_back(p - box.tl());
  cv::fillPoly(fill, shifted, cv::Scalar(1));
  // Branch-free compaction of the filled pixels in row-major order (NumPy's boolean indexing).
  scratch.resize(static_cast<std::size_t>(box.area()) + 1);
  T* out = scratch.data();
  std::size_t n = 0;
  for (int r = 0; r < box.height; ++r) {
    const std::uint8_t* f = fill.ptr<std::uint8_t>(r);
    const T* p = prob.ptr<T>(box.y + r) + box.x;
    for (int c = 0; c < box.width; ++c) {
      out[n] = p[c];
      n += f[c] != 0;
    }
  }
  scratch.resize(n);
  return numpy_mean(std::span<const T>(scratch));
}

template <typename T>
std::vector<Polygon> decode_typed(const cv::Mat& prob, const cv::Mat& mask, const PolygonParams& p) {
  std::vector<Polygon> out;
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  std::vector<T> scratch;
  std::vector<cv::Point> approx;
  for (const auto& contour : contours) {
    if (cv::contourArea(contour) < p.min_area) continue;
    const double epsilon = p.eps_ratio * cv::arcLength(contour, true);
    cv::approxPolyDP(contour, approx, epsilon, true);
    if (approx.size() < 3) continue;
    Polygon poly;
    poly.points.reserve(approx.size());
    for (const cv::Point& v : approx) poly.points.emplace_back(clip(v.x, p.orig_w - 1), clip(v.y, p.orig_h - 1));
    const double interior = region_mean<T>(prob, contour, scratch);
    poly.score = scratch.empty() ? mean_at(prob, poly.points) : interior;
    std::vector<cv::Point2f> pf(poly.points.begin(), poly.points.end());
    poly.area = cv::contourArea(pf);
    out.push_back(std::move(poly));
  }
  return out;
}

}  // namespace

std::vector<Polygon> decode_polygons(const cv::Mat& prob, const cv::Mat& mask, const PolygonParams& p) {
  if (prob.depth() == CV_64F) return decode_typed<double>(prob, mask, p);
  return decode_typed<float>(prob, mask, p);
}

}  // namespace quorel::decode
