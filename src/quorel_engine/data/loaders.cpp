// quorel_engine.quorel_data.loaders: the dataset entry. Detects the format of an annotation
// file or folder and reads it, through the C++ readers, into ImageRecord mappings and the
// sorted label list; every reader reports what it skipped through log_fn at its end.
#include "quorel_engine/data/datasets_py.hpp"

#include "core/datasets/readers.hpp"

namespace py = pybind11;
using namespace py::literals;
namespace ds = quorel::datasets;
using quorel_datasets_py::opt_dir;
using quorel_datasets_py::RecordBuilder;
using quorel_datasets_py::run_core;
using quorel_datasets_py::SizeProbe;
using quorel_datasets_py::text;

namespace {

// Reads a dataset in any of five annotation formats into a Python pair of image records and
// labels, and registers the functions that do it. load_dataset settles on a format name, finds the
// matching loader in the module's _LOADERS dict and calls it; the loader turns its paths into
// strings, runs the C++ reader through run_core and passes the result to finish. YOLO takes a
// longer way: locate, read the YAML description, plan, then read. load_dataset looks up
// detect_format, _LOADERS and ALL_FORMATS on the module at call time, so register_loaders must
// have set them first.
py::module_ this_module() { return py::module_::import("quorel_engine.quorel_data.loaders"); }

// Sorting the (reason, count) pairs gives the lines a fixed order, whatever order the skips were
// counted in. An entry {"no size": 3} is logged as "  ! skipped 3 no size"; an empty mapping logs
// nothing.
void report_skipped(py::handle skipped, py::handle log_fn) {
  py::list items = py::module_::import("builtins").attr("sorted")(skipped.attr("items")());
  for (py::handle item : items) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    qpy::log(log_fn, "  ! skipped " + qpy::str(kv[1]) + " " + qpy::str(kv[0]));
  }
}

// Copies the tally into a dict so that skips counted in C++ and skips counted in a Python mapping
// go through the same line format.
void report_tally(const ds::SkipTally& tally, py::handle log_fn) {
  py::dict d;
  for (const auto& [reason, count] : tally) d[text(reason)] = count;
  report_skipped(d, log_fn);
}

// Common end of the five loaders. The tally is logged before the records are converted, so the
// skip lines are out even if the conversion raises.
py::tuple finish(ds::LoadResult& res, py::handle log_fn) {
  report_tally(res.skipped, log_fn);
  RecordBuilder b;
  py::list images = b.images(res.images);
  return py::make_tuple(images, b.labels(res.labels));
}

// The id is forced to a string while the name is stored as given. Width and height go through
// Python's int, so "640" becomes 640 and a value int refuses raises here.
py::object empty_image(py::object img_id, py::object name, py::object width, py::object height) {
  py::object to_int = py::module_::import("builtins").attr("int");
  py::dict d;
  d["id"] = py::str(img_id);
  d["name"] = name;
  d["width"] = to_int(width);
  d["height"] = to_int(height);
  // Each key gets its own new list. All five must exist even when empty, because coco_annotation
  // and collect_labels index them without a default.
  for (const char* k : {"bboxes", "polygons", "polylines", "keypoints", "tags"}) d[k] = py::list();
  return std::move(d);
}

// The set drops repeated labels, and sorted makes the result independent of the set's order. No
// images gives an empty list; an entry without "label" raises KeyError.
py::list collect_labels(py::iterable images) {
  py::set labels;
  for (py::handle rec : images)
    for (const char* k : {"bboxes", "polygons", "polylines", "keypoints", "tags"})
      for (py::handle e : rec[py::str(k)]) labels.add(e[py::str("label")]);
  return py::module_::import("builtins").attr("sorted")(labels);
}

// The image folder is accepted but unused: load_dataset calls every loader with the same three
// arguments, so the signature has to match.
py::tuple load_cvat(py::object path, py::object /*img_dir*/, py::object log_fn) {
  std::string p = qpy::fspath(path);
  ds::LoadResult res = run_core([&] { return ds::load_cvat(p); });
  return finish(res, log_fn);
}

