// quorel_infer.models, its checkpoint reader for the segmentation heads and the tag head: the one
// path by which inference, the batch runner, the polyline tool and the warm start read these
// files.
//
// A checkpoint is plain data (CRCs, zip layout and weights-only unpickling checked by
// qpy::load_plain_checkpoint). What it states beyond its weights is held to fixed limits: a
// backbone is a plain name timm registers, an input size is a whole number of pixels up to
// _MAX_INPUT_SIZE, a list of class names counts as many names as its classifier has rows. The
// network is then sized on the meta device against the stored tensors and made from them, so
// it is never larger than what the file stores.
#include <string>

#include "pycommon/checked_weights.hpp"
#include "pycommon/pycommon.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

// Input sizes are square sides in pixels; at this side one float32 input image is 200 MB.
constexpr long long kMaxInputSize = 4096;
// tag_names.json is read before any checkpoint: a list of short names is far below this.
constexpr long long kMaxTagNamesBytes = 16LL << 20;
// The rows of these weights are the classes of each network (checkpoint format).
constexpr const char* kSegClassifier = "classifier.weight";
constexpr const char* kTagClassifier = "head.4.weight";

py::module_ models() { return py::module_::import("quorel_infer.models"); }

std::string refusal_head(py::handle path) { return "refusing to load checkpoint " + qpy::repr(path) + ": "; }

