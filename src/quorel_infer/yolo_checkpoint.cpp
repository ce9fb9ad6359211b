// quorel_infer.model, YOLO checkpoints from outside the running training (a bundle, an unpacked
// bundle, a run folder, a base bundle): read as data, checked, and rebuilt by us.
//
// An Ultralytics checkpoint is a pickle of the whole network, and unpickling it runs code from
// the file: no allowlist of real classes is safe (a BUILD can plant `__setstate__` on an
// instance), and the model description inside can carry expressions that Ultralytics' parser
// evaluates. So the file is never unpickled and never handed to Ultralytics as a path. The core
// reads its pickle inert and returns plain records (weights by module path, the description,
// names, stride, training arguments) after holding the description against explicit lists;
// here the network is built from that description with Ultralytics' model classes, the weights
// are loaded strictly, and Ultralytics' YOLO object is given that network.
//
//   _read_yolo_checkpoint(path)          -> dict of plain records (tensors built by torch's
//                                           rebuild function from the archive's bytes)
//   _build_yolo_network(record, nc=None) -> the untrained network its description builds
//   _build_yolo_model(record, path)      -> that network with the checkpoint's weights, names,
//                                           stride and training arguments
//   _load_yolo(path)                     -> an Ultralytics YOLO object holding that model
//
// Every refusal is one RuntimeError "refusing to load YOLO checkpoint '<file>': <why>".
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/checkpoint/yolo_checkpoint.hpp"
#include "core/fs/files.hpp"
#include "pycommon/plain_objects.hpp"
#include "pycommon/pycommon.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

namespace ar = quorel::archive;
namespace ck = quorel::checkpoint;

constexpr const char* kModule = "quorel_infer.model";

[[noreturn]] void refuse(py::handle path, const std::string& why) {
  qpy::raise(PyExc_RuntimeError, "refusing to load YOLO checkpoint " + qpy::repr(path) + ": " + why);
}

// The class a dotted name stands for when it is a torch.nn.Module subclass defined in the module
// the name gives (under torch.nn.modules or ultralytics.nn), else None. Importing those modules
// is what building the network does anyway.
py::object network_class(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return py::none();
  py::object mod;
  try {
    mod = py::module_::import("importlib").attr("import_module")(name.substr(0, dot));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    return py::none();
  }
  py::object obj = py::getattr(mod, name.substr(dot + 1).c_str(), py::none());
  if (obj.is_none() || !PyType_Check(obj.ptr())) return py::none();
  const int sub = PyObject_IsSubclass(obj.ptr(), py::module_::import("torch.nn").attr("Module").ptr());
  if (sub < 0) throw py::error_already_set();
  if (!sub || !py::str(py::getattr(obj, "__module__", py::str(""))).equal(py::str(name.substr(0, dot))))
    return py::none();
  return obj;
}

// One storage's bytes as a torch storage of its dtype: the bytes are copied once, straight
// into memory torch owns.
py::object make_storage(py::module_& torch, const std::vector<std::uint8_t>& file, const ar::ZipEntry& e,
                        const std::string& dtype) {
  py::object raw = torch.attr("empty")(py::int_(e.size), "dtype"_a = torch.attr("uint8"));
  if (e.size) {
    auto* dst = reinterpret_cast<void*>(raw.attr("data_ptr")().cast<std::uintptr_t>());
    std::memcpy(dst, file.data() + e.data_offset, e.size);
  }
  return torch.attr("storage").attr("TypedStorage")("wrap_storage"_a = raw.attr("untyped_storage")(),
                                                    "dtype"_a = torch.attr(dtype.c_str()), "_internal"_a = true);
}

py::object make_tensor(py::module_& torch, const std::map<std::string, py::object>& storages,
                       const ck::TensorRecord& t) {
  auto tuple_of = [](const std::vector<std::int64_t>& v) {
    py::tuple out(v.size());
    for (size_t i = 0; i < v.size(); ++i) out[i] = py::int_(v[i]);
    return out;
  };
  py::tuple size = tuple_of(t.size), stride = tuple_of(t.stride);
  return torch.attr("_utils").attr("_rebuild_tensor_v2")(storages.at(t.storage_key), py::int_(t.offset), size, stride,
                                                         false, py::module_::import("collections").attr("OrderedDict")());
}

