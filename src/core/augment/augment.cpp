/*
 * Runs one plan over an image and its mask planes side by side. The image passes through functions
 * that each return a new matrix, while the masks go plane by plane through two alternating
 * buffers. Both get the same angle or factor within a step, which keeps labels aligned with
 * pixels. Only the interpolation and the border fill differ between them.
 */
#include "core/augment/augment.hpp"

#include <cstring>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "core/common/errors.hpp"

namespace quorel::augment {

cv::Mat color_gain(const cv::Mat& image, const std::array<float, 3>& gain) {
  // value * gain in float32, clipped to [0, 255], truncated: a table per channel gives exactly
  // the element-wise result.
  std::uint8_t lut[3][256];
  for (int c = 0; c < 3; ++c)
    for (int p = 0; p < 256; ++p) {
      // Clipping comes before the cast because converting an out-of-range float to uint8 is
      // undefined: 200 * 1.5 = 300 becomes 255, and 101 * 0.5 = 50.5 becomes 50.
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
  // Nearest neighbour keeps mask values from blending into new ones, and uncovered corners become
  // 0. The image is interpolated, with its corners filled by reflection.
  if (nearest)
    cv::warpAffine(image, out, M, cv::Size(S, S), cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
  else
    cv::warpAffine(image, out, M, cv::Size(S, S), cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
  return out;
}

cv::Mat rescale(const cv::Mat& image, int S, double factor, bool nearest) {
  const double target = S * factor;
  // With S = 640, factor 1.25 gives 800 and a crop offset of 80; factor 0.75 gives 480 and a paste
  // offset of 80. An odd difference leaves its extra pixel at the right and bottom.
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

// Mask planes of a (C, S, S) buffer pass from step to step through two buffers; each step
// writes its planes straight into the next one.
class Planes {
 public:
  Planes(const std::uint8_t* masks, int C, int S) : cur_(masks), C_(C), S_(S) {}

  template <typename Step>
  void run(Step step) {
    // The first step reads the caller's masks and writes a_, the next reads a_ and writes b_, then
    // back again, so a step never overwrites its own input.
    std::vector<std::uint8_t>& out = (cur_ == a_.data() && !a_.empty()) ? b_ : a_;
    out.resize(static_cast<std::size_t>(C_) * S_ * S_);
    for (int c = 0; c < C_; ++c) {
      cv::Mat src(S_, S_, CV_8U, const_cast<std::uint8_t*>(cur_) + plane_size() * c);
      cv::Mat dst(S_, S_, CV_8U, out.data() + plane_size() * c);
      step(src, dst);
      // OpenCV reallocates an output whose size or type does not fit, which would leave this
      // buffer without the result.
      CV_Assert(dst.data == out.data() + plane_size() * c);  // written in place
    }
    cur_ = out.data();
  }

  // Moves out the buffer written last, so call it once, after the final run(). If no step ran, the
  // caller's masks are copied.
  std::vector<std::uint8_t> take() {
    if (cur_ == a_.data() && !a_.empty()) return std::move(a_);
    if (cur_ == b_.data() && !b_.empty()) return std::move(b_);
    return std::vector<std::uint8_t>(cur_, cur_ + plane_size() * C_);
  }

 private:
  std::size_t plane_size() const { return static_cast<std::size_t>(S_) * S_; }
  const std::uint8_t* cur_;
  int C_, S_;
  std::vector<std::uint8_t> a_, b_;
};

}  // namespace

Sample apply(const cv::Mat& image, const std::uint8_t* masks, int C, int S, const Plan& plan) {
  if ((plan.rotate || plan.scale) && C < 1) throw InvalidArgument("need at least one array to stack");
  Sample s;
  s.image = image;
  Planes planes(masks, C, S);
  if (plan.color) s.image = color_gain(s.image, plan.gain);
  if (plan.flip) {
    s.image = hflip(s.image);
    planes.run([](const cv::Mat& m, cv::Mat& out) { cv::flip(m, out, 1); });
  }
  if (plan.rotate) {
    s.image = rotate(s.image, S, plan.angle, false);
    const cv::Point2f centre(static_cast<float>(S / 2.0), static_cast<float>(S / 2.0));
    const cv::Mat M = cv::getRotationMatrix2D(centre, plan.angle, 1.0);
    planes.run([&](const cv::Mat& m, cv::Mat& out) {
      cv::warpAffine(m, out, M, cv::Size(S, S), cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
    });
  }
  if (plan.scale) {
    s.image = rescale(s.image, S, plan.factor, false);
    // rescale() returns its own matrix, so the result is copied into the plane; equal size and
    // type keep copyTo from reallocating it.
    planes.run([&](const cv::Mat& m, cv::Mat& out) { rescale(m, S, plan.factor, true).copyTo(out); });
  }
  s.masks = planes.take();
  // The two still share data only when no step replaced the image.
  if (s.image.data == image.data) s.image = image.clone();  // never hand back the caller's memory
  return s;
}

}  // namespace quorel::augment
