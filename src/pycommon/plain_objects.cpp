/*
 * Builds Python objects from a parsed pickle's nodes by recursion: operator() returns a node
 * already built or passes it to make, which calls operator() again for the children. Finished
 * objects are held in done_ for the life of this object, which keeps sharing intact, while open_
 * holds the tuples and sets still being built. The Pickle is held by reference and must outlive
 * this object.
 */
#include "pycommon/plain_objects.hpp"

namespace qpy {

namespace ar = quorel::archive;

py::object PlainObjects::operator()(ar::NodeId id) {
  if (auto it = done_.find(id); it != done_.end()) return it->second;
  // At the default of 64, the 64th level is built and the 65th refused. Nodes already built return
  // above, whatever the depth.
  if (depth_ >= max_depth_) throw quorel::Refusal("values nest deeper than " + std::to_string(max_depth_) + " levels");
  ++depth_;
  // The destructor lowers the depth on exceptions too.
  struct Leave {
    int& d;
    ~Leave() { --d; }
  } leave{depth_};
  return make(id);
}

py::object PlainObjects::make(ar::NodeId id) {
  const ar::Node& n = p_.at(id);
  switch (n.kind) {
    case ar::Kind::None:
      return py::none();
    case ar::Kind::Bool:
      return py::bool_(n.flag);
    case ar::Kind::Int:
      return py::int_(n.i);
    case ar::Kind::Float:
      return py::float_(n.f);
    case ar::Kind::Str: {
      PyObject* s = PyUnicode_DecodeUTF8(n.text.data(), static_cast<Py_ssize_t>(n.text.size()), "surrogatepass");
      if (!s) {
        // Only a decoding failure becomes a refusal; others, such as MemoryError, stay Python's
        // own.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
        PyErr_Clear();
        throw quorel::Refusal("a text that is not UTF-8");
      }
      return remember(id, py::reinterpret_steal<py::object>(s));
    }
    case ar::Kind::Bytes:
      return remember(id, py::bytes(n.text));
    case ar::Kind::List: {
      py::list out;
      // Recorded while still empty, so a child that refers back to this list finds it instead of
      // recursing.
      remember(id, out);
      for (ar::NodeId i : n.items) out.append((*this)(i));
      return out;
    }
    case ar::Kind::Dict: {
      py::dict out;
      remember(id, out);
      // Items alternate key and value; for a repeated key the last value wins.
      for (size_t i = 0; i + 1 < n.items.size(); i += 2) {
        py::object key = (*this)(n.items[i]);
        py::object value = (*this)(n.items[i + 1]);
        if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) != 0) unhashable("a dict key");
      }
      return out;
    }
    case ar::Kind::Tuple:
    case ar::Kind::Set:
    case ar::Kind::FrozenSet: {
      // An immutable value cannot be recorded before its members exist. For a tuple holding a list
      // that holds the same tuple, the second visit finds the id still open.
      if (!open_.insert(id).second) throw quorel::Refusal("a value contains itself");
      py::list items;
      for (ar::NodeId i : n.items) items.append((*this)(i));
      open_.erase(id);
      if (n.kind == ar::Kind::Tuple) return remember(id, py::tuple(items));
      PyObject* set = n.kind == ar::Kind::Set ? PySet_New(items.ptr()) : PyFrozenSet_New(items.ptr());
      if (!set) unhashable("a set member");
      return remember(id, py::reinterpret_steal<py::object>(set));
    }
    default:
      if (!other_) throw quorel::Refusal("a value that is not plain data");
      // The caller's result is recorded as well, so later references reuse it without another
      // call.
      return remember(id, other_(id, n));
  }
}

// After a failed insert: a value Python cannot hash is the file's fault, anything else is not.
void PlainObjects::unhashable(const char* role) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
  PyErr_Clear();
  throw quorel::Refusal(std::string(role) + " that cannot be hashed");
}

py::object PlainObjects::remember(ar::NodeId id, py::object v) {
  done_[id] = v;
  return v;
}

}  // namespace qpy
