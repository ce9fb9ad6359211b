#include <unistd.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "core/draw/image_io.hpp"
#include "core/raster/raster.hpp"

namespace quorel::raster {

namespace {

// The process that loaded the library; a different pid later means we run in a forked child.
const pid_t g_load_pid = ::getpid();
pid_t g_single_threaded_pid = 0;

}  // namespace

void single_thread_after_fork() {
  const pid_t now = ::getpid();
  if (now == g_load_pid || now == g_single_threaded_pid) return;
  cv::setNumThreads(1);
  g_single_threaded_pid = now;
}

cv::Mat read_bgr(const std::string& path) { return quorel::draw::read_image(path); }

void stretch_to_rgb(const cv::Mat& bgr, int S, cv::Mat& rgb_out) {
  cv::Mat small;
  cv::resize(bgr, small, cv::Size(S, S), 0, 0, cv::INTER_AREA);
  cv::cvtColor(small, rgb_out, cv::COLOR_BGR2RGB);
}

void normalise_chw(const cv::Mat& rgb, const std::array<float, 3>& mean, const std::array<float, 3>& std_,
                   float* out) {
  // Every pixel value maps through the same float32 steps, so a table per channel gives
  // exactly the element-wise result.
  float lut[3][256];
  for (int c = 0; c < 3; ++c)
    for (int p = 0; p < 256; ++p) {
      const float scaled = static_cast<float>(p) / 255.0f;
      const float centred = scaled - mean[c];
      lut[c][p] = centred / std_[c];
    }
  const int H = rgb.rows, W = rgb.cols;
  const std::size_t plane = static_cast<std::size_t>(H) * W;
  float* r = out;
  float* g = out + plane;
  float* b = out + 2 * plane;
  for (int y = 0; y < H; ++y) {
    const std::uint8_t* row = rgb.ptr<std::uint8_t>(y);
    const std::size_t base = static_cast<std::size_t>(y) * W;
    for (int x = 0; x < W; ++x) {
      r[base + x] = lut[0][row[3 * x]];
      g[base + x] = lut[1][row[3 * x + 1]];
      b[base + x] = lut[2][row[3 * x + 2]];
    }
  }
}

void to_float(std::span<const std::uint8_t> in, float* out) {
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = static_cast<float>(in[i]);
}

}  // namespace quorel::raster
