// Chain stitching on fragments with known joins: gaps at the limit, turn gates, tie order,
// reversals, coincident ends and the refused loop.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <set>

#include <opencv2/imgproc.hpp>

#include "core/decode/decode.hpp"

namespace qd = quorel::decode;

namespace {

using Pts = std::vector<cv::Point>;

// Builds chains as pixel lists or from seeded masks, joins them end to end with stitch_chains, and
// checks which chains are joined, in what order and in which direction. Hand-made lists go through
// make, chain_ends, stitch_chains and assemble_path, and the resulting pixels are compared with
// the expected ones. On larger seeded maps the paths themselves are compared, with the grid search
// as the reference for the raster, bounded and automatic ones. The remaining tests cover refused
// gaps and coordinates, and the tangents taken at chain ends.
Pts run_x(int x0, int x1, int y) {  // x0 .. x1 inclusive, either direction
  Pts p;
  for (int x = x0;; x += (x1 >= x0 ? 1 : -1)) {
    p.emplace_back(x, y);
    if (x == x1) break;
  }
  return p;
}
// Both ends are included because the limit is tested after the pixel is added, so y0 == y1 gives
// one pixel and run_y(0, 20, 1) climbs through 20 pixels.
Pts run_y(int x, int y0, int y1) {
  Pts p;
  for (int y = y0;; y += (y1 >= y0 ? 1 : -1)) {
    p.emplace_back(x, y);
    if (y == y1) break;
  }
  return p;
}

// Packs the lists into one point array. The value pushed for a chain is the point count after it,
// so chains of 10 and 8 pixels push 10 and 18. Points must be appended before the offset is taken.
qd::Chains make(const std::vector<Pts>& chains) {
  qd::Chains c;
  for (const Pts& p : chains) {
    c.points.insert(c.points.end(), p.begin(), p.end());
    c.starts.push_back(c.points.size());
  }
  return c;
}

// The turn limit is passed as a cosine, so a wider angle gives a smaller number: 35 degrees is
// about 0.819 and 180 degrees is -1, which admits any turn.
double gate(double deg) { return std::cos(deg * (std::numbers::pi / 180.0)); }

// Returns the joined pixel lists in the order stitch_chains gives its paths, so a comparison with
// the result pins the order of the paths as well as the joins.
std::vector<Pts> stitched(const std::vector<Pts>& chains, double gap, double deg = 35.0,
                          qd::StitchSearch search = qd::StitchSearch::automatic) {
  // A path holds only chain indices and reversal flags, so the chains its ends came from must stay
  // at hand for assemble_path.
  const qd::Chains c = make(chains);
  std::vector<Pts> out;
  for (const qd::Path& p : qd::stitch_chains(qd::chain_ends(c, 5), gap, gate(deg), search))
    out.push_back(qd::assemble_path(c, p));
  return out;
}

// The two searches named outright in the hand-made cases; the bounded and automatic ones are
// compared with the grid in tests further down.
constexpr qd::StitchSearch kSearches[] = {qd::StitchSearch::grid, qd::StitchSearch::raster};

// Expected joins are plain concatenations: the gap is not filled with pixels. A followed by x = 13
// .. 20 has 18 points and steps straight from 9 to 13.
Pts cat(Pts a, const Pts& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The name becomes the test's suffix, so it must be unique and made of letters, digits and
// underscores. The gap is in pixels and deg in degrees; expected lists the paths in output order,
// unjoined chains included.
struct StitchCase {
  const char* name;
  std::vector<Pts> chains;
  double gap, deg;
  std::vector<Pts> expected;
};

class Stitch : public ::testing::TestWithParam<StitchCase> {};

TEST_P(Stitch, JoinsAsExpected) {
  const StitchCase& t = GetParam();
  for (qd::StitchSearch search : kSearches)
    EXPECT_EQ(stitched(t.chains, t.gap, t.deg, search), t.expected) << "search " << static_cast<int>(search);
}

// Ten pixels heading right with the tail at x = 9, so a fragment that starts at x = 25 on the same
// row leaves a gap of exactly 16.
const Pts A = run_x(0, 9, 0);

// The gap limit is inclusive: 25 - 9 = 16 joins, while one row lower the distance is sqrt(257),
// about 16.03, and does not. When two tails meet, the second chain is reversed; when two heads
// meet, the first one is. Coincident ends join in spite of the right angle, and their shared pixel
// then appears twice in the path. A single pixel has no direction and stays alone.
INSTANTIATE_TEST_SUITE_P(
    Fragments, Stitch,
    ::testing::Values(
        StitchCase{"collinear", {A, run_x(13, 20, 0)}, 16, 35, {cat(A, run_x(13, 20, 0))}},
        StitchCase{"gap_exactly_16", {A, run_x(25, 34, 0)}, 16, 35, {cat(A, run_x(25, 34, 0))}},
        StitchCase{"gap_sqrt_257", {A, run_x(25, 34, 1)}, 16, 35, {A, run_x(25, 34, 1)}},
        StitchCase{"perpendicular", {A, run_y(11, 0, 9)}, 16, 35, {A, run_y(11, 0, 9)}},
        StitchCase{"best_aligned_first", {A, run_x(11, 20, 0), run_x(11, 20, 1)}, 16, 35,
                   {cat(A, run_x(11, 20, 0)), run_x(11, 20, 1)}},
        StitchCase{"tail_to_tail", {A, run_x(20, 12, 0)}, 16, 35, {cat(A, run_x(12, 20, 0))}},
        StitchCase{"head_to_head", {run_x(12, 20, 0), run_x(9, 0, 0)}, 16, 35, {cat(run_x(20, 12, 0), run_x(9, 0, 0))}},
        StitchCase{"coincident_ends", {A, run_y(9, 0, 9)}, 16, 35, {cat(A, run_y(9, 0, 9))}},
        StitchCase{"single_pixel_never_joined", {A, Pts{{10, 0}}}, 16, 35, {A, Pts{{10, 0}}}},
        StitchCase{"tiny_gap_joins_only_coincident", {A, run_y(9, 0, 9), run_x(10, 19, 0)}, 1e-300, 35,
                   {cat(A, run_y(9, 0, 9)), run_x(10, 19, 0)}},
        StitchCase{"huge_gap_one_cell", {A, run_x(13, 20, 0)}, 1e300, 35, {cat(A, run_x(13, 20, 0))}},
        // Ends 100000 pixels apart: the cells are looked up by hash, not in a table.
        StitchCase{"far_apart_cells", {A, run_x(13, 20, 0), run_x(100000, 100009, 5), run_x(100013, 100020, 5)}, 16,
                   35, {cat(A, run_x(13, 20, 0)), cat(run_x(100000, 100009, 5), run_x(100013, 100020, 5))}}),
    [](const auto& info) { return std::string(info.param.name); });

// Four sides of 21, 20, 21 and 20 pixels, each running on from the one before, with open corners.
// The corner gaps are sqrt(5) or sqrt(8), far below 16, so only the turn gate or the loop check
// can stop a join.
const std::vector<Pts> kSquare = {run_x(2, 22, 0), run_y(24, 1, 20), run_x(22, 2, 22), run_y(0, 20, 1)};

// At 90 degrees the corners can be joined, but after three joins all four sides are one path and
// the fourth would tie it to itself.
TEST(Stitch, SquareAt90DegreesRefusesTheClosingJoin) {
  for (qd::StitchSearch search : kSearches) {
    const auto out = stitched(kSquare, 16, 90, search);
    ASSERT_EQ(out.size(), 1u);
    // 21 + 20 + 21 + 20: no pixel is added or lost.
    EXPECT_EQ(out[0].size(), 82u);
    // The path begins at the first side's tail, so that side is walked backwards and the corner
    // left open lies between the first and second sides.
    EXPECT_EQ(out[0].front(), cv::Point(22, 0));
    EXPECT_EQ(out[0].back(), cv::Point(24, 1));
  }
}

// Neighbouring sides meet at right angles, beyond the gate, so the chains must come back in their
// given order and direction.
TEST(Stitch, SquareAt35DegreesJoinsNothing) {
  for (qd::StitchSearch search : kSearches) EXPECT_EQ(stitched(kSquare, 16, 35, search), kSquare);
}

// Skeletons where most pixels are chain ends, each with many ends in reach: every join is
// contested, refused for loops and taken in tie order. Both searches must pick the same ones.
qd::Chains dense_chains(int h, int w, double on, std::uint64_t seed) {
  cv::Mat m(h, w, CV_8U);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  // Values run from 0 to 255, so on = 0.6 keeps those up to 153, about 60 percent, and on = 1.0
  // keeps every pixel. The result is a 0 or 255 mask, and the scaling below saturates at 255.
  m = m < on * 256;
  m.convertTo(m, CV_8U, 255);
  // A minimum length of 0 keeps even one-pixel chains.
  return qd::trace_polylines(qd::thin_zhang_suen(m), 0, qd::default_neighbor_offsets());
}

// Compares chain indices and directions, which is stricter than comparing pixels. The sizes are
// checked first so that the indexing stays in range.
bool same_paths(const std::vector<qd::Path>& x, const std::vector<qd::Path>& y) {
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i].size() != y[i].size()) return false;
    for (std::size_t j = 0; j < x[i].size(); ++j)
      if (x[i][j].chain != y[i][j].chain || x[i][j].reversed != y[i][j].reversed) return false;
  }
  return true;
}

