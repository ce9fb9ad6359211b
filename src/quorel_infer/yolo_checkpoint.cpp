// quorel_infer.model, the YOLO checkpoint gate: `_check_yolo_checkpoint(path)`, run before any
// YOLO checkpoint is handed to Ultralytics (here, in the batch runner and in the warm start).
//
// An Ultralytics checkpoint is a full pickle, and Ultralytics unpickles it with code execution
// allowed, so a crafted file could run anything the moment it is opened. The gate first lists
// the globals the pickle names beyond torch's own safe set and accepts each only when it is a
// torch.nn.Module subclass defined under torch.nn.modules or ultralytics.nn (the layer and model
// classes real detection and segmentation checkpoints hold; no other global is needed by them).
// Then it replays the whole pickle through torch's restricted (weights-only) unpickler with
// exactly those names allowed, each mapped to an inert stand-in: the replay creates no real
// object, and a stand-in refuses to be called with arguments, so a checkpoint that would run a
// class's constructor with arguments of its own (rather than rebuild a saved module from its
// state, as torch.save writes them) is refused too. Only a file that passes both steps reaches
// Ultralytics. Any refusal is one RuntimeError naming the file and the first offending name.
#include <string>
#include <string_view>

#include "pycommon/pycommon.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

constexpr const char* kAllowedPackages[] = {"torch.nn.modules.", "ultralytics.nn."};

bool under_allowed_package(std::string_view name) {
  for (std::string_view prefix : kAllowedPackages)
    if (name.substr(0, prefix.size()) == prefix) return true;
  return false;
}

[[noreturn]] void refuse(py::handle path, const std::string& why) {
  qpy::raise(PyExc_RuntimeError, "refusing to load YOLO checkpoint " + qpy::repr(path) + ": " + why);
}

// The class a dotted global name stands for, or None. Only modules under the allowed packages
// are imported, and the object must have been defined there (not merely re-exported).
py::object resolve_module_class(const std::string& name) {
  if (!under_allowed_package(name)) return py::none();
  py::module_ importlib = py::module_::import("importlib");
  std::string module = name;
  std::string rest;
  py::object obj = py::none();
  while (true) {
    const size_t dot = module.rfind('.');
    if (dot == std::string::npos) return py::none();
    rest = module.substr(dot + 1) + (rest.empty() ? "" : "." + rest);
    module = module.substr(0, dot);
    if (!under_allowed_package(module + ".")) return py::none();
    try {
      obj = importlib.attr("import_module")(module);
      break;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ImportError)) throw;
    }
  }
  size_t start = 0;
  while (start <= rest.size()) {
    const size_t dot = rest.find('.', start);
    const std::string part = rest.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!py::hasattr(obj, part.c_str())) return py::none();
    obj = obj.attr(part.c_str());
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (!PyType_Check(obj.ptr())) return py::none();
  py::object nn_module = py::module_::import("torch.nn").attr("Module");
  const int sub = PyObject_IsSubclass(obj.ptr(), nn_module.ptr());
  if (sub < 0) throw py::error_already_set();
  if (!sub) return py::none();
  const std::string defined_in = py::str(py::getattr(obj, "__module__", py::str(""))).cast<std::string>();
  if (!under_allowed_package(defined_in + ".")) return py::none();
  return obj;
}

// The metaclass of the stand-ins: rebuilding (cls.__new__, then the saved state) is allowed,
// calling the class with arguments is not.
py::object inert_meta() {
  static py::object* meta = nullptr;
  if (meta) return *meta;
  py::dict ns;
  ns["__module__"] = "quorel_infer.model";
  ns["__qualname__"] = "_InertCheckpointClass";
  py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
      "_InertCheckpointClass", py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))),
      ns);
  qpy::add_method(cls, "__call__", [](py::object self, py::args, py::kwargs) -> py::object {
    PyErr_SetString(py::module_::import("pickle").attr("UnpicklingError").ptr(),
                    ("the checkpoint calls " + py::str(self.attr("_checkpoint_name")).cast<std::string>() +
                     " with arguments instead of rebuilding a saved module")
                        .c_str());
    throw py::error_already_set();
  });
  meta = new py::object(cls);  // lives for the process, like the module
  return *meta;
}

py::object stand_in(const std::string& name) {
  py::dict ns;
  ns["__module__"] = "quorel_infer.model";
  ns["_checkpoint_name"] = name;
  py::object cls = inert_meta()("_CheckpointStandIn", py::make_tuple(py::module_::import("builtins").attr("object")), ns);
  // Built under another name: pybind11 takes a cpp_function named __setstate__ for one of its
  // own types' pickling and crashes on a plain Python class.
  py::cpp_function setstate([](py::object, py::object) {}, py::name("_quorel_setstate"), py::is_method(cls));
  py::setattr(cls, "__setstate__", setstate);
  return cls;
}

// The reason inside torch's long "Weights only load failed" text, or the error itself.
std::string restricted_reason(py::error_already_set& e) {
  std::string text = py::str(e.value()).cast<std::string>();
  const std::string marker = "WeightsUnpickler error: ";
  if (const size_t at = text.find(marker); at != std::string::npos) text = text.substr(at + marker.size());
  text.erase(0, text.find_first_not_of(" \n"));
  if (const size_t nl = text.find('\n'); nl != std::string::npos) text = text.substr(0, nl);
  return text;
}

void check_yolo_checkpoint(py::object path) {
  // Resolving the names imports Ultralytics' network modules, which resets the process's threads.
  qpy::UltralyticsThreads keep;
  py::module_ serialization = py::module_::import("torch.serialization");
  py::list names;
  try {
    names = py::module_::import("builtins").attr("sorted")(serialization.attr("get_unsafe_globals_in_checkpoint")(path));
  } catch (py::error_already_set& e) {
    if (!qpy::is_ordinary(e)) throw;
    refuse(path, "it cannot be read as a checkpoint (" + py::str(e.type().attr("__name__")).cast<std::string>() +
                     ": " + restricted_reason(e) + ")");
  }
  py::list allowed;
  for (py::handle n : names) {
    const std::string name = py::str(n).cast<std::string>();
    if (resolve_module_class(name).is_none())
      refuse(path, "it names " + name +
                       ", which is not a torch.nn or Ultralytics network class (loading it could run code from the "
                       "file)");
    allowed.append(py::make_tuple(stand_in(name), name));
  }
  py::object ctx = serialization.attr("safe_globals")(allowed);
  ctx.attr("__enter__")();
  try {
    py::module_::import("torch").attr("load")(path, "map_location"_a = "cpu", "weights_only"_a = true);
  } catch (py::error_already_set& e) {
    ctx.attr("__exit__")(e.type(), e.value(), e.trace());
    if (!qpy::is_ordinary(e)) throw;
    refuse(path, restricted_reason(e));
  }
  ctx.attr("__exit__")(py::none(), py::none(), py::none());
}

void register_yolo_checkpoint(py::module_& m) {
  m.def("_check_yolo_checkpoint", &check_yolo_checkpoint, "path"_a,
        "Refuse (RuntimeError) a YOLO checkpoint whose pickle could run code when Ultralytics opens it.");
}

}  // namespace

QUOREL_SUBMODULE_PART("quorel_infer", "model", register_yolo_checkpoint);
