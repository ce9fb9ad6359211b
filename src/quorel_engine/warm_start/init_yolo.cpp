// quorel_engine.warm_start, the YOLO head initialiser: decides what the box and YOLO-seg polygon
// trainers hand to Ultralytics. From a usable base checkpoint it builds the base architecture
// for this run's classes, carries the weights over by class name, and writes a stripped
// Ultralytics checkpoint ("_warm_start/<head>_init.pt" in the unpacked base bundle) to
// fine-tune from; otherwise the configured model comes back unchanged.
//
// The base checkpoint is never unpickled: the inference package reads it as data and checks it,
// and the base network is rebuilt from its checked description. It is used only when the base
// bundle was verified (a pinned key or a required signature) or the caller explicitly allowed an
// unverified base bundle; otherwise the head starts from its configured model and the record
// says why. Ultralytics is imported only here, when a YOLO head starts.
#include <cstring>
#include <string>

#include "core/common/errors.hpp"
#include "core/fs/files.hpp"
#include "pycommon/pycommon.hpp"
#include "quorel_engine/warm_start/warm_start.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

using ws::imp;
using ws::text;
using ws::truthy;

constexpr const char* kPolygonIsHrnet =
    "the base bundle's polygon model is HRNet seg (trained on a GPU) but this run trains polygon as YOLO-seg - set "
    "POLYGON_USE_SEG=true (needs a CUDA GPU) to warm-start it";

// Runs `f` inside a `_quiet_ultralytics` block (looked up on the module, like a `with`).
template <typename F>
py::object quietly(py::dict g, F&& f) {
  py::object cm = g["_quiet_ultralytics"]();
  cm.attr("__enter__")();
  py::object result;
  try {
    result = f();
  } catch (py::error_already_set& e) {
    cm.attr("__exit__")(e.type(), e.value(), e.trace());
    throw;
  }
  cm.attr("__exit__")(py::none(), py::none(), py::none());
  return result;
}

// Holds Ultralytics' logger at warning level for its block (its informational lines, such as the
// note that it overrides the class count, would otherwise flood the log for every throwaway
// model), and always restores the level it found.
py::object make_quiet_class(const std::string& module) {
  py::object cls = qpy::make_class("_QuietUltralytics", py::make_tuple(imp("builtins").attr("object")), module);
  qpy::add_method(cls, "__enter__", [](py::object self) {
    py::object logger = py::none();
    try {
      logger = qpy::import_ultralytics("ultralytics.utils").attr("LOGGER");
    } catch (py::error_already_set& e) {
      if (!qpy::is_ordinary(e)) throw;
      logger = py::none();
    }
    self.attr("_logger") = logger;
    if (!logger.is_none()) {
      self.attr("_level") = logger.attr("level");
      logger.attr("setLevel")(imp("logging").attr("WARNING"));
    }
    return self;
  });
  qpy::add_method(cls, "__exit__", [](py::object self, py::args) {
    py::object logger = self.attr("_logger");
    if (!logger.is_none()) logger.attr("setLevel")(self.attr("_level"));
    return false;
  });
  cls.attr("__doc__") = "Holds Ultralytics' logger at warning level for the block.";
  return cls;
}

py::tuple split_name(py::handle name) {
  py::object os_path = imp("os.path");
  return os_path.attr("splitext")(os_path.attr("basename")(py::str(name)));
}

// The base head's checkpoint as checked plain records (weights by name, description, names,
// training arguments), read by the inference package without unpickling it; a refusal makes the
// head start fresh like any unusable base.
py::object load_yolo_ckpt(py::object path) { return imp("quorel_infer.model").attr("_read_yolo_checkpoint")(path); }

py::list yolo_class_names(py::object names) {
  if (PyDict_Check(names.ptr())) {
    py::list out;
    for (py::handle key : imp("builtins").attr("sorted")(names)) out.append(names[key]);
    return out;
  }
  if (!names.is_none() && truthy(names)) return py::list(names);
  return py::list();
}

py::object yolo_skeleton(py::dict g, py::object name, py::object cls, py::object nc) {
  py::tuple parts = split_name(truthy(name) ? py::str(name) : py::str(""));
  py::object stem = parts[0];
  py::object ext = parts[1].attr("lower")();
  if (g["_YOLO_STOCK"].attr("match")(stem).is_none()) return py::none();
  bool known = false;
  for (const char* e : {".pt", ".yaml", ".yml", ""}) known = known || ext.equal(py::str(e));
  if (!known) return py::none();
  try {
    // The architecture from its description alone: no weights are read or downloaded.
    return quietly(g, [&] { return cls("cfg"_a = stem + py::str(".yaml"), "nc"_a = nc, "verbose"_a = false); });
  } catch (py::error_already_set& e) {
    if (!qpy::is_ordinary(e)) throw;
    return py::none();
  }
}

