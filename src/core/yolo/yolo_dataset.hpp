// The YOLO training dataset of a box or polygon head: flat unique file names, normalised label
// lines, the dataset description, and the writer that rebuilds a split's image and label
// folders from plain records.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quorel::yolo {

enum class LabelKind { Box, Polygon, None };

// One image of a split, its annotations already filtered to known classes: each kept
// annotation is a class id and its pixel values (xtl, ytl, xbr, ybr for a box; x0, y0, x1, ...
// for a polygon of at least 3 points).
struct ImageItem {
  std::string name;  // as the record gives it (UTF-8)
  double width = 0;
  double height = 0;
  std::vector<std::int64_t> classes;
  std::vector<std::size_t> offsets{0};  // annotation k's values are [offsets[k], offsets[k+1])
  std::vector<double> values;

  void add(std::int64_t cls, std::span<const double> v) {
    classes.push_back(cls);
    values.insert(values.end(), v.begin(), v.end());
    offsets.push_back(values.size());
  }
  bool skipped() const { return width == 0 || height == 0; }
};

// images/train/a.jpg -> images_train_a.jpg; C:\data\a.jpg -> C_data_a.jpg.
std::string flat_name(std::string_view name);
// a.b.jpg -> (a.b, .jpg); .hidden -> (.hidden, ""); a -> (a, "").
std::pair<std::string, std::string> split_ext(std::string_view flat);

// Stems handed out within one split: the first keeps its stem, later ones get _1, _2, ...
class StemSet {
 public:
  std::string unique(const std::string& stem);

 private:
  std::unordered_set<std::string> used_;
};

// A coordinate in fixed point with six decimals, correctly rounded ("nan" for any NaN).
void append_fixed6(std::string& out, double v);
// The label file text of one image: one line per annotation, no final line feed.
std::string label_text(const ImageItem& item, LabelKind kind);

// `text` (UTF-8; lone surrogates allowed as their three-byte form) as an ASCII JSON string.
std::string json_string(std::string_view text);
// The six-line dataset description. `names_json` are the class names, each already JSON.
std::string dataset_yaml(std::string_view abs_output_dir, const std::vector<std::string>& names_json);

// Joins like os.path.join(a, b) for two parts.
std::string join(std::string_view a, std::string_view b);

// The first copied source image (an existing file named by a non-skipped item) lying inside
// one of the four images/labels folders under `output_dir`, which a rebuild would delete.
std::optional<std::string> source_in_rebuilt_folder(const std::string& output_dir, const std::string& img_dir,
                                                    const std::vector<const std::vector<ImageItem>*>& splits);

// Rebuilds output_dir/<split>/{images,labels} (and drops Ultralytics' label caches beside them),
// then copies each non-skipped item's image under its unique flat name and writes its labels.
void write_split(const std::string& output_dir, const std::string& split, const std::string& img_dir,
                 const std::vector<ImageItem>& items, LabelKind kind);

// Copies content, permission bits and access/modification times; false (nothing done) when the
// source is missing or the destination exists.
bool copy_if_absent(const std::string& src, const std::string& dst);

}  // namespace quorel::yolo
