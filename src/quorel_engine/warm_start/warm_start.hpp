// Helpers shared by the binding files of quorel_engine.warm_start: the records
// (records.cpp), the class-aware weight transfer (transfer.cpp), the
// segmentation and tag initialisers (init_seg_tag.cpp) and the YOLO initialiser
// (init_yolo.cpp).
//
// The functions of the module call each other through the module's namespace `g`, as Python
// functions of one module do, so a function replaced on the module is the one that runs.
#pragma once

#include <string>

#include "pycommon/pycommon.hpp"

namespace ws {

namespace py = pybind11;

inline py::module_ imp(const char* name) { return py::module_::import(name); }

// Python truth of an object; errors of __bool__ propagate.
using qpy::truthy;
// A configuration knob read now through the module's `cfg`; `fallback` when it is missing.
py::object knob(py::dict g, const char* name, py::object fallback);
// True when the error being handled is the module's Incompatible (or derives from it).
bool is_incompatible(py::dict g, const py::error_already_set& e);
// "its checkpoint could not be used ({type}: {message})" for a failure while using a checkpoint.
std::string failure_reason(const py::error_already_set& e);
// Raises the module's Incompatible with `reason`.
[[noreturn]] void raise_incompatible(py::dict g, const std::string& reason);
// str(obj) as UTF-8 text.
std::string text(py::handle obj);

}  // namespace ws
