// quorel_engine._task_runner: the program an isolated head's child process runs. It rebuilds
// the parent's configuration from the snapshot file, seeds, reads the dataset again, trains the
// one head with the trainer the pipeline would use in process, and names the checkpoint on a
// result line. Importing the module (as the parent does for RESULT_SENTINEL) loads nothing of
// the training stack; everything is imported when it runs.
#include "pycommon/pycommon.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

constexpr const char* kResultSentinel = "__QUOREL_RESULT__";

py::module_ this_module() { return py::module_::import("quorel_engine._task_runner"); }

// Every message goes out at once, so the parent shows the head's progress live.
py::cpp_function child_log() {
  return py::cpp_function([](py::object m) {
    py::module_::import("builtins").attr("print")(m, "flush"_a = true);
  }, py::name("log"), py::arg("m"));
}

py::object dispatch(py::object task, py::object images) {
  py::module_ cfg = py::module_::import("quorel_engine.config");
  py::object labels_for = py::module_::import("quorel_engine.quorel_data.split_annotations").attr("get_labels_for_type");
  py::cpp_function log = child_log();
  auto train = [](const char* module) { return py::module_::import(module).attr("train"); };
  auto is = [&](const char* name) { return py::isinstance<py::str>(task) && task.equal(py::str(name)); };

  if (is("bbox")) return train("quorel_engine.quorel_bb.train_bbox")("images"_a = images, "log_fn"_a = log);
  if (is("polygon")) {
    if (cfg.attr("use_polygon_seg")().cast<bool>())
      return train("quorel_engine.quorel_polygon_seg.train_polygon_seg")(
          "images"_a = images, "log_fn"_a = log, "classes"_a = labels_for(images, "polygon"));
    return train("quorel_engine.quorel_polygon.train_polygon")("images"_a = images, "log_fn"_a = log);
  }
  if (is("keypoint"))
    return train("quorel_engine.quorel_keypoint.train_keypoint_seg")(
        "images"_a = images, "log_fn"_a = log, "classes"_a = labels_for(images, "keypoint"));
  if (is("polyline"))
    return train("quorel_engine.quorel_polyline.train_polyline_seg")(
        "images"_a = images, "log_fn"_a = log, "classes"_a = labels_for(images, "polyline"));
  if (is("tag")) return train("quorel_engine.quorel_tag.train_tag")("images"_a = images, "log_fn"_a = log);
  qpy::raise(PyExc_ValueError, "unknown task: " + qpy::repr(task));
}

int run_main(py::object argv) {
  py::module_ sys = py::module_::import("sys");
  if (argv.is_none()) argv = sys.attr("argv")[py::slice(1, PY_SSIZE_T_MAX, 1)];
  // Indexing as Python does: too few arguments end the child with an IndexError.
  py::object task = argv.attr("__getitem__")(0);
  py::object snapshot_path = argv.attr("__getitem__")(1);

  for (const char* stream : {"stdout", "stderr"}) {
    try {
      sys.attr(stream).attr("reconfigure")("encoding"_a = "utf-8", "errors"_a = "replace");
    } catch (py::error_already_set& e) {
      if (!qpy::is_ordinary(e)) throw;
    }
  }

  py::module_ cfg = py::module_::import("quorel_engine.config");
  py::object snap = qpy::load_json_file(snapshot_path);

  try {
    cfg.attr("apply_overrides")(**py::dict(snap));
  } catch (py::error_already_set& e) {
    if (!qpy::is_ordinary(e)) throw;
    for (py::handle item : py::list(snap.attr("items")())) {
      py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
      py::setattr(cfg, kv[0], kv[1]);
    }
  }
  // After the snapshot: a child never starts data-loader worker processes.
  cfg.attr("NUM_WORKERS") = 0;

  try {
    py::object set_seed = py::module_::import("quorel_engine.master_train").attr("_set_seed");
    py::object seed = py::module_::import("builtins").attr("int")(py::getattr(cfg, "RANDOM_SEED", py::int_(42)));
    set_seed(seed);
  } catch (py::error_already_set& e) {
    if (!qpy::is_ordinary(e)) throw;  // an ordinary failure leaves the child unseeded
  }

  py::module_ loaders = py::module_::import("quorel_engine.quorel_data.loaders");
  py::object fmt = cfg.attr("DATASET_FORMAT");
  if (fmt.is_none() || !py::bool_(fmt)) fmt = loaders.attr("detect_format")(cfg.attr("DATASET_PATH"));
  py::object loaded = loaders.attr("load_dataset")(cfg.attr("DATASET_PATH"), "img_dir"_a = cfg.attr("IMG_DIR"),
                                                  "fmt"_a = fmt, "log_fn"_a = child_log());
  py::object checkpoint = this_module().attr("_dispatch")(task, loaded[py::int_(0)]);

  py::object out = sys.attr("stdout");
  out.attr("write")(py::str(kResultSentinel) + py::str(" ") +
                    (checkpoint.is_none() ? py::str("") : py::str(checkpoint)) + py::str("\n"));
  out.attr("flush")();
  return 0;
}

void register_task_runner(py::module_& m) {
  m.attr("RESULT_SENTINEL") = kResultSentinel;
  m.def("main", &run_main, "argv"_a = py::none());
  m.def("_dispatch", &dispatch, "task"_a, "images"_a);
}

}  // namespace

QUOREL_SUBMODULE("quorel_engine", "_task_runner", register_task_runner, "main");
