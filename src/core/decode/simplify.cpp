// Douglas-Peucker simplification of open paths and the polyline decoder after thinning.
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

#include "core/decode/decode.hpp"

namespace quorel::decode {

std::vector<cv::Point> simplify_chain(std::span<const cv::Point> chain, double epsilon) {
  if (chain.size() < 3) return {chain.begin(), chain.end()};
  std::vector<cv::Point> out;
  // Passing false treats the curve as open, so the last pixel is not joined back to the first.
  cv::approxPolyDP(std::vector<cv::Point>(chain.begin(), chain.end()), out, epsilon, false);
  return out;
}

namespace {

// The upper bound is applied last and in 64 bits; with orig_w = 640, hi is 639, so -3 becomes 0
// and 700 becomes 639.
int clip(int v, std::int64_t hi) {
  std::int64_t r = std::max<std::int64_t>(v, 0);
  r = std::min<std::int64_t>(r, hi);
  return static_cast<int>(r);
}

}  // namespace

std::vector<Polyline> decode_polylines_from_skeleton(const cv::Mat& prob, const cv::Mat& skel,
                                                     const PolylineParams& p) {
  CV_Assert(skel.dims == 2 && skel.type() == CV_8UC1);
  return decode_polylines_from_skeleton(prob, pack_mask(skel, 1), p);
}

std::vector<Polyline> decode_polylines(const cv::Mat& prob, BitImage mask, const PolylineParams& p) {
  thin_zhang_suen(mask);
  return decode_polylines_from_skeleton(prob, mask, p);
}

std::vector<Polyline> decode_polylines_from_skeleton(const cv::Mat& prob, const BitImage& skel,
                                                     const PolylineParams& p) {
  check_image_size(p.orig_h, p.orig_w);
  // Length is not filtered here, because short fragments may still join: two 3-pixel chains
  // stitched together count 6 and pass a minimum of 5, while each alone would be dropped.
  const Chains raw = trace_polylines(skel, 0.0, p.offsets);
  std::vector<Path> paths;
  // NaN > 0.0 is false, so NaN is tested separately to reach stitch_chains, which throws for it;
  // with fewer than two chains it passes unnoticed.
  const bool stitch = p.gap_bridge > 0.0 || std::isnan(p.gap_bridge);
  if (stitch && raw.size() >= 2) {
    paths = stitch_chains(chain_ends(raw, p.tangent_k), p.gap_bridge, p.cos_gate);
  } else {
    paths.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) paths.push_back(Path{{i, false}});
  }
  std::vector<Polyline> out;
  std::vector<cv::Point> clipped;
  for (const Path& path : paths) {
    std::size_t len = 0;
    for (const PathPiece& piece : path) len += raw[piece.chain].size();
    if (static_cast<double>(len) < p.min_chain_len) continue;
    Polyline line;
    if (path.size() == 1 && !path[0].reversed)
      line.points = simplify_chain(raw[path[0].chain], p.dp_epsilon);
    else
      line.points = simplify_chain(assemble_path(raw, path), p.dp_epsilon);
    // A one-pixel chain gets this far when min_chain_len is 1 or less.
    if (line.points.size() < 2) continue;
    clipped.clear();
    // Only the score uses clipped vertices; those that clip to the same pixel each count in the
    // mean.
    for (const cv::Point& v : line.points) clipped.emplace_back(clip(v.x, p.orig_w - 1), clip(v.y, p.orig_h - 1));
    line.score = mean_at(prob, clipped);
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace quorel::decode
