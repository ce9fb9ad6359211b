// Keypoint decoding: one peak per 8-connected blob, then greedy per-class suppression on the
// network's input grid.
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

#include "core/decode/decode.hpp"

namespace quorel::decode {

namespace {

struct Peak {
  bool seen = false;
  double value = 0.0;
  int x = 0, y = 0;
};

// The first maximum of each blob in row-major order (NumPy argmax: the first NaN wins). One scan
// of the label image finds every blob's peak: restricted to one blob's pixels, the image's
// row-major order is the order of that blob's bounding window.
template <typename T>
void find_peaks(const cv::Mat& prob, const cv::Mat& labels, std::vector<Peak>& peaks) {
  for (int r = 0; r < labels.rows; ++r) {
    const int* l = labels.ptr<int>(r);
    const T* p = prob.ptr<T>(r);
    for (int c = 0; c < labels.cols; ++c) {
      const int id = l[c];
      if (id == 0) continue;
      Peak& pk = peaks[static_cast<std::size_t>(id)];
      const double v = static_cast<double>(p[c]);
      if (!pk.seen || (!std::isnan(pk.value) && (v > pk.value || std::isnan(v)))) {
        pk.seen = true;
        pk.value = v;
        pk.x = c;
        pk.y = r;
      }
    }
  }
}

}  // namespace

std::vector<Keypoint> decode_keypoints(const cv::Mat& prob, const cv::Mat& mask, const KeypointParams& p) {
  cv::Mat labels, stats, centroids;
  const int n_comp = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
  std::vector<Peak> peaks(static_cast<std::size_t>(std::max(n_comp, 1)));
  if (prob.depth() == CV_64F)
    find_peaks<double>(prob, labels, peaks);
  else
    find_peaks<float>(prob, labels, peaks);

  std::vector<Keypoint> cands;
  cands.reserve(peaks.size());
  for (int id = 1; id < n_comp; ++id) {
    const Peak& pk = peaks[static_cast<std::size_t>(id)];
    if (pk.seen) cands.push_back({pk.value, pk.x, pk.y});
  }
  std::stable_sort(cands.begin(), cands.end(), [](const Keypoint& a, const Keypoint& b) { return a.score > b.score; });

  std::vector<Keypoint> kept;
  for (const Keypoint& c : cands) {
    bool close = false;
    for (const Keypoint& k : kept) {
      if (p.scale_x == 0.0 || p.scale_y == 0.0) throw ZeroDivision();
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

}  // namespace quorel::decode