py::object guess_yolo_stock(py::dict g, py::object model, py::object like, py::object cls, py::object nc) {
  py::object match = g["_YOLO_STOCK"].attr("match")(split_name(like)[0]);
  if (match.is_none()) return py::none();
  py::object want = g["_shapes"](model);
  py::object family = match.attr("group")(1);
  py::object seg = match.attr("group")(3);
  if (seg.is_none()) seg = py::str("");
  const bool upper = truthy(match.attr("group")(2).attr("isupper")());
  for (const char* scale : {"n", "s", "m", "l", "x"}) {
    py::object letter = py::str(scale);
    if (upper) letter = letter.attr("upper")();
    py::object stem = family + letter + seg;
    py::object skeleton = g["_yolo_skeleton"](stem + py::str(".pt"), cls, nc);
    if (!skeleton.is_none() && py::object(g["_shapes"](skeleton)).equal(want)) return stem;
  }
  return py::none();
}

py::str mparams(py::object model) {
  py::object total = py::int_(0);
  for (py::handle p : model.attr("parameters")()) total = total + p.attr("numel")();
  py::object millions = total / py::int_(1000000);
  return py::str(imp("builtins").attr("format")(millions, ".1f")) + py::str("M params");
}

py::object save_yolo_init(py::dict g, py::object ckpt, py::object model, py::object head) {
  py::object os_path = imp("os.path");
  py::object folder = os_path.attr("join")(g["base_dir"](), "_warm_start");
  imp("os").attr("makedirs")(folder, "exist_ok"_a = true);
  py::object path = os_path.attr("join")(folder, py::str(head) + py::str("_init.pt"));
  model.attr("half")();
  for (py::handle p : model.attr("parameters")()) p.attr("requires_grad") = false;
  py::object train_args = ckpt.attr("get")("train_args");
  if (train_args.is_none() || !truthy(train_args)) train_args = py::dict();
  // A finished best checkpoint (weights under `model`, epoch -1, no EMA or optimizer state):
  // Ultralytics fine-tunes from it rather than resuming a run.
  py::dict out;
  out["date"] = imp("datetime").attr("datetime").attr("now")().attr("isoformat")();
  out["version"] = ckpt.attr("get")("version");
  out["epoch"] = -1;
  out["best_fitness"] = py::none();
  out["model"] = model;
  out["ema"] = py::none();
  out["updates"] = py::none();
  out["optimizer"] = py::none();
  out["train_args"] = train_args;
  // Saved beside its destination and renamed into place, so a half-written file is never read.
  const std::string dest = qpy::fspath(path);
  try {
    quorel::fs::AtomicFile f(dest);
    imp("torch").attr("save")(out, f.temp_path());
    f.commit();
  } catch (const quorel::OsError& e) {
    qpy::raise_os_error(e.err, std::strerror(e.err), e.path.empty() ? dest : e.path);
  }
  return path;
}

// A YOLO head is carried over only from a verified base bundle or with the caller's consent.
bool may_use_base(py::dict g) {
  py::object verified = ws::knob(g, "_BASE_BUNDLE_VERIFIED", py::str(""));
  if (verified.equal(py::str("pinned_key")) || verified.equal(py::str("signature"))) return true;
  return truthy(ws::knob(g, "_BASE_BUNDLE_ALLOW_UNSIGNED", py::bool_(false)));
}

