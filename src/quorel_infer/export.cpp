// quorel_infer.export: the CVAT XML document and the COCO dictionary of one prediction run.
// The detection records are read once into plain structs; the documents are written by the
// core (with the GIL released), and the COCO dictionary is built from the same emitted layout
// as its JSON text, so the two cannot disagree.
#include <climits>
#include <unordered_map>

#include "core/export/export.hpp"
#include "detection_keys.hpp"
#include "pycommon/pycommon.hpp"

namespace py = pybind11;
using namespace py::literals;
namespace qe = quorel::exporter;
using qe::Num;

namespace {

using quorel_infer_detail::item;
using quorel_infer_detail::keys;
using quorel_infer_detail::interned;
using Keys = quorel_infer_detail::DetectionKeys;

// UTF-8 of a text; lone surrogates (file names of undecodable bytes) kept as themselves.
std::string utf8(PyObject* v) {
  // When v is not text it is pointed at the str() result, and s keeps that result alive until the
  // bytes are copied out.
  py::object s;
  if (!PyUnicode_Check(v)) {
    s = py::reinterpret_steal<py::object>(PyObject_Str(v));
    if (!s) throw py::error_already_set();
    v = s.ptr();
  }
  Py_ssize_t n = 0;
  // The buffer belongs to the string object, hence the copy below. A null result is what a lone
  // surrogate gives; that error is cleared and the slower encoding tried.
  const char* p = PyUnicode_AsUTF8AndSize(v, &n);
  if (p) return std::string(p, static_cast<size_t>(n));
  PyErr_Clear();
  // With surrogatepass, U+DC80 is written as the three bytes ED B2 80. from_utf8 uses the same
  // handler, so such a name survives the way through the core and back.
  py::object b = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(v, "utf-8", "surrogatepass"));
  if (!b) throw py::error_already_set();
  return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

// The inverse of utf8. Both must keep the same error handler, or a name with a lone surrogate
// could be encoded here and then fail to decode.
py::object from_utf8(std::string_view s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// Keeps the kind of a number, so 3 stays an integer and 3.0 a real in the documents. None is
// accepted just where allow_none is set, as for an image's width and height; elsewhere it falls
// through to the float conversion and raises TypeError.
Num num(PyObject* v, bool allow_none = false) {
  if (allow_none && v == Py_None) return Num::null();
  if (PyFloat_Check(v)) return Num::real(PyFloat_AS_DOUBLE(v));
  // The index test also admits integer objects that are not Python ints, such as NumPy's, which
  // would otherwise end up as reals. A bool is an int in Python and becomes 0 or 1.
  if (PyLong_Check(v) || PyIndex_Check(v)) {
    int overflow = 0;
    py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(v));
    if (!idx) throw py::error_already_set();
    const long long i = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    // An integer of -1 is legal, so an error is assumed only when Python has one pending. Overflow
    // leaves no error and is told apart by its own flag.
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (!overflow) return Num::integer(i);
    // An integer outside 64 bits is kept as a double: 2**63 becomes about 9.22e18. One too large
    // even for a double raises OverflowError.
    const double d = PyLong_AsDouble(idx.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return Num::real(d);
  }
  const double d = PyFloat_AsDouble(v);
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return Num::real(d);
}

// Gives back a list or tuple, which the unchecked PySequence_Fast macros of the callers rely on.
// An exact list or tuple is returned itself, uncopied; another iterable is gathered into a new
// list, and a value that cannot be iterated raises TypeError with the text in what.
py::object fast_seq(PyObject* v, const char* what) {
  if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) return py::reinterpret_borrow<py::object>(v);
  py::object src = py::reinterpret_borrow<py::object>(v);
  // Arrays are read through their list form, which keeps their numbers' kinds.
  if (PyObject_HasAttrString(v, "tolist") && PyObject_HasAttrString(v, "ndim")) src = src.attr("tolist")();
  PyObject* s = PySequence_Fast(src.ptr(), what);
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

// Takes the first two values of a point and ignores the rest, so (1, 2, 0.9) is read as (1, 2).
// The drawing side is stricter and wants exactly two.
std::vector<qe::PointN> read_points(PyObject* v) {
  py::object seq = fast_seq(v, "points must be a sequence");
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  std::vector<qe::PointN> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t k = 0; k < n; ++k) {
    PyObject* p = PySequence_Fast_GET_ITEM(seq.ptr(), k);
    // Plain tuples, the form in which the YOLO polygon head delivers its points, are read
    // directly, without a temporary object for each point.
    if (PyTuple_CheckExact(p) && PyTuple_GET_SIZE(p) >= 2) {
      out.push_back({num(PyTuple_GET_ITEM(p, 0)), num(PyTuple_GET_ITEM(p, 1))});
      continue;
    }
    py::object pair = fast_seq(p, "a point must be a sequence of numbers");
    if (PySequence_Fast_GET_SIZE(pair.ptr()) < 2) qpy::raise(PyExc_IndexError, "a point needs an x and a y value");
    out.push_back({num(PySequence_Fast_GET_ITEM(pair.ptr(), 0)), num(PySequence_Fast_GET_ITEM(pair.ptr(), 1))});
  }
  return out;
}

// Type, label and score are required of every record, even one of an unknown type. Geometry is
// read just for the type that uses it, so a bbox record may lack points.
qe::Det read_det(PyObject* d) {
  const Keys& K = keys();
  qe::Det out;
  py::object type = item(d, K.type);
  py::object label = item(d, K.label);
  py::object score = item(d, K.score);
  out.type_text = utf8(type.ptr());
  // A type that is not text counts as Other, even if its str() happens to spell a known word.
  out.type = PyUnicode_Check(type.ptr()) ? qe::det_type(out.type_text) : qe::DetType::Other;
  out.label = utf8(label.ptr());
  out.score = num(score.ptr());
  switch (out.type) {
    case qe::DetType::BBox: {
      py::object box = fast_seq(item(d, K.box).ptr(), "box must be a sequence");
      if (PySequence_Fast_GET_SIZE(box.ptr()) != 4) qpy::raise(PyExc_ValueError, "box must hold exactly four values");
      for (int j = 0; j < 4; ++j) out.box[static_cast<size_t>(j)] = num(PySequence_Fast_GET_ITEM(box.ptr(), j));
      break;
    }
    case qe::DetType::Polygon:
    case qe::DetType::Polyline:
      out.points = read_points(item(d, K.points).ptr());
      break;
    case qe::DetType::Keypoint:
      out.x = num(item(d, K.x).ptr());
      out.y = num(item(d, K.y).ptr());
      break;
    default:
      break;
  }
  return out;
}

// mapping.get(key, default) for dicts and other mappings alike.
py::object get(py::handle mapping, py::handle key, py::handle dflt) {
  // Dict subclasses take this path as well, and their __missing__ is not consulted: a defaultdict
  // returns dflt here and gains no entry.
  if (PyDict_Check(mapping.ptr())) {
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(dflt);
  }
  return mapping.attr("get")(key, dflt);
}

// Images come out in the order of the predictions mapping. One without metadata gets the size 0 x
// 0, while a width or height of None is passed on as a null number.
std::vector<qe::Image> read_images(py::handle all_image_preds, py::handle images_meta) {
  std::vector<qe::Image> images;
  py::object zero = py::int_(0);
  py::object items = py::list(all_image_preds.attr("items")());
  images.reserve(py::len(items));
  for (py::handle kv : items) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(kv);
    qe::Image im;
    im.name = utf8(pair[0].ptr());
    // The metadata is looked up with the original key object, not with its UTF-8 text, so both
    // mappings must use equal keys.
    py::object meta = get(images_meta, pair[0], py::dict());
    im.width = num(get(meta, keys().width, zero).ptr(), true);
    im.height = num(get(meta, keys().height, zero).ptr(), true);
    py::object dets = fast_seq(pair[1].ptr(), "detections must be a list");
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(dets.ptr());
    im.dets.reserve(static_cast<size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) im.dets.push_back(read_det(PySequence_Fast_GET_ITEM(dets.ptr(), k)));
    images.push_back(std::move(im));
  }
  return images;
}

