// The quorel_engine package itself: its public face (Quorel, Results) and the finder that creates
// its submodules on first import. Importing the package loads no configuration and reads no
// environment: the configuration module reads it when it is first imported.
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
  // The public classes come from quorel_engine.api, which brings the inference package's model
  // and results classes (and torch) with it: bound when first looked up, so a command line that
  // needs neither starts without them. Configuration and training code load only when training
  // starts.
  qpy::add_lazy_names(m, {{"Quorel", "quorel_engine.api", "Quorel"}, {"Results", "quorel_engine.api", "Results"}});
  py::list all;
  all.append("Quorel");
  all.append("Results");
  m.attr("__all__") = all;
  m.attr("__version__") = "0.3.3";
}
