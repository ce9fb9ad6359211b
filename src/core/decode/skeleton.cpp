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
#if defined(__SSE2__)
#include <emmintrin.h>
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

// A binary image, 64 pixels per word: bit i of word j of a row is column 64 j + i. Bits past
// the last column are always 0.
struct BitRows {
  int rows = 0, cols = 0;
  std::size_t wpr = 0;  // words per row
  std::vector<std::uint64_t> w;

  std::uint64_t* row(int r) { return w.data() + static_cast<std::size_t>(r) * wpr; }
  const std::uint64_t* row(int r) const { return w.data() + static_cast<std::size_t>(r) * wpr; }
};

// Bits of the pixels >= 128 (OpenCV's thinning reads value / 255 rounded).
BitRows pack_foreground(const cv::Mat& mask) {
  BitRows b;
  b.rows = mask.rows;
  b.cols = mask.cols;
  b.wpr = (static_cast<std::size_t>(mask.cols) + 63) / 64;
  b.w.assign(b.wpr * static_cast<std::size_t>(mask.rows), 0);
  for (int r = 0; r < mask.rows; ++r) {
    const std::uint8_t* p = mask.ptr<std::uint8_t>(r);
    std::uint64_t* out = b.row(r);
    int c = 0;
#if defined(__SSE2__)
    for (; c + 16 <= mask.cols; c += 16) {
      const auto bits = static_cast<std::uint64_t>(static_cast<unsigned>(
          _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + c)))));
      out[c >> 6] |= bits << (c & 63);
    }
#endif
    for (; c < mask.cols; ++c)
      if (p[c] >= 128) out[c >> 6] |= std::uint64_t{1} << (c & 63);
  }
  return b;
}

cv::Mat unpack(const BitRows& b, std::uint8_t on) {
  cv::Mat out = cv::Mat::zeros(b.rows, b.cols, CV_8U);
  for (int r = 0; r < b.rows; ++r) {
    const std::uint64_t* in = b.row(r);
    std::uint8_t* p = out.ptr<std::uint8_t>(r);
    for (std::size_t j = 0; j < b.wpr; ++j)
      for (std::uint64_t v = in[j]; v; v &= v - 1) p[j * 64 + static_cast<std::size_t>(__builtin_ctzll(v))] = on;
  }
  return out;
}

// At least one / at least two of the lanes set, counted over the inputs fed in.
struct Count2 {
  std::uint64_t one = 0, two = 0;
  void add(std::uint64_t x) {
    two |= one & x;
    one |= x;
  }
};

// The Zhang-Suen deletion test of sub-iteration `iter` for the 64 pixels of word j of row r,
// all lanes at once: the pixel is set, exactly one 0 -> 1 step around its neighbours
// p2 .. p9 (above, then clockwise), 2 to 6 of them set, and the two products of the
// sub-iteration are 0.
std::uint64_t deletions(const BitRows& b, int r, std::size_t j, int iter) {
  const std::uint64_t* up = b.row(r - 1);
  const std::uint64_t* mid = b.row(r);
  const std::uint64_t* dn = b.row(r + 1);
  const std::size_t last = b.wpr - 1;
  const std::uint64_t P = mid[j];
  if (!P) return 0;
  auto right = [&](const std::uint64_t* row) { return (row[j] >> 1) | (j < last ? row[j + 1] << 63 : 0); };
  auto left = [&](const std::uint64_t* row) { return (row[j] << 1) | (j > 0 ? row[j - 1] >> 63 : 0); };
  const std::uint64_t q[8] = {up[j], right(up), right(mid), right(dn), dn[j], left(dn), left(mid), left(up)};
  Count2 steps, set, clear;
  for (int k = 0; k < 8; ++k) {
    steps.add(~q[k] & q[(k + 1) & 7]);
    set.add(q[k]);
    clear.add(~q[k]);
  }
  const std::uint64_t p2 = q[0], p4 = q[2], p6 = q[4], p8 = q[6];
  const std::uint64_t m1 = iter == 0 ? (p2 & p4 & p6) : (p2 & p4 & p8);
  const std::uint64_t m2 = iter == 0 ? (p4 & p6 & p8) : (p2 & p6 & p8);
  std::uint64_t del = P & steps.one & ~steps.two & set.two & clear.two & ~m1 & ~m2;
  // Columns 0 and cols - 1 are never deleted.
  if (j == 0) del &= ~std::uint64_t{1};
  const int lastcol = b.cols - 1;
  if (static_cast<std::size_t>(lastcol >> 6) == j) del &= ~(std::uint64_t{1} << (lastcol & 63));
  return del;
}

}  // namespace