// Order and duplicates are kept as given, and a name that is not text goes through str().
std::vector<std::string> read_names(py::handle class_names) {
  std::vector<std::string> out;
  for (py::handle n : class_names) out.push_back(utf8(n.ptr()));
  return out;
}

// Builds the interpreter's dicts and lists from the emitted COCO layout.
class PySink final : public qe::CocoSink {
 public:
  void begin_object() override { push(PyDict_New()); }
  void begin_array() override { push(PyList_New(0)); }
  // Closing is just a pop, because push has already hung the container on its parent.
  void end_object() override { stack_.pop_back(); }
  void end_array() override { stack_.pop_back(); }
  // The map is keyed by the address of k, not by its characters, so the pointer must stay valid
  // and keep its text for the life of the sink, as a string literal does. A second literal with
  // the same text costs one more entry but yields the same interned string.
  void key(const char* k) override {
    auto it = keys_.find(k);
    if (it == keys_.end()) it = keys_.emplace(k, py::reinterpret_steal<py::object>(interned(k))).first;
    pending_ = it->second.ptr();
  }
  void number(const Num& n) override {
    switch (n.kind) {
      case Num::Int: add(PyLong_FromLongLong(n.i)); break;
      // An integer held in wide form travels as decimal text, since PyLong_FromString has no size
      // limit of 64 bits.
      case Num::Wide: add(PyLong_FromString(qe::num_text(n).c_str(), nullptr, 10)); break;
      case Num::Float: add(PyFloat_FromDouble(n.d)); break;
      // add takes over a reference, so None needs one of its own first.
      default: Py_INCREF(Py_None); add(Py_None);
    }
  }
  void text(std::string_view s) override { add(from_utf8(s).release().ptr()); }
  py::object result() { return result_; }