TEST(Stitch, SearchesAgreeOnDenseSkeletons) {
  struct Case {
    double on, gap, deg;
  };
  // The angles include both extremes: 180 gives a cosine of -1, which rules out no turn, and 0
  // gives 1, which leaves room only for exact alignment.
  const Case cases[] = {{1.0, 16, 35}, {0.6, 16, 35}, {0.9, 16, 35}, {0.3, 16, 35},
                        {0.6, 3.5, 35}, {0.6, 16, 90}, {0.6, 6, 180}, {0.6, 16, 0}};
  for (const Case& c : cases) {
    const qd::Chains chains = dense_chains(61, 83, c.on, 11);
    const auto ends = qd::chain_ends(chains, 5);
    const auto grid = qd::stitch_chains(ends, c.gap, gate(c.deg), qd::StitchSearch::grid);
    const auto raster = qd::stitch_chains(ends, c.gap, gate(c.deg), qd::StitchSearch::raster);
    ASSERT_EQ(grid.size(), raster.size()) << c.on << " " << c.gap << " " << c.deg;
    for (std::size_t i = 0; i < grid.size(); ++i) {
      ASSERT_EQ(grid[i].size(), raster[i].size()) << c.on << " path " << i;
      for (std::size_t j = 0; j < grid[i].size(); ++j) {
        EXPECT_EQ(grid[i][j].chain, raster[i][j].chain);
        EXPECT_EQ(grid[i][j].reversed, raster[i][j].reversed);
      }
    }
    EXPECT_TRUE(same_paths(grid, qd::stitch_chains(ends, c.gap, gate(c.deg), qd::StitchSearch::bounded)))
        << c.on << " " << c.gap << " " << c.deg;
    // Each join lowers the number of paths by one, so equal counts would mean that the searches
    // agreed on doing nothing.
    EXPECT_LT(raster.size(), chains.size()) << "nothing joined: the case tests nothing";
  }
}

