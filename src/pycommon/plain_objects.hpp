// Python objects for a pickle read as data (core/archive/pickle.hpp): the plain values are made
// here, every other node (a call, an object, a storage id) is handed to the caller, who decides
// what it may stand for. Nothing from the file is imported or called.
#pragma once

#include <functional>
#include <map>
#include <set>

#include "core/archive/pickle.hpp"
#include "pycommon/pycommon.hpp"

namespace qpy {

class PlainObjects {
 public:
  // Turns a node that is not plain data into its object, or throws quorel::Refusal.
  using Other = std::function<py::object(quorel::archive::NodeId, const quorel::archive::Node&)>;

  // Without `other`, every such node is refused ("a value that is not plain data").
  explicit PlainObjects(const quorel::archive::Pickle& p, Other other = {}, int max_depth = 64)
      : p_(p), other_(std::move(other)), max_depth_(max_depth) {}

  // The object for node `id`. Shared values stay shared, as the unpickler would make them; a
  // tuple that contains itself (only possible through a list) and values nested deeper than
  // `max_depth` are refused, and so are text that is not UTF-8 and values Python cannot hash
  // where it must (dict keys, set members), all as quorel::Refusal.
  py::object operator()(quorel::archive::NodeId id);

 private:
  py::object make(quorel::archive::NodeId id);
  py::object remember(quorel::archive::NodeId id, py::object v);
  [[noreturn]] static void unhashable(const char* role);

  const quorel::archive::Pickle& p_;
  Other other_;
  int max_depth_;
  int depth_ = 0;
  std::map<quorel::archive::NodeId, py::object> done_;
  std::set<quorel::archive::NodeId> open_;
};

}  // namespace qpy
