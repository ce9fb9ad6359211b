// quorel_engine.api: the public class Quorel, one object that trains a bundle from an annotated
// dataset and runs a bundle on images. Training goes to the pipeline's run(), after the shortcut
// parameters (epochs, batch, imgsz, ...) have been merged into per-key configuration overrides;
// inference goes to quorel_infer's QuorelModel, built on first use and kept.
//
// Loading this module imports the inference package's model and results classes; the
// configuration and the training pipeline are imported only when training first needs them.
#include <string>

#include "pycommon/pycommon.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

constexpr const char* kModule = "quorel_engine.api";
constexpr const char* kNoModel =
    "No model loaded — pass a model path to Quorel(...) or call .train(...) first.";

const char* const kEpochKeys[] = {"YOLO_EPOCHS", "POLY_SEG_EPOCHS", "KP_SEG_EPOCHS", "POLYGON_SEG_EPOCHS",
                                  "TAG_EPOCHS"};
const char* const kBatchKeys[] = {"YOLO_BATCH_SIZE", "TAG_BATCH_SIZE"};
const char* const kSegBatchKeys[] = {"POLY_SEG_BATCH_SIZE", "KP_SEG_BATCH_SIZE", "POLYGON_SEG_BATCH_SIZE"};
const char* const kImgszKeys[] = {"INPUT_SIZE", "POLYGON_SEG_INPUT_SIZE", "POLY_SEG_INPUT_SIZE",
                                  "KP_SEG_INPUT_SIZE"};
const char* const kAllTasks[] = {"bbox", "polygon", "keypoint", "polyline", "tag"};

// The ten keywords that train() hands to run() itself; an override of the same name would reach
// run() twice.
const char* const kRunKeywords[] = {"dataset",   "images",     "save_dir",    "log_fn",          "sign_key",
                                    "model_name", "model_id", "base_bundle", "base_verify_key",
                                    "base_require_signature"};

template <size_t N>
py::list text_list(const char* const (&items)[N]) {
  py::list out;
  for (const char* s : items) out.append(s);
  return out;
}

// One write per note, so notes from concurrent writers never interleave mid-line.
void note(const py::str& text) {
  py::module_::import("sys").attr("stderr").attr("write")(text + py::str("\n"));
}