py::tuple load_voc(py::object path, py::object img_dir, py::object log_fn) {
  std::string p = qpy::fspath(path), d = opt_dir(img_dir);
  // The reader gets a callback from this probe, so the probe is a local of this function and stays
  // alive until run_core has returned.
  SizeProbe probe(false);
  ds::LoadResult res = run_core([&] { return ds::load_voc(p, d, probe.fn()); });
  return finish(res, log_fn);
}

py::tuple load_coco(py::object path, py::object img_dir, py::object log_fn) {
  std::string p = qpy::fspath(path), d = opt_dir(img_dir);
  SizeProbe probe(false);
  ds::LoadResult res = run_core([&] { return ds::load_coco(p, d, probe.fn()); });
  return finish(res, log_fn);
}

py::tuple load_labelme(py::object path, py::object img_dir, py::object log_fn) {
  std::string p = qpy::fspath(path), d = opt_dir(img_dir);
  SizeProbe probe(false);
  ds::LoadResult res = run_core([&] { return ds::load_labelme(p, d, probe.fn()); });
  return finish(res, log_fn);
}

// A reason not seen before starts from 0, so its first call stores n and later calls add to it.
// The reason text is the key, so the same wording always lands in the same count.
void count(py::handle skipped, const char* reason, std::int64_t n = 1) {
  py::str key(reason);
  py::object have = skipped.attr("get")(key, 0);
  skipped[key] = have + py::int_(n);
}

// One annotation object: looks its image and category up in the caller's mappings (with the
// interpreter's key equality), converts its geometry through the core and appends the entries
// to the image's record. A required number that is not one raises ValueError after the
// entries appended before it, as the reader's loop expects.
void coco_annotation(py::object ann, py::object images_by_id, py::object cats, py::object skipped) {
  // A missing "image_id" makes the inner get return None, which normally matches no image either,
  // so both cases end in the same skip count.
  py::object rec = images_by_id.attr("get")(ann.attr("get")("image_id"));
  if (rec.is_none()) return count(skipped, "annotations with unknown image_id");
  py::object cid = ann.attr("get")("category_id");
  if (cid.is_none()) return count(skipped, "annotations without category_id");
  // An unknown category is not skipped here. It travels on as JSON null and reaches the core as a
  // null pointer, together with the id itself.
  py::object cat = cats.attr("get")(cid);
  py::object dumps = py::module_::import("json").attr("dumps");
  // JSON text carries the Python objects over to the core's own parser. All dumps calls must
  // finish before the interpreter lock is released below.
  std::string ann_text = qpy::str(dumps(ann));
  std::string cat_text = cat.is_none() ? "null" : qpy::str(dumps(cat));
  std::string cid_text = qpy::str(dumps(cid));
  ds::ImageRecord tmp;
  ds::SkipTally tally;
  bool non_numeric = false;
  {
    // Until this block ends no Python object may be touched. Its inputs are plain strings, and its
    // results go to tmp, tally and non_numeric, which are declared outside so that they survive
    // it.
    py::gil_scoped_release nogil;
    auto a = ds::json::Document::parse(ann_text);
    auto c = ds::json::Document::parse(cat_text);
    auto i = ds::json::Document::parse(cid_text);
    // The failure is only noted here, because a Python error cannot be raised without the lock.
    // What annotate_coco put into tmp before throwing is kept.
    try {
      ds::annotate_coco(a.root(), c.root().is_null() ? nullptr : &c.root(), i.root(), tmp, tally);
    } catch (const ds::NotNumeric&) {
      non_numeric = true;
    }
  }
  RecordBuilder b;
  // Extends the lists already in the caller's record, so repeated annotations of one image
  // accumulate in call order.
  auto extend = [&](const char* key, py::object items) { rec[py::str(key)].attr("extend")(items); };
  extend("bboxes", b.entries(tmp.bboxes));
  extend("polygons", b.entries(tmp.polygons));
  extend("polylines", b.entries(tmp.polylines));
  extend("keypoints", b.entries(tmp.keypoints));
  extend("tags", b.entries(tmp.tags));
  // Counts are merged before the raise below, so the caller's mapping is up to date even when this
  // annotation fails.
  for (const auto& [reason, n] : tally) count(skipped, reason.c_str(), n);
  if (non_numeric) qpy::raise(PyExc_ValueError, "annotation value is not a finite number");
}

