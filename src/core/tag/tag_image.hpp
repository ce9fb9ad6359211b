// The tag head's image pipeline on 8-bit RGB pixels: decoding, Pillow-compatible bilinear
// resizing, mirroring, brightness/contrast/saturation jitter and the normalised CHW float
// tensor layout. Every step is single-threaded plain C++, safe in forked loader workers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <opencv2/core.hpp>

namespace quorel::tag {

// An encoded image file as 8-bit RGB (CV_8UC3): grey and palette images become three
// channels, an alpha channel is dropped, EXIF orientation is not applied. Empty when OpenCV
// cannot decode it.
cv::Mat decode_rgb(std::span<const std::uint8_t> bytes);

// Resizes to out_w x out_h as Pillow's bilinear filter does (a triangle filter widened by the
// shrink factor, fixed-point weights, its choice of pass order); the same size returns a copy.
cv::Mat resize_bilinear(const cv::Mat& rgb, int out_w, int out_h);

enum class Op { Flip, Brightness, Contrast, Saturation };
struct Step {
  Op op;
  double factor = 1.0;  // blend factor of the three adjustments
};

// Pillow's blends towards black (brightness), the mean grey level (contrast) and each pixel's
// grey value (saturation), in place.
void apply(cv::Mat& rgb, const Step& step);

// Writes (3, H, W) float32 values (v / 255 - mean[c]) / std[c], in float arithmetic.
void to_chw(const cv::Mat& rgb, const float mean[3], const float std_[3], float* out);

}  // namespace quorel::tag
