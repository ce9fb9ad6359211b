// quorel_engine.config: the training side's settings, one UPPERCASE module attribute per knob.
//
// The knobs are plain attributes of this module's __dict__: every reader looks them up when it
// needs the value, so whatever apply_overrides (or a direct assignment) stores is what the next
// reader sees. Nothing here is cached on the C++ side. Environment variables are read once, while
// the module body runs at its first import; a failing conversion (a bad TAG_NEG_RATIO) makes that
// import raise, and the import system then drops the half-built module, so the next import tries
// again from scratch.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <string_view>

#include "pycommon/pycommon.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

// Every valid key, in the order the module body defines them. apply_overrides accepts exactly
// these names; the functions and lower-case attributes are not settings.
constexpr std::array<std::string_view, 102> kKnobs = {
    "CVAT_XML", "DATASET_PATH", "DATASET_FORMAT", "IMG_DIR", "SAVE_DIR", "DATA_DIR",
    "YOLO_BBOX_DIR", "YOLO_POLYGON_DIR", "BBOX_SAVE_DIR", "POLYGON_SAVE_DIR", "KEYPOINT_SAVE_DIR",
    "POLYLINE_SAVE_DIR", "TAG_SAVE_DIR", "MASTER_LOG",
    "TRAIN_BBOX", "TRAIN_POLYGON", "TRAIN_KEYPOINT", "TRAIN_POLYLINE", "TRAIN_TAG",
    "DEVICE", "INPUT_SIZE", "VAL_RATIO", "RANDOM_SEED", "NUM_WORKERS", "TASK_SUBPROCESS",
    "PROGRESS_EVENTS", "PIXEL_MEAN", "PIXEL_STD",
    "YOLO_BBOX_MODEL_SIZE", "YOLO_POLYGON_MODEL_SIZE", "YOLO_EPOCHS", "YOLO_BATCH_SIZE", "YOLO_LR",
    "YOLO_PATIENCE", "YOLO_AMP", "YOLO_SCORE_THRESH", "YOLO_NMS_THRESH", "YOLO_AUGMENT",
    "YOLO_OPTIMIZER", "YOLO_MOSAIC", "YOLO_RETINA_MASKS", "POLYGON_USE_SEG",
    "POLYGON_SEG_BACKBONE", "POLYGON_SEG_PRETRAINED", "POLYGON_SEG_INPUT_SIZE", "POLYGON_SEG_EPOCHS",
    "POLYGON_SEG_BATCH_SIZE", "POLYGON_SEG_LR", "POLYGON_SEG_WEIGHT_DECAY", "POLYGON_SEG_WARMUP_ITERS",
    "POLYGON_SEG_BCE_WEIGHT", "POLYGON_SEG_DICE_WEIGHT", "POLYGON_SEG_THRESH",
    "POLYGON_SEG_CHECKPOINT_EVERY", "POLYGON_SEG_CLASSES", "POLYGON_SEG_MIN_AREA",
    "POLYGON_SEG_EPSILON_RATIO",
    "TAG_BACKBONE", "TAG_PRETRAINED", "TAG_EPOCHS", "TAG_BATCH_SIZE", "TAG_LR", "TAG_WEIGHT_DECAY",
    "TAG_SCORE_THRESH", "TAG_CHECKPOINT_EVERY", "TAG_NEG_RATIO", "TAG_POS_WEIGHT_MAX",
    "TAG_PER_CLASS_THRESH",
    "POLY_SEG_BACKBONE", "POLY_SEG_PRETRAINED", "POLY_SEG_INPUT_SIZE", "POLY_SEG_EPOCHS",
    "POLY_SEG_BATCH_SIZE", "POLY_SEG_LR", "POLY_SEG_WEIGHT_DECAY", "POLY_SEG_WARMUP_ITERS",
    "POLY_SEG_BCE_WEIGHT", "POLY_SEG_DICE_WEIGHT", "POLY_SEG_THRESH", "POLY_SEG_CHECKPOINT_EVERY",
    "POLY_SEG_CLASSES", "POLY_SEG_MASK_THICKNESS",
    "KP_SEG_BACKBONE", "KP_SEG_PRETRAINED", "KP_SEG_INPUT_SIZE", "KP_SEG_EPOCHS",
    "KP_SEG_BATCH_SIZE", "KP_SEG_LR", "KP_SEG_WEIGHT_DECAY", "KP_SEG_WARMUP_ITERS",
    "KP_SEG_BCE_WEIGHT", "KP_SEG_DICE_WEIGHT", "KP_SEG_THRESH", "KP_SEG_CHECKPOINT_EVERY",
    "KP_SEG_CLASSES", "KP_SEG_DISK_RADIUS", "KP_SEG_NMS_MIN_DIST",
    "_BASE_BUNDLE_DIR", "BASE_BUNDLE_STRICT",
    "_BASE_BUNDLE_VERIFIED", "_BASE_BUNDLE_ALLOW_UNSIGNED", "_TASKS_ASKED",
};

