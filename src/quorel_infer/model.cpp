// quorel_infer.model: QuorelModel, which turns a bundle or its unpacked folder into loaded heads
// and runs them on images, and Results, the detections of one predict() call with drawing,
// saving and export.
//
// Both are plain Python classes whose methods are C++ functions, so callers (and the training
// side) see ordinary attributes. Heads are driven through their Python libraries (Ultralytics,
// torch, the decoders of quorel_infer.postprocess); image files are read and written by the core
// with the GIL released.
#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <unordered_set>

#include "core/common/errors.hpp"
#include "core/draw/image_io.hpp"
#include "core/fs/files.hpp"
#include "core/yolo/letterbox.hpp"
#include "pycommon/ndarray.hpp"
#include "pycommon/pycommon.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

// Serves both to import this module from its own functions and as the __module__ of its classes,
// so it has to agree with the names in the registration at the end.
constexpr const char* kModule = "quorel_infer.model";

// This list drives three things: the keywords predict() accepts, the slots of _CallParams, and the
// attributes copied from the model when a call gives no value. A name added here therefore needs
// an attribute of the same name in model_init. tag_input_size is absent because it is used up
// while loading.
const char* const kOverrides[] = {"poly_thresh",     "poly_epsilon",        "poly_min_area",
                                  "kp_thresh",       "polyline_thresh",     "polyline_gap_bridge",
                                  "tag_thresh",      "yolo_conf",           "yolo_iou"};

// Functions such as _imread, _load_seg and unpack_bundle are called through this module's
// attributes, so a replacement assigned from Python is picked up.
py::module_ this_module() { return py::module_::import(kModule); }
py::module_ os_path() { return py::module_::import("os.path"); }
py::object builtins(const char* name) { return py::module_::import("builtins").attr(name); }

using qpy::truthy;

// os.fsencode accepts text, bytes and path objects and gives the bytes the file system uses, so
// names that are not valid text still reach the core intact.
std::string fs_bytes(py::handle path) {
  return py::module_::import("os").attr("fsencode")(path).cast<std::string>();
}

py::object join(py::handle a, py::handle b) { return os_path().attr("join")(a, b); }

// The label of a YOLO class id: its name when the id is inside the list, else "class_<id>".
py::object yolo_label(const py::list& names, long long id) {
  if (id >= 0 && id < static_cast<long long>(names.size())) return names[static_cast<size_t>(id)];
  return py::str("class_" + std::to_string(id));
}

// ---- image sources ------------------------------------------------------------------------

py::object imread(py::object path) {
  const std::string p = fs_bytes(path);
  cv::Mat img;
  try {
    py::gil_scoped_release nogil;
    img = quorel::draw::read_image(p);
  } catch (const cv::Exception& e) {
    qpy::raise_cv_error(e);
  }
  // An empty matrix means that the file could not be decoded. It becomes None, which predict()
  // records as skipped and pixels() turns into an error.
  if (img.empty()) return py::none();
  return qpy::to_array(img);
}

// The lazy walk over a source: a stack of pending lists and folder listings.
class SourceIter {
 public:
  // The source is stored unexamined as a single frame, so a path that does not exist raises on the
  // first next() and not when the iterator is made.
  explicit SourceIter(py::object source) { pending_.push_back({py::list(), 0, std::move(source), false, true}); }

  // Works depth first on the top frame until an item turns up. For ["a.jpg", "dir"], the list is
  // opened, a.jpg is pushed as a single frame and returned, then dir is pushed and replaced by its
  // listing, whose images follow one per call. Exhausted frames are popped, and an empty stack
  // ends the iteration, also on later calls.
  py::tuple next() {
    while (!pending_.empty()) {
      Frame& f = pending_.back();
      if (f.single) {
        // The value is copied out before the pop, because f refers into the vector and classify
        // may push new frames onto it.
        py::object src = f.value;
        pending_.pop_back();
        if (auto item = classify(src)) return *item;
        continue;
      }
      if (f.index >= f.entries.size()) {
        pending_.pop_back();
        continue;
      }
      // The index moves on before anything is pushed, since a push can reallocate the vector and
      // leave f dangling.
      py::object entry = f.entries[f.index++];
      if (f.folder) {
        if (auto item = folder_entry(f.value, entry)) return *item;
      } else {
        pending_.push_back({py::list(), 0, entry, false, true});
      }
    }
    throw py::stop_iteration();
  }

 private:
  // Has three uses. A single frame holds one unexamined source in value; a folder frame holds file
  // names in entries and their folder in value; with both flags false, it is a nested list or
  // tuple whose entries are sources themselves.
  struct Frame {
    py::list entries;
    size_t index;
    py::object value;  // the folder of a listing, or the source of a single frame
    bool folder;
    bool single;
  };

  // Returns a (name, pixels, path) item, or nothing after pushing a frame for a list or folder. An
  // array is named "image" and has None as its path, the mark by which predict() knows in-memory
  // input. Paths have to be str; any other kind of object is refused as not found.
  std::optional<py::tuple> classify(py::object src) {
    py::module_ np = py::module_::import("numpy");
    if (py::isinstance(src, np.attr("ndarray"))) return py::make_tuple("image", src, py::none());
    if (PyList_Check(src.ptr()) || PyTuple_Check(src.ptr())) {
      pending_.push_back({py::list(src), 0, py::none(), false, false});
      return std::nullopt;
    }
    if (PyUnicode_Check(src.ptr())) {
      if (truthy(os_path().attr("isdir")(src))) {
        pending_.push_back({qpy::list_image_files(src), 0, src, true, false});
        return std::nullopt;
      }
      if (truthy(os_path().attr("isfile")(src)))
        return py::make_tuple(os_path().attr("basename")(src), this_module().attr("_imread")(src), src);
    }
    qpy::raise(PyExc_FileNotFoundError, "predict source not found: " + qpy::repr(src));
  }

  // Subfolders and files with other extensions are passed over silently, so a folder is read one
  // level deep. An image that cannot be decoded is still returned, with None for its pixels, so
  // that it gets reported.
  std::optional<py::tuple> folder_entry(py::handle folder, py::object name) {
    py::object path = join(folder, name);
    if (!truthy(os_path().attr("isfile")(path))) return std::nullopt;
    // Lower case makes IMG.JPG match .jpg; the entries of _IMAGE_EXTS must therefore be lower case
    // and start with a dot.
    py::object ext = os_path().attr("splitext")(name)[py::int_(1)].attr("lower")();
    // Both 0 and -1 differ from 1, so the pending error tells a failed test from an extension that
    // is simply not in the set.
    if (PySequence_Contains(this_module().attr("_IMAGE_EXTS").ptr(), ext.ptr()) != 1) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return std::nullopt;
    }
    return py::make_tuple(name, this_module().attr("_imread")(path), path);
  }

  // The last frame is the one being walked; those below it resume once it is used up.
  std::vector<Frame> pending_;
};

