// The quorel_engine package itself: its public face and the finder that creates its submodules
// on first import. Importing the package loads no configuration and reads no environment: the
// configuration module reads it when it is first imported.
#include "pycommon/pycommon.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kDoc =
    "Quorel trains five per-task models (boxes, polygons, keypoints, polylines and tags) from one "
    "annotated dataset, then detects with them.\n"
    "\n"
    "    from quorel_engine import Quorel\n"
    "    Quorel().train(\"annotations.xml\", \"images/\", output=\"runs/\")\n"
    "    Quorel(\"runs/quorel_model.pt\").predict(\"photo.jpg\")\n";

}  // namespace

PYBIND11_MODULE(quorel_engine, m) {
  m.doc() = kDoc;
  qpy::register_core_error_translator();
  qpy::install_submodule_finder(m);
  // The public classes Quorel and Results are bound here from quorel_engine.api, and listed in
  // __all__, once that module exists; until then the package exports no names.
  m.attr("__all__") = py::list();
  m.attr("__version__") = "0.3.3";
}
