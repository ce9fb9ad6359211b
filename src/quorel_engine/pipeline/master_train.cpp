// quorel_engine.master_train: the training pipeline's entry points and run log.
//
// `run` frames one training run: it names and guards the bundle file, opens an optional base
// bundle, applies the caller's paths and overrides to the configuration, seeds, opens the run
// log and calls the pipeline body (`_run_body`), then always clears the run state and removes
// the base bundle's temporary folder. The body and its helpers live in the other
// files of this folder; the naming, base-bundle and child-process routines are added to this
// module by their own binding files and are looked up as module attributes when called.
#include <string>

#include "quorel_engine/pipeline/internal.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace quorel_mt {
namespace {

// `_last_summary`: the training summary of the latest run that reached its end, as written (or
// as it would have been, when the disk refused it).
constexpr const char* kRunState[] = {"_log_file", "_log_fn", "_sign_key", "_bundle_name", "_base_meta", "_last_summary"};

void log_routine(py::module_ m, py::object msg) {
  py::object fn = m.attr("_log_fn");
  if (!fn.is_none()) {
    fn(msg);
    return;
  }
  py::object print = builtin("print");
  try {
    print(msg);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_UnicodeEncodeError)) throw;
    // A console that cannot show a character still gets the line, with "?" in its place.
    print(py::str(msg).attr("encode")("ascii", "replace").attr("decode")("ascii"));
  }
  py::object file = m.attr("_log_file");
  if (!file.is_none()) file.attr("write")(py::str(msg) + py::str("\n"));
}

void set_seed(py::object seed) {
  try {
    py::module_ random = py::module_::import("random");
    py::module_ np = py::module_::import("numpy");
    py::module_ torch = py::module_::import("torch");
    random.attr("seed")(seed);
    np.attr("random").attr("seed")(seed);
    torch.attr("manual_seed")(seed);
    if (truthy(torch.attr("cuda").attr("is_available")())) torch.attr("cuda").attr("manual_seed_all")(seed);
  } catch (py::error_already_set& e) {
    if (!qpy::is_ordinary(e)) throw;
  }
}

bool path_exists(py::handle p) {
  if (p.is_none()) return false;
  return truthy(os_path().attr("exists")(p));
}

void validate_paths() {
  py::module_ c = cfg();
  py::object dataset = c.attr("DATASET_PATH");
  py::object img_dir = c.attr("IMG_DIR");
  py::list problems;
  if (!truthy(dataset) || !path_exists(dataset))
    problems.append(py::str("Dataset not found        : " + qpy::repr(dataset) + " (set DATASET_PATH or CVAT_XML)"));
  if (!path_exists(img_dir))
    problems.append(py::str("Images folder not found  : " + qpy::repr(img_dir) + " (set IMG_DIR)"));
  if (problems.empty()) return;
  for (py::handle p : problems) log(py::str("  ERROR: ") + py::reinterpret_borrow<py::str>(p));
  qpy::raise(PyExc_FileNotFoundError, "Fix the above path errors before running.");
}