bool contains(py::handle container, py::handle item) {
  const int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// ---- shortcut override building -----------------------------------------------------------

// A setting or shortcut in the words the caller used (the command line's flags under `quorel train`).
py::str setting_text(py::handle key, py::handle value) {
  return py::module_::import("quorel_engine.config").attr("_setting_text")(key, value);
}
py::str shortcut_text(const char* name, py::handle value) {
  return py::module_::import("quorel_engine.config").attr("_shortcut_text")(name, value);
}

struct Merge {
  py::dict ov;             // the result, the caller's entries first
  py::dict explicit_vals;  // upper-cased key -> value, for every caller entry that is not None
  py::set unused;          // explicit keys this run does not use (already noted)

  // Writes one shortcut to every key it fans out to, unless the caller set that key.
  void fan(py::module_& m, const char* keys_attr, py::handle val, const char* label) {
    for (py::handle k : py::list(m.attr(keys_attr))) {
      if (explicit_vals.contains(k)) {
        if (unused.contains(k)) continue;
        note(py::str("NOTE: {} does not override {} — you set it explicitly to {}; the explicit value wins.")
                 .format(shortcut_text(label, val), k, explicit_vals[k]));
      } else {
        ov[k] = val;
      }
    }
  }

  // A single-key shortcut: silently yields to an explicit value.
  void set_unless_explicit(const char* key, py::handle val) {
    py::str k(key);
    if (!explicit_vals.contains(k)) ov[k] = val;
  }
};

// Which heads this call will train, judged from the switches (explicit, else from `tasks`,
// else configured) and, for the polygon head, from where POLYGON_USE_SEG and the device send it.
struct Plan {
  Merge& s;
  py::module_& cfg;
  py::object wanted = py::none();  // the set of `tasks`, or None
  py::object device;

  Plan(Merge& merge, py::module_& config, py::object tasks, py::object dev) : s(merge), cfg(config), device(dev) {
    if (!tasks.is_none()) {
      PyObject* set = PySet_New(tasks.ptr());
      if (set == nullptr) PyErr_Clear();  // refused later, where the task list is applied
      else wanted = py::reinterpret_steal<py::object>(set);
    }
  }

  py::object value(const char* key, py::object fallback) const {
    py::str k(key);
    return s.explicit_vals.contains(k) ? py::object(s.explicit_vals[k]) : fallback;
  }

  bool trains(const char* head) const {
    const std::string flag = "TRAIN_" + qpy::str(py::str(head).attr("upper")());
    py::object fallback = wanted.is_none() ? py::getattr(cfg, flag.c_str(), py::bool_(true))
                                           : py::object(py::bool_(contains(wanted, py::str(head))));
    return qpy::truthy(value(flag.c_str(), fallback));
  }

  py::object use_seg() const { return value("POLYGON_USE_SEG", cfg.attr("POLYGON_USE_SEG")); }

  bool polygon_on_hrnet() const {
    py::object dev = value("DEVICE", device.is_none() ? py::object(cfg.attr("DEVICE")) : device);
    return qpy::truthy(cfg.attr("_polygon_routes_to_seg")(use_seg(), dev));
  }

  // Why an explicit setting does nothing in this run (it belongs to a head the run does not
  // train, or not with the trainer the setting is for), or the empty text when it is used.
  std::string unused_because(const std::string& key) const {
    auto starts = [&](const char* prefix) { return key.rfind(prefix, 0) == 0; };
    auto not_trained = [](const char* head) { return std::string("this run does not train the ") + head + " head"; };
    if (starts("POLYGON_SEG_") || key == "YOLO_POLYGON_MODEL_SIZE") {
      if (!trains("polygon")) return not_trained("polygon");
      const bool hrnet = polygon_on_hrnet();
      const std::string choice = "POLYGON_USE_SEG=" + qpy::str(use_seg());
      if (starts("POLYGON_SEG_") && !hrnet)
        return "the polygon head trains as YOLO segmentation in this run (" + choice +
               (qpy::str(py::str(use_seg()).attr("strip")().attr("lower")()) == "auto"
                    ? " picks YOLO without a CUDA GPU"
                    : "") +
               "); set POLYGON_USE_SEG=true to train it with the POLYGON_SEG_* settings";
      if (key == "YOLO_POLYGON_MODEL_SIZE" && hrnet)
        return "the polygon head trains as the HRNet segmentation head in this run (" + choice + ")";
      return "";
    }
    if (starts("KP_SEG_") && !trains("keypoint")) return not_trained("keypoint");
    if (starts("POLY_SEG_") && !trains("polyline")) return not_trained("polyline");
    if (starts("TAG_") && !trains("tag")) return not_trained("tag");
    if (key == "YOLO_BBOX_MODEL_SIZE" && !trains("bbox")) return not_trained("box");
    return "";
  }
};

// The batch knobs of the HRNet segmentation heads this call will train, in head order.
py::list seg_batch_keys_trained(const Plan& plan) {
  struct Head {
    const char* name;
    const char* knob;
  };
  static constexpr Head kHeads[] = {{"polygon", "POLYGON_SEG_BATCH_SIZE"},
                                    {"keypoint", "KP_SEG_BATCH_SIZE"},
                                    {"polyline", "POLY_SEG_BATCH_SIZE"}};
  py::list out;
  for (const Head& h : kHeads) {
    if (!plan.trains(h.name)) continue;
    if (std::string(h.name) == "polygon" && !plan.polygon_on_hrnet()) continue;
    out.append(h.knob);
  }
  return out;
}

py::dict build_overrides(py::object epochs, py::object batch, py::object imgsz, py::object amp, py::object device,
                         py::object fmt, py::object tasks, py::object overrides) {
  py::module_ m = py::module_::import(kModule);
  py::module_ cfg = py::module_::import("quorel_engine.config");

  Merge s;
  for (py::handle item : py::list(overrides.attr("items")())) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    s.ov[kv[0]] = kv[1];
    if (!kv[1].is_none()) s.explicit_vals[kv[0].attr("upper")()] = kv[1];
  }

  Plan plan(s, cfg, tasks, device);
  // A setting this run would not use is said so once, instead of a note that it wins.
  for (auto kv : s.explicit_vals) {
    const std::string why = plan.unused_because(qpy::str(kv.first));
    if (why.empty()) continue;
    s.unused.add(kv.first);
    note(py::str("NOTE: {} is not used: {}.").format(setting_text(kv.first, kv.second), why));
  }
  if (!epochs.is_none()) s.fan(m, "_EPOCH_KEYS", epochs, "epochs");
  if (!batch.is_none()) {
    s.fan(m, "_BATCH_KEYS", batch, "batch");
    // The segmentation heads keep their own (smaller) batch size; say so when it differs, naming
    // the batch knobs of the segmentation heads this run trains.
    py::list seg_sizes, knobs;
    for (py::handle k : seg_batch_keys_trained(plan)) {
      seg_sizes.append(py::getattr(cfg, k, batch));
      knobs.append(py::str("--set {}=N").format(k));
    }
    if (!seg_sizes.empty()) {
      py::object seg_batch = py::module_::import("builtins").attr("min")(seg_sizes);
      // Python's own comparison: incomparable values raise its TypeError.
      const int gt = PyObject_RichCompareBool(batch.ptr(), seg_batch.ptr(), Py_GT);
      if (gt < 0) throw py::error_already_set();
      if (gt == 1)
        note(py::str("NOTE: {} is applied to the YOLO + tag heads only; the HRNet seg heads keep their "
                     "default (batch {}) to avoid OOM. Override per-head with {}.")
                 .format(shortcut_text("batch", batch), seg_batch, py::str(", ").attr("join")(knobs)));
    }
  }
  if (!imgsz.is_none()) s.fan(m, "_IMGSZ_KEYS", imgsz, "imgsz");
  if (!amp.is_none()) s.set_unless_explicit("YOLO_AMP", amp);
  if (!device.is_none()) s.set_unless_explicit("DEVICE", device);
  if (!fmt.is_none()) s.set_unless_explicit("DATASET_FORMAT", fmt);
  if (!tasks.is_none()) {
    auto wanted = py::reinterpret_steal<py::object>(PySet_New(tasks.ptr()));
    if (!wanted) throw py::error_already_set();
    for (py::handle head : py::list(m.attr("_ALL_TASKS"))) {
      py::str key = py::str("TRAIN_") + head.attr("upper")();
      if (!s.explicit_vals.contains(key)) s.ov[key] = py::bool_(contains(wanted, head));
    }
  }
  return s.ov;
}