py::dict read_yolo_checkpoint(py::object path) {
  const std::string p = qpy::fspath(path);
  std::vector<std::uint8_t> file;
  std::optional<ar::ZipReader> zip;
  std::string why;
  std::optional<quorel::OsError> os_error;
  {
    py::gil_scoped_release nogil;
    try {
      file = quorel::fs::read_file(p);
      zip.emplace(ar::ZipReader::from_buffer(file));
      zip->verify_crcs();
    } catch (const ar::ZipError& e) {
      why = e.damaged ? std::string("its archive is damaged: ") + e.what()
                      : std::string("it cannot be read as a checkpoint (") + e.what() + ")";
    } catch (const quorel::OsError& e) {
      os_error = e;  // raised with the GIL held, below
    }
  }
  if (os_error) qpy::raise_os_error(os_error->err, std::strerror(os_error->err), os_error->path.empty() ? p : os_error->path);
  if (!why.empty()) refuse(path, why);

  ck::YoloRecords rec;
  try {
    // Resolving the names imports Ultralytics' network modules (nothing from the file).
    qpy::UltralyticsThreads keep;
    rec = ck::read_yolo_records(*zip, [](const std::string& name) { return !network_class(name).is_none(); });
  } catch (const ar::ZipError& e) {
    refuse(path, std::string("its archive is damaged: ") + e.what());
  } catch (const quorel::Refusal& e) {
    refuse(path, e.what());
  }

  py::module_ torch = py::module_::import("torch");
  std::map<std::string, py::object> storages;
  for (const ck::StorageRecord& s : rec.storages)
    storages[s.key] = make_storage(torch, file, *zip->find(rec.prefix + "data/" + s.key), s.dtype);
  py::object state = py::module_::import("collections").attr("OrderedDict")();
  for (const ck::TensorRecord& t : rec.tensors) {
    if (PySequence_Contains(state.ptr(), py::str(t.name).ptr()) == 1) refuse(path, "it holds the tensor " + t.name + " twice");
    state[py::str(t.name)] = make_tensor(torch, storages, t);
  }

  qpy::PlainObjects plain(rec.pickle);
  py::dict out;
  try {
    out["model_class"] = rec.model_class;
    out["holder"] = rec.holder;
    out["state_dict"] = state;
    out["yaml"] = plain(rec.yaml);
    out["names"] = rec.names == ar::kNoNode ? py::object(py::none()) : plain(rec.names);
    out["stride"] = rec.has_stride ? make_tensor(torch, storages, rec.stride) : py::object(py::none());
    out["train_args"] = rec.train_args == ar::kNoNode ? py::object(py::dict()) : plain(rec.train_args);
    out["version"] = rec.version == ar::kNoNode ? py::object(py::none()) : plain(rec.version);
  } catch (const quorel::Refusal& e) {
    refuse(path, e.what());
  }
  if (!PyDict_Check(out["train_args"].ptr())) refuse(path, "its training arguments are not a mapping");
  return out;
}

// ---- building -------------------------------------------------------------------------------

py::object model_class(py::dict record) {
  return qpy::import_ultralytics("ultralytics.nn.tasks").attr(py::str(record["model_class"]).cast<std::string>().c_str());
}

// A torch function mode (this thread only) under which random weight initialisation does
// nothing: a network whose every weight is then loaded strictly need not draw them first.
py::object skip_random_init_mode() {
  py::module_ m = py::module_::import(kModule);
  if (!py::hasattr(m, "_SkipRandomInit")) {
    py::module_ torch = py::module_::import("torch");
    py::object init = torch.attr("nn").attr("init");
    py::set skipped;
    for (const char* f : {"uniform_", "normal_", "kaiming_uniform_", "kaiming_normal_", "xavier_uniform_",
                          "xavier_normal_", "trunc_normal_", "orthogonal_"})
      if (py::hasattr(init, f)) skipped.add(init.attr(f));
    for (const char* f : {"uniform_", "normal_"}) skipped.add(torch.attr("Tensor").attr(f));
    py::object cls = qpy::make_class("_SkipRandomInit", py::make_tuple(torch.attr("overrides").attr("TorchFunctionMode")),
                                     kModule);
    qpy::add_method(cls, "__torch_function__",
                    [skipped](py::object, py::object func, py::object, py::tuple args, py::object kwargs) -> py::object {
                      if (skipped.contains(func)) {
                        // torch.nn.init passes its tensor by keyword, Tensor methods as self.
                        if (!kwargs.is_none() && py::dict(kwargs).contains("tensor")) return kwargs["tensor"];
                        if (args.size() > 0) return args[0];
                      }
                      if (kwargs.is_none()) return func(*args);
                      return func(*args, **py::dict(kwargs));
                    },
                    "func"_a, "types"_a, "args"_a = py::tuple(), "kwargs"_a = py::none());
    m.attr("_SkipRandomInit") = cls;
  }
  return m.attr("_SkipRandomInit")();
}

