#include "core/augment/augment.hpp"

#include <cstring>

#include <opencv2/imgproc.hpp>

#include "core/common/errors.hpp"

namespace quorel::augment {

cv::Mat color_gain(const cv::Mat& image, const std::array<float, 3>& gain) {
  // value * gain in float32, clipped to [0, 255], truncated: a table per channel gives exactly
  // the element-wise result.
  std::uint8_t lut[3][256];
  for (int c = 0; c < 3; ++c)
    for (int p = 0; p < 256; ++p) {
      float v = static_cast<float>(p) * gain[c];
      v = v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v);
      lut[c][p] = static_cast<std::uint8_t>(v);
    }
  cv::Mat out(image.size(), CV_8UC3);
  for (int y = 0; y < image.rows; ++y) {
    const std::uint8_t* src = image.ptr<std::uint8_t>(y);
    std::uint8_t* dst = out.ptr<std::uint8_t>(y);
    for (int x = 0; x < image.cols; ++x)
      for (int c = 0; c < 3; ++c) dst[3 * x + c] = lut[c][src[3 * x + c]];
  }
  return out;
}

cv::Mat hflip(const cv::Mat& image) {
  cv::Mat out;
  cv::flip(image, out, 1);
  return out;
}

cv::Mat rotate(const cv::Mat& image, int S, double angle, bool nearest) {
  // The centre comes from true division (320.0 for 640), as a float point.
  const cv::Point2f centre(static_cast<float>(S / 2.0), static_cast<float>(S / 2.0));
  cv::Mat M = cv::getRotationMatrix2D(centre, angle, 1.0);
  cv::Mat out;
  if (nearest)
    cv::warpAffine(image, out, M, cv::Size(S, S), cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
  else
    cv::warpAffine(image, out, M, cv::Size(S, S), cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
  return out;
}

cv::Mat rescale(const cv::Mat& image, int S, double factor, bool nearest) {
  const double target = S * factor;
  const int new_s = static_cast<int>(target);  // truncation, as int() of a float
  cv::Mat resized;
  cv::resize(image, resized, cv::Size(new_s, new_s), 0, 0, nearest ? cv::INTER_NEAREST : cv::INTER_LINEAR);
  if (new_s >= S) {
    const int off = (new_s - S) / 2;
    return resized(cv::Rect(off, off, S, S)).clone();
  }
  const int off = (S - new_s) / 2;
  cv::Mat out = cv::Mat::zeros(S, S, image.type());
  resized.copyTo(out(cv::Rect(off, off, new_s, new_s)));
  return out;
}

namespace {

// Applies `step` to every plane of a (C, S, S) buffer, into a new buffer.
template <typename Step>
std::vector<std::uint8_t> per_plane(const std::vector<std::uint8_t>& masks, int C, int S, Step step) {
  const std::size_t n = static_cast<std::size_t>(S) * S;
  std::vector<std::uint8_t> out(n * C);
  for (int c = 0; c < C; ++c) {
    cv::Mat src(S, S, CV_8U, const_cast<std::uint8_t*>(masks.data()) + n * c);
    cv::Mat dst = step(src);
    CV_Assert(dst.rows == S && dst.cols == S && dst.isContinuous());
    std::memcpy(out.data() + n * c, dst.data, n);
  }
  return out;
}

}  // namespace

Sample apply(const cv::Mat& image, const std::uint8_t* masks, int C, int S, const Plan& plan) {
  if ((plan.rotate || plan.scale) && C < 1) throw InvalidArgument("need at least one array to stack");
  Sample s;
  s.image = image;
  s.masks.assign(masks, masks + static_cast<std::size_t>(C) * S * S);
  if (plan.color) s.image = color_gain(s.image, plan.gain);
  if (plan.flip) {
    s.image = hflip(s.image);
    s.masks = per_plane(s.masks, C, S, [](const cv::Mat& m) { return hflip(m); });
  }
  if (plan.rotate) {
    s.image = rotate(s.image, S, plan.angle, false);
    s.masks = per_plane(s.masks, C, S, [&](const cv::Mat& m) { return rotate(m, S, plan.angle, true); });
  }
  if (plan.scale) {
    s.image = rescale(s.image, S, plan.factor, false);
    s.masks = per_plane(s.masks, C, S, [&](const cv::Mat& m) { return rescale(m, S, plan.factor, true); });
  }
  if (s.image.data == image.data) s.image = image.clone();  // never hand back the caller's memory
  return s;
}

}  // namespace quorel::augment