 private:
  // Takes ownership of v and places it: as the result when nothing is open, under the pending key
  // in a dict, or at the end of a list. A null v means that creating the value failed, and the
  // Python error is raised. Dict and list take their own references, so the one in o is dropped on
  // return.
  void add(PyObject* v) {
    if (!v) throw py::error_already_set();
    py::object o = py::reinterpret_steal<py::object>(v);
    if (stack_.empty()) {
      result_ = o;
    } else if (PyDict_Check(stack_.back())) {
      if (PyDict_SetItem(stack_.back(), pending_, v) != 0) throw py::error_already_set();
    } else if (PyList_Append(stack_.back(), v) != 0) {
      throw py::error_already_set();
    }
  }
  // Attaches the container while it is still empty, then opens it. Waiting until its end would be
  // too late, as keys inside it overwrite pending_. For {"a": [1]}: the dict becomes result_, the
  // empty list is stored under a and opened, 1 is appended, and two pops finish.
  void push(PyObject* v) {
    if (!v) throw py::error_already_set();
    add(v);
    py::handle h(v);
    stack_.push_back(h.ptr());  // owned by its parent or by result_
  }
  // Borrowed pointers to the open containers, the innermost last.
  std::vector<PyObject*> stack_;
  std::unordered_map<const char*, py::object> keys_;
  PyObject* pending_ = nullptr;
  py::object result_;
};

// ---- module functions ---------------------------------------------------------------------

std::string cvat_text(py::handle preds, py::handle meta, bool pretty, py::handle class_names) {
  std::vector<qe::Image> images = read_images(preds, meta);
  std::vector<std::string> names = class_names.is_none() ? std::vector<std::string>{} : read_names(class_names);
  // From here on just the C++ copies in images and names are used, so other Python threads may run
  // while the document is written.
  py::gil_scoped_release nogil;
  return qe::cvat_xml(images, pretty, names);
}