// How many items the walk over `source` will give, found without reading any image: the total
// a progress report counts towards. Anything the walk would refuse counts nothing here.
long long count_sources(py::handle source) {
  if (py::isinstance(source, py::module_::import("numpy").attr("ndarray"))) return 1;
  if (PyList_Check(source.ptr()) || PyTuple_Check(source.ptr())) {
    long long n = 0;
    // Nested lists add up: ["a.jpg", ["b.jpg", array]] counts 3 when both files exist.
    for (py::handle item : source) n += count_sources(item);
    return n;
  }
  if (!PyUnicode_Check(source.ptr())) return 0;
  if (truthy(os_path().attr("isfile")(source))) return 1;
  if (!truthy(os_path().attr("isdir")(source))) return 0;
  return static_cast<long long>(py::len(qpy::list_image_files(source)));
}

// Every name handed out is entered in the table, so a later input whose own name equals a
// generated one (a.jpg, a.jpg, a_1.jpg) is renamed as well instead of colliding.
py::str uniquify(py::str name, py::dict seen) {
  // The table maps a name to the next counter to try for it. Three inputs called a.jpg become
  // a.jpg, a_1.jpg and a_2.jpg, the entry for a.jpg going from 1 to 2 to 3, so earlier counters
  // are not tried again.
  const long long n = seen.contains(name) ? seen[name].cast<long long>() : 0;
  if (n == 0) {
    seen[name] = 1;
    return name;
  }
  py::tuple parts = os_path().attr("splitext")(name);
  const std::string stem = parts[0].cast<std::string>(), ext = parts[1].cast<std::string>();
  long long k = n;
  py::str candidate;
  // A candidate can already be taken by an input of that very name: after a_1.jpg and a.jpg, a
  // second a.jpg becomes a_2.jpg.
  do {
    candidate = py::str(stem + "_" + std::to_string(k) + ext);
    ++k;
  } while (seen.contains(candidate));
  seen[name] = k;
  seen[candidate] = 1;
  return candidate;
}

// ---- the model ----------------------------------------------------------------------------

// A device the caller asked for must be there: torch would otherwise fail at the first tensor
// moved to it, in its own words, after the loading had begun.
py::object require_device(py::object device) {
  py::module_ torch = py::module_::import("torch");
  py::object dev;
  try {
    dev = torch.attr("device")(device);
  } catch (py::error_already_set& e) {
    // Errors outside the ordinary kind, such as an interrupt, go on unchanged and are not reported
    // as an unknown device.
    if (!qpy::is_ordinary(e)) throw;
    qpy::raise(PyExc_RuntimeError, "unknown device " + qpy::repr(device) + "; use 'cpu', 'cuda' or 'cuda:N'");
  }
  const std::string type = py::str(dev.attr("type")).cast<std::string>();
  // Neither of these depends on hardware, so there is no backend to ask.
  if (type == "cpu" || type == "meta") return dev;
  // The mps backend lives under torch.backends, the others directly under torch, as torch.cuda
  // does. If none is found, or it lacks the query functions, the checks below are skipped and the
  // device is accepted as parsed.
  py::object backend = type == "mps" ? py::getattr(torch.attr("backends"), "mps", py::none())
                                     : py::getattr(torch, type.c_str(), py::none());
  std::string kind = type;
  for (char& ch : kind) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string asked = "the device " + qpy::repr(device) + " was asked for, but ";
  const std::string fallback = "; ask for 'cpu', or leave the device unset to choose automatically";
  if (!backend.is_none() && py::hasattr(backend, "is_available") && !truthy(backend.attr("is_available")()))
    qpy::raise(PyExc_RuntimeError, asked + "torch sees no " + kind + " device on this machine" + fallback);
  py::object index = dev.attr("index");
  // A plain 'cuda' has no index, so its count is not checked. Indices start at 0: on a machine
  // with one device, cuda:1 is refused because 1 >= 1.
  if (!index.is_none() && !backend.is_none() && py::hasattr(backend, "device_count")) {
    const long long count = backend.attr("device_count")().cast<long long>();
    if (index.cast<long long>() >= count)
      qpy::raise(PyExc_RuntimeError, asked + "torch sees " + std::to_string(count) + " " + kind +
                                         " device(s) on this machine" + fallback);
  }
  return dev;
}

// An unset device means CUDA if torch reports it as available, else the CPU. The automatic choice
// does not consider other backends; those have to be asked for by name.
py::object resolve_device(py::object device) {
  py::module_ torch = py::module_::import("torch");
  if (truthy(device)) return require_device(device);
  const bool cuda = truthy(torch.attr("cuda").attr("is_available")());
  return torch.attr("device")(cuda ? "cuda" : "cpu");
}

// A segmentation head through the checked reader of quorel_infer.models: (net, classes, input size).
py::tuple load_seg(py::object path, py::object device) {
  py::tuple r = py::module_::import("quorel_infer.models").attr("_load_seg_checkpoint")(path, device);
  return py::make_tuple(r[0], r[1], r[2]);
}

// Returns the folder that holds the heads: the source itself if it is a folder, else a temporary
// folder into which the bundle is unpacked. It reads verify_key and require_signature from self,
// so model_init sets those first.
py::object materialize(py::object self, py::object source) {
  py::object verify_key = self.attr("verify_key");
  const bool wants_verification = !verify_key.is_none() || truthy(self.attr("require_signature"));
  // A binary file object holding a bundle is read as the bundle file would be.
  const bool path_like = PyUnicode_Check(source.ptr()) || PyBytes_Check(source.ptr()) || py::hasattr(source, "__fspath__");
  const bool file_object = !path_like && py::hasattr(source, "read");
  if (path_like && truthy(os_path().attr("isdir")(source))) {
    // A demand for a signature is refused for a folder, as ignoring it would leave the caller
    // believing that a check had been made.
    if (wants_verification)
      qpy::raise(PyExc_RuntimeError,
                 "verify_key/require_signature only apply to a bundle file; " + qpy::fspath(source) +
                     " is an already-unpacked directory, which carries no signature.");
    return source;
  }
  if (file_object || (path_like && truthy(os_path().attr("isfile")(source)))) {
    py::object tmp = py::module_::import("tempfile").attr("mkdtemp")("prefix"_a = "quorel_model_");
    // The finalizer is registered before unpacking starts, so the folder goes away with the model,
    // or at interpreter exit, even if unpacking fails. Its arguments must not refer to self, or
    // the model could not be collected.
    py::object cleanup = py::module_::import("weakref").attr("finalize")(
        self, py::module_::import("shutil").attr("rmtree"), tmp, "ignore_errors"_a = true);
    self.attr("_tmp_cleanup") = cleanup;
    // Refusals of its heads name the bundle and the member, not the temporary copy.
    py::object name = file_object ? py::getattr(source, "name", py::none()) : py::object(py::str(qpy::fspath(source)));
    // A file object may have no name, or one that is not text, such as a descriptor number; a
    // general phrase then stands in for it.
    self.attr("_bundle_name") = PyUnicode_Check(name.ptr()) ? name : py::str("the bundle file object");
    try {
      return this_module().attr("unpack_bundle")(source, tmp, "verify_key"_a = verify_key,
                                                 "require_signature"_a = self.attr("require_signature"));
    } catch (py::error_already_set& e) {
      // Remove what was unpacked at once; an interrupt leaves the folder to the finalizer.
      if (qpy::is_ordinary(e)) cleanup();
      throw;
    }
  }
  qpy::raise(PyExc_FileNotFoundError, "model source not found: " + qpy::str(source));
}

