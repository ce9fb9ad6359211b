/*
 * Turns the results of a batch run into text: progress lines, two CSV tables, the saved summary
 * and the console summary. Each public function returns a value and leaves printing or saving to
 * its caller. Polygon results take a longer path: polygon_diag_row fixes the numbers as text,
 * polygon_diag_csv writes that text, and aggregate_polygons parses it back into per-class figures
 * for summary_report. Image rows go straight into the CSV, the count lines and the totals. The
 * helpers fixed, ljust and rjust give the number formats and column widths that all of these
 * share.
 */
#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "core/batch/batch.hpp"
#include "core/common/errors.hpp"

namespace quorel::batch {

namespace {

// The character takes three bytes in UTF-8, so the 55-column rule is a string of 165 bytes; it is
// built once and reused by both summaries.
const std::string kRule = [] {
  std::string s;
  for (int i = 0; i < 55; ++i) s += "\xE2\x95\x90";  // U+2550
  return s;
}();
const std::string kThinRule = [] {
  std::string s;
  for (int i = 0; i < 55; ++i) s += "\xE2\x94\x80";  // U+2500
  return s;
}();

// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 marks a continuation byte.
// "é" is C3 A9, so it counts as one. The padding helpers need this because size() would give two
// and shift the columns.
size_t code_points(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string num(std::int64_t v) { return std::to_string(v); }

double read_real(const std::string& text) {
  // float() of the written text: the fixed-point forms and Python's "nan", "inf", "-inf".
  const char* b = text.c_str();
  // strtod stops at the first character it cannot use and leaves end there. Text with no number
  // leaves end at the start, and "1.5x" leaves it on the "x"; the check below refuses both, so the
  // whole text has to be a number.
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(b, &end);
  if (end == b || *end != '\0') throw InvalidArgument("could not convert string to float: '" + text + "'");
  return v;
}

std::int64_t read_int(const std::string& text) {
  std::int64_t v = 0;
  // from_chars reports overflow and missing digits through ec, but accepts a valid beginning. For
  // "12.0" it reads 12 and stops at the dot, which only the comparison of ptr with the end of the
  // text catches. Empty text, a leading space and a leading "+" are refused as well.
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size())
    throw InvalidArgument("invalid literal for int() with base 10: '" + text + "'");
  return v;
}

}  // namespace

// ---- text forms ---------------------------------------------------------------------------

std::string fixed(double v, int digits) {
  // Non-finite values get Python's spellings here, which read_real can parse back when the rows
  // are aggregated.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Fixed notation writes out every integer digit, so 64 bytes are enough for usual values but not
  // for huge ones. 1e300 with two decimals needs 304 characters, and the buffer doubles through
  // 128 and 256 to 512 before the conversion fits.
  std::string buf(64, '\0');
  for (;;) {
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, digits);
    if (r.ec == std::errc()) return std::string(buf.data(), r.ptr);
    buf.resize(buf.size() * 2);
  }
}

