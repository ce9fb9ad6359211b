/*
 * Helpers that carry text, files and classes between C++ and Python by calling Python's own
 * builtins and modules. Callers must hold the GIL; torch_save_atomic gives it up just for the disk
 * write. A Python failure reaches the caller as py::error_already_set, and the two file readers
 * close their file before passing it on.
 */
#include "pycommon/pycommon.hpp"

#include <span>

#include "core/fs/files.hpp"

#include <unistd.h>

namespace qpy {

std::string repr(py::handle obj) { return py::repr(obj).cast<std::string>(); }

std::string repr(std::string_view text) {
  return qpy::repr(py::handle(py::str(text.data(), text.size())));
}

bool truthy(py::handle obj) {
  // The result is -1 when the object's own __bool__ or __len__ raises; that error is passed on,
  // not read as true.
  const int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

std::string str(py::handle obj) { return py::str(obj).cast<std::string>(); }

void print(std::string_view text) {
  py::module_::import("builtins").attr("print")(py::str(text.data(), text.size()));
}

void eprint(std::string_view text) {
  py::object err = py::module_::import("sys").attr("stderr");
  py::module_::import("builtins").attr("print")(py::str(text.data(), text.size()), py::arg("file") = err);
}

void utf8_stdout() {
  py::object out = py::module_::import("sys").attr("stdout");
  try {
    // A stdout replaced by an object without reconfigure raises here; errors that is_ordinary
    // accepts leave the encoding as it was.
    out.attr("reconfigure")(py::arg("encoding") = "utf-8");
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
  }
}

py::object default_log_fn() { return py::module_::import("builtins").attr("print"); }

void log(py::handle log_fn, std::string_view text) { log_fn(py::str(text.data(), text.size())); }

std::string fspath(py::handle path) {
  // str and bytes paths both come back as their bytes.
  return py::module_::import("os").attr("fspath")(path).cast<std::string>();
}

py::bytes read_file_bytes(py::handle path) {
  py::object f = py::module_::import("builtins").attr("open")(path, "rb");
  py::object data;
  try {
    data = f.attr("read")();
  } catch (py::error_already_set&) {
    f.attr("close")();
    throw;
  }
  // Closing outside the try keeps a failing close from triggering a second one in the handler.
  f.attr("close")();
  return data;
}

py::object load_json_file(py::handle path) {
  py::object f = py::module_::import("builtins").attr("open")(path, "r", py::arg("encoding") = "utf-8");
  py::object data;
  try {
    data = py::module_::import("json").attr("load")(f);
  } catch (py::error_already_set&) {
    f.attr("close")();
    throw;
  }
  f.attr("close")();
  return data;
}

void torch_save_atomic(py::handle obj, quorel::fs::AtomicFile& file) {
  // Serialised in memory first, then written by our own writer: a full disk or any other
  // failed write then reports its errno and the destination, not an error of torch's writer.
  py::object buffer = py::module_::import("io").attr("BytesIO")();
  py::module_::import("torch").attr("save")(obj, buffer);
  // getbuffer exposes the BytesIO memory without copying it, and the buffer can't be resized while
  // the view exists, so the span stays valid during the write without the GIL.
  py::object view = buffer.attr("getbuffer")();
  py::buffer_info info = py::reinterpret_borrow<py::buffer>(view).request();
  std::span<const std::uint8_t> data(static_cast<const std::uint8_t*>(info.ptr), static_cast<size_t>(info.size));
  {
    py::gil_scoped_release nogil;
    file.write(data);
  }
  // The buffer_info goes first: releasing a memoryview that still has an export raises
  // BufferError.
  info = py::buffer_info();
  view.attr("release")();
}

py::object make_class(const std::string& name, py::tuple bases, const std::string& module) {
  py::dict ns;
  // type() would otherwise take __module__ from the calling Python frame, and pickle finds a class
  // by its module and qualified name.
  ns["__module__"] = module;
  ns["__qualname__"] = name;
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(name, bases, ns);
}

}  // namespace qpy
