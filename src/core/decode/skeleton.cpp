// Skeleton thinning (OpenCV's contributed Zhang-Suen thinning) and chain tracing.
#include <opencv2/imgproc.hpp>
#if __has_include(<opencv2/ximgproc.hpp>)
#include <opencv2/ximgproc.hpp>
#define QUOREL_HAVE_XIMGPROC 1
#else
#define QUOREL_HAVE_XIMGPROC 0
#endif

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/decode/decode.hpp"

namespace quorel::decode {

bool have_ximgproc() { return QUOREL_HAVE_XIMGPROC != 0; }

cv::Mat thin_ximgproc(const cv::Mat& mask) {
#if QUOREL_HAVE_XIMGPROC
  cv::Mat out;
  cv::ximgproc::thinning(mask, out, cv::ximgproc::THINNING_ZHANGSUEN);
  return out;
#else
  (void)mask;
  CV_Error(cv::Error::StsNotImplemented, "OpenCV was built without ximgproc");
#endif
}

namespace {

// Neighbour bits: p2 (above) = bit 0, then clockwise p3 .. p9 = bits 1 .. 7.
struct ThinningLut {
  std::uint8_t del[2][256];
  ThinningLut() {
    for (int code = 0; code < 256; ++code) {
      int p[10];
      for (int k = 0; k < 8; ++k) p[k + 2] = (code >> k) & 1;
      int A = 0;
      for (int k = 2; k <= 9; ++k) A += (p[k] == 0 && p[k == 9 ? 2 : k + 1] == 1);
      const int B = p[2] + p[3] + p[4] + p[5] + p[6] + p[7] + p[8] + p[9];
      for (int iter = 0; iter < 2; ++iter) {
        const int m1 = iter == 0 ? (p[2] * p[4] * p[6]) : (p[2] * p[4] * p[8]);
        const int m2 = iter == 0 ? (p[4] * p[6] * p[8]) : (p[2] * p[6] * p[8]);
        del[iter][code] = (A == 1 && B >= 2 && B <= 6 && m1 == 0 && m2 == 0) ? 1 : 0;
      }
    }
  }
};

}  // namespace

// The same sub-iterations as OpenCV's ximgproc Zhang-Suen thinning (all deletions of a
// sub-iteration decided on the image as it was before it; image-border pixels never deleted;
// foreground = value/255 rounding to 1, i.e. >= 128; stop after a pass of both sub-iterations
// deletes nothing), but each sub-iteration only re-examines pixels whose neighbourhood changed
// since that sub-iteration last examined them: a pixel with an unchanged neighbourhood gets the
// same answer. The work follows the shrinking boundary instead of rescanning the image.
cv::Mat thin_zhang_suen(const cv::Mat& mask) {
  CV_CheckTypeEQ(mask.type(), CV_8UC1, "");
  static const ThinningLut lut;
  const int H = mask.rows, W = mask.cols;
  cv::Mat img;
  cv::threshold(mask, img, 127, 1, cv::THRESH_BINARY);
  if (H >= 3 && W >= 3) {
    std::uint8_t* base = img.data;
    const std::ptrdiff_t st = static_cast<std::ptrdiff_t>(img.step[0]);
    const std::ptrdiff_t nb[8] = {-st, -st + 1, 1, st + 1, st, st - 1, -1, -st - 1};  // p2 .. p9
    // Calloc'd: pages away from the foreground are never touched.
    std::unique_ptr<std::uint8_t, decltype(&std::free)> dirty_mem(
        static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(H) * img.step[0], 1)), &std::free);
    if (!dirty_mem) throw std::bad_alloc();
    std::uint8_t* dirty = dirty_mem.get();
    std::vector<std::int64_t> pending[2], work, dels;
    auto interior = [&](std::ptrdiff_t off) {
      const std::ptrdiff_t r = off / st, c = off % st;
      return r >= 1 && r < H - 1 && c >= 1 && c < W - 1;
    };
    for (int r = 1; r < H - 1; ++r) {
      const std::uint8_t* row = base + r * st;
      for (int c = 1; c < W - 1; ++c) {
        if (c + 8 <= W - 1) {
          std::uint64_t word;
          std::memcpy(&word, row + c, 8);
          if (word == 0) {
            c += 7;
            continue;
          }
        }
        if (!row[c]) continue;
        if (row[c - st] && row[c + 1] && row[c + st] && row[c - 1]) continue;  // no 4-background: never deletable yet
        const std::int64_t off = r * st + c;
        dirty[off] = 3;
        pending[0].push_back(off);
        pending[1].push_back(off);
      }
    }
    for (;;) {
      std::size_t deleted = 0;
      for (int iter = 0; iter < 2; ++iter) {
        work.swap(pending[iter]);
        pending[iter].clear();
        dels.clear();
        const std::uint8_t bit = static_cast<std::uint8_t>(1u << iter);
        for (std::int64_t off : work) {
          dirty[off] &= static_cast<std::uint8_t>(~bit);
          const std::uint8_t* p = base + off;
          if (!*p) continue;
          int code = 0;
          for (int k = 0; k < 8; ++k) code |= p[nb[k]] << k;
          if (lut.del[iter][code]) dels.push_back(off);
        }
        work.clear();
        for (std::int64_t off : dels) base[off] = 0;
        for (std::int64_t off : dels)
          for (int k = 0; k < 8; ++k) {
            const std::int64_t q = off + nb[k];
            if (!base[q] || !interior(q)) continue;
            std::uint8_t& d = dirty[q];
            if (!(d & 1)) pending[0].push_back(q);
            if (!(d & 2)) pending[1].push_back(q);
            d = 3;
          }
        deleted += dels.size();
      }
      if (deleted == 0) break;
    }
  }
  img *= 255;
  return img;
}

