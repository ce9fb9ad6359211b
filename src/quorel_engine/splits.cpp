// quorel_engine.splits: the deterministic train/validation split by image name. The key rules,
// the SHA-1 unit value and the repair live in core/split; this file turns Python items into
// names, keeps Python's own errors (a name_of failure, UnicodeEncodeError for a lone surrogate,
// TypeError for a ratio that is no number) and hashes with the GIL released.
#include <cmath>
#include <string>
#include <vector>

#include "core/split/split.hpp"
#include "pycommon/pycommon.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

std::string_view view(py::handle bytes) {
  return {PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr()))};
}

py::str text_of(py::handle v) {
  if (PyUnicode_Check(v.ptr())) return py::reinterpret_borrow<py::str>(v);
  return py::str(v);
}

// A str with lone surrogates has no strict UTF-8 form; "surrogatepass" gives bytes in which the
// ASCII separators the key rules look at are still where they were.
py::bytes loose_utf8(py::handle text) {
  return py::reinterpret_steal<py::bytes>(
      [&] {
        PyObject* b = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
        if (b == nullptr) throw py::error_already_set();
        return b;
      }());
}

py::str from_loose_utf8(std::string_view bytes) {
  PyObject* s = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogatepass");
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

py::str split_key_of(py::handle name) {
  py::bytes raw = loose_utf8(text_of(name));
  return from_loose_utf8(quorel::split::split_key(view(raw)));
}

// Raises exactly the error Python gives for encoding the hashed text: seed, NUL, key.
[[noreturn]] void raise_encode_error(py::handle seed_text, py::handle key_text) {
  py::object text = py::reinterpret_borrow<py::object>(seed_text) + py::str("\0", 1) +
                    py::reinterpret_borrow<py::object>(key_text);
  text.attr("encode")("utf-8");
  throw std::logic_error("text with surrogates encoded");  // not reached
}

// Strict UTF-8 of a str into `out`; false when it holds lone surrogates.
bool strict_utf8(py::handle text, std::string& out) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
  if (p == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
  }
  out.assign(p, static_cast<size_t>(n));
  return true;
}

// A lone surrogate in loose UTF-8 is ED A0..BF xx.
bool has_surrogate(std::string_view s) {
  for (size_t i = 0; i + 1 < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) == 0xED && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0)
      return true;
  return false;
}

double unit(py::object key, py::object seed) {
  py::str key_text = text_of(key), seed_text = text_of(seed);
  std::string k, s;
  if (!strict_utf8(seed_text, s) || !strict_utf8(key_text, k)) raise_encode_error(seed_text, key_text);
  return quorel::split::unit_value(k, s);
}

py::tuple stable_split(py::object items, py::object name_of, py::object val_ratio, py::object seed) {
  py::list all = py::reinterpret_steal<py::list>([&] {
    PyObject* l = PySequence_List(items.ptr());
    if (l == nullptr) throw py::error_already_set();
    return l;
  }());
  const size_t n = all.size();
  if (n <= 1) return py::make_tuple(py::list(), all);

  // Names first, all of them, in input order (name_of runs once per item). A name that cannot
  // be encoded only fails later, if its key still holds the bad character, as hashing would.
  std::vector<std::string> keys(n);
  std::vector<size_t> loose;  // items whose names hold lone surrogates
  for (size_t i = 0; i < n; ++i) {
    PyObject* name = PyObject_CallOneArg(name_of.ptr(), PyList_GET_ITEM(all.ptr(), static_cast<Py_ssize_t>(i)));
    if (name == nullptr) throw py::error_already_set();
    py::str text = text_of(py::reinterpret_steal<py::object>(name));
    if (!strict_utf8(text, keys[i])) {
      keys[i] = std::string(view(loose_utf8(text)));
      loose.push_back(i);
    }
  }
  py::str seed_text = text_of(seed);
  std::string seed_utf8;
  const bool seed_ok = strict_utf8(seed_text, seed_utf8);

  {
    py::gil_scoped_release nogil;
    for (std::string& k : keys) quorel::split::make_split_key(k);
  }
  // A surrogate cut away with the folders does no harm; one left in the key cannot be hashed.
  if (!seed_ok) raise_encode_error(seed_text, from_loose_utf8(keys[0]));
  for (size_t i : loose)
    if (has_surrogate(keys[i])) raise_encode_error(seed_text, from_loose_utf8(keys[i]));

  std::vector<double> units;
  {
    py::gil_scoped_release nogil;
    units = quorel::split::unit_values(keys, seed_utf8);
  }

  std::vector<char> is_val(n);
  PyObject* r = val_ratio.ptr();
  if (PyFloat_CheckExact(r) || PyLong_CheckExact(r) || PyBool_Check(r)) {
    double ratio = 0.0;
    if (PyFloat_CheckExact(r)) {
      ratio = PyFloat_AS_DOUBLE(r);
    } else {
      // Only 0 and 1 matter against values in [0, 1]; huge integers saturate to infinity.
      const int sign = PyObject_RichCompareBool(r, py::int_(0).ptr(), Py_GT) ? 1 : -1;
      ratio = PyLong_AsDouble(r);
      if (ratio == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        ratio = sign * HUGE_VAL;
      }
    }
    for (size_t i = 0; i < n; ++i) is_val[i] = units[i] < ratio;
  } else {
    // Any other number type compares the way Python compares it with a float.
    for (size_t i = 0; i < n; ++i) {
      py::float_ u(units[i]);
      const int below = PyObject_RichCompareBool(u.ptr(), r, Py_LT);
      if (below < 0) throw py::error_already_set();
      is_val[i] = static_cast<char>(below);
    }
  }
  quorel::split::repair(keys, units, is_val);

  py::list train, val;
  for (size_t i = 0; i < n; ++i)
    if (PyList_Append((is_val[i] ? val : train).ptr(), PyList_GET_ITEM(all.ptr(), static_cast<Py_ssize_t>(i))) != 0)
      throw py::error_already_set();
  return py::make_tuple(train, val);
}

void register_splits(py::module_& m) {
  m.attr("SPLIT_SCHEME") = std::string(quorel::split::kScheme);
  m.def("_split_key", &split_key_of, "name"_a);
  m.def("_unit", &unit, "key"_a, "seed"_a);
  m.def("stable_split", &stable_split, "items"_a, "name_of"_a, "val_ratio"_a, "seed"_a);
}

}  // namespace

QUOREL_SUBMODULE("quorel_engine", "splits", register_splits, nullptr);