// A description is a few lines; anything far larger is no dataset description.
constexpr std::int64_t kMaxDescriptionBytes = 1 << 20;
// Values counted as often as aliases repeat them: a real description has a few hundred, an alias
// bomb (anchors nested into one another) billions, which every later str() would expand.
constexpr std::size_t kMaxDescriptionValues = 100000;

// Counts the values of `data`, each alias as often as it occurs, and stops at `limit`.
bool within_value_count(py::handle data, std::size_t limit) {
  // An explicit stack replaces recursion, so deep nesting cannot exhaust the C++ stack. The
  // handles are borrowed: data keeps every value alive, and nothing is changed during the walk.
  std::vector<py::handle> todo{data};
  std::size_t seen = 0;
  while (!todo.empty()) {
    py::handle v = todo.back();
    todo.pop_back();
    // Containers count as well as their contents. With a limit of 3, [1, 2] makes three values and
    // passes, while [1, 2, 3] makes four and fails. This also ends the walk for a list that
    // contains itself.
    if (++seen > limit) return false;
    if (PyDict_Check(v.ptr())) {
      // Keys are values too: a mapping with one plain pair counts as three.
      for (auto kv : py::reinterpret_borrow<py::dict>(v)) {
        todo.push_back(kv.first);
        todo.push_back(kv.second);
      }
    } else if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
      for (py::handle e : v) todo.push_back(e);
    }
    // Everything still waiting would be counted later, so a stack longer than the limit already
    // decides the answer and need not grow further.
    if (todo.size() > limit) return false;
  }
  return true;
}

// PyYAML's complaint as one line with its line and column (both from 1): a marked error
// carries its place, a reader error (a character YAML never allows) its offset in the text.
std::string yaml_fault(py::handle err, py::handle content) {
  // Attributes are read with a default because not every YAML error has them. The text falls back
  // from problem to context and, further down, to the name of the error's class.
  py::object problem = py::getattr(err, "problem", py::none());
  if (problem.is_none()) problem = py::getattr(err, "context", py::none());
  py::object mark = py::getattr(err, "problem_mark", py::none());
  if (mark.is_none()) mark = py::getattr(err, "context_mark", py::none());
  long long line = -1, column = -1;
  if (!mark.is_none()) {
    // PyYAML's marks count lines and columns from 0.
    line = mark.attr("line").cast<long long>() + 1;
    column = mark.attr("column").cast<long long>() + 1;
  } else if (py::object pos = py::getattr(err, "position", py::none()); !pos.is_none()) {
    py::object before = content[py::slice(py::none(), pos, py::none())];
    line = before.attr("count")("\n").cast<long long>() + 1;
    column = pos.cast<long long>() - (before.attr("rfind")("\n").cast<long long>() + 1) + 1;
    problem = py::str(err).attr("split")("\n")[py::int_(0)];  // "unacceptable character #x0000: ..."
  }
  std::string what = problem.is_none() ? qpy::str(py::type::handle_of(err).attr("__name__")) : qpy::str(problem);
  if (line > 0) what += " (line " + std::to_string(line) + ", column " + std::to_string(column) + ")";
  return what;
}

