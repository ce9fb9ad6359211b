// Decoders that turn per-class probability maps into polygons, keypoints and polylines, and the
// pixel-level tools behind them (strict thresholding, skeleton thinning, chain tracing, chain
// stitching, Douglas-Peucker). Plain C++ over cv::Mat views; no Python.
//
// Numbers follow NumPy where the Python face promises NumPy's results: a float32 map is compared
// with its threshold in float32, and means are NumPy's pairwise float sums (same order of
// additions), so the scores come out bit for bit as `arr.mean()` gives them.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

namespace quorel::decode {

// ---- errors the Python face raises as Python would ------------------------------------------

// A float division by zero (Python: ZeroDivisionError "float division by zero").
struct ZeroDivision : std::domain_error {
  ZeroDivision() : std::domain_error("float division by zero") {}
};
// An index outside an array axis (Python: IndexError, NumPy's message).
struct IndexOutOfRange : std::out_of_range {
  using std::out_of_range::out_of_range;
};

// ---- thresholds and means --------------------------------------------------------------------

// `fg` where prob > thresh (strict), else 0, as CV_8U. A CV_32F map compares in float32 (the
// threshold rounded to float once, as NumPy does for a Python number), a CV_64F map in double.
// `count` receives the number of foreground pixels when given.
cv::Mat threshold_mask(const cv::Mat& prob, double thresh, std::uint8_t fg, std::size_t* count = nullptr);
// The same written into `out` (CV_8U, prob's size; a view into a larger buffer is fine).
void threshold_into(const cv::Mat& prob, double thresh, std::uint8_t fg, cv::Mat out, std::size_t* count = nullptr);

// NumPy's pairwise sum (8 accumulators, blocks of 128, halving above) in the element type.
float pairwise_sum(const float* a, std::size_t n, std::ptrdiff_t stride = 1);
double pairwise_sum(const double* a, std::size_t n, std::ptrdiff_t stride = 1);
// NumPy's `mean` of a 1-D float32 / float64 array: the pairwise sum divided by the count in
// double, rounded back to the element type. Empty input gives NaN.
double numpy_mean(std::span<const float> values);
double numpy_mean(std::span<const double> values);

// Samples `prob` (CV_32F or CV_64F) at (row, col) with NumPy's indexing rules: a negative index
// counts from the end, anything else outside the axis throws IndexOutOfRange.
double sample(const cv::Mat& prob, std::int64_t row, std::int64_t col);
// NumPy mean of `prob` sampled at the points, in order (each point once per occurrence).
double mean_at(const cv::Mat& prob, std::span<const cv::Point> points_xy);

// ---- image sizes ---------------------------------------------------------------------------

// The original image's size that vertices are clipped to: both sides at least 1, else
// std::invalid_argument saying so.
void check_image_size(std::int64_t orig_h, std::int64_t orig_w);

// ---- polygons ------------------------------------------------------------------------------

struct Polygon {
  std::vector<cv::Point> points;  // clipped, simplified vertices (x, y)
  double score = 0.0;             // NumPy mean of the enclosed region, holes included
  double area = 0.0;              // unsigned area of `points`
};

struct PolygonParams {
  double min_area = 100.0;
  double eps_ratio = 0.002;
  std::int64_t orig_h = 0, orig_w = 0;  // clipping bounds of the vertices
};

// Outer boundaries of `mask` (0 / non-zero, CV_8U, same size as `prob`), area-filtered,
// simplified and scored, in findContours order. The sizes are checked by check_image_size.
std::vector<Polygon> decode_polygons(const cv::Mat& prob, const cv::Mat& mask, const PolygonParams& p);

// Working memory one thread reuses from class to class: the mask with its one-pixel frame that
// contour following needs, the contour storage and the fill window of the scores. Fresh
// buffers of an image's size cost more in page faults than the decoding itself.
class PolygonBuffers {
 public:
  PolygonBuffers();
  ~PolygonBuffers();
  PolygonBuffers(const PolygonBuffers&) = delete;
  PolygonBuffers& operator=(const PolygonBuffers&) = delete;
  struct Impl;
  std::unique_ptr<Impl> impl;
};
// The same for the pixels of `prob` above `thresh` (compared as threshold_mask compares):
// empty when no pixel is, like a mask without foreground.
std::vector<Polygon> decode_polygons(const cv::Mat& prob, double thresh, const PolygonParams& p, PolygonBuffers& buf);

// ---- keypoints -----------------------------------------------------------------------------

struct Keypoint {
  double score;  // probability at the peak
  std::int64_t x, y;
};

struct KeypointParams {
  double scale_x = 1.0, scale_y = 1.0;  // image pixels per grid unit
  double nms_sq = 64.0;                 // squared suppression distance in grid units
};

// One candidate per 8-connected blob of `mask` (its first most probable pixel in row-major
// order), sorted by score (stable, blob label order on ties) and greedily suppressed against the
// accepted points. Throws ZeroDivision when a scale is 0 and a distance has to be measured.
std::vector<Keypoint> decode_keypoints(const cv::Mat& prob, const cv::Mat& mask, const KeypointParams& p);
// The same with the strict threshold applied while scanning (no mask is made for float32 maps).
std::vector<Keypoint> decode_keypoints(const cv::Mat& prob, double thresh, const KeypointParams& p);

// ---- binary images, 64 pixels per word -------------------------------------------------------

// Bit i of word j of a row is column 64 j + i; bits past the last column are always 0. The
// polyline decoder keeps its masks and skeletons in this form: an eighth of the bytes of a
// CV_8U mask, and the thinning and tracing work on whole words.
struct BitImage {
  int rows = 0, cols = 0;
  std::size_t wpr = 0;  // words per row
  std::vector<std::uint64_t> w;

