// The tag pipeline's pixel steps and its training-log rows.
#include <gtest/gtest.h>

#include <cmath>

#include "core/tag/tag_image.hpp"
#include "core/tag/tag_log.hpp"

namespace tag = quorel::tag;

namespace {

// The first channel climbs from 0 to 255 across the width (w = 9, x = 4: 4 * 255 / 8 = 127), the
// second changes by row. The max() keeps a one-pixel width from dividing by zero.
cv::Mat ramp(int w, int h) {
  cv::Mat m(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) m.at<cv::Vec3b>(y, x) = cv::Vec3b(x * 255 / std::max(w - 1, 1), y * 7 % 256, 200);
  return m;
}

TEST(Resize, SameSizeCopiesAndFlatImagesStayFlat) {
  cv::Mat img = ramp(9, 5);
  cv::Mat same = tag::resize_bilinear(img, 9, 5);
  EXPECT_EQ(cv::norm(img, same, cv::NORM_INF), 0);
  // Equal pixels must still sit in their own buffer, so that a later in-place step on the result
  // leaves the source as it was.
  EXPECT_NE(same.data, img.data);
  cv::Mat flat(7, 13, CV_8UC3, cv::Scalar(17, 128, 255));
  // From 13x7: both sides shrink, both grow, the width stays, and one shrinks while the other
  // grows.
  for (auto [w, h] : {std::pair{5, 3}, {40, 20}, {13, 2}, {3, 30}}) {
    cv::Mat r = tag::resize_bilinear(flat, w, h);
    ASSERT_EQ(r.cols, w);
    ASSERT_EQ(r.rows, h);
    EXPECT_EQ(cv::norm(r - cv::Scalar(17, 128, 255), cv::NORM_INF), 0) << w << "x" << h;
  }
}

TEST(Adjust, BlendsTruncateAndClipLikePillow) {
  cv::Mat img(1, 2, CV_8UC3);
  img.at<cv::Vec3b>(0, 0) = cv::Vec3b(10, 200, 255);
  img.at<cv::Vec3b>(0, 1) = cv::Vec3b(0, 101, 3);
  cv::Mat b = img.clone();
  tag::apply(b, {tag::Op::Brightness, 0.85});  // truncated: 8.5 -> 8, 170 -> 170, 216.75 -> 216
  EXPECT_EQ(b.at<cv::Vec3b>(0, 0), cv::Vec3b(8, 170, 216));
  cv::Mat c = img.clone();
  // 10 -> 12 and 200 -> 240, while 255 * 1.2 = 306 stops at 255.
  tag::apply(c, {tag::Op::Brightness, 1.2});  // extrapolated and clipped
  EXPECT_EQ(c.at<cv::Vec3b>(0, 0), cv::Vec3b(12, 240, 255));
  cv::Mat s = img.clone();
  tag::apply(s, {tag::Op::Saturation, 0.0});  // each pixel becomes its grey level
  const cv::Vec3b g = s.at<cv::Vec3b>(0, 1);
  EXPECT_EQ(g[0], g[1]);
  EXPECT_EQ(g[1], g[2]);
  cv::Mat f = img.clone();
  tag::apply(f, {tag::Op::Flip});
  EXPECT_EQ(f.at<cv::Vec3b>(0, 0), img.at<cv::Vec3b>(0, 1));
}

TEST(Layout, PlanesAreNormalisedInFloat) {
  cv::Mat img(1, 2, CV_8UC3);
  img.at<cv::Vec3b>(0, 0) = cv::Vec3b(0, 255, 51);
  img.at<cv::Vec3b>(0, 1) = cv::Vec3b(255, 0, 102);
  // Each channel fills its own plane of two floats: out[0..1], then out[2..3], then out[4..5]. The
  // second gives (1 - 0.5) / 0.25 = 2 and (0 - 0.5) / 0.25 = -2; the third, with mean 0 and
  // deviation 1, is just value / 255.
  const float mean[3] = {0.5f, 0.5f, 0.0f}, std_[3] = {0.5f, 0.25f, 1.0f};
  float out[6];
  tag::to_chw(img, mean, std_, out);
  EXPECT_FLOAT_EQ(out[0], -1.0f);
  EXPECT_FLOAT_EQ(out[1], 1.0f);
  EXPECT_FLOAT_EQ(out[2], 2.0f);
  EXPECT_FLOAT_EQ(out[3], -2.0f);
  EXPECT_EQ(out[4], 51.0f / 255.0f);
  EXPECT_EQ(out[5], 102.0f / 255.0f);
}

TEST(Log, RowsUseFixedDecimalsAndCrLf) {
  EXPECT_EQ(tag::log_header(), "epoch,train_loss,val_loss,val_f1,epoch_time\r\n");
  EXPECT_EQ(tag::log_row(3, 0.1234565, 1.0, 0.8, 12.34), "3,0.123456,1.000000,0.8000,12.3\r\n");
  // A NaN loss is written as a word. 0.05 prints as 0.1 because the nearest double lies slightly
  // above the tie.
  EXPECT_EQ(tag::log_row(1, 0.0, std::nan(""), 0.0, 0.05), "1,0.000000,nan,0.0000,0.1\r\n");
}

}  // namespace
