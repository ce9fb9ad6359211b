// quorel_engine.master_train, bundle naming: which file a run writes its bundle to, the one
// earlier generation kept beside it, and the refusal to write either over the base bundle the
// run starts from (a failed or partial run would otherwise replace the only copy of the base
// model).
#include <filesystem>
#include <system_error>

#include "core/bundle/file_keys.hpp"
#include "core/common/errors.hpp"
#include "core/fs/files.hpp"
#include "pycommon/pycommon.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

bool given(py::handle v) { return !v.is_none() && PyObject_IsTrue(v.ptr()) == 1; }

[[noreturn]] void raise_bad_id(py::handle model_id) {
  qpy::raise(PyExc_ValueError, "invalid model id " + qpy::repr(model_id) +
                                   ": use only letters, digits, '.', '_' or '-' (it becomes quorel_<id>.pt)");
}

py::object name_from_id(py::object model_id) {
  py::object ident = py::str(model_id).attr("strip")();
  // Only ASCII can pass, and only ASCII is sure to have a UTF-8 form (no lone surrogates).
  if (!ident.attr("isascii")().cast<bool>()) raise_bad_id(model_id);
  try {
    return py::str(quorel::bundle::bundle_name_from_id(ident.cast<std::string>()));
  } catch (const quorel::InvalidArgument&) {
    raise_bad_id(model_id);
  }
}

// A bundle name is a file name inside the output folder; one with a folder in it is refused, as
// cutting it to its last part would write the bundle under a name nobody asked for.
void refuse_folder_in_name(const char* source, py::handle name) {
  if (!PyUnicode_Check(name.ptr())) return;  // the name rules below word other kinds
  if (quorel::bundle::bundle_name_has_folder(qpy::str(name)))
    qpy::raise(PyExc_ValueError, std::string(source) + " " + qpy::repr(name) +
                                     " has a folder in it: give a file name only (the bundle is written into "
                                     "the output folder)");
}

// The first source that is given wins; later ones are not even validated.
py::object resolve_bundle_name(py::object model_name, py::object model_id) {
  py::object clean = py::module_::import("quorel_infer.bundle").attr("_clean_bundle_name");
  if (given(model_name)) {
    refuse_folder_in_name("model_name", model_name);
    return clean(model_name);
  }
  if (given(model_id)) return clean(name_from_id(model_id));
  py::object env = py::module_::import("os").attr("environ");
  py::object env_name = env.attr("get")("QUOREL_MODEL_NAME");
  if (given(env_name)) {
    refuse_folder_in_name("QUOREL_MODEL_NAME", env_name);
    return clean(env_name);
  }
  py::object env_id = env.attr("get")("QUOREL_MODEL_ID");
  if (given(env_id)) return clean(name_from_id(env_id));
  return py::none();
}

// The folder the run will write to: `save_dir` in absolute form (as the run makes it the
// configuration's SAVE_DIR a moment later), else the configured folder before the run's changes.
// The run entry folds a SAVE_DIR override into `save_dir` before it asks.
py::object output_folder(py::object save_dir) {
  if (save_dir.is_none()) return py::module_::import("quorel_engine.config").attr("SAVE_DIR");
  return py::module_::import("os.path").attr("abspath")(save_dir);
}

// Where the bundle at `bundle_path` keeps its earlier generation: beside it.
std::string previous_path(const std::string& bundle_path) {
  const std::string folder = quorel::fs::dirname(bundle_path);
  const std::string name = quorel::bundle::previous_bundle_name(quorel::fs::basename(bundle_path));
  return folder.empty() ? name : folder + "/" + name;
}

void refuse_overwriting_base(py::object base_bundle, py::object save_dir, py::object resolved_name) {
  if (!given(base_bundle)) return;
  py::object target = py::module_::import("os.path").attr("join")(
      output_folder(save_dir),
      given(resolved_name) ? resolved_name
                           : py::object(py::module_::import("quorel_engine.master_train").attr("DEFAULT_BUNDLE_NAME")));
  const std::string out = qpy::fspath(target);
  const std::string base = qpy::fspath(base_bundle);
  // Same file by identity (device and inode, links followed), not by spelling: a relative path,
  // a symbolic or a hard link are caught, a mere copy at the output path is not. Any error
  // (nothing at either path) counts as different.
  auto same = [&](const std::string& path) {
    std::error_code ec;
    const bool eq = std::filesystem::equivalent(path, base, ec);
    return !ec && eq;
  };
  const char* kElsewhere = ". Write the new model elsewhere - another output folder, model_name or model_id - "
                           "so a failed or partial run can never replace your only copy of the base model.";
  if (same(out))
    qpy::raise(PyExc_ValueError, "base_bundle " + qpy::repr(base_bundle) +
                                     " is the file this run would write its new model to (" + out + ")" + kElsewhere);
  // The bundle already at the output path will be kept under the earlier generation's name.
  const std::string previous = previous_path(out);
  if (quorel::fs::exists(out) && same(previous))
    qpy::raise(PyExc_ValueError, "base_bundle " + qpy::repr(base_bundle) +
                                     " is the file this run would keep the earlier model at " + out + " as" +
                                     kElsewhere);
}

// Before a new bundle takes the place of an earlier run's, the earlier one moves to its
// ".previous" name (replacing the generation before it). Returns that path, or None when there
// was no earlier bundle.
py::object keep_earlier_bundle(py::object bundle_path) {
  const std::string path = qpy::fspath(bundle_path);
  const std::string previous = previous_path(path);
  bool moved;
  {
    py::gil_scoped_release nogil;
    moved = quorel::fs::move_aside(path, previous);
  }
  return moved ? py::object(py::str(previous)) : py::object(py::none());
}

void register_naming(py::module_& m) {
  m.def("_name_from_id", &name_from_id, "model_id"_a);
  m.def("_resolve_bundle_name", &resolve_bundle_name, "model_name"_a = py::none(), "model_id"_a = py::none());
  m.def("_refuse_overwriting_base", &refuse_overwriting_base, "base_bundle"_a, "save_dir"_a,
        "resolved_name"_a);
  m.def("_keep_earlier_bundle", &keep_earlier_bundle, "bundle_path"_a);
}

}  // namespace

QUOREL_SUBMODULE_PART("quorel_engine", "master_train", register_naming);