// The network the checked description builds. Ultralytics' parser sets the description's
// activation on its Conv class for the whole process: the class's default comes back after.
py::object build_network(py::dict record, py::object nc, bool weights_follow = false) {
  qpy::UltralyticsThreads keep;
  py::object cls = model_class(record);
  py::object conv = qpy::import_ultralytics("ultralytics.nn.modules.conv").attr("Conv");
  py::object act = conv.attr("default_act");
  py::dict yaml = py::module_::import("copy").attr("deepcopy")(record["yaml"]);
  py::object ch = yaml.attr("get")("channels", 3);
  py::object net;
  py::object mode = weights_follow ? skip_random_init_mode() : py::object(py::none());
  if (!mode.is_none()) mode.attr("__enter__")();
  try {
    net = nc.is_none() ? cls("cfg"_a = yaml, "ch"_a = ch, "verbose"_a = false)
                       : cls("cfg"_a = yaml, "ch"_a = ch, "nc"_a = nc, "verbose"_a = false);
  } catch (py::error_already_set& e) {
    if (!mode.is_none()) mode.attr("__exit__")(e.type(), e.value(), e.trace());
    conv.attr("default_act") = act;
    throw;
  }
  if (!mode.is_none()) mode.attr("__exit__")(py::none(), py::none(), py::none());
  conv.attr("default_act") = act;
  return net;
}

// The class names as Ultralytics keeps them: {index: name}.
py::dict names_of(py::handle path, py::object names) {
  py::dict out;
  if (PyList_Check(names.ptr()) || PyTuple_Check(names.ptr())) {
    long long i = 0;
    for (py::handle n : names) out[py::int_(i++)] = n;
  } else if (PyDict_Check(names.ptr())) {
    for (auto kv : py::dict(names)) out[kv.first] = kv.second;
  } else if (!names.is_none()) {
    refuse(path, "its class names are neither a list nor a mapping");
  }
  for (auto kv : out)
    if (!PyLong_Check(kv.first.ptr()) || !PyUnicode_Check(kv.second.ptr()))
      refuse(path, "its class names are not a mapping of numbers to text");
  return out;
}

py::object build_model(py::dict record, py::object path) {
  qpy::UltralyticsThreads keep;
  py::object net;
  try {
    net = build_network(record, py::none(), true);  // every weight is loaded strictly below
  } catch (py::error_already_set& e) {
    if (!qpy::is_ordinary(e)) throw;
    refuse(path, "its model description does not build (" + qpy::error_summary(e, 300) + ")");
  }
  py::module_ torch = py::module_::import("torch");
  try {
    net.attr("load_state_dict")(record["state_dict"], "strict"_a = true);
  } catch (py::error_already_set& e) {
    if (!qpy::is_ordinary(e)) throw;
    refuse(path, "its weights do not fit its model description (" + qpy::error_summary(e, 300) + ")");
  }
  net.attr("names") = names_of(path, record["names"]);
  py::object stride = record["stride"];
  if (!stride.is_none()) {
    py::object built = net.attr("stride");
    if (!qpy::truthy(torch.attr("equal")(built.attr("float")(), stride.attr("float")())))
      refuse(path, "its stride " + qpy::str(stride.attr("tolist")()) + " is not the one its description builds (" +
                       qpy::str(built.attr("tolist")()) + ")");
  }
  // As Ultralytics' own loader leaves a model: float, evaluating, with the checkpoint's training
  // arguments over the defaults (the trained image size among them), its file and task.
  py::object tasks = qpy::import_ultralytics("ultralytics.nn.tasks");
  py::dict args;
  for (auto kv : py::dict(qpy::import_ultralytics("ultralytics.utils").attr("DEFAULT_CFG_DICT"))) args[kv.first] = kv.second;
  for (auto kv : py::dict(record["train_args"])) args[kv.first] = kv.second;
  net = net.attr("float")();
  net.attr("args") = args;
  net.attr("pt_path") = py::str(qpy::fspath(path));
  net.attr("task") = tasks.attr("guess_model_task")(net);
  net = net.attr("eval")();
  for (py::handle m : net.attr("modules")())
    if (py::hasattr(m, "inplace")) py::setattr(m, "inplace", py::bool_(true));
  return net;
}

