// Networks sized on the meta device and materialised from the stored tensors: a file that names
// a huge backbone or class count fails the comparison before anything real is allocated.
#include "pycommon/checked_weights.hpp"

#include <array>
#include <cmath>
#include <utility>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <pybind11/gil_safe_call_once.h>

#include "core/archive/pickle.hpp"
#include "core/archive/zip.hpp"
#include "pycommon/pycommon.hpp"

namespace qpy {

namespace {

using namespace py::literals;

// ---- shapes of meta tensors ----------------------------------------------------------------
//
// A forward pass on meta tensors (such as the one a YOLO constructor makes to find its strides)
// computes shapes only, and torch's shape rules for the operations such a pass spends its time in
// are Python: batch norm's decomposition alone costs more than building the network. For these
// few operations the shape is worked out here, in the plain case only (contiguous meta tensors of
// one dtype, the arguments a module passes), after the checks torch makes in that case; any other
// call, and every call that would fail, goes to torch's own rule, so errors are torch's.

struct Meta {
  PyObject* tensor = nullptr;
  PyObject* dtype = nullptr;
  std::vector<long long> shape;
};

// The memory layouts a shape rule takes: contiguous only; any whose dimensions lie in memory in
// their own order (a slice of a contiguous tensor: an elementwise result of one is contiguous, as
// torch lays it out); any at all (the rule's result does not depend on it).
enum class Layout { contiguous, in_order, any };

// `obj` as a strided meta tensor in `layout`, or nothing.
std::optional<Meta> plain_meta(PyObject* obj, PyObject* tensor_type, PyObject* strided, Layout layout = Layout::contiguous) {
  if (!obj || !PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(tensor_type))) return std::nullopt;
  py::handle t(obj);
  if (py::getattr(t, "is_meta").ptr() != Py_True || py::getattr(t, "layout").ptr() != strided) return std::nullopt;
  if (layout != Layout::any && t.attr("is_contiguous")().ptr() != Py_True) {
    if (layout == Layout::contiguous) return std::nullopt;
    py::tuple shape = py::getattr(t, "shape"), strides = t.attr("stride")();
    long long last = -1;
    for (py::ssize_t i = static_cast<py::ssize_t>(shape.size()) - 1; i >= 0; --i) {
      if (PyLong_AsLongLong(shape[i].ptr()) == 1) continue;
      const long long st = PyLong_AsLongLong(strides[i].ptr());
      if (st <= last) return std::nullopt;
      last = st;
    }
  }
  Meta m;
  m.tensor = obj;
  m.dtype = py::getattr(t, "dtype").ptr();
  py::tuple shape = py::getattr(t, "shape");
  m.shape.reserve(shape.size());
  for (py::handle d : shape) m.shape.push_back(PyLong_AsLongLong(d.ptr()));
  return m;
}

// A whole number that is not a bool.
std::optional<long long> plain_int(PyObject* v) {
  if (!v || !PyLong_CheckExact(v)) return std::nullopt;
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (overflow) return std::nullopt;
  return n;
}

// conv2d's stride, padding or dilation: one number or two.
std::optional<std::array<long long, 2>> pair_of(PyObject* v) {
  if (auto n = plain_int(v)) return std::array<long long, 2>{*n, *n};
  if (!v || !(PyTuple_Check(v) || PyList_Check(v)) || PySequence_Size(v) != 2) return std::nullopt;
  py::object a = py::reinterpret_steal<py::object>(PySequence_GetItem(v, 0));
  py::object b = py::reinterpret_steal<py::object>(PySequence_GetItem(v, 1));
  auto x = plain_int(a.ptr()), y = plain_int(b.ptr());
  if (!x || !y) return std::nullopt;
  return std::array<long long, 2>{*x, *y};
}

py::object empty_like_shape(const Meta& like, const std::vector<long long>& shape) {
  py::tuple out(shape.size());
  for (std::size_t i = 0; i < shape.size(); ++i) out[i] = py::int_(shape[i]);
  return py::handle(like.tensor).attr("new_empty")(out);
}

PyObject* arg(py::tuple args, py::ssize_t i) { return i < PyTuple_GET_SIZE(args.ptr()) ? PyTuple_GET_ITEM(args.ptr(), i) : nullptr; }

// The input and weight of a 2-d convolution called with its arguments by position (at most
// `max_args`, no keywords), as the conv modules call it: 4-d meta tensors of one dtype.
std::optional<std::pair<Meta, Meta>> conv_operands(py::tuple args, PyObject* kwargs, py::ssize_t max_args,
                                                   PyObject* tensor_type, PyObject* strided) {
  const py::ssize_t n = PyTuple_GET_SIZE(args.ptr());
  if (n < 2 || n > max_args || (kwargs && PyDict_Size(kwargs) > 0)) return std::nullopt;
  auto x = plain_meta(arg(args, 0), tensor_type, strided);
  auto w = plain_meta(arg(args, 1), tensor_type, strided);
  if (!x || !w || x->dtype != w->dtype || x->shape.size() != 4 || w->shape.size() != 4) return std::nullopt;
  return std::pair{std::move(*x), std::move(*w)};
}

// A convolution's bias: absent, None, or one value of the input's dtype per output channel.
bool bias_fits(PyObject* bias, const Meta& x, long long out_channels, PyObject* tensor_type, PyObject* strided) {
  if (!bias || bias == Py_None) return true;
  auto b = plain_meta(bias, tensor_type, strided);
  return b && b->dtype == x.dtype && b->shape == std::vector<long long>{out_channels};
}

// torch.conv2d(input, weight, bias, stride, padding, dilation, groups), all given by position.
py::object conv2d_shape(py::tuple args, PyObject* kwargs, PyObject* tensor_type, PyObject* strided) {
  auto operands = conv_operands(args, kwargs, 7, tensor_type, strided);
  if (!operands) return {};
  const auto& [x, w] = *operands;
  const py::ssize_t n = PyTuple_GET_SIZE(args.ptr());
  const long long out_channels = w.shape[0];
  if (!bias_fits(arg(args, 2), x, out_channels, tensor_type, strided)) return {};
  const auto stride = n > 3 ? pair_of(arg(args, 3)) : std::array<long long, 2>{1, 1};
  const auto padding = n > 4 ? pair_of(arg(args, 4)) : std::array<long long, 2>{0, 0};
  const auto dilation = n > 5 ? pair_of(arg(args, 5)) : std::array<long long, 2>{1, 1};
  const auto groups = n > 6 ? plain_int(arg(args, 6)) : 1LL;
  if (!stride || !padding || !dilation || !groups || *groups < 1) return {};
  if (out_channels < 1 || out_channels % *groups != 0 || x.shape[1] != w.shape[1] * *groups) return {};
  std::vector<long long> shape{x.shape[0], out_channels, 0, 0};
  for (int i = 0; i < 2; ++i) {
    const long long s = (*stride)[i], p = (*padding)[i], d = (*dilation)[i], k = w.shape[2 + i];
    if (s < 1 || p < 0 || d < 1 || k < 1 || x.shape[2 + i] < 1) return {};
    const long long padded = x.shape[2 + i] + 2 * p, reach = d * (k - 1) + 1;
    if (reach > padded) return {};
    shape[2 + i] = (padded - reach) / s + 1;
  }
  return empty_like_shape(x, shape);
}

// F.batch_norm(input, running_mean, running_var, weight, bias, training, momentum, eps) when
// evaluating: the input's shape. (torch hands on the arguments after the first three by name.)
py::object batch_norm_shape(py::tuple args, PyObject* kwargs, PyObject* tensor_type, PyObject* strided) {
  static constexpr const char* names[] = {"input", "running_mean", "running_var", "weight", "bias", "training", "momentum", "eps"};
  const py::ssize_t n = PyTuple_GET_SIZE(args.ptr());
  if (n > 8 || (kwargs && PyDict_Size(kwargs) + n > 8)) return {};
  PyObject* given[8] = {};
  for (py::ssize_t i = 0; i < n; ++i) given[i] = PyTuple_GET_ITEM(args.ptr(), i);
  if (kwargs) {
    py::ssize_t known = 0;
    for (py::ssize_t i = n; i < 8; ++i)
      if ((given[i] = PyDict_GetItemString(kwargs, names[i]))) ++known;
    if (known != PyDict_Size(kwargs)) return {};
  }
  if (given[5] != Py_False) return {};
  auto x = plain_meta(given[0], tensor_type, strided);
  if (!x || x->shape.size() < 2) return {};
  const std::vector<long long> channels{x->shape[1]};
  for (int i = 1; i <= 4; ++i) {
    if (i >= 3 && (!given[i] || given[i] == Py_None)) continue;  // weight and bias may be absent, the running statistics not
    auto m = plain_meta(given[i], tensor_type, strided);
    if (!m || m->dtype != x->dtype || m->shape != channels) return {};
  }
  return empty_like_shape(*x, x->shape);
}

// torch.cat(tensors, dim) of tensors alike but along `dim`.
py::object cat_shape(py::tuple args, PyObject* kwargs, PyObject* tensor_type, PyObject* strided) {
  PyObject* seq = arg(args, 0);
  PyObject* dim_arg = arg(args, 1);
  if (kwargs && PyDict_Size(kwargs) > 0) {
    if (PyDict_Size(kwargs) != 1 || dim_arg) return {};
    dim_arg = PyDict_GetItemString(kwargs, "dim");
    if (!dim_arg) return {};
  }
  if (!seq || PyTuple_GET_SIZE(args.ptr()) > 2 || !(PyTuple_Check(seq) || PyList_Check(seq))) return {};
  const auto dim_given = dim_arg ? plain_int(dim_arg) : 0LL;
  py::sequence parts = py::reinterpret_borrow<py::sequence>(seq);
  if (!dim_given || parts.size() == 0) return {};
  std::optional<Meta> first;
  std::vector<long long> shape;
  long long dim = *dim_given;
  for (py::handle part : parts) {
    auto m = plain_meta(part.ptr(), tensor_type, strided);
    if (!m || m->shape.empty()) return {};
    if (!first) {
      const auto rank = static_cast<long long>(m->shape.size());
      if (dim < -rank || dim >= rank) return {};
      if (dim < 0) dim += rank;
      shape = m->shape;
      shape[dim] = 0;
      first = m;
    }
    if (m->dtype != first->dtype || m->shape.size() != shape.size()) return {};
    for (std::size_t i = 0; i < shape.size(); ++i)
      if (static_cast<long long>(i) != dim && m->shape[i] != shape[i]) return {};
    shape[dim] += m->shape[dim];
  }
  return empty_like_shape(*first, shape);
}

// torch.conv_transpose2d(input, weight, bias, stride, padding, output_padding, groups, dilation),
// all given by position as nn.ConvTranspose2d passes them: each side (in - 1) * stride - 2 * padding
// + dilation * (kernel - 1) + output_padding + 1, after torch's checks.
py::object conv_transpose2d_shape(py::tuple args, PyObject* kwargs, PyObject* tensor_type, PyObject* strided) {
  auto operands = conv_operands(args, kwargs, 8, tensor_type, strided);
  if (!operands) return {};
  const auto& [x, w] = *operands;
  const py::ssize_t n = PyTuple_GET_SIZE(args.ptr());
  const auto stride = n > 3 ? pair_of(arg(args, 3)) : std::array<long long, 2>{1, 1};
  const auto padding = n > 4 ? pair_of(arg(args, 4)) : std::array<long long, 2>{0, 0};
  const auto output_padding = n > 5 ? pair_of(arg(args, 5)) : std::array<long long, 2>{0, 0};
  const auto groups = n > 6 ? plain_int(arg(args, 6)) : 1LL;
  const auto dilation = n > 7 ? pair_of(arg(args, 7)) : std::array<long long, 2>{1, 1};
  if (!stride || !padding || !output_padding || !dilation || !groups || *groups < 1) return {};
  if (x.shape[1] != w.shape[0] || w.shape[0] % *groups != 0) return {};
  const long long out_channels = w.shape[1] * *groups;
  if (!bias_fits(arg(args, 2), x, out_channels, tensor_type, strided)) return {};
  std::vector<long long> shape{x.shape[0], out_channels, 0, 0};
  for (int i = 0; i < 2; ++i) {
    const long long s = (*stride)[i], p = (*padding)[i], op = (*output_padding)[i], d = (*dilation)[i];
    const long long k = w.shape[2 + i], in = x.shape[2 + i];
    if (s < 1 || p < 0 || d < 1 || k < 1 || in < 1 || op < 0 || (op >= s && op >= d)) return {};
    const long long side = (in - 1) * s - 2 * p + d * (k - 1) + op + 1;
    if (side < 1) return {};
    shape[2 + i] = side;
  }
  return empty_like_shape(x, shape);
}

// F.max_pool2d(input, kernel_size, stride, padding, dilation, ceil_mode, return_indices) of a 4-d
// input, by position or by name, without indices: torch's output size, after its checks (padding
// at most half the kernel, every output side at least 1). torch's own rule is Python and, the
// first time, imports its symbolic shapes (sympy).
py::object max_pool2d_shape(py::tuple args, PyObject* kwargs, PyObject* tensor_type, PyObject* strided) {
  static const char* const names[] = {"input", "kernel_size", "stride", "padding", "dilation", "ceil_mode", "return_indices"};
  PyObject* given[7] = {};
  const py::ssize_t n = PyTuple_GET_SIZE(args.ptr());
  if (n > 7) return {};
  for (py::ssize_t i = 0; i < n; ++i) given[i] = PyTuple_GET_ITEM(args.ptr(), i);
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (kwargs && PyDict_Next(kwargs, &pos, &key, &value)) {
    const std::string_view k = PyUnicode_AsUTF8(key);
    int at = -1;
    for (int i = 0; i < 7; ++i)
      if (k == names[i]) at = i;
    if (at < 0 || given[at]) return {};
    given[at] = value;
  }
  auto x = plain_meta(given[0], tensor_type, strided);
  if (!x || x->shape.size() != 4 || !given[1]) return {};
  if (given[6] && given[6] != Py_False) return {};
  const auto kernel = pair_of(given[1]);
  const bool no_stride = !given[2] || given[2] == Py_None ||
                         ((PyTuple_Check(given[2]) || PyList_Check(given[2])) && PySequence_Size(given[2]) == 0);
  const auto stride = no_stride ? kernel : pair_of(given[2]);
  const auto padding = given[3] ? pair_of(given[3]) : std::array<long long, 2>{0, 0};
  const auto dilation = given[4] ? pair_of(given[4]) : std::array<long long, 2>{1, 1};
  if (given[5] && !PyBool_Check(given[5])) return {};
  const bool ceil = given[5] == Py_True;
  if (!kernel || !stride || !padding || !dilation) return {};
  std::vector<long long> shape{x->shape[0], x->shape[1], 0, 0};
  for (int i = 0; i < 2; ++i) {
    const long long k = (*kernel)[i], st = (*stride)[i], p = (*padding)[i], d = (*dilation)[i], in = x->shape[2 + i];
    if (k < 1 || st < 1 || d < 1 || p < 0 || p > k / 2 || in < 1) return {};
    const long long span = in + 2 * p - d * (k - 1) - 1 + (ceil ? st - 1 : 0);
    if (span < 0) return {};
    long long out = span / st + 1;
    if (ceil && (out - 1) * st >= in + p) --out;
    if (out < 1) return {};
    shape[2 + i] = out;
  }
  return empty_like_shape(*x, shape);
}

// F.interpolate(input, size=None, scale_factor=s, mode="nearest") of a 4-d input, as nn.Upsample
// calls it: each side floor(side * s) (s one number, or one per side), at least 1. torch's rule
// is Python and, the first time, imports its symbolic shapes.
py::object upsample_shape(py::tuple args, PyObject* kwargs, PyObject* tensor_type, PyObject* strided) {
  if (PyTuple_GET_SIZE(args.ptr()) != 1 || !kwargs) return {};
  auto x = plain_meta(arg(args, 0), tensor_type, strided);
  if (!x || x->shape.size() != 4) return {};
  PyObject* scale = nullptr;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    const std::string_view k = PyUnicode_AsUTF8(key);
    if (k == "scale_factor") scale = value;
    else if (k == "mode") {
      if (!PyUnicode_Check(value) || std::string_view(PyUnicode_AsUTF8(value)) != "nearest") return {};
    } else if (k == "antialias") {
      if (value != Py_False) return {};
    } else if (k != "size" && k != "align_corners" && k != "recompute_scale_factor") {
      return {};
    } else if (value != Py_None) {
      return {};
    }
  }
  if (!PyDict_GetItemString(kwargs, "mode")) return {};
  double scales[2];
  auto number = [](PyObject* v, double& out) {
    if (!v || PyBool_Check(v) || !(PyFloat_CheckExact(v) || PyLong_CheckExact(v))) return false;
    out = PyFloat_AsDouble(v);
    if (out == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    return std::isfinite(out) && out > 0;
  };
  if (number(scale, scales[0])) {
    scales[1] = scales[0];
  } else {
    if (!scale || !(PyTuple_Check(scale) || PyList_Check(scale)) || PySequence_Size(scale) != 2) return {};
    for (int i = 0; i < 2; ++i) {
      py::object v = py::reinterpret_steal<py::object>(PySequence_GetItem(scale, i));
      if (!number(v.ptr(), scales[i])) return {};
    }
  }
  std::vector<long long> shape{x->shape[0], x->shape[1], 0, 0};
  for (int i = 0; i < 2; ++i) {
    const double side = std::floor(static_cast<double>(x->shape[2 + i]) * scales[i]);
    if (!(side >= 1) || side > 9e15) return {};
    shape[2 + i] = static_cast<long long>(side);
  }
  return empty_like_shape(*x, shape);
}

// a + b or a * b: of tensors of one shape and dtype, or of a floating point tensor and a plain
// number (whose result keeps the tensor's dtype); contiguous as torch makes it from inputs in order.
py::object elementwise_shape(py::tuple args, PyObject* kwargs, PyObject* tensor_type, PyObject* strided) {
  if (PyTuple_GET_SIZE(args.ptr()) != 2 || (kwargs && PyDict_Size(kwargs) > 0)) return {};
  auto a = plain_meta(arg(args, 0), tensor_type, strided, Layout::in_order);
  if (!a) return {};
  PyObject* other = arg(args, 1);
  if (PyFloat_CheckExact(other) || PyLong_CheckExact(other)) {
    if (py::handle(a->dtype).attr("is_floating_point").ptr() != Py_True) return {};
    return empty_like_shape(*a, a->shape);
  }
  auto b = plain_meta(other, tensor_type, strided, Layout::in_order);
  if (!b || a->dtype != b->dtype || a->shape != b->shape) return {};
  return empty_like_shape(*a, a->shape);
}

// a @ b of tensors of one dtype with two or more dimensions and the same leading ones (no
// broadcasting), in any layout (attention multiplies transposed views).
py::object matmul_shape(py::tuple args, PyObject* kwargs, PyObject* tensor_type, PyObject* strided) {
  if (PyTuple_GET_SIZE(args.ptr()) != 2 || (kwargs && PyDict_Size(kwargs) > 0)) return {};
  auto a = plain_meta(arg(args, 0), tensor_type, strided, Layout::any);
  auto b = plain_meta(arg(args, 1), tensor_type, strided, Layout::any);
  if (!a || !b || a->dtype != b->dtype || a->shape.size() < 2 || a->shape.size() != b->shape.size()) return {};
  const std::size_t n = a->shape.size();
  if (!std::equal(a->shape.begin(), a->shape.end() - 2, b->shape.begin()) || a->shape[n - 1] != b->shape[n - 2]) return {};
  std::vector<long long> shape(a->shape.begin(), a->shape.end() - 1);
  shape.push_back(b->shape[n - 1]);
  return empty_like_shape(*a, shape);
}

// F.silu(input, inplace): the input itself, or a tensor of its shape.
py::object silu_shape(py::tuple args, PyObject* kwargs, PyObject* tensor_type, PyObject* strided) {
  const py::ssize_t n = PyTuple_GET_SIZE(args.ptr());
  PyObject* inplace = arg(args, 1);
  if (n < 1 || n > 2) return {};
  if (kwargs && PyDict_Size(kwargs) > 0 &&
      (inplace || PyDict_Size(kwargs) != 1 || !(inplace = PyDict_GetItemString(kwargs, "inplace"))))
    return {};
  if (inplace && !PyBool_Check(inplace)) return {};
  auto x = plain_meta(arg(args, 0), tensor_type, strided);
  if (!x) return {};
  if (inplace == Py_True) return py::reinterpret_borrow<py::object>(x->tensor);
  return empty_like_shape(*x, x->shape);
}

// torch.arange of plain numbers on the meta device, as torch's rule sizes it: ceil((end - start) /
// step) values, int64 when every bound is a whole number, else the default floating point dtype,
// unless a dtype is given. Only start/end/step, dtype and device are taken (the call has put the
// device in already); torch's own rule is Python and, the first time, imports its compiler.
py::object arange_shape(py::tuple args, PyObject* kwargs, PyObject* meta, py::handle torch) {
  const py::ssize_t n = PyTuple_GET_SIZE(args.ptr());
  if (n > 3) return {};
  PyObject* bounds[3] = {arg(args, 0), arg(args, 1), arg(args, 2)};  // as given: (end), (start, end), (start, end, step)
  PyObject* dtype = nullptr;
  PyObject* named[3] = {nullptr, nullptr, nullptr};  // start, end, step by name
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (kwargs && PyDict_Next(kwargs, &pos, &key, &value)) {
    const std::string_view k = PyUnicode_AsUTF8(key);
    if (k == "device") {
      if (PyObject_RichCompareBool(value, meta, Py_EQ) != 1) {
        PyErr_Clear();
        return {};
      }
    } else if (k == "dtype") {
      dtype = value == Py_None ? nullptr : value;
    } else if (k == "start" || k == "end" || k == "step") {
      named[k == "start" ? 0 : k == "end" ? 1 : 2] = value;
    } else {
      return {};
    }
  }
  PyObject *start = nullptr, *end = nullptr, *step = nullptr;
  if (n == 1) end = bounds[0];
  if (n >= 2) start = bounds[0], end = bounds[1];
  if (n == 3) step = bounds[2];
  if ((named[0] && start) || (named[1] && end) || (named[2] && step)) return {};
  start = start ? start : named[0];
  end = end ? end : named[1];
  step = step ? step : named[2];
  if (!end) return {};
  bool whole = true;
  auto number = [&whole](PyObject* v, double fallback) -> std::optional<double> {
    if (!v) return fallback;
    if (PyBool_Check(v)) return std::nullopt;
    if (PyLong_CheckExact(v)) {
      const double d = PyLong_AsDouble(v);
      if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
      }
      return d;
    }
    if (PyFloat_CheckExact(v)) {
      whole = false;
      return PyFloat_AS_DOUBLE(v);
    }
    return std::nullopt;
  };
  const auto s = number(start, 0), e = number(end, 0), st = number(step, 1);
  if (!s || !e || !st || *st == 0 || !std::isfinite(*s) || !std::isfinite(*e) || !std::isfinite(*st)) return {};
  const double count = std::ceil((*e - *s) / *st);
  if (count < 0 || count > 1e15) return {};
  py::object type = dtype ? py::reinterpret_borrow<py::object>(dtype)
                          : whole ? py::object(torch.attr("int64")) : py::object(torch.attr("get_default_dtype")());
  return torch.attr("empty")(py::int_(static_cast<long long>(count)), "dtype"_a = type,
                             "device"_a = py::reinterpret_borrow<py::object>(meta));
}