bool is_knob(std::string_view name) {
  for (std::string_view k : kKnobs)
    if (k == name) return true;
  return false;
}

py::object environ() { return py::module_::import("os").attr("environ"); }

py::object path_join(py::handle a, const char* b) {
  return py::module_::import("os.path").attr("join")(a, b);
}

py::object abspath(py::handle p) { return py::module_::import("os.path").attr("abspath")(p); }

// The value with surrounding whitespace removed and lower-cased, by Python's own str methods.
py::object folded(py::handle text) { return text.attr("strip")().attr("lower")(); }

bool in_words(py::handle text, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (text.equal(py::str(w))) return true;
  return false;
}

py::object env_bool(py::object key, py::object fallback) {
  py::object v = environ().attr("get")(key);
  if (v.is_none()) return fallback;
  return py::bool_(in_words(folded(v), {"1", "true", "yes", "on"}));
}

py::object env_int(py::object key, py::object fallback) {
  py::object v = environ().attr("get")(key);
  if (v.is_none()) return fallback;
  try {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type))(v);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return fallback;
    throw;
  }
}

// float(text) with the interpreter's rules; a bad value raises ValueError out of the import.
py::object env_float(const char* key, const char* default_text) {
  py::object v = environ().attr("get")(key, default_text);
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyFloat_Type))(v);
}

py::object env_raw(const char* key, const char* fallback) { return environ().attr("get")(key, fallback); }

void set_derived_paths(py::dict g, py::object save_dir) {
  g["SAVE_DIR"] = save_dir;
  g["DATA_DIR"] = path_join(save_dir, "data");
  g["YOLO_BBOX_DIR"] = path_join(g["DATA_DIR"], "yolo_bbox");
  g["YOLO_POLYGON_DIR"] = path_join(g["DATA_DIR"], "yolo_polygon");
  g["BBOX_SAVE_DIR"] = path_join(save_dir, "quorel_bb");
  g["POLYGON_SAVE_DIR"] = path_join(save_dir, "quorel_polygon");
  g["KEYPOINT_SAVE_DIR"] = path_join(save_dir, "quorel_keypoint");
  g["POLYLINE_SAVE_DIR"] = path_join(save_dir, "quorel_polyline");
  g["TAG_SAVE_DIR"] = path_join(save_dir, "quorel_tag");
  g["MASTER_LOG"] = path_join(save_dir, "master_train_log.txt");
}

py::list floats(std::initializer_list<double> values) {
  py::list out;
  for (double v : values) out.append(py::float_(v));
  return out;
}

