// COCO JSON: image entries, categories and annotations (boxes, polygon rings, keypoint
// triples), with the "tags" list on images and the "shape_type" tag/polyline extensions.
#include <unordered_map>

#include "core/common/errors.hpp"
#include "core/datasets/json.hpp"
#include "core/datasets/json_conv.hpp"
#include "core/datasets/readers.hpp"
#include "core/datasets/util.hpp"

namespace quorel::datasets {

namespace {
// These texts are the keys of the skip tally: entries dropped for the same reason add up under one
// key.
constexpr const char* kNoFileName = "image entries without file_name";
constexpr const char* kDupId = "image entries with duplicate id (first kept)";
constexpr const char* kBadSize = "image entries with non-integer width/height";
constexpr const char* kBadTag = "image tags that are neither text nor object";
constexpr const char* kNonNumeric = "annotations with non-numeric values";
constexpr const char* kUnknownImage = "annotations with unknown image_id";
constexpr const char* kNoCategory = "annotations without category_id";
constexpr const char* kCrowd = "iscrowd (RLE) annotations";
constexpr const char* kRle = "RLE segmentations (bbox used instead when present)";
constexpr const char* kUnusable = "annotations with unusable geometry";

using detail::finite_float;
using detail::NotNumeric;
using json::Type;
using json::Value;

// A missing or null member counts as absent and gives nullptr; any other type that is not a list
// ends the load.
const Value* list_member(const Value& obj, const char* key) {
  const Value* v = obj.get(key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_array()) throw TypeMismatch(std::string("COCO: '") + key + "' is not a list");
  return v;
}

std::string text_of(const Value& v) { return v.is_string() ? std::string(v.str()) : json::py_str(v); }

// Rings of a segmentation list read in (x, y) pairs; a trailing unpaired value is ignored.
template <typename F>
void for_rings(const Value& seg, F&& f) {
  // Entries that are not lists are passed over without a tally. f receives a ring only after all
  // its pairs have been read.
  for (const Value& ring : seg) {
    if (!ring.is_array()) continue;
    Shape s;
    s.points.reserve(ring.n / 2);
    for (std::uint32_t k = 0; k + 1 < ring.n; k += 2)
      s.points.emplace_back(finite_float(ring.a[k]), finite_float(ring.a[k + 1]));
    f(std::move(s));
  }
}

// Working state of one load. cats points into the parsed document and must not be used after it is
// gone. images_by_id holds indexes into res.images, which stay right when that vector grows.
struct Coco {
  std::unordered_map<std::string, const Value*> cats;
  std::unordered_map<std::string, std::size_t> images_by_id;
  LoadResult res;

