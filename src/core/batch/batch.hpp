// The files and console text of a batch inference run: the per-image counts and the polygon
// diagnostics (CSV), their per-class aggregate, the plain-text run report, the console lines,
// the listing of an image folder, and the polyline check tool's drawing and lines.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "core/common/csv.hpp"

namespace quorel::batch {

// ---- text forms ---------------------------------------------------------------------------

// format(v, ".Nf"): correctly rounded, ties to even on the exact value; "nan", "inf", "-inf".
std::string fixed(double v, int digits);
// Python's str.ljust / rjust: the width counts characters (code points of UTF-8), not bytes.
std::string ljust(std::string_view s, size_t width);
std::string rjust(std::string_view s, size_t width);
// str(datetime.timedelta(seconds=int(seconds))): "H:MM:SS", with "N day(s), " from one day on.
std::string duration_text(double seconds);
// posixpath.join(dir, name) for a plain file name.
std::string path_join(std::string_view dir, std::string_view name);

// ---- per-image rows -----------------------------------------------------------------------

struct ImageStatsRow {
  std::string image;
  std::int64_t total = 0, bbox = 0, polygon = 0, keypoint = 0, polyline = 0, tag = 0;
};

// Every field as it is written to the CSV file.
struct PolygonDiagRow {
  std::string image, label, score, n_vertices, area_pct, suspicious;
};

// The row of one polygon detection: score with 4 decimals, area with 2, suspicious when the
// unrounded area is at least `huge_pct`.
PolygonDiagRow polygon_diag_row(std::string image, std::string label, double score,
                                std::string n_vertices, double area_pct, double huge_pct);

// "    ! huge polygon(s) in <fname>: car(45.3%), road(31.0%)".
std::string huge_warning(std::string_view fname,
                         const std::vector<std::pair<std::string, double>>& items);
// "  <fname padded to 35> bbox:N poly:N kp:N pl:N tag:N".
std::string count_line(const ImageStatsRow& row);

// ---- CSV ----------------------------------------------------------------------------------

using quorel::append_csv_record;
std::string image_stats_csv(const std::vector<ImageStatsRow>& rows);
std::string polygon_diag_csv(const std::vector<PolygonDiagRow>& rows);

// ---- aggregate and report -----------------------------------------------------------------

struct PolygonClassStats {
  std::int64_t count = 0;
  double area_sum = 0.0;
  double area_max = 0.0;
  std::int64_t n_susp = 0;
  std::int64_t n_vertices_sum = 0;
};

// Per label (ordered by code point), from the rows' written texts. InvalidArgument for a row
// whose area or vertex count does not read back as a number.
std::map<std::string, PolygonClassStats> aggregate_polygons(const std::vector<PolygonDiagRow>& rows);

struct RunInfo {
  std::string date;        // "%Y-%m-%d %H:%M", local time
  std::string images_dir;
  std::string output_dir;
  std::string device;
  std::array<bool, 6> models_used{};  // bbox, polygon, polygon_seg, keypoint_seg, polyline_seg, tag
  double total_time = 0.0;            // seconds
  size_t image_files = 0;             // every listed file, unreadable ones included
  double huge_pct = 30.0;
  bool interrupted = false;           // stopped (Ctrl-C) before every listed file was run
};

std::string summary_report(const RunInfo& info, const std::vector<ImageStatsRow>& rows,
                           const std::map<std::string, PolygonClassStats>& per_class);
// An interrupted run's report and console lines say so, with how many of the listed files
// were done ("Images processed : 78 of 300 (interrupted)").
// The closing console lines, each ending in a line feed.
std::string console_summary(const RunInfo& info, const std::vector<ImageStatsRow>& rows);

// ---- image folders ------------------------------------------------------------------------

// The images of a folder are listed by core/images (one rule for every command).

// True when both paths name the same existing folder (links resolved).
bool same_folder(const std::string& a, const std::string& b);

// Encodes `img` in the format of the file's extension and replaces `path` with it atomically.
// Returns an empty text on success, else what went wrong.
std::string write_image_atomic(const std::string& path, const cv::Mat& img);

// ---- polyline check tool ------------------------------------------------------------------

using Chain = std::vector<cv::Point>;

struct ClassChains {
  std::string name;
  std::vector<Chain> chains;
};

// Lines (anti-aliased, with vertex discs) in their class colours, then the legend of every
// name of `classes` when the image is taller than the legend. A name takes the palette entry
// (index mod 12) of its last position in `classes`; a name not there is drawn in grey. In place.
void draw_chains_with_legend(cv::Mat& img, const std::vector<std::string>& classes,
                             const std::vector<ClassChains>& per_class);

// "  [  i/N] <fname padded to 40> chains=  n | a=1 b=0"; the detail lists (name, count) pairs.
std::string chain_line(size_t index, size_t total, std::string_view fname, size_t n,
                       const std::vector<std::pair<std::string, size_t>>& detail);
// "  [  i/N] <fname padded to 40> unreadable, skipped".
std::string unreadable_line(size_t index, size_t total, std::string_view fname);

}  // namespace quorel::batch