// The HRNet heads share one set of knobs under their own prefix; only the three sizes are read
// from the environment.
void define_seg_head(py::dict g, const std::string& prefix) {
  auto key = [&](const char* suffix) { return prefix + suffix; };
  g[key("BACKBONE").c_str()] = "hrnet_w18";
  g[key("PRETRAINED").c_str()] = true;
  g[key("INPUT_SIZE").c_str()] = env_int(py::str(key("INPUT_SIZE")), py::int_(640));
  g[key("EPOCHS").c_str()] = env_int(py::str(key("EPOCHS")), py::int_(50));
  g[key("BATCH_SIZE").c_str()] = env_int(py::str(key("BATCH_SIZE")), py::int_(4));
  g[key("LR").c_str()] = 0.0001;
  g[key("WEIGHT_DECAY").c_str()] = 0.0001;
  g[key("WARMUP_ITERS").c_str()] = 500;
  g[key("BCE_WEIGHT").c_str()] = 1.0;
  g[key("DICE_WEIGHT").c_str()] = 1.0;
  g[key("THRESH").c_str()] = 0.5;
  g[key("CHECKPOINT_EVERY").c_str()] = 20;
  g[key("CLASSES").c_str()] = py::list();  // a list of its own per head
}

void define_knobs(py::dict g) {
  auto eb = [](const char* key, bool fallback) { return env_bool(py::str(key), py::bool_(fallback)); };
  auto ei = [](const char* key, int fallback) { return env_int(py::str(key), py::int_(fallback)); };

  // Dataset and image locations; DATASET_PATH falls back to the older CVAT_XML variable.
  g["CVAT_XML"] = env_raw("CVAT_XML", "");
  py::object dataset = environ().attr("get")("DATASET_PATH");
  g["DATASET_PATH"] = (dataset.is_none() || !py::bool_(dataset)) ? py::object(g["CVAT_XML"]) : dataset;
  g["DATASET_FORMAT"] = env_raw("DATASET_FORMAT", "");
  g["IMG_DIR"] = env_raw("IMG_DIR", "");

  // Output folder, always absolute, and everything derived from it.
  py::object save = environ().attr("get")("SAVE_DIR");
  if (save.is_none() || !py::bool_(save))
    save = path_join(py::module_::import("os").attr("getcwd")(), "mp_output");
  set_derived_paths(g, abspath(save));

  for (const char* head : {"TRAIN_BBOX", "TRAIN_POLYGON", "TRAIN_KEYPOINT", "TRAIN_POLYLINE", "TRAIN_TAG"})
    g[head] = eb(head, true);
  g["DEVICE"] = env_raw("DEVICE", "cuda");
  g["INPUT_SIZE"] = ei("INPUT_SIZE", 640);
  g["VAL_RATIO"] = 0.2;
  g["RANDOM_SEED"] = 42;
  // More loader workers than cores the process may use only contend (and torch warns).
  g["NUM_WORKERS"] = ei("NUM_WORKERS", std::min(4, qpy::allowed_cores()));
  g["TASK_SUBPROCESS"] = eb("QUOREL_TASK_SUBPROCESS", false);
  g["PROGRESS_EVENTS"] = eb("QUOREL_PROGRESS", true);
  g["PIXEL_MEAN"] = floats({0.485, 0.456, 0.406});
  g["PIXEL_STD"] = floats({0.229, 0.224, 0.225});

  g["YOLO_BBOX_MODEL_SIZE"] = "yolov8s.pt";
  g["YOLO_POLYGON_MODEL_SIZE"] = "yolov8s-seg.pt";
  g["YOLO_EPOCHS"] = ei("YOLO_EPOCHS", 50);
  g["YOLO_BATCH_SIZE"] = ei("YOLO_BATCH_SIZE", 8);
  g["YOLO_LR"] = 0.01;
  g["YOLO_PATIENCE"] = 20;
  g["YOLO_AMP"] = eb("YOLO_AMP", true);
  g["YOLO_SCORE_THRESH"] = 0.25;
  g["YOLO_NMS_THRESH"] = 0.45;
  g["YOLO_AUGMENT"] = true;
  g["YOLO_OPTIMIZER"] = "AdamW";
  g["YOLO_MOSAIC"] = 1;
  g["YOLO_RETINA_MASKS"] = true;
  g["POLYGON_USE_SEG"] = env_raw("POLYGON_USE_SEG", "auto");

  define_seg_head(g, "POLYGON_SEG_");
  g["POLYGON_SEG_MIN_AREA"] = 100;
  g["POLYGON_SEG_EPSILON_RATIO"] = 0.002;

  g["TAG_BACKBONE"] = "efficientnet_b0";
  g["TAG_PRETRAINED"] = true;
  g["TAG_EPOCHS"] = ei("TAG_EPOCHS", 40);
  g["TAG_BATCH_SIZE"] = ei("TAG_BATCH_SIZE", 64);
  g["TAG_LR"] = 0.0001;
  g["TAG_WEIGHT_DECAY"] = 0.0001;
  g["TAG_SCORE_THRESH"] = 0.5;
  g["TAG_CHECKPOINT_EVERY"] = ei("TAG_CHECKPOINT_EVERY", 10);
  g["TAG_NEG_RATIO"] = env_float("TAG_NEG_RATIO", "0.3");
  g["TAG_POS_WEIGHT_MAX"] = env_float("TAG_POS_WEIGHT_MAX", "10.0");
  g["TAG_PER_CLASS_THRESH"] = eb("TAG_PER_CLASS_THRESH", false);

  define_seg_head(g, "POLY_SEG_");
  g["POLY_SEG_MASK_THICKNESS"] = 5;

  define_seg_head(g, "KP_SEG_");
  g["KP_SEG_DISK_RADIUS"] = 6;
  g["KP_SEG_NMS_MIN_DIST"] = 8;

  g["_BASE_BUNDLE_DIR"] = "";
  g["BASE_BUNDLE_STRICT"] = eb("QUOREL_BASE_BUNDLE_STRICT", false);
  // How the run's base bundle was checked ("pinned_key", "signature" or "none") and whether the
  // caller allowed an unverified one: a base YOLO checkpoint is unpickled only when either says so.
  g["_BASE_BUNDLE_VERIFIED"] = "";
  g["_BASE_BUNDLE_ALLOW_UNSIGNED"] = false;
  // The heads a run's `tasks` asked for ("bbox,tag"), so the heads it left out are said to be
  // not asked for rather than disabled; empty when the run was not given `tasks`.
  g["_TASKS_ASKED"] = "";
}

