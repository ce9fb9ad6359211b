// Thresholds, keypoint blobs and polygon scores on small maps with known answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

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

// The suppression as a scan of every kept point, the way it is defined.
std::vector<qd::Keypoint> suppressed_by_scan(const std::vector<qd::Keypoint>& sorted, const qd::KeypointParams& p) {
  std::vector<qd::Keypoint> kept;
  for (const qd::Keypoint& c : sorted) {
    bool close = false;
    for (const qd::Keypoint& k : kept) {
      const double dx = static_cast<double>(c.x - k.x) / p.scale_x;
      const double dy = static_cast<double>(c.y - k.y) / p.scale_y;
      if (dx * dx + dy * dy < p.nms_sq) {
        close = true;
        break;
      }
    }
    if (!close) kept.push_back(c);
  }
  return kept;
}

// Suppression through the grid keeps exactly the points a scan keeps, on maps with many peaks
// (single pixels and small blobs at random scores, ties included) for distances from none to
// more than the map, anisotropic and negative scales, and the non-finite values a caller can pass.
TEST(Keypoints, GridSuppressionKeepsWhatAScanOfAllKeptPointsKeeps) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  struct Case {
    double scale_x, scale_y, nms;
  };
  const Case cases[] = {{1, 1, 8},     {1, 1, 0},      {1, 1, 1},       {1, 1, 1.5},   {0.25, 4, 3},
                        {-2, 3, 5},    {7.3, 7.3, 2},  {1, 1, 1e6},     {1e-300, 1, 4}, {inf, 1, 2},
                        {1, 1, inf},   {nan, 1, 3},    {1, 1, nan},     {1, 1, -4},    {1e300, 1e300, 1e-300}};
  for (const int seed : {1, 2, 3}) {
    cv::Mat p(97, 131, CV_32F);
    cv::RNG rng(seed);
    rng.fill(p, cv::RNG::UNIFORM, 0.0f, 1.0f);
    // Quantised so equal scores occur, and thinned so there are many separate blobs.
    for (int y = 0; y < p.rows; ++y)
      for (int x = 0; x < p.cols; ++x) {
        float& v = p.at<float>(y, x);
        v = (v < 0.88f) ? 0.0f : std::round(v * 50.0f) / 50.0f;
      }
    qd::KeypointParams all;
    all.nms_sq = 0.0;
    const auto sorted = qd::decode_keypoints(p, 0.5, all);
    ASSERT_GT(sorted.size(), 500u);
    for (const Case& c : cases) {
      qd::KeypointParams kp;
      kp.scale_x = c.scale_x, kp.scale_y = c.scale_y, kp.nms_sq = c.nms * c.nms;
      if (c.nms < 0) kp.nms_sq = c.nms;
      const auto expected = suppressed_by_scan(sorted, kp);
      const auto got = qd::decode_keypoints(p, 0.5, kp);
      ASSERT_EQ(got.size(), expected.size()) << seed << ": " << c.scale_x << " " << c.scale_y << " " << c.nms;
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].x, expected[i].x);
        EXPECT_EQ(got[i].y, expected[i].y);
        EXPECT_EQ(got[i].score, expected[i].score);
      }
    }
  }
}

// The core checks what it is given itself: a mask of another size or type, or a map that is not
// one channel of float32 or float64, would be read out of bounds or as the wrong type.
TEST(Keypoints, MasksAndMapsOfTheWrongShapeOrTypeAreRefused) {
  const cv::Mat p = probs_of(10, 12, {{5, 5, 0.9f}});
  const qd::KeypointParams kp;
  const cv::Mat bad_masks[] = {cv::Mat::zeros(10, 11, CV_8U), cv::Mat::zeros(11, 12, CV_8U),
                               cv::Mat::zeros(10, 12, CV_16U), cv::Mat::zeros(10, 12, CV_8UC3), cv::Mat()};
  for (const cv::Mat& m : bad_masks) EXPECT_THROW(qd::decode_keypoints(p, m, kp), std::invalid_argument) << m.size;
  const cv::Mat bad_maps[] = {cv::Mat::zeros(10, 12, CV_8U), cv::Mat::zeros(10, 12, CV_32FC2),
                              cv::Mat::zeros(10, 12, CV_16S)};
  for (const cv::Mat& m : bad_maps) {
    EXPECT_THROW(qd::decode_keypoints(m, cv::Mat::zeros(10, 12, CV_8U), kp), std::invalid_argument);
    EXPECT_THROW(qd::decode_keypoints(m, 0.5, kp), std::invalid_argument);
  }
  cv::Mat wide;
  p.convertTo(wide, CV_64F);
  EXPECT_EQ(qd::decode_keypoints(wide, qd::threshold_mask(wide, 0.5, 1), kp).size(), 1u);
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
  qd::PolygonParams five;
  five.orig_h = five.orig_w = 5;
  EXPECT_TRUE(qd::decode_polygons(cv::Mat::zeros(5, 5, CV_32F), 0.5, five, buf).empty());
}

// Vertices are clipped to orig - 1: a size below 1 (down to INT64_MIN, where orig - 1 would
// overflow) is refused by every decoder that clips, before it looks at the map.
TEST(Decoders, ImageSizesBelowOneAreRefused) {
  cv::Mat prob(20, 20, CV_32F, cv::Scalar(0));
  prob(cv::Rect(3, 3, 12, 12)).setTo(0.9);
  const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  const std::pair<std::int64_t, std::int64_t> sizes[] = {{0, 20}, {20, 0}, {-1, 20}, {lowest, 20}, {20, lowest}};
  qd::PolygonBuffers buf;
  for (const auto& [h, w] : sizes) {
    qd::PolygonParams pp;
    pp.min_area = 1;
    pp.orig_h = h, pp.orig_w = w;
    EXPECT_THROW(qd::decode_polygons(prob, 0.5, pp, buf), std::invalid_argument) << h << " x " << w;
    EXPECT_THROW(qd::decode_polygons(prob, qd::threshold_mask(prob, 0.5, 255), pp), std::invalid_argument);
    qd::PolylineParams lp;
    lp.orig_h = h, lp.orig_w = w;
    EXPECT_THROW(qd::decode_polylines(prob, qd::threshold_bits(prob, 0.5), lp), std::invalid_argument);
  }
  qd::PolygonParams one;
  one.min_area = 1;
  one.orig_h = one.orig_w = 1;
  const auto polys = qd::decode_polygons(prob, 0.5, one, buf);
  ASSERT_EQ(polys.size(), 1u);
  for (const cv::Point& v : polys[0].points) EXPECT_EQ(v, cv::Point(0, 0));
}

}  // namespace