// Ultralytics' YOLO class with its loading step replaced: the constructor does everything it
// always does, and where it would unpickle the file it takes the model built above.
py::object checked_yolo_class() {
  py::module_ m = py::module_::import(kModule);
  if (py::hasattr(m, "_CheckedYOLO")) return m.attr("_CheckedYOLO");
  py::object yolo = qpy::import_ultralytics().attr("YOLO");
  py::object cls = qpy::make_class("_CheckedYOLO", py::make_tuple(yolo), kModule);
  qpy::add_method(cls, "_load", [](py::object self, py::object weights, py::object) {
    py::object pending = py::module_::import(kModule).attr("_PENDING_YOLO");
    py::object model = py::getattr(pending, "model", py::none());
    pending.attr("model") = py::none();
    if (model.is_none()) qpy::raise(PyExc_RuntimeError, "a checked YOLO object is made only by _load_yolo");
    self.attr("model") = model;
    self.attr("ckpt") = py::dict("train_args"_a = model.attr("args"));
    self.attr("task") = model.attr("task");
    self.attr("overrides") = self.attr("_reset_ckpt_args")(model.attr("args"));
    model.attr("args") = self.attr("overrides");
    self.attr("ckpt_path") = model.attr("pt_path");
    py::dict overrides = self.attr("overrides");
    overrides["model"] = weights;
    overrides["task"] = self.attr("task");
    self.attr("model_name") = weights;
  }, "weights"_a, "task"_a = py::none());
  cls.attr("__doc__") = "Ultralytics' YOLO around a model rebuilt from a checked checkpoint.";
  m.attr("_CheckedYOLO") = cls;
  return cls;
}

py::object load_yolo(py::object path) {
  qpy::UltralyticsThreads keep;
  py::dict record = read_yolo_checkpoint(path);
  py::object model = build_model(record, path);
  py::object cls = checked_yolo_class();
  py::object pending = py::module_::import(kModule).attr("_PENDING_YOLO");
  pending.attr("model") = model;
  try {
    return cls(py::str(qpy::fspath(path)), "task"_a = model.attr("task"));
  } catch (py::error_already_set&) {
    pending.attr("model") = py::none();
    throw;
  }
}

void register_yolo_checkpoint(py::module_& m) {
  // One pending model per thread, handed from _load_yolo to the YOLO constructor it calls.
  m.attr("_PENDING_YOLO") = py::module_::import("threading").attr("local")();
  m.def("_read_yolo_checkpoint", &read_yolo_checkpoint, "path"_a,
        "The plain records of a YOLO checkpoint, read without unpickling it and checked; RuntimeError "
        "refuses a file that holds anything else.");
  m.def("_build_yolo_network", [](py::dict record, py::object nc) { return build_network(record, nc); },
        "record"_a, "nc"_a = py::none(),
        "The network a checked record's description builds (untrained).");
  m.def("_build_yolo_model", &build_model, "record"_a, "path"_a,
        "The network of a checked record with its weights (strictly), names, stride and training arguments.");
  m.def("_load_yolo", &load_yolo, "path"_a,
        "An Ultralytics YOLO object for a checkpoint from outside this run, rebuilt from checked data.");
}

}  // namespace

QUOREL_SUBMODULE_PART("quorel_infer", "model", register_yolo_checkpoint);