// ---- Quorel -------------------------------------------------------------------------------

// Why a run that returned no bundle produced none, judged from the training summary it wrote;
// the empty text when it wrote none (it stopped before training: nothing to train). A summary
// older than the run is an earlier run's and says nothing about this one. When the summary
// could not be written (a full disk), the run's own record of it in memory decides.
std::string failure_reason(double run_start) {
  using qpy::truthy;
  auto given = [](py::handle v) { return !v.is_none() && qpy::truthy(v); };
  py::module_ os_path = py::module_::import("os.path");
  py::object cfg = py::module_::import("quorel_engine.config");
  py::object path = os_path.attr("join")(cfg.attr("SAVE_DIR"), "training_summary.json");
  py::object in_memory = py::getattr(py::module_::import("quorel_engine.master_train"), "_last_summary", py::none());
  // File times come from the kernel's coarse clock, which may trail time.time() a little.
  const bool fresh = truthy(os_path.attr("isfile")(path)) &&
                     os_path.attr("getmtime")(path).cast<double>() >= run_start - 0.05;
  if (!fresh && !py::isinstance<py::dict>(in_memory)) return "";
  const std::string where = fresh ? "; see " + qpy::str(path) + " and the run log"
                                  : "; " + qpy::str(path) + " could not be written, see the run log";
  py::object summary = in_memory;
  if (fresh) {
    try {
      summary = qpy::load_json_file(path);
    } catch (py::error_already_set& e) {
      if (!qpy::is_ordinary(e)) throw;
      return "the run's training summary could not be read" + where;
    }
  }
  if (!py::isinstance<py::dict>(summary)) return "the run's training summary could not be read" + where;
  py::object bundle_error = summary.attr("get")("bundle_error");
  if (given(bundle_error)) return "the bundle could not be written (" + qpy::str(bundle_error) + ")" + where;
  py::object failures = summary.attr("get")("failures");
  if (py::isinstance<py::dict>(failures) && py::len(failures) > 0) {
    std::string heads;
    for (auto kv : py::reinterpret_borrow<py::dict>(failures))
      heads += (heads.empty() ? "" : ", ") + qpy::str(kv.first);
    return "every head that was to train failed (" + heads + ")" + where;
  }
  py::object results = summary.attr("get")("results");
  if (py::isinstance<py::dict>(results))
    for (auto kv : py::reinterpret_borrow<py::dict>(results))
      if (!kv.second.is_none()) return "the trained checkpoints were not bundled" + where;
  return "";
}


