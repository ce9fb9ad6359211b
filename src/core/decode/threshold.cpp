// Strict thresholds and NumPy-exact means of probability samples.
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <bit>
#include <limits>
#include <string>

#include "core/decode/decode.hpp"

namespace quorel::decode {

namespace {

// NumPy's pairwise summation (numpy/_core/src/umath/loops_utils.h.src), same association order.
template <typename T>
T pairwise(const T* a, std::size_t n, std::ptrdiff_t s) {
  // Up to 128 items are summed by one loop; longer runs are split in two, which keeps rounding
  // error low. The cut-offs and the grouping decide the last bits of the result, so changing
  // either changes the means.
  constexpr std::size_t kBlock = 128;
  if (n < 8) {
    T res = 0;
    for (std::size_t i = 0; i < n; ++i) res += a[static_cast<std::ptrdiff_t>(i) * s];
    return res;
  }
  if (n <= kBlock) {
    T r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j * s];
    std::size_t i = 8;
    // Eight running sums take whole groups of eight and the rest is added singly after they are
    // combined. With n = 21 the bound is 16, so items 16 to 20 are the tail.
    for (; i < n - (n % 8); i += 8)
      for (std::size_t j = 0; j < 8; ++j) r[j] += a[static_cast<std::ptrdiff_t>(i + j) * s];
    T res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[static_cast<std::ptrdiff_t>(i) * s];
    return res;
  }
  // The left part is rounded down to a multiple of 8, so it never leaves a tail. For n = 200, half
  // is 100, n2 becomes 96 and the right part gets 104.
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise(a, n2, s) + pairwise(a + static_cast<std::ptrdiff_t>(n2) * s, n - n2, s);
}

template <typename T>
double mean_of(std::span<const T> v) {
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  const T sum = pairwise(v.data(), v.size(), 1);
  // NumPy divides the sum by the item count (an intp) in double, then casts back.
  return static_cast<double>(static_cast<T>(static_cast<double>(sum) / static_cast<double>(v.size())));
}

// Negative indices count from the end: size 5 accepts -5 to 4, and -1 gives 4. The check runs in
// 64 bits, before sample() narrows the result to int; size 0 rejects every index.
std::int64_t wrap_index(std::int64_t i, int size, int axis) {
  if (i < -static_cast<std::int64_t>(size) || i >= size)
    throw IndexOutOfRange("index " + std::to_string(i) + " is out of bounds for axis " + std::to_string(axis) +
                          " with size " + std::to_string(size));
  return i < 0 ? i + size : i;
}

}  // namespace

namespace {

// Set bits of a 16-bit mask, without a library call on CPUs lacking POPCNT.
std::size_t popcount16(unsigned v) {
  // Bits are summed in pairs, then in nibbles, then in bytes. 0xFFFF goes to 0xAAAA, 0x4444,
  // 0x0808 and finally 16, which is why the last mask keeps five bits.
  v = v - ((v >> 1) & 0x5555u);
  v = (v & 0x3333u) + ((v >> 2) & 0x3333u);
  v = (v + (v >> 4)) & 0x0F0Fu;
  return (v + (v >> 8)) & 0x1Fu;
}

// One pass: strict compare, write fg / 0, count. Four floats per SSE compare, sixteen per store.
std::size_t threshold_row(const float* p, std::uint8_t* m, int n, float t, std::uint8_t fg) {
  std::size_t count = 0;
  int c = 0;
#if defined(__SSE2__)
  const __m128 tv = _mm_set1_ps(t);
  const __m128i fgv = _mm_set1_epi8(static_cast<char>(fg));
  // Only full groups of 16 are handled here, so no load or store passes column n. The loads are
  // unaligned because a row may start at any address.
  for (; c + 16 <= n; c += 16) {
    const __m128i a = _mm_castps_si128(_mm_cmpgt_ps(_mm_loadu_ps(p + c), tv));
    const __m128i b = _mm_castps_si128(_mm_cmpgt_ps(_mm_loadu_ps(p + c + 4), tv));
    const __m128i d = _mm_castps_si128(_mm_cmpgt_ps(_mm_loadu_ps(p + c + 8), tv));
    const __m128i e = _mm_castps_si128(_mm_cmpgt_ps(_mm_loadu_ps(p + c + 12), tv));
    // Signed saturation keeps -1 as -1 and 0 as 0 while narrowing, and the order is kept, so byte
    // k belongs to p[c + k].
    const __m128i on = _mm_packs_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(d, e));  // 0xFF / 0x00
    _mm_storeu_si128(reinterpret_cast<__m128i*>(m + c), _mm_and_si128(on, fgv));
    // Counted from the comparison, not from the stored bytes, so the count holds even when fg is
    // 0.
    count += popcount16(static_cast<unsigned>(_mm_movemask_epi8(on)));
  }
#endif
  // Takes the last columns, or the whole row without SSE2. A NaN sample compares false here as in
  // the vector loop and becomes 0.
  for (; c < n; ++c) {
    const bool on = p[c] > t;
    m[c] = on ? fg : 0;
    count += on;
  }
  return count;
}

std::size_t threshold_row(const double* p, std::uint8_t* m, int n, double t, std::uint8_t fg) {
  std::size_t count = 0;
  for (int c = 0; c < n; ++c) {
    const bool on = p[c] > t;
    m[c] = on ? fg : 0;
    count += on;
  }
  return count;
}

}  // namespace

