// quorel_infer.model, YOLO checkpoints from outside the running training (a bundle, an unpacked
// bundle, a run folder, a base bundle): read as data, checked, and rebuilt by us.
//
// An Ultralytics checkpoint is a pickle of the whole network, and unpickling it runs code from
// the file: no allowlist of real classes is safe (a BUILD can plant `__setstate__` on an
// instance), and the model description inside can carry expressions that Ultralytics' parser
// evaluates. So the file is never unpickled and never handed to Ultralytics as a path. The core
// reads its pickle inert and returns plain records (weights by module path, the description,
// names, stride, training arguments) after holding the description against explicit lists and
// every class name against ours (never importing one); here the network is built from that
// description with Ultralytics' model classes on torch's meta device, held against the file's
// tensors and only then filled from them, and Ultralytics' YOLO object is given that network.
// What the file states besides weights (input size, class names) is bounded before it is used.
//
//   _read_yolo_checkpoint(path)          -> dict of plain records (tensors made from the
//                                           archive's bytes, floating point ones as float32)
//   _build_yolo_network(record, nc=None) -> the untrained network its description builds, once
//                                           its own size is known to be the file's
//   _build_yolo_model(record, path)      -> that network made of the checkpoint's weights, with
//                                           its names, stride and training arguments
//   _load_yolo(path)                     -> an Ultralytics YOLO object holding that model
//
// Every refusal is one RuntimeError "refusing to load YOLO checkpoint '<file>': <why>".
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/checkpoint/yolo_checkpoint.hpp"
#include "pycommon/plain_objects.hpp"
#include "pycommon/checked_weights.hpp"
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

// Runs `f` (reading and checking the archive) without the GIL; what it throws is raised once the
// GIL is held again: an OS error as Python's own, damage and refusals as this file's refusal.
template <typename F>
void without_gil(py::handle path, F&& f) {
  std::string why;
  std::optional<quorel::OsError> os_error;
  {
    py::gil_scoped_release nogil;
    try {
      f();
    } catch (const ar::ZipError& e) {
      why = e.damaged ? std::string("its archive is damaged: ") + e.what()
                      : std::string("it cannot be read as a checkpoint (") + e.what() + ")";
    } catch (const quorel::Refusal& e) {
      why = e.what();
    } catch (const quorel::OsError& e) {
      os_error = e;
    }
  }
  if (os_error)
    qpy::raise_os_error(os_error->err, std::strerror(os_error->err),
                        os_error->path.empty() ? qpy::fspath(path) : os_error->path);
  if (!why.empty()) refuse(path, why);
}