  BitImage() = default;
  BitImage(int r, int c) : rows(r), cols(c), wpr((static_cast<std::size_t>(c) + 63) / 64), w(wpr * r, 0) {}
  std::uint64_t* row(int r) { return w.data() + static_cast<std::size_t>(r) * wpr; }
  const std::uint64_t* row(int r) const { return w.data() + static_cast<std::size_t>(r) * wpr; }
  bool at(std::int64_t r, std::int64_t c) const {
    return (row(static_cast<int>(r))[static_cast<std::size_t>(c) >> 6] >> (c & 63)) & 1;
  }
};

// The pixels of a CV_8UC1 mask that are >= min_on.
BitImage pack_mask(const cv::Mat& mask, std::uint8_t min_on);
// The pixels of `prob` above `thresh`, compared as threshold_mask compares them.
BitImage threshold_bits(const cv::Mat& prob, double thresh, std::size_t* count = nullptr);
// A CV_8U image holding `on` where a bit is set, 0 elsewhere.
cv::Mat unpack_bits(const BitImage& bits, std::uint8_t on);

// ---- skeleton and tracing -----------------------------------------------------------------

// Zhang-Suen thinning of a CV_8UC1 mask (foreground >= 128) into a 0/255 skeleton: exactly the
// result of OpenCV's ximgproc thinning, computed along the shrinking boundary.
cv::Mat thin_zhang_suen(const cv::Mat& mask);
// The same thinning in place on packed pixels.
void thin_zhang_suen(BitImage& img);
// OpenCV's own ximgproc thinning (THINNING_ZHANGSUEN).
cv::Mat thin_ximgproc(const cv::Mat& mask);
// True when OpenCV's contributed thinning was compiled in.
bool have_ximgproc();

struct Offset {
  std::int64_t dy, dx;
};
// The 3x3 block around a pixel in row-major order, centre left out.
std::vector<Offset> default_neighbor_offsets();

// Traced chains stored end to end: chain i is points[starts[i] .. starts[i + 1]).
struct Chains {
  std::vector<cv::Point> points;
  std::vector<std::size_t> starts{0};

