// The quorel_infer package itself: its submodules are created on first import.
#include "pycommon/pycommon.hpp"

namespace py = pybind11;

PYBIND11_MODULE(quorel_infer, m) {
  qpy::register_core_error_translator();
  qpy::install_submodule_finder(m);
  m.attr("__all__") = py::list();
  m.attr("__version__") = "0.3.3";
}