// The same sub-iterations as OpenCV's ximgproc Zhang-Suen thinning (all deletions of a
// sub-iteration decided on the image as it was before it; image-border pixels never deleted;
// foreground = value/255 rounding to 1, i.e. >= 128; stop after a pass of both sub-iterations
// deletes nothing), on 64 pixels per machine word. Each sub-iteration re-examines only the
// words whose neighbourhood changed since that sub-iteration last examined them: an unchanged
// neighbourhood gives the same answer, so the work follows the shrinking boundary.
cv::Mat thin_zhang_suen(const cv::Mat& mask) {
  CV_CheckTypeEQ(mask.type(), CV_8UC1, "");
  BitRows img = pack_foreground(mask);
  const int H = img.rows, W = img.cols;
  if (H >= 3 && W >= 3) {
    const std::size_t wpr = img.wpr;
    std::vector<std::uint8_t> dirty(static_cast<std::size_t>(H) * wpr, 0);  // bit k: sub-iteration k
    std::vector<std::uint32_t> pending[2], work;
    struct Del {
      std::uint32_t word;
      std::uint64_t bits;
    };
    std::vector<Del> dels;
    for (int r = 1; r < H - 1; ++r)
      for (std::size_t j = 0; j < wpr; ++j)
        if (img.row(r)[j]) {
          const auto k = static_cast<std::uint32_t>(static_cast<std::size_t>(r) * wpr + j);
          dirty[k] = 3;
          pending[0].push_back(k);
          pending[1].push_back(k);
        }
    auto mark = [&](std::size_t r, std::size_t j) {
      if (r < 1 || r >= static_cast<std::size_t>(H - 1) || j >= wpr) return;
      const auto k = static_cast<std::uint32_t>(r * wpr + j);
      std::uint8_t& d = dirty[k];
      if (!(d & 1)) pending[0].push_back(k);
      if (!(d & 2)) pending[1].push_back(k);
      d = 3;
    };
    for (;;) {
      std::size_t deleted = 0;
      for (int iter = 0; iter < 2; ++iter) {
        work.swap(pending[iter]);
        pending[iter].clear();
        dels.clear();
        const auto bit = static_cast<std::uint8_t>(1u << iter);
        for (std::uint32_t k : work) {
          dirty[k] &= static_cast<std::uint8_t>(~bit);
          const int r = static_cast<int>(k / wpr);
          const std::size_t j = k % wpr;
          if (const std::uint64_t d = deletions(img, r, j, iter)) dels.push_back({k, d});
        }
        work.clear();
        for (const Del& d : dels) img.w[d.word] &= ~d.bits;
        for (const Del& d : dels) {
          const std::size_t r = d.word / wpr, j = d.word % wpr;
          const bool lo = d.bits & 1, hi = d.bits >> 63;
          for (std::size_t rr = r - 1; rr <= r + 1; ++rr) {
            if (lo && j > 0) mark(rr, j - 1);
            mark(rr, j);
            if (hi) mark(rr, j + 1);
          }
          deleted += static_cast<std::size_t>(__builtin_popcountll(d.bits));
        }
      }
      if (deleted == 0) break;
    }
  }
  return unpack(img, 255);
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
