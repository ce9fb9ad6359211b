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

// At least one / two / three of the lanes set, counted over the inputs fed in.
struct Count3 {
  std::uint64_t one = 0, two = 0, three = 0;
  void add(std::uint64_t x) {
    three |= two & x;
    two |= one & x;
    one |= x;
  }
};

// The eight neighbour planes of word j of row r, p2 .. p9 (above, then clockwise); rows and
// words outside the image read as background.
struct Neighbours {
  std::uint64_t q[8];
  Neighbours(const BitImage& b, int r, std::size_t j) {
    const std::size_t last = b.wpr - 1;
    auto word = [&](int rr, std::size_t jj) -> std::uint64_t { return rr < 0 || rr >= b.rows ? 0 : b.row(rr)[jj]; };
    auto right = [&](int rr) { return (word(rr, j) >> 1) | (j < last ? word(rr, j + 1) << 63 : 0); };
    auto left = [&](int rr) { return (word(rr, j) << 1) | (j > 0 ? word(rr, j - 1) >> 63 : 0); };
    q[0] = word(r - 1, j);
    q[1] = right(r - 1);
    q[2] = right(r);
    q[3] = right(r + 1);
    q[4] = word(r + 1, j);
    q[5] = left(r + 1);
    q[6] = left(r);
    q[7] = left(r - 1);
  }
};

// The Zhang-Suen deletion test of sub-iteration `iter` for the 64 pixels of word j of row r,
// all lanes at once: the pixel is set, exactly one 0 -> 1 step around its neighbours
// p2 .. p9, 2 to 6 of them set, and the two products of the sub-iteration are 0.
std::uint64_t deletions(const BitImage& b, int r, std::size_t j, int iter) {
  const std::uint64_t P = b.row(r)[j];
  if (!P) return 0;
  const Neighbours n(b, r, j);
  const std::uint64_t* q = n.q;
  Count3 steps, set, clear;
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

BitImage pack_mask(const cv::Mat& mask, std::uint8_t min_on) {
  CV_CheckTypeEQ(mask.type(), CV_8UC1, "");
  BitImage b(mask.rows, mask.cols);
  for (int r = 0; r < mask.rows; ++r) {
    const std::uint8_t* p = mask.ptr<std::uint8_t>(r);
    std::uint64_t* out = b.row(r);
    int c = 0;
#if defined(__SSE2__)
    // Unsigned v >= m is max(v, m) == v.
    const __m128i m = _mm_set1_epi8(static_cast<char>(min_on));
    for (; c + 16 <= mask.cols; c += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + c));
      const auto bits = static_cast<std::uint64_t>(
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, m), v))));
      out[c >> 6] |= bits << (c & 63);
    }
#endif
    for (; c < mask.cols; ++c)
      if (p[c] >= min_on) out[c >> 6] |= std::uint64_t{1} << (c & 63);
  }
  return b;
}

cv::Mat unpack_bits(const BitImage& b, std::uint8_t on) {
  cv::Mat out = cv::Mat::zeros(b.rows, b.cols, CV_8U);
  for (int r = 0; r < b.rows; ++r) {
    const std::uint64_t* in = b.row(r);
    std::uint8_t* p = out.ptr<std::uint8_t>(r);
    for (std::size_t j = 0; j < b.wpr; ++j)
      for (std::uint64_t v = in[j]; v; v &= v - 1) p[j * 64 + static_cast<std::size_t>(__builtin_ctzll(v))] = on;
  }
  return out;
}

// The same sub-iterations as OpenCV's ximgproc Zhang-Suen thinning (all deletions of a
// sub-iteration decided on the image as it was before it; image-border pixels never deleted;
// foreground = value/255 rounding to 1, i.e. >= 128; stop after a pass of both sub-iterations
// deletes nothing), on 64 pixels per machine word. Each sub-iteration re-examines only the
// words whose neighbourhood changed since that sub-iteration last examined them: an unchanged
// neighbourhood gives the same answer, so the work follows the shrinking boundary.
cv::Mat thin_zhang_suen(const cv::Mat& mask) {
  CV_CheckTypeEQ(mask.type(), CV_8UC1, "");
  BitImage img = pack_mask(mask, 128);
  thin_zhang_suen(img);
  return unpack_bits(img, 255);
}

void thin_zhang_suen(BitImage& img) {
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
}

std::vector<Offset> default_neighbor_offsets() {
  return {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 1}, {1, -1}, {1, 0}, {1, 1}};
}

Chains trace_polylines(const cv::Mat& skel, double min_len, const std::vector<Offset>& offsets) {
  CV_Assert(skel.dims == 2 && skel.type() == CV_8UC1);
  return trace_polylines(pack_mask(skel, 1), min_len, offsets);
}

Chains trace_polylines(const BitImage& skel, double min_len, const std::vector<Offset>& offsets) {
  const int H = skel.rows, W = skel.cols;
  const std::size_t wpr = skel.wpr;
  Chains out;
  // Degrees come from the whole skeleton, once: `ends` holds the pixels of degree 1 and
  // `junction` those of degree 3 or more (neighbours outside the image count as background).
  BitImage ends(H, W), junction(H, W), visited(H, W);
  bool any = false;
  for (int r = 0; r < H; ++r)
    for (std::size_t j = 0; j < wpr; ++j) {
      const std::uint64_t s = skel.row(r)[j];
      if (!s) continue;
      any = true;
      const Neighbours n(skel, r, j);
      Count3 deg;
      for (std::uint64_t q : n.q) deg.add(q);
      ends.row(r)[j] = s & deg.one & ~deg.two;
      junction.row(r)[j] = s & deg.three;
    }
  if (!any) return out;

  auto walk = [&](std::int64_t cy, std::int64_t cx) {
    const std::size_t begin = out.points.size();
    out.points.emplace_back(static_cast<int>(cx), static_cast<int>(cy));
    visited.row(static_cast<int>(cy))[static_cast<std::size_t>(cx) >> 6] |= std::uint64_t{1} << (cx & 63);
    for (;;) {
      bool found = false;
      std::int64_t ny = 0, nx = 0;
      for (const Offset& o : offsets) {
        ny = cy + o.dy;
        nx = cx + o.dx;
        if (ny < 0 || ny >= H || nx < 0 || nx >= W) continue;
        if (!skel.at(ny, nx) || visited.at(ny, nx)) continue;
        found = true;
        break;
      }
      if (!found) break;
      visited.row(static_cast<int>(ny))[static_cast<std::size_t>(nx) >> 6] |= std::uint64_t{1} << (nx & 63);
      out.points.emplace_back(static_cast<int>(nx), static_cast<int>(ny));
      if (junction.at(ny, nx)) break;  // a junction ends the chain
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
  for (int r = 0; r < H; ++r)
    for (std::size_t j = 0; j < wpr; ++j)
      for (std::uint64_t e = ends.row(r)[j]; e; e &= e - 1) {
        const int b = __builtin_ctzll(e);
        if (!((visited.row(r)[j] >> b) & 1)) walk(r, static_cast<std::int64_t>(j * 64 + b));
      }
  for (int r = 0; r < H; ++r)
    for (std::size_t j = 0; j < wpr; ++j)
      for (std::uint64_t left; (left = skel.row(r)[j] & ~visited.row(r)[j]) != 0;)
        walk(r, static_cast<std::int64_t>(j * 64 + static_cast<std::size_t>(__builtin_ctzll(left))));
  return out;
}

}  // namespace quorel::decode
