// What the command lines share beyond the console face: the image set as Python sees it, the
// checks of output folders and input files made before any work (naming the flag), the
// version option, and the translation of the trust keywords into the flags that set them.
#include <string>

#include "core/fs/targets.hpp"
#include "core/images/image_set.hpp"
#include "pycommon/pycommon.hpp"

namespace qpy {

using namespace pybind11::literals;

py::list image_extensions() {
  py::list out;
  for (const std::string& e : quorel::images::image_extensions()) out.append(e);
  return out;
}

py::list list_image_files(py::handle folder) {
  const std::string dir = fspath(folder);
  std::vector<std::string> names;
  {
    py::gil_scoped_release nogil;
    names = quorel::images::list_image_names(dir);
  }
  py::object fsdecode = py::module_::import("os").attr("fsdecode");
  py::list out;
  for (const std::string& n : names) out.append(fsdecode(py::bytes(n)));
  // Python's order of the decoded names (undecodable bytes become surrogates, which sort apart).
  if (PyList_Sort(out.ptr()) != 0) throw py::error_already_set();
  return out;
}

void check_output_folder(py::handle path, std::string_view flag) {
  const std::string p = fspath(path);
  const std::string fault = quorel::fs::output_folder_fault(p);
  if (!fault.empty()) raise(PyExc_NotADirectoryError, std::string(flag) + " " + p + " " + fault);
}

void check_input_file(py::handle path, std::string_view flag, std::string_view what) {
  const std::string p = fspath(path);
  py::module_ os_path = py::module_::import("os.path");
  if (!truthy(os_path.attr("exists")(path)))
    raise(PyExc_FileNotFoundError, std::string(flag) + " " + p + ": no such file");
  if (truthy(os_path.attr("isdir")(path)))
    raise(PyExc_IsADirectoryError, std::string(flag) + " " + p + " is a folder, not " + std::string(what));
}

void add_version_option(py::handle parser, const char* package) {
  py::object version = py::module_::import(package).attr("__version__");
  parser.attr("add_argument")("--version", "action"_a = "version", "version"_a = "%(prog)s " + str(version));
}

std::string trust_flags(std::string text, std::string_view require_flag) {
  static constexpr std::string_view keyword = "require_signature=True";
  for (size_t at = text.find(keyword); at != std::string::npos; at = text.find(keyword, at + require_flag.size()))
    text.replace(at, keyword.size(), require_flag);
  return text;
}

void rethrow_in_flags(py::error_already_set& e, std::string_view require_flag) {
  if (e.matches(PyExc_RuntimeError)) {
    const std::string text = str(e.value());
    const std::string translated = trust_flags(text, require_flag);
    if (translated != text) raise_from(e, PyExc_RuntimeError, translated);
  }
  throw;
}

void refuse_trust_on_folder(py::handle model, bool has_key, bool require) {
  if (!has_key && !require) return;
  if (!truthy(py::module_::import("os.path").attr("isdir")(model))) return;
  const std::string flags = has_key && require ? "--verify-key and --require-signature apply"
                            : has_key          ? "--verify-key applies"
                                               : "--require-signature applies";
  raise(PyExc_RuntimeError, flags + " only to a bundle file: " + fspath(model) +
                                " is an unpacked folder, which carries no signature");
}

}  // namespace qpy
