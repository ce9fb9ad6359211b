// Pascal VOC: one XML file per image, boxes from its object elements.
#include <cmath>

#include "core/common/errors.hpp"
#include "core/datasets/pyconv.hpp"
#include "core/datasets/readers.hpp"
#include "core/datasets/util.hpp"
#include "core/datasets/xml_doc.hpp"

namespace quorel::datasets {

namespace {
constexpr const char* kUnparseable = "unparseable XML files";
constexpr const char* kNonVoc = "non-VOC XML files";
constexpr const char* kNoNameBox = "objects without name/bndbox";
constexpr const char* kBadBox = "objects with non-numeric bndbox";

// First direct child of that name outside a namespace.
pugi::xml_node child(pugi::xml_node parent, const char* name) {
  pugi::xml_node found;
  detail::for_children(parent, name, false, [&](pugi::xml_node c) {
    if (!found) found = c;
  });
  return found;
}

// ElementTree's .text: the character data before the first child element.
std::string text_of(pugi::xml_node el) {
  std::string out;
  for (pugi::xml_node c = el.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
    else if (c.type() == pugi::node_element) break;
  }
  return out;
}

std::string stripped(pugi::xml_node el) { return el ? std::string(strip_py(text_of(el))) : std::string(); }

// The integer part of the number in a size child: missing or empty is 0, anything else that
// is not a finite number makes the whole size unknown.
std::optional<std::int64_t> size_child(pugi::xml_node size, const char* name) {
  pugi::xml_node c = child(size, name);
  std::string t = c ? text_of(c) : std::string();
  if (t.empty()) return 0;
  auto v = parse_py_float(t);
  if (!v) return std::nullopt;
  return trunc_to_int64(*v);
}
}  // namespace

LoadResult load_voc(const std::string& path, const std::string& img_dir, const SizeProbe& probe) {
  std::vector<std::string> files;
  if (detail::is_regular_file(path)) {
    files.push_back(path);
  } else {
    std::string ann = join_path(path, "Annotations");
    files = detail::is_directory(ann) ? glob_suffix(ann, ".xml") : glob_suffix(path, ".xml");
  }
  if (files.empty()) throw InvalidArgument("Pascal VOC: no .xml files found under " + path);
  LoadResult res;
  for (std::size_t idx = 0; idx < files.size(); ++idx) {
    const std::string& file = files[idx];
    std::string buffer;
    pugi::xml_document doc;
    try {
      detail::parse_xml_file(file, buffer, doc);
    } catch (const XmlParseError&) {
      ++res.skipped[kUnparseable];
      continue;
    }
    pugi::xml_node root = doc.document_element();
    if (std::string_view(root.name()) != "annotation" || detail::in_default_namespace(root)) {
      ++res.skipped[kNonVoc];
      continue;
    }
    std::string fname = stripped(child(root, "filename"));
    if (fname.empty()) {
      std::string base = file.substr(file.rfind('/') == std::string::npos ? 0 : file.rfind('/') + 1);
      fname = detail::splitext(base).first + ".jpg";
    }
    std::int64_t w = 0, h = 0;
    if (pugi::xml_node size = child(root, "size")) {
      auto sw = size_child(size, "width"), sh = size_child(size, "height");
      if (sw && sh) {
        w = *sw;
        h = *sh;
      }
    }
    if ((w <= 0 || h <= 0) && !img_dir.empty() && probe) {
      if (auto s = probe(join_path(img_dir, fname))) {
        w = s->first;
        h = s->second;
      }
    }
    ImageRecord rec;
    rec.id = std::to_string(idx);
    rec.name = fname;
    rec.width = w;
    rec.height = h;
    detail::for_children(root, "object", false, [&](pugi::xml_node obj) {
      std::string label = stripped(child(obj, "name"));
      pugi::xml_node bb = child(obj, "bndbox");
      if (label.empty() || !bb) {
        ++res.skipped[kNoNameBox];
        return;
      }
      Box b;
      b.label = label;
      double* dst[4] = {&b.xtl, &b.ytl, &b.xbr, &b.ybr};
      const char* names[4] = {"xmin", "ymin", "xmax", "ymax"};
      for (int k = 0; k < 4; ++k) {
        pugi::xml_node c = child(bb, names[k]);
        if (!c) continue;
        auto v = parse_py_float(text_of(c));
        if (!v || !std::isfinite(*v)) {
          ++res.skipped[kBadBox];
          return;
        }
        *dst[k] = *v;
      }
      rec.bboxes.push_back(std::move(b));
    });
    res.images.push_back(std::move(rec));
  }
  // Objects that are all without a box are another format under the same root tag (LabelMe's
  // XML keeps polygons in <annotation><object>): reading them as an empty VOC set would look
  // like success.
  std::size_t boxes = 0;
  for (const ImageRecord& r : res.images) boxes += r.bboxes.size();
  if (boxes == 0 && res.skipped.count(kNoNameBox) != 0)
    throw InvalidArgument(path + " is not Pascal VOC XML: none of its " + std::to_string(res.skipped[kNoNameBox]) +
                          " objects has a name and a bndbox (a LabelMe XML file, say, keeps polygons instead)");
  res.labels = collect_labels(res.images);
  return res;
}

}  // namespace quorel::datasets
