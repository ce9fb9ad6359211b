// quorel_infer.draw: the label colour map and the drawing of one image's detections. The
// detection records are read here, in the order of the drawing passes; the pixels are painted by
// the core on a fresh copy of the caller's array with the GIL released.
#include <pybind11/numpy.h>

#include "core/draw/draw.hpp"
#include "detection_keys.hpp"
#include "pycommon/ndarray.hpp"
#include "pycommon/pycommon.hpp"

namespace py = pybind11;
using namespace py::literals;
namespace qd = quorel::draw;

namespace {

// Importing by name at the moment of use gives the live module, so a palette or drawing constant
// reassigned from Python is what the next drawing reads.
py::module_ this_module() { return py::module_::import("quorel_infer.draw"); }

// ---- reading detection records ----------------------------------------------------------

using quorel_infer_detail::item;
using quorel_infer_detail::keys;
using Keys = quorel_infer_detail::DetectionKeys;

// Compares the record's type with a plain ASCII word. A record without a type raises KeyError,
// while a type that is not text matches no word, so read_scene passes over it without complaint.
bool type_is(py::handle det, const char* word) {
  py::object t = item(det, keys().type);
  if (!PyUnicode_Check(t.ptr())) return false;
  return PyUnicode_CompareWithASCIIString(t.ptr(), word) == 0;
}

// PyFloat_AsDouble reports failure by returning -1.0, which is also a legal value, so the pending
// Python error decides: a score of -1.0 passes, a word raises TypeError.
double number(py::handle v) {
  const double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

// Any object is accepted through str(), so an integer label 3 is drawn as "3".
std::string text(py::handle v) {
  py::object s = py::reinterpret_steal<py::object>(PyObject_Str(v.ptr()));
  if (!s) throw py::error_already_set();
  // With surrogateescape, the code points that stand for undecodable bytes turn back into those
  // bytes, where strict encoding would raise. The size is taken from the bytes object, so a NUL
  // inside the text does not cut it short.
  py::object b = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogateescape"));
  if (!b) throw py::error_already_set();
  return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

// A sequence of (x, y) pairs, each taken apart exactly into two values.
template <typename F>
void for_each_pair(py::handle points, F&& f) {
  // The result is the list or tuple itself, or a new list made from another iterable. The items
  // read below are borrowed from it, so seq has to outlive the loop.
  py::object seq = py::reinterpret_steal<py::object>(PySequence_Fast(points.ptr(), "points must be a sequence"));
  if (!seq) throw py::error_already_set();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  for (Py_ssize_t k = 0; k < n; ++k) {
    py::handle p = PySequence_Fast_GET_ITEM(seq.ptr(), k);
    py::object pair = py::reinterpret_steal<py::object>(PySequence_Fast(p.ptr(), "cannot unpack a point"));
    if (!pair) throw py::error_already_set();
    const Py_ssize_t m = PySequence_Fast_GET_SIZE(pair.ptr());
    // The wording follows Python's own tuple unpacking: one value gives "expected 2, got 1", and
    // three values are refused too, not cut to two.
    if (m != 2)
      qpy::raise(PyExc_ValueError, m < 2 ? "not enough values to unpack (expected 2, got " + std::to_string(m) + ")"
                                         : "too many values to unpack (expected 2)");
    f(number(PySequence_Fast_GET_ITEM(pair.ptr(), 0)), number(PySequence_Fast_GET_ITEM(pair.ptr(), 1)));
  }
}

py::object point_list(py::handle points) {
  // Arrays of points are read through their list form (the pairs as Python numbers).
  if (py::isinstance<py::array>(points)) return points.attr("tolist")();
  return py::reinterpret_borrow<py::object>(points);
}

// Finds the label's colour in a dict or in another container that supports membership and
// subscripting. A label that is not there gives light grey (200, 200, 200), whereas an unhashable
// label looked up in a dict raises.
qd::Color color_of(py::handle color_map, py::handle label) {
  PyObject* c = nullptr;
  py::object holder;
  if (PyDict_Check(color_map.ptr())) {
    // This lookup does not go through __missing__, so a defaultdict gains no entry from being
    // drawn with, and a missing label ends in the grey below.
    c = PyDict_GetItemWithError(color_map.ptr(), label.ptr());
    if (!c && PyErr_Occurred()) throw py::error_already_set();
  } else if (PySequence_Contains(color_map.ptr(), label.ptr()) == 1) {
    // A subscript returns a new reference and c is a bare pointer, so holder keeps the colour
    // alive until it has been read.
    holder = py::reinterpret_borrow<py::object>(color_map)[label];
    c = holder.ptr();
  } else if (PyErr_Occurred()) {
    throw py::error_already_set();
  }
  if (!c) return qd::Color(200, 200, 200);
  py::object seq = py::reinterpret_steal<py::object>(PySequence_Fast(c, "a colour must be a sequence of numbers"));
  if (!seq) throw py::error_already_set();
  qd::Color out(0, 0, 0, 0);
  // Four components at most are taken and those not given stay 0: (10, 20, 30) becomes (10, 20,
  // 30, 0), and a fifth value is ignored.
  const Py_ssize_t n = std::min<Py_ssize_t>(PySequence_Fast_GET_SIZE(seq.ptr()), 4);
  for (Py_ssize_t k = 0; k < n; ++k) out[static_cast<int>(k)] = number(PySequence_Fast_GET_ITEM(seq.ptr(), k));
  return out;
}

// ---- module functions ---------------------------------------------------------------------

py::dict color_map_for(py::handle labels) {
  py::list palette = this_module().attr("_PALETTE");
  const size_t n = palette.size();
  py::dict out;
  size_t next = 0;
  for (py::handle label : py::iter(labels)) {
    // A repeated label does not advance next, so a, b, a, c take palette entries 0, 1 and 2. An
    // unhashable label gives -1 here and is raised by the check that follows.
    if (PyDict_Contains(out.ptr(), label.ptr()) == 1) continue;
    if (PyErr_Occurred()) throw py::error_already_set();
    // The index wraps round: with a palette of ten colours, the eleventh distinct label gets the
    // first colour again.
    out[label] = palette[next % n];
    ++next;
  }
  return out;
}

// The drawing settings of `m` (a module or any object with the attributes); the DRAW_ switches
// are optional and on when absent.
qd::Style read_style(py::handle m) {
  // The six numeric settings have no fallback, so a settings object that lacks one raises
  // AttributeError before anything is drawn.
  qd::Style s;
  s.mask_alpha = number(m.attr("MASK_ALPHA"));
  s.box_thickness = m.attr("BOX_THICKNESS").cast<int>();
  s.kp_radius = m.attr("KP_RADIUS").cast<int>();
  s.poly_thickness = m.attr("POLY_THICKNESS").cast<int>();
  s.font_scale = number(m.attr("FONT_SCALE"));
  s.label_thickness = m.attr("LABEL_THICKNESS").cast<int>();
  auto flag = [&](const char* name) {
    py::object v = py::getattr(m, name, py::bool_(true));
    // Any Python value can serve as a switch, with 0 or None turning it off. A result of -1 means
    // that the truth test itself raised.
    const int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
  };
  s.draw_masks = flag("DRAW_MASKS");
  s.draw_boxes = flag("DRAW_BOXES");
  s.draw_polylines = flag("DRAW_POLYLINES");
  s.draw_keypoints = flag("DRAW_KEYPOINTS");
  s.draw_tags = flag("DRAW_TAGS");
  return s;
}

qd::Style read_style() { return read_style(this_module()); }

// Walks the list five times, once for each kind of record, so the scene is filled in pass order
// and not in list order. Errors follow the same order: a faulty polygon at the end of the list is
// reported before a faulty tag at its start. Records of another type are left out. What goes into
// the scene is converted to C++ values, which is why rendering can do without the GIL.
qd::Scene read_scene(py::handle preds, py::handle color_map) {
  const Keys& K = keys();
  py::object seq = py::reinterpret_steal<py::object>(PySequence_Fast(preds.ptr(), "all_preds must be a list"));
  if (!seq) throw py::error_already_set();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  auto at = [&](Py_ssize_t k) { return py::handle(PySequence_Fast_GET_ITEM(seq.ptr(), k)); };
  qd::Scene sc;
  for (Py_ssize_t k = 0; k < n; ++k) {
    py::handle d = at(k);
    if (!type_is(d, "polygon")) continue;
    qd::Polygon p;
    for_each_pair(point_list(item(d, K.points)), [&](double x, double y) {
      p.points.emplace_back(qd::to_coord(x), qd::to_coord(y));
      // The sums take the values as given, before the conversion to whole coordinates, so
      // fractions count: x values 0.6 and 0.6 add up to 1.2.
      p.sum_x += x;
      p.sum_y += y;
    });
    py::object label = item(d, K.label);
    p.color = color_of(color_map, label);
    // An outline without points needs no score, but its label must still be there because the
    // colour is looked up above.
    if (!p.points.empty()) {
      p.label = text(label);
      p.score = number(item(d, K.score));
    }
    sc.polygons.push_back(std::move(p));
  }
  for (Py_ssize_t k = 0; k < n; ++k) {
    py::handle d = at(k);
    if (!type_is(d, "bbox")) continue;
    // The sequence holds its own reference, so the temporary returned by item may go at the end of
    // this statement.
    py::object box = py::reinterpret_steal<py::object>(PySequence_Fast(item(d, K.box).ptr(), "box must be a sequence"));
    if (!box) throw py::error_already_set();
    if (PySequence_Fast_GET_SIZE(box.ptr()) != 4)
      qpy::raise(PyExc_ValueError, "box must hold exactly four values");
    int v[4];
    for (int j = 0; j < 4; ++j) v[j] = qd::to_coord(number(PySequence_Fast_GET_ITEM(box.ptr(), j)));
    py::object label = item(d, K.label);
    sc.boxes.push_back({v[0], v[1], v[2], v[3], color_of(color_map, label), text(label), number(item(d, K.score))});
  }
  for (Py_ssize_t k = 0; k < n; ++k) {
    py::handle d = at(k);
    if (!type_is(d, "polyline")) continue;
    qd::Polyline l;
    for_each_pair(point_list(item(d, K.points)),
                  [&](double x, double y) { l.points.emplace_back(qd::to_coord(x), qd::to_coord(y)); });
    py::object label = item(d, K.label);
    l.color = color_of(color_map, label);
    if (!l.points.empty()) {
      l.label = text(label);
      l.score = number(item(d, K.score));
    }
    sc.polylines.push_back(std::move(l));
  }
  for (Py_ssize_t k = 0; k < n; ++k) {
    py::handle d = at(k);
    if (!type_is(d, "keypoint")) continue;
    // A keypoint takes only a colour from its label; its score is not read and may be missing.
    const int x = qd::to_coord(number(item(d, K.x)));
    const int y = qd::to_coord(number(item(d, K.y)));
    sc.keypoints.push_back({x, y, color_of(color_map, item(d, K.label))});
  }
  for (Py_ssize_t k = 0; k < n; ++k) {
    py::handle d = at(k);
    if (!type_is(d, "tag")) continue;
    py::object label = item(d, K.label);
    sc.tags.push_back({color_of(color_map, label), text(label), number(item(d, K.score))});
  }
  return sc;
}

py::array render_copy(py::object image, py::object all_preds, py::object color_map, const qd::Style& style) {
  if (!py::isinstance<py::array>(image)) qpy::raise(PyExc_TypeError, "image must be a numpy array");
  // The records are read before the pixels are copied, so a malformed record raises without the
  // cost of a full image copy.
  qd::Scene scene = read_scene(all_preds, color_map);
  // The one copy of the caller's pixels; the overlay copies only the region the fills touch.
  py::array out = py::module_::import("numpy").attr("array")(image, "order"_a = "C", "copy"_a = true);
  // Painting goes into view.mat while out is what the caller receives, so the view has to share
  // the memory of out.
  qpy::ArrayView view = qpy::mat_view(out, true);
  // The GIL release lives inside the try block, so unwinding takes the GIL back before the handler
  // raises a Python error.
  try {
    py::gil_scoped_release nogil;
    qd::render(view.mat, scene, style);
  } catch (const cv::Exception& e) {
    qpy::raise_cv_error(e);
  }
  return out;
}

// Without a colour map, one is built from the labels of this image alone, in list order, so the
// same label can get different colours in two images. Pass a common map to keep them equal. The
// records are walked here and again by read_scene, so all_preds must allow a second walk.
py::array annotate(py::object image, py::object all_preds, py::object color_map) {
  if (color_map.is_none()) {
    py::list labels;
    for (py::handle d : all_preds) labels.append(item(d, keys().label));
    color_map = this_module().attr("color_map_for")(labels);
  }
  return render_copy(image, all_preds, color_map, read_style());
}

// Drawing with another tool's settings (its drawing constants and DRAW_ switches).
py::array draw_with(py::object image, py::object all_preds, py::object color_map, py::object settings) {
  return render_copy(image, all_preds, color_map, read_style(settings));
}

// Paints one label straight into the caller's array, with no copy made and the GIL held
// throughout.
void draw_label(py::object img, py::object label, py::object score, py::object x, py::object y, py::object color,
                py::object settings) {
  qpy::ArrayView view = qpy::mat_view(img, true);
  // The colour goes through a map with one entry so that color_of converts it by the same rules as
  // the colours of detections.
  py::dict cm;
  cm["c"] = color;
  qd::draw_label(view.mat, text(label), number(score), qd::to_coord(number(x)), qd::to_coord(number(y)),
                 color_of(cm, py::str("c")), settings.is_none() ? read_style() : read_style(settings));
}

// The attribute names set here must match those that read_style asks for. The DRAW_ switches are
// not set, so they count as on until someone assigns them.
void register_draw(py::module_& m) {
  py::list palette;
  for (const auto& c : qd::palette()) palette.append(py::make_tuple(c[0], c[1], c[2]));
  m.attr("_PALETTE") = palette;
  m.attr("MASK_ALPHA") = 0.4;
  m.attr("BOX_THICKNESS") = 2;
  m.attr("KP_RADIUS") = 5;
  m.attr("POLY_THICKNESS") = 2;
  m.attr("FONT_SCALE") = 0.5;
  m.attr("LABEL_THICKNESS") = 1;
  m.def("color_map_for", &color_map_for, "labels"_a,
        "Map each distinct label, in order of first appearance, to a palette colour (B, G, R).");
  m.def("annotate", &annotate, "image"_a, "all_preds"_a, "color_map"_a = py::none(),
        "Return a copy of a BGR image with its detections drawn.");
  // Unlike annotate, this entry point builds no colour map from the labels, so the caller has to
  // bring one.
  m.def("_draw_with", &draw_with, "image"_a, "all_preds"_a, "color_map"_a, "settings"_a);
  m.def("_draw_label", &draw_label, "img"_a, "label"_a, "score"_a, "x"_a, "y"_a, "color"_a,
        "settings"_a = py::none());
}

}  // namespace

QUOREL_SUBMODULE("quorel_infer", "draw", register_draw, nullptr);
