// Small helpers shared by the batch runner's binding files and the polyline check tool: text
// that may carry undecodable file-name bytes, console lines, image files through the core.
#pragma once

#include <string>
#include <string_view>

#include <opencv2/core.hpp>

#include "core/draw/image_io.hpp"
#include "pycommon/ndarray.hpp"
#include "pycommon/pycommon.hpp"

namespace quorel_engine_batch {

namespace py = pybind11;

// UTF-8 bytes of a text; file-name bytes that did not decode come back as themselves.
inline std::string to_bytes(py::handle v) {
  py::object s = py::reinterpret_steal<py::object>(PyObject_Str(v.ptr()));
  if (!s) throw py::error_already_set();
  py::object b = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogateescape"));
  if (!b) throw py::error_already_set();
  return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

inline py::str from_bytes(std::string_view s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

// print(line) on the current standard output.
inline void say(std::string_view line) { py::module_::import("builtins").attr("print")(from_bytes(line)); }

// Ends the run: the message goes to the error stream and the exit status is 1.
[[noreturn]] inline void exit_with(std::string_view message) {
  PyErr_SetObject(PyExc_SystemExit, from_bytes(message).ptr());
  throw py::error_already_set();
}

inline std::string fs_path(py::handle path) {
  return py::module_::import("os").attr("fsencode")(path).cast<std::string>();
}

// The image file decoded as 8-bit BGR, or None.
inline py::object read_bgr(py::handle path) {
  const std::string p = fs_path(path);
  cv::Mat img;
  {
    py::gil_scoped_release nogil;
    img = quorel::draw::read_image(p);
  }
  if (img.empty()) return py::none();
  return qpy::to_array(img);
}

using qpy::truthy;

// `with torch.no_grad():` for a C++ scope.
class NoGrad {
 public:
  NoGrad() : ctx_(py::module_::import("torch").attr("no_grad")()) { ctx_.attr("__enter__")(); }
  ~NoGrad() {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);  // an error on its way out stays pending
    PyObject* r = PyObject_CallMethod(ctx_.ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None);
    Py_XDECREF(r);
    if (!r) PyErr_Clear();
    PyErr_Restore(t, v, tb);
  }
  NoGrad(const NoGrad&) = delete;
  NoGrad& operator=(const NoGrad&) = delete;

 private:
  py::object ctx_;
};

}  // namespace quorel_engine_batch