// Dashed thick lines at random angles, thinned: long chains broken at junctions and gaps, with
// few ends in reach of each other.
qd::Chains line_chains(int h, int w, int lines, std::uint64_t seed) {
  cv::Mat m(h, w, CV_8U, cv::Scalar(0));
  cv::RNG rng(seed);
  for (int i = 0; i < lines; ++i) {
    const cv::Point2d p0(rng.uniform(0.0, double(w)), rng.uniform(0.0, double(h)));
    const double ang = rng.uniform(0.0, std::numbers::pi), len = rng.uniform(40.0, 160.0);
    const double dash = rng.uniform(6.0, 14.0), skip = rng.uniform(2.0, 9.0);
    const int thick = rng.uniform(3, 7);
    // Dashes start every dash + skip pixels and the last is cut at len: with 10, 5 and 50 they
    // cover 0-10, 15-25, 30-40 and 45-50. Thick lines have rounded ends, so the drawn gaps are
    // narrower than skip and some may close.
    for (double t = 0; t < len; t += dash + skip) {
      const double t1 = std::min(t + dash, len);
      cv::line(m, p0 + t * cv::Point2d(std::cos(ang), std::sin(ang)),
               p0 + t1 * cv::Point2d(std::cos(ang), std::sin(ang)), cv::Scalar(255), thick);
    }
  }
  return qd::trace_polylines(qd::thin_zhang_suen(m), 0, qd::default_neighbor_offsets());
}

// The pixel search only runs when no two joinable ends share a pixel (it falls back to the
// grid otherwise, and the comparison would test nothing).
bool joinable_ends_on_distinct_pixels(const qd::Chains& chains) {
  std::set<std::pair<int, int>> seen;
  for (std::size_t i = 0; i < chains.size(); ++i) {
    const auto c = chains[i];
    // One-pixel chains are never joined, so sharing a pixel with one does not matter.
    if (c.size() < 2) continue;
    // insert reports false for a pixel already seen, which also catches a chain whose own two ends
    // coincide.
    if (!seen.insert({c.front().x, c.front().y}).second || !seen.insert({c.back().x, c.back().y}).second)
      return false;
  }
  return true;
}

