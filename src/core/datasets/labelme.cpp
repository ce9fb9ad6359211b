// LabelMe JSON: one file per image; rectangles, polygons, lines, points and set flags.
#include <algorithm>

#include "core/common/errors.hpp"
#include "core/datasets/json.hpp"
#include "core/datasets/json_conv.hpp"
#include "core/datasets/readers.hpp"
#include "core/datasets/util.hpp"

namespace quorel::datasets {

namespace {
// Keys of the skipped counters. The first two count files that are dropped, the next two dropped
// shapes; the last two count files that are still loaded, without the unusable size or flags.
constexpr const char* kUnparseable = "unparseable JSON files";
constexpr const char* kNonLabelme = "non-LabelMe JSON files";
constexpr const char* kNoLabel = "shapes without label/points";
constexpr const char* kBadPoints = "shapes with non-numeric points";
constexpr const char* kBadSize = "files with non-integer imageWidth/imageHeight";
constexpr const char* kBadFlags = "files with non-object flags";

using json::Value;

std::string text_of(const Value& v) { return v.is_string() ? std::string(v.str()) : json::py_str(v); }

// Treats a falsy member (null, 0, "", [], {}) like an absent one, so callers apply the same
// default to both.
const Value* set_member(const Value& obj, const char* key) {
  const Value* v = obj.get(key);
  return (v && json::truthy(*v)) ? v : nullptr;
}
}  // namespace

// Builds one record per accepted file. Unparseable or foreign files are counted and passed over,
// so they don't end the load; finding no files at all throws.
LoadResult load_labelme(const std::string& path, const std::string& img_dir, const SizeProbe& probe) {
  std::vector<std::string> files;
  if (detail::is_regular_file(path)) files.push_back(path);
  else files = glob_suffix(path, ".json");
  if (files.empty()) throw InvalidArgument("LabelMe: no .json files found under " + path);
  LoadResult res;
  for (std::size_t idx = 0; idx < files.size(); ++idx) {
    const std::string& file = files[idx];
    std::string text = detail::read_text_file(file);
    detail::strip_utf8_bom(text);
    json::Document doc;
    // Must come before parse(), which expects text already validated as UTF-8.
    if (find_invalid_utf8(text) != std::string_view::npos) {
      ++res.skipped[kUnparseable];
      continue;
    }
    try {
      doc = json::Document::parse(text);
    } catch (const json::ParseError&) {
      ++res.skipped[kUnparseable];
      continue;
    }
    // Releases the text's buffer before the records are built; clear() could keep its capacity.
    std::string().swap(text);
    const Value& root = doc.root();
    // The key must exist, but a falsy value such as null is accepted and gives an image without
    // shapes.
    const Value* shapes = root.is_object() ? root.get("shapes") : nullptr;
    // A "shapes" value that is set but is no list cannot be read as shapes.
    if (!shapes || (json::truthy(*shapes) && !shapes->is_array())) {
      ++res.skipped[kNonLabelme];
      continue;
    }
    std::string fname;
    // Keeps only the part after the last slash: "../img/a.png" gives "a.png". A path ending in a
    // slash leaves an empty name and takes the fallback below.
    if (const Value* ip = set_member(root, "imagePath")) {
      fname = text_of(*ip);
      auto slash = fname.rfind('/');
      if (slash != std::string::npos) fname = fname.substr(slash + 1);
    }
    if (fname.empty()) {
      auto slash = file.rfind('/');
      std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
      fname = detail::splitext(base).first + ".jpg";
    }
    std::int64_t wh[2] = {0, 0};
    bool bad_size = false;
    const char* keys[2] = {"imageWidth", "imageHeight"};
    for (int k = 0; k < 2; ++k) {
      // An absent or falsy size stays 0 and is not counted as bad; a text such as "640" is
      // converted.
      if (const Value* v = set_member(root, keys[k])) {
        if (auto i = detail::to_int(*v)) wh[k] = *i;
        else bad_size = true;
      }
    }
    // One bad side discards both, so a valid width is not paired with an unknown height.
    if (bad_size) {
      ++res.skipped[kBadSize];
      wh[0] = wh[1] = 0;
    }
    // The probe replaces both sides together, even if just one was missing. If it finds nothing,
    // the sizes stay as they are.
    if ((wh[0] <= 0 || wh[1] <= 0) && !img_dir.empty() && probe) {
      if (auto s = probe(join_path(img_dir, fname))) {
        wh[0] = s->first;
        wh[1] = s->second;
      }
    }
    ImageRecord rec;
    // The id is the position in the file list, so skipped files leave gaps: if file 0 is dropped,
    // the first record has id "1".
    rec.id = std::to_string(idx);
    rec.name = fname;
    rec.width = wh[0];
    rec.height = wh[1];
    if (const Value* flags = set_member(root, "flags")) {
      if (!flags->is_object()) {
        ++res.skipped[kBadFlags];
      } else {
        // Keys in first-seen order; a repeated key takes its last value.
        for (const auto& [key, v] : json::distinct_members(*flags))
          if (json::truthy(*v)) rec.tags.push_back(Tag{std::string(key)});
      }
    }
    // Needed because a falsy non-list got past the earlier check, and iterating it would read the
    // wrong union member.
    if (shapes->is_array()) {
      for (const Value& sh : *shapes) {
        if (!sh.is_object()) {
          ++res.skipped[kNoLabel];
          continue;
        }
        const Value* lv = set_member(sh, "label");
        std::string label = lv ? text_of(*lv) : std::string();
        const Value* tv = set_member(sh, "shape_type");
        std::string stype = tv ? text_of(*tv) : std::string("polygon");
        std::vector<std::pair<double, double>> pts;
        bool bad_point = false;
        const Value* pv = set_member(sh, "points");
        if (pv && pv->is_array()) {
          for (const Value& p : *pv) {
            // Too short or non-list points are ignored without rejecting the shape; coordinates
            // after the second are unused.
            if (!p.is_array() || p.n < 2) continue;
            try {
              // Both conversions finish before the point is added, so a throw adds no half-read
              // point. The flag then rejects the whole shape, counted once however many points are
              // bad.
              pts.emplace_back(detail::finite_float(p.a[0]), detail::finite_float(p.a[1]));
            } catch (const detail::NotNumeric&) {
              bad_point = true;
            }
          }
        }
        // Tested before the label, so a shape failing both checks counts only here.
        if (bad_point) {
          ++res.skipped[kBadPoints];
          continue;
        }
        if (label.empty() || pts.empty()) {
          ++res.skipped[kNoLabel];
          continue;
        }
        // Takes the extremes over all points, so corner order doesn't matter: (30,5) and (10,40)
        // give 10, 5, 30, 40.
        if (stype == "rectangle" && pts.size() >= 2) {
          Box b{label, pts[0].first, pts[0].second, pts[0].first, pts[0].second};
          for (const auto& [x, y] : pts) {
            b.xtl = std::min(b.xtl, x);
            b.ytl = std::min(b.ytl, y);
            b.xbr = std::max(b.xbr, x);
            b.ybr = std::max(b.ybr, y);
          }
          rec.bboxes.push_back(std::move(b));
        } else if (stype == "polygon" && pts.size() >= 3) {
          rec.polygons.push_back(Shape{label, std::move(pts)});
        } else if ((stype == "line" || stype == "linestrip") && pts.size() >= 2) {
          rec.polylines.push_back(Shape{label, std::move(pts)});
        } else if (stype == "point") {
          // Each point becomes its own keypoint with the shape's label.
          for (const auto& [x, y] : pts) rec.keypoints.push_back(Point{label, x, y});
        } else {
          // Also reached by the types above when they have too few points, such as a polygon with
          // two.
          ++res.skipped["'" + stype + "' shapes (unsupported)"];
        }
      }
    }
    res.images.push_back(std::move(rec));
  }
  res.labels = collect_labels(res.images);
  return res;
}

}  // namespace quorel::datasets