// The classes a checkpoint of Ultralytics' detection and segmentation networks names, by module
// path as the installed Ultralytics (8.4.x) and torch define them: the two model classes, the
// blocks its parser builds (the description checker's list) with the modules they are made of,
// and the torch.nn layers among those. A name from a file is looked up here and never imported:
// importing a module runs its code, and some of Ultralytics' start package installs.
bool network_class(const std::string& name) {
  static const std::set<std::string, std::less<>> known = {
      // the model classes
      "ultralytics.nn.tasks.DetectionModel", "ultralytics.nn.tasks.SegmentationModel",
      // the blocks the description checker allows, and the blocks they are made of
      "ultralytics.nn.modules.block.A2C2f", "ultralytics.nn.modules.block.AAttn",
      "ultralytics.nn.modules.block.ABlock", "ultralytics.nn.modules.block.AConv",
      "ultralytics.nn.modules.block.ADown", "ultralytics.nn.modules.block.Attention",
      "ultralytics.nn.modules.block.Bottleneck", "ultralytics.nn.modules.block.BottleneckCSP",
      "ultralytics.nn.modules.block.C1", "ultralytics.nn.modules.block.C2", "ultralytics.nn.modules.block.C2PSA",
      "ultralytics.nn.modules.block.C2f", "ultralytics.nn.modules.block.C2fAttn",
      "ultralytics.nn.modules.block.C2fCIB", "ultralytics.nn.modules.block.C2fPSA", "ultralytics.nn.modules.block.C3",
      "ultralytics.nn.modules.block.C3Ghost", "ultralytics.nn.modules.block.C3TR", "ultralytics.nn.modules.block.C3k",
      "ultralytics.nn.modules.block.C3k2", "ultralytics.nn.modules.block.C3x", "ultralytics.nn.modules.block.CBFuse",
      "ultralytics.nn.modules.block.CBLinear", "ultralytics.nn.modules.block.CIB", "ultralytics.nn.modules.block.DFL",
      "ultralytics.nn.modules.block.ELAN1", "ultralytics.nn.modules.block.GhostBottleneck",
      "ultralytics.nn.modules.block.HGBlock", "ultralytics.nn.modules.block.HGStem",
      "ultralytics.nn.modules.block.MaxSigmoidAttnBlock", "ultralytics.nn.modules.block.PSA",
      "ultralytics.nn.modules.block.PSABlock", "ultralytics.nn.modules.block.Proto",
      "ultralytics.nn.modules.block.Proto26", "ultralytics.nn.modules.block.RealNVP",
      "ultralytics.nn.modules.block.RepBottleneck", "ultralytics.nn.modules.block.RepC3",
      "ultralytics.nn.modules.block.RepCSP", "ultralytics.nn.modules.block.RepNCSPELAN4",
      "ultralytics.nn.modules.block.RepVGGDW", "ultralytics.nn.modules.block.ResNetBlock",
      "ultralytics.nn.modules.block.ResNetLayer", "ultralytics.nn.modules.block.SCDown",
      "ultralytics.nn.modules.block.SPP", "ultralytics.nn.modules.block.SPPELAN", "ultralytics.nn.modules.block.SPPF",
      "ultralytics.nn.modules.conv.Concat", "ultralytics.nn.modules.conv.Conv",
      "ultralytics.nn.modules.conv.ConvTranspose", "ultralytics.nn.modules.conv.DWConv",
      "ultralytics.nn.modules.conv.DWConvTranspose2d", "ultralytics.nn.modules.conv.Focus",
      "ultralytics.nn.modules.conv.GhostConv", "ultralytics.nn.modules.conv.Index",
      "ultralytics.nn.modules.conv.LightConv", "ultralytics.nn.modules.conv.RepConv",
      "ultralytics.nn.modules.head.Classify", "ultralytics.nn.modules.head.Detect", "ultralytics.nn.modules.head.OBB",
      "ultralytics.nn.modules.head.OBB26", "ultralytics.nn.modules.head.Pose", "ultralytics.nn.modules.head.Pose26",
      "ultralytics.nn.modules.head.RTDETRDecoder", "ultralytics.nn.modules.head.Segment",
      "ultralytics.nn.modules.head.Segment26", "ultralytics.nn.modules.head.v10Detect",
      "ultralytics.nn.modules.transformer.AIFI", "ultralytics.nn.modules.transformer.DeformableTransformerDecoder",
      "ultralytics.nn.modules.transformer.DeformableTransformerDecoderLayer",
      "ultralytics.nn.modules.transformer.MLP", "ultralytics.nn.modules.transformer.MSDeformAttn",
      "ultralytics.nn.modules.transformer.TransformerBlock", "ultralytics.nn.modules.transformer.TransformerLayer",
      // the torch layers among those, and the activations a description may name
      "torch.nn.modules.activation.ELU", "torch.nn.modules.activation.GELU",
      "torch.nn.modules.activation.Hardsigmoid", "torch.nn.modules.activation.Hardswish",
      "torch.nn.modules.activation.LeakyReLU", "torch.nn.modules.activation.Mish",
      "torch.nn.modules.activation.MultiheadAttention", "torch.nn.modules.activation.ReLU",
      "torch.nn.modules.activation.ReLU6", "torch.nn.modules.activation.SiLU", "torch.nn.modules.activation.Sigmoid",
      "torch.nn.modules.activation.Tanh",
      "torch.nn.modules.batchnorm.BatchNorm2d",
      "torch.nn.modules.container.ModuleList", "torch.nn.modules.container.Sequential",
      "torch.nn.modules.conv.Conv2d", "torch.nn.modules.conv.ConvTranspose2d",
      "torch.nn.modules.dropout.Dropout",
      "torch.nn.modules.flatten.Flatten",
      "torch.nn.modules.linear.Identity", "torch.nn.modules.linear.Linear",
      "torch.nn.modules.linear.NonDynamicallyQuantizableLinear",
      "torch.nn.modules.normalization.LayerNorm",
      "torch.nn.modules.padding.ZeroPad2d",
      "torch.nn.modules.pooling.AdaptiveAvgPool2d", "torch.nn.modules.pooling.AvgPool2d",
      "torch.nn.modules.pooling.MaxPool2d",
      "torch.nn.modules.sparse.Embedding",
      "torch.nn.modules.upsampling.Upsample",
  };
  return known.count(name) > 0;
}