// Whether the polygon head trains as the HRNet segmentation head (true) or as the YOLO
// segmentation model (false). Reads POLYGON_USE_SEG and DEVICE now, so overrides count.
bool polygon_routes_to_seg(py::object v, py::object device);

bool use_polygon_seg(py::dict g) { return polygon_routes_to_seg(g["POLYGON_USE_SEG"], g["DEVICE"]); }

// The same decision for given values of POLYGON_USE_SEG and DEVICE (a run's overrides before
// they are applied).
bool polygon_routes_to_seg(py::object v, py::object device) {
  if (PyBool_Check(v.ptr())) return v.ptr() == Py_True;
  py::object text = folded(py::str(v));
  if (in_words(text, {"true", "1", "yes", "on"})) return true;
  if (in_words(text, {"false", "0", "no", "off"})) return false;
  // Automatic: the HRNet head only where a CUDA GPU is usable and the device is not the CPU.
  try {
    py::object torch = py::module_::import("torch");
    const int cuda = PyObject_IsTrue(torch.attr("cuda").attr("is_available")().ptr());
    if (cuda < 0) throw py::error_already_set();
    if (cuda == 0) return false;
    return device.not_equal(py::str("cpu"));
  } catch (py::error_already_set& e) {
    if (qpy::is_ordinary(e)) return false;
    throw;
  }
}

// " Closest known keys: A, B." for a mistyped key, or nothing when no setting is near it: the
// settings made of the same words in another order first, then those spelt most alike.
std::string closest_knobs(py::handle upper_name) {
  auto words = [](py::handle name) { return py::module_::import("builtins").attr("sorted")(py::str(name).attr("split")("_")); };
  py::object own = words(upper_name);
  py::list names, close;
  for (std::string_view k : kKnobs) {
    if (k[0] == '_') continue;
    py::str name(k.data(), k.size());
    names.append(name);
    if (words(name).equal(own)) close.append(name);
  }
  for (py::handle n : py::module_::import("difflib").attr("get_close_matches")(py::str(upper_name), names, 3, 0.75))
    if (!close.contains(n) && py::len(close) < 3) close.append(n);
  if (close.empty()) return "";
  return " Closest known keys: " + qpy::str(py::str(", ").attr("join")(close)) + ".";
}