void quorel_init(py::object self, py::object model, py::object device, py::kwargs infer_kwargs) {
  self.attr("model_source") = model;
  self.attr("device") = device;
  self.attr("_infer_kwargs") = py::dict(infer_kwargs);
  self.attr("_m") = py::none();
}

py::object quorel_train(py::object self, py::object dataset, py::object images, py::object output,
                        py::object epochs, py::object batch, py::object imgsz, py::object amp, py::object device,
                        py::object format, py::object tasks, py::object log, py::object sign_key,
                        py::object model_name, py::object model_id, py::object base_bundle,
                        py::object base_verify_key, py::object base_require_signature, py::kwargs overrides) {
  // Read as the command's --tasks reads it ("bbox,tag" or a list), and refused for a name that
  // is no head, before anything is imported or trained.
  tasks = py::module_::import("quorel_engine.config").attr("_task_list")(tasks);
  py::module_ pipeline = py::module_::import("quorel_engine.master_train");
  py::dict ov = py::module_::import(kModule).attr("_build_overrides")(
      "epochs"_a = epochs, "batch"_a = batch, "imgsz"_a = imgsz, "amp"_a = amp, "device"_a = device,
      "fmt"_a = format, "tasks"_a = tasks, "overrides"_a = py::dict(overrides));
  for (const char* name : kRunKeywords)
    if (ov.contains(name))
      qpy::raise(PyExc_TypeError, std::string("run() got multiple values for keyword argument '") + name + "'");

  py::dict kw;
  kw["dataset"] = dataset;
  kw["images"] = images;
  kw["save_dir"] = output;
  kw["log_fn"] = log;
  kw["sign_key"] = sign_key;
  kw["model_name"] = model_name;
  kw["model_id"] = model_id;
  kw["base_bundle"] = base_bundle;
  kw["base_verify_key"] = base_verify_key;
  kw["base_require_signature"] = base_require_signature;
  for (auto [k, v] : ov) kw[k] = v;
  // The run says of a head that `tasks` left out that it was not asked for.
  if (!tasks.is_none()) kw["_TASKS_ASKED"] = py::str(",").attr("join")(tasks);
  const double start = py::module_::import("time").attr("time")().cast<double>();
  py::object bundle = pipeline.attr("run")(**kw);
  // No bundle: a dataset with nothing to train is a normal outcome (None); a run whose heads all
  // failed, or whose bundle could not be written, raises, as the command exits 1 for it.
  if (bundle.is_none()) {
    const std::string reason = failure_reason(start);
    if (!reason.empty()) qpy::raise(PyExc_RuntimeError, "No model produced: " + reason + ".");
  }

  // The object now stands for what this run produced (or for nothing when it produced none).
  self.attr("model_source") = bundle;
  self.attr("_m") = py::none();
  return bundle;
}