// Larger seeded maps than above, dense and sparse, with gaps whose cone rows span one, two and
// three 64-bit words: the pixel search must give the paths of the full sort exactly.
TEST(Stitch, PixelSearchGivesTheFullSortsPathsOnSeededMaps) {
  struct Case {
    const char* name;
    bool dense;
    int h, w;
    double on;  // dense: marked fraction; lines: number of lines
    std::uint64_t seed;
    double gap, deg;
  };
  const Case cases[] = {
      {"dense60", true, 240, 320, 0.6, 4, 16, 35},      {"dense90", true, 200, 260, 0.9, 5, 16, 35},
      {"dense45_gap40", true, 160, 200, 0.45, 6, 40, 35}, {"dense60_gap64", true, 140, 150, 0.6, 7, 64, 60},
      {"dense60_gap7.5", true, 150, 170, 0.6, 8, 7.5, 35}, {"dense30_wide", true, 200, 300, 0.3, 9, 16, 120},
      {"lines", false, 300, 400, 60, 10, 16, 35},       {"lines_gap64", false, 300, 400, 60, 11, 64, 90},
  };
  for (const Case& c : cases) {
    const qd::Chains chains =
        c.dense ? dense_chains(c.h, c.w, c.on, c.seed) : line_chains(c.h, c.w, static_cast<int>(c.on), c.seed);
    ASSERT_TRUE(joinable_ends_on_distinct_pixels(chains)) << c.name;
    const auto ends = qd::chain_ends(chains, 5);
    const auto grid = qd::stitch_chains(ends, c.gap, gate(c.deg), qd::StitchSearch::grid);
    const auto raster = qd::stitch_chains(ends, c.gap, gate(c.deg), qd::StitchSearch::raster);
    ASSERT_EQ(grid.size(), raster.size()) << c.name;
    // Differing paths are counted rather than reported one by one, so a broken search gives one
    // number per map.
    std::size_t mismatched = 0;
    for (std::size_t i = 0; i < grid.size(); ++i) {
      bool same = grid[i].size() == raster[i].size();
      // The loop stops at the first difference and is not entered when the lengths differ, so both
      // paths can be indexed by j.
      for (std::size_t j = 0; same && j < grid[i].size(); ++j)
        same = grid[i][j].chain == raster[i][j].chain && grid[i][j].reversed == raster[i][j].reversed;
      mismatched += !same;
    }
    EXPECT_EQ(mismatched, 0u) << c.name;
    // Asks for joins worth more than a twentieth of the chains: 2000 chains must end as fewer than
    // 1900 paths.
    EXPECT_LT(raster.size() + chains.size() / 20, chains.size()) << c.name << ": few joins, the case tests little";
  }
}

// 40 paths of 50 pixels make up the whole map of 2000, so this also needs thinning to leave a full
// mask untouched and tracing to drop nothing. Path r must be row r, read from left to right.
TEST(Stitch, FullyMarkedMapJoinsEachRowIntoOnePath) {
  cv::Mat full(40, 50, CV_8U, cv::Scalar(255));
  const qd::Chains chains = qd::trace_polylines(qd::thin_zhang_suen(full), 0, qd::default_neighbor_offsets());
  const auto paths = qd::stitch_chains(qd::chain_ends(chains, 5), 16, gate(35));
  ASSERT_EQ(paths.size(), 40u);
  for (std::size_t r = 0; r < paths.size(); ++r) {
    const Pts row = qd::assemble_path(chains, paths[r]);
    EXPECT_EQ(row, run_x(0, 49, static_cast<int>(r)));
  }
}

// A ends at x = 9, so the gaps are 14 - 9 = 5 and 12 - 9 = 3. The loser stays a path of its own.
TEST(Stitch, EqualMisalignmentTakesTheShorterGap) {
  // Two straight continuations of A's tail, the farther one listed first: the nearer one wins.
  const Pts far = run_x(14, 22, 0), near = run_x(12, 20, 0);
  EXPECT_EQ(stitched({A, far, near}, 16), (std::vector<Pts>{cat(A, near), far}));
}

TEST(Stitch, NanGapIsRefusedLikeTheCellKeyConversion) {
  const qd::Chains c = make({A, run_x(13, 20, 0)});
  EXPECT_THROW(qd::stitch_chains(qd::chain_ends(c, 5), std::nan(""), gate(35)), std::invalid_argument);
}

