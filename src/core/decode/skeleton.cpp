// Skeleton thinning (OpenCV's contributed Zhang-Suen thinning) and chain tracing.
#include <opencv2/imgproc.hpp>
#if __has_include(<opencv2/ximgproc.hpp>)
#include <opencv2/ximgproc.hpp>
#define QUOREL_HAVE_XIMGPROC 1
#else
#define QUOREL_HAVE_XIMGPROC 0
#endif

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
  cv::Mat img(H, W, CV_8U);
  for (int r = 0; r < H; ++r) {
    const std::uint8_t* s = mask.ptr<std::uint8_t>(r);
    std::uint8_t* d = img.ptr<std::uint8_t>(r);
    for (int c = 0; c < W; ++c) d[c] = s[c] >= 128;
  }
  if (H >= 3 && W >= 3) {
    std::uint8_t* base = img.data;
    const std::ptrdiff_t st = static_cast<std::ptrdiff_t>(img.step[0]);
    const std::ptrdiff_t nb[8] = {-st, -st + 1, 1, st + 1, st, st - 1, -1, -st - 1};  // p2 .. p9
    std::vector<std::uint8_t> dirty(static_cast<std::size_t>(H) * img.step[0], 0);
    std::vector<std::int64_t> pending[2], work, dels;
    auto interior = [&](std::ptrdiff_t off) {
      const std::ptrdiff_t r = off / st, c = off % st;
      return r >= 1 && r < H - 1 && c >= 1 && c < W - 1;
    };
    for (int r = 1; r < H - 1; ++r) {
      const std::uint8_t* row = base + r * st;
      for (int c = 1; c < W - 1; ++c) {
        if (!row[c]) continue;
        if (row[c - st] && row[c + 1] && row[c + st] && row[c - 1]) continue;  // no 4-background: never deletable yet
        const std::int64_t off = r * st + c;
        dirty[static_cast<std::size_t>(off)] = 3;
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
          dirty[static_cast<std::size_t>(off)] &= static_cast<std::uint8_t>(~bit);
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
            std::uint8_t& d = dirty[static_cast<std::size_t>(q)];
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
  // Padded copy with a zero border: neighbour counts need no bounds tests (the constant border
  // of the degree filter).
  const int PW = W + 2;
  std::vector<std::uint8_t> on(static_cast<std::size_t>(H + 2) * PW, 0);
  std::size_t total = 0;
  for (int r = 0; r < H; ++r) {
    const std::uint8_t* s = skel_in.ptr<std::uint8_t>(r);
    std::uint8_t* d = on.data() + static_cast<std::size_t>(r + 1) * PW + 1;
    for (int c = 0; c < W; ++c) {
      d[c] = s[c] > 0;
      total += d[c];
    }
  }
  if (total == 0) return out;

  // Skeleton pixels in row-major order with their degree.
  std::vector<std::int32_t> pix_r, pix_c;
  std::vector<std::uint8_t> pix_deg;
  pix_r.reserve(total);
  pix_c.reserve(total);
  pix_deg.reserve(total);
  // Per-pixel degree (0 off the skeleton) and visited flags on the padded grid.
  std::vector<std::uint8_t> degree(on.size(), 0), visited(on.size(), 0);
  for (int r = 0; r < H; ++r) {
    const std::uint8_t* row = on.data() + static_cast<std::size_t>(r + 1) * PW + 1;
    for (int c = 0; c < W; ++c) {
      if (!row[c]) continue;
      const std::uint8_t* up = row - PW;
      const std::uint8_t* dn = row + PW;
      const int deg = up[c - 1] + up[c] + up[c + 1] + row[c - 1] + row[c + 1] + dn[c - 1] + dn[c] + dn[c + 1];
      degree[static_cast<std::size_t>(r + 1) * PW + c + 1] = static_cast<std::uint8_t>(deg);
      pix_r.push_back(r);
      pix_c.push_back(c);
      pix_deg.push_back(static_cast<std::uint8_t>(deg));
    }
  }

  auto idx = [PW](std::int64_t y, std::int64_t x) { return static_cast<std::size_t>((y + 1) * PW + x + 1); };
  auto walk = [&](std::int64_t sy, std::int64_t sx) {
    const std::size_t begin = out.points.size();
    out.points.emplace_back(static_cast<int>(sx), static_cast<int>(sy));
    visited[idx(sy, sx)] = 1;
    std::int64_t cy = sy, cx = sx;
    for (;;) {
      bool found = false;
      std::int64_t ny = 0, nx = 0;
      for (const Offset& o : offsets) {
        ny = cy + o.dy;
        nx = cx + o.dx;
        if (ny < 0 || ny >= H || nx < 0 || nx >= W) continue;
        const std::size_t k = idx(ny, nx);
        if (!on[k] || visited[k]) continue;
        found = true;
        break;
      }
      if (!found) break;
      const std::size_t k = idx(ny, nx);
      visited[k] = 1;
      out.points.emplace_back(static_cast<int>(nx), static_cast<int>(ny));
      if (degree[k] >= 3) break;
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
  for (std::size_t i = 0; i < pix_r.size(); ++i)
    if (pix_deg[i] == 1 && !visited[idx(pix_r[i], pix_c[i])]) walk(pix_r[i], pix_c[i]);
  for (std::size_t i = 0; i < pix_r.size(); ++i)
    if (!visited[idx(pix_r[i], pix_c[i])]) walk(pix_r[i], pix_c[i]);
  return out;
}

}  // namespace quorel::decode
