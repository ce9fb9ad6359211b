// CVAT for Images 1.1 XML: image elements directly under the root with their box, polygon,
// polyline, points and tag children. Skeleton children are counted as skipped, not read.
#include <cmath>
#include <set>

#include "core/common/errors.hpp"
#include "core/datasets/pyconv.hpp"
#include "core/datasets/readers.hpp"
#include "core/datasets/util.hpp"
#include "core/datasets/xml_doc.hpp"

namespace quorel::datasets {

namespace {
constexpr const char* kBadBox = "boxes with non-numeric coordinates";
constexpr const char* kBadSize = "images with non-integer width/height";
constexpr const char* kNonFinite = "point pairs with non-finite coordinates";
constexpr const char* kSkeleton = "skeleton elements (not read)";

// A missing attribute reads as 0; nullopt is kept for text that does not parse as an integer, so
// callers can tell the two apart.
std::optional<std::int64_t> size_attr(const pugi::xml_node& el, const char* name) {
  pugi::xml_attribute a = el.attribute(name);
  if (!a) return 0;
  std::int64_t v = 0;
  if (parse_py_int(a.value(), v) != IntParse::ok) return std::nullopt;
  return v;
}
}  // namespace

// Reads "x,y;x,y" leniently: malformed pieces are dropped without a count, non-finite pairs are
// dropped and counted if nonfinite is given. For example "1,2;3;4,5,6;7,8" yields (1,2) and (7,8).
std::vector<std::pair<double, double>> parse_points(std::string_view text, std::int64_t* nonfinite) {
  std::vector<std::pair<double, double>> out;
  std::string_view s = strip_py(text);
  if (s.empty()) return out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t semi = s.find(';', start);
    std::string_view piece = s.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    // After the last piece, start is set past the end to stop the loop. With a trailing ';' start
    // equals s.size(), where substr still works and gives an empty piece.
    start = semi == std::string_view::npos ? s.size() + 1 : semi + 1;
    piece = strip_py(piece);
    if (piece.empty()) continue;
    std::size_t comma = piece.find(',');
    // Requires exactly one comma, so "3" and "4,5,6" are both refused.
    if (comma == std::string_view::npos || piece.find(',', comma + 1) != std::string_view::npos) continue;
    auto x = parse_py_float(piece.substr(0, comma));
    auto y = parse_py_float(piece.substr(comma + 1));
    if (!x || !y) continue;
    if (!std::isfinite(*x) || !std::isfinite(*y)) {
      if (nonfinite) ++*nonfinite;
      continue;
    }
    out.emplace_back(*x, *y);
  }
  return out;
}

// Builds one record per image element, reading its children one tag at a time, so shapes are
// grouped by kind and not kept in overall document order. Bad values cost a shape, a point or the
// size, but not the image.
LoadResult parse_cvat_xml(const std::string& path) {
  std::string buffer;
  pugi::xml_document doc;
  detail::parse_xml_file(path, buffer, doc);
  pugi::xml_node root = doc.document_element();
  bool root_ns = detail::in_default_namespace(root);
  LoadResult res;
  // The set removes duplicates and keeps the labels sorted for res.labels.
  std::set<std::string> labels;
  std::int64_t nonfinite = 0;
  detail::for_children(root, "image", root_ns, [&](pugi::xml_node im) {
    bool im_ns = false;  // for_children only hands over elements outside a namespace
    ImageRecord rec;
    pugi::xml_attribute id = im.attribute("id");
    rec.id = id ? id.value() : "0";
    rec.name = im.attribute("name").value();
    auto w = size_attr(im, "width"), h = size_attr(im, "height");
    // Tests whether both values could be read, not whether they are nonzero. If one is unreadable,
    // neither is stored.
    if (w && h) {
      rec.width = *w;
      rec.height = *h;
    } else {
      ++res.skipped[kBadSize];
    }
    detail::for_children(im, "box", im_ns, [&](pugi::xml_node el) {
      Box b;
      b.label = el.attribute("label").value();
      // Recorded before the corners are checked, so the label of a skipped box still appears in
      // res.labels.
      labels.insert(b.label);
      double* dst[4] = {&b.xtl, &b.ytl, &b.xbr, &b.ybr};
      const char* names[4] = {"xtl", "ytl", "xbr", "ybr"};
      for (int k = 0; k < 4; ++k) {
        pugi::xml_attribute a = el.attribute(names[k]);
        // A missing corner is as unusable as an unreadable one (it must not count as 0).
        auto v = a ? parse_py_float(a.value()) : std::nullopt;
        if (!v || !std::isfinite(*v)) {
          ++res.skipped[kBadBox];
          // Leaves only this box's callback: the box is tallied once, however many corners are
          // bad, and the next one is read.
          return;
        }
        *dst[k] = *v;
      }
      rec.bboxes.push_back(std::move(b));
    });
    // Shared reader for polygons and polylines, which differ only in target list and minimum point
    // count.
    auto shapes = [&](const char* tag, std::vector<Shape>& into, std::size_t min_points) {
      detail::for_children(im, tag, im_ns, [&](pugi::xml_node el) {
        Shape s;
        s.label = el.attribute("label").value();
        labels.insert(s.label);
        s.points = parse_points(el.attribute("points").value(), &nonfinite);
        // Counts the points left after parsing: a polygon of three pairs with one NaN keeps two
        // and is dropped. Its label stays in the set.
        if (s.points.size() >= min_points) into.push_back(std::move(s));
      });
    };
    shapes("polygon", rec.polygons, 3);
    shapes("polyline", rec.polylines, 2);
    detail::for_children(im, "points", im_ns, [&](pugi::xml_node el) {
      const Label label(el.attribute("label").value());  // one text for all the element's points
      labels.insert(label.str());
      // Each pair becomes a keypoint of its own, so the grouping within one element is not kept.
      for (const auto& [x, y] : parse_points(el.attribute("points").value(), &nonfinite))
        rec.keypoints.push_back(Point{label, x, y});
    });
    detail::for_children(im, "tag", im_ns, [&](pugi::xml_node el) {
      Tag t{el.attribute("label").value()};
      labels.insert(t.label);
      rec.tags.push_back(std::move(t));
    });
    // Skeletons (grouped keypoints with edges) have no place in the records: count them so the
    // user hears that they were left out.
    detail::for_children(im, "skeleton", im_ns, [&](pugi::xml_node) { ++res.skipped[kSkeleton]; });
    res.images.push_back(std::move(rec));
  });
  // Added only when nonzero, so the tally gets no entry for something that did not occur.
  if (nonfinite) res.skipped[kNonFinite] += nonfinite;
  res.labels.assign(labels.begin(), labels.end());
  return res;
}

// In a directory the first .xml recognised as CVAT is loaded and the rest are ignored. A path to a
// file is parsed directly, without sniffing its format.
LoadResult load_cvat(const std::string& path) {
  if (detail::is_directory(path)) {
    for (const auto& f : glob_suffix(path, ".xml")) {
      auto fmt = sniff_xml(f);
      if (fmt && *fmt == kFormatCvat) return parse_cvat_xml(f);
    }
    throw InvalidArgument("CVAT: no CVAT .xml found in " + path);
  }
  return parse_cvat_xml(path);
}

}  // namespace quorel::datasets