// One storage's bytes in memory torch owns, with the dtype its tensors view them as. Each is read
// from the file once, straight into a tensor (its CRC-32 checked on the way). Floating point
// weights are kept as float32, as Ultralytics' loader leaves a model (its float()): a
// half-precision (or double) storage is cast as soon as it is read. Other storages stay as stored.
struct Storage {
  py::object bytes;  // torch.UntypedStorage
  py::object dtype;
};

Storage make_storage(py::module_& torch, const ar::ZipReader& zip, const ar::ZipEntry& e, const std::string& dtype,
                     py::handle path) {
  py::object raw = torch.attr("empty")(py::int_(e.size), "dtype"_a = torch.attr("uint8"));  // not zero-filled
  auto* dst = reinterpret_cast<std::uint8_t*>(raw.attr("data_ptr")().cast<std::uintptr_t>());
  without_gil(path, [&] { zip.read_into(e, {dst, static_cast<std::size_t>(e.size)}); });
  const bool cast = dtype == "float16" || dtype == "bfloat16" || dtype == "float64";
  if (!cast) return {raw.attr("untyped_storage")(), torch.attr(dtype.c_str())};
  return {raw.attr("view")(torch.attr(dtype.c_str())).attr("float")().attr("untyped_storage")(), torch.attr("float32")};
}

// A tensor viewing its storage, as torch's own rebuild makes it (an empty tensor of the dtype set
// onto the storage), without its Python layers.
py::object make_tensor(py::module_& torch, const std::map<std::string, Storage>& storages, const ck::TensorRecord& t) {
  auto tuple_of = [](const std::vector<std::int64_t>& v) {
    py::tuple out(v.size());
    for (size_t i = 0; i < v.size(); ++i) out[i] = py::int_(v[i]);
    return out;
  };
  const Storage& s = storages.at(t.storage_key);
  return torch.attr("empty")(py::make_tuple(0), "dtype"_a = s.dtype)
      .attr("set_")(s.bytes, py::int_(t.offset), tuple_of(t.size), tuple_of(t.stride));
}

