// Shared by the two dataset binding files: core records to the Python mappings, core errors
// to the Python exceptions that the readers' callers expect, and the image-size probe.
#pragma once

#include <Python.h>
#include <malloc.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/datasets/image_size.hpp"
#include "core/datasets/json.hpp"
#include "core/datasets/readers.hpp"
#include "core/datasets/records.hpp"
#include "pycommon/pycommon.hpp"

namespace quorel_datasets_py {

namespace py = pybind11;
namespace ds = quorel::datasets;

inline py::object steal(PyObject* o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

inline py::str text(std::string_view s) {
  return py::reinterpret_steal<py::str>(
      steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape")).release());
}

// Builds the record mappings with one interned key object per field and one text object per
// distinct label, releasing each core record as soon as it is converted.
class RecordBuilder {
 public:
  RecordBuilder() {
    for (const char* k : {"id", "name", "width", "height", "bboxes", "polygons", "polylines", "keypoints", "tags",
                          "label", "xtl", "ytl", "xbr", "ybr", "points", "x", "y"})
      keys_.emplace(k, py::reinterpret_steal<py::object>(PyUnicode_InternFromString(k)));
  }

  py::list images(std::vector<ds::ImageRecord>& recs) {
    // Nothing built here can form a reference cycle: keep the cyclic collector from walking
    // the growing result again and again while it is built.
    qpy::GcPaused pause;
    py::list out(recs.size());
    for (std::size_t i = 0; i < recs.size(); ++i) {
      PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), image(recs[i]).release().ptr());
      recs[i] = ds::ImageRecord{};
      if ((i & 0x3FF) == 0 && PyErr_CheckSignals() != 0) throw py::error_already_set();
      // Hand the freed core records back to the system as the Python ones grow.
      if ((i & 0xFFFF) == 0xFFFF) malloc_trim(0);
    }
    std::vector<ds::ImageRecord>().swap(recs);
    malloc_trim(0);
    return out;
  }

  py::object image(const ds::ImageRecord& r) {
    py::object d = steal(PyDict_New());
    set(d, "id", text(r.id));
    set(d, "name", text(r.name));
    set(d, "width", steal(PyLong_FromLongLong(r.width)));
    set(d, "height", steal(PyLong_FromLongLong(r.height)));
    set(d, "bboxes", entries(r.bboxes));
    set(d, "polygons", entries(r.polygons));
    set(d, "polylines", entries(r.polylines));
    set(d, "keypoints", entries(r.keypoints));
    set(d, "tags", entries(r.tags));
    return d;
  }

  py::object entry(const ds::Box& b) {
    py::object e = steal(PyDict_New());
    set(e, "label", label(b.label));
    set(e, "xtl", flt(b.xtl));
    set(e, "ytl", flt(b.ytl));
    set(e, "xbr", flt(b.xbr));
    set(e, "ybr", flt(b.ybr));
    return e;
  }
  py::object entry(const ds::Shape& s) {
    py::object e = steal(PyDict_New());
    set(e, "label", label(s.label));
    set(e, "points", points(s.points));
    return e;
  }
  py::object entry(const ds::Point& p) {
    py::object e = steal(PyDict_New());
    set(e, "label", label(p.label));
    set(e, "x", flt(p.x));
    set(e, "y", flt(p.y));
    return e;
  }
  py::object entry(const ds::Tag& t) {
    py::object e = steal(PyDict_New());
    set(e, "label", label(t.label));
    return e;
  }

  template <typename T>
  py::object entries(const std::vector<T>& v) {
    py::object l = steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (std::size_t k = 0; k < v.size(); ++k)
      PyList_SET_ITEM(l.ptr(), static_cast<Py_ssize_t>(k), entry(v[k]).release().ptr());
    return l;
  }

  static py::object points(const std::vector<std::pair<double, double>>& pts) {
    py::object l = steal(PyList_New(static_cast<Py_ssize_t>(pts.size())));
    for (std::size_t k = 0; k < pts.size(); ++k) {
      PyObject* t = PyTuple_New(2);
      if (!t) throw py::error_already_set();
      PyTuple_SET_ITEM(t, 0, PyFloat_FromDouble(pts[k].first));
      PyTuple_SET_ITEM(t, 1, PyFloat_FromDouble(pts[k].second));
      PyList_SET_ITEM(l.ptr(), static_cast<Py_ssize_t>(k), t);
    }
    return l;
  }

  py::list labels(const std::vector<std::string>& ls) {
    py::list out;
    for (const auto& l : ls) out.append(label(l));
    return out;
  }

 private:
  void set(py::object& d, const char* key, const py::object& v) {
    if (PyDict_SetItem(d.ptr(), keys_.at(key).ptr(), v.ptr()) != 0) throw py::error_already_set();
  }
  static py::object flt(double v) { return steal(PyFloat_FromDouble(v)); }
  py::object label(const std::string& l) {
    auto it = labels_.find(l);
    if (it != labels_.end()) return it->second;
    py::object s = text(l);
    labels_.emplace(l, s);
    return s;
  }
  // A label the reader shares between entries is looked up by its text's address first, so a
  // long name on many entries is hashed once; the entry keeps the label alive, so the address
  // cannot come back for another text while records are released. Labels of one entry alone
  // go by their text, as before.
  py::object label(const ds::Label& l) {
    if (!l.shared()) return label(l.str());
    auto it = shared_.find(&l.str());
    if (it != shared_.end()) return it->second.second;
    py::object s = label(l.str());
    shared_.emplace(&l.str(), std::make_pair(l, s));
    return s;
  }
  std::unordered_map<std::string_view, py::object> keys_;  // keys are string literals
  std::unordered_map<std::string, py::object> labels_;
  std::unordered_map<const std::string*, std::pair<ds::Label, py::object>> shared_;
};

// Runs core reader code without the GIL and turns its own error types into the Python
// exceptions of the interpreter's parsers (ParseError, JSONDecodeError, UnicodeDecodeError).
template <typename F>
auto run_core(F&& f) -> decltype(f()) {
  try {
    py::gil_scoped_release nogil;
    return f();
  } catch (const ds::XmlParseError& e) {
    py::object cls = py::module_::import("xml.etree.ElementTree").attr("ParseError");
    py::object err = cls(e.what());
    err.attr("code") = 2;
    err.attr("position") = py::make_tuple(e.line, e.col);
    PyErr_SetObject(cls.ptr(), err.ptr());
    throw py::error_already_set();
  } catch (const ds::json::ParseError& e) {
    py::object cls = py::module_::import("json").attr("JSONDecodeError");
    py::object err = cls.attr("__new__")(cls);
    std::string msg = std::string(e.what()) + ": line " + std::to_string(e.line) + " column " +
                      std::to_string(e.col) + " (char " + std::to_string(e.pos) + ")";
    py::module_::import("builtins").attr("ValueError").attr("__init__")(err, msg);
    err.attr("msg") = e.what();
    err.attr("doc") = "";
    err.attr("pos") = e.pos;
    err.attr("lineno") = e.line;
    err.attr("colno") = e.col;
    PyErr_SetObject(cls.ptr(), err.ptr());
    throw py::error_already_set();
  } catch (const ds::Utf8Error& e) {
    // The reason names the file: a decoding error alone does not say which of many it was.
    const std::string reason = e.reason + " (in " + e.path + ": not UTF-8 text)";
    PyObject* err = PyUnicodeDecodeError_Create("utf-8", e.bytes.data(), static_cast<Py_ssize_t>(e.bytes.size()),
                                                0, 1, reason.c_str());
    if (!err) throw py::error_already_set();
    PyErr_SetObject(PyExc_UnicodeDecodeError, err);
    Py_DECREF(err);
    throw py::error_already_set();
  } catch (const ds::PathNotFound& e) {
    qpy::raise(PyExc_FileNotFoundError, e.what());
  }
}

// Image sizes: the header reader first; Pillow for formats it does not know. `strict`:
// a missing Pillow raises (the YOLO reader needs it), else it only means "size unknown".
class SizeProbe {
 public:
  explicit SizeProbe(bool strict) : strict_(strict) {}