// The torch function mode (this thread only) a network is built under: what
// `with torch.device("meta")` does, in one C++ layer instead of torch's Python one (a tensor
// constructor given no device makes a meta tensor), plus shortcuts. Random initialisation and
// constant fills of a meta tensor leave it as it is: the file's weights replace it, and a fill
// that no file replaces is redone by the second build; a forward pass on meta tensors has the
// shape rules above. With `data_on_cpu`, a tensor made from
// data (torch.tensor([...]), such as the strides a YOLO constructor works out) is made on the CPU.
py::object meta_build_class() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
  return storage
      .call_once_and_store_result([] {
        py::module_ torch = py::module_::import("torch");
        py::object constructors = py::module_::import("torch.utils._device").attr("_device_constructors")();
        py::object tensor = torch.attr("tensor");
        py::object meta = torch.attr("device")("meta");
        py::object init = torch.attr("nn").attr("init");
        py::set leave;
        for (const char* f : {"uniform_", "normal_", "kaiming_uniform_", "kaiming_normal_", "xavier_uniform_",
                              "xavier_normal_", "trunc_normal_", "orthogonal_", "zeros_", "ones_", "constant_"})
          if (py::hasattr(init, f)) leave.add(init.attr(f));
        for (const char* f : {"uniform_", "normal_", "zero_", "fill_"}) leave.add(torch.attr("Tensor").attr(f));
        py::object conv_transpose2d = torch.attr("conv_transpose2d");
        py::object conv2d = torch.attr("conv2d"), cat = torch.attr("cat"), add = torch.attr("Tensor").attr("add");
        py::object mul = torch.attr("Tensor").attr("mul"), matmul = torch.attr("Tensor").attr("matmul");
        py::object functional = torch.attr("nn").attr("functional");
        py::object batch_norm = functional.attr("batch_norm"), silu = functional.attr("silu");
        py::object max_pool2d = functional.attr("max_pool2d"), interpolate = functional.attr("interpolate");
        py::object empty = torch.attr("empty"), arange = torch.attr("arange");
        py::set filled;  // constructors whose values a meta tensor does not keep
        for (const char* f : {"zeros", "ones"}) filled.add(torch.attr(f));
        py::object tensor_type = torch.attr("Tensor"), strided = torch.attr("strided");
        py::object cls = make_class("_MetaBuild", py::make_tuple(torch.attr("overrides").attr("TorchFunctionMode")),
                                    "quorel_infer.model");
        add_method(
            cls, "__torch_function__",
            [=](py::object self, py::object func, py::object, py::tuple args, py::object kwargs) -> py::object {
              // Every tensor call of a build passes here: the common case goes straight on.
              PyObject* kw = kwargs.is_none() ? nullptr : kwargs.ptr();
              if (PySet_Contains(constructors.ptr(), func.ptr()) == 1) {
                py::dict given = kw ? py::dict(kwargs) : py::dict();
                if (!given.contains("device") || given["device"].is_none())
                  given["device"] = func.is(tensor) && truthy(self.attr("data_on_cpu")) ? py::object(py::str("cpu")) : meta;
                kw = given.ptr();
                if (func.is(arange))
                  if (py::object shaped = arange_shape(args, kw, meta.ptr(), torch)) return shaped;
                // On meta, zeros and ones are empty tensors (torch's meta rule for them is Python).
                PyObject* call = py::object(given["device"]).is(meta) && PySet_Contains(filled.ptr(), func.ptr()) == 1 ? empty.ptr() : func.ptr();
                PyObject* made = PyObject_Call(call, args.ptr(), kw);
                if (!made) throw py::error_already_set();
                return py::reinterpret_steal<py::object>(made);
              }
              py::object shaped;
              if (func.is(conv2d)) shaped = conv2d_shape(args, kw, tensor_type.ptr(), strided.ptr());
              else if (func.is(batch_norm)) shaped = batch_norm_shape(args, kw, tensor_type.ptr(), strided.ptr());
              else if (func.is(cat)) shaped = cat_shape(args, kw, tensor_type.ptr(), strided.ptr());
              else if (func.is(add) || func.is(mul)) shaped = elementwise_shape(args, kw, tensor_type.ptr(), strided.ptr());
              else if (func.is(conv_transpose2d)) shaped = conv_transpose2d_shape(args, kw, tensor_type.ptr(), strided.ptr());
              else if (func.is(interpolate)) shaped = upsample_shape(args, kw, tensor_type.ptr(), strided.ptr());
              else if (func.is(max_pool2d)) shaped = max_pool2d_shape(args, kw, tensor_type.ptr(), strided.ptr());
              else if (func.is(matmul)) shaped = matmul_shape(args, kw, tensor_type.ptr(), strided.ptr());
              else if (func.is(silu)) shaped = silu_shape(args, kw, tensor_type.ptr(), strided.ptr());
              if (shaped) return shaped;
              if (PySet_Contains(leave.ptr(), func.ptr()) == 1) {
                PyObject* target = PyTuple_GET_SIZE(args.ptr()) > 0 ? PyTuple_GET_ITEM(args.ptr(), 0)
                                   : kw ? PyDict_GetItemString(kw, "tensor") : nullptr;
                if (target && py::getattr(target, "is_meta", py::bool_(false)).ptr() == Py_True)
                  return py::reinterpret_borrow<py::object>(target);
              }
              PyObject* out = PyObject_Call(func.ptr(), args.ptr(), kw);
              if (!out) throw py::error_already_set();
              return py::reinterpret_steal<py::object>(out);
            },
            "func"_a, "types"_a, "args"_a = py::tuple(), "kwargs"_a = py::none());
        return cls;
      })
      .get_stored();
}