std::vector<Offset> default_neighbor_offsets() {
  return {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 1}, {1, -1}, {1, 0}, {1, 1}};
}

Chains trace_polylines(const cv::Mat& skel_in, double min_len, const std::vector<Offset>& offsets) {
  CV_Assert(skel_in.dims == 2 && skel_in.type() == CV_8UC1);
  const int H = skel_in.rows, W = skel_in.cols;
  Chains out;
  // One padded byte per pixel: bit 0 skeleton, bit 1 visited, bits 2.. the degree. The zero border
  // is the constant border of the degree count.
  constexpr std::uint8_t kOn = 1, kVisited = 2;
  const std::size_t PW = static_cast<std::size_t>(W) + 2;
  std::vector<std::uint8_t> state((static_cast<std::size_t>(H) + 2) * PW, 0);
  for (int r = 0; r < H; ++r) {
    const std::uint8_t* s = skel_in.ptr<std::uint8_t>(r);
    std::uint8_t* d = state.data() + (static_cast<std::size_t>(r) + 1) * PW + 1;
    for (int c = 0; c < W; ++c) d[c] = s[c] != 0;
  }
  // Skeleton pixels in row-major order (padded offsets) with their degree.
  std::vector<std::size_t> pix;
  std::vector<std::uint8_t> pix_deg;
  for (int r = 0; r < H; ++r) {
    std::uint8_t* row = state.data() + (static_cast<std::size_t>(r) + 1) * PW + 1;
    const std::uint8_t* up = row - PW;
    const std::uint8_t* dn = row + PW;
    for (int c = 0; c < W; ++c) {
      if (c + 8 <= W) {
        std::uint64_t word;
        std::memcpy(&word, row + c, 8);
        if (word == 0) {
          c += 7;
          continue;
        }
      }
      if (!(row[c] & kOn)) continue;
      const int deg = (up[c - 1] & kOn) + (up[c] & kOn) + (up[c + 1] & kOn) + (row[c - 1] & kOn) + (row[c + 1] & kOn) +
                      (dn[c - 1] & kOn) + (dn[c] & kOn) + (dn[c + 1] & kOn);
      row[c] = static_cast<std::uint8_t>(kOn | (deg << 2));
      pix.push_back(static_cast<std::size_t>(row + c - state.data()));
      pix_deg.push_back(static_cast<std::uint8_t>(deg));
    }
  }
  if (pix.empty()) return out;

  std::uint8_t* st = state.data();
  auto walk = [&](std::size_t start) {
    const std::size_t begin = out.points.size();
    std::int64_t cy = static_cast<std::int64_t>(start / PW) - 1, cx = static_cast<std::int64_t>(start % PW) - 1;
    out.points.emplace_back(static_cast<int>(cx), static_cast<int>(cy));
    st[start] |= kVisited;
    for (;;) {
      bool found = false;
      std::int64_t ny = 0, nx = 0;
      std::size_t k = 0;
      for (const Offset& o : offsets) {
        ny = cy + o.dy;
        nx = cx + o.dx;
        if (ny < 0 || ny >= H || nx < 0 || nx >= W) continue;
        k = static_cast<std::size_t>(ny + 1) * PW + static_cast<std::size_t>(nx + 1);
        if ((st[k] & (kOn | kVisited)) != kOn) continue;
        found = true;
        break;
      }
      if (!found) break;
      st[k] |= kVisited;
      out.points.emplace_back(static_cast<int>(nx), static_cast<int>(ny));
      if ((st[k] >> 2) >= 3) break;  // a junction ends the chain
      cy = ny;
      cx = nx;
    }
    const std::size_t len = out.points.size() - begin;
    if (static_cast<double>(len) >= min_len)
      out.starts.push_back(out.points.size());
    else
      out.points.resize(begin);
  };

  // Endpoint pass, then the leftover pass over what no walk took (rings, isolated pixels,
  // junction remnants); both in row-major order of their start pixels.
  for (std::size_t i = 0; i < pix.size(); ++i)
    if (pix_deg[i] == 1 && !(st[pix[i]] & kVisited)) walk(pix[i]);
  for (std::size_t i = 0; i < pix.size(); ++i)
    if (!(st[pix[i]] & kVisited)) walk(pix[i]);
  return out;
}

}  // namespace quorel::decode
