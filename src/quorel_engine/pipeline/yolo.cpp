// quorel_engine.master_train: the YOLO heads' full-precision retry, the salvage of a best
// checkpoint written before a head failed, and the release of cached GPU memory between heads.
#include <regex>
#include <string>

#include "quorel_engine/pipeline/internal.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace quorel_mt {
namespace {

void free_gpu() {
  py::module_::import("gc").attr("collect")();
  try {
    py::module_ torch = py::module_::import("torch");
    if (truthy(torch.attr("cuda").attr("is_available")())) {
      torch.attr("cuda").attr("empty_cache")();
      torch.attr("cuda").attr("ipc_collect")();
    }
  } catch (py::error_already_set& e) {
    if (!qpy::is_ordinary(e)) throw;
  }
}

// Whether a failure is one that mixed precision causes: non-finite losses or values (NaN,
// inf), half-precision overflow, or the autocast machinery itself; the error or any error it
// was raised from may say so. Anything else (a missing file, a failed download) would fail the
// same way in full precision.
bool is_mixed_precision_failure(py::handle exc) {
  static const std::regex kSigns(R"((^|[^a-z])(nan|inf|amp|fp16|float16|half|autocast|gradscaler|overflow|non-finite)([^a-z]|$))",
                                 std::regex::icase);
  py::object e = py::reinterpret_borrow<py::object>(exc);
  for (int depth = 0; depth < 16 && !e.is_none(); ++depth) {
    if (std::regex_search(qpy::str(e), kSigns)) return true;
    py::object next = e.attr("__cause__");
    e = next.is_none() ? py::object(e.attr("__context__")) : next;
  }
  return false;
}

// A mixed-precision failure (the NaN validation loss some GPUs show) is retried once in full
// precision; with mixed precision already off there is nothing left to try, and any other
// failure is reported as it is.
py::object train_yolo_with_fp32_fallback(py::module_ m, py::object train_fn, py::object images, py::object log_fn,
                                         py::kwargs kw) {
  py::dict args;
  args["images"] = images;
  args["log_fn"] = log_fn;
  for (auto [k, v] : kw) args[k] = v;
  py::module_ c = cfg();
  std::string first_error;
  try {
    return train_fn(**args);
  } catch (py::error_already_set& e) {
    if (!qpy::is_ordinary(e)) throw;
    if (!truthy(attr_or(c, "YOLO_AMP", py::bool_(true))) || !is_mixed_precision_failure(e.value())) throw;
    first_error = qpy::str(e.value());
  }
  m.attr("_free_gpu")();
  py::object restore = attr_or(c, "YOLO_AMP", py::bool_(true));
  log_fn(py::str("  AMP (fp16) training failed: " + first_error));
  log_fn(py::str("  Retrying once in fp32 (amp=False) \u2014 the standard fix for the AMP NaN val-loss on newer GPUs..."));
  c.attr("YOLO_AMP") = py::bool_(false);
  return with_finally([&] { return train_fn(**args); }, [&] { c.attr("YOLO_AMP") = restore; });
}

// Only a best.pt written during this run counts: the trainers reuse one `train` folder from
// run to run, and an older file there belongs to an earlier run.
py::object salvage_yolo_best(py::object save_dir, py::object run_start) {
  py::object path = os_path().attr("join")(save_dir, "train", "weights", "best.pt");
  try {
    if (truthy(os_path().attr("exists")(path)) &&
        truthy(py::module_::import("operator").attr("ge")(os_path().attr("getmtime")(path), run_start)))
      return path;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
  }
  return py::none();
}

void register_yolo(py::module_& m) {
  m.def("_free_gpu", &free_gpu);
  m.def("_train_yolo_with_fp32_fallback",
        [m](py::object train_fn, py::object images, py::object log_fn, py::kwargs kw) {
          return train_yolo_with_fp32_fallback(m, train_fn, images, log_fn, kw);
        },
        "train_fn"_a, "images"_a, "log"_a);
  m.def("_salvage_yolo_best", &salvage_yolo_best, "save_dir"_a, "run_start"_a);
}

}  // namespace
}  // namespace quorel_mt

QUOREL_SUBMODULE_PART("quorel_engine", "master_train", quorel_mt::register_yolo);
