/*
 * Checks the colour gain and the geometric steps of image augmentation on synthetic images whose
 * results can be worked out by hand. The geometry tests switch on one step in a Plan and hand it
 * to apply with the image and its mask planes. Masks travel as one byte buffer of C planes of S by
 * S, stacked top to bottom, so pixel (y, x) of plane c sits at (c * S + y) * S + x.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "core/augment/augment.hpp"
#include "core/common/errors.hpp"

namespace qa = quorel::augment;

namespace {

cv::Mat noise(int S, int type) {
  cv::Mat m(S, S, type);
  cv::randu(m, 0, 256);
  return m;
}

}  // namespace

TEST(Augment, ColourGainClipsAndTruncates) {
  cv::Mat img(1, 2, CV_8UC3);
  img.at<cv::Vec3b>(0, 0) = {70, 200, 10};
  // The 1 shows truncation: 1 * 0.7 = 0.7 becomes 0, where rounding would give 1.
  img.at<cv::Vec3b>(0, 1) = {0, 255, 1};
  // 70 * 1.0128572 = 70.9 -> 70; 200 * 1.3 -> 255; 10 * 0.7 = 7.
  cv::Mat out = qa::color_gain(img, {70.9f / 70.0f, 1.3f, 0.7f});
  EXPECT_EQ(out.at<cv::Vec3b>(0, 0), cv::Vec3b(70, 255, 7));
  EXPECT_EQ(out.at<cv::Vec3b>(0, 1), cv::Vec3b(0, 255, 0));
}

TEST(Augment, FlipMirrorsImageAndEveryMaskPlane) {
  const int S = 8, C = 2;
  cv::Mat img = noise(S, CV_8UC3);
  cv::Mat masks(S * C, S, CV_8U);
  // The upper bound of randu is exclusive, so the planes hold only 0 and 1.
  cv::randu(masks, 0, 2);
  qa::Plan plan;
  plan.flip = true;
  qa::Sample s = qa::apply(img, masks.data, C, S, plan);
  for (int y = 0; y < S; ++y)
    for (int x = 0; x < S; ++x) {
      EXPECT_EQ(s.image.at<cv::Vec3b>(y, x), img.at<cv::Vec3b>(y, S - 1 - x));
      for (int c = 0; c < C; ++c) EXPECT_EQ(s.masks[(c * S + y) * S + x], masks.at<std::uint8_t>(c * S + y, S - 1 - x));
    }
}

TEST(Augment, RotationLeavesUncoveredMaskCornersEmptyAndMasksBinary) {
  const int S = 64;
  cv::Mat img = noise(S, CV_8UC3);
  cv::Mat mask(S, S, CV_8U, cv::Scalar(1));
  qa::Plan plan;
  plan.rotate = true;
  plan.angle = 15.0;
  // A plain Mat copy shares its pixels with img and would change along with it, so the comparison
  // needs a clone.
  cv::Mat before = img.clone();
  qa::Sample s = qa::apply(img, mask.data, 1, S, plan);
  EXPECT_EQ(cv::norm(img, before, cv::NORM_INF), 0);  // input untouched
  EXPECT_EQ(s.masks[0], 0);                            // corner: source outside the square
  EXPECT_EQ(s.masks[(S / 2) * S + S / 2], 1);
  for (auto v : s.masks) EXPECT_LE(v, 1);
  // The image shows reflected content in the corner, not black.
  EXPECT_NE(cv::norm(s.image.at<cv::Vec3b>(0, 0)), 0);
}

TEST(Augment, ScaleCropsOrPastesAtTheCentre) {
  struct Case {
    int S;
    double factor;
    // off is half the size difference, cut to a whole number: 640 * 0.8 = 512 gives (640 - 512) /
    // 2 = 64, while 639 gives 1 / 2 = 0.
    int new_s, off;
  } cases[] = {{640, 0.8, 512, 64}, {640, 1.1, 704, 32}, {640, 641.0 / 640, 641, 0}, {640, 639.0 / 640, 639, 0},
               {640, 1.0, 640, 0}};
  for (const Case& c : cases) {
    cv::Mat mask(c.S, c.S, CV_8U, cv::Scalar(1));
    cv::Mat img(c.S, c.S, CV_8UC3, cv::Scalar(9, 9, 9));
    qa::Plan plan;
    plan.scale = true;
    plan.factor = c.factor;
    qa::Sample s = qa::apply(img, mask.data, 1, c.S, plan);
    // Wraps the sample's own buffer without copying, so m is valid only while s lives.
    cv::Mat m(c.S, c.S, CV_8U, s.masks.data());
    if (c.new_s >= c.S) {
      EXPECT_EQ(cv::countNonZero(m), c.S * c.S) << c.factor;
    } else {
      EXPECT_EQ(cv::countNonZero(m), c.new_s * c.new_s) << c.factor;
      EXPECT_EQ(m.at<std::uint8_t>(c.off, c.off), 1);
      // At 639 the paste starts at 0, so the one empty row is the last, row 639.
      EXPECT_EQ(m.at<std::uint8_t>(c.off + c.new_s, c.off + c.new_s - 1), 0);  // bottom strip
      EXPECT_EQ(s.image.at<cv::Vec3b>(c.S - 1, c.S - 1), cv::Vec3b(0, 0, 0));
      if (c.off > 0) EXPECT_EQ(m.at<std::uint8_t>(c.off - 1, c.off), 0);
    }
  }
}

TEST(Augment, GeometryWithoutMaskPlanesIsRefused) {
  cv::Mat img(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
  qa::Plan plan;
  plan.rotate = true;
  EXPECT_THROW(qa::apply(img, nullptr, 0, 4, plan), quorel::InvalidArgument);
}
