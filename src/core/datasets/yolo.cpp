// YOLO datasets: image folders or list files, one label text file per image with normalised
// boxes and polygons, class names from the description or a classes.txt.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <unordered_map>

#include "core/common/errors.hpp"
#include "core/datasets/pyconv.hpp"
#include "core/datasets/readers.hpp"
#include "core/datasets/util.hpp"
#include "core/fs/files.hpp"
#include "core/images/image_set.hpp"

namespace quorel::datasets {

namespace {
// These texts are the keys of the skip tally, so changing one changes what the caller receives.
constexpr const char* kUnreadable = "unreadable images";
constexpr const char* kNoLabel = "images without a label file";
constexpr const char* kUnparseable = "unparseable label lines";
constexpr const char* kUnknownClass = "label lines with unknown class id";
constexpr const char* kPose = "label lines with unsupported layout (YOLO pose)";
constexpr const char* kRange = "label lines with out-of-range (non-normalized?) coordinates";
constexpr const char* kLayout = "label lines with unsupported layout (YOLO pose?)";
// How far a normalised coordinate may lie outside 0..1 and still be clipped: 1.005 becomes 1,
// while 1.02 refuses the whole line.
constexpr double kCoordTol = 0.01;

bool ends_with(const std::string& s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a string shorter than
  // the suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string basename_of(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string stem_of(const std::string& p) { return detail::splitext(basename_of(p)).first; }

// Walks a folder top-down without following links to folders; every non-folder entry counts.
template <typename F>
void walk_files(const std::string& top, F&& f) {
  namespace sfs = std::filesystem;
  std::error_code ec;
  sfs::recursive_directory_iterator it(top, sfs::directory_options::skip_permission_denied, ec), end;
  // A folder that cannot be opened yields no files and raises no error.
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    // is_directory follows links, so a link to a folder lands in this branch too and is neither
    // entered nor handed to the callback as a file.
    bool dir = it->is_directory(e2);
    if (dir) {
      if (it->is_symlink(e2)) it.disable_recursion_pending();
      continue;
    }
    f(it->path().string());
  }
}

// Splits on runs of blanks, as str.split() does; lines with non-ASCII text take the slower
// split that knows Unicode white space.
std::vector<std::string_view> fields_of(std::string_view line) {
  // One byte of 0x80 or above sends the whole line to split_py. In both cases the fields are views
  // into the line, valid only while the label file's text is alive.
  for (char c : line)
    if (static_cast<unsigned char>(c) >= 0x80) return split_py(line);
  std::vector<std::string_view> out;
  std::size_t k = 0;
  while (k < line.size()) {
    while (k < line.size() && is_py_space(static_cast<unsigned char>(line[k]))) ++k;
    std::size_t s = k;
    while (k < line.size() && !is_py_space(static_cast<unsigned char>(line[k]))) ++k;
    if (k > s) out.push_back(line.substr(s, k - s));
  }
  return out;
}
}  // namespace

// Accepts either a description file, whose folder becomes the root, or a dataset folder, where the
// first of three usual file names found is taken as the description. A folder without one is still
// accepted, with an empty yaml_path; another kind of file is refused.
YoloLocation yolo_locate(const std::string& path) {
  YoloLocation loc;
  std::string ext = detail::lower(detail::splitext(path).second);
  std::string lp = detail::lower(path);
  if (detail::is_regular_file(path) && (ends_with(lp, ".yaml") || ends_with(lp, ".yml"))) {
    (void)ext;
    loc.yaml_path = path;
    loc.root = fs::dirname(fs::abspath(path));
    return loc;
  }
  if (detail::is_directory(path)) {
    loc.root = fs::abspath(path);
    for (const char* n : {"data.yaml", "data.yml", "dataset.yaml"}) {
      std::string c = join_path(loc.root, n);
      if (detail::is_regular_file(c)) {
        loc.yaml_path = c;
        break;
      }
    }
    return loc;
  }
  throw InvalidArgument("YOLO dataset path not found: " + path);
}

// Works in three steps: sources, then class names, then image files. Relative sources hang off
// `base`, which starts as the root and moves only when the description gives a `path`, so `base`
// must be settled before the sources are resolved.
YoloPlan yolo_plan(const YoloLocation& loc, const YoloDescription& desc) {
  YoloPlan plan;
  plan.root = loc.root;
  plan.base = loc.root;
  plan.kpt_shape = desc.kpt_shape;
  if (!loc.yaml_path.empty()) {
    if (!desc.path.empty()) {
      // A relative `path` counts from the description file's folder: "../data" in /d/cfg/data.yaml
      // makes the base /d/data.
      plan.base = desc.path[0] == '/' ? desc.path : fs::normpath(join_path(fs::dirname(loc.yaml_path), desc.path));
    }
    for (const auto& e : desc.sources)
      plan.img_srcs.push_back(!e.empty() && e[0] == '/' ? e : fs::normpath(join_path(plan.base, e)));
  }
  // Without a description, or with one that lists no sources, the root's images folder is scanned,
  // or the whole root when there is none.
  if (plan.img_srcs.empty()) {
    std::string images = join_path(plan.root, "images");
    plan.img_srcs.push_back(detail::is_directory(images) ? images : plan.root);
  }
  if (desc.names && !desc.names->empty()) plan.names = *desc.names;
  if (plan.names.empty()) {
    // Used only when the description gave no names. The first classes.txt found ends the search,
    // even if it turns out to hold no name.
    for (const std::string& dir : {plan.root, plan.base}) {
      std::string c = join_path(dir, "classes.txt");
      if (!detail::is_regular_file(c)) continue;
      std::string text = detail::read_text_file(c);
      check_utf8(text, c);
      std::int64_t i = 0;
      for (std::string_view line : detail::split_lines(text)) {
        std::string_view name = strip_py(line);
        if (!name.empty()) plan.names[i] = std::string(name);
        // The line number is the class id, so a blank line still uses one up: "cat", "", "dog"
        // gives ids 0 and 2.
        ++i;
      }
      break;
    }
  }
  if (plan.names.empty())
    throw InvalidArgument("YOLO dataset: no class names found — need 'names' in data.yaml or a classes.txt.");

  std::set<std::string> seen;
  // Duplicates are judged by absolute path, so an image reached through two sources is listed
  // once. Whether the file exists is not checked here.
  auto add = [&](const std::string& p) {
    std::string ap = fs::abspath(p);
    if (seen.count(ap)) return;
    if (!quorel::images::is_image_name(ap)) return;
    seen.insert(ap);
    plan.image_files.push_back(ap);
  };
  for (const auto& src : plan.img_srcs) {
    if (detail::is_directory(src)) {
      walk_files(src, add);
    } else if (detail::is_regular_file(src) && ends_with(src, ".txt")) {
      std::string text = detail::read_text_file(src);
      check_utf8(text, src);
      for (std::string_view line : detail::split_lines(text)) {
        std::string l(strip_py(line));
        if (l.empty()) continue;
        // Relative entries of a list file are resolved against the base, not against the folder
        // the list lies in.
        add(l[0] == '/' ? l : fs::normpath(join_path(plan.base, l)));
      }
    } else {
      plan.log_lines.push_back("  ! YOLO split path not found, skipped: " + src);
    }
  }
  // Folder walks come in no fixed order; sorting makes the positions, which yolo_read turns into
  // record ids, repeatable.
  std::sort(plan.image_files.begin(), plan.image_files.end());
  return plan;
}

// Tries the mirrored labels folder, then a .txt beside the image, then, if allowed, a flat labels
// folder under each root. The first file that exists wins, and nothing is returned when none does.
std::optional<std::string> yolo_label_path(const std::string& img_path, const std::vector<std::string>& roots,
                                           bool allow_flat) {
  std::string b = detail::splitext(fs::normpath(img_path)).first;
  std::vector<std::string> parts;
  std::size_t s = 0;
  while (true) {
    std::size_t slash = b.find('/', s);
    parts.push_back(b.substr(s, slash == std::string::npos ? std::string::npos : slash - s));
    if (slash == std::string::npos) break;
    s = slash + 1;
  }
  // Searches from the end so that the last "images" folder is swapped: /images/set/images/a.jpg
  // looks for /images/set/labels/a.txt. Earlier ones are not tried, even when that file is
  // missing.
  for (std::size_t k = parts.size(); k-- > 0;) {
    if (parts[k] != "images") continue;
    std::string cand;
    for (std::size_t j = 0; j < parts.size(); ++j) {
      if (j) cand += "/";
      cand += j == k ? std::string("labels") : parts[j];
    }
    cand += ".txt";
    if (detail::is_regular_file(cand)) return cand;
    break;
  }
  if (detail::is_regular_file(b + ".txt")) return b + ".txt";
  if (allow_flat) {
    std::string leaf = basename_of(b) + ".txt";
    for (const auto& r : roots) {
      std::string cand = join_path(join_path(r, "labels"), leaf);
      if (detail::is_regular_file(cand)) return cand;
    }
  }
  return std::nullopt;
}

std::string name_for(const std::string& img_path, const std::string& img_dir) {
  std::string p = fs::abspath(img_path);
  if (img_dir.empty()) return p;
  std::string d = fs::abspath(img_dir);
  std::string rel;
  // When no relative path can be formed, the absolute one serves as the name.
  try {
    rel = fs::relpath(p, d);
  } catch (const std::exception&) {
    return p;
  }
  if (rel.rfind("..", 0) == 0) return p;
  return rel;
}

LoadResult yolo_read(const YoloPlan& plan, const std::string& img_dir, const SizeProbe& probe) {
  LoadResult res;
  std::unordered_map<std::string, int> stem_counts;
  // Counted over all images before the main loop, because a flat labels folder matches by file
  // stem alone: with train/a.jpg and val/a.jpg, one labels/a.txt could not be told to belong to
  // either.
  for (const auto& p : plan.image_files) ++stem_counts[stem_of(p)];
  std::vector<std::string> roots = plan.base != plan.root ? std::vector<std::string>{plan.base, plan.root}
                                                          : std::vector<std::string>{plan.root};
  std::vector<double> coords;
  for (std::size_t idx = 0; idx < plan.image_files.size(); ++idx) {
    const std::string& img_path = plan.image_files[idx];
    auto size = probe ? probe(img_path) : std::nullopt;
    // An image without a size gives no record, since coordinates could not be scaled to pixels.
    // The id is the position in the sorted list, so a skipped image leaves a gap in the ids.
    if (!size) {
      ++res.skipped[kUnreadable];
      continue;
    }
    ImageRecord rec;
    rec.id = std::to_string(idx);
    rec.name = name_for(img_path, img_dir);
    rec.width = size->first;
    rec.height = size->second;
    auto lbl = yolo_label_path(img_path, roots, stem_counts[stem_of(img_path)] == 1);
    if (!lbl) {
      ++res.skipped[kNoLabel];
      // An image without a label file is counted but still kept, as a record with no entries.
      res.images.push_back(std::move(rec));
      continue;
    }
    std::string text = detail::read_text_file(*lbl);
    check_utf8(text, *lbl);
    const double W = static_cast<double>(rec.width), H = static_cast<double>(rec.height);
    for (std::string_view line : detail::split_lines(text)) {
      auto fields = fields_of(line);
      if (fields.empty()) continue;
      auto cls = parse_py_float(fields[0]);
      coords.clear();
      bool ok = cls && std::isfinite(*cls);
      for (std::size_t k = 1; ok && k < fields.size(); ++k) {
        auto v = parse_py_float(fields[k]);
        // A nan coordinate would pass the range test and clip to 0: refuse it here.
        if (!v || std::isnan(*v)) ok = false;
        else coords.push_back(*v);
      }
      if (!ok) {
        ++res.skipped[kUnparseable];
        continue;
      }
      // The class id was read as a float, so "2.0" finds class 2.
      auto cid = trunc_to_int64(*cls);
      auto name = cid ? plan.names.find(*cid) : plan.names.end();
      if (name == plan.names.end()) {
        ++res.skipped[kUnknownClass];
        continue;
      }
      // Must come before the polygon branch: a pose line with a box and two x,y points has 8
      // values and would otherwise pass for a four-point polygon.
      if (plan.kpt_shape && coords.size() != 4) {
        ++res.skipped[kPose];
        continue;
      }
      // Tested before clipping, which would otherwise squeeze pixel coordinates into 0..1
      // unnoticed. Infinite values are refused here as well.
      if (std::any_of(coords.begin(), coords.end(), [](double v) { return v < -kCoordTol || v > 1 + kCoordTol; })) {
        ++res.skipped[kRange];
        continue;
      }
      for (double& v : coords) v = std::min(1.0, std::max(0.0, v));
      if (coords.size() == 4) {
        double cx = coords[0], cy = coords[1], bw = coords[2], bh = coords[3];
        // Centre and size become corners in pixels: 0.5 0.5 0.2 0.4 on a 100 x 200 image gives
        // (40, 60) to (60, 140).
        rec.bboxes.push_back(Box{name->second, (cx - bw / 2) * W, (cy - bh / 2) * H, (cx + bw / 2) * W, (cy + bh / 2) * H});
      } else if (coords.size() >= 6 && coords.size() % 2 == 0) {
        Shape s{name->second, {}};
        s.points.reserve(coords.size() / 2);
        for (std::size_t k = 0; k < coords.size(); k += 2) s.points.emplace_back(coords[k] * W, coords[k + 1] * H);
        rec.polygons.push_back(std::move(s));
      } else {
        ++res.skipped[kLayout];
      }
    }
    res.images.push_back(std::move(rec));
  }
  res.labels = collect_labels(res.images);
  return res;
}

}  // namespace quorel::datasets