// The description is read with PyYAML's safe loader, so its values have exactly the types
// that loader gives; only the six keys the reader uses are taken over.
ds::YoloDescription read_description(const std::string& yaml_path, py::module_& yaml) {
  ds::YoloDescription desc;
  py::object builtins = py::module_::import("builtins");
  const std::string where = "YOLO dataset: " + yaml_path;
  // The size is checked on disk, before any of the content is read into memory.
  if (py::module_::import("os.path").attr("getsize")(text(yaml_path)).cast<std::int64_t>() > kMaxDescriptionBytes)
    qpy::raise(PyExc_ValueError, where + " is larger than 1 MiB; a dataset description is a few lines");
  // Read whole (it is small, see above), so no open file outlives an error of the parser.
  py::object content =
      py::module_::import("pathlib").attr("Path")(text(yaml_path)).attr("read_text")("encoding"_a = "utf-8");
  py::object data;
  try {
    data = yaml.attr("safe_load")(content);
  } catch (py::error_already_set& e) {
    // A RecursionError is no YAMLError, so it needs its own case. Both become a ValueError naming
    // the file; other exceptions pass through unchanged.
    if (e.matches(PyExc_RecursionError))
      qpy::raise_from(e, PyExc_ValueError, where + " is nested too deeply to read");
    if (e.matches(yaml.attr("YAMLError")))
      qpy::raise_from(e, PyExc_ValueError, where + " is not valid YAML: " + yaml_fault(e.value(), content));
    throw;
  }
  // An empty file loads as None. It and other false values count as a mapping without keys, so
  // they leave the description at its defaults instead of failing.
  if (!py::bool_(data)) data = py::dict();
  if (!py::isinstance<py::dict>(data))
    qpy::raise(PyExc_ValueError, where + " holds a " + qpy::str(py::type::handle_of(data).attr("__name__")) +
                                     ", not a mapping of keys such as 'names' and 'train'");
  // This has to come before the str conversions below, since those would write out every repeated
  // alias in full.
  if (!within_value_count(data, kMaxDescriptionValues))
    qpy::raise(PyExc_ValueError, where + " expands to more than " + std::to_string(kMaxDescriptionValues) +
                                     " values through its aliases; refusing to read it");
  // Only whether a shape is given is kept, not its numbers.
  desc.kpt_shape = py::bool_(data.attr("get")("kpt_shape"));
  py::object names = data.attr("get")("names");
  py::object to_int = builtins.attr("int");
  // Keys go through int, so 0 and "0" are the same class and the later entry wins. Empty or
  // missing names leave desc.names unset.
  if (py::isinstance<py::dict>(names) && py::len(names) > 0) {
    std::map<std::int64_t, std::string> m;
    for (auto kv : py::reinterpret_borrow<py::dict>(names)) {
      py::object k;
      try {
        k = to_int(kv.first);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        qpy::raise(PyExc_ValueError, "YOLO dataset: non-integer class id in 'names' of " + yaml_path);
      }
      // A class id beyond 64 bits can never match a label line's class field.
      int overflow = 0;
      // On overflow the call returns -1 without raising, so the flag must be tested; otherwise the
      // name would be stored under class -1.
      long long v = PyLong_AsLongLongAndOverflow(k.ptr(), &overflow);
      if (overflow == 0) m[v] = qpy::str(kv.second);
    }
    desc.names = std::move(m);
  } else if (py::isinstance<py::list>(names) && py::len(names) > 0) {
    std::map<std::int64_t, std::string> m;
    // In a list the position is the class id: ["cat", "dog"] gives 0 for cat and 1 for dog.
    std::int64_t i = 0;
    for (py::handle n : names) m[i++] = qpy::str(n);
    desc.names = std::move(m);
  }
  py::object p = data.attr("get")("path");
  desc.path = py::bool_(p) ? qpy::str(py::str(p).attr("strip")()) : "";
  std::vector<std::string> first_split;  // the entries of the first split given
  // The order is fixed here, not taken from the file, and it decides both the order of sources and
  // which split the others are compared with.
  for (const char* key : {"train", "val", "test"}) {
    py::object v = data.attr("get")(key);
    if (!py::bool_(v)) continue;
    // A single value becomes a list of one, so "images" and ["images"] compare as equal below.
    std::vector<std::string> entries;
    if (py::isinstance<py::list>(v)) {
      for (py::handle e : v) entries.push_back(qpy::str(e));
    } else {
      entries.push_back(qpy::str(v));
    }
    // Pushed before the size test that follows, which relies on the first split given making the
    // size 1. With train "a" and val "b", first_split is ["a"], own_split turns true and sources
    // holds a, b.
    desc.split_keys.push_back(key);
    // Splits that all name the same sources (train and val both "images") split nothing.
    if (desc.split_keys.size() == 1) first_split = entries;
    else if (entries != first_split) desc.own_split = true;
    desc.sources.insert(desc.sources.end(), entries.begin(), entries.end());
  }
  return desc;
}