// Loads one head from `path` (the layout path `rel` under the root). For a bundle, a refusal
// that names the unpacked copy (which is deleted with the model) names the bundle and its
// member instead: "<bundle>: quorel_bb/train/weights/best.pt".
template <typename F>
py::object load_head(py::object self, py::handle path, const char* rel, F&& load) {
  try {
    return load();
  } catch (py::error_already_set& e) {
    // A model loaded from a folder has no _bundle_name, so its errors already show a path the user
    // knows and pass through. The same goes for errors other than RuntimeError.
    py::object bundle = py::getattr(self, "_bundle_name", py::none());
    if (bundle.is_none() || !e.matches(PyExc_RuntimeError)) throw;
    // rel is the name of a module attribute such as _BBOX_REL; the path itself is read from there.
    std::string member = qpy::str(this_module().attr(rel));
    // Members are shown with forward slashes, whatever separator the platform uses.
    std::replace(member.begin(), member.end(), '\\', '/');
    const std::string copy = qpy::str(path), shown = qpy::str(bundle) + ": " + member;
    std::string text = qpy::str(e.value());
    bool renamed = false;
    // The quoted form is replaced first, because repr may escape characters of the path, such as
    // backslashes, so that the plain form would not match inside it. The search resumes after the
    // inserted text, so a replacement that contained the old path could not loop.
    for (const auto& [from, to] : {std::pair{qpy::repr(py::str(copy)), qpy::repr(py::str(shown))}, std::pair{copy, shown}})
      for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
        renamed = true;
      }
    // A message that does not mention the copy has nothing to rename, so the original error goes
    // on as it was.
    if (!renamed) throw;
    qpy::raise_from(e, PyExc_RuntimeError, text);
  }
}

// Fills self.models with the heads whose files exist under root; a missing head is normal, but at
// least one must be found. The keys chosen here are those that class_names and predict_one test
// for. A head file that exists but is refused stops the whole load.
void load_all(py::object self, py::object root) {
  py::module_ m = this_module();
  // self.models must already be a dict: models then refers to that same object, and the
  // assignments below show up on self.
  py::dict models = self.attr("models");
  py::object device = self.attr("device");
  auto path_of = [&](const char* rel) { return join(root, m.attr(rel)); };
  auto exists = [&](py::handle p) { return truthy(os_path().attr("exists")(p)); };
  // A YOLO head is rebuilt from its checkpoint's checked data, never unpickled.
  auto yolo = [&](py::handle p, const char* rel) { return load_head(self, p, rel, [&] { return m.attr("_load_yolo")(p); }); };
  auto seg = [&](py::handle p, const char* rel) {
    return load_head(self, p, rel, [&] { return m.attr("_load_seg")(p, device); });
  };

  py::object bbox = path_of("_BBOX_REL");
  if (exists(bbox)) models["bbox"] = yolo(bbox, "_BBOX_REL");
  py::object poly_seg = path_of("_POLYGON_SEG_REL"), poly_yolo = path_of("_POLYGON_YOLO_REL");
  // The segmentation checkpoint takes precedence over the YOLO one, so at most one polygon head is
  // loaded and polygons are not reported twice.
  if (exists(poly_seg)) models["polygon_seg"] = seg(poly_seg, "_POLYGON_SEG_REL");
  else if (exists(poly_yolo)) models["polygon"] = yolo(poly_yolo, "_POLYGON_YOLO_REL");
  py::object kp = path_of("_KEYPOINT_SEG_REL");
  if (exists(kp)) models["keypoint_seg"] = seg(kp, "_KEYPOINT_SEG_REL");
  py::object pl = path_of("_POLYLINE_SEG_REL");
  if (exists(pl)) models["polyline_seg"] = seg(pl, "_POLYLINE_SEG_REL");
  py::object tag = path_of("_TAG_REL"), tag_names = path_of("_TAG_NAMES_REL");
  // Scores mean nothing without the names they belong to, so the tag head is loaded only when both
  // files are present.
  if (exists(tag) && exists(tag_names)) {
    py::module_ checked = py::module_::import("quorel_infer.models");
    // The names come first because the checkpoint reader is told how many classes to expect.
    py::list names = load_head(self, tag_names, "_TAG_NAMES_REL", [&] { return checked.attr("_read_tag_names")(tag_names); });
    py::tuple r = load_head(self, tag, "_TAG_REL", [&] { return checked.attr("_load_tag_checkpoint")(tag, py::len(names), device); });
    py::object net = r[0], size = r[1];
    // A size stored with the checkpoint wins over the tag_input_size argument.
    if (size.is_none()) size = self.attr("tag_input_size");
    // The tuple is network, names, input size and threshold, in the order predict_one reads them;
    // the threshold may be None.
    models["tag"] = py::make_tuple(net, names, builtins("int")(size), r[2]);
  }
  if (py::len(models) == 0)
    qpy::raise(PyExc_RuntimeError, "No quorel sub-models found under " + qpy::str(root) +
                                       ". Expected a bundle produced by training (quorel_model.pt) or its "
                                       "unpacked folder.");
}

// Gives the names as a list whose position serves as the class id in yolo_label. A mapping is read
// in sorted key order, so {1: "dog", 0: "cat"} gives cat, dog; this relies on ids that run from 0
// without gaps.
py::list yolo_names(py::object self, py::object key) {
  py::object names = self.attr("models")[key].attr("names");
  py::list out;
  if (PyDict_Check(names.ptr()) || py::isinstance(names, py::module_::import("collections.abc").attr("Mapping"))) {
    for (py::handle k : builtins("sorted")(names)) out.append(names[k]);
    return out;
  }
  return builtins("list")(names);
}

// Collects the distinct names in a fixed order of heads: box, polygon, keypoint, polyline, tag.
// model_init hands out palette colours in this order, so changing it would change the colour of
// classes in existing models.
py::list class_names(py::object self) {
  py::dict models = self.attr("models");
  py::list out;
  py::set seen;  // names are texts (checked at load), so one set lookup each
  auto add = [&](py::handle names) {
    for (py::handle n : names) {
      const int known = PySet_Contains(seen.ptr(), n.ptr());
      if (known < 0) throw py::error_already_set();
      if (known == 0) {
        seen.add(n);
        out.append(n);
      }
    }
  };
  for (const char* key : {"bbox", "polygon"})
    if (models.contains(key)) add(self.attr("_yolo_names")(key));
  for (const char* key : {"polygon_seg", "keypoint_seg", "polyline_seg"})
    if (models.contains(key)) add(models[key][py::int_(1)]);
  if (models.contains("tag")) add(models["tag"][py::int_(1)]);
  return out;
}