// Builds under that mode for its lifetime, leaving it however the block ends; torch's record of
// the default device says meta meanwhile, as under torch.device("meta").
class MetaBuild {
 public:
  MetaBuild(py::module_& torch, bool data_on_cpu)
      : device_module_(py::module_::import("torch.utils._device")),
        old_device_(device_module_.attr("CURRENT_DEVICE")),
        mode_(meta_build_class()()) {
    mode_.attr("data_on_cpu") = py::bool_(data_on_cpu);
    device_module_.attr("CURRENT_DEVICE") = torch.attr("device")("meta");
    try {
      mode_.attr("__enter__")();
    } catch (...) {
      device_module_.attr("CURRENT_DEVICE") = old_device_;
      throw;
    }
  }
  ~MetaBuild() {
    try {
      mode_.attr("__exit__")(py::none(), py::none(), py::none());
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable(__func__);
    }
    device_module_.attr("CURRENT_DEVICE") = old_device_;
  }
  MetaBuild(const MetaBuild&) = delete;
  MetaBuild& operator=(const MetaBuild&) = delete;

 private:
  py::module_ device_module_;
  py::object old_device_;
  py::object mode_;
};

// bool, integer, floating point, complex: a value of one kind does not stand in for another.
int dtype_kind(py::handle tensor, py::handle torch_bool) {
  if (truthy(tensor.attr("is_complex")())) return 3;
  if (truthy(tensor.attr("is_floating_point")())) return 2;
  return tensor.attr("dtype").ptr() == torch_bool.ptr() ? 0 : 1;
}