  void annotation(const Value& ann) {
    // NotNumeric is caught per annotation in load_coco, which tallies it and goes on with the next
    // one.
    if (!ann.is_object()) throw NotNumeric{};
    static const Value null_value;
    const Value* image_id = ann.get("image_id");
    // A missing image_id is keyed as JSON null, just as load_coco keys an image without an id, so
    // both sides agree.
    auto key = detail::id_key(image_id ? *image_id : null_value);
    if (!key) throw NotNumeric{};
    auto it = images_by_id.find(*key);
    if (it == images_by_id.end()) {
      ++res.skipped[kUnknownImage];
      return;
    }
    ImageRecord& rec = res.images[it->second];
    const Value* cid = ann.get("category_id");
    if (!cid || cid->is_null()) {
      ++res.skipped[kNoCategory];
      return;
    }
    auto ckey = detail::id_key(*cid);
    if (!ckey) throw NotNumeric{};
    const Value* cat = nullptr;
    // An unknown category is no error: cat stays null and the label falls back to the text of the
    // id.
    if (auto c = cats.find(*ckey); c != cats.end()) cat = c->second;
    annotate_coco(ann, cat, *cid, rec, res.skipped, &names);
  }
  CocoLabels names;
};

}  // namespace

// Picks the label first, then handles crowd, tag and polyline annotations, each of which returns
// early. What remains may add keypoints, polygons and a box together, all from one annotation.
// names_seen is an optional cache; with nullptr the text is converted on each use.
void annotate_coco(const json::Value& ann, const json::Value* cat, const json::Value& category_id, ImageRecord& rec,
                   SkipTally& skipped, CocoLabels* names_seen) {
  const Value* cid = &category_id;
  struct {
    SkipTally& skipped;
  } res{skipped};
  auto category_text = [&](const Value& v) {
    if (!names_seen) return Label(text_of(v));
    // The cache key is the address of the JSON value, so the cache is valid only as long as the
    // document. A category name shared by many annotations is converted once.
    auto [it, fresh] = names_seen->try_emplace(&v);
    if (fresh) it->second = Label(text_of(v));
    return it->second;
  };
  {
    const Value* cat_name = cat ? cat->get("name") : nullptr;
    // The id belongs to this one annotation, so its address would not recur and caching its text
    // would gain nothing.
    const Label cname = (cat_name && !cat_name->is_null()) ? category_text(*cat_name) : Label(text_of(*cid));
    const Value* crowd = ann.get("iscrowd");
    if (crowd && json::truthy(*crowd)) {
      ++res.skipped[kCrowd];
      return;
    }
    const Value* st = ann.get("shape_type");
    std::string_view shape_type = (st && st->is_string()) ? st->str() : std::string_view();
    if (shape_type == "tag") {
      rec.tags.push_back(Tag{cname});
      return;
    }
    const Value* seg = ann.get("segmentation");
    // A polyline annotation ends in this branch, so its bbox does not become a box as well. Rings
    // need at least two points.
    if (shape_type == "polyline" && seg && seg->is_array()) {
      for_rings(*seg, [&](Shape s) {
        if (s.points.size() >= 2) {
          s.label = cname;
          rec.polylines.push_back(std::move(s));
        }
      });
      return;
    }
    const Value* kps = ann.get("keypoints");
    const Value* bbox = ann.get("bbox");
    // Remembers whether any geometry was given at all, which decides at the end between an
    // unusable annotation and a plain tag.
    bool had_geometry = (kps && json::truthy(*kps)) || (seg && json::truthy(*seg)) || (bbox && json::truthy(*bbox));
    bool emitted = false;
    if (kps && json::truthy(*kps)) {
      if (!kps->is_array()) throw NotNumeric{};
      const Value* names = cat ? cat->get("keypoints") : nullptr;
      if (names && !(names->is_array() && names->n > 0)) names = nullptr;
      // Steps through x, y, visibility triples and ignores an incomplete last one: with 7 values k
      // takes 0 and 3, giving positions 0 and 1.
      for (std::uint32_t k = 0; k + 2 < kps->n; k += 3) {
        const Value& v = kps->a[k + 2];
        // Points with a falsy visibility are passed over before their coordinates are read, so bad
        // numbers there do not reject the annotation.
        if (!json::truthy(v)) continue;
        auto vis = detail::py_float(v);
        if (!vis) throw NotNumeric{};
        // Written as a negation so that NaN is dropped along with zero and negative values.
        if (!(*vis > 0)) continue;
        double x = finite_float(kps->a[k]), y = finite_float(kps->a[k + 1]);
        std::uint32_t pos = k / 3;
        // A keypoint beyond the end of the category's name list takes the category's label.
        rec.keypoints.push_back(Point{(names && pos < names->n) ? category_text(names->a[pos]) : cname, x, y});
        emitted = true;
      }
    }
    if (seg && seg->is_array() && seg->n > 0) {
      for_rings(*seg, [&](Shape s) {
        if (s.points.size() >= 3) {
          s.label = cname;
          rec.polygons.push_back(std::move(s));
          emitted = true;
        }
      });
    } else if (seg && seg->is_object()) {
      // Tallied even when the bbox below still yields a box.
      ++res.skipped[kRle];
    }
    if (bbox && json::truthy(*bbox)) {
      if (!bbox->is_array()) throw NotNumeric{};
      // Converts x, y, width, height to corners: [10, 20, 30, 40] becomes 10, 20, 40, 60. A box
      // without positive width and height falls through to the check below.
      if (bbox->n == 4) {
        double x = finite_float(bbox->a[0]), y = finite_float(bbox->a[1]);
        double w = finite_float(bbox->a[2]), h = finite_float(bbox->a[3]);
        if (w > 0 && h > 0) {
          rec.bboxes.push_back(Box{cname, x, y, x + w, y + h});
          return;
        }
      }
    }
    // With nothing emitted, geometry that was present is tallied as unusable, such as a lone bbox
    // [0, 0, 0, 5]. An annotation with no geometry at all becomes a tag on the image.
    if (!emitted) {
      if (had_geometry) ++res.skipped[kUnusable];
      else rec.tags.push_back(Tag{cname});
    }
  }
}

// For a directory, loads the first .json that sniff_json reports as COCO, in the order glob_suffix
// returns them. Categories and images are indexed before annotations are read, whatever their
// order in the file, because each annotation looks up both.
LoadResult load_coco(const std::string& path_in, const std::string& img_dir, const SizeProbe& probe) {
  std::string path = path_in;
  if (detail::is_directory(path)) {
    bool found = false;
    for (const auto& f : glob_suffix(path, ".json")) {
      auto fmt = sniff_json(f);
      if (fmt && *fmt == kFormatCoco) {
        path = f;
        found = true;
        break;
      }
    }
    if (!found) throw InvalidArgument("COCO: no COCO .json found in " + path_in);
  }
  // Declared outside the document's scope so the result survives it. The pointers in cats and
  // names dangle once that scope closes; only c.res is used from then on.
  Coco c;
  {
    json::Document doc;
    {
      // The inner scope releases the raw text right after parsing, before the records are built.
      std::string text = detail::read_text_file(path);
      detail::strip_utf8_bom(text);
      check_utf8(text, path);
      try {
        doc = json::Document::parse(text);
      } catch (const json::ParseError& e) {
        // Only excessive nesting is turned into InvalidArgument; other parse errors pass through
        // unchanged.
        if (e.too_deep) throw InvalidArgument("COCO: " + path + ": " + e.what());
        throw;
      }
    }
    const Value& root = doc.root();
    if (!root.is_object()) throw TypeMismatch("COCO: the top-level JSON value is not an object");
    if (const Value* cats = list_member(root, "categories")) {
      for (const Value& cat : *cats) {
        if (!cat.is_object()) continue;
        static const Value null_value;
        const Value* id = cat.get("id");
        // For a repeated category id the last entry wins, unlike images, where the first is kept.
        if (auto key = detail::id_key(id ? *id : null_value)) c.cats[*key] = &cat;
      }
    }
    if (const Value* images = list_member(root, "images")) {
      c.res.images.reserve(images->n);
      for (const Value& img : *images) {
        const Value* fn = img.is_object() ? img.get("file_name") : nullptr;
        if (!fn || !json::truthy(*fn)) {
          ++c.res.skipped[kNoFileName];
          continue;
        }
        static const Value null_value;
        const Value* id = img.get("id");
        auto key = detail::id_key(id ? *id : null_value);
        // An image id that cannot be a key ends the whole load, while such a category is merely
        // passed over.
        if (!key) throw TypeMismatch("unhashable type: '" + std::string(id->is_array() ? "list" : "dict") + "'");
        if (c.images_by_id.count(*key)) {
          ++c.res.skipped[kDupId];
          continue;
        }
        // Zero stands for an unknown size. A missing, null or zero side stays 0 and is not
        // tallied.
        std::int64_t wh[2] = {0, 0};
        bool bad_size = false;
        const char* keys[2] = {"width", "height"};
        for (int k = 0; k < 2; ++k) {
          const Value* v = img.get(keys[k]);
          if (!v || !json::truthy(*v)) continue;
          if (auto i = detail::to_int(*v)) wh[k] = *i;
          else bad_size = true;
        }
        // One bad side clears both, so the record does not carry half a size and the probe below
        // gets its chance.
        if (bad_size) {
          ++c.res.skipped[kBadSize];
          wh[0] = wh[1] = 0;
        }
        ImageRecord rec;
        rec.name = text_of(*fn);
        // Probing runs if either side is unknown, and its result replaces both: a width of 640
        // without a height is overwritten too.
        if ((wh[0] == 0 || wh[1] == 0) && !img_dir.empty() && probe) {
          if (auto s = probe(join_path(img_dir, rec.name))) {
            wh[0] = s->first;
            wh[1] = s->second;
          }
        }
        // Without an id the record takes its index among the kept images, so skipped entries do
        // not count: the third entry after one skip gets "1".
        rec.id = id ? text_of(*id) : std::to_string(c.res.images.size());
        rec.width = wh[0];
        rec.height = wh[1];
        const Value* tags = img.get("tags");
        if (tags && tags->is_array()) {
          for (const Value& t : *tags) {
            std::string label;
            if (t.is_string()) {
              label = std::string(t.str());
            } else if (t.is_object()) {
              const Value* l = t.get("label");
              if (l && !l->is_null()) label = text_of(*l);
            } else {
              ++c.res.skipped[kBadTag];
              continue;
            }
            if (!label.empty()) rec.tags.push_back(Tag{std::move(label)});
          }
        }
        // Must come before push_back, while size() is still the index the new record will get.
        c.images_by_id.emplace(*key, c.res.images.size());
        c.res.images.push_back(std::move(rec));
      }
    }
    if (const Value* anns = list_member(root, "annotations")) {
      for (const Value& ann : *anns) {
        try {
          c.annotation(ann);
        } catch (const NotNumeric&) {
          ++c.res.skipped[kNonNumeric];
        }
      }
    }
  }
  c.res.labels = collect_labels(c.res.images);
  // res is a member, not a local variable, so without std::move the return would copy all records.
  return std::move(c.res);
}

}  // namespace quorel::datasets