// The order of steps matters. The settings are in place before _materialize and _load_all, which
// read some of them from self, and the colour map comes last because it needs the loaded class
// names.
void model_init(py::object self, py::object source, py::object device, py::object poly_thresh,
                py::object kp_thresh, py::object polyline_thresh, py::object tag_thresh, py::object yolo_conf,
                py::object yolo_iou, py::object tag_input_size, py::object poly_epsilon, py::object poly_min_area,
                py::object polyline_gap_bridge, py::object verify_key, py::object require_signature) {
  self.attr("verify_key") = verify_key;
  self.attr("require_signature") = require_signature;
  // The device is settled before the bundle is unpacked, so a wrong one fails without anything
  // written to disk.
  self.attr("device") = this_module().attr("_resolve_device")(device);
  self.attr("poly_thresh") = poly_thresh;
  self.attr("kp_thresh") = kp_thresh;
  self.attr("polyline_thresh") = polyline_thresh;
  self.attr("tag_thresh") = tag_thresh;
  self.attr("yolo_conf") = yolo_conf;
  self.attr("yolo_iou") = yolo_iou;
  self.attr("tag_input_size") = tag_input_size;
  self.attr("poly_epsilon") = poly_epsilon;
  self.attr("poly_min_area") = poly_min_area;
  self.attr("polyline_gap_bridge") = polyline_gap_bridge;
  self.attr("root") = self.attr("_materialize")(source);
  self.attr("models") = py::dict();
  // Ultralytics keeps the settings of the last call on the model's shared predictor, so two
  // calls with different thresholds running at once would see each other's: each YOLO head runs
  // one call at a time.
  self.attr("_yolo_locks") = py::dict();
  self.attr("_load_all")(self.attr("root"));
  // Locks are created after loading because just the YOLO heads that were found get one.
  py::dict locks = self.attr("_yolo_locks");
  for (const char* key : {"bbox", "polygon"})
    if (py::dict(self.attr("models")).contains(key)) locks[key] = py::module_::import("threading").attr("Lock")();
  // One map for the life of the model is handed to each Results, so a class keeps its colour
  // across images and calls.
  self.attr("color_map") = py::module_::import("quorel_infer.draw").attr("color_map_for")(self.attr("class_names")());
}

// ---- prediction ---------------------------------------------------------------------------

void call_params_init(py::object self, py::object model, py::dict overrides) {
  // An override of None counts as not given. With yolo_conf=0.6 on a model set to 0.25,
  // p.yolo_conf is 0.6 and the other values are the model's. They are copied once per call, so
  // changing the model's attributes meanwhile does not affect a running call.
  for (const char* k : kOverrides) {
    py::object v = overrides.contains(k) ? py::object(overrides[k]) : py::object(py::none());
    if (v.is_none()) v = model.attr(k);
    self.attr(k) = v;
  }
}

// Runs one YOLO head on the image, holding that head's lock.
py::list yolo_predict(py::object self, const char* key, py::dict kwargs) {
  py::object lock = py::dict(self.attr("_yolo_locks")).contains(key)
                        ? py::object(self.attr("_yolo_locks")[key])
                        : py::object(py::none());
  py::object model = self.attr("models")[key];
  qpy::UltralyticsThreads keep;
  // A head placed in models after construction has no lock and runs without one.
  if (lock.is_none()) return py::list(model.attr("predict")(**kwargs));
  // Acquired outside the try block: if an interrupt ends the wait, there is no lock to release.
  lock.attr("acquire")();
  try {
    // The list is completed while the lock is held, so no result is still being computed when
    // another thread enters.
    py::list out = py::list(model.attr("predict")(**kwargs));
    lock.attr("release")();
    return out;
  } catch (...) {
    // Without this release a failed call would leave the next one on the same head waiting
    // forever.
    lock.attr("release")();
    throw;
  }
}