// Pads by code points rather than bytes. Text already at or over the width is returned whole,
// never cut, so a long name pushes the rest of its line to the right.
std::string ljust(std::string_view s, size_t width) {
  std::string out(s);
  const size_t n = code_points(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string rjust(std::string_view s, size_t width) {
  const size_t n = code_points(s);
  std::string out;
  if (n < width) out.append(width - n, ' ');
  out += s;
  return out;
}

std::string duration_text(double seconds) {
  // Converting NaN or infinity to an integer is undefined in C++, so such a duration is shown as
  // 0:00:00.
  if (!std::isfinite(seconds)) seconds = 0;
  const auto total = static_cast<std::int64_t>(std::trunc(seconds));
  std::int64_t days = total / 86400;
  std::int64_t rem = total % 86400;
  if (rem < 0) {  // timedelta normalises to a negative day count and a positive remainder
    rem += 86400;
    --days;
  }
  char hms[32];
  std::snprintf(hms, sizeof hms, "%lld:%02lld:%02lld", static_cast<long long>(rem / 3600),
                static_cast<long long>(rem % 3600 / 60), static_cast<long long>(rem % 60));
  if (days == 0) return hms;
  return std::to_string(days) + (days == 1 || days == -1 ? " day, " : " days, ") + hms;
}

// Follows the POSIX joining rules: an absolute name replaces the folder, an empty folder adds no
// slash, and a folder that already ends in "/" does not get a second one.
std::string path_join(std::string_view dir, std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// ---- per-image rows -----------------------------------------------------------------------

PolygonDiagRow polygon_diag_row(std::string image, std::string label, double score,
                                std::string n_vertices, double area_pct, double huge_pct) {
  // The flag compares the unrounded area, while the row stores two decimals. With a threshold of
  // 50, an area of 49.996 is written as "50.00" and still flagged "0". A NaN area also gives "0",
  // since the comparison is false.
  return {std::move(image), std::move(label), fixed(score, 4), std::move(n_vertices), fixed(area_pct, 2),
          area_pct >= huge_pct ? "1" : "0"};
}

std::string huge_warning(std::string_view fname, const std::vector<std::pair<std::string, double>>& items) {
  std::string out = "    ! huge polygon(s) in ";
  out += fname;
  out += ": ";
  for (size_t k = 0; k < items.size(); ++k) {
    if (k) out += ", ";
    out += items[k].first + "(" + fixed(items[k].second, 1) + "%)";
  }
  return out;
}

std::string count_line(const ImageStatsRow& r) {
  return "  " + ljust(r.image, 35) + " bbox:" + num(r.bbox) + " poly:" + num(r.polygon) + " kp:" + num(r.keypoint) +
         " pl:" + num(r.polyline) + " tag:" + num(r.tag);
}

// ---- CSV ----------------------------------------------------------------------------------


std::string image_stats_csv(const std::vector<ImageStatsRow>& rows) {
  std::string out;
  // The size is only an estimate that saves reallocations; longer names or numbers still fit
  // because the string grows.
  out.reserve(64 + rows.size() * 48);
  append_csv_record(out, {"image", "total", "bbox", "polygon", "keypoint", "polyline", "tag"});
  for (const ImageStatsRow& r : rows) {
    const std::string t = num(r.total), b = num(r.bbox), p = num(r.polygon), k = num(r.keypoint),
                      l = num(r.polyline), g = num(r.tag);
    // The fields must stay in the order of the header record above, since nothing else ties a
    // value to its column.
    append_csv_record(out, {r.image, t, b, p, k, l, g});
  }
  return out;
}

std::string polygon_diag_csv(const std::vector<PolygonDiagRow>& rows) {
  std::string out;
  out.reserve(64 + rows.size() * 64);
  append_csv_record(out, {"image", "label", "score", "n_vertices", "area_pct", "suspicious"});
  for (const PolygonDiagRow& r : rows)
    append_csv_record(out, {r.image, r.label, r.score, r.n_vertices, r.area_pct, r.suspicious});
  return out;
}

// ---- aggregate and report -----------------------------------------------------------------

std::map<std::string, PolygonClassStats> aggregate_polygons(const std::vector<PolygonDiagRow>& rows) {
  std::map<std::string, PolygonClassStats> out;  // byte order of UTF-8 is code-point order
  for (const PolygonDiagRow& r : rows) {
    // The figures come from the rounded text, so they agree with the CSV: an area of 12.346 was
    // stored as "12.35" and adds 12.35 here. Text that is not a number throws and abandons the
    // whole aggregation.
    const double area = read_real(r.area_pct);
    const std::int64_t nv = read_int(r.n_vertices);
    PolygonClassStats& s = out[r.label];
    s.count += 1;
    s.area_sum += area;
    // A NaN area never becomes the maximum, because the comparison is false, but it does turn the
    // class's area sum into NaN.
    if (area > s.area_max) s.area_max = area;
    if (r.suspicious == "1") s.n_susp += 1;
    s.n_vertices_sum += nv;
  }
  return out;
}

namespace {

// The member pointer selects which counter to add up, so one loop serves the overall total and
// each detection type. No rows give 0.
std::int64_t totals(const std::vector<ImageStatsRow>& rows, std::int64_t ImageStatsRow::*field) {
  std::int64_t n = 0;
  for (const ImageStatsRow& r : rows) n += r.*field;
  return n;
}

// "78", or "78 of 300 (interrupted)" for a run that was stopped.
std::string processed(const RunInfo& info, const std::vector<ImageStatsRow>& rows) {
  std::string n = std::to_string(rows.size());
  if (info.interrupted) n += " of " + std::to_string(info.image_files) + " (interrupted)";
  return n;
}

}  // namespace

std::string summary_report(const RunInfo& info, const std::vector<ImageStatsRow>& rows,
                           const std::map<std::string, PolygonClassStats>& per_class) {
  // The position in this list is the index into info.models_used, so the two orders and the loop's
  // count of 6 must change together.
  static const char* const kModels[] = {"bbox", "polygon", "polygon_seg", "keypoint_seg", "polyline_seg", "tag"};
  std::string o;
  auto w = [&o](const std::string& line) {
    o += line;
    o += '\n';
  };
  const std::int64_t total = totals(rows, &ImageStatsRow::total);
  // At least 1, so that a run without rows reports an average of 0.0 instead of dividing zero by
  // zero.
  const double n_rows = static_cast<double>(std::max<size_t>(rows.size(), 1));

  w(kRule);
  w("  quorel \xE2\x80\x94 Inference Summary");
  w(kRule);
  w("  Date         : " + info.date);
  w("  Images dir   : " + info.images_dir);
  w("  Output dir   : " + info.output_dir);
  w("  Device       : " + info.device);
  if (info.interrupted)
    w("  Status       : interrupted after " + std::to_string(rows.size()) + " of " + std::to_string(info.image_files) +
      " images; the rest were not run");
  w("");
  w("  Models used:");
  for (size_t k = 0; k < 6; ++k)
    w(std::string("    ") + (info.models_used[k] ? "\xE2\x9C\x93" : "\xE2\x9C\x97") + "  " + kModels[k]);
  w("");
  w("  Results:");
  w("    Images processed : " + processed(info, rows));
  w("    Total detections : " + num(total));
  w("    Avg per image    : " + fixed(static_cast<double>(total) / n_rows, 1));
  w("");
  w("  Detections by type:");
  const std::pair<const char*, std::int64_t ImageStatsRow::*> types[] = {
      {"bbox", &ImageStatsRow::bbox},         {"polygon", &ImageStatsRow::polygon},
      {"keypoint", &ImageStatsRow::keypoint}, {"polyline", &ImageStatsRow::polyline},
      {"tag", &ImageStatsRow::tag}};
  for (const auto& [name, field] : types) w("    " + ljust(name, 12) + ": " + num(totals(rows, field)));
  w("");
  if (!per_class.empty()) {
    w("  Polygon diagnostic (per class):");
    // The column title shows the threshold cut to a whole number: 12.5 gives "n>12%".
    const std::string huge = "n>" + std::to_string(static_cast<long long>(std::trunc(info.huge_pct))) + "%";
    w("    " + ljust("class", 20) + " " + rjust("count", 6) + " " + rjust("mean_area%", 11) + " " +
      rjust("max_area%", 10) + " " + rjust("mean_verts", 11) + " " + rjust(huge, 9));
    for (const auto& [label, s] : per_class) {
      // The means below divide by this, which relies on every class in the map having at least one
      // row; aggregate_polygons creates a class only when it meets a row of it.
      const double c = static_cast<double>(s.count);
      w("    " + ljust(label, 20) + " " + rjust(num(s.count), 6) + " " + rjust(fixed(s.area_sum / c, 2), 11) + " " +
        rjust(fixed(s.area_max, 2), 10) + " " + rjust(fixed(static_cast<double>(s.n_vertices_sum) / c, 1), 11) +
        " " + rjust(num(s.n_susp), 9));
    }
    w("");
  }
  w("  Total time       : " + duration_text(info.total_time));
  w("  Avg per image    : " +
    fixed(info.total_time / static_cast<double>(std::max<size_t>(info.image_files, 1)), 2) + "s");
  w("");
  w("  Output files:");
  w("    Annotated images : " + info.output_dir + "/annotated/");
  w("    CVAT XML         : " + path_join(info.output_dir, "predictions_cvat.xml"));
  w("    COCO JSON        : " + path_join(info.output_dir, "predictions_coco.json"));
  w("    Per-image stats  : " + path_join(info.output_dir, "per_image_stats.csv"));
  w("    Polygon diag     : " + path_join(info.output_dir, "polygon_diagnostic.csv"));
  w("    This report      : " + path_join(info.output_dir, "summary_report.txt"));
  w(kRule);
  return o;
}

// Shares processed, totals and duration_text with summary_report, so both show the same figures
// for the same input. The empty lines at both ends set the block apart from other console output.
std::string console_summary(const RunInfo& info, const std::vector<ImageStatsRow>& rows) {
  std::string o;
  auto w = [&o](const std::string& line) {
    o += line;
    o += '\n';
  };
  w("");
  w(kRule);
  w(info.interrupted ? "  Inference Interrupted" : "  Inference Complete");
  w(kThinRule);
  w("  Images processed : " + processed(info, rows));
  w("  Total detections : " + num(totals(rows, &ImageStatsRow::total)));
  w("  Total time       : " + duration_text(info.total_time));
  w(kThinRule);
  w("  Annotated images : " + info.output_dir + "/annotated/");
  w("  CVAT XML         : " + path_join(info.output_dir, "predictions_cvat.xml"));
  w("  COCO JSON        : " + path_join(info.output_dir, "predictions_coco.json"));
  w("  Per-image stats  : " + path_join(info.output_dir, "per_image_stats.csv"));
  w("  Summary report   : " + path_join(info.output_dir, "summary_report.txt"));
  w(kRule);
  w("");
  return o;
}

// ---- polyline check tool lines ------------------------------------------------------------

std::string chain_line(size_t index, size_t total, std::string_view fname, size_t n,
                       const std::vector<std::pair<std::string, size_t>>& detail) {
  // The index is padded to three places and the name to 40, so lines stay aligned up to index 999:
  // item 7 of 120 starts "  [  7/120] ".
  std::string o = "  [" + rjust(std::to_string(index), 3) + "/" + std::to_string(total) + "] " + ljust(fname, 40) +
                  " chains=" + rjust(std::to_string(n), 3) + " | ";
  for (size_t k = 0; k < detail.size(); ++k) {
    if (k) o += ' ';
    o += detail[k].first + "=" + std::to_string(detail[k].second);
  }
  return o;
}

// Uses the same index and name layout as chain_line, so skipped images line up with the others.
std::string unreadable_line(size_t index, size_t total, std::string_view fname) {
  return "  [" + rjust(std::to_string(index), 3) + "/" + std::to_string(total) + "] " + ljust(fname, 40) +
         " unreadable, skipped";
}

}  // namespace quorel::batch
