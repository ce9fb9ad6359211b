// Detections whose numbers are not numbers: a head whose weights give NaN or infinite outputs (a
// training run that diverged, a crafted file) would otherwise hand them to drawing, which cannot
// place them, and to the exports, which would write them.
#include <cmath>

#include "pycommon/pycommon.hpp"

namespace qpy {

namespace {

// False when `v` is a number that is NaN or infinite; anything that is no number passes (it is
// not this check's business).
bool finite_number(py::handle v) {
  if (PyBool_Check(v.ptr()) || PyLong_Check(v.ptr())) return true;
  if (PyFloat_Check(v.ptr())) return std::isfinite(PyFloat_AS_DOUBLE(v.ptr()));
  if (!PyNumber_Check(v.ptr())) return true;
  const double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return true;
  }
  return std::isfinite(d);
}

// Every number in a value: a number itself, or lists and tuples of them (a box, an outline).
bool all_finite(py::handle v, int depth = 0) {
  if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
    if (depth > 2) return true;
    for (py::handle item : v)
      if (!all_finite(item, depth + 1)) return false;
    return true;
  }
  return finite_number(v);
}

}  // namespace

py::list finite_detections(py::handle detections, long long& dropped) {
  py::list kept;
  for (py::handle d : detections) {
    bool ok = true;
    if (PyDict_Check(d.ptr())) {
      for (const char* key : {"score", "box", "points", "x", "y"}) {
        PyObject* v = PyDict_GetItemString(d.ptr(), key);
        if (v && !all_finite(v)) {
          ok = false;
          break;
        }
      }
    }
    if (ok) kept.append(d);
    else ++dropped;
  }
  return kept;
}

std::string dropped_detections_text(long long dropped) {
  return "dropped " + std::to_string(dropped) + " detection(s) whose coordinates or score are not finite numbers "
         "(the model's outputs are NaN or infinite: its weights may come from a training run that diverged)";
}

}  // namespace qpy
