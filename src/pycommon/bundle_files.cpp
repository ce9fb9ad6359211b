// A bundle's stored files on disk. torch.save pickles a bytes object as latin-1 text re-encoded
// as UTF-8, which makes random bytes half as large again and costs a decode on every load, and
// torch's plain-data loader accepts no newer pickle protocol. So the files travel as one-
// dimensional uint8 tensors, which torch stores as raw bytes beside the pickle; the loader turns
// them back into bytes at once, so everything after loading (digest, signature, unpacking) sees
// the payload exactly as it was written. Bundles with files stored as bytes load unchanged.
#include <cstdint>
#include <cstring>

#include "pycommon/pycommon.hpp"

namespace qpy {

using namespace py::literals;

namespace {

char* tensor_data(py::handle t) { return reinterpret_cast<char*>(t.attr("data_ptr")().cast<std::uintptr_t>()); }

py::object bytes_to_tensor(py::module_& torch, py::handle data) {
  py::buffer_info buf = py::reinterpret_borrow<py::buffer>(data).request();
  const auto n = static_cast<size_t>(buf.size);
  py::object t = torch.attr("empty")(n, "dtype"_a = torch.attr("uint8"));
  if (n > 0) {
    char* dst = tensor_data(t);
    py::gil_scoped_release nogil;
    std::memcpy(dst, buf.ptr, n);
  }
  return t;
}

}  // namespace

py::dict payload_for_disk(py::handle payload) {
  py::dict out = py::module_::import("builtins").attr("dict")(payload);
  if (!out.contains("files") || !py::isinstance<py::dict>(out["files"])) return out;
  py::module_ torch = py::module_::import("torch");
  py::dict files;
  for (auto kv : py::reinterpret_borrow<py::dict>(out["files"])) {
    const bool raw = py::isinstance<py::bytes>(kv.second) || py::isinstance<py::bytearray>(kv.second);
    files[kv.first] = raw ? bytes_to_tensor(torch, kv.second) : py::reinterpret_borrow<py::object>(kv.second);
  }
  out["files"] = files;
  return out;
}

void payload_from_disk(py::handle payload) {
  if (!py::isinstance<py::dict>(payload)) return;
  py::dict p = py::reinterpret_borrow<py::dict>(payload);
  if (!p.contains("files") || !py::isinstance<py::dict>(p["files"])) return;
  py::dict files = p["files"];
  py::module_ torch = py::module_::import("torch");
  py::object tensor_type = torch.attr("Tensor");
  py::object uint8 = torch.attr("uint8");
  for (py::handle key : py::list(files.attr("keys")())) {
    py::object v = files[key];
    // Anything but a flat byte tensor is left as it is, for the readers' own type checks.
    if (!py::isinstance(v, tensor_type) || !py::object(v.attr("dtype")).equal(uint8) || v.attr("dim")().cast<int>() != 1)
      continue;
    py::object flat = v.attr("contiguous")();
    const auto n = flat.attr("numel")().cast<py::ssize_t>();
    py::bytes data("", 0);
    if (n > 0) {
      PyObject* raw = PyBytes_FromStringAndSize(nullptr, n);
      if (raw == nullptr) throw py::error_already_set();
      data = py::reinterpret_steal<py::bytes>(raw);
      char* dst = PyBytes_AS_STRING(raw);
      const char* src = tensor_data(flat);
      py::gil_scoped_release nogil;
      std::memcpy(dst, src, static_cast<size_t>(n));
    }
    files[key] = data;  // drops the tensor: peak memory stays near one copy of the files
  }
}

}  // namespace qpy
