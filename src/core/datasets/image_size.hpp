// Image sizes from file headers, without decoding pixels: the (width, height) that Pillow's
// Image.open(...).size reports for JPEG, PNG, GIF, BMP, WebP and TIFF files. Other formats
// are reported as unknown so the caller can ask Pillow itself.
#pragma once

#include <cstdint>
#include <string>

namespace quorel::datasets {

struct ImageSize {
  enum Status { ok, unknown_format, unreadable } status = unreadable;
  std::int64_t width = 0, height = 0;
};

// `max_pixels`: Pillow's decompression-bomb limit (Image.MAX_IMAGE_PIXELS); an image of more
// than twice as many pixels is refused as Pillow refuses it. 0 disables the check.
ImageSize read_image_size(const std::string& path, std::int64_t max_pixels = 89478485);

}  // namespace quorel::datasets
