// Reading detection records (dicts) from C++: the keys as interned strings, made once for the
// life of the process, and item access that raises KeyError as a dict does.
#pragma once

#include "pycommon/pycommon.hpp"

namespace quorel_infer_detail {

namespace py = pybind11;

inline PyObject* interned(const char* s) {
  PyObject* o = PyUnicode_InternFromString(s);
  if (!o) throw py::error_already_set();
  return o;  // kept for the life of the process
}

struct DetectionKeys {
  PyObject* type = interned("type");
  PyObject* label = interned("label");
  PyObject* score = interned("score");
  PyObject* points = interned("points");
  PyObject* box = interned("box");
  PyObject* x = interned("x");
  PyObject* y = interned("y");
  PyObject* width = interned("width");
  PyObject* height = interned("height");
};

inline const DetectionKeys& keys() {
  static const DetectionKeys* k = new DetectionKeys();
  return *k;
}

// det[key], raising KeyError like a dict does; a plain dict is read without a method call.
inline py::object item(PyObject* det, PyObject* key) {
  if (PyDict_CheckExact(det)) {
    PyObject* v = PyDict_GetItemWithError(det, key);
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
    throw py::error_already_set();
  }
  PyObject* v = PyObject_GetItem(det, key);
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

inline py::object item(py::handle det, PyObject* key) { return item(det.ptr(), key); }

}  // namespace quorel_infer_detail