void apply_overrides(py::dict g, py::object dataset, py::object images, py::object save_dir,
                     py::kwargs overrides) {
  if (!dataset.is_none()) g["DATASET_PATH"] = dataset;
  if (!images.is_none()) g["IMG_DIR"] = images;
  if (!save_dir.is_none()) set_derived_paths(g, abspath(save_dir));
  // Explicit keys come last, so they win over the folders recomputed above.
  for (auto [key, value] : overrides) {
    if (value.is_none()) continue;
    py::object name = py::reinterpret_borrow<py::object>(key).attr("upper")();
    Py_ssize_t n = 0;
    const char* upper = PyUnicode_AsUTF8AndSize(name.ptr(), &n);
    if (upper == nullptr) PyErr_Clear();  // not encodable: certainly no knob
    if (upper != nullptr && is_knob(std::string_view(upper, static_cast<size_t>(n)))) {
      g[name] = value;
    } else {
      qpy::eprint("WARNING: unknown config key " + qpy::repr(key) +
                  " (from --set / override) - ignored; it matches no quorel setting. Check for a typo." +
                  closest_knobs(name));
    }
  }
}

// ---- what a run is asked to train, and values no setting can take ------------------------

const char* const kTaskNames[] = {"bbox", "polygon", "keypoint", "polyline", "tag"};

// The heads a run is asked to train, as the API's `tasks` and the command's --tasks give them:
// None (every head the dataset has annotations for), a comma-separated text ("bbox,tag"), or
// a list of names. The names as a list, or None for None and for an empty text. A name that is
// no head would silently train nothing: ValueError, as is a list naming no head at all.
py::object task_list(py::object tasks) {
  if (tasks.is_none()) return py::none();
  py::list pieces;
  // An empty list, whatever its spelling ("", " ", ",", []), names no head: refused below, as
  // training every head instead is the opposite of a list that asks for none.
  if (PyUnicode_Check(tasks.ptr())) {
    for (py::handle piece : tasks.attr("split")(",")) pieces.append(piece.attr("strip")());
  } else if (PyBytes_Check(tasks.ptr()) || PyByteArray_Check(tasks.ptr()) || !py::isinstance<py::iterable>(tasks)) {
    qpy::raise(PyExc_TypeError, "tasks must be a comma-separated text or a list of head names, not " +
                                    qpy::str(py::type::handle_of(tasks).attr("__name__")));
  } else {
    for (py::handle item : tasks) {
      if (!PyUnicode_Check(item.ptr()))
        qpy::raise(PyExc_TypeError, "tasks must name heads as text, not " +
                                        qpy::str(py::type::handle_of(item).attr("__name__")) + " " + qpy::repr(item));
      pieces.append(item.attr("strip")());
    }
  }
  std::string valid, unknown;
  for (const char* k : kTaskNames) valid += std::string(valid.empty() ? "" : ", ") + k;
  size_t n_unknown = 0;
  py::list out;
  for (py::handle piece : pieces) {
    const std::string name = qpy::str(piece);
    if (name.empty()) continue;  // left by a trailing comma
    bool known = false;
    for (const char* k : kTaskNames) known = known || name == k;
    if (!known) {
      unknown += std::string(n_unknown++ ? ", " : "") + qpy::repr(name);
    } else if (!out.contains(piece)) {
      out.append(piece);
    }
  }
  if (n_unknown > 0)
    qpy::raise(PyExc_ValueError, "unknown task" + std::string(n_unknown > 1 ? "s " : " ") + unknown +
                                     " (valid tasks: " + valid + ")");
  if (out.empty()) qpy::raise(PyExc_ValueError, "tasks names no head to train (valid tasks: " + valid + ")");
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Why `value` cannot be right for the setting `key` (upper case), or the empty text: a learning
// rate must be above 0, a momentum in [0, 1), a weight decay 0 or more, all finite. Such a value
// would fail (or train nothing useful) only once its head runs, after the heads before it.
std::string setting_fault(const std::string& key, py::handle value) {
  if (PyBool_Check(value.ptr()) || !(PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()))) return "";
  const double v = value.cast<double>();
  const bool finite = std::isfinite(v);
  if (ends_with(key, "_LR") && !(finite && v > 0)) return key + " is a learning rate: it must be above 0";
  if (ends_with(key, "_MOMENTUM") && !(finite && v >= 0 && v < 1))
    return key + " is a momentum: it must be at least 0 and below 1";
  if (ends_with(key, "_WEIGHT_DECAY") && !(finite && v >= 0)) return key + " is a weight decay: it must be 0 or more";
  return "";
}

