#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/common/errors.hpp"
#include "core/raster/raster.hpp"

namespace qr = quorel::raster;

namespace {

std::vector<std::uint8_t> blank(int C, int S) { return std::vector<std::uint8_t>(static_cast<size_t>(C) * S * S, 0); }

int count(std::vector<std::uint8_t>& m, int S, int c) { return cv::countNonZero(qr::plane(m.data(), S, c)); }

}  // namespace

TEST(Raster, KeypointCentresRoundHalfToEvenAndDropOutsideTheGrid) {
  // orig_w == S, so the scaled coordinate is the given one.
  struct Case {
    double x;
    std::optional<int> want;
  } cases[] = {{638.5, 638}, {639.5, std::nullopt}, {640.0, std::nullopt}, {2.5, 2},
               {3.5, 4},     {-0.5, 0},           {-0.6, std::nullopt}, {639.4, 639}};
  for (const Case& c : cases) {
    auto got = qr::keypoint_centre(c.x, 10.0, 640, 640, 640);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.x;
    if (got) EXPECT_EQ(got->x, *c.want) << c.x;
  }
  // Scaling: a 1280 x 960 image stretched to 640 puts (640, 480) at (320, 320).
  auto p = qr::keypoint_centre(640, 480, 1280, 960, 640);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, cv::Point(320, 320));
  EXPECT_THROW(qr::keypoint_centre(std::numeric_limits<double>::quiet_NaN(), 1, 10, 10, 10), quorel::InvalidArgument);
}

TEST(Raster, DisksAreClippedAtTheBorderAndSizedInMaskPixels) {
  const int S = 64;
  auto m = blank(2, S);
  // One centred on the left border (x = -0.5 rounds to 0), one past it (dropped whole).
  std::vector<qr::Keypoint> pts{{0, -0.5, 20}, {1, -0.6, 20}};
  qr::draw_disks(m.data(), 2, S, pts, S, S, 3);
  EXPECT_GT(count(m, S, 0), 0);
  EXPECT_EQ(m[20 * S + 0], 1);
  EXPECT_EQ(count(m, S, 1), 0);

  // The same radius whatever the source resolution.
  auto big = blank(1, S), small = blank(1, S);
  std::vector<qr::Keypoint> a{{0, 2000, 1500}}, b{{0, 320, 240}};
  qr::draw_disks(big.data(), 1, S, a, 4000, 3000, 6);
  qr::draw_disks(small.data(), 1, S, b, 640, 480, 6);
  EXPECT_EQ(big, small);
  EXPECT_EQ(count(big, S, 0), 113);  // OpenCV's filled radius-6 disk
}

TEST(Raster, ShapeVerticesTruncateTowardZeroInFloat32) {
  EXPECT_EQ(qr::shape_vertex(10.9, -0.7, 640, 640, 640), cv::Point(10, 0));
  EXPECT_EQ(qr::shape_vertex(640, 480, 1280, 960, 640), cv::Point(320, 320));
  // Values beyond int32 saturate as the float-to-int32 cast does.
  EXPECT_EQ(qr::shape_vertex(1e30, 5, 1, 1, 640).x, std::numeric_limits<int>::min());
}

TEST(Raster, PolygonsFillToTheLastColumnAndOutsideShapesDrawNothing) {
  const int S = 32;
  auto m = blank(3, S);
  // A vertex at x = orig_w maps to S, one past the last column.
  std::vector<qr::Shape> shapes{{0, {{{0, 0}}, {{100, 0}}, {{100, 100}}, {{0, 100}}}},
                                {1, {{{-50, -50}}, {{-10, -50}}, {{-10, -10}}}},
                                {7, {{{0, 0}}, {{10, 0}}, {{10, 10}}}}};  // no such channel
  qr::fill_polygons(m.data(), 3, S, shapes, 100, 100);
  EXPECT_EQ(count(m, S, 0), S * S);
  EXPECT_EQ(count(m, S, 1), 0);
  EXPECT_EQ(count(m, S, 2), 0);
  for (auto v : m) EXPECT_LE(v, 1);
}

TEST(Raster, PolylinesStayOpen) {
  const int S = 40;
  auto m = blank(1, S);
  // A U: down, across, up. The gap between the two top ends stays empty.
  std::vector<qr::Shape> u{{0, {{{5, 5}}, {{5, 30}}, {{30, 30}}, {{30, 5}}}}};
  qr::draw_polylines(m.data(), 1, S, u, S, S, 3);
  cv::Mat p = qr::plane(m.data(), S, 0);
  EXPECT_EQ(p.at<std::uint8_t>(5, 17), 0);
  EXPECT_EQ(p.at<std::uint8_t>(30, 17), 1);
  EXPECT_EQ(p.at<std::uint8_t>(17, 5), 1);
  EXPECT_EQ(p.at<std::uint8_t>(17, 17), 0);
}

TEST(Raster, NormalisationIsChannelFirstFloat32) {
  cv::Mat rgb(2, 3, CV_8UC3, cv::Scalar(0, 128, 255));
  std::vector<float> out(3 * 6);
  const std::array<float, 3> mean{0.485f, 0.456f, 0.406f}, sd{0.229f, 0.224f, 0.225f};
  qr::normalise_chw(rgb, mean, sd, out.data());
  const float want_r = (0.0f / 255.0f - 0.485f) / 0.229f;
  const float want_g = (128.0f / 255.0f - 0.456f) / 0.224f;
  const float want_b = (255.0f / 255.0f - 0.406f) / 0.225f;
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(out[i], want_r);
    EXPECT_EQ(out[6 + i], want_g);
    EXPECT_EQ(out[12 + i], want_b);
  }
}

TEST(Raster, UnreadableFilesGiveNoImage) {
  EXPECT_TRUE(qr::read_bgr("/nonexistent/x.png").empty());
  EXPECT_TRUE(qr::read_bgr("/tmp").empty());
}
