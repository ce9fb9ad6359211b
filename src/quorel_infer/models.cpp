// quorel_infer.models: the segmentation network of every HRNet head and the tag classifier.
//
// Both are real torch.nn.Module subclasses made here as Python classes, so their attribute names
// (set by ordinary attribute assignment, which nn.Module registers) are the parameter names of
// every checkpoint. Loading the module imports torch only; timm and torchvision are imported by
// the constructors.
#include <regex>

#include "pycommon/pycommon.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

constexpr int kFuseChannels = 256;

struct Torch {
  py::object torch, nn, F;
};

// Backbone feature maps (stride 2 left out) fused at the stride-4 map's size, classified per
// pixel and upsampled to the input size.
py::object make_hrnet_seg_model(const Torch& t, py::module_& m) {
  py::object cls = qpy::make_class("HRNetSegModel", py::make_tuple(t.nn.attr("Module")), m.attr("__name__").cast<std::string>());
  qpy::add_method(
      cls, "__init__",
      [t](py::object self, py::object backbone, py::object num_classes, py::object pretrained) {
        t.nn.attr("Module").attr("__init__")(self);
        py::module_ timm = py::module_::import("timm");
        self.attr("encoder") = timm.attr("create_model")(backbone, "features_only"_a = true, "pretrained"_a = pretrained);
        py::list ch = self.attr("encoder").attr("feature_info").attr("channels")();
        self.attr("_skip_first") = true;
        py::object c_in = py::int_(0);
        for (py::ssize_t i = 1; i < static_cast<py::ssize_t>(ch.size()); ++i) c_in = c_in + ch[static_cast<size_t>(i)];
        py::object nn = t.nn;
        self.attr("fuse") = nn.attr("Sequential")(
            nn.attr("Conv2d")(c_in, kFuseChannels, "kernel_size"_a = 1, "bias"_a = false),
            nn.attr("BatchNorm2d")(kFuseChannels), nn.attr("ReLU")("inplace"_a = true), nn.attr("Dropout2d")(0.1));
        self.attr("classifier") = nn.attr("Conv2d")(kFuseChannels, num_classes, "kernel_size"_a = 1);
      },
      "backbone"_a, "num_classes"_a, "pretrained"_a);
  qpy::add_method(
      cls, "forward",
      [t](py::object self, py::object x) {
        py::list feats = py::list(self.attr("encoder")(x));
        py::list used;
        const bool skip = py::bool_(self.attr("_skip_first"));
        for (size_t i = skip ? 1 : 0; i < feats.size(); ++i) used.append(feats[i]);
        py::object target = used[0].attr("shape")[py::slice(2, 4, 1)];
        // fuse.0 is a bias-free 1x1 convolution over the concatenated maps and bilinear resizing
        // acts on each channel alone, so both commute: each map is reduced to 256 channels by its
        // own slice of the weight at its own resolution, and only the 256-channel results are
        // resized and summed. Same map as resizing all channels first, up to rounding, at a
        // fraction of the work (most of the channels live on the coarse maps). The rest of
        // fuse (batch norm, ReLU, dropout) then runs on the sum as before.
        py::object fuse = self.attr("fuse");
        py::object weight = fuse[py::int_(0)].attr("weight");
        py::list widths;
        for (size_t i = 0; i < used.size(); ++i) widths.append(used[i].attr("shape")[py::int_(1)]);
        py::tuple parts = weight.attr("split")(widths, "dim"_a = 1);
        py::object z = t.F.attr("conv2d")(used[0], parts[0]);
        for (size_t i = 1; i < used.size(); ++i) {
          py::object y = t.F.attr("conv2d")(used[i], parts[i]);
          z = z.attr("add")(t.F.attr("interpolate")(y, "size"_a = target, "mode"_a = "bilinear",
                                                    "align_corners"_a = false));
        }
        for (size_t i = 1; i < py::len(fuse); ++i) z = fuse[py::int_(i)](z);
        z = self.attr("classifier")(z);
        return t.F.attr("interpolate")(z, "size"_a = x.attr("shape")[py::slice(2, 4, 1)], "mode"_a = "bilinear",
                                       "align_corners"_a = false);
      },
      "x"_a);
  cls.attr("__doc__") =
      "HRNet segmentation network: timm feature backbone, 1x1 fusion to 256 channels, 1x1 classifier; "
      "returns per-class logits at the input size.";
  return cls;
}