py::str to_cvat(py::object preds, py::object meta, py::object class_names) {
  const std::string xml = cvat_text(preds, meta, true, class_names);
  return py::reinterpret_steal<py::str>(from_utf8(xml).release());
}

// The tree is parsed from the text of the same writer that serves to_cvat, asked for without
// pretty printing, so there is no second description of the format to maintain.
py::object build_cvat_tree(py::object preds, py::object meta, py::object class_names) {
  const std::string xml = cvat_text(preds, meta, false, class_names);
  return py::module_::import("xml.etree.ElementTree").attr("fromstring")(py::bytes(xml));
}

// class_names must be iterable here; None, which the CVAT functions accept, raises TypeError.
py::object to_coco(py::object preds, py::object meta, py::object class_names) {
  std::vector<qe::Image> images = read_images(preds, meta);
  qpy::GcPaused pause;  // many containers, no cycles: no collection pass walks the growing document
  PySink sink;
  qe::emit_coco(images, read_names(class_names), sink);
  return sink.result();
}

// The dictionary and its JSON text (UTF-8 bytes), from one reading of the records.
py::tuple coco_document(py::object preds, py::object meta, py::object class_names, bool extend_categories) {
  std::vector<qe::Image> images = read_images(preds, meta);
  std::vector<std::string> names = read_names(class_names);
  qpy::GcPaused pause;  // many containers, no cycles: no collection pass walks the growing document
  PySink sink;
  // The sink creates Python objects, so this emission needs the GIL. The JSON text below is made
  // from C++ data and does not.
  qe::emit_coco(images, names, sink, extend_categories);
  std::string json;
  {
    py::gil_scoped_release nogil;
    json = qe::coco_json(images, names, extend_categories);
  }
  return py::make_tuple(sink.result(), py::bytes(json));
}

// Returns the text for the caller and the bytes for the file, both from one document.
py::tuple cvat_document(py::object preds, py::object meta, py::object class_names) {
  const std::string xml = cvat_text(preds, meta, true, class_names);
  return py::make_tuple(from_utf8(xml), py::bytes(xml));
}

std::string pts_to_str(py::object points) { return qe::points_text(read_points(points.ptr())); }

// The value is stored unconverted, and ElementTree can write out an element only if its text is a
// string or None.
void add_attr(py::object parent, py::object name, py::object value) {
  py::object el = py::module_::import("xml.etree.ElementTree")
                      .attr("SubElement")(parent, "attribute", "name"_a = name);
  el.attr("text") = value;
}

void register_export(py::module_& m) {
  m.def("build_cvat_tree", &build_cvat_tree, "all_image_preds"_a, "images_meta"_a, "class_names"_a = py::none(),
        "The CVAT for images 1.1 document of a run as an ElementTree element; its labels are class_names and "
        "those the detections use.");
  m.def("to_cvat", &to_cvat, "all_image_preds"_a, "images_meta"_a, "class_names"_a = py::none(),
        "The CVAT for images 1.1 document of a run as pretty-printed XML text; its labels are class_names and "
        "those the detections use.");
  m.def("to_coco", &to_coco, "all_image_preds"_a, "images_meta"_a, "class_names"_a,
        "The COCO dictionary of a run (annotations carry score and shape_type).");
  m.def("_pts_to_str", &pts_to_str, "points"_a);
  m.def("_add_attr", &add_attr, "parent"_a, "name"_a, "value"_a);
  // Results.to_coco uses this entry point to get the dictionary and the file's bytes in one call;
  // _cvat_document does the same for Results.to_cvat.
  m.def("_coco_document", &coco_document, "all_image_preds"_a, "images_meta"_a, "class_names"_a,
        "extend_categories"_a = true);
  m.def("_cvat_document", &cvat_document, "all_image_preds"_a, "images_meta"_a, "class_names"_a = py::none());
}

}  // namespace

QUOREL_SUBMODULE("quorel_infer", "export", register_export, nullptr);