py::object ensure_model(py::object self) {
  py::object m = self.attr("_m");
  if (!m.is_none()) return m;
  py::object source = self.attr("model_source");
  const int usable = PyObject_IsTrue(source.ptr());
  if (usable < 0) throw py::error_already_set();
  if (usable == 0) qpy::raise(PyExc_RuntimeError, kNoModel);
  py::dict kw(self.attr("_infer_kwargs"));
  kw["device"] = self.attr("device");
  m = py::module_::import(kModule).attr("QuorelModel")(source, **kw);
  self.attr("_m") = m;
  return m;
}

constexpr const char* kClassDoc =
    "Train a quorel model bundle on your dataset, and run a bundle on images.\n"
    "\n"
    "Quorel(model) loads a trained bundle (quorel_model.pt) or its unpacked folder for detection;\n"
    "Quorel() without a model can train one: .train(dataset, images, output=...) writes the bundle\n"
    "and makes it this object's model.\n"
    "\n"
    "    from quorel_engine import Quorel\n"
    "    bundle = Quorel().train(\"annotations.xml\", \"images/\", output=\"runs/\", epochs=30)\n"
    "    Quorel(bundle, verify_key=\"keys/quorel.pub\").predict(\"photo.jpg\").save(\"out/\")\n";

constexpr const char* kInitDoc =
    "model: a bundle file (quorel_model.pt) or an unpacked bundle folder, or None to train first.\n"
    "device: \"cuda\" or \"cpu\" for inference; None picks CUDA when available, else the CPU.\n"
    "Further keywords go to the inference model when it is first loaded, for instance\n"
    "poly_thresh, kp_thresh, polyline_thresh, tag_thresh, yolo_conf, yolo_iou, tag_input_size,\n"
    "polyline_gap_bridge, verify_key (the Ed25519 public key the bundle must be signed by),\n"
    "require_signature, and\n"
    "  poly_epsilon  -- Douglas-Peucker tolerance of segmentation polygons, as a fraction of the\n"
    "                   arc length (default 0.002); lower gives more vertices;\n"
    "  poly_min_area -- polygons smaller than this many square pixels are dropped (default 100).\n"
    "Nothing is loaded or checked until the model is first needed.";

constexpr const char* kTrainDoc =
    "Train every head the dataset has annotations for and write one single-file bundle.\n"
    "\n"
    "dataset: annotation file or folder (CVAT XML, COCO, YOLO, Pascal VOC, LabelMe).\n"
    "images: folder of images.\n"
    "output: output folder of the run (default: ./mp_output, or the SAVE_DIR environment variable).\n"
    "epochs: one epoch count for every head.\n"
    "batch: batch size for the YOLO heads and the tag head (the segmentation heads keep their own\n"
    "    smaller default).\n"
    "imgsz: training image size for every head.\n"
    "amp: mixed precision for the YOLO heads (default on); False forces full precision.\n"
    "device: training device, \"cuda\" or \"cpu\" (not used for inference).\n"
    "format: force the dataset format (cvat/coco/yolo/voc/labelme); else it is detected.\n"
    "tasks: the heads to train, out of \"bbox\", \"polygon\", \"keypoint\", \"polyline\", \"tag\": a\n"
    "    comma-separated text (\"bbox,tag\") or a list of names; None trains every head (an empty\n"
    "    list is refused).\n"
    "log: a callable that receives every log line instead of the console and the run log file.\n"
    "sign_key: Ed25519 private key the bundle is signed with.\n"
    "model_name: bundle file name (default quorel_model.pt), without a folder: the bundle is\n"
    "    written into `output`.\n"
    "model_id: names the bundle quorel_<id>.pt; ignored when model_name is given.\n"
    "base_bundle: an earlier bundle to continue training from (warm start).\n"
    "base_verify_key: Ed25519 public key the base bundle must be signed by.\n"
    "base_require_signature: require a valid signature on the base bundle without pinning a key.\n"
    "Further keywords are configuration settings (e.g. TAG_LR=0.001); they win over the shortcuts.\n"
    "\n"
    "Returns the path of the single-file bundle the run wrote (and makes it this object's model),\n"
    "or None when the dataset held nothing to train. Raises RuntimeError when every head that was\n"
    "to train failed or the bundle could not be written.";