py::tuple load_yolo(py::object path, py::object img_dir, py::object log_fn) {
  // Imported first, so a missing PyYAML fails the call even for a folder without a description.
  py::module_ yaml = py::module_::import("yaml");
  std::string p = qpy::fspath(path), d = opt_dir(img_dir);
  ds::YoloLocation loc = run_core([&] { return ds::yolo_locate(p); });
  ds::YoloDescription desc;
  // Without a description file desc keeps its defaults, and the plan rests on the location alone.
  if (!loc.yaml_path.empty()) desc = read_description(loc.yaml_path, yaml);
  ds::YoloPlan plan = run_core([&] { return ds::yolo_plan(loc, desc); });
  for (const auto& line : plan.log_lines) qpy::log(log_fn, line);
  // All splits form one pool, which the run splits again its own way: said once, so a user who
  // prepared a validation split knows it is not the one used.
  if (desc.own_split) {
    std::string keys;
    for (const auto& k : desc.split_keys) keys += (keys.empty() ? "" : ", ") + k;
    qpy::log(log_fn, "  NOTE: the dataset's own split (" + keys + " in " + loc.yaml_path +
                         ") is not kept: its images form one pool, from which the run draws its own "
                         "validation images (VAL_RATIO of them, chosen by image name)");
  }
  // Stops before the probe is prepared and the read begins, and lists the searched sources in the
  // message.
  if (plan.image_files.empty()) {
    py::list srcs;
    for (const auto& s : plan.img_srcs) srcs.append(text(s));
    qpy::raise(PyExc_ValueError, "YOLO dataset: no images found under " + qpy::repr(srcs));
  }
  // Unlike the other loaders, this one creates the probe with true and prepares it before the
  // reader receives its callback.
  SizeProbe probe(true);
  probe.prepare();
  ds::LoadResult res = run_core([&] { return ds::yolo_read(plan, d, probe.fn()); });
  return finish(res, log_fn);
}

// Each root may be any path-like object. An empty result from the core becomes None, which callers
// have to test for.
py::object yolo_label_path(py::object img_path, py::object roots, bool allow_flat) {
  std::string p = qpy::fspath(img_path);
  std::vector<std::string> rs;
  for (py::handle r : roots) rs.push_back(qpy::fspath(r));
  auto out = run_core([&] { return ds::yolo_label_path(p, rs, allow_flat); });
  if (!out) return py::none();
  return text(*out);
}

py::object sniff_xml(py::object path) {
  std::string p = qpy::fspath(path);
  auto f = run_core([&] { return ds::sniff_xml(p); });
  return f ? py::object(py::str(*f)) : py::none();
}

py::object sniff_json(py::object path) {
  std::string p = qpy::fspath(path);
  auto f = run_core([&] { return ds::sniff_json(p); });
  return f ? py::object(py::str(*f)) : py::none();
}

py::str detect_format(py::object path) {
  std::string p = qpy::fspath(path);
  return py::str(run_core([&] { return ds::detect_format(p); }));
}

py::object load_dataset(py::object path, py::object img_dir, py::object fmt, py::object log_fn) {
  if (path.is_none() || !py::bool_(path)) qpy::raise(PyExc_ValueError, "load_dataset: empty dataset path");
  py::module_ m = this_module();
  // None, an empty string and blanks all ask for detection; " COCO " becomes "coco".
  py::object name = fmt.is_none() ? py::str("") : fmt;
  name = name.attr("strip")().attr("lower")();
  // Called through the module attribute, so a replacement set from Python takes effect.
  if (!py::bool_(name)) name = m.attr("detect_format")(path);
  py::object loaders = m.attr("_LOADERS");
  // A detected name passes the same check as a given one.
  if (!loaders.contains(name))
    qpy::raise(PyExc_ValueError, "Unknown dataset format " + qpy::repr(name) + " — expected one of " +
                                     qpy::repr(m.attr("ALL_FORMATS")));
  return loaders[name](path, img_dir, log_fn);
}

