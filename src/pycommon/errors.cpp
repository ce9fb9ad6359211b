/*
 * Carries failures between C++ and Python. The raising helpers first set Python's pending error
 * and then throw py::error_already_set, whose constructor takes that error over, so the order of
 * the two steps matters. The translator sets the pending error for core exceptions leaving a
 * binding, and the two readers inspect an error already caught.
 */
#include <cstring>

#include "core/common/errors.hpp"
#include "pycommon/pycommon.hpp"

namespace qpy {

void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

void raise_from(py::error_already_set& cause, PyObject* type, const std::string& message) {
  py::raise_from(cause, type, message.c_str());
  throw py::error_already_set();
}

void raise_os_error(int err, const std::string& message, const std::string& path) {
  py::object exc = py::reinterpret_borrow<py::object>(PyExc_OSError)(err, message, path);
  // The instance's own type is set, since the call may have made a subclass: errno 2 (ENOENT)
  // gives FileNotFoundError.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

bool is_ordinary(const py::error_already_set& e) {
  return PyErr_GivenExceptionMatches(e.type().ptr(), PyExc_Exception) != 0;
}

std::string error_summary(const py::error_already_set& e, std::size_t max_chars) {
  std::string text = str(e.value());
  if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  // The limit counts bytes and the dots come on top: at 200, a longer line becomes 203 bytes after
  // the type.
  if (text.size() > max_chars) text = text.substr(0, max_chars) + "...";
  const std::string type = str(e.type().attr("__name__"));
  return text.empty() ? type : type + ": " + text;
}

void register_core_error_translator() {
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      // An exception none of the handlers names leaves the lambda, and pybind11 tries its next
      // translator.
      if (p) std::rethrow_exception(p);
    } catch (const quorel::Refusal& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const quorel::InvalidArgument& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const quorel::TypeMismatch& e) {
      PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const quorel::OsError& e) {
      // OSError(errno, strerror, filename) picks the errno's subclass (FileNotFoundError, ...).
      const std::string why = e.reason.empty() ? std::string(std::strerror(e.err)) : e.reason;
      // Without a path the two-argument form is used, which leaves the error's filename as None.
      py::object exc = e.path.empty() ? py::reinterpret_borrow<py::object>(PyExc_OSError)(e.err, why)
                                      : py::reinterpret_borrow<py::object>(PyExc_OSError)(e.err, why, e.path);
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    }
  });
}

}  // namespace qpy