// Many short chains in one image with a gap that reaches every end from every other, so an
// end's partners outnumber the few listed at a time many times over, and coincident ends, which
// the pixel search cannot take.
TEST(Stitch, BoundedListsGiveTheFullSortsJoinsWhenEveryEndReachesEveryOther) {
  cv::RNG rng(21);
  std::vector<qd::ChainEnds> ends;
  // The ends are written directly, without pixels behind them. Each has n from 2 to 9, so none is
  // excluded as a single pixel, and 400 heads on 60 x 40 positions make shared ones likely.
  for (int i = 0; i < 400; ++i) {
    qd::ChainEnds e;
    e.n = 2 + static_cast<std::size_t>(rng.uniform(0, 8));
    e.head = {static_cast<double>(rng.uniform(0, 60)), static_cast<double>(rng.uniform(0, 40))};
    const double ang = rng.uniform(0.0, 2 * std::numbers::pi);
    e.tail = e.head + static_cast<double>(e.n) * cv::Point2d(std::cos(ang), std::sin(ang));
    e.tail.x = std::round(e.tail.x), e.tail.y = std::round(e.tail.y);
    // Each end takes the opposite end as its reference, so the tangents run along the whole
    // straight chain. This must follow the rounding, or the references would miss the real ends.
    e.head_ref = e.tail, e.tail_ref = e.head;
    ends.push_back(e);
  }
  for (const double deg : {35.0, 90.0, 180.0}) {
    const auto full = qd::stitch_chains(ends, 1e9, gate(deg), qd::StitchSearch::grid);
    EXPECT_TRUE(same_paths(full, qd::stitch_chains(ends, 1e9, gate(deg), qd::StitchSearch::bounded))) << deg;
    // The automatic choice has to give these joins too, whichever search it picks.
    EXPECT_TRUE(same_paths(full, qd::stitch_chains(ends, 1e9, gate(deg)))) << deg;
    EXPECT_LT(full.size() + 50, ends.size()) << deg << ": few joins, the case tests little";
  }
}

// Infinity is refused, although the finite gap of 1e300 in the cases above is accepted.
TEST(Stitch, NonFiniteGapsAndCoordinatesAreRefused) {
  const qd::Chains c = make({A, run_x(13, 20, 0)});
  const auto ends = qd::chain_ends(c, 5);
  for (const double gap : {std::numeric_limits<double>::infinity(), std::nan("")})
    for (const qd::StitchSearch search : {qd::StitchSearch::automatic, qd::StitchSearch::bounded})
      EXPECT_THROW(qd::stitch_chains(ends, gap, gate(35), search), std::invalid_argument) << gap;
  const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (const double v : bad)
    for (int field = 0; field < 4; ++field) {
      // A fresh copy for each field keeps one bad value at a time, and the pointers below must
      // point into that copy.
      auto e = ends;
      cv::Point2d* p[] = {&e[1].head, &e[1].tail, &e[1].head_ref, &e[1].tail_ref};
      p[field]->y = v;
      EXPECT_THROW(qd::stitch_chains(e, 16, gate(35)), std::invalid_argument) << v << " in field " << field;
    }
}

// The head's reference lies k steps in and the tail's k steps back: for 20 points and k = 5 these
// are 5 and 19 - 5 = 14. Four points are too few for 5 steps, so each end refers to the opposite
// one, 3 and 0.
TEST(Tangent, SpansKStepsOrTheWholeChain) {
  EXPECT_EQ(qd::tangent_ref_indices(20, 5), (std::pair<std::size_t, std::size_t>{5, 14}));
  EXPECT_EQ(qd::tangent_ref_indices(4, 5), (std::pair<std::size_t, std::size_t>{3, 0}));
  // Spans at the ends of the integer range stay inside the chain (Python's negative indexing).
  EXPECT_EQ(qd::tangent_ref_indices(20, std::numeric_limits<std::int64_t>::max()), (std::pair<std::size_t, std::size_t>{19, 0}));
  const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  const auto [hl, tl] = qd::tangent_ref_indices(20, lowest);
  // The remainder of a negative number is negative in C++: here it is -8, and adding 20 gives 12.
  EXPECT_EQ(hl, static_cast<std::size_t>(lowest % 20 + 20));
  // 19 - lowest does not fit in 64 bits, hence the wider type; the result is 7.
  EXPECT_EQ(tl, static_cast<std::size_t>((static_cast<__int128>(19) - lowest) % 20));
  const cv::Point2d t = qd::endpoint_tangent(10, {9, 0}, {4, 3});
  EXPECT_DOUBLE_EQ(std::hypot(t.x, t.y), 1.0);
  // A single point, or a reference equal to the end, has no direction and gives the zero vector
  // instead of a division by zero.
  EXPECT_EQ(qd::endpoint_tangent(1, {3, 3}, {3, 3}), cv::Point2d(0, 0));
  EXPECT_EQ(qd::endpoint_tangent(3, {3, 3}, {3, 3}), cv::Point2d(0, 0));
}

}  // namespace
