// Thresholds, keypoint blobs and polygon scores on small maps with known answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "core/decode/decode.hpp"

namespace qd = quorel::decode;

namespace {

TEST(Threshold, FloatMapsCompareInFloat) {
  cv::Mat p(1, 3, CV_32F);
  p.at<float>(0) = 0.3f;
  p.at<float>(1) = std::nextafter(0.3f, 1.0f);
  p.at<float>(2) = 0.2f;
  std::size_t n = 0;
  const cv::Mat m = qd::threshold_mask(p, 0.3, 255, &n);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(m.at<std::uint8_t>(0), 0);
  EXPECT_EQ(m.at<std::uint8_t>(1), 255);
  cv::Mat d(1, 1, CV_64F, cv::Scalar(0.3));
  EXPECT_EQ(qd::threshold_mask(d, 0.3, 1).at<std::uint8_t>(0), 0);
  EXPECT_EQ(qd::threshold_mask(d, 0.29999999, 1).at<std::uint8_t>(0), 1);
}

TEST(Threshold, PackedBitsMatchTheMask) {
  // Widths across 64-pixel words, values on both sides of the threshold, float and double maps.
  cv::RNG rng(5);
  for (int w : {1, 5, 63, 64, 65, 130})
    for (int depth : {CV_32F, CV_64F}) {
      cv::Mat p(3, w, CV_32F);
      rng.fill(p, cv::RNG::UNIFORM, 0.0, 1.0);
      p.at<float>(0, 0) = 0.5f;
      p.at<float>(1, w - 1) = std::nextafter(0.5f, 1.0f);
      p.convertTo(p, depth);
      std::size_t nm = 0, nb = 0;
      const cv::Mat mask = qd::threshold_mask(p, 0.5, 255, &nm);
      const qd::BitImage bits = qd::threshold_bits(p, 0.5, &nb);
      EXPECT_EQ(nm, nb);
      EXPECT_EQ(cv::countNonZero(qd::unpack_bits(bits, 255) != mask), 0) << "width " << w << " depth " << depth;
      EXPECT_EQ(cv::countNonZero(qd::unpack_bits(qd::pack_mask(mask, 128), 255) != mask), 0);
    }
}

TEST(Mean, PairwiseSumOrderAndEmpty) {
  // 1 + 1e8 + ... in float: a naive running sum and the pairwise sum differ; the pairwise one is
  // what NumPy gives.
  std::vector<float> v(9, 1.0f);
  v[0] = 1e8f;
  const float pairwise = qd::pairwise_sum(v.data(), v.size());
  float r[8] = {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
  const float expected = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7])) + v[8];
  EXPECT_EQ(pairwise, expected);
  EXPECT_TRUE(std::isnan(qd::numpy_mean(std::span<const float>())));
}

cv::Mat probs_of(int h, int w, std::initializer_list<std::tuple<int, int, float>> px) {
  cv::Mat p = cv::Mat::zeros(h, w, CV_32F);
  for (auto [x, y, v] : px) p.at<float>(y, x) = v;
  return p;
}

std::vector<qd::Keypoint> keypoints(const cv::Mat& p, double nms = 0.0) {
  qd::KeypointParams kp;
  kp.nms_sq = nms * nms;
  return qd::decode_keypoints(p, qd::threshold_mask(p, 0.5, 1), kp);
}

TEST(Keypoints, BranchesThatMeetLaterAreOneBlobWithOnePeak) {
  // A U: the right arm starts as its own run and joins the left one at the bottom row; its peak
  // (0.95) must survive the merge.
  cv::Mat p = cv::Mat::zeros(6, 6, CV_32F);
  for (int y = 0; y < 5; ++y) p.at<float>(y, 1) = p.at<float>(y, 4) = 0.7f;
  for (int x = 1; x <= 4; ++x) p.at<float>(4, x) = 0.7f;
  p.at<float>(2, 4) = 0.95f;
  const auto k = keypoints(p);
  ASSERT_EQ(k.size(), 1u);
  EXPECT_EQ(k[0].x, 4);
  EXPECT_EQ(k[0].y, 2);
}

TEST(Keypoints, TiesGoToTheFirstPixelAndTheFirstBlob) {
  const cv::Mat p = probs_of(10, 10, {{5, 2, 0.8f}, {6, 2, 0.8f}, {2, 3, 0.8f}, {8, 8, 0.9f}});
  const auto k = keypoints(p, 0);
  ASSERT_EQ(k.size(), 3u);
  EXPECT_EQ(k[0].x, 8);
  EXPECT_EQ(k[0].y, 8);
  EXPECT_EQ(k[1].x, 5);
  EXPECT_EQ(k[1].y, 2);
  EXPECT_EQ(k[2].x, 2);
  EXPECT_EQ(k[2].y, 3);
  // With suppression the equal-scored later blob goes.
  EXPECT_EQ(keypoints(p, 5).size(), 2u);
}