  std::size_t size() const { return starts.size() - 1; }
  std::span<const cv::Point> operator[](std::size_t i) const {
    return {points.data() + starts[i], starts[i + 1] - starts[i]};
  }
};

// Walks the 8-connected skeleton (`skel` CV_8U, skeleton where > 0) into chains: endpoint walks
// in row-major order of their start, then leftover walks; every chain stops on the first junction
// (degree >= 3) it steps onto. Chains shorter than `min_len` are walked but not returned.
Chains trace_polylines(const cv::Mat& skel, double min_len, const std::vector<Offset>& offsets);
Chains trace_polylines(const BitImage& skel, double min_len, const std::vector<Offset>& offsets);

// ---- stitching ----------------------------------------------------------------------------

// What stitching needs of one chain: its length, its two end pixels and the reference pixels of
// the end tangents.
struct ChainEnds {
  std::size_t n = 0;
  cv::Point2d head, tail, head_ref, tail_ref;
};
// Reference pixel indices of a chain of n pixels for span k: (head_ref, tail_ref).
std::pair<std::size_t, std::size_t> tangent_ref_indices(std::size_t n, std::int64_t k);
// Outward unit tangent at an end from its reference pixel, (0, 0) for a chain under 2 pixels
// or a zero-length span.
cv::Point2d endpoint_tangent(std::size_t n, cv::Point2d end, cv::Point2d ref);

// One stitched path: the chains in order, each taken reversed or not.
struct PathPiece {
  std::size_t chain;
  bool reversed;
};
using Path = std::vector<PathPiece>;

// How stitching finds the pairs of ends within the gap. Both give the same joins: `grid` lists
// every pair of ends in neighbouring cells and sorts them all; `raster` looks ends up by pixel,
// in each end's turn cone only, and takes the pairs lazily in sorted order, so a dense skeleton
// (millions of ends, hundreds within reach of each) costs a few probes per end. `raster` needs
// whole-pixel ends, one per pixel, and a small gap; `automatic` takes it when those hold and
// the ends are dense, and the grid otherwise (a forced `raster` falls back to the grid too).
// When the pairs in neighbouring cells would be too many to hold (a huge gap), the grid keeps
// a few candidates per end at a time and lists more as they are refused, as `bounded` always
// does: the same joins again, in memory proportional to the ends.
enum class StitchSearch { automatic, grid, raster, bounded };

// Joins chain ends at most `gap_bridge` apart whose turns at both ends stay within the gate
// cos_gate (= cos of the turn limit): best aligned first, each end once, never a loop. Assumes
// gap_bridge > 0 and at least two chains (the caller handles the pass-through cases). Throws
// std::invalid_argument for a NaN gap (Python fails converting the cell key to an integer), an
// infinite one, and a chain end or tangent reference that is not finite.
// The chains are taken by value and freed once their ends are read: move them in when they are
// not needed after.
std::vector<Path> stitch_chains(std::vector<ChainEnds> chains, double gap_bridge, double cos_gate,
                                StitchSearch search = StitchSearch::automatic);
// ChainEnds of every traced chain for tangent span k.
std::vector<ChainEnds> chain_ends(const Chains& chains, std::int64_t k);

// ---- simplification and polylines ------------------------------------------------------------

// Douglas-Peucker of an open pixel path (OpenCV approxPolyDP); paths under 3 points are returned
// as they are.
std::vector<cv::Point> simplify_chain(std::span<const cv::Point> chain, double epsilon);

struct Polyline {
  std::vector<cv::Point> points;  // simplified vertices, not clipped
  double score = 0.0;             // NumPy mean of the map at the clipped vertices
};

struct PolylineParams {
  double gap_bridge = 16.0;
  double cos_gate = 0.8191520442889918;
  std::int64_t tangent_k = 5;
  double min_chain_len = 5.0;
  double dp_epsilon = 1.5;
  std::int64_t orig_h = 0, orig_w = 0;
  std::vector<Offset> offsets = default_neighbor_offsets();
};

// Everything after thinning: trace (min_len 0), stitch, drop paths under min_chain_len pixels,
// simplify and score.
std::vector<Polyline> decode_polylines_from_skeleton(const cv::Mat& prob, const cv::Mat& skel,
                                                     const PolylineParams& p);
std::vector<Polyline> decode_polylines_from_skeleton(const cv::Mat& prob, const BitImage& skel,
                                                     const PolylineParams& p);
// The whole decoder on a packed foreground mask: Zhang-Suen thinning, then as above.
std::vector<Polyline> decode_polylines(const cv::Mat& prob, BitImage mask, const PolylineParams& p);

// Stitched paths as pixel lists (the chains concatenated as `paths` says).
std::vector<cv::Point> assemble_path(const Chains& chains, const Path& path);

}  // namespace quorel::decode