// Runs the loaded heads one after another and returns one flat list: boxes, polygons, keypoints,
// polylines, tags. Thresholds come from p, the values of this call, not from self.
py::list predict_one(py::object self, py::object bgr, py::object p) {
  py::tuple shape = bgr.attr("shape");
  const py::object h = shape[0], w = shape[1];
  py::list dets;
  py::dict models = self.attr("models");
  py::object device = self.attr("device");
  py::str device_text = py::str(device);
  py::module_ post = py::module_::import("quorel_infer.postprocess");

  if (models.contains("bbox")) {
    py::list names = self.attr("_yolo_names")("bbox");
    py::dict kw("source"_a = bgr, "conf"_a = p.attr("yolo_conf"), "iou"_a = p.attr("yolo_iou"),
                "device"_a = device_text, "verbose"_a = false);
    for (py::handle r : yolo_predict(self, "bbox", kw)) {
      py::object boxes = r.attr("boxes");
      if (boxes.is_none()) continue;
      // Whole tensors are moved to the CPU and turned into lists at once; fetching single elements
      // would cost a device transfer for each number.
      py::list xyxy = boxes.attr("xyxy").attr("cpu")().attr("tolist")();
      py::list cls = boxes.attr("cls").attr("cpu")().attr("tolist")();
      py::list conf = boxes.attr("conf").attr("cpu")().attr("tolist")();
      const size_t n = py::len(boxes);
      for (size_t i = 0; i < n; ++i) {
        py::dict d;
        d["type"] = "bbox";
        d["box"] = xyxy[i];  // a new list of four floats
        d["score"] = builtins("float")(conf[i]);
        // Class ids arrive as floats, so 2.0 is made an int before it can index the names.
        d["label"] = yolo_label(names, builtins("int")(cls[i]).cast<long long>());
        dets.append(d);
      }
    }
  }

  if (models.contains("polygon_seg")) {
    // A segmentation head is a tuple of network, classes and input size, as load_seg returns it.
    py::tuple head = models["polygon_seg"];
    py::object probs = post.attr("seg_probs")(head[0], bgr, head[2], device, h, w);
    py::object out = post.attr("decode_polygons")(probs, head[1], h, w, "thresh"_a = p.attr("poly_thresh"),
                                                  "min_area"_a = p.attr("poly_min_area"),
                                                  "eps_ratio"_a = p.attr("poly_epsilon"));
    dets.attr("extend")(out);
  } else if (models.contains("polygon")) {
    // Reached just when no segmentation head for polygons was loaded, in line with the choice made
    // in load_all.
    py::list names = self.attr("_yolo_names")("polygon");
    py::dict kw("source"_a = bgr, "conf"_a = p.attr("yolo_conf"), "iou"_a = p.attr("yolo_iou"),
                "device"_a = device_text, "retina_masks"_a = true, "verbose"_a = false);
    py::object true_div = py::module_::import("operator").attr("truediv");
    py::object all_rows = builtins("slice")(py::none());
    for (py::handle r : yolo_predict(self, "polygon", kw)) {
      py::object masks = r.attr("masks");
      if (masks.is_none()) continue;
      py::object xy = masks.attr("xy");
      py::object orig = r.attr("orig_shape");
      // orig_shape is (height, width), hence index 1 for x. The factors bring outlines to the size
      // of the image given: a width of 1280 against an orig_shape width of 640 doubles x, while
      // equal sizes give 1.0.
      py::object sx = true_div(w, orig[py::int_(1)]), sy = true_div(h, orig[py::int_(0)]);
      py::object boxes = r.attr("boxes");
      // Masks can come without boxes; their polygons then get class 0 and score 1.0, set below.
      const bool have_boxes = !boxes.is_none() && py::len(boxes) > 0;
      py::list cls, conf;
      if (have_boxes) {
        cls = boxes.attr("cls").attr("cpu")().attr("tolist")();
        conf = boxes.attr("conf").attr("cpu")().attr("tolist")();
      }
      const size_t n = py::len(masks);
      for (size_t i = 0; i < n; ++i) {
        py::object outline = xy[py::int_(i)];
        // Fewer than three points enclose no area, so such an outline gives no detection.
        if (py::len(outline) < 3) continue;
        // Scaled as arrays, so the products keep the outline's own precision.
        py::list xs = (py::object(outline[py::make_tuple(all_rows, 0)]) * sx).attr("tolist")();
        py::list ys = (py::object(outline[py::make_tuple(all_rows, 1)]) * sy).attr("tolist")();
        py::list pts;
        for (size_t k = 0; k < xs.size(); ++k)
          pts.append(py::make_tuple(builtins("float")(xs[k]), builtins("float")(ys[k])));
        long long cid = 0;
        py::object score = py::float_(1.0);
        if (have_boxes) {
          cid = builtins("int")(cls[i]).cast<long long>();
          score = builtins("float")(conf[i]);
        }
        py::dict d;
        d["type"] = "polygon";
        d["points"] = pts;
        d["score"] = score;
        d["label"] = yolo_label(names, cid);
        dets.append(d);
      }
    }
  }

  if (models.contains("keypoint_seg")) {
    py::tuple head = models["keypoint_seg"];
    py::object probs = post.attr("seg_probs")(head[0], bgr, head[2], device, h, w);
    dets.attr("extend")(post.attr("decode_keypoints")(probs, head[1], h, w, head[2], "thresh"_a = p.attr("kp_thresh")));
  }
  if (models.contains("polyline_seg")) {
    py::tuple head = models["polyline_seg"];
    py::object probs = post.attr("seg_probs")(head[0], bgr, head[2], device, h, w);
    dets.attr("extend")(post.attr("decode_polylines")(probs, head[1], h, w, "thresh"_a = p.attr("polyline_thresh"),
                                                      "gap_bridge"_a = p.attr("polyline_gap_bridge")));
  }
  if (models.contains("tag")) {
    py::tuple head = models["tag"];
    py::object x = post.attr("preprocess")(bgr, head[2], device);
    // no_grad is a Python context manager, entered and left by hand here. Both ways out call
    // __exit__, as gradients would otherwise stay disabled for the rest of this thread.
    py::object no_grad = py::module_::import("torch").attr("no_grad")();
    no_grad.attr("__enter__")();
    py::object out;
    try {
      py::object logits = head[0](x);
      // A threshold stored with the checkpoint takes precedence, so tag_thresh, even as a per-call
      // override, has effect only when the checkpoint brings none.
      py::object thresh = head[3].is_none() ? py::object(p.attr("tag_thresh")) : py::object(head[3]);
      out = post.attr("decode_tags")(logits, head[1], "thresh"_a = thresh);
    } catch (...) {
      no_grad.attr("__exit__")(py::none(), py::none(), py::none());
      throw;
    }
    no_grad.attr("__exit__")(py::none(), py::none(), py::none());
    dets.attr("extend")(out);
  }
  return dets;
}

// An in-memory input must be what a decoded file is: 8-bit BGR, height x width x 3, not empty.
void check_array(py::handle bgr) {
  py::tuple shape = bgr.attr("shape");
  const std::string dtype = qpy::str(bgr.attr("dtype"));
  // The number of dimensions is tested before shape[2] is read, so a grey image of shape (100,
  // 200) is refused with the message below and not with an index error. Four channels or float
  // pixels are refused as well.
  bool ok = dtype == "uint8" && shape.size() == 3 && shape[2].cast<long long>() == 3;
  if (ok) ok = shape[0].cast<long long>() > 0 && shape[1].cast<long long>() > 0;
  if (!ok)
    qpy::raise(PyExc_ValueError, "predict() takes images as BGR uint8 arrays of shape (height, width, 3), got an "
                                 "array of shape " + qpy::repr(shape) + " and dtype " + dtype);
}

// The description of an image that a loaded YOLO head cannot take at its input size (see
// letterbox_collapses) as "1x5000 pixels, too thin for ...", or nothing when every one can.
std::optional<std::string> too_thin_for_yolo(py::object self, py::handle bgr) {
  py::tuple shape = bgr.attr("shape");
  // The shape has height first, so 1x5000 in the message is one pixel high and 5000 wide.
  const double h = shape[0].cast<double>(), w = shape[1].cast<double>();
  py::dict models = self.attr("models");
  for (const char* key : {"bbox", "polygon"}) {
    if (!models.contains(key)) continue;
    // Ultralytics keeps a model's own settings, the input size among them, in overrides. A head
    // without that attribute, or with something other than a dict there, falls to the default
    // below.
    py::object overrides = py::getattr(models[key], "overrides", py::dict());
    py::object imgsz = PyDict_Check(overrides.ptr()) ? overrides.attr("get")("imgsz") : py::object(py::none());
    if (imgsz.is_none()) imgsz = py::int_(640);  // Ultralytics' default input size
    const auto [nh, nw] = qpy::yolo_size_sides(imgsz);
    if (quorel::yolo::letterbox_collapses(h, w, nh, nw))
      return std::to_string(static_cast<long long>(h)) + "x" + std::to_string(static_cast<long long>(w)) +
             " pixels, too thin for the " + key + " head (input size " + qpy::str(imgsz) + ")";
  }
  return std::nullopt;
}