TEST(Keypoints, ZeroScaleRaisesOnlyWhenADistanceIsNeeded) {
  qd::KeypointParams kp;
  kp.scale_x = 0.0;
  const cv::Mat one = probs_of(10, 10, {{5, 5, 0.9f}});
  EXPECT_EQ(qd::decode_keypoints(one, qd::threshold_mask(one, 0.5, 1), kp).size(), 1u);
  const cv::Mat two = probs_of(10, 10, {{1, 1, 0.9f}, {8, 8, 0.8f}});
  EXPECT_THROW(qd::decode_keypoints(two, qd::threshold_mask(two, 0.5, 1), kp), qd::ZeroDivision);
}

TEST(Polygons, HoleCountsInTheScoreAndSamplingIsBoundsChecked) {
  cv::Mat p = cv::Mat::zeros(30, 30, CV_32F);
  p(cv::Rect(5, 5, 20, 20)).setTo(0.9f);
  p(cv::Rect(10, 10, 10, 10)).setTo(0.1f);
  qd::PolygonParams pp;
  pp.orig_h = pp.orig_w = 30;
  const auto polys = qd::decode_polygons(p, qd::threshold_mask(p, 0.5, 255), pp);
  ASSERT_EQ(polys.size(), 1u);
  EXPECT_NEAR(polys[0].score, (300 * 0.9 + 100 * 0.1) / 400.0, 1e-6);
  EXPECT_EQ(polys[0].area, 19.0 * 19.0);
  EXPECT_THROW(qd::sample(p, 30, 0), qd::IndexOutOfRange);
  EXPECT_FLOAT_EQ(static_cast<float>(qd::sample(p, -1, -1)), p.at<float>(29, 29));
}

TEST(Keypoints, ScanningTheMapEqualsScanningItsMask) {
  cv::Mat p(64, 100, CV_32F);
  cv::RNG rng(5);
  rng.fill(p, cv::RNG::UNIFORM, 0.0, 1.0);
  qd::KeypointParams kp;
  kp.nms_sq = 9.0;
  for (double t : {0.3, 0.7, 0.95, 0.999}) {
    const auto a = qd::decode_keypoints(p, qd::threshold_mask(p, t, 1), kp);
    const auto b = qd::decode_keypoints(p, t, kp);
    ASSERT_EQ(a.size(), b.size()) << t;
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].x, b[i].x);
      EXPECT_EQ(a[i].y, b[i].y);
      EXPECT_EQ(a[i].score, b[i].score);
    }
  }
}

TEST(Polygons, ReusedBuffersGiveFindContoursOutlines) {
  // Regions touching the image border, holes with islands, noise; maps of changing sizes
  // decoded through one set of buffers, against OpenCV's own findContours on a fresh mask.
  cv::RNG rng(9);
  qd::PolygonBuffers buf;
  for (int trial = 0; trial < 12; ++trial) {
    const int h = 40 + rng.uniform(0, 90), w = 40 + rng.uniform(0, 90);
    cv::Mat m = cv::Mat::zeros(h, w, CV_8U);
    for (int k = 0; k < 5; ++k) {
      const cv::Point c(rng.uniform(-10, w + 10), rng.uniform(-10, h + 10));
      cv::ellipse(m, c, cv::Size(rng.uniform(5, 40), rng.uniform(5, 40)), rng.uniform(0, 180), 0, 360, 255, -1);
      cv::circle(m, c, rng.uniform(2, 8), 0, -1);
      cv::circle(m, c, 1, 255, -1);
    }
    cv::Mat noise(h, w, CV_8U);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    m.setTo(255, noise > 250);
    cv::Mat prob;
    m.convertTo(prob, CV_32F, 0.9 / 255.0);
    prob += 0.05f;
    qd::PolygonParams p;
    p.min_area = 4;
    p.orig_h = h;
    p.orig_w = w;
    std::vector<std::vector<cv::Point>> contours, expected;
    cv::findContours(m, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    for (const auto& c : contours) {
      if (cv::contourArea(c) < p.min_area) continue;
      std::vector<cv::Point> approx;
      cv::approxPolyDP(c, approx, p.eps_ratio * cv::arcLength(c, true), true);
      if (approx.size() < 3) continue;
      for (cv::Point& v : approx) v = {std::clamp(v.x, 0, w - 1), std::clamp(v.y, 0, h - 1)};
      expected.push_back(approx);
    }
    const auto reused = qd::decode_polygons(prob, 0.5, p, buf);
    const auto fresh = qd::decode_polygons(prob, qd::threshold_mask(prob, 0.5, 255), p);
    ASSERT_EQ(reused.size(), expected.size()) << "trial " << trial;
    ASSERT_EQ(fresh.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(reused[i].points, expected[i]) << "trial " << trial << " polygon " << i;
      EXPECT_EQ(fresh[i].points, expected[i]);
      EXPECT_EQ(reused[i].score, fresh[i].score);
    }
  }
  EXPECT_TRUE(qd::decode_polygons(cv::Mat::zeros(5, 5, CV_32F), 0.5, qd::PolygonParams{}, buf).empty());
}

}  // namespace