py::dict read_yolo_checkpoint(py::object path) {
  const std::string p = qpy::fspath(path);
  // The directory and the small members are read here (pure parsing and checking: the names are
  // looked up in our list, nothing calls Python); each storage later, straight into its tensor.
  std::optional<ar::ZipReader> zip;
  ck::YoloRecords rec;
  without_gil(path, [&] {
    zip.emplace(ar::ZipReader::open_file(p));
    rec = ck::read_yolo_records(*zip, network_class);
  });

  py::module_ torch = py::module_::import("torch");
  std::map<std::string, Storage> storages;
  // Members already read, CRC-checked: the pickle and byte order by the records, the storages here.
  std::set<std::string, std::less<>> read = {rec.prefix + "data.pkl", rec.prefix + "byteorder"};
  for (const ck::StorageRecord& s : rec.storages) {
    const ar::ZipEntry& e = *zip->find(rec.prefix + "data/" + s.key);
    storages[s.key] = make_storage(torch, *zip, e, s.dtype, path);
    read.insert(e.name);
  }
  // Every other member is checked too, as a damaged file is refused whatever part of it is.
  without_gil(path, [&] {
    for (const ar::ZipEntry& e : zip->entries())
      if (!read.count(e.name)) zip->read(e);
  });
  py::object state = py::module_::import("collections").attr("OrderedDict")();
  for (const ck::TensorRecord& t : rec.tensors) {
    if (PySequence_Contains(state.ptr(), py::str(t.name).ptr()) == 1) refuse(path, "it holds the tensor " + t.name + " twice");
    state[py::str(t.name)] = make_tensor(torch, storages, t);
  }

  qpy::PlainObjects plain(rec.pickle);
  py::dict out;
  try {
    out["path"] = py::str(p);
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

// The network the checked description builds. Ultralytics' parser sets the description's
// activation on its Conv class for the whole process: the class's default comes back after.
py::object build_network(py::dict record, py::object nc) {
  qpy::UltralyticsThreads keep;
  py::object cls = model_class(record);
  py::object conv = qpy::import_ultralytics("ultralytics.nn.modules.conv").attr("Conv");
  py::object act = conv.attr("default_act");
  py::dict yaml = py::module_::import("copy").attr("deepcopy")(record["yaml"]);
  py::dict kwargs("cfg"_a = yaml, "ch"_a = yaml.attr("get")("channels", 3), "verbose"_a = false);
  if (!nc.is_none()) kwargs["nc"] = nc;
  py::object net;
  try {
    net = cls(**kwargs);
  } catch (py::error_already_set&) {
    conv.attr("default_act") = act;
    throw;
  }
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

// The largest input side a checkpoint may ask for: a YOLO head's time and memory per image grow
// with its square (8192 made three small images take over a minute and 5 GB).
constexpr long long kMaxInputSide = 4096;

// The trained input size (train_args.imgsz), when the file gives one: a whole number from 1 to
// kMaxInputSide, or a list of one or two of them (height, width), as Ultralytics takes it.
void check_input_size(py::handle path, py::dict train_args) {
  if (!train_args.contains("imgsz")) return;
  py::object size = train_args["imgsz"];
  if (size.is_none()) return;
  const std::string what = "its training arguments' imgsz " + qpy::repr(size);
  std::vector<py::object> sides;
  if (PyList_Check(size.ptr()) || PyTuple_Check(size.ptr())) {
    for (py::handle v : size) sides.push_back(py::reinterpret_borrow<py::object>(v));
    if (sides.empty() || sides.size() > 2) refuse(path, what + " is not a valid input size (one or two sides)");
  } else {
    sides.push_back(size);
  }
  for (const py::object& v : sides) {
    if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr()))
      refuse(path, what + " is not a valid input size (a whole number of pixels)");
    const py::int_ n(v);
    if (n < py::int_(1)) refuse(path, what + " is not a valid input size (below 1 pixel)");
    if (n > py::int_(kMaxInputSide))
      refuse(path, what + " is larger than the " + std::to_string(kMaxInputSide) + " pixels an input side may have");
  }
}

// ---- what the network costs to run ---------------------------------------------------------

// The feature maps a network may make in one forward pass, in values per input pixel, summed over
// its layers' outputs. Ultralytics' own detection and segmentation families at their largest make
// 118 (yolov8x) to 251 (yolov9e) at 640x640 (yolov8x-p2 212, yolo11x-seg 168, yolo26x-seg 181;
// bench/feature_map_bench.py): twice the largest leaves room for an honest custom description,
// while one that blows its maps up (an upsampling by 16 makes about 2,600) is refused before it
// predicts.
constexpr long long kMaxMapValuesPerPixel = 512;

// The input size a head predicts at: its trained size (already checked to be 1-4096 pixels a
// side), else Ultralytics' default, each side rounded up to the network's largest stride as
// Ultralytics' predictor rounds it.
std::pair<long long, long long> predict_sides(py::dict record, py::handle net) {
  py::dict args = record["train_args"];
  py::object size = args.contains("imgsz") ? py::object(args["imgsz"]) : py::object(py::none());
  if (size.is_none()) size = qpy::import_ultralytics("ultralytics.utils").attr("DEFAULT_CFG_DICT")["imgsz"];
  const auto [h, w] = qpy::yolo_size_sides(size);
  long long stride = 32;
  py::object s = py::getattr(net, "stride", py::none());
  if (!s.is_none()) stride = std::max(1LL, static_cast<long long>(s.attr("max")().attr("item")().cast<double>()));
  auto up = [stride](double v) { return (static_cast<long long>(std::ceil(v)) + stride - 1) / stride * stride; };
  return {up(h), up(w)};
}

// Values of every tensor in a layer's output (a tensor, or lists, tuples and dicts of them).
long long output_values(py::handle out, py::handle tensor_type) {
  if (py::isinstance(out, tensor_type)) return out.attr("numel")().cast<long long>();
  long long n = 0;
  if (PyList_Check(out.ptr()) || PyTuple_Check(out.ptr()))
    for (py::handle v : out) n += output_values(v, tensor_type);
  else if (PyDict_Check(out.ptr()))
    for (auto kv : py::reinterpret_borrow<py::dict>(out)) n += output_values(kv.second, tensor_type);
  return n;
}

// Every module's own attributes (and buffers), so that what a forward pass leaves behind (the
// training flags set for it, anything a layer caches, such as the anchors and input shape an
// evaluating Ultralytics head keeps) is put back exactly as the build left it.
class ModuleState {
 public:
  explicit ModuleState(py::handle net) {
    for (py::handle m : net.attr("modules")()) {
      py::dict attrs = m.attr("__dict__");
      saved_.push_back({py::reinterpret_borrow<py::object>(m), attrs, attrs.attr("copy")(),
                        py::dict(attrs["_buffers"]).attr("copy")()});
    }
  }
  // Every module evaluating but `training` (the flag nn.Module.train sets, without its walk).
  void evaluate_all_but(py::handle training) {
    for (Saved& s : saved_) s.live["training"] = py::bool_(s.module.is(training));
  }
  void restore() {
    for (Saved& s : saved_) {
      s.live.clear();
      for (auto kv : s.attrs) s.live[kv.first] = kv.second;
      py::dict buffers = s.live["_buffers"];
      buffers.clear();
      for (auto kv : s.buffers) buffers[kv.first] = kv.second;
    }
  }

 private:
  struct Saved {
    py::object module;
    py::dict live;          // the module's own __dict__
    py::dict attrs, buffers;  // copies of it and of its buffers, as they were
  };
  std::vector<Saved> saved_;
};

// Runs the network, still on the meta device (shapes only, no values), once at the size it will
// predict at, as its constructor's stride pass runs it (layers evaluating, the head giving its raw
// maps, whose decoding at prediction depends on their shapes alone): a network that does not run
// there, that upsamples to a fixed size (it would run at one input size only), or whose feature
// maps would hold more than kMaxMapValuesPerPixel values per input pixel is refused naming the
// layer, before any weight is made real.
void check_predict_shapes(py::dict record, py::object net, py::handle path) {
  py::module_ torch = py::module_::import("torch");
  py::object upsample = torch.attr("nn").attr("Upsample");
  py::object layers = py::getattr(net, "model", py::none());
  if (layers.is_none()) return;
  auto layer_name = [](py::handle layer) {
    const std::string type = qpy::str(py::type::of(layer).attr("__name__"));
    py::object i = py::getattr(layer, "i", py::none());
    return (i.is_none() ? std::string("a layer") : "layer " + qpy::str(i)) + " (" + type + ")";
  };
  for (py::handle layer : layers) {
    for (py::handle m : layer.attr("modules")())
      if (py::isinstance(m, upsample) && !m.attr("size").is_none())
        refuse(path, "its " + layer_name(layer) + " upsamples to the fixed size " + qpy::str(m.attr("size")) +
                         ", so the network runs at one input size only; only scale factors are read");
  }
  const auto [h, w] = predict_sides(record, net);
  const long long limit = kMaxMapValuesPerPixel * h * w;
  const std::string at = " at its input size " + std::to_string(h) + "x" + std::to_string(w);
  py::object tensor_type = torch.attr("Tensor");
  long long total = 0;
  std::optional<std::string> over;
  std::vector<py::object> hooks;
  for (py::handle layer : layers) {
    py::object named = py::reinterpret_borrow<py::object>(layer);
    py::cpp_function hook([&total, &over, limit, named, tensor_type, layer_name](py::handle, py::handle, py::handle out) {
      total += output_values(out, tensor_type);
      if (total > limit && !over) {
        over = layer_name(named);
        // Nothing past this layer needs working out.
        qpy::raise(PyExc_RuntimeError, "feature maps over the bound");
      }
    });
    hooks.push_back(named.attr("register_forward_hook")(hook));
  }
  ModuleState state(net);
  state.evaluate_all_but(layers[py::int_(-1)]);
  py::object no_grad = torch.attr("no_grad")();
  std::optional<std::string> failed;
  no_grad.attr("__enter__")();
  try {
    py::object ch = py::dict(record["yaml"]).attr("get")("channels", 3);
    net(torch.attr("empty")(py::make_tuple(1, ch, h, w), "device"_a = "meta"));
  } catch (py::error_already_set& e) {
    if (!qpy::is_ordinary(e)) {
      no_grad.attr("__exit__")(py::none(), py::none(), py::none());
      throw;
    }
    if (!over) failed = qpy::error_summary(e, 300);
  }
  no_grad.attr("__exit__")(py::none(), py::none(), py::none());
  for (py::object& hk : hooks) hk.attr("remove")();
  state.restore();
  if (over)
    refuse(path, "its feature maps" + at + " would hold more than " + std::to_string(limit) + " values (" +
                     std::to_string(kMaxMapValuesPerPixel) + " per input pixel) by its " + *over);
  if (failed) refuse(path, "its network does not run" + at + " (" + *failed + ")");
}

// The network the description builds, with the file's tensors: sized on torch's meta device
// first, its parameters and persistent buffers held against the file's (names and shapes), and
// only then made real from them, so a description can never make a network larger than what the
// file stores. Nothing is drawn at random; the constructor's forward pass that finds the strides
// runs on meta tensors (shapes only), so a network whose layers do not fit together is refused
// here too.
py::object sized_network(py::dict record, py::handle path) {
  qpy::UltralyticsThreads keep;
  // Imported before the meta block: a module first imported inside would keep its import-time
  // tensors on meta.
  model_class(record);
  check_input_size(path, record["train_args"]);
  // The first build is the one on the meta device: it is also run there once at the size the
  // head predicts at. (A second, real build makes only tensors no file stores.)
  auto first = std::make_shared<bool>(true);
  py::cpp_function build([record, path = py::reinterpret_borrow<py::object>(path), first]() {
    py::object net = build_network(record, py::none());
    if (*first) {
      *first = false;
      check_predict_shapes(record, net, path);
    }
    return net;
  });
  try {
    return qpy::build_from_weights(build, record["state_dict"], path, "YOLO checkpoint", py::none(),
                                   /*data_on_cpu=*/true);
  } catch (py::error_already_set& e) {
    if (!qpy::is_ordinary(e) || qpy::str(e.value()).rfind("refusing to load YOLO checkpoint ", 0) == 0) throw;
    refuse(path, "its model description does not build (" + qpy::error_summary(e, 300) + ")");
  }
}

// The class names against the network's class outputs: exactly one name for each of the nc
// classes (a prediction of a class without a name would fail only when it is reported), each one
// text that UTF-8 can write (the exports are UTF-8; a lone surrogate would fail them after predicting).
void check_names(py::handle path, py::dict names, py::object net) {
  py::object head = net.attr("model")[py::int_(-1)];
  py::object nc_attr = py::getattr(head, "nc", py::none());
  if (!PyLong_Check(nc_attr.ptr())) return;  // no class outputs to hold the names against
  const long long nc = nc_attr.cast<long long>();
  const long long count = static_cast<long long>(py::len(names));
  const std::string outputs = ", but its network has " + std::to_string(nc) + " class outputs";
  if (count != nc) refuse(path, "its class names number " + std::to_string(count) + outputs);
  for (auto kv : names) {
    const py::int_ k = py::reinterpret_borrow<py::int_>(kv.first);
    if (k < py::int_(0) || k >= py::int_(nc))
      refuse(path, "its class names have the index " + qpy::str(k) + outputs);
    PyObject* utf8 = PyUnicode_AsUTF8String(kv.second.ptr());
    if (!utf8) {
      PyErr_Clear();
      refuse(path, "its class name " + qpy::str(k) + " (" + qpy::repr(kv.second) + ") cannot be written as UTF-8");
    }
    Py_DECREF(utf8);
  }
}

py::object build_model(py::dict record, py::object path) {
  qpy::UltralyticsThreads keep;
  py::object net = sized_network(record, path);
  py::dict names = names_of(path, record["names"]);
  if (!record["names"].is_none()) check_names(path, names, net);
  py::module_ torch = py::module_::import("torch");
  net.attr("names") = names;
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
  // Built under float32 (the default), every stored tensor has been cast to it already.
  if (!torch.attr("get_default_dtype")().is(torch.attr("float32"))) net = net.attr("float")();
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
  qpy::GcPaused no_gc;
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
  m.def("_build_yolo_network",
        [](py::dict record, py::object nc) {
          // Really built (with random weights, for training) only once its size is known to be the file's.
          sized_network(record, record.contains("path") ? py::object(record["path"]) : py::object(py::str("")));
          return build_network(record, nc);
        },
        "record"_a, "nc"_a = py::none(),
        "The network a checked record's description builds (untrained), for `nc` classes or its own; "
        "RuntimeError when its own does not match the record's weights.");
  m.def("_build_yolo_model", &build_model, "record"_a, "path"_a,
        "The network of a checked record with its weights (strictly), names, stride and training arguments.");
  m.def("_load_yolo", &load_yolo, "path"_a,
        "An Ultralytics YOLO object for a checkpoint from outside this run, rebuilt from checked data.");
}

}  // namespace

QUOREL_SUBMODULE_PART("quorel_infer", "model", register_yolo_checkpoint);
