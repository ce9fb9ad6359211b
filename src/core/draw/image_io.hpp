// Reading input images and writing annotated ones, with OpenCV's codecs.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace quorel::draw {

// Decodes an image file as 8-bit BGR: OpenCV's file reader first, then, for a regular file it
// could not open, the file's bytes decoded in memory. An empty Mat when neither works (a read
// error of the fallback included, and a file the codecs refuse to decode, such as one whose header
// claims more pixels than OpenCV's limit).
cv::Mat read_image(const std::string& path);

// Writes `img` with OpenCV's writer, the format chosen by the file extension, default settings.
// False when the writer reports failure or throws.
bool write_image(const std::string& path, const cv::Mat& img);

}  // namespace quorel::draw
