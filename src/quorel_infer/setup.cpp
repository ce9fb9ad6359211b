// quorel_infer.setup: how the package is built. The libraries named here are imported at run
// time only and never built into the package.
#include "pycommon/pycommon.hpp"

namespace {

void register_setup(qpy::py::module_& m) {
  m.attr("_EXTERNAL") =
      "torch,torchvision,ultralytics,timm,cv2,numpy,scipy,skimage,PIL,cryptography,matplotlib";
}

}  // namespace

QUOREL_SUBMODULE("quorel_infer", "setup", register_setup, nullptr);
