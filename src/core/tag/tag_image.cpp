// Pixel-exact counterparts of Pillow's resize and ImageEnhance on RGB images, so the tag
// dataset gives the tensors the torchvision pipeline would give for the same random draws.
#include <algorithm>
#include <cmath>

#include <opencv2/imgcodecs.hpp>

#include "core/tag/tag_image.hpp"

namespace quorel::tag {

// The encoded bytes are decoded in OpenCV's BGR order and then copied into a second matrix with
// the channels swapped. An empty matrix stands for every failure, so callers test empty() and need
// no exception handling.
cv::Mat decode_rgb(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  // A header over the caller's bytes, not a copy, so `bytes` must stay alive until imdecode
  // returns. The const_cast only satisfies the constructor's void* parameter; the decoder reads
  // the buffer.
  cv::Mat buf(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<std::uint8_t*>(bytes.data()));
  cv::Mat bgr;
  try {
    bgr = cv::imdecode(buf, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
  } catch (const cv::Exception&) {
    return {};
  }
  if (bgr.empty() || bgr.type() != CV_8UC3) return {};
  cv::Mat rgb(bgr.rows, bgr.cols, CV_8UC3);
  for (int y = 0; y < bgr.rows; ++y) {
    const std::uint8_t* s = bgr.ptr<std::uint8_t>(y);
    std::uint8_t* d = rgb.ptr<std::uint8_t>(y);
    for (int x = 0; x < bgr.cols; ++x, s += 3, d += 3) {
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
    }
  }
  return rgb;
}

namespace {

// 22 fractional bits: a sample of 255 times a weight of 1.0 (1 << 22) stays just below 2^30, so
// the weighted sum, its rounding half and the sign fit in 32 bits.
constexpr int kPrecisionBits = 32 - 8 - 2;

// The filter weights of one axis. Output index i owns the `ksize` slots from k[i * ksize]; only
// the first `count` of them are used, the rest stay zero.
struct Coeffs {
  int ksize = 0;
  std::vector<int> bounds;  // (first source index, count) per output index
  std::vector<std::int32_t> k;
};

double triangle(double x) {
  if (x < 0.0) x = -x;
  return x < 1.0 ? 1.0 - x : 0.0;
}

// Shrinking 4 pixels to 2 gives scale 2 and support 2, hence ksize 5. Output 0 has its centre at
// 1.0 and reads sources 0 to 2 with raw weights 0.75, 0.75 and 0.25, which become 3/7, 3/7 and 1/7
// after division by their sum.
Coeffs precompute(int in_size, int out_size) {
  const double scale = static_cast<double>(in_size) / out_size;
  // When enlarging, the triangle keeps its width of one source pixel to each side, which is plain
  // interpolation; only shrinking widens it, so that every source pixel still contributes.
  const double filterscale = scale < 1.0 ? 1.0 : scale;
  const double support = 1.0 * filterscale;
  Coeffs c;
  c.ksize = static_cast<int>(std::ceil(support)) * 2 + 1;
  c.bounds.resize(static_cast<size_t>(out_size) * 2);
  c.k.assign(static_cast<size_t>(out_size) * c.ksize, 0);
  std::vector<double> w(static_cast<size_t>(c.ksize));
  for (int xx = 0; xx < out_size; ++xx) {
    const double center = (xx + 0.5) * scale;
    const double ss = 1.0 / filterscale;
    int xmin = static_cast<int>(center - support + 0.5);
    if (xmin < 0) xmin = 0;
    int xmax = static_cast<int>(center + support + 0.5);
    if (xmax > in_size) xmax = in_size;
    // From here on xmax is a count of source pixels, no longer an end index.
    xmax -= xmin;
    double ww = 0.0;
    for (int x = 0; x < xmax; ++x) {
      w[x] = triangle((x + xmin - center + 0.5) * ss);
      ww += w[x];
    }
    for (int x = 0; x < xmax; ++x) {
      // Dividing by the sum makes the weights add up to one, also at the borders where the window
      // is cut off, so a flat area keeps its value.
      const double v = ww != 0.0 ? w[x] / ww : w[x];
      // The cast truncates towards zero, so half a unit is added in the direction of the sign to
      // round to nearest.
      c.k[static_cast<size_t>(xx) * c.ksize + x] =
          static_cast<std::int32_t>(v < 0 ? -0.5 + v * (1 << kPrecisionBits) : 0.5 + v * (1 << kPrecisionBits));
    }
    c.bounds[xx * 2] = xmin;
    c.bounds[xx * 2 + 1] = xmax;
  }
  return c;
}

// `v` already includes the rounding half that both passes start their sums with, so the shift
// alone finishes the rounding.
inline std::uint8_t clip8(std::int32_t v) {
  v >>= kPrecisionBits;
  return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

}  // namespace

namespace {

// Row 0 of the result comes from source row `first_row`; the caller must shift any vertical bounds
// by the same amount.
cv::Mat horizontal_pass(const cv::Mat& src, int first_row, int rows, const Coeffs& ch, int out_w) {
  cv::Mat dst(rows, out_w, CV_8UC3);
  for (int yy = 0; yy < rows; ++yy) {
    const std::uint8_t* in = src.ptr<std::uint8_t>(yy + first_row);
    std::uint8_t* out = dst.ptr<std::uint8_t>(yy);
    for (int xx = 0; xx < out_w; ++xx) {
      const int xmin = ch.bounds[xx * 2], xmax = ch.bounds[xx * 2 + 1];
      const std::int32_t* k = ch.k.data() + static_cast<size_t>(xx) * ch.ksize;
      std::int32_t s0 = 1 << (kPrecisionBits - 1), s1 = s0, s2 = s0;
      const std::uint8_t* p = in + xmin * 3;
      for (int x = 0; x < xmax; ++x, p += 3) {
        s0 += p[0] * k[x];
        s1 += p[1] * k[x];
        s2 += p[2] * k[x];
      }
      out[xx * 3] = clip8(s0);
      out[xx * 3 + 1] = clip8(s1);
      out[xx * 3 + 2] = clip8(s2);
    }
  }
  return dst;
}

// Adds up whole source rows instead of walking down columns, which keeps memory access sequential.
// One weight applies to a complete row, so the three channels need no separate handling.
cv::Mat vertical_pass(const cv::Mat& src, const Coeffs& cv_, int out_h) {
  cv::Mat dst(out_h, src.cols, CV_8UC3);
  const int row_len = src.cols * 3;
  std::vector<std::int32_t> acc(static_cast<size_t>(row_len));
  for (int yy = 0; yy < out_h; ++yy) {
    const int ymin = cv_.bounds[yy * 2], ymax = cv_.bounds[yy * 2 + 1];
    const std::int32_t* k = cv_.k.data() + static_cast<size_t>(yy) * cv_.ksize;
    std::fill(acc.begin(), acc.end(), 1 << (kPrecisionBits - 1));
    for (int y = 0; y < ymax; ++y) {
      const std::uint8_t* in = src.ptr<std::uint8_t>(y + ymin);
      const std::int32_t w = k[y];
      for (int i = 0; i < row_len; ++i) acc[i] += in[i] * w;
    }
    std::uint8_t* out = dst.ptr<std::uint8_t>(yy);
    for (int i = 0; i < row_len; ++i) out[i] = clip8(acc[i]);
  }
  return dst;
}

}  // namespace

cv::Mat resize_bilinear(const cv::Mat& rgb, int out_w, int out_h) {
  const int in_w = rgb.cols, in_h = rgb.rows;
  if (in_w == out_w && in_h == out_h) return rgb.clone();
  const bool horizontal = out_w != in_w, vertical = out_h != in_h;
  Coeffs ch = precompute(in_w, out_w), cv_ = precompute(in_h, out_h);
  // Pillow runs the vertical pass first when the height shrinks by more than twice as many
  // pixels as the width, so the horizontal pass has fewer rows to work on.
  const bool horizontal_first = !((in_h - out_h) > 0 && (in_h - out_h) > (in_w - out_w) * 2);
  // Going from 100 x 400 (width x height) to 50 x 100 removes 300 rows and 50 columns; 300 > 100,
  // so the vertical pass comes first. Each pass rounds to 8 bits, so the order can change pixel
  // values.
  if (!horizontal_first) {
    cv::Mat tmp = vertical ? vertical_pass(rgb, cv_, out_h) : rgb;
    return horizontal ? horizontal_pass(tmp, 0, tmp.rows, ch, out_w) : tmp;
  }
  // Reached only when the width is unchanged and the height grows, since a shrinking height with
  // equal width has taken the branch above.
  if (!horizontal) return vertical_pass(rgb, cv_, out_h);
  // Only the source rows the vertical pass reads go through the horizontal one.
  const int y_first = cv_.bounds[0];
  // The last output row's first source index plus its count, that is, one past the last source row
  // needed.
  const int y_last = cv_.bounds[out_h * 2 - 2] + cv_.bounds[out_h * 2 - 1];
  // The intermediate image starts at source row y_first, so the vertical bounds must be made
  // relative to it. With an unchanged height the bounds span all rows and nothing is cut.
  for (int i = 0; i < out_h; ++i) cv_.bounds[i * 2] -= y_first;
  cv::Mat tmp = horizontal_pass(rgb, y_first, y_last - y_first, ch, out_w);
  return vertical ? vertical_pass(tmp, cv_, out_h) : tmp;
}

namespace {

// Pillow's RGB to L conversion: ITU-R 601-2 luma in 16-bit fixed point.
inline std::uint8_t luma(const std::uint8_t* p) {
  // The three weights add up to 65536, so white stays 255; 0x8000 is the rounding half.
  return static_cast<std::uint8_t>((p[0] * 19595 + p[1] * 38470 + p[2] * 7471 + 0x8000) >> 16);
}

// Image.blend(degenerate, image, alpha) for one value: single precision, truncated, clipped
// only when alpha leaves [0, 1].
inline std::uint8_t blend(int deg, int v, float alpha) {
  // Alpha 0 gives `deg`, 1 gives `v`, and larger values push away from `deg`: deg 0, v 200 and
  // alpha 1.5 give 300, clipped to 255.
  const float t = static_cast<float>(deg) + alpha * static_cast<float>(v - deg);
  if (alpha >= 0.0f && alpha <= 1.0f) return static_cast<std::uint8_t>(t);
  if (t <= 0.0f) return 0;
  if (t >= 255.0f) return 255;
  return static_cast<std::uint8_t>(t);
}

// The blend of every (degenerate, value) pair of one adjustment, looked up per pixel.
struct BlendTable {
  std::uint8_t v[256];
  BlendTable(int deg, float alpha) {
    for (int x = 0; x < 256; ++x) v[x] = blend(deg, x, alpha);
  }
};

}  // namespace

void apply(cv::Mat& rgb, const Step& step) {
  const float alpha = static_cast<float>(step.factor);
  const int rows = rgb.rows, cols = rgb.cols;
  switch (step.op) {
    case Op::Flip:
      for (int y = 0; y < rows; ++y) {
        std::uint8_t* p = rgb.ptr<std::uint8_t>(y);
        // The indexes meet in the middle; with an odd width the centre column stays where it is.
        for (int a = 0, b = cols - 1; a < b; ++a, --b)
          for (int c = 0; c < 3; ++c) std::swap(p[a * 3 + c], p[b * 3 + c]);
      }
      return;
    case Op::Brightness:
    case Op::Contrast: {
      int deg = 0;
      if (step.op == Op::Contrast) {
        // 64 bits, because 32 would overflow from about 16.8 million white pixels on.
        std::uint64_t sum = 0;
        for (int y = 0; y < rows; ++y) {
          const std::uint8_t* p = rgb.ptr<std::uint8_t>(y);
          for (int x = 0; x < cols; ++x) sum += luma(p + x * 3);
        }
        const double n = static_cast<double>(rows) * cols;
        // The mean is rounded to a whole grey level before it is used, and an image without pixels
        // gets 0 instead of a division by zero.
        deg = n > 0 ? static_cast<int>(static_cast<double>(sum) / n + 0.5) : 0;
      }
      const BlendTable t(deg, alpha);
      for (int y = 0; y < rows; ++y) {
        std::uint8_t* p = rgb.ptr<std::uint8_t>(y);
        for (int i = 0; i < cols * 3; ++i) p[i] = t.v[p[i]];
      }
      return;
    }
    case Op::Saturation: {
      // One table per grey level: 64 KiB, filled once per image.
      std::vector<std::uint8_t> table(256 * 256);
      for (int g = 0; g < 256; ++g)
        for (int x = 0; x < 256; ++x) table[g * 256 + x] = blend(g, x, alpha);
      for (int y = 0; y < rows; ++y) {
        std::uint8_t* p = rgb.ptr<std::uint8_t>(y);
        for (int x = 0; x < cols; ++x) {
          std::uint8_t* q = p + x * 3;
          // The grey level must be taken before the pixel's channels are overwritten, as all three
          // blend towards the same original value.
          const std::uint8_t* row = table.data() + luma(q) * 256;
          q[0] = row[q[0]];
          q[1] = row[q[1]];
          q[2] = row[q[2]];
        }
      }
      return;
    }
  }
}

void to_chw(const cv::Mat& rgb, const float mean[3], const float std_[3], float* out) {
  // A sample has only 256 possible values, so the normalisation is computed once per value and
  // channel and then looked up.
  float lut[3][256];
  for (int c = 0; c < 3; ++c)
    for (int v = 0; v < 256; ++v) lut[c][v] = (static_cast<float>(v) / 255.0f - mean[c]) / std_[c];
  const size_t plane = static_cast<size_t>(rgb.rows) * rgb.cols;
  for (int c = 0; c < 3; ++c) {
    const float* t = lut[c];
    // The planes lie one after another without gaps, so `out` must have room for 3 * rows * cols
    // floats.
    float* dst = out + c * plane;
    for (int y = 0; y < rgb.rows; ++y) {
      const std::uint8_t* p = rgb.ptr<std::uint8_t>(y) + c;
      for (int x = 0; x < rgb.cols; ++x) *dst++ = t[p[x * 3]];
    }
  }
}

}  // namespace quorel::tag
