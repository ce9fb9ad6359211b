// Skeleton tracing and thinning on small hand-drawn skeletons with known chains.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "core/decode/decode.hpp"

namespace qd = quorel::decode;

namespace {

using Pts = std::vector<cv::Point>;

// Checks how a one-pixel-wide skeleton is cut into chains and how a thick mask is thinned to such
// a skeleton. The tracing tests paint a list of (x, y) pixels into a mask, run trace_polylines and
// compare the chains with the expected ones, including their order and walking direction. The
// thinning tests check basic properties on one bar, then compare thin_zhang_suen with
// thin_ximgproc pixel by pixel on seeded masks.
cv::Mat skeleton_of(int h, int w, const Pts& pixels) {
  cv::Mat m = cv::Mat::zeros(h, w, CV_8U);
  for (const cv::Point& p : pixels) m.at<std::uint8_t>(p) = 255;
  return m;
}

// Copies every chain into a list of its own so that one comparison covers the pixels, the
// direction of each walk and the order of the chains.
std::vector<Pts> chains_of(const qd::Chains& c) {
  std::vector<Pts> out;
  for (std::size_t i = 0; i < c.size(); ++i) out.emplace_back(c[i].begin(), c[i].end());
  return out;
}

// min_len counts pixels and is inclusive: the vertical line of 5 is kept at 5 and the one of 4 is
// dropped. The order of the input pixels has no effect, since they are painted into a mask first.
struct TraceCase {
  const char* name;
  int h, w;
  Pts pixels;
  double min_len;
  std::vector<Pts> expected;
};

class Trace : public ::testing::TestWithParam<TraceCase> {};

TEST_P(Trace, GivesTheKnownChains) {
  const TraceCase& t = GetParam();
  const qd::Chains c = qd::trace_polylines(skeleton_of(t.h, t.w, t.pixels), t.min_len, qd::default_neighbor_offsets());
  EXPECT_EQ(chains_of(c), t.expected);
}

// Two diagonal arms and a stem meet at (5, 5). The first walk takes that pixel, so the chains have
// 4, 3 and 4 pixels and all of them vanish at a minimum of 5.
const Pts kY = {{5, 5}, {5, 6}, {5, 7}, {5, 8}, {5, 9}, {4, 4}, {3, 3}, {2, 2}, {6, 4}, {7, 3}, {8, 2}};
// A closed ring has no end to start from; the walk begins at its topmost pixel, (2, 0).
const Pts kRing = {{2, 0}, {1, 1}, {3, 1}, {0, 2}, {4, 2}, {1, 3}, {3, 3}, {2, 4}};
// The stem's last pixel (3, 1) touches three pixels of the bar and its chain stops there. The
// bar's two arms stop beside the centre, which is left over as a chain of one pixel.
const Pts kT = {{1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {3, 0}, {3, 1}};

// Where there are free ends, walks start from them in row order, so the diagonal begins at (4, 0).
// The two opposite corners guard against neighbour lookups that wrap around the map: stepping up
// and left from (0, 0) would land on (4, 3).
INSTANTIATE_TEST_SUITE_P(
    Skeletons, Trace,
    ::testing::Values(
        TraceCase{"empty", 5, 5, {}, 0, {}},
        TraceCase{"isolated_kept_at_1", 8, 8, {{3, 3}}, 1, {{{3, 3}}}},
        TraceCase{"isolated_dropped_at_5", 8, 8, {{3, 3}}, 5, {}},
        TraceCase{"top_row_line", 4, 6, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}}, 5,
                  {{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}}}},
        TraceCase{"vertical_exactly_min_len", 6, 6, {{3, 0}, {3, 1}, {3, 2}, {3, 3}, {3, 4}}, 5,
                  {{{3, 0}, {3, 1}, {3, 2}, {3, 3}, {3, 4}}}},
        TraceCase{"vertical_one_short", 6, 6, {{3, 0}, {3, 1}, {3, 2}, {3, 3}}, 5, {}},
        TraceCase{"diagonal_from_first_endpoint", 6, 6, {{4, 0}, {3, 1}, {2, 2}, {1, 3}, {0, 4}}, 0,
                  {{{4, 0}, {3, 1}, {2, 2}, {1, 3}, {0, 4}}}},
        TraceCase{"opposite_corners_not_joined", 4, 5, {{0, 0}, {4, 3}}, 0, {{{0, 0}}, {{4, 3}}}},
        TraceCase{"y_junction", 12, 12, kY, 0,
                  {{{2, 2}, {3, 3}, {4, 4}, {5, 5}}, {{8, 2}, {7, 3}, {6, 4}}, {{5, 9}, {5, 8}, {5, 7}, {5, 6}}}},
        TraceCase{"y_junction_default_min_len", 12, 12, kY, 5, {}},
        TraceCase{"ring", 5, 5, kRing, 0, {{{2, 0}, {1, 1}, {0, 2}, {1, 3}, {2, 4}, {3, 3}, {4, 2}, {3, 1}}}},
        TraceCase{"block_2x2", 3, 3, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}, 0, {{{0, 0}, {1, 0}}, {{0, 1}, {1, 1}}}},
        TraceCase{"t_junction", 4, 7, kT, 0, {{{3, 0}, {3, 1}}, {{1, 2}, {2, 2}}, {{5, 2}, {4, 2}}, {{3, 2}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Trace, DroppedChainsStayVisited) {
  // The short arm is walked (and dropped) first; its pixels appear in no later chain.
  const qd::Chains c = qd::trace_polylines(skeleton_of(12, 12, kY), 4, qd::default_neighbor_offsets());
  // The walks give 4, 3 and 4 pixels, so a minimum of 4 removes only the middle one.
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(Pts(c[0].begin(), c[0].end()), (Pts{{2, 2}, {3, 3}, {4, 4}, {5, 5}}));
  EXPECT_EQ(Pts(c[1].begin(), c[1].end()), (Pts{{5, 9}, {5, 8}, {5, 7}, {5, 6}}));
}

TEST(Trace, NeighbourOrderIsTheGivenOne) {
  // Reversed offsets: the ring turns to the lower right first.
  auto off = qd::default_neighbor_offsets();
  std::reverse(off.begin(), off.end());
  const qd::Chains c = qd::trace_polylines(skeleton_of(5, 5, kRing), 0, off);
  ASSERT_EQ(c.size(), 1u);
  // The offsets decide which way the ring is walked, not where the walk starts.
  EXPECT_EQ(Pts(c[0].begin(), c[0].end()), (Pts{{2, 0}, {3, 1}, {4, 2}, {3, 3}, {2, 4}, {1, 3}, {0, 2}, {1, 1}}));
}

TEST(Thinning, ThickBarThinsToOnePixelLine) {
  ASSERT_TRUE(qd::have_ximgproc());
  cv::Mat m = cv::Mat::zeros(20, 40, CV_8U);
  cv::rectangle(m, cv::Rect(5, 7, 30, 5), cv::Scalar(255), cv::FILLED);
  const cv::Mat s = qd::thin_zhang_suen(m);
  EXPECT_EQ(s.type(), CV_8UC1);
  int on = 0;
  for (int r = 0; r < s.rows; ++r)
    for (int c = 0; c < s.cols; ++c) {
      const auto v = s.at<std::uint8_t>(r, c);
      EXPECT_TRUE(v == 0 || v == 255);
      if (v) {
        ++on;
        // Thinning may only take pixels away, so whatever remains must lie inside the bar.
        EXPECT_NE(m.at<std::uint8_t>(r, c), 0);
      }
    }
  // The bar has 30 x 5 = 150 pixels. The bounds leave room for a line shortened at its ends but
  // not for one that is still two pixels thick along its length.
  EXPECT_GT(on, 20);
  EXPECT_LT(on, 40);
}

TEST(Thinning, MatchesOpenCVsThinningPixelForPixel) {
  // Thick strokes, filled blobs with holes, noise, grey levels around the 128 cut and shapes
  // touching the image border.
  cv::RNG rng(7);
  for (int trial = 0; trial < 40; ++trial) {
    const int h = 20 + rng.uniform(0, 120), w = 20 + rng.uniform(0, 120);
    cv::Mat m = cv::Mat::zeros(h, w, CV_8U);
    for (int k = 0; k < 6; ++k) {
      const cv::Point a(rng.uniform(-5, w + 5), rng.uniform(-5, h + 5)), b(rng.uniform(-5, w + 5), rng.uniform(-5, h + 5));
      // Shapes 0 and 3, a line and a circle, get a grey level from 100 to 255, so some fall below
      // the cut and must count as background in both implementations.
      const int v = k % 3 == 0 ? rng.uniform(100, 256) : 255;
      if (k % 2 == 0)
        cv::line(m, a, b, cv::Scalar(v), rng.uniform(1, 12));
      else
        cv::circle(m, a, rng.uniform(2, 25), cv::Scalar(v), rng.uniform(0, 2) ? cv::FILLED : rng.uniform(2, 8));
    }
    // Every fourth trial turns about a fifth of the pixels on and an eighth off, which leaves
    // specks, pinholes and ragged edges.
    if (trial % 4 == 0) {
      cv::Mat noise(h, w, CV_8U);
      rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
      m.setTo(255, noise > 200);
      m.setTo(0, noise < 30);
    }
    const cv::Mat ours = qd::thin_zhang_suen(m), cvs = qd::thin_ximgproc(m);
    ASSERT_EQ(cv::countNonZero(ours != cvs), 0) << "trial " << trial;
  }
}

TEST(Thinning, MatchesOpenCVOnDenseMasksAndWordEdges) {
  // Widths around the 64-pixel words the thinning packs pixels into, tiny images, and masks
  // that are full or mostly foreground (a badly trained head's output).
  const cv::Size sizes[] = {{3, 3}, {1, 9}, {9, 1}, {2, 7}, {63, 5}, {64, 9}, {65, 8}, {127, 6}, {128, 11}, {129, 7}, {200, 45}};
  const double fractions[] = {1.0, 0.95, 0.6, 0.3};
  cv::RNG rng(3);
  for (const cv::Size& sz : sizes)
    for (double on : fractions) {
      cv::Mat noise(sz, CV_8U);
      rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
      // The noise stays below 256, so a fraction of 1.0 marks the whole image.
      cv::Mat m = noise < on * 256;
      const cv::Mat ours = qd::thin_zhang_suen(m), cvs = qd::thin_ximgproc(m);
      ASSERT_EQ(cv::countNonZero(ours != cvs), 0) << sz << " on " << on;
    }
}

}  // namespace
