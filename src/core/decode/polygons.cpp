// Polygon decoding: outer contours of a class mask, area filter, Douglas-Peucker, region score.
#include <opencv2/imgproc.hpp>
#if __has_include(<opencv2/imgproc/imgproc_c.h>)
#include <opencv2/imgproc/imgproc_c.h>
#define QUOREL_CONTOURS_IN_PLACE 1
#else
#define QUOREL_CONTOURS_IN_PLACE 0
#endif

#include <algorithm>
#include <cstring>

#include "core/decode/decode.hpp"

namespace quorel::decode {

struct PolygonBuffers::Impl {
  cv::Mat framed;  // rows + 2 by cols + 2, zero frame
  std::vector<std::uint8_t> fill;
  std::vector<float> f32;
  std::vector<double> f64;
#if QUOREL_CONTOURS_IN_PLACE
  CvMemStorage* storage = nullptr;
  ~Impl() {
    if (storage) cvReleaseMemStorage(&storage);
  }
#endif

  // The framed buffer for a rows x cols mask, its frame cleared.
  cv::Mat& frame(int rows, int cols) {
    if (framed.rows != rows + 2 || framed.cols != cols + 2) framed.create(rows + 2, cols + 2, CV_8U);
    std::memset(framed.ptr(0), 0, framed.cols);
    std::memset(framed.ptr(rows + 1), 0, framed.cols);
    for (int r = 1; r <= rows; ++r) framed.at<std::uint8_t>(r, 0) = framed.at<std::uint8_t>(r, cols + 1) = 0;
    return framed;
  }
};

PolygonBuffers::PolygonBuffers() : impl(std::make_unique<Impl>()) {}
PolygonBuffers::~PolygonBuffers() = default;

namespace {

// findContours(mask, RETR_EXTERNAL, CHAIN_APPROX_SIMPLE) of the mask held inside `framed`'s
// zero frame. It is what findContours does after copying the mask into such a frame, without
// the copy of an image-sized buffer; `framed` is overwritten.
std::vector<std::vector<cv::Point>> external_contours(PolygonBuffers::Impl& b) {
  std::vector<std::vector<cv::Point>> out;
#if QUOREL_CONTOURS_IN_PLACE
  if (b.storage == nullptr) b.storage = cvCreateMemStorage(0);
  cvClearMemStorage(b.storage);
  CvMat m = cvMat(b.framed);
  CvSeq* first = nullptr;
  cvFindContours(&m, b.storage, &first, sizeof(CvContour), CV_RETR_EXTERNAL, CV_CHAIN_APPROX_SIMPLE, cvPoint(-1, -1));
  if (first == nullptr) return out;
  CvSeq* all = cvTreeToNodeSeq(first, sizeof(CvSeq), b.storage);
  out.resize(static_cast<std::size_t>(all->total));
  for (int i = 0; i < all->total; ++i) {
    const CvSeq* c = *reinterpret_cast<CvSeq**>(cvGetSeqElem(all, i));
    out[static_cast<std::size_t>(i)].resize(static_cast<std::size_t>(c->total));
    if (c->total > 0) cvCvtSeqToArray(c, out[static_cast<std::size_t>(i)].data(), CV_WHOLE_SEQ);
  }
#else
  const cv::Rect inner(1, 1, b.framed.cols - 2, b.framed.rows - 2);
  cv::findContours(b.framed(inner), out, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
#endif
  return out;
}

// NumPy's clip(v, lo, hi) = minimum(maximum(v, lo), hi), also when hi < lo.
int clip(int v, std::int64_t hi) {
  std::int64_t r = std::max<std::int64_t>(v, 0);
  r = std::min<std::int64_t>(r, hi);
  return static_cast<int>(r);
}

// Mean probability of the pixels inside or on the contour, holes included, reading only the
// contour's bounding window. NaN when the fill covers nothing.
template <typename T>
double region_mean(const cv::Mat& prob, const std::vector<cv::Point>& contour, std::vector<T>& scratch,
                   std::vector<std::uint8_t>& fill_buf) {
  const cv::Rect box = cv::boundingRect(contour);
  fill_buf.assign(static_cast<std::size_t>(box.area()) + 1, 0);
  cv::Mat fill(box.height, box.width, CV_8U, fill_buf.data());
  std::vector<std::vector<cv::Point>> shifted(1);
  shifted[0].reserve(contour.size());
  for (const cv::Point& p : contour) shifted[0].push_back(p - box.tl());
  cv::fillPoly(fill, shifted, cv::Scalar(1));
  // The filled pixels in row-major order (NumPy's boolean indexing), copied run by run: a
  // fill row is a few runs of 1s, found eight bytes at a time.
  scratch.resize(static_cast<std::size_t>(box.area()) + 1);
  T* out = scratch.data();
  std::size_t n = 0;
  const int w = box.width;
  auto word = [](const std::uint8_t* q) {
    std::uint64_t v;
    std::memcpy(&v, q, 8);
    return v;
  };
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  for (int r = 0; r < box.height; ++r) {
    const std::uint8_t* f = fill.ptr<std::uint8_t>(r);
    const T* p = prob.ptr<T>(box.y + r) + box.x;
    int c = 0;
    while (c < w) {
      while (c + 8 <= w && word(f + c) == 0) c += 8;
      while (c < w && !f[c]) ++c;
      const int start = c;
      while (c + 8 <= w && word(f + c) == kOnes) c += 8;
      while (c < w && f[c]) ++c;
      if (c > start) {
        std::memcpy(out + n, p + start, static_cast<std::size_t>(c - start) * sizeof(T));
        n += static_cast<std::size_t>(c - start);
      }
    }
  }
  scratch.resize(n);
  return numpy_mean(std::span<const T>(scratch));
}

template <typename T>
std::vector<T>& scratch_of(PolygonBuffers::Impl& b);
template <>
std::vector<float>& scratch_of<float>(PolygonBuffers::Impl& b) {
  return b.f32;
}
template <>
std::vector<double>& scratch_of<double>(PolygonBuffers::Impl& b) {
  return b.f64;
}

// The polygons of the mask held in b.framed.
template <typename T>
std::vector<Polygon> decode_typed(const cv::Mat& prob, PolygonBuffers::Impl& b, const PolygonParams& p) {
  std::vector<Polygon> out;
  const std::vector<std::vector<cv::Point>> contours = external_contours(b);
  std::vector<T>& scratch = scratch_of<T>(b);
  std::vector<cv::Point> approx;
  for (const auto& contour : contours) {
    if (cv::contourArea(contour) < p.min_area) continue;
    const double epsilon = p.eps_ratio * cv::arcLength(contour, true);
    cv::approxPolyDP(contour, approx, epsilon, true);
    if (approx.size() < 3) continue;
    Polygon poly;
    poly.points.reserve(approx.size());
    for (const cv::Point& v : approx) poly.points.emplace_back(clip(v.x, p.orig_w - 1), clip(v.y, p.orig_h - 1));
    const double interior = region_mean<T>(prob, contour, scratch, b.fill);
    poly.score = scratch.empty() ? mean_at(prob, poly.points) : interior;
    std::vector<cv::Point2f> pf(poly.points.begin(), poly.points.end());
    poly.area = cv::contourArea(pf);
    out.push_back(std::move(poly));
  }
  return out;
}

std::vector<Polygon> decode_framed(const cv::Mat& prob, PolygonBuffers::Impl& b, const PolygonParams& p) {
  if (prob.depth() == CV_64F) return decode_typed<double>(prob, b, p);
  return decode_typed<float>(prob, b, p);
}

}  // namespace

std::vector<Polygon> decode_polygons(const cv::Mat& prob, const cv::Mat& mask, const PolygonParams& p) {
  CV_Assert(mask.type() == CV_8UC1 && mask.size() == prob.size());
  check_image_size(p.orig_h, p.orig_w);
  PolygonBuffers buf;
  cv::Mat& framed = buf.impl->frame(mask.rows, mask.cols);
  mask.copyTo(framed(cv::Rect(1, 1, mask.cols, mask.rows)));
  return decode_framed(prob, *buf.impl, p);
}

std::vector<Polygon> decode_polygons(const cv::Mat& prob, double thresh, const PolygonParams& p, PolygonBuffers& buf) {
  check_image_size(p.orig_h, p.orig_w);
  cv::Mat& framed = buf.impl->frame(prob.rows, prob.cols);
  std::size_t n = 0;
  const cv::Mat inner = framed(cv::Rect(1, 1, prob.cols, prob.rows));
  threshold_into(prob, thresh, 1, inner, &n);
  if (n == 0) return {};
  return decode_framed(prob, *buf.impl, p);
}

}  // namespace quorel::decode