std::string shape_text(py::handle tensor) { return qpy::repr(py::list(tensor.attr("shape"))); }

struct Leftover {
  py::object module_name;
  py::object module;
  py::object attr;
  bool buffer;
};

// The tensors still on meta once every stored tensor is in place: buffers left out of the state
// dict and tensors kept as plain attributes (some networks hold their strides or anchors so).
std::vector<Leftover> meta_leftovers(py::handle module, py::handle tensor_type) {
  std::vector<Leftover> out;
  for (py::handle item : module.attr("named_modules")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::object sub = pair[1];
    py::dict buffers = sub.attr("_buffers");
    for (auto [name, value] : buffers)
      if (!value.is_none() && truthy(value.attr("is_meta"))) out.push_back({pair[0], sub, py::reinterpret_borrow<py::object>(name), true});
    py::dict attrs = sub.attr("__dict__");
    for (auto [name, value] : attrs)
      if (py::isinstance(value, tensor_type) && truthy(value.attr("is_meta")))
        out.push_back({pair[0], sub, py::reinterpret_borrow<py::object>(name), false});
  }
  return out;
}

// What load_state_dict(assign=True) does with weights whose names and shapes are already held
// against the network: each tensor takes its parameter's or buffer's place (a parameter keeps
// whether it wants gradients). Done here directly, as torch's walk costs more than the rest of a
// YOLO head's build; but only where that walk would do nothing else: no module reads its state in
// its own way (batch norm's own reader adds only a counter that files of old torch versions lack,
// and the names above are exactly the network's) and none has load hooks. False, with nothing
// changed, where the network needs torch's walk.
bool assign_in_place(py::handle module, py::dict loaded, py::module_& torch) {
  py::object nn = torch.attr("nn");
  py::object plain_reader = nn.attr("Module").attr("_load_from_state_dict");
  py::object norm_reader = nn.attr("modules").attr("batchnorm").attr("_NormBase").attr("_load_from_state_dict");
  if (!py::type::of(module).attr("load_state_dict").is(nn.attr("Module").attr("load_state_dict"))) return false;
  py::dict modules;
  std::unordered_set<PyObject*> plain_types;
  for (py::handle item : module.attr("named_modules")("remove_duplicate"_a = false)) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::object sub = pair[1];
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(sub.ptr()));
    if (!plain_types.count(type)) {
      py::object reader = py::type::of(sub).attr("_load_from_state_dict");
      if (!reader.is(plain_reader) && !reader.is(norm_reader)) return false;
      plain_types.insert(type);
    }
    if (py::len(sub.attr("_load_state_dict_pre_hooks")) || py::len(sub.attr("_load_state_dict_post_hooks"))) return false;
    modules[pair[0]] = sub;
  }
  struct Slot {
    py::object sub, attr, value;
    bool parameter;
  };
  std::vector<Slot> slots;
  for (auto [key, value] : loaded) {
    const std::string name = py::str(key);
    const auto dot = name.rfind('.');
    py::str prefix(dot == std::string::npos ? std::string() : name.substr(0, dot));
    py::str attr(dot == std::string::npos ? name : name.substr(dot + 1));
    if (!modules.contains(prefix)) return false;
    py::object sub = modules[prefix];
    if (py::dict(sub.attr("_parameters")).contains(attr))
      slots.push_back({sub, attr, py::reinterpret_borrow<py::object>(value), true});
    else if (py::dict(sub.attr("_buffers")).contains(attr))
      slots.push_back({sub, attr, py::reinterpret_borrow<py::object>(value), false});
    else
      return false;
  }
  py::object parameter = nn.attr("Parameter");
  for (Slot& s : slots) {
    py::dict params = s.sub.attr("_parameters");
    if (s.parameter)
      params[s.attr] = parameter(s.value, "requires_grad"_a = params[s.attr].attr("requires_grad"));
    else
      py::dict(s.sub.attr("_buffers"))[s.attr] = s.value;
  }
  return true;
}

