// Paired augmentation of one segmentation sample: an S x S RGB uint8 image and its (C, S, S)
// uint8 class masks go through the same geometric changes (masks by nearest neighbour, filled
// with 0), the colour gain touches the image alone. The random choices are made by the caller
// and handed in as a plan, so the same plan always gives the same pixels.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace quorel::augment {

struct Plan {
  bool color = false;
  std::array<float, 3> gain{1.0f, 1.0f, 1.0f};  // R, G, B
  bool flip = false;
  bool rotate = false;
  double angle = 0.0;  // degrees, counter-clockwise as OpenCV's rotation matrix
  bool scale = false;
  double factor = 1.0;

  bool any() const { return color || flip || rotate || scale; }
};

struct Sample {
  cv::Mat image;                    // S x S CV_8UC3
  std::vector<std::uint8_t> masks;  // C * S * S
};

// Applies the steps of `plan` in the fixed order colour gain, horizontal flip, rotation about
// (S / 2, S / 2), scale with centre crop or centre paste. The inputs are only read. Throws
// InvalidArgument when a geometric step runs on zero mask planes; OpenCV's own errors (a scale
// that leaves no pixel) pass through.
Sample apply(const cv::Mat& image, const std::uint8_t* masks, int C, int S, const Plan& plan);

// The steps one by one (each returns new memory).
cv::Mat color_gain(const cv::Mat& image, const std::array<float, 3>& gain);
cv::Mat hflip(const cv::Mat& image);
cv::Mat rotate(const cv::Mat& image, int S, double angle, bool nearest);
// Resize to int(S * factor), then centre crop (>= S) or centre paste onto zeros (< S).
cv::Mat rescale(const cv::Mat& image, int S, double factor, bool nearest);

}  // namespace quorel::augment