// Validates the keywords, then takes the images one at a time through reading, checking, naming
// and the heads. Trouble with a file is noted in skipped and the run goes on, while the same
// trouble with an in-memory array raises, since the caller can correct that at once.
py::object predict(py::object self, py::object source, py::object progress, py::kwargs overrides) {
  py::module_ m = this_module();
  py::tuple allowed = m.attr("_PREDICT_OVERRIDES");
  py::list unknown;
  for (auto kv : overrides)
    if (PySequence_Contains(allowed.ptr(), kv.first.ptr()) != 1) unknown.append(kv.first);
  if (py::len(unknown) > 0) {
    // Sorted so that the message does not depend on the order in which the arguments were written.
    unknown.attr("sort")();
    std::string names;
    for (size_t i = 0; i < allowed.size(); ++i) names += (i ? ", " : "") + allowed[i].cast<std::string>();
    qpy::raise(PyExc_TypeError, "predict() got unexpected keyword argument(s) " + qpy::repr(unknown) +
                                    ". Per-call overrides must be one of: " + names + ".");
  }
  py::object p = m.attr("_CallParams")(self, py::dict(overrides));
  py::dict seen;
  py::list items;
  py::object it = m.attr("_iter_sources")(source);
  py::object uniq = m.attr("_uniquify");
  py::list skipped;
  // progress(done, total) after every source item, a skipped one included.
  const long long total = progress.is_none() ? 0 : count_sources(source);
  long long done = 0;
  auto report = [&] {
    // The total is counted before the walk and may fall behind, for instance when files are added
    // to a folder meanwhile. It is then raised along with done: a fourth item after a total of 3
    // reports (4, 4).
    if (!progress.is_none()) progress(++done, std::max(total, done));
  };
  long long dropped = 0;  // detections with numbers that are not finite, over the whole call
  // Builds the Results from whatever has been gathered so far, which lets the normal end and the
  // interrupt below share it.
  auto finished = [&] {
    py::object results = m.attr("Results")(items, self.attr("color_map"), self.attr("class_names")());
    results.attr("skipped") = skipped;
    results.attr("dropped") = dropped;
    return results;
  };
  try {
    for (py::handle triple : it) {
      // Python handles signals between its own instructions, and this loop runs in C++, so Ctrl-C
      // is looked for explicitly before each image.
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      py::tuple t = py::reinterpret_borrow<py::tuple>(triple);
      py::object bgr = t[1];
      if (bgr.is_none()) {
        skipped.append(py::make_tuple(t[2], "not a readable image"));
        report();
        continue;
      }
      // A path of None marks an in-memory array. Files need no such check, as the reader delivers
      // the expected form.
      if (t[2].is_none()) check_array(bgr);
      if (auto why = too_thin_for_yolo(self, bgr)) {
        if (t[2].is_none()) qpy::raise(PyExc_ValueError, "predict() cannot run an image of " + *why);
        skipped.append(py::make_tuple(t[2], "an image of " + *why));
        report();
        continue;
      }
      // Names are made unique after the checks, so a skipped file does not use up a name.
      py::object name = uniq(t[0], seen);
      py::object dets = qpy::finite_detections(self.attr("_predict_one")(bgr, p), dropped);
      py::tuple shape = bgr.attr("shape");
      py::dict meta;
      meta["width"] = shape[1];
      meta["height"] = shape[0];
      // For a file just the path is kept, and its pixels are read again when drawing, so a long
      // run does not hold its images in memory. An array is kept by reference: changes the caller
      // makes to it later will show in plot() and save().
      items.append(py::make_tuple(name, t[2].is_none() ? bgr : py::object(t[2]), dets, meta));
      report();
    }
  } catch (py::error_already_set& e) {
    // Ctrl-C still stops the call, but the interrupt carries the Results of the images done so
    // far (as `partial_results`), so a caller can keep them instead of predicting them again.
    if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    py::setattr(e.value(), "partial_results", finished());
    throw;
  }
  py::object results = finished();
  // One warning for the whole call, with the total, in place of one per image.
  if (dropped > 0)
    py::module_::import("warnings").attr("warn")(qpy::dropped_detections_text(dropped), py::handle(PyExc_RuntimeWarning),
                                                 "stacklevel"_a = 2);
  return results;
}

// ---- results ------------------------------------------------------------------------------

py::tuple unpack_item(py::handle item) {
  // Accepts any iterable of exactly four values, so lists serve as items too: name, path or
  // pixels, detections, metadata.
  py::tuple t = py::reinterpret_borrow<py::object>(builtins("tuple")(item));
  if (t.size() != 4)
    qpy::raise(PyExc_ValueError, t.size() < 4 ? "not enough values to unpack (expected 4, got " + std::to_string(t.size()) + ")"
                                              : "too many values to unpack (expected 4)");
  return t;
}

// Text is taken as a path and decoded anew, anything else is returned as the pixels themselves.
// The path is kept as it was given to predict(), so a relative one depends on the current folder
// at the time of drawing.
py::object pixels(py::object stored, py::object name) {
  if (!PyUnicode_Check(stored.ptr())) return stored;
  py::object img = this_module().attr("_imread")(stored);
  if (img.is_none())
    qpy::raise(PyExc_FileNotFoundError, "source image for " + qpy::repr(name) + " is no longer readable at " +
                                            qpy::repr(stored) + " (moved/deleted since predict?)");
  return img;
}

// annotate draws on a copy, so the stored array of an in-memory input stays as it was.
py::object annotated_image(py::object self, py::handle item) {
  py::tuple t = unpack_item(item);
  py::object px = self.attr("_pixels")(t[1], t[0]);
  return py::module_::import("quorel_infer.draw").attr("annotate")(px, t[2], "color_map"_a = self.attr("_color_map"));
}

// Keyed by item name. The names from predict() are unique, so no image replaces another, and the
// dict keeps their order, which the exports follow.
py::dict preds_map(py::object self) {
  py::dict out;
  for (py::handle item : self.attr("_items")) {
    py::tuple t = unpack_item(item);
    out[t[0]] = t[2];
  }
  return out;
}

// Uses the same keys as _preds_map, which is what lets the export match a size to its image.
py::dict meta_map(py::object self) {
  py::dict out;
  for (py::handle item : self.attr("_items")) {
    py::tuple t = unpack_item(item);
    out[t[0]] = t[3];
  }
  return out;
}

// None and empty text both mean that no file is wanted; a path object counts as given.
bool path_given(py::handle path) {
  if (path.is_none()) return false;
  return !(PyUnicode_Check(path.ptr()) && PyUnicode_GetLength(path.ptr()) == 0);
}

// Writes the whole file beside its destination first and renames it into place, so a failed
// write leaves the earlier file (or none), never a truncated one.
void write_atomic(py::handle path, py::bytes data) {
  const std::string dest = fs_bytes(path);
  // A view into the bytes object, not a copy. data is a parameter by value and holds a reference,
  // so the buffer stays valid while the GIL is released.
  std::string_view bytes = data;
  py::gil_scoped_release nogil;
  quorel::fs::AtomicFile f(dest);
  f.write(bytes);
  f.commit();
}

// The document is made once, as text to return and as bytes to write, so the file and the return
// value have the same content. The file is written first: if that fails, the error is raised and
// nothing is returned.
py::str results_to_cvat(py::object self, py::object path) {
  py::module_ exporter = py::module_::import("quorel_infer.export");
  py::tuple doc = exporter.attr("_cvat_document")(self.attr("_preds_map")(), self.attr("_meta_map")(),
                                                  self.attr("_class_names"));
  if (path_given(path)) write_atomic(path, doc[1]);
  return doc[0];
}

// Works as results_to_cvat does, but returns the dictionary while the file gets its JSON text.
py::object results_to_coco(py::object self, py::object path) {
  py::module_ exporter = py::module_::import("quorel_infer.export");
  py::tuple doc = exporter.attr("_coco_document")(self.attr("_preds_map")(), self.attr("_meta_map")(),
                                                  self.attr("_class_names"));
  if (path_given(path)) write_atomic(path, doc[1]);
  return doc[0];
}