constexpr std::uint64_t kMaxPickleBytes = quorel::archive::kMaxCheckpointPickle;

// Why the archive at `p` is not laid out as torch writes a checkpoint, or nothing. torch's own
// reader answers such files with its internal assertion texts, or reads a member other than the
// one a name in the directory promises.
std::optional<std::string> layout_problem(const std::string& p) {
  namespace za = quorel::archive;
  auto quoted = [](std::string_view name) { return "'" + std::string(name) + "'"; };
  try {
    const za::ZipReader zip = za::ZipReader::open_file(p);
    const auto& entries = zip.entries();
    if (entries.empty()) return "it is an empty zip archive, not a torch checkpoint";
    const std::string& first = entries.front().name;
    const auto slash = first.find('/');
    if (slash == std::string::npos || slash == 0)
      return "its member " + quoted(first) + " is not inside a folder, as a torch checkpoint's members are";
    const std::string folder = first.substr(0, slash + 1);
    std::unordered_set<std::string_view> seen;
    for (const za::ZipEntry& e : entries) {
      if (e.name.compare(0, folder.size(), folder) != 0)
        return "its member " + quoted(e.name) + " lies outside its folder " + quoted(folder);
      if (!seen.insert(e.name).second) return "its member " + quoted(e.name) + " appears twice";
    }
    const za::ZipEntry* pickle = zip.find(folder + "data.pkl");
    if (!pickle) return "it has no member " + quoted(folder + "data.pkl") + ", so it holds no checkpoint";
    // The pickle holds names, sizes and settings; the tensors' bytes are members of their own.
    // torch's weights-only unpickler is Python code taking seconds per million values, so the
    // description is bounded like every other count a file states.
    if (pickle->size > kMaxPickleBytes)
      return "its pickle " + quoted(pickle->name) + " has " + std::to_string(pickle->size) +
             " bytes, above the limit of " + std::to_string(kMaxPickleBytes) +
             " for what a checkpoint holds beside its tensors";
    const za::ZipEntry* version = zip.find(folder + ".data/version");
    if (!version) version = zip.find(folder + "version");
    if (!version) return "it has no version record (" + quoted(folder + "version") + ")";
    bool number = version->size > 0 && version->size <= 20;
    if (number) {
      const std::vector<std::uint8_t> bytes = zip.read(*version);
      std::size_t digits = 0;
      while (digits < bytes.size() && bytes[digits] >= '0' && bytes[digits] <= '9') ++digits;
      number = digits > 0;
      for (std::size_t i = digits; i < bytes.size(); ++i) number = number && (bytes[i] == '\n' || bytes[i] == '\r');
    }
    if (!number) return "its version record " + quoted(version->name) + " is not a number";
  } catch (const za::ZipError& e) {
    if (!e.damaged) return std::string("it is not a zip archive, as torch checkpoints are");
    return std::string(e.what());
  } catch (const quorel::OsError&) {
    // Unreadable here: torch.load reports it as Python's OSError.
  }
  return std::nullopt;
}