// torchvision's EfficientNet-B0 as a feature extractor, followed by a two-layer head.
py::object make_tag_classifier(const Torch& t, py::module_& m) {
  py::object cls = qpy::make_class("TagClassifier", py::make_tuple(t.nn.attr("Module")), m.attr("__name__").cast<std::string>());
  qpy::add_method(
      cls, "__init__",
      [t](py::object self, py::object num_tags, py::object pretrained) {
        t.nn.attr("Module").attr("__init__")(self);
        py::module_ models = py::module_::import("torchvision.models");
        py::object weights = py::none();
        if (PyObject_IsTrue(pretrained.ptr()) == 1) weights = models.attr("EfficientNet_B0_Weights").attr("DEFAULT");
        else if (PyErr_Occurred()) throw py::error_already_set();
        py::object base = models.attr("efficientnet_b0")("weights"_a = weights);
        py::object in_feat = base.attr("classifier")[py::int_(1)].attr("in_features");
        base.attr("classifier") = t.nn.attr("Identity")();
        self.attr("backbone") = base;
        py::object nn = t.nn;
        self.attr("head") = nn.attr("Sequential")(nn.attr("Dropout")(0.3), nn.attr("Linear")(in_feat, 256),
                                                  nn.attr("ReLU")("inplace"_a = true), nn.attr("Dropout")(0.2),
                                                  nn.attr("Linear")(256, num_tags));
      },
      "num_tags"_a, "pretrained"_a = true);
  qpy::add_method(
      cls, "forward", [](py::object self, py::object x) { return self.attr("head")(self.attr("backbone")(x)); }, "x"_a);
  cls.attr("__doc__") = "Multi-label tag classifier: EfficientNet-B0 features and a two-layer head; returns logits.";
  return cls;
}

// A backbone name read from a checkpoint reaches timm, which resolves some names to places
// ("hf-hub:<repo>" downloads, "local-dir:<path>" reads a folder): only a plain name of a model
// the installed timm registers (with an optional ".tag") is taken.
py::object checked_backbone(py::object name, py::object path) {
  static const std::regex kPlain(R"(^[A-Za-z0-9_]+(\.[A-Za-z0-9_]+)?$)");
  const bool text = PyUnicode_Check(name.ptr());
  const bool plain = text && std::regex_match(name.cast<std::string>(), kPlain) &&
                     py::module_::import("timm").attr("is_model")(name).cast<bool>();
  if (!plain)
    qpy::raise(PyExc_RuntimeError, "refusing to load checkpoint " + qpy::repr(path) + ": its backbone " +
                                       qpy::repr(name) + " is not the name of a model the installed timm provides");
  return name;
}

void register_models(py::module_& m) {
  Torch t;
  t.torch = py::module_::import("torch");
  t.nn = py::module_::import("torch.nn");
  t.F = py::module_::import("torch.nn.functional");
  m.attr("torch") = t.torch;
  m.attr("nn") = t.nn;
  m.attr("F") = t.F;
  m.attr("HRNetSegModel") = make_hrnet_seg_model(t, m);
  m.attr("TagClassifier") = make_tag_classifier(t, m);
  m.def("_checked_backbone", &checked_backbone, "name"_a, "path"_a,
        "The backbone name a checkpoint gives, refused (RuntimeError) unless timm registers it as a plain name.");
}

}  // namespace

QUOREL_SUBMODULE("quorel_infer", "models", register_models, nullptr);
