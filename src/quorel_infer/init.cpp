// The quorel_infer package itself: its submodules are created on first import. The package's
// public face is the model and results classes of quorel_infer.model (the same objects), bound
// when first looked up, so that importing the package (for a command line's --help, say) does
// not load torch.
#include "pycommon/pycommon.hpp"

namespace py = pybind11;

PYBIND11_MODULE(quorel_infer, m) {
  qpy::register_core_error_translator();
  qpy::install_submodule_finder(m);
  qpy::add_lazy_names(m, {{"QuorelModel", "quorel_infer.model", "QuorelModel"},
                          {"Results", "quorel_infer.model", "Results"}});
  py::list all;
  all.append("QuorelModel");
  all.append("Results");
  m.attr("__all__") = all;
  m.attr("__version__") = "0.3.3";
}
