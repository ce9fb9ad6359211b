// quorel_engine.warm_start, class-aware weight transfer: initialises a freshly built model from
// a base model's state dict when the two were trained for class lists that may differ in length,
// order and content. Class outputs move row by row by class name; every tensor that does not
// depend on the class count must match the base exactly, or Incompatible is raised before the
// model is touched.
//
// The transfer knows nothing of the architecture: it finds the class-dependent tensors by
// building the architecture at two probe class counts and comparing state-dict shapes. All tensor
// work is done by torch; only references move through here, so no second copy of the model is
// made (class-output tensors, a few rows each, are the only clones).
#include <cstdint>
#include <string>
#include <vector>

#include "pycommon/pycommon.hpp"
#include "quorel_engine/warm_start/warm_start.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

using ws::imp;
using ws::truthy;

// Both above 100: some YOLO heads size a hidden layer by min(nc, 100), which would otherwise
// differ between the probes too.
constexpr int kProbeA = 200;
constexpr int kProbeB = 201;

py::tuple plain_tuple(py::handle shape) {
  PyObject* t = PySequence_Tuple(shape.ptr());
  if (t == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::tuple>(t);
}

std::vector<std::int64_t> dims(py::handle shape) {
  std::vector<std::int64_t> out;
  for (py::handle d : shape) out.push_back(d.cast<std::int64_t>());
  return out;
}

py::dict shapes(py::object module) {
  py::dict out;
  py::object sd = module.attr("state_dict")();
  for (py::handle item : sd.attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    out[kv[0]] = plain_tuple(kv[1].attr("shape"));
  }
  return out;
}

// The shape map of a model built for `n` classes; the model itself is dropped at once.
py::dict probe(py::dict g, py::object build, int n) {
  py::object model = build(n);
  py::dict s = g["_shapes"](model);
  model = py::none();
  return s;
}

py::tuple class_axes(py::dict g, py::object build) {
  py::dict a = probe(g, build, kProbeA);
  py::dict b = probe(g, build, kProbeB);
  py::dict axes;
  py::set other;
  for (auto [key, sa] : a) {
    if (!b.contains(key)) continue;
    py::object sb = b[key];
    if (sa.equal(sb)) continue;
    const std::vector<std::int64_t> s = dims(sa), t = dims(sb);
    std::vector<size_t> diff;
    if (s.size() == t.size())
      for (size_t i = 0; i < s.size(); ++i)
        if (s[i] != t[i]) diff.push_back(i);
    if (diff.size() == 1 && s[diff[0]] == kProbeA && t[diff[0]] == kProbeB)
      axes[key] = py::int_(diff[0]);
    else
      other.add(key);
  }
  return py::make_tuple(axes, other);
}

struct Entry {
  py::object key;
  py::object fresh;
  py::tuple shape;
  py::object old;  // the base tensor of the same key, or None
};

py::dict transfer(py::dict g, py::object new_model, py::object old_state, py::object old_classes,
                  py::object new_classes, py::object build) {
  py::object new_sd = new_model.attr("state_dict")();
  std::vector<Entry> entries;
  for (py::handle item : new_sd.attr("items")()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    py::object old = old_state.contains(kv[0]) ? py::object(old_state[kv[0]]) : py::object(py::none());
    entries.push_back({kv[0], kv[1], plain_tuple(kv[1].attr("shape")), old});
  }

  py::tuple found = g["_class_axes"](build);
  py::dict axes = found[0];
  py::object other = found[1];
  py::list old_list(old_classes), new_list(new_classes);
  const bool same_classes = old_list.equal(new_list);

  py::set dependent;
  for (auto [key, _] : axes) dependent.add(key);
  for (py::handle key : other) dependent.add(key);
  if (old_list.size() != new_list.size()) {
    // Tensors that differ between a skeleton of the base's class count and the new model also
    // follow the class count (a hidden layer sized by it, say).
    py::dict skeleton = probe(g, build, static_cast<int>(old_list.size()));
    py::dict fresh_shapes;
    for (const Entry& e : entries) fresh_shapes[e.key] = e.shape;
    for (auto [key, s] : skeleton)
      if (fresh_shapes.contains(key) && !py::object(fresh_shapes[key]).equal(s)) dependent.add(key);
  }

  // Architecture check, before anything is changed.
  std::vector<py::object> mismatched;
  for (const Entry& e : entries) {
    if (dependent.contains(e.key)) continue;
    if (e.old.is_none() || !plain_tuple(e.old.attr("shape")).equal(e.shape)) mismatched.push_back(e.key);
  }
  if (!mismatched.empty()) {
    ws::raise_incompatible(
        g, "its architecture differs from this run's (" + std::to_string(mismatched.size()) + " of " +
        std::to_string(entries.size()) + " weight tensors don't match, e.g. " + qpy::repr(mismatched.front()) + ")");
  }

  // Base rows by name (a repeated name keeps its last position), paired with the new positions.
  py::dict old_index;
  for (size_t i = 0; i < old_list.size(); ++i) old_index[old_list[i]] = py::int_(i);
  py::list new_pos, old_pos;
  for (size_t j = 0; j < new_list.size(); ++j) {
    py::object name = new_list[j];
    if (old_index.contains(name)) {
      new_pos.append(py::int_(j));
      old_pos.append(old_index[name]);
    }
  }
  py::module_ torch = imp("torch");
  const bool any_pairs = new_pos.size() > 0;
  py::object long_dtype = torch.attr("long");

  py::object merged = imp("collections").attr("OrderedDict")();
  long transferred = 0, remapped = 0, reset = 0, class_reset = 0;
  const auto n_old = static_cast<std::int64_t>(old_list.size());
  for (const Entry& e : entries) {
    const py::object& old = e.old;
    py::object ax = axes.contains(e.key) ? py::object(axes[e.key]) : py::object(py::none());
    if (!ax.is_none() && !old.is_none()) {
      const auto axis = ax.cast<size_t>();
      const std::vector<std::int64_t> fresh_dims = dims(e.shape), old_dims = dims(old.attr("shape"));
      bool fits = old_dims.size() == fresh_dims.size() && axis < old_dims.size() && old_dims[axis] == n_old;
      for (size_t i = 0; fits && i < old_dims.size(); ++i)
        if (i != axis && old_dims[i] != fresh_dims[i]) fits = false;
      if (fits) {
        py::object t = e.fresh.attr("detach")().attr("clone")();
        if (any_pairs) {
          py::object device = t.attr("device");
          py::object src = old.attr("detach")().attr("to")("device"_a = device, "dtype"_a = t.attr("dtype"));
          py::object rows_new = torch.attr("tensor")(new_pos, "dtype"_a = long_dtype, "device"_a = device);
          py::object rows_old = torch.attr("tensor")(old_pos, "dtype"_a = long_dtype, "device"_a = device);
          t.attr("index_copy_")(ax, rows_new, src.attr("index_select")(ax, rows_old));
        }
        merged[e.key] = t;
        ++remapped;
        continue;
      }
    } else if (ax.is_none() && !old.is_none() && plain_tuple(old.attr("shape")).equal(e.shape) &&
               (same_classes || !other.contains(e.key))) {
      merged[e.key] = old.attr("detach")().attr("to")(e.fresh.attr("dtype"));
      ++transferred;
      continue;
    }
    merged[e.key] = e.fresh;
    ++reset;
    if (!ax.is_none()) ++class_reset;
  }
  new_model.attr("load_state_dict")(merged, "strict"_a = true);

  py::dict counts;
  counts["transferred"] = transferred;
  counts["class_remapped"] = remapped;
  counts["reset"] = reset;
  counts["class_reset"] = class_reset;
  return counts;
}

void register_warm_start_transfer(py::module_& m) {
  py::dict g = m.attr("__dict__");
  m.def("_shapes", &shapes, "module"_a);
  m.def("_class_axes", [g](py::object build) { return class_axes(g, build); }, "build"_a);
  m.def("transfer",
        [g](py::object new_model, py::object old_state, py::object old_classes, py::object new_classes,
            py::object build) { return transfer(g, new_model, old_state, old_classes, new_classes, build); },
        "new_model"_a, "old_state"_a, "old_classes"_a, "new_classes"_a, "build"_a);
}

}  // namespace

QUOREL_SUBMODULE_PART("quorel_engine", "warm_start", register_warm_start_transfer);
