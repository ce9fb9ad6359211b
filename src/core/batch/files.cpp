/*
 * Compares folders, writes encoded images and draws labelled polylines. The two file functions
 * report failure through their return value: false for a failed comparison, a message for a failed
 * write. Drawing changes the caller's image directly, with the legend painted last, over any lines
 * beneath it.
 */
#include <filesystem>
#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/batch/batch.hpp"
#include "core/draw/draw.hpp"
#include "core/fs/files.hpp"

namespace quorel::batch {

namespace stdfs = std::filesystem;

bool same_folder(const std::string& a, const std::string& b) {
  std::error_code ec;
  // An empty path stands for the current folder. A path that cannot be resolved sets ec, which
  // counts as not the same.
  const bool same = stdfs::equivalent(a.empty() ? "." : a, b.empty() ? "." : b, ec);
  return !ec && same;
}

std::string write_image_atomic(const std::string& path, const cv::Mat& img) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a folder: "out.d/img" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return "no image format for a file name without an extension";
  std::vector<uchar> buf;
  try {
    // Encoding finishes in memory before the file is touched, so a failure here leaves an existing
    // file as it was.
    if (!cv::imencode(path.substr(dot), img, buf)) return "the image could not be encoded";
  } catch (const cv::Exception& e) {
    return e.what();
  }
  try {
    quorel::fs::AtomicFile f(path);
    f.write(std::span<const std::uint8_t>(buf.data(), buf.size()));
    f.commit();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

void draw_chains_with_legend(cv::Mat& img, const std::vector<std::string>& classes,
                             const std::vector<ClassChains>& per_class) {
  const auto& palette = quorel::draw::palette();
  auto color_of = [&](const std::string& name) {
    // Searching from the end lets the last duplicate win: in {a, b, a}, a takes entry 2.
    for (size_t k = classes.size(); k-- > 0;)
      if (classes[k] == name) {
        const auto& c = palette[k % 12];
        return cv::Scalar(c[0], c[1], c[2]);
      }
    return cv::Scalar(200, 200, 200);
  };
  for (const ClassChains& cc : per_class) {
    const cv::Scalar color = color_of(cc.name);
    for (const Chain& ch : cc.chains) {
      // A chain of one point gets no disc either.
      if (ch.size() < 2) continue;
      const cv::Point* pts = ch.data();
      const int n = static_cast<int>(ch.size());
      cv::polylines(img, &pts, &n, 1, false, color, 2, cv::LINE_AA);
      for (const cv::Point& p : ch) cv::circle(img, p, 3, color, -1);
    }
  }
  // Three classes need 24 * 3 + 20 = 92 rows, so an image 92 rows high gets no legend and one of
  // 93 does.
  const int legend_h = 24 * static_cast<int>(classes.size()) + 20;
  if (img.rows <= legend_h) return;
  cv::rectangle(img, cv::Point(0, 0), cv::Point(240, legend_h), cv::Scalar(30, 30, 30), -1);
  int y = 22;
  for (size_t k = 0; k < classes.size(); ++k) {
    cv::rectangle(img, cv::Point(10, y - 12), cv::Point(30, y + 2), color_of(classes[k]), -1);
    cv::putText(img, classes[k], cv::Point(40, y), cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(240, 240, 240), 1,
                cv::LINE_AA);
    y += 24;
  }
}

}  // namespace quorel::batch
