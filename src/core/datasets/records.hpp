// The in-memory dataset every reader produces: one ImageRecord per image with its boxes,
// outlines, lines, points and whole-image tags, plus the per-reason tally of what a reader
// passed over. Plain data; the binding turns it into the Python mappings.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "core/common/utf8.hpp"

namespace quorel::datasets {

// A label's text, shared by the entries that carry the same one: a reader that gives one name
// to many entries (a COCO category's to its annotations) holds the text once, so memory follows
// the file's size, not the number of entries times the name's.
class Label {
 public:
  Label() = default;
  Label(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  Label(const char* text) : Label(std::string(text)) {}
  const std::string& str() const { return text_ ? *text_ : empty(); }
  operator const std::string&() const { return str(); }
  // Whether other entries hold the same text.
  bool shared() const { return text_.use_count() > 1; }
  friend bool operator==(const Label& a, const Label& b) { return a.str() == b.str(); }
  friend bool operator==(const Label& a, std::string_view b) { return a.str() == b; }
  friend auto operator<=>(const Label& a, const Label& b) { return a.str() <=> b.str(); }

 private:
  static const std::string& empty() {
    static const std::string e;
    return e;
  }
  std::shared_ptr<const std::string> text_;
};

struct Box {
  Label label;
  double xtl = 0, ytl = 0, xbr = 0, ybr = 0;
};

struct Shape {
  Label label;
  std::vector<std::pair<double, double>> points;
};

struct Point {
  Label label;
  double x = 0, y = 0;
};

struct Tag {
  Label label;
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

using quorel::find_invalid_utf8;
// Throws Utf8Error when `text` (the content of `path`) is not valid UTF-8.
void check_utf8(std::string_view text, const std::string& path);

}  // namespace quorel::datasets
