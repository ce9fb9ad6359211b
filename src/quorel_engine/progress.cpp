// quorel_engine.progress: machine-readable progress lines ("QUOREL_EPOCH head=bbox epoch=1
// total=50") sent through the same log callback as the human-readable lines, so a program
// watching the log finds them in order. Writing an event never disturbs training.
#include "pycommon/pycommon.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

// The configuration is looked up in this module's namespace at each call (as `cfg`), and the
// knob read from it then, so an override or a replaced `cfg` takes effect.
bool enabled(py::dict g) {
  py::object cfg = g["cfg"];
  const int on = PyObject_IsTrue(py::getattr(cfg, "PROGRESS_EVENTS", py::bool_(true)).ptr());
  if (on < 0) throw py::error_already_set();
  return on != 0;
}

void emit(py::dict g, py::object log_fn, py::object event, py::kwargs fields) {
  if (log_fn.is_none()) return;
  try {
    if (!enabled(g)) return;
    py::object format = py::module_::import("builtins").attr("format");
    py::list parts;
    for (auto [key, value] : fields) parts.append(py::str(key) + py::str("=") + format(value, ""));
    py::str line = py::str("QUOREL_") + format(event, "") + py::str(" ") + py::str(" ").attr("join")(parts);
    log_fn(line.attr("rstrip")());
  } catch (py::error_already_set& e) {
    // Interrupts and exit requests still pass through.
    if (!qpy::is_ordinary(e)) throw;
  }
}

py::list ordered(py::object all_types, py::object selected) {
  auto wanted = py::reinterpret_steal<py::object>(PySet_New(selected.ptr()));
  if (!wanted) throw py::error_already_set();
  py::list out;
  for (py::handle t : all_types) {
    const int hit = PySet_Contains(wanted.ptr(), t.ptr());
    if (hit < 0) throw py::error_already_set();
    if (hit) out.append(t);
  }
  return out;
}

void register_progress(py::module_& m) {
  m.attr("cfg") = py::module_::import("quorel_engine.config");
  py::dict g = m.attr("__dict__");
  m.def("enabled", [g]() { return enabled(g); });
  m.def("emit", [g](py::object log_fn, py::object event, py::kwargs fields) { emit(g, log_fn, event, fields); },
        "log_fn"_a, "event"_a);
  m.def("ordered", &ordered, "all_types"_a, "selected"_a);
}

}  // namespace

QUOREL_SUBMODULE("quorel_engine", "progress", register_progress, nullptr);
