// Keypoint decoding: one peak per 8-connected blob, then greedy per-class suppression on the
// network's input grid.
//
// Blobs are found from the runs of foreground pixels of each row, united with the overlapping
// (8-connected) runs of the row above: the work follows the foreground, which for keypoint maps is
// a few percent of the image, and no label image is written. Blobs are numbered in raster order of
// their first pixel, which fixes the order of candidates with equal scores.
#include <algorithm>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/decode/decode.hpp"

namespace quorel::decode {

namespace {

struct Peak {
  double value;
  int x, y;
};

// NumPy argmax order: greater wins, the first NaN beats everything, ties go to the earlier pixel
// in row-major order.
bool better(const Peak& a, const Peak& b) {
  const bool an = std::isnan(a.value), bn = std::isnan(b.value);
  const bool earlier = a.y < b.y || (a.y == b.y && a.x < b.x);
  if (an || bn) return an && (!bn || earlier);
  return a.value > b.value || (a.value == b.value && earlier);
}

struct Run {
  int c0, c1;  // [c0, c1)
  std::uint32_t label;
};

// Foreground of a mask row: non-zero bytes, background skipped eight at a time.
struct MaskRow {
  const std::uint8_t* m;
  int W;
  int skip(int c) const {
    while (c + 8 <= W) {
      std::uint64_t word;
      std::memcpy(&word, m + c, 8);
      if (word != 0) break;
      c += 8;
    }
    while (c < W && m[c] == 0) ++c;
    return c;
  }
  bool on(int c) const { return m[c] != 0; }
};

// Foreground of a float32 row straight from the map (p > t, strict), background skipped sixteen
// floats at a time: no mask is written or read.
struct FloatRow {
  const float* p;
  int W;
  float t;
  int skip(int c) const {
#if defined(__SSE2__)
    const __m128 tv = _mm_set1_ps(t);
    while (c + 16 <= W) {
      const __m128 a = _mm_cmpgt_ps(_mm_loadu_ps(p + c), tv), b = _mm_cmpgt_ps(_mm_loadu_ps(p + c + 4), tv);
      const __m128 d = _mm_cmpgt_ps(_mm_loadu_ps(p + c + 8), tv), e = _mm_cmpgt_ps(_mm_loadu_ps(p + c + 12), tv);
      if (_mm_movemask_ps(_mm_or_ps(_mm_or_ps(a, b), _mm_or_ps(d, e))) != 0) break;
      c += 16;
    }
#endif
    while (c < W && !(p[c] > t)) ++c;
    return c;
  }
  bool on(int c) const { return p[c] > t; }
};

template <typename T, typename RowOf>
std::vector<Peak> blob_peaks(const cv::Mat& prob, RowOf row_of) {
  std::vector<std::uint32_t> parent;
  std::vector<Peak> peak;
  auto find = [&parent](std::uint32_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  // The smaller (earlier) label stays the root, so a blob is named by its first run.
  auto unite = [&](std::uint32_t a, std::uint32_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return a;
    if (b < a) std::swap(a, b);
    parent[b] = a;
    if (better(peak[b], peak[a])) peak[a] = peak[b];
    return a;
  };
  std::vector<Run> prev, cur;
  const int W = prob.cols;
  for (int r = 0; r < prob.rows; ++r) {
    const auto fg = row_of(r);
    const T* p = prob.ptr<T>(r);
    cur.clear();
    std::size_t j = 0;  // first run of the row above that may still touch
    int c = 0;
    while (c < W) {
      c = fg.skip(c);
      if (c >= W) break;
      const int c0 = c;
      Peak best{static_cast<double>(p[c]), c, r};
      for (++c; c < W && fg.on(c); ++c) {
        const Peak here{static_cast<double>(p[c]), c, r};
        if (better(here, best)) best = here;
      }
      const int c1 = c;
      std::uint32_t label = UINT32_MAX;
      while (j < prev.size() && prev[j].c1 < c0) ++j;  // ends before column c0 - 1
      for (std::size_t k = j; k < prev.size() && prev[k].c0 <= c1; ++k)
        label = label == UINT32_MAX ? find(prev[k].label) : unite(label, prev[k].label);
      if (label == UINT32_MAX) {
        label = static_cast<std::uint32_t>(parent.size());
        parent.push_back(label);
        peak.push_back(best);
      } else if (better(best, peak[label])) {
        peak[label] = best;
      }
      cur.push_back({c0, c1, label});
    }
    prev.swap(cur);
  }
  std::vector<Peak> out;
  for (std::uint32_t l = 0; l < parent.size(); ++l)
    if (parent[l] == l) out.push_back(peak[l]);
  return out;
}

}  // namespace

namespace {

// Greedy suppression in score order: a candidate is kept unless some kept point lies within
// the distance. Only whether one does matters, so the kept points are looked up in a grid of
// cells at least the distance wide (in map pixels): any kept point close enough lies in the
// 3 x 3 cells around the candidate, and those are measured exactly as a scan of all kept points
// would measure them. Cells are also never smaller than the map's area per peak, so there are
// no more cells than peaks, and a cell holds at most its pixels' peaks: the work is linear in
// the peaks for any distance.
std::vector<Keypoint> suppress(const std::vector<Peak>& peaks, int rows, int cols, const KeypointParams& p) {
  std::vector<Keypoint> cands;
  cands.reserve(peaks.size());
  for (const Peak& pk : peaks) cands.push_back({pk.value, pk.x, pk.y});
  std::stable_sort(cands.begin(), cands.end(), [](const Keypoint& a, const Keypoint& b) { return a.score > b.score; });
  if (cands.size() < 2) return cands;
  // The first distance is measured for the second candidate.
  if (p.scale_x == 0.0 || p.scale_y == 0.0) throw ZeroDivision();
  auto close = [&](const Keypoint& c, const Keypoint& k) {
    const double dx = static_cast<double>(c.x - k.x) / p.scale_x;
    const double dy = static_cast<double>(c.y - k.y) / p.scale_y;
    return dx * dx + dy * dy < p.nms_sq;
  };
  // No squared distance (>= 0 or NaN) is below a limit that is not positive, nor any
  // distance at all with a NaN scale: everything is kept.
  if (!(p.nms_sq > 0.0) || std::isnan(p.scale_x) || std::isnan(p.scale_y)) return cands;

  // dx * dx + dy * dy < nms_sq needs |dx| < sqrt(nms_sq) (rounding can only raise the sum),
  // hence |x offset| < sqrt(nms_sq) |scale_x|; the margin covers the roundings of the divisions.
  const double reach = std::sqrt(p.nms_sq);
  const double spread = std::sqrt(static_cast<double>(rows) * cols / static_cast<double>(cands.size()));
  auto side = [&](double scale, int extent) {
    const double need = reach * std::abs(scale) * (1.0 + 1e-6) + 1.0;
    const double s = std::max(need, spread);
    return !(s < extent) ? std::max(extent, 1) : std::max(1, static_cast<int>(std::ceil(s)));
  };
  const int cw = side(p.scale_x, cols), ch = side(p.scale_y, rows);
  const int gw = (cols + cw - 1) / cw, gh = (rows + ch - 1) / ch;
  constexpr std::uint32_t kNone = UINT32_MAX;
  std::vector<std::uint32_t> head(static_cast<std::size_t>(gw) * gh, kNone), next;
  std::vector<Keypoint> kept;
  for (const Keypoint& c : cands) {
    const int gx = static_cast<int>(c.x / cw), gy = static_cast<int>(c.y / ch);
    bool near = false;
    for (int y = std::max(gy - 1, 0); !near && y <= std::min(gy + 1, gh - 1); ++y)
      for (int x = std::max(gx - 1, 0); !near && x <= std::min(gx + 1, gw - 1); ++x)
        for (std::uint32_t k = head[static_cast<std::size_t>(y) * gw + x]; k != kNone; k = next[k])
          if (close(c, kept[k])) {
            near = true;
            break;
          }
    if (near) continue;
    std::uint32_t& h = head[static_cast<std::size_t>(gy) * gw + gx];
    next.push_back(h);
    h = static_cast<std::uint32_t>(kept.size());
    kept.push_back(c);
  }
  return kept;
}

// What the decoders take: a single-channel float map, and a mask of its size in one byte a pixel.
void check_map(const cv::Mat& prob) {
  if (prob.dims != 2 || prob.channels() != 1 || (prob.depth() != CV_32F && prob.depth() != CV_64F))
    throw std::invalid_argument("a keypoint map must be a two-dimensional float32 or float64 array");
}

}  // namespace

std::vector<Keypoint> decode_keypoints(const cv::Mat& prob, const cv::Mat& mask, const KeypointParams& p) {
  check_map(prob);
  if (mask.dims != 2 || mask.type() != CV_8UC1 || mask.size() != prob.size())
    throw std::invalid_argument("a keypoint mask must be a uint8 array of the map's size");
  auto rows = [&](int r) { return MaskRow{mask.ptr<std::uint8_t>(r), mask.cols}; };
  return suppress(prob.depth() == CV_64F ? blob_peaks<double>(prob, rows) : blob_peaks<float>(prob, rows),
                  prob.rows, prob.cols, p);
}

std::vector<Keypoint> decode_keypoints(const cv::Mat& prob, double thresh, const KeypointParams& p) {
  check_map(prob);
  if (prob.depth() != CV_32F) return decode_keypoints(prob, threshold_mask(prob, thresh, 1), p);
  const float t = static_cast<float>(thresh);
  return suppress(blob_peaks<float>(prob, [&](int r) { return FloatRow{prob.ptr<float>(r), prob.cols, t}; }),
                  prob.rows, prob.cols, p);
}

}  // namespace quorel::decode