py::object run(py::module_ m, py::object dataset, py::object images, py::object save_dir, py::object log_fn,
               py::object sign_key, py::object model_name, py::object model_id, py::object base_bundle,
               py::object base_verify_key, py::object base_require_signature, py::kwargs kw) {
  // An output folder given as a SAVE_DIR override is the run's output folder in every respect:
  // the derived folders and the run log follow it, and the base-overwrite guard checks it.
  py::dict overrides;
  for (auto [key, value] : kw) {
    py::object k = py::reinterpret_borrow<py::object>(key);
    if (py::isinstance<py::str>(k) && py::str(k.attr("upper")()).equal(py::str("SAVE_DIR"))) {
      if (!value.is_none()) save_dir = py::reinterpret_borrow<py::object>(value);
      continue;
    }
    overrides[k] = value;
  }

  // What would only fail at the end, or quietly train elsewhere, is refused before anything
  // runs: a signing key that cannot sign, a device that was asked for and is not there (the
  // configured default still falls back to the CPU).
  if (truthy(sign_key)) py::module_::import("quorel_infer.signing").attr("_check_signing_key")(sign_key);
  for (auto [key, value] : overrides)
    if (py::isinstance<py::str>(key) && py::str(key.attr("upper")()).equal(py::str("DEVICE")) && truthy(value))
      py::module_::import("quorel_infer.model").attr("_require_device")(value);

  py::object name = m.attr("_resolve_bundle_name")(model_name, model_id);
  m.attr("_refuse_overwriting_base")(base_bundle, save_dir, name);
  py::object base = m.attr("_open_base_bundle")(base_bundle, base_verify_key, base_require_signature);
  py::module_ c = cfg();

  py::object outcome = py::none();  // the bundle the body wrote, or None
  with_finally(
      [&] {
        c.attr("apply_overrides")("dataset"_a = dataset, "images"_a = images, "save_dir"_a = save_dir, **overrides);
        c.attr("apply_overrides")("_BASE_BUNDLE_DIR"_a = base.is_none() ? py::object(py::str("")) : base["dir"]);
        // How the base bundle was checked decides whether its YOLO checkpoints may be unpickled.
        c.attr("apply_overrides")("_BASE_BUNDLE_VERIFIED"_a =
                                      base.is_none() ? py::object(py::str("")) : base["meta"].attr("get")("verified", ""));
        py::module_::import("os").attr("makedirs")(c.attr("SAVE_DIR"), "exist_ok"_a = true);
        py::object seed = py::hasattr(c, "RANDOM_SEED") ? builtin("int")(c.attr("RANDOM_SEED")) : py::int_(42);
        m.attr("_set_seed")(seed);
        m.attr("_log_fn") = log_fn;
        m.attr("_last_summary") = py::none();
        m.attr("_sign_key") = sign_key;
        m.attr("_bundle_name") = name;
        m.attr("_base_meta") = base.is_none() ? py::none() : py::object(base["meta"]);
        if (truthy(log_fn)) {
          m.attr("_log_file") = py::none();
        } else {
          m.attr("_log_file") = builtin("open")(c.attr("MASTER_LOG"), "w", "buffering"_a = 1, "encoding"_a = "utf-8",
                                                "newline"_a = "\n");
        }
        with_finally([&] { outcome = m.attr("_run_body")(); },
                     [&] {
                       py::object f = m.attr("_log_file");
                       if (!f.is_none()) f.attr("close")();
                       for (const char* v : {"_log_file", "_log_fn", "_sign_key", "_bundle_name"}) m.attr(v) = py::none();
                     });
      },
      [&] {
        m.attr("_base_meta") = py::none();
        c.attr("apply_overrides")("_BASE_BUNDLE_DIR"_a = "", "_BASE_BUNDLE_VERIFIED"_a = "",
                                  "_BASE_BUNDLE_ALLOW_UNSIGNED"_a = false, "_TASKS_ASKED"_a = "");
        if (!base.is_none())
          py::module_::import("shutil").attr("rmtree")(base["dir"], "ignore_errors"_a = true);
      });

  py::object file_name = truthy(name) ? name : m.attr("DEFAULT_BUNDLE_NAME");
  py::object path = os_path().attr("join")(c.attr("SAVE_DIR"), file_name);
  // Only the file this run wrote counts; one an earlier run left at the same path does not.
  if (!truthy(outcome)) return py::none();
  return truthy(os_path().attr("lexists")(path)) ? path : py::none();
}

void register_master_train(py::module_& m) {
  for (const char* name : {"os", "re", "sys", "json", "shutil", "time", "datetime"})
    m.attr(name) = py::module_::import(name);
  m.attr("cfg") = py::module_::import("quorel_engine.config");
  m.attr("progress") = py::module_::import("quorel_engine.progress");
  py::module_ loaders = py::module_::import("quorel_engine.quorel_data.loaders");
  m.attr("load_dataset") = loaders.attr("load_dataset");
  m.attr("detect_format") = loaders.attr("detect_format");
  py::module_ ann = py::module_::import("quorel_engine.quorel_data.split_annotations");
  for (const char* name : {"count_annotation_types", "BBOX_TYPE", "POLYGON_TYPE", "KEYPOINT_TYPE", "POLYLINE_TYPE", "TAG_TYPE"})
    m.attr(name) = ann.attr(name);
  for (const char* v : kRunState) m.attr(v) = py::none();
  // The bundle writer's default file name; run predicts the written path with it.
  m.attr("DEFAULT_BUNDLE_NAME") = "quorel_model.pt";

  m.def("log", [m](py::object msg) { log_routine(m, msg); }, "msg"_a = "");
  m.def("_set_seed", &set_seed, "seed"_a);
  m.def("validate_paths", &validate_paths);
  m.def("run",
        [m](py::object dataset, py::object images, py::object save_dir, py::object log_fn, py::object sign_key,
            py::object model_name, py::object model_id, py::object base_bundle, py::object base_verify_key,
            py::object base_require_signature, py::kwargs overrides) {
          return run(m, dataset, images, save_dir, log_fn, sign_key, model_name, model_id, base_bundle,
                     base_verify_key, base_require_signature, overrides);
        },
        "dataset"_a = py::none(), "images"_a = py::none(), "save_dir"_a = py::none(), "log_fn"_a = py::none(),
        "sign_key"_a = py::none(), "model_name"_a = py::none(), "model_id"_a = py::none(),
        "base_bundle"_a = py::none(), "base_verify_key"_a = py::none(), "base_require_signature"_a = false,
        "Trains every applicable head of a dataset and writes the model bundle; returns its path, or None "
        "when the dataset holds nothing to train.");
  m.def("main", [m]() { m.attr("run")(); });
}

}  // namespace
}  // namespace quorel_mt

QUOREL_SUBMODULE("quorel_engine", "master_train", quorel_mt::register_master_train, "main");
