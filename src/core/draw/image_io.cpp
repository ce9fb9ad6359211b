#include "core/draw/image_io.hpp"

#include <sys/stat.h>

#include <opencv2/imgcodecs.hpp>

#include "core/fs/files.hpp"

namespace quorel::draw {

namespace {

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

cv::Mat read_image(const std::string& path) {
  // Only regular files are handed to the reader: it would merely warn about anything else.
  if (!is_regular_file(path)) return {};
  // The codecs assert on what they refuse to decode (a header claiming more pixels than the
  // reader's limit, say): such a file is unreadable like any other, not an error of the caller.
  try {
    cv::Mat img = cv::imread(path, cv::IMREAD_COLOR);
    if (!img.empty()) return img;
  } catch (const cv::Exception&) {
  }
  std::vector<std::uint8_t> bytes;
  try {
    bytes = quorel::fs::read_file(path);
  } catch (const std::exception&) {
    return {};
  }
  if (bytes.empty()) return {};
  try {
    return cv::imdecode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8U, bytes.data()), cv::IMREAD_COLOR);
  } catch (const cv::Exception&) {
    return {};
  }
}

bool write_image(const std::string& path, const cv::Mat& img) {
  try {
    return cv::imwrite(path, img);
  } catch (const cv::Exception&) {
    return false;
  }
}

}  // namespace quorel::draw