// What made torch.load fail, in words: its weights-only unpickler explains itself over several
// paragraphs (the one that says what was found is kept), its archive reader with internal
// assertion texts and advice (the first sentence is kept).
std::string load_failure(py::error_already_set& e) {
  const std::string text = qpy::str(e.value());
  auto cut = [](std::string s) { return s.size() > 200 ? s.substr(0, 200) : s; };
  auto line_from = [&](std::size_t pos) { return cut(text.substr(pos, text.find('\n', pos) - pos)); };
  const std::string unpickler = "WeightsUnpickler error: ";
  if (auto at = text.find(unpickler); at != std::string::npos) {
    at = text.find_first_not_of(" \n", at + unpickler.size());
    const std::string why = at == std::string::npos ? std::string() : line_from(at);
    // LONG4, the opcode of a whole number over 255 bytes long: plain data, but no setting's
    // value, and torch's reader does not take it.
    if (why == "Unsupported operand 139") return "it holds a whole number over 255 bytes long, too large to be read";
    return why.empty() ? "it holds more than plain data" : "it holds more than plain data (" + why + ")";
  }
  if (text.rfind("Weights only load failed", 0) == 0) {
    // Paragraphs: the failure, advice, what was found, a pointer to the documentation.
    std::size_t pos = text.find("\n\n");
    while (pos != std::string::npos) {
      while (pos < text.size() && text[pos] == '\n') ++pos;
      const std::size_t end = text.find("\n\n", pos);
      const std::string para = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      if (!para.empty() && para.rfind("Check the documentation", 0) != 0)
        return "it holds more than plain data (" + cut(para.substr(0, para.find('\n'))) + ")";
      pos = end;
    }
    return "it holds more than plain data";
  }
  std::size_t from = 0;
  if (const auto at = text.find("[enforce fail at"); at != std::string::npos) {
    from = text.find(']', at);
    from = from == std::string::npos ? text.size() : from + 1;
    while (from < text.size() && (text[from] == ' ' || text[from] == '.')) ++from;
  } else if (text.rfind("PytorchStreamReader", 0) != 0) {
    return "torch cannot read it (" + error_summary(e) + ")";
  }
  std::string first = line_from(from);
  if (const auto stop = first.find(". "); stop != std::string::npos) first.resize(stop);
  return "torch cannot read its archive (" + first + ")";
}

}  // namespace