// "a.png" -> "a.jpg": the last path component with its last extension replaced.
std::string jpeg_name(py::handle name) {
  py::object base = os_path().attr("basename")(name);
  // Just the last extension goes, so scan.v2.png becomes scan.v2.jpg. Dropping the folder part
  // keeps the output inside the annotated folder.
  return py::str(os_path().attr("splitext")(base)[py::int_(0)]).cast<std::string>() + ".jpg";
}

// Refuses, before anything is written, an output file that would land on a source image (by
// identity: links and hard links followed, folders yet to be made resolved): writing it would
// replace the user's photo with a drawing of it.
void refuse_writing_over_sources(const py::list& items, const std::vector<std::string>& outputs) {
  std::vector<std::string> sources;
  for (py::handle item : items) {
    py::object stored = unpack_item(item)[1];
    // In-memory arrays have no file that could be overwritten, so only stored paths are gathered.
    if (PyUnicode_Check(stored.ptr())) sources.push_back(fs_bytes(stored));
  }
  if (sources.empty()) return;
  // The finding is carried out of the block below because raising a Python error needs the GIL.
  std::optional<std::pair<std::string, std::string>> clash;
  {
    py::gil_scoped_release nogil;
    quorel::fs::FileSet set;
    for (const std::string& s : sources) set.add(s);
    for (const std::string& out : outputs)
      if (auto src = set.find(out)) {
        clash.emplace(out, *src);
        break;
      }
  }
  if (clash) {
    // os.fsdecode undoes the fsencode of fs_bytes, so names with undecodable bytes can still be
    // shown.
    auto text = [](const std::string& b) { return qpy::str(py::module_::import("os").attr("fsdecode")(py::bytes(b))); };
    qpy::raise(PyExc_RuntimeError, "refusing to write " + text(clash->first) + " over the source image " +
                                       text(clash->second) + "; choose an output folder apart from the source images");
  }
}

// Settles the output names, checks them against the sources, and only then creates the folder and
// writes. The images come first, then the two documents, and failed image writes are reported
// last.
py::object save(py::object self, py::object out_dir) {
  py::module_ os = py::module_::import("os");
  py::object ann_dir = join(out_dir, py::str("annotated"));
  py::list items = builtins("list")(self.attr("_items"));

  // Annotated file names: inputs that differ only in extension (a.jpg, a.png) would share one;
  // the later ones get a counter, avoiding every name another item will use.
  std::vector<std::string> wanted;
  for (py::handle item : items) wanted.push_back(jpeg_name(unpack_item(item)[0]));
  // taken holds names already given out, reserved the names the items ask for. With a.jpg, a.png
  // and a_1.png, the wanted names are a.jpg, a.jpg and a_1.jpg: the second item finds a_1.jpg
  // reserved and becomes a_2.jpg, and the third keeps its own.
  std::unordered_set<std::string> taken, reserved(wanted.begin(), wanted.end());
  std::vector<std::string> files;
  for (const std::string& w : wanted) {
    std::string name = w;
    if (taken.count(name)) {
      // Four is the length of .jpg, which jpeg_name puts at the end of each wanted name.
      const std::string stem = w.substr(0, w.size() - 4);
      for (long long k = 1;; ++k) {
        name = stem + "_" + std::to_string(k) + ".jpg";
        if (!taken.count(name) && !reserved.count(name)) break;
      }
    }
    taken.insert(name);
    files.push_back(name);
  }
  const py::object cvat_path = join(out_dir, py::str("predictions_cvat.xml"));
  const py::object coco_path = join(out_dir, py::str("predictions_coco.json"));
  std::vector<std::string> outputs;
  for (const std::string& f : files) outputs.push_back(fs_bytes(join(ann_dir, py::str(f))));
  // The two documents are checked against the sources together with the drawings.
  outputs.push_back(fs_bytes(cvat_path));
  outputs.push_back(fs_bytes(coco_path));
  refuse_writing_over_sources(items, outputs);
  // This also creates out_dir, the parent, which the XML and JSON files need.
  os.attr("makedirs")(ann_dir, "exist_ok"_a = true);

  std::vector<std::string> failed;
  for (size_t i = 0; i < items.size(); ++i) {
    // Images are drawn and written one by one, so just one drawing is in memory at a time. A
    // source that can no longer be read raises here and ends the save.
    py::object img = annotated_image(self, items[i]);
    py::object dest = join(ann_dir, py::str(files[i]));
    qpy::ArrayView view = qpy::mat_view(img);
    const std::string dest_bytes = fs_bytes(dest);
    bool ok;
    {
      py::gil_scoped_release nogil;
      ok = quorel::draw::write_image(dest_bytes, view.mat);
    }
    // A failed write is remembered and not raised yet, so the remaining images and both documents
    // still get written before the error below lists the failures.
    if (!ok) failed.push_back(py::str(dest).cast<std::string>());
  }
  self.attr("to_cvat")(cvat_path);
  self.attr("to_coco")(coco_path);
  if (!failed.empty()) {
    std::string list;
    for (size_t i = 0; i < failed.size(); ++i) list += (i ? ", " : "") + failed[i];
    qpy::raise(PyExc_OSError, "could not write " + std::to_string(failed.size()) + " annotated image(s): " + list);
  }
  return out_dir;
}

// One item gives its own detection list, not a copy; no items give an empty list; two items give a
// list of two lists.
py::object detections(py::object self) {
  py::list items = self.attr("_items");
  if (items.size() == 1) return unpack_item(items[0])[2];
  py::list out;
  for (py::handle item : items) out.append(unpack_item(item)[2]);
  return out;
}

py::list sources(py::object self) {
  py::list out;
  for (py::handle item : self.attr("_items")) {
    py::object stored = unpack_item(item)[1];
    out.append(PyUnicode_Check(stored.ptr()) ? stored : py::none());
  }
  return out;
}

// No setter and no deleter are passed, so assigning to the property raises AttributeError.
py::object make_property(py::object cls, const char* name, py::cpp_function getter, const char* doc) {
  py::object prop = builtins("property")(getter, py::none(), py::none(), doc);
  py::setattr(cls, name, prop);
  return prop;
}

// ---- registration -------------------------------------------------------------------------

py::object make_model_class() {
  py::object cls = qpy::make_class("QuorelModel", py::tuple(), kModule);
  cls.attr("__doc__") = "Run every sub-model contained in a trained quorel bundle.";
  // These defaults also serve predict(), which falls back on the model's attributes for whatever a
  // call leaves out.
  qpy::add_method(cls, "__init__", &model_init, "source"_a, "device"_a = py::none(), "poly_thresh"_a = 0.5,
                  "kp_thresh"_a = 0.5, "polyline_thresh"_a = 0.5, "tag_thresh"_a = 0.5, "yolo_conf"_a = 0.25,
                  "yolo_iou"_a = 0.45, "tag_input_size"_a = 640, "poly_epsilon"_a = 0.002, "poly_min_area"_a = 100,
                  "polyline_gap_bridge"_a = 16.0, "verify_key"_a = py::none(), "require_signature"_a = false);
  qpy::add_method(cls, "_materialize", &materialize, "source"_a);
  qpy::add_method(cls, "_load_all", &load_all, "root"_a);
  qpy::add_method(cls, "class_names", &class_names);
  qpy::add_method(cls, "tasks", [](py::object self) {
    return builtins("sorted")(self.attr("models"));
  });
  qpy::add_method(cls, "_yolo_names", &yolo_names, "key"_a);
  // progress is keyword-only; other keywords land in overrides, where predict() itself refuses
  // unknown ones.
  qpy::add_method(cls, "predict", &predict, "source"_a, py::kw_only(), "progress"_a = py::none());
  qpy::add_method(cls, "_predict_one", &predict_one, "bgr"_a, "p"_a);
  return cls;
}

