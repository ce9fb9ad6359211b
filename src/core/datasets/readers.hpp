// The dataset readers: format sniffing and detection, and one reader per format (CVAT XML,
// COCO JSON, YOLO, Pascal VOC XML, LabelMe JSON), each turning a dataset into ImageRecords,
// the sorted label list and the tally of what it passed over.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/datasets/records.hpp"

namespace quorel::datasets {

inline constexpr const char* kFormatCvat = "cvat";
inline constexpr const char* kFormatCoco = "coco";
inline constexpr const char* kFormatYolo = "yolo";
inline constexpr const char* kFormatVoc = "voc";
inline constexpr const char* kFormatLabelme = "labelme";

// A document that is not well-formed XML (the binding raises ElementTree's ParseError).
struct XmlParseError : std::runtime_error {
  XmlParseError(const std::string& msg, std::size_t line_, std::size_t col_)
      : std::runtime_error(msg), line(line_), col(col_) {}
  std::size_t line, col;
};

// A path that is neither a file nor a folder ("Dataset path not found: ...").
struct PathNotFound : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Entries of `dir` matching "*<suffix>" (case-sensitive, no dot-files, no subfolders),
// joined to `dir` and sorted by full path.
std::vector<std::string> glob_suffix(const std::string& dir, const std::string& suffix);
// os.path.join of two parts.
std::string join_path(const std::string& a, const std::string& b);

namespace json {
struct Value;
}

// A value that must be a number is not one (or, for a coordinate, is not finite).
struct NotNumeric {};

// One COCO annotation whose image record and category (nullptr when unknown) are already
// looked up: appends its entries to `rec` and counts skips. Throws NotNumeric, after keeping
// what it appended, when a required number is not one. With `names`, the labels made from a
// category's texts (its name, its keypoint names) are kept there by the text's value and
// shared by every annotation of the document that uses them.
using CocoLabels = std::unordered_map<const json::Value*, Label>;
void annotate_coco(const json::Value& ann, const json::Value* cat, const json::Value& category_id, ImageRecord& rec,
                   SkipTally& skipped, CocoLabels* names = nullptr);

std::optional<std::string> sniff_xml(const std::string& path);
std::optional<std::string> sniff_json(const std::string& path);
// As sniff_json; when the file does not parse as JSON, `why` (if given) is set to what the
// parser says is wrong and where ("Unterminated string starting at: line 232 column 4 ...").
std::optional<std::string> sniff_json(const std::string& path, std::string* why);
std::string detect_format(const std::string& path);

// CVAT for Images 1.1. Boxes with unusable coordinates, unusable sizes and non-finite point
// pairs are passed over and counted in `skipped`.
LoadResult parse_cvat_xml(const std::string& path);
LoadResult load_cvat(const std::string& path);
LoadResult load_voc(const std::string& path, const std::string& img_dir, const SizeProbe& probe);
LoadResult load_coco(const std::string& path, const std::string& img_dir, const SizeProbe& probe);
LoadResult load_labelme(const std::string& path, const std::string& img_dir, const SizeProbe& probe);

// Point string "x,y; x,y": malformed pairs are left out; pairs that are numbers but not
// finite are left out too and counted in `nonfinite` when given.
std::vector<std::pair<double, double>> parse_points(std::string_view text, std::int64_t* nonfinite = nullptr);

// ---- YOLO: the description file is read by the caller (PyYAML's safe loader) ----------------

struct YoloLocation {
  std::string root;       // absolute, normalised dataset folder
  std::string yaml_path;  // description file, empty when none
};
// Throws InvalidArgument "YOLO dataset path not found: <path>".
YoloLocation yolo_locate(const std::string& path);

struct YoloDescription {
  std::optional<std::map<std::int64_t, std::string>> names;  // from `names`, when it gave any
  std::string path;                                           // `path`, stripped; empty: none
  std::vector<std::string> sources;                           // `train`, `val`, `test` entries
  std::vector<std::string> split_keys;                        // which of those three gave any
  bool own_split = false;  // two of them name different sources: the dataset is split already
  bool kpt_shape = false;
};

struct YoloPlan {
  std::string root, base;
  std::vector<std::string> img_srcs;
  std::map<std::int64_t, std::string> names;
  bool kpt_shape = false;
  std::vector<std::string> image_files;  // sorted
  std::vector<std::string> log_lines;    // split sources that were not found, in order
};
// Resolves sources and class names and finds the image files. Throws InvalidArgument when no
// class name is found. An empty `image_files` means no image was found (the caller logs the
// lines, then raises with the sources' display form).
YoloPlan yolo_plan(const YoloLocation& loc, const YoloDescription& desc);
LoadResult yolo_read(const YoloPlan& plan, const std::string& img_dir, const SizeProbe& probe);
std::optional<std::string> yolo_label_path(const std::string& img_path, const std::vector<std::string>& roots,
                                           bool allow_flat);
// The stored name of an image: relative to `img_dir` when inside it, else absolute.
std::string name_for(const std::string& img_path, const std::string& img_dir);

}  // namespace quorel::datasets