void register_loaders(py::module_& m) {
  m.doc() = "Dataset format detection and the five dataset readers.";
  m.attr("os") = py::module_::import("os");
  m.attr("json") = py::module_::import("json");
  m.attr("glob") = py::module_::import("glob");
  m.attr("ET") = py::module_::import("xml.etree.ElementTree");
  m.attr("defaultdict") = py::module_::import("collections").attr("defaultdict");

  m.attr("FORMAT_CVAT") = ds::kFormatCvat;
  m.attr("FORMAT_COCO") = ds::kFormatCoco;
  m.attr("FORMAT_YOLO") = ds::kFormatYolo;
  m.attr("FORMAT_VOC") = ds::kFormatVoc;
  m.attr("FORMAT_LABELME") = ds::kFormatLabelme;
  py::list all;
  for (const char* f : {ds::kFormatCvat, ds::kFormatCoco, ds::kFormatYolo, ds::kFormatVoc, ds::kFormatLabelme})
    all.append(f);
  m.attr("ALL_FORMATS") = all;
  m.attr("_IMAGE_EXTS") = py::set(qpy::image_extensions());

  m.def("load_dataset", &load_dataset, "Loads a dataset file or folder into (images, labels).", "path"_a,
        "img_dir"_a = py::none(), "fmt"_a = py::none(), "log_fn"_a = qpy::default_log_fn());
  m.def("detect_format", &detect_format, "The format name of a dataset file or folder.", "path"_a);
  m.def("_sniff_xml", &sniff_xml, "path"_a);
  m.def("_sniff_json", &sniff_json, "path"_a);
  m.def("_load_cvat", &load_cvat, "path"_a, "img_dir"_a, "log_fn"_a);
  m.def("_load_coco", &load_coco, "path"_a, "img_dir"_a, "log_fn"_a);
  m.def("_load_yolo", &load_yolo, "path"_a, "img_dir"_a, "log_fn"_a);
  m.def("_coco_annotation", &coco_annotation, "ann"_a, "images_by_id"_a, "cats"_a, "skipped"_a);
  m.def("_load_voc", &load_voc, "path"_a, "img_dir"_a, "log_fn"_a);
  m.def("_load_labelme", &load_labelme, "path"_a, "img_dir"_a, "log_fn"_a);
  m.def("_yolo_label_path", &yolo_label_path, "img_path"_a, "roots"_a, "allow_flat"_a);
  m.def("_empty_image", &empty_image, "img_id"_a, "name"_a, "width"_a, "height"_a);
  m.def("_collect_labels", &collect_labels, "images"_a);
  m.def("_name_for", [](py::object img_path, py::object img_dir) {
    std::string p = qpy::fspath(img_path), d = opt_dir(img_dir);
    return text(ds::name_for(p, d));
  }, "img_path"_a, "img_dir"_a);
  m.def("_report_skipped", &report_skipped, "skipped"_a, "log_fn"_a);

  // Must follow the m.def calls, because each _load_ function is read back from the module. The
  // keys have to equal the names detect_format returns. The dict holds the functions themselves,
  // so replacing _load_coco on the module later does not change what load_dataset calls.
  py::dict loaders;
  for (const char* f : {"cvat", "coco", "yolo", "voc", "labelme"})
    loaders[f] = m.attr((std::string("_load_") + f).c_str());
  m.attr("_LOADERS") = loaders;
}

}  // namespace

QUOREL_SUBPACKAGE("quorel_engine", "quorel_data");
QUOREL_SUBMODULE("quorel_engine", "quorel_data.loaders", register_loaders, nullptr);