py::object make_call_params_class(py::tuple slots) {
  py::dict ns;
  ns["__module__"] = kModule;
  ns["__qualname__"] = "_CallParams";
  // __slots__ works only if it is in the namespace when the class is created, which is why type is
  // called directly. Instances then have no place for other attributes, so a misspelt knob raises
  // AttributeError.
  ns["__slots__"] = slots;
  ns["__doc__"] = "The knob values of one predict() call.";
  py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
      "_CallParams", py::tuple(), ns);
  qpy::add_method(cls, "__init__", &call_params_init, "model"_a, "overrides"_a);
  return cls;
}

py::object make_results_class() {
  py::object cls = qpy::make_class("Results", py::tuple(), kModule);
  cls.attr("__doc__") = "Detections for one predict() call, with save/export helpers.";
  qpy::add_method(cls, "__init__", [](py::object self, py::object items, py::object color_map, py::object names) {
    self.attr("_items") = items;
    self.attr("_color_map") = color_map;
    self.attr("_class_names") = names;
    // (path, reason) of each source file that gave no item, and the number of detections
    // dropped for numbers that are not finite; predict() fills them.
    self.attr("skipped") = py::list();
    self.attr("dropped") = 0;
  }, "items"_a, "color_map"_a, "class_names"_a);
  qpy::add_method(cls, "__len__", [](py::object self) { return py::len(self.attr("_items")); });
  qpy::add_method(cls, "__iter__", [](py::object self) {
    // Lazily over the stored list: each item's detection list.
    return builtins("map")(py::module_::import("operator").attr("itemgetter")(2), self.attr("_items"));
  });
  // The index goes to the stored list as it is, so -1 gives the detections of the last image.
  qpy::add_method(cls, "__getitem__", [](py::object self, py::object i) {
    py::object item = self.attr("_items")[i];
    return unpack_item(item)[2];
  }, "i"_a);
  make_property(cls, "sources", py::cpp_function(&sources, py::name("sources")),
                "The source of each result, in order: the image file's path, or None for an array.");
  make_property(cls, "detections", py::cpp_function(&detections, py::name("detections")),
                "Flat list if a single image was predicted, else list-of-lists.");
  // A static method, so self._pixels(stored, name) passes just those two arguments.
  py::setattr(cls, "_pixels", builtins("staticmethod")(py::cpp_function(&pixels, py::name("_pixels"), "stored"_a, "name"_a)));
  qpy::add_method(cls, "_preds_map", &preds_map);
  qpy::add_method(cls, "_meta_map", &meta_map);
  qpy::add_method(cls, "plot", [](py::object self, py::object index) {
    return annotated_image(self, self.attr("_items")[index]);
  }, "index"_a = 0, "Return the annotated BGR image for one input.");
  // Returns the drawings together, so they are all in memory at once; save() handles them one at a
  // time.
  qpy::add_method(cls, "annotated", [](py::object self) {
    py::list out;
    for (py::handle item : self.attr("_items")) out.append(annotated_image(self, item));
    return out;
  });
  qpy::add_method(cls, "to_cvat", &results_to_cvat, "path"_a = py::none());
  qpy::add_method(cls, "to_coco", &results_to_coco, "path"_a = py::none());
  qpy::add_method(cls, "save", &save, "out_dir"_a,
                  "Write annotated images + predictions_cvat.xml + predictions_coco.json.");
  return cls;
}

// Sets up the module attributes that the functions above look up by name. The override names must
// exist before _CallParams is made, since they become its slots.
void register_model(py::module_& m) {
  py::module_ bundle = py::module_::import("quorel_infer.bundle");
  // Bound here because _materialize calls unpack_bundle through this module.
  m.attr("unpack_bundle") = bundle.attr("unpack_bundle");
  m.attr("BUNDLE_FORMAT") = bundle.attr("BUNDLE_FORMAT");
  // The modules whose networks, decoders, drawing and export the model uses.
  py::module_::import("quorel_infer.models");
  py::module_::import("quorel_infer.postprocess");
  py::module_::import("quorel_infer.draw");
  py::module_::import("quorel_infer.export");

  py::object pjoin = py::module_::import("os.path").attr("join");
  // Joined with the platform's separator, as these are paths under the root folder; load_head
  // converts them for messages.
  m.attr("_BBOX_REL") = pjoin("quorel_bb", "train", "weights", "best.pt");
  m.attr("_POLYGON_YOLO_REL") = pjoin("quorel_polygon", "train", "weights", "best.pt");
  m.attr("_POLYGON_SEG_REL") = pjoin("quorel_polygon", "best_polygon_seg.pt");
  m.attr("_KEYPOINT_SEG_REL") = pjoin("quorel_keypoint", "best_seg.pt");
  m.attr("_POLYLINE_SEG_REL") = pjoin("quorel_polyline", "best_seg.pt");
  m.attr("_TAG_REL") = pjoin("quorel_tag", "best.pt");
  m.attr("_TAG_NAMES_REL") = pjoin("quorel_tag", "tag_names.json");

  m.attr("_IMAGE_EXTS") = py::set(qpy::image_extensions());
  py::list ov;
  for (const char* k : kOverrides) ov.append(k);
  // A tuple keeps the order of kOverrides, in which predict() lists the allowed names in its
  // error.
  py::tuple overrides = py::tuple(ov);
  m.attr("_PREDICT_OVERRIDES") = overrides;

  m.def("_resolve_device", &resolve_device, "device"_a);
  m.def("_require_device", &require_device, "device"_a,
        "The torch device named, or RuntimeError when it is not on this machine.");
  m.def("_load_seg", &load_seg, "path"_a, "device"_a);
  m.def("_imread", &imread, "path"_a, "Decode an image file as BGR, or None when it cannot be read.");
  py::class_<SourceIter>(m, "_SourceIter", py::module_local())
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &SourceIter::next);
  // The iterator is a C++ object handed over to Python; predict() walks it like any other
  // iterable, so images are decoded as they are needed.
  m.def("_iter_sources", [](py::object source) { return SourceIter(std::move(source)); }, "source"_a,
        "The (name, pixels, path) items of a predict source, read one at a time.");
  m.def("_uniquify", &uniquify, "name"_a, "seen"_a);

  m.attr("_CallParams") = make_call_params_class(overrides);
  m.attr("QuorelModel") = make_model_class();
  m.attr("Results") = make_results_class();
}

}  // namespace

QUOREL_SUBMODULE("quorel_infer", "model", register_model, nullptr);