bool has_key(py::handle mapping, const char* key) {
  const int r = PyDict_Contains(mapping.ptr(), py::str(key).ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object read_checkpoint(py::object path) { return qpy::load_plain_checkpoint(path, "checkpoint"); }

// An input size read from `path`: a whole number of pixels from 1 to kMaxInputSize.
py::int_ checked_input_size(py::object size, py::object path) {
  const std::string head = refusal_head(path) + "its input_size " + qpy::repr(size);
  if (!PyLong_Check(size.ptr()) || PyBool_Check(size.ptr()))
    qpy::raise(PyExc_RuntimeError, head + " is not a whole number of pixels");
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(size.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow < 0 || (overflow == 0 && v < 1)) qpy::raise(PyExc_RuntimeError, head + " is below 1 pixel");
  if (overflow > 0 || v > kMaxInputSize)
    qpy::raise(PyExc_RuntimeError, head + " is above the limit of " + std::to_string(kMaxInputSize) + " pixels");
  return py::int_(v);
}

// Refuses `count` class names (from `source`: "its config", "tag_names.json") unless the weights `key` of
// `state_dict` have as many rows; a missing tensor is left to the weight check.
void check_rows(long long count, py::object state_dict, py::object path, const std::string& key,
                const std::string& source) {
  if (!PyDict_Check(state_dict.ptr()) || !has_key(state_dict, key.c_str())) return;
  py::object weight = state_dict[py::str(key)];
  if (!py::isinstance(weight, py::module_::import("torch").attr("Tensor")) || py::len(weight.attr("shape")) == 0) return;
  const long long rows = weight.attr("shape")[py::int_(0)].cast<long long>();
  if (rows != count)
    qpy::raise(PyExc_RuntimeError, refusal_head(path) + source + " names " + std::to_string(count) +
                                       " classes, but its weights " + qpy::repr(py::str(key)) + " have " +
                                       std::to_string(rows) + " rows, one per class");
}

// `names` as a list of texts, as many as the rows of the weights `key` of `state_dict`.
py::list checked_names(py::object names, py::object state_dict, py::object path, const std::string& key,
                       const std::string& source) {
  const std::string head = refusal_head(path);
  if (!PyList_Check(names.ptr()) && !PyTuple_Check(names.ptr()))
    qpy::raise(PyExc_RuntimeError, head + "the class names in " + source + " are not a list of texts");
  py::list out(names);
  for (py::handle n : out)
    if (!PyUnicode_Check(n.ptr()))
      qpy::raise(PyExc_RuntimeError, head + "the class names in " + source + " include " + qpy::repr(n) +
                                         ", which is not a text");
  check_rows(static_cast<long long>(out.size()), state_dict, path, key, source);
  return out;
}

// The names in a tag_names.json: a JSON list of texts, its size bounded before it is read.
py::list read_tag_names(py::object path) {
  const std::string head = "refusing to load tag names " + qpy::repr(path) + ": ";
  py::object st = py::module_::import("os").attr("stat")(path);
  // A pipe or a device (a link to /dev/zero) could be read forever.
  if (!py::module_::import("stat").attr("S_ISREG")(st.attr("st_mode")).cast<bool>())
    qpy::raise(PyExc_RuntimeError, head + "it is not a regular file");
  const long long size = st.attr("st_size").cast<long long>();
  if (size > kMaxTagNamesBytes)
    qpy::raise(PyExc_RuntimeError, head + "the file has " + std::to_string(size) + " bytes, above the limit of " +
                                       std::to_string(kMaxTagNamesBytes) + " for a list of tag names");
  py::bytes data = qpy::read_file_bytes(path);
  py::object names;
  try {
    names = py::module_::import("json").attr("loads")(data.attr("decode")("utf-8"));
  } catch (py::error_already_set& e) {
    if (!qpy::is_ordinary(e)) throw;
    qpy::raise_from(e, PyExc_RuntimeError, head + "it is not UTF-8 JSON (" + qpy::error_summary(e) + ")");
  }
  if (!PyList_Check(names.ptr())) qpy::raise(PyExc_RuntimeError, head + "it holds no list of names");
  for (py::handle n : names)
    if (!PyUnicode_Check(n.ptr())) qpy::raise(PyExc_RuntimeError, head + "it lists " + qpy::repr(n) + ", which is not a name");
  return names;
}

// The per-tag thresholds a tag checkpoint stores: None, or a list of `count` finite numbers from
// 0 to 1 (one per tag name), returned as floats. Anything else would fail, or silence a tag,
// only while predicting.
py::object checked_thresholds(py::object thresholds, long long count, py::object path) {
  if (thresholds.is_none()) return thresholds;
  const std::string head = refusal_head(path) + "its thresholds ";
  if (!PyList_Check(thresholds.ptr()) && !PyTuple_Check(thresholds.ptr()))
    qpy::raise(PyExc_RuntimeError, head + "are a " + qpy::str(py::type::of(thresholds).attr("__name__")) +
                                       ", not a list of numbers");
  const long long n = static_cast<long long>(py::len(thresholds));
  if (n != count)
    qpy::raise(PyExc_RuntimeError, head + "number " + std::to_string(n) + ", but it has " + std::to_string(count) +
                                       " tag names");
  py::list out;
  long long i = 0;
  for (py::handle t : thresholds) {
    const bool number = (PyLong_Check(t.ptr()) && !PyBool_Check(t.ptr())) || PyFloat_Check(t.ptr());
    const double v = number ? PyFloat_AsDouble(t.ptr()) : 0.0;
    if (number && v == -1.0 && PyErr_Occurred()) PyErr_Clear();
    if (!number || !(v >= 0.0 && v <= 1.0))
      qpy::raise(PyExc_RuntimeError, head + "hold " + qpy::repr(t) + " for tag " + std::to_string(i) +
                                         ", not a number from 0 to 1");
    out.append(py::float_(v));
    ++i;
  }
  return out;
}

// The network `cls(**kwargs)` sized on the meta device against `state_dict`, made from it and
// moved to `device`, in eval mode. `library` (which the constructor uses) is imported first:
// imported inside the meta block, its module-level tensors would stay on meta for good.
py::object build_checked(const char* cls, const char* library, py::dict kwargs, py::object state_dict, py::object path,
                         py::object device) {
  py::module_::import(library);
  py::cpp_function build([cls, kwargs]() { return models().attr(cls)(**kwargs); });
  py::object net = qpy::build_from_weights(build, state_dict, path, "checkpoint", device);
  net.attr("eval")();
  return net;
}

// A segmentation head: (network, classes, input size, the checkpoint's config). `missing` is
// the message for a file without 'config' and 'state_dict' (each caller has its own).
py::tuple load_seg_checkpoint(py::object path, py::object device, py::object missing) {
  py::object ckpt = read_checkpoint(path);
  if (!PyDict_Check(ckpt.ptr()) || !has_key(ckpt, "config") || !has_key(ckpt, "state_dict")) {
    if (!missing.is_none()) qpy::raise(PyExc_RuntimeError, qpy::str(missing));
    qpy::raise(PyExc_RuntimeError, refusal_head(path) + "it holds no 'config' and 'state_dict', as a segmentation "
                                                        "checkpoint does");
  }
  py::object config = ckpt["config"];
  py::object state = ckpt["state_dict"];
  if (!PyDict_Check(config.ptr())) qpy::raise(PyExc_RuntimeError, refusal_head(path) + "its config is not a mapping");
  auto field = [&](const char* key) { return config.attr("get")(key); };
  py::object backbone = models().attr("_checked_backbone")(field("backbone"), path);
  py::list classes = checked_names(field("classes"), state, path, kSegClassifier, "its config");
  py::int_ input_size = checked_input_size(field("input_size"), path);
  py::object net = build_checked(
      "HRNetSegModel", "timm", py::dict("backbone"_a = backbone, "num_classes"_a = classes.size(), "pretrained"_a = false),
      state, path, device);
  return py::make_tuple(net, classes, input_size, config);
}

// The tag head for `num_tags` names (those of tag_names.json): (network, input size or None
// when the checkpoint does not say (none stated, or 0), its thresholds or None). A bare state
// dict says neither.
py::tuple load_tag_checkpoint(py::object path, long long num_tags, py::object device) {
  py::object ckpt = read_checkpoint(path);
  if (!PyDict_Check(ckpt.ptr()))
    qpy::raise(PyExc_RuntimeError, refusal_head(path) + "it holds a " +
                                       qpy::str(py::type::of(ckpt).attr("__name__")) + ", not a tag checkpoint");
  const bool wrapped = has_key(ckpt, "model_state_dict");
  py::object state = wrapped ? py::object(ckpt["model_state_dict"]) : ckpt;
  check_rows(num_tags, state, path, kTagClassifier, "tag_names.json");
  py::object size = wrapped ? ckpt.attr("get")("input_size") : py::none();
  const bool unstated = size.is_none() || (PyLong_CheckExact(size.ptr()) && !qpy::truthy(size));
  if (!unstated) size = checked_input_size(size, path);
  else size = py::none();
  py::object thresholds = checked_thresholds(wrapped ? ckpt.attr("get")("thresholds") : py::none(), num_tags, path);
  py::object net = build_checked("TagClassifier", "torchvision.models",
                                 py::dict("num_tags"_a = num_tags, "pretrained"_a = false), state, path, device);
  return py::make_tuple(net, size, thresholds);
}

void register_seg_checkpoint(py::module_& m) {
  m.attr("_MAX_INPUT_SIZE") = kMaxInputSize;
  m.def("_read_checkpoint", &read_checkpoint, "path"_a,
        "A checkpoint's plain data, after its CRCs and zip layout are checked; RuntimeError in words otherwise.");
  m.def("_read_tag_names", &read_tag_names, "path"_a, "The list of names in a tag_names.json, size-bounded.");
  m.def("_checked_input_size", &checked_input_size, "size"_a, "path"_a,
        "An input size read from a checkpoint, refused unless a whole number of pixels up to _MAX_INPUT_SIZE.");
  m.def("_checked_names", &checked_names, "names"_a, "state_dict"_a, "path"_a, "key"_a, "source"_a,
        "Class names as a list of texts, refused unless as many as the rows of state_dict[key].");
  m.def("_load_seg_checkpoint", &load_seg_checkpoint, "path"_a, "device"_a, "missing"_a = py::none(),
        "A segmentation head read, checked and built: (net, classes, input_size, config).");
  m.def("_load_tag_checkpoint", &load_tag_checkpoint, "path"_a, "num_tags"_a, "device"_a,
        "The tag head for this many names read, checked and built: (net, input_size or None, thresholds).");
  m.def(
      "_build_from_weights",
      [](py::object build, py::object state_dict, py::object path, const std::string& what, py::object device) {
        return qpy::build_from_weights(build, state_dict, path, what, device);
      },
      "build"_a, "state_dict"_a, "path"_a, "what"_a = "checkpoint", "device"_a = py::none(),
      "build() sized on the meta device, held against state_dict and made from it.");
}

}  // namespace

QUOREL_SUBMODULE_PART("quorel_infer", "models", register_seg_checkpoint);