// ---- settings as the user wrote them -------------------------------------------------------

// Messages about a setting or a shortcut name it the way the user gave it: `quorel train` sets
// `_on_command_line` for its run, so its notes say "--set KEY=false" and "--imgsz 128", while a
// caller of the API reads "KEY=False" and "imgsz=128".
bool on_command_line(py::dict g) {
  return g.contains("_on_command_line") && qpy::truthy(g["_on_command_line"]);
}

std::string value_text(py::handle value, bool command_line) {
  if (command_line && PyBool_Check(value.ptr())) return value.ptr() == Py_True ? "true" : "false";
  return qpy::str(value);
}

// "--set KEY=value" on the command line, else "KEY=value".
std::string setting_text(py::dict g, py::handle key, py::handle value) {
  const bool cli = on_command_line(g);
  return (cli ? "--set " : "") + qpy::str(key) + "=" + value_text(value, cli);
}

// "--imgsz 128" on the command line, else "imgsz=128".
std::string shortcut_text(py::dict g, py::handle name, py::handle value) {
  const bool cli = on_command_line(g);
  return cli ? "--" + qpy::str(name) + " " + value_text(value, cli) : qpy::str(name) + "=" + qpy::str(value);
}

void register_config(py::module_& m) {
  // Functions reach the knobs through the module's own namespace, like a Python function's
  // globals, so they always see the current values.
  py::dict g = m.attr("__dict__");
  m.def("_env_bool", &env_bool, "key"_a, "default"_a);
  m.def("_env_int", &env_int, "key"_a, "default"_a);
  define_knobs(g);
  g["_on_command_line"] = false;
  m.def("_setting_text", [g](py::object key, py::object value) { return setting_text(g, key, value); },
        "key"_a, "value"_a, "A setting as the user gives it: \"--set KEY=value\" under `quorel train`, else KEY=value.");
  m.def("_shortcut_text", [g](py::object name, py::object value) { return shortcut_text(g, name, value); },
        "name"_a, "value"_a, "A shortcut as the user gives it: \"--imgsz 128\" under `quorel train`, else imgsz=128.");
  m.def("use_polygon_seg", [g]() { return use_polygon_seg(g); });
  m.def("_polygon_routes_to_seg", &polygon_routes_to_seg, "use_seg"_a, "device"_a);
  m.def("apply_overrides",
        [g](py::object dataset, py::object images, py::object save_dir, py::kwargs overrides) {
          apply_overrides(g, dataset, images, save_dir, overrides);
        },
        "dataset"_a = py::none(), "images"_a = py::none(), "save_dir"_a = py::none());
  m.def("_task_list", &task_list, "tasks"_a,
        "The heads named by `tasks` (a comma-separated text or a list), or None (for every head) when "
        "`tasks` is None.");
  m.def("_setting_fault", [](py::object key, py::object value) {
    return setting_fault(qpy::str(py::str(key).attr("upper")()), value);
  }, "key"_a, "value"_a, "Why a value cannot be right for a setting, or the empty text.");
}

}  // namespace

QUOREL_SUBMODULE("quorel_engine", "config", register_config, nullptr);