constexpr const char* kPredictDoc =
    "Run every head of the model on source and return its Results.\n"
    "\n"
    "source: an image path, a BGR image array, a folder of images, or a list of those.\n"
    "Keywords override post-processing for this call only (poly_thresh, poly_epsilon, poly_min_area,\n"
    "kp_thresh, polyline_thresh, polyline_gap_bridge, tag_thresh, yolo_conf, yolo_iou); they never\n"
    "change the model, so they are safe to vary across concurrent calls on one shared model.\n"
    "Results: .save(out_dir) writes drawn images with the CVAT and COCO exports, .to_cvat(path) and\n"
    ".to_coco(path) export, .plot(i) draws one image.";

py::object make_quorel_class() {
  py::object cls = qpy::make_class("Quorel", py::tuple(), kModule);
  cls.attr("__doc__") = kClassDoc;
  qpy::add_method(cls, "__init__", &quorel_init, "model"_a = py::none(), "device"_a = py::none(), kInitDoc);
  qpy::add_method(cls, "train", &quorel_train, "dataset"_a, "images"_a, "output"_a = py::none(),
                  "epochs"_a = py::none(), "batch"_a = py::none(), "imgsz"_a = py::none(), "amp"_a = py::none(),
                  "device"_a = py::none(), "format"_a = py::none(), "tasks"_a = py::none(), "log"_a = py::none(),
                  "sign_key"_a = py::none(), "model_name"_a = py::none(), "model_id"_a = py::none(),
                  "base_bundle"_a = py::none(), "base_verify_key"_a = py::none(),
                  "base_require_signature"_a = false, kTrainDoc);
  qpy::add_method(cls, "_ensure_model", &ensure_model);
  qpy::add_method(cls, "predict", [](py::object self, py::object source, py::kwargs overrides) {
    return ensure_model(self).attr("predict")(source, **overrides);
  }, "source"_a, kPredictDoc);
  py::object builtins = py::module_::import("builtins");
  py::cpp_function tasks([](py::object self) { return ensure_model(self).attr("tasks")(); }, py::name("tasks"));
  py::setattr(cls, "tasks",
              builtins.attr("property")(tasks, py::none(), py::none(),
                                        "Sorted names of the sub-models the loaded model contains (bbox, polygon, "
                                        "polygon_seg, keypoint_seg, polyline_seg, tag)."));
  py::cpp_function load([](py::object klass, py::object model, py::kwargs kw) { return klass(model, **kw); },
                        py::name("load"), "cls"_a, "model"_a,
                        "Load a trained bundle or unpacked folder: the same as the constructor with model given.");
  py::setattr(cls, "load", builtins.attr("classmethod")(load));
  return cls;
}

void register_api(py::module_& m) {
  py::module_ model = py::module_::import("quorel_infer.model");
  m.attr("QuorelModel") = model.attr("QuorelModel");
  m.attr("Results") = model.attr("Results");
  m.attr("_EPOCH_KEYS") = text_list(kEpochKeys);
  m.attr("_BATCH_KEYS") = text_list(kBatchKeys);
  m.attr("_SEG_BATCH_KEYS") = text_list(kSegBatchKeys);
  m.attr("_IMGSZ_KEYS") = text_list(kImgszKeys);
  m.attr("_ALL_TASKS") = text_list(kAllTasks);
  m.def("_build_overrides", &build_overrides, py::kw_only(), "epochs"_a, "batch"_a, "imgsz"_a, "amp"_a,
        "device"_a, "fmt"_a, "tasks"_a, "overrides"_a,
        "Merge the shortcut parameters into the per-key overrides; explicit keys win.");
  m.attr("Quorel") = make_quorel_class();
}

}  // namespace

QUOREL_SUBMODULE("quorel_engine", "api", register_api, nullptr);