py::object load_plain_checkpoint(py::handle path, const std::string& what, py::object map_location) {
  const std::string head = "refusing to load " + what + " " + qpy::repr(path) + ": ";
  // A pipe or a device (a link to /dev/zero) could be read forever; a missing file raises here.
  py::object st = py::module_::import("os").attr("stat")(path);
  if (!py::module_::import("stat").attr("S_ISREG")(st.attr("st_mode")).cast<bool>())
    raise(PyExc_RuntimeError, head + "it is not a regular file");
  check_checkpoint_archive(path);
  const std::string p = fspath(path);
  std::optional<std::string> why;
  {
    py::gil_scoped_release nogil;
    why = layout_problem(p);
  }
  if (why) raise(PyExc_RuntimeError, head + *why);
  try {
    return py::module_::import("torch").attr("load")(path, "map_location"_a = map_location, "weights_only"_a = true);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e) || e.matches(PyExc_OSError)) throw;
    raise_from(e, PyExc_RuntimeError, head + load_failure(e));
  }
}

py::object build_from_weights(py::object build, py::object state_dict, py::handle path, const std::string& what,
                              py::object device, bool data_on_cpu) {
  const std::string head = "refusing to load " + what + " " + qpy::repr(path) + ": ";
  auto refuse = [&](const std::string& why) { raise(PyExc_RuntimeError, head + why); };
  GcPaused no_gc;

  py::module_ torch = py::module_::import("torch");
  py::object tensor_type = torch.attr("Tensor");
  py::object torch_bool = torch.attr("bool");
  py::object module;
  {
    MetaBuild meta(torch, data_on_cpu);
    try {
      module = build();
    } catch (py::error_already_set& e) {
      // A described network the libraries cannot make is refused in words (a refusal of the
      // builder's own passes as it is).
      if (!is_ordinary(e) || qpy::str(e.value()).rfind("refusing to load", 0) == 0) throw;
      raise_from(e, PyExc_RuntimeError, head + "the network it describes cannot be built (" + error_summary(e) + ")");
    }
  }
  if (!py::isinstance(module, torch.attr("nn").attr("Module")))
    raise(PyExc_TypeError, "build_from_weights: the builder returned " + qpy::repr(py::type::of(module)) +
                               ", not a torch.nn.Module");

  const bool mapping = PyDict_Check(state_dict.ptr()) ||
                       py::isinstance(state_dict, py::module_::import("collections.abc").attr("Mapping"));
  if (!mapping) refuse("its weights are " + qpy::str(py::type::of(state_dict).attr("__name__")) +
                       ", not a mapping of tensor names to tensors");

  py::dict expected = py::dict(module.attr("state_dict")());
  py::object loaded = py::module_::import("collections").attr("OrderedDict")();
  for (auto [key, want] : expected) {
    const std::string name = qpy::repr(key);
    const int has = PySequence_Contains(state_dict.ptr(), key.ptr());
    if (has < 0) throw py::error_already_set();
    if (has == 0) refuse("its weights lack the tensor " + name + " that the network it describes has");
    py::object value = state_dict[key];
    if (!py::isinstance(value, tensor_type)) refuse("its weights hold a " + qpy::str(py::type::of(value).attr("__name__")) +
                                                    " under " + name + ", not a tensor");
    if (value.attr("layout").ptr() != torch.attr("strided").ptr() || truthy(value.attr("is_quantized")))
      refuse("the tensor " + name + " is not a plain dense tensor");
    if (!py::tuple(value.attr("shape")).equal(py::tuple(want.attr("shape"))))
      refuse("the tensor " + name + " has shape " + shape_text(value) + " where the network it describes has " +
             shape_text(want));
    if (dtype_kind(value, torch_bool) != dtype_kind(want, torch_bool))
      refuse("the tensor " + name + " holds " + qpy::str(value.attr("dtype")) + " values where the network's holds " +
             qpy::str(want.attr("dtype")));
    // A stride of 0 lets a tiny storage pass for a tensor of any shape.
    const long long values = value.attr("numel")().cast<long long>();
    const long long bytes = value.attr("untyped_storage")().attr("nbytes")().cast<long long>();
    if (values > 0 && bytes / value.attr("element_size")().cast<long long>() < values)
      refuse("the tensor " + name + " stores fewer values than its shape " + shape_text(value) + " holds");
    // A copying load would cast to the network's dtype; assigning keeps that.
    if (value.attr("dtype").ptr() != want.attr("dtype").ptr()) value = value.attr("to")(want.attr("dtype"));
    loaded[key] = value;
  }
  if (py::len(state_dict) != py::len(expected)) {
    for (py::handle key : state_dict)
      if (!expected.contains(key)) refuse("its weights hold the tensor " + qpy::repr(key) + ", which the network it describes has not");
  }
  if (!assign_in_place(module, loaded, torch)) {
    py::object metadata = py::getattr(state_dict, "_metadata", py::none());
    if (!metadata.is_none()) loaded.attr("_metadata") = metadata;
    module.attr("load_state_dict")(loaded, "strict"_a = true, "assign"_a = true);
  }
  loaded = py::none();

  std::vector<Leftover> left;
  {
    // A tensor with no elements holds no values to compute: an empty one on the CPU is exactly
    // it (Ultralytics' heads keep their anchors so until the first forward pass). Only tensors
    // with values need the second build.
    for (Leftover& l : meta_leftovers(module, tensor_type)) {
      py::object sub = l.module;
      py::object value = l.buffer ? py::object(sub.attr("_buffers")[l.attr]) : py::getattr(sub, l.attr);
      if (value.attr("numel")().cast<long long>() != 0) {
        left.push_back(std::move(l));
        continue;
      }
      py::object real = torch.attr("empty")(value.attr("shape"), "dtype"_a = value.attr("dtype"));
      if (l.buffer) sub.attr("_buffers")[l.attr] = real;
      else sub.attr("__dict__")[l.attr] = real;
    }
  }
  if (!left.empty()) {
    // No file stores these; a build on the CPU computes them, and its size is now known to be
    // that of the stored weights.
    py::object twin = build();
    py::dict twin_modules = py::dict(twin.attr("named_modules")());
    for (const Leftover& l : left) {
      py::object real = py::getattr(twin_modules[l.module_name], l.attr);
      py::object sub = l.module;
      if (l.buffer) sub.attr("_buffers")[l.attr] = real;
      else sub.attr("__dict__")[l.attr] = real;
    }
  }
  if (!device.is_none()) module = module.attr("to")(device);
  return module;
}

}  // namespace qpy