  // Imports Pillow now (with the GIL held) and reads its decompression-bomb limit.
  void prepare() {
    if (prepared_) return;
    prepared_ = true;
    try {
      image_ = py::module_::import("PIL.Image");
      py::object limit = image_.attr("MAX_IMAGE_PIXELS");
      max_pixels_ = limit.is_none() ? 0 : limit.cast<std::int64_t>();
    } catch (py::error_already_set& e) {
      if (strict_ || !qpy::is_ordinary(e)) throw;
      image_ = py::none();
    }
  }

  ds::SizeProbe fn() {
    return [this](const std::string& path) -> std::optional<std::pair<std::int64_t, std::int64_t>> {
      if (!prepared_) {
        py::gil_scoped_acquire gil;
        prepare();
      }
      ds::ImageSize s = ds::read_image_size(path, max_pixels_);
      if (s.status == ds::ImageSize::ok) return std::make_pair(s.width, s.height);
      if (s.status == ds::ImageSize::unreadable) return std::nullopt;
      py::gil_scoped_acquire gil;
      if (image_.is_none()) return std::nullopt;
      try {
        py::object im = image_.attr("open")(text(path));
        py::tuple size = im.attr("size");
        auto w = size[0].cast<std::int64_t>(), h = size[1].cast<std::int64_t>();
        im.attr("close")();
        return std::make_pair(w, h);
      } catch (py::error_already_set& e) {
        if (!qpy::is_ordinary(e)) throw;
        return std::nullopt;
      }
    };
  }

 private:
  bool strict_;
  bool prepared_ = false;
  std::int64_t max_pixels_ = 89478485;
  py::object image_ = py::none();
};

inline std::string opt_dir(py::handle img_dir) {
  if (img_dir.is_none()) return {};
  return qpy::fspath(img_dir);
}

}  // namespace quorel_datasets_py