py::object init_yolo(py::dict g, py::object head, py::object label_names, py::object default_model, py::object knob,
                     py::object save_dir, py::object log_fn) {
  py::object rel = py::dict(g["_YOLO_REL"])[head];
  py::dict seg = g["_SEG_REL"];
  py::object alt = seg.contains(head) ? py::object(seg[head]) : py::object(py::none());
  py::object path = g["_locate"](head, rel, save_dir, log_fn, "alt_rel"_a = alt, "alt_reason"_a = kPolygonIsHrnet);
  if (path.is_none()) return default_model;

  if (!may_use_base(g)) {
    // As for a head the base bundle does not hold: a fresh start, never refused under strict.
    g["_scratch"](head, save_dir, log_fn,
                  "the base bundle was not verified, so its " + text(head) +
                      " checkpoint is not used - pin the base "
                      "bundle's key, require its signature or allow an unverified base bundle to warm-start it",
                  "strict"_a = false);
    return default_model;
  }

  py::list labels(label_names);
  py::int_ nc(labels.size());
  py::object counts, arch, out_path, old_classes;
  try {
    py::dict ckpt = g["_load_yolo_ckpt"](path);
    py::module_ infer_model = imp("quorel_infer.model");
    py::object cls = qpy::import_ultralytics("ultralytics.nn.tasks").attr(py::str(ckpt["model_class"]).cast<std::string>().c_str());
    old_classes = g["_yolo_class_names"](ckpt["names"]);
    py::cpp_function build(
        [g, infer_model, ckpt](py::object n) {
          return quietly(g, [&] { return infer_model.attr("_build_yolo_network")(ckpt, "nc"_a = n); });
        },
        "n"_a);
    // The base weights in float, as the transfer compares and copies them.
    py::dict base_state;
    for (auto kv : py::dict(ckpt["state_dict"])) {
      py::object t = py::reinterpret_borrow<py::object>(kv.second);
      base_state[kv.first] = truthy(t.attr("is_floating_point")()) ? t.attr("float")() : t;
    }
    py::object model = build(nc);

    // Both built for this run's class count, so only the architecture can differ.
    py::object skeleton = g["_yolo_skeleton"](default_model, cls, nc);
    if (!skeleton.is_none() && py::object(g["_shapes"](skeleton)).not_equal(g["_shapes"](model))) {
      skeleton = py::none();
      py::object got = g["_guess_yolo_stock"](model, default_model, cls, nc);
      const std::string what =
          got.is_none() ? "a different architecture (" + text(g["_mparams"](model)) + ")" : text(got);
      const std::string hint = got.is_none() ? "" : " - set " + text(knob) + "=" + text(got) + ".pt to warm-start it";
      ws::raise_incompatible(g, "the base bundle's " + text(head) + " model is " + what +
                                    " but this run is configured for " + text(default_model) + " (" + text(knob) +
                                    ")" + hint);
    }
    arch = skeleton.is_none() ? py::object(py::str(cls.attr("__name__")) + py::str(", ") + g["_mparams"](model))
                              : py::object(split_name(default_model)[0]);
    skeleton = py::none();

    counts = g["transfer"](model, base_state, old_classes, labels, build);
    py::dict names;
    for (size_t i = 0; i < labels.size(); ++i) names[py::int_(i)] = labels[i];
    model.attr("names") = names;
    out_path = g["_save_yolo_init"](ckpt, model, head);
  } catch (py::error_already_set& e) {
    if (!qpy::is_ordinary(e)) throw;
    const std::string reason = ws::is_incompatible(g, e) ? text(e.value()) : ws::failure_reason(e);
    g["_scratch"](head, save_dir, log_fn, reason);
    return default_model;
  }

  g["_started"](head, save_dir, log_fn, "source"_a = g["_rel"](path), "architecture"_a = arch,
                "old_classes"_a = old_classes, "new_classes"_a = labels, "tensors"_a = counts);
  return out_path;
}

void register_warm_start_yolo(py::module_& m) {
  py::dict g = m.attr("__dict__");
  m.attr("_QuietUltralytics") = make_quiet_class(m.attr("__name__").cast<std::string>());
  m.def("_quiet_ultralytics", [g]() { return py::object(g["_QuietUltralytics"])(); });
  m.def("_load_yolo_ckpt", &load_yolo_ckpt, "path"_a);
  m.def("_yolo_class_names", &yolo_class_names, "names"_a);
  m.def("_yolo_skeleton", [g](py::object name, py::object cls, py::object nc) { return yolo_skeleton(g, name, cls, nc); },
        "name"_a, "cls"_a, "nc"_a);
  m.def("_guess_yolo_stock",
        [g](py::object model, py::object like, py::object cls, py::object nc) {
          return guess_yolo_stock(g, model, like, cls, nc);
        },
        "model"_a, "like"_a, "cls"_a, "nc"_a);
  m.def("_mparams", &mparams, "model"_a);
  m.def("_save_yolo_init",
        [g](py::object ckpt, py::object model, py::object head) { return save_yolo_init(g, ckpt, model, head); },
        "ckpt"_a, "model"_a, "head"_a);
  m.def("init_yolo",
        [g](py::object head, py::object label_names, py::object default_model, py::object knob, py::object save_dir,
            py::object log_fn) {
          qpy::UltralyticsThreads keep;
          return init_yolo(g, head, label_names, default_model, knob, save_dir, log_fn);
        },
        "head"_a, py::kw_only(), "label_names"_a, "default_model"_a, "knob"_a, "save_dir"_a, "log_fn"_a);
}

}  // namespace

QUOREL_SUBMODULE_PART("quorel_engine", "warm_start", register_warm_start_yolo);
