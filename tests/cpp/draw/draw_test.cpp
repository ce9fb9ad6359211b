/*
 * Checks drawing against pixels: either two whole images that must be identical, or single pixels
 * picked from the geometry. Scenes are built by hand from polygons, boxes, polylines, keypoints
 * and tags and handed to render, which draws into the image it is given. A noise background makes
 * a stray write likely to show up in a whole-image comparison, while a flat one lets one pixel
 * tell what was drawn there. Expected images are made with OpenCV calls and draw_label, in the
 * order the renderer has to match.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "core/common/errors.hpp"
#include "core/draw/draw.hpp"

namespace qd = quorel::draw;

namespace {

cv::Mat noise(int h, int w) {
  cv::Mat m(h, w, CV_8UC3);
  cv::randu(m, 0, 256);
  return m;
}

// The infinity norm is the largest difference in any channel, so zero means an exact match with no
// tolerance.
bool same(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF) == 0; }

qd::Polygon poly(std::vector<cv::Point> pts, cv::Scalar c) {
  qd::Polygon p;
  // The vertex sums are what the tests divide by the vertex count to place the label, so they are
  // taken before the points are moved away. For (10,10), (60,15), (40,70) they are 110 and 95,
  // which puts the label at (36, 31).
  for (auto q : pts) {
    p.sum_x += q.x;
    p.sum_y += q.y;
  }
  p.points = std::move(pts);
  p.color = c;
  p.label = "p";
  p.score = 0.5;
  return p;
}

}  // namespace

TEST(Draw, PaletteAndPercentText) {
  ASSERT_EQ(qd::palette().size(), 15u);
  EXPECT_EQ(qd::palette()[0], (std::array<int, 3>{0, 229, 160}));
  EXPECT_EQ(qd::palette()[14], (std::array<int, 3>{155, 89, 182}));
  // Ties go to the even number: 87.5 becomes 88 but 12.5 becomes 12.
  EXPECT_EQ(qd::percent_text(0.875), "88");
  EXPECT_EQ(qd::percent_text(0.125), "12");
  EXPECT_EQ(qd::percent_text(1), "100");
  EXPECT_EQ(qd::percent_text(std::nan("")), "nan");
  // Conversion cuts towards zero, so -2.7 gives -2 and not -3; NaN has no integer form and is
  // rejected.
  EXPECT_EQ(qd::to_coord(-2.7), -2);
  EXPECT_EQ(qd::to_coord(2.7), 2);
  EXPECT_THROW(qd::to_coord(std::nan("")), quorel::InvalidArgument);
}

TEST(Draw, EmptySceneLeavesPixels) {
  cv::Mat img = noise(40, 50), copy = img.clone();
  qd::render(img, {}, {});
  EXPECT_TRUE(same(img, copy));
}

TEST(Draw, RegionBlendEqualsWholeImageBlend) {
  cv::Mat img = noise(120, 160);
  qd::Scene scene;
  scene.polygons.push_back(poly({{10, 10}, {60, 15}, {40, 70}}, {255, 0, 0}));
  scene.polygons.push_back(poly({{30, 30}, {200, 40}, {90, 110}}, {0, 0, 255}));  // leaves the image
  // The reference: fill a full overlay, blend the whole image, then the outlines and labels.
  cv::Mat ref = img.clone(), overlay = img.clone();
  // Both fills go into one overlay before the single blend, so where the polygons overlap only the
  // later colour shows, and it is blended once.
  for (auto& p : scene.polygons) {
    const cv::Point* pts = p.points.data();
    int n = static_cast<int>(p.points.size());
    cv::fillPoly(overlay, &pts, &n, 1, p.color);
  }
  // Outside the fills both inputs are equal and the blend gives the pixel back, which is why
  // blending just a region can match. Inside, a channel of 100 under 255 becomes 0.4 * 255 + 0.6 *
  // 100 = 162.
  cv::addWeighted(overlay, 0.4, ref, 0.6, 0.0, ref);
  // Outlines follow the blend to keep their full colour, and labels have a loop of their own so
  // that no later outline crosses an earlier label.
  for (auto& p : scene.polygons) {
    const cv::Point* pts = p.points.data();
    int n = static_cast<int>(p.points.size());
    cv::polylines(ref, &pts, &n, 1, true, p.color, 1);
  }
  for (auto& p : scene.polygons)
    qd::draw_label(ref, p.label, p.score, static_cast<int>(p.sum_x / 3), static_cast<int>(p.sum_y / 3), p.color, {});
  qd::render(img, scene, {});
  EXPECT_TRUE(same(img, ref));
}

TEST(Draw, SwitchedOffPassesDrawNothingButPolygonLabels) {
  cv::Mat img = noise(120, 160);
  qd::Scene scene;
  scene.polygons.push_back(poly({{10, 60}, {60, 65}, {40, 110}}, {255, 0, 0}));
  scene.boxes.push_back({80, 80, 150, 115, {0, 255, 0}, "b", 0.5});
  scene.polylines.push_back({{{90, 30}, {150, 40}}, {0, 0, 255}, "l", 0.5});
  scene.keypoints.push_back({120, 60, {255, 255, 0}});
  scene.tags.push_back({{0, 255, 255}, "t", 0.9});
  qd::Style off;
  off.draw_masks = off.draw_boxes = off.draw_polylines = off.draw_keypoints = off.draw_tags = false;
  cv::Mat got = img.clone(), want = img.clone();
  qd::render(got, scene, off);
  const auto& p = scene.polygons[0];
  // The polygon has lost its fill and outline but still gets its label, at (36, 78) from the sums
  // 110 and 235.
  qd::draw_label(want, p.label, p.score, static_cast<int>(p.sum_x / 3), static_cast<int>(p.sum_y / 3), p.color, off);
  EXPECT_TRUE(same(got, want));
}

TEST(Draw, LabelNearTopMovesDown) {
  cv::Mat img(60, 200, CV_8UC3, cv::Scalar(0, 0, 0));
  qd::Scene scene;
  // With its top at row 0 the box has no room above it for a label.
  scene.boxes.push_back({5, 0, 100, 50, {0, 255, 0}, "car", 0.9});
  qd::render(img, scene, {});
  int base = 0;
  const int th = cv::getTextSize("car 90%", cv::FONT_HERSHEY_SIMPLEX, 0.5, 1, &base).height;
  // The label box spans rows 2 .. th + 8; below it the box interior is untouched.
  EXPECT_EQ(img.at<cv::Vec3b>(th + 10, 60), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(img.at<cv::Vec3b>(2, 60), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(img.at<cv::Vec3b>(th + 8, 60), cv::Vec3b(0, 255, 0));
}

TEST(Draw, KeypointDiscRingAndTagBanners) {
  cv::Mat img(100, 200, CV_8UC3, cv::Scalar(255, 255, 255));
  qd::Scene scene;
  scene.keypoints.push_back({150, 50, {0, 0, 255}});
  scene.tags.push_back({{0, 255, 0}, "a", 0.5});
  scene.tags.push_back({{255, 0, 0}, "b", 0.25});
  qd::render(img, scene, {});
  EXPECT_EQ(img.at<cv::Vec3b>(50, 150 + 4), cv::Vec3b(0, 0, 255));
  // at() takes the row first, so the offsets run along x: 4 pixels from the centre is still the
  // disc, 6 is the black ring.
  EXPECT_EQ(img.at<cv::Vec3b>(50, 150 + 6), cv::Vec3b(0, 0, 0));
  int base = 0;
  const int th1 = cv::getTextSize("[TAG] a 50%", cv::FONT_HERSHEY_SIMPLEX, 0.5, 1, &base).height;
  // First banner ends at row 22, the second starts at 28 + th1 - th2 - 4 (both texts equally tall).
  EXPECT_EQ(img.at<cv::Vec3b>(22, 9), cv::Vec3b(0, 255, 0));
  // With equal text heights the second banner starts at row 24, which leaves row 23 as the one
  // untouched row between them.
  EXPECT_EQ(img.at<cv::Vec3b>(23, 9), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(img.at<cv::Vec3b>(28 + th1 + 2, 9), cv::Vec3b(255, 0, 0));
}

TEST(Draw, FloatImagesBlendWholeImage) {
  cv::Mat img(20, 20, CV_32FC3, cv::Scalar(0.5f, 0.5f, 0.5f));
  qd::Scene scene;
  scene.polygons.push_back(poly({{2, 2}, {10, 2}, {10, 10}}, {1, 1, 1}));
  qd::render(img, scene, {});
  // Row 19 lies below the triangle, so its value must survive the blend; the tolerance allows for
  // float rounding in 0.4 * 0.5 + 0.6 * 0.5.
  EXPECT_NEAR(img.at<cv::Vec3f>(19, 2)[0], 0.5f, 1e-6);
}
