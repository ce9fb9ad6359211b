// The in-memory dataset every reader produces: one ImageRecord per image with its boxes,
// outlines, lines, points and whole-image tags, plus the per-reason tally of what a reader
// passed over. Plain data; the binding turns it into the Python mappings.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

namespace quorel::datasets {

struct Box {
  std::string label;
  double xtl = 0, ytl = 0, xbr = 0, ybr = 0;
};

struct Shape {
  std::string label;
  std::vector<std::pair<double, double>> points;
};

struct Point {
  std::string label;
  double x = 0, y = 0;
};

struct Tag {
  std::string label;
};

struct ImageRecord {
  std::string id;
  std::string name;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<Box> bboxes;
  std::vector<Shape> polygons;
  std::vector<Shape> polylines;
  std::vector<Point> keypoints;
  std::vector<Tag> tags;
};

// Reason text -> count. std::map keeps byte order, which for UTF-8 is code-point order.
using SkipTally = std::map<std::string, std::int64_t>;

struct LoadResult {
  std::vector<ImageRecord> images;
  std::vector<std::string> labels;  // sorted, distinct
  SkipTally skipped;
};

// Image size lookup used by the readers: (width, height), or nothing when the file cannot be
// opened or sized.
using SizeProbe = std::function<std::optional<std::pair<std::int64_t, std::int64_t>>(const std::string&)>;

// Sorted distinct labels of every entry of every record.
std::vector<std::string> collect_labels(const std::vector<ImageRecord>& images);

// A file's content is not valid UTF-8 (the binding raises UnicodeDecodeError).
struct Utf8Error : std::runtime_error {
  Utf8Error(std::string path_, std::string bytes_, std::size_t start_, std::string reason_)
      : std::runtime_error("'utf-8' codec can't decode bytes in " + path_),
        path(std::move(path_)), bytes(std::move(bytes_)), start(start_), reason(std::move(reason_)) {}
  std::string path;
  std::string bytes;  // a short window around the fault
  std::size_t start;  // offset of the bad byte inside `bytes`
  std::string reason;
};

// Returns the offset of the first invalid UTF-8 sequence, or npos; `reason` says why.
std::size_t find_invalid_utf8(std::string_view text, std::string* reason = nullptr);
// Throws Utf8Error when `text` (the content of `path`) is not valid UTF-8.
void check_utf8(std::string_view text, const std::string& path);

}  // namespace quorel::datasets