// The mask is passed by value, but a Mat copy shares its pixels, so the writes reach the caller's
// buffer. It must already have the size of prob.
void threshold_into(const cv::Mat& prob, double thresh, std::uint8_t fg, cv::Mat mask, std::size_t* count) {
  CV_Assert(prob.dims == 2 && prob.channels() == 1);
  if (prob.depth() != CV_32F && prob.depth() != CV_64F)
    CV_Error(cv::Error::StsUnsupportedFormat, "probability maps must be float32 or float64");
  CV_Assert(mask.type() == CV_8UC1 && mask.size() == prob.size());
  std::size_t n = 0;
  // A float32 map is compared with the threshold rounded to float32 once, as NumPy compares an
  // array with a Python number in the array's own precision.
  const float tf = static_cast<float>(thresh);
  for (int r = 0; r < prob.rows; ++r) {
    if (prob.depth() == CV_32F)
      n += threshold_row(prob.ptr<float>(r), mask.ptr<std::uint8_t>(r), prob.cols, tf, fg);
    else
      n += threshold_row(prob.ptr<double>(r), mask.ptr<std::uint8_t>(r), prob.cols, thresh, fg);
  }
  if (count != nullptr) *count = n;
}

cv::Mat threshold_mask(const cv::Mat& prob, double thresh, std::uint8_t fg, std::size_t* count) {
  // Checked before the mask is allocated, because rows and cols are -1 for a Mat of more than two
  // dimensions.
  CV_Assert(prob.dims == 2 && prob.channels() == 1);
  cv::Mat mask(prob.rows, prob.cols, CV_8U);
  threshold_into(prob, thresh, fg, mask, count);
  return mask;
}

// Packs one bit per pixel, column c going to bit c & 63 of word c >> 6. Bits are only ORed in, so
// the rows must start out zeroed.
BitImage threshold_bits(const cv::Mat& prob, double thresh, std::size_t* count) {
  CV_Assert(prob.dims == 2 && prob.channels() == 1);
  if (prob.depth() != CV_32F && prob.depth() != CV_64F)
    CV_Error(cv::Error::StsUnsupportedFormat, "probability maps must be float32 or float64");
  BitImage b(prob.rows, prob.cols);
  std::size_t n = 0;
  const float tf = static_cast<float>(thresh);
  for (int r = 0; r < prob.rows; ++r) {
    std::uint64_t* out = b.row(r);
    int c = 0;
    if (prob.depth() == CV_32F) {
      const float* p = prob.ptr<float>(r);
#if defined(__SSE2__)
      const __m128 tv = _mm_set1_ps(tf);
      for (; c + 4 <= prob.cols; c += 4) {
        const auto bits = static_cast<std::uint64_t>(_mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(p + c), tv)));
        // c is a multiple of 4, so four bits never straddle two words: c = 60 fills bits 60 to 63
        // and c = 64 starts the next word.
        out[c >> 6] |= bits << (c & 63);
      }
#endif
      for (; c < prob.cols; ++c)
        if (p[c] > tf) out[c >> 6] |= std::uint64_t{1} << (c & 63);
    } else {
      const double* p = prob.ptr<double>(r);
      for (; c < prob.cols; ++c)
        if (p[c] > thresh) out[c >> 6] |= std::uint64_t{1} << (c & 63);
    }
    if (count != nullptr)
      for (std::size_t j = 0; j < b.wpr; ++j) n += static_cast<std::size_t>(std::popcount(out[j]));
  }
  if (count != nullptr) *count = n;
  return b;
}

// The stride counts elements, not bytes, and the sum is accumulated in the element type.
float pairwise_sum(const float* a, std::size_t n, std::ptrdiff_t stride) { return pairwise(a, n, stride); }
double pairwise_sum(const double* a, std::size_t n, std::ptrdiff_t stride) { return pairwise(a, n, stride); }
double numpy_mean(std::span<const float> values) { return mean_of(values); }
double numpy_mean(std::span<const double> values) { return mean_of(values); }

// The row is checked first, so its error is the one reported when both indices are out of range.
// Depths other than CV_32F are read as double.
double sample(const cv::Mat& prob, std::int64_t row, std::int64_t col) {
  const std::int64_t r = wrap_index(row, prob.rows, 0);
  const std::int64_t c = wrap_index(col, prob.cols, 1);
  if (prob.depth() == CV_32F) return prob.at<float>(static_cast<int>(r), static_cast<int>(c));
  return prob.at<double>(static_cast<int>(r), static_cast<int>(c));
}

// Gathers the samples in list order, then averages them in the map's own precision. Repeated
// points count each time, negative coordinates wrap, and an empty list gives NaN.
double mean_at(const cv::Mat& prob, std::span<const cv::Point> points_xy) {
  if (prob.depth() == CV_32F) {
    std::vector<float> v;
    v.reserve(points_xy.size());
    for (const cv::Point& p : points_xy) v.push_back(static_cast<float>(sample(prob, p.y, p.x)));
    return numpy_mean(std::span<const float>(v));
  }
  std::vector<double> v;
  v.reserve(points_xy.size());
  for (const cv::Point& p : points_xy) v.push_back(sample(prob, p.y, p.x));
  return numpy_mean(std::span<const double>(v));
}

void check_image_size(std::int64_t orig_h, std::int64_t orig_w) {
  if (orig_h < 1 || orig_w < 1)
    throw std::invalid_argument("orig_h and orig_w must be at least 1, got orig_h=" + std::to_string(orig_h) +
                                ", orig_w=" + std::to_string(orig_w));
}

}  // namespace quorel::decode
