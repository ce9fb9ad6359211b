// quorel_engine.quorel_tag.train_tag, TagDataset: the tag head's samples as (image tensor,
// label). The torchvision pipelines are kept as the instance's `train_tf` / `val_tf`; when the
// chosen one is made of the steps this file knows (resize, mirror, colour jitter, to-tensor,
// normalise), the image is read, transformed and laid out by core/tag with the GIL released,
// pixel for pixel as Pillow and torchvision would, the random draws taken from torch in
// torchvision's own order. Anything else, or a file OpenCV cannot decode, goes through Pillow
// and the pipeline itself.
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <pybind11/numpy.h>

#include "core/fs/files.hpp"
#include "core/tag/tag_image.hpp"
#include "pycommon/pycommon.hpp"

namespace py = pybind11;
using namespace py::literals;
namespace tag = quorel::tag;

namespace {

py::object imp(const char* name) { return py::module_::import(name); }

using qpy::truthy;

// A pipeline step before the tensor conversion.
struct PilStep {
  enum Kind { Resize, Flip, Jitter } kind;
  int w = 0, h = 0;     // Resize
  py::object transform;  // Flip (its p) and Jitter (its ranges), read when drawing
};

struct Plan {
  std::vector<PilStep> steps;
  float mean[3] = {0, 0, 0}, std_[3] = {1, 1, 1};
};

bool is(py::handle obj, py::handle type) {
  const int r = PyObject_IsInstance(obj.ptr(), type.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

bool three_floats(py::handle seq, float out[3]) {
  py::object list = imp("builtins").attr("list")(seq);
  if (py::len(list) != 3) return false;
  for (int c = 0; c < 3; ++c) {
    double v = PyFloat_AsDouble(py::list(list)[c].ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    out[c] = static_cast<float>(v);
  }
  return true;
}

// The pipeline as steps core/tag can run, or nothing when it holds anything else.
std::optional<Plan> plan_of(py::handle pipeline) {
  py::object T = imp("torchvision.transforms");
  if (!is(pipeline, T.attr("Compose"))) return std::nullopt;
  Plan plan;
  bool tensor = false, normalized = false;
  for (py::handle t : pipeline.attr("transforms")) {
    if (normalized) return std::nullopt;
    if (tensor) {
      if (!is(t, T.attr("Normalize")) || !three_floats(t.attr("mean"), plan.mean) ||
          !three_floats(t.attr("std"), plan.std_))
        return std::nullopt;
      normalized = true;
    } else if (is(t, T.attr("ToTensor"))) {
      tensor = true;
    } else if (is(t, T.attr("Resize"))) {
      py::object size = t.attr("size");
      if (!PySequence_Check(size.ptr()) || py::len(size) != 2 || !t.attr("max_size").is_none() ||
          !t.attr("interpolation").equal(T.attr("InterpolationMode").attr("BILINEAR")))
        return std::nullopt;
      PilStep s{PilStep::Resize};
      s.h = py::int_(size[py::int_(0)]).cast<int>();
      s.w = py::int_(size[py::int_(1)]).cast<int>();
      if (s.w <= 0 || s.h <= 0) return std::nullopt;
      plan.steps.push_back(s);
    } else if (is(t, T.attr("RandomHorizontalFlip"))) {
      plan.steps.push_back({PilStep::Flip, 0, 0, py::reinterpret_borrow<py::object>(t)});
    } else if (is(t, T.attr("ColorJitter"))) {
      if (!t.attr("hue").is_none()) return std::nullopt;
      plan.steps.push_back({PilStep::Jitter, 0, 0, py::reinterpret_borrow<py::object>(t)});
    } else {
      return std::nullopt;
    }
  }
  if (!tensor) return std::nullopt;
  return plan;
}

struct Pixel {
  enum Kind { Resize, Adjust } kind;
  int w = 0, h = 0;
  tag::Step step{tag::Op::Flip};
};

// The random draws, exactly as the torchvision transforms make them, in pipeline order.
std::vector<Pixel> draw(const Plan& plan) {
  py::object torch = imp("torch");
  std::vector<Pixel> ops;
  for (const PilStep& s : plan.steps) {
    if (s.kind == PilStep::Resize) {
      ops.push_back({Pixel::Resize, s.w, s.h});
    } else if (s.kind == PilStep::Flip) {
      py::object r = torch.attr("rand")(1);
      if (r < s.transform.attr("p")) ops.push_back({Pixel::Adjust, 0, 0, {tag::Op::Flip}});
    } else {
      py::object t = s.transform;
      py::tuple p = t.attr("get_params")(t.attr("brightness"), t.attr("contrast"), t.attr("saturation"), t.attr("hue"));
      for (py::handle id : p[0].attr("tolist")()) {
        const int k = id.cast<int>();
        if (k > 2 || p[k + 1].is_none()) continue;  // 3 is the hue, never set here
        static const tag::Op kOps[3] = {tag::Op::Brightness, tag::Op::Contrast, tag::Op::Saturation};
        ops.push_back({Pixel::Adjust, 0, 0, {kOps[k], p[k + 1].cast<double>()}});
      }
    }
  }
  return ops;
}

// Forked loader workers run OpenCV on one thread.
void single_thread_in_workers() {
  static pid_t configured = 0;
  const pid_t pid = ::getpid();
  if (pid == configured) return;
  configured = pid;
  if (!imp("torch.utils.data").attr("get_worker_info")().is_none()) cv::setNumThreads(1);
}

// Pillow's own Image.open. Importing Ultralytics replaces it with a wrapper that, on a file
// Pillow cannot read, tries to pip-install a HEIF plugin and retries; an unreadable training
// image must fail here as Pillow fails, not install packages.
py::object pillow_open() {
  py::object open = imp("PIL.Image").attr("open");
  py::object owner = py::getattr(open, "__module__", py::none());
  if (!owner.is_none() && py::str(owner).attr("startswith")("ultralytics").cast<bool>()) {
    py::object patches = imp("sys").attr("modules").attr("get")("ultralytics.utils.patches");
    if (!patches.is_none() && py::hasattr(patches, "_image_open")) return patches.attr("_image_open");
  }
  return open;
}

py::object pil_item(py::handle pipeline, py::handle path) {
  py::object img = pillow_open()(path).attr("convert")("RGB");
  return pipeline(img);
}

void tag_dataset_init(py::object self, py::object samples, py::object img_dir, py::object input_size,
                      py::object tag_names, py::object augment) {
  py::object T = imp("torchvision.transforms");
  py::object cfg = imp("quorel_engine.quorel_tag.train_tag").attr("cfg");
  self.attr("samples") = samples;
  self.attr("img_dir") = img_dir;
  self.attr("tag_names") = tag_names;
  self.attr("augment") = augment;
  py::tuple size = py::make_tuple(input_size, input_size);
  py::object mean = cfg.attr("PIXEL_MEAN"), std_ = cfg.attr("PIXEL_STD");
  self.attr("train_tf") = T.attr("Compose")(py::make_tuple(
      T.attr("Resize")(size), T.attr("RandomHorizontalFlip")(), T.attr("ColorJitter")(0.2, 0.2, 0.2),
      T.attr("ToTensor")(), T.attr("Normalize")(mean, std_)));
  self.attr("val_tf") = T.attr("Compose")(
      py::make_tuple(T.attr("Resize")(size), T.attr("ToTensor")(), T.attr("Normalize")(mean, std_)));
}

py::tuple tag_dataset_getitem(py::object self, py::object idx) {
  py::object sample = self.attr("samples")[idx];
  py::object fname = sample[py::int_(0)], label = sample[py::int_(1)];
  py::object path = imp("os.path").attr("join")(self.attr("img_dir"), fname);
  py::object pipeline = truthy(self.attr("augment")) ? self.attr("train_tf") : self.attr("val_tf");

  std::optional<Plan> plan = plan_of(pipeline);
  if (!plan) return py::make_tuple(pil_item(pipeline, path), label);
  single_thread_in_workers();

  const std::string file = imp("os").attr("fsencode")(path).cast<std::string>();
  cv::Mat rgb;
  {
    py::gil_scoped_release nogil;
    std::vector<std::uint8_t> bytes = quorel::fs::read_file(file);
    rgb = tag::decode_rgb(bytes);
  }
  if (rgb.empty()) return py::make_tuple(pil_item(pipeline, path), label);

  std::vector<Pixel> ops = draw(*plan);
  int out_w = rgb.cols, out_h = rgb.rows;
  for (const Pixel& op : ops)
    if (op.kind == Pixel::Resize) out_w = op.w, out_h = op.h;
  py::array_t<float> out({3, out_h, out_w});
  float* dst = out.mutable_data();
  {
    py::gil_scoped_release nogil;
    for (const Pixel& op : ops) {
      if (op.kind == Pixel::Resize) rgb = tag::resize_bilinear(rgb, op.w, op.h);
      else tag::apply(rgb, op.step);
    }
    tag::to_chw(rgb, plan->mean, plan->std_, dst);
  }
  return py::make_tuple(imp("torch").attr("from_numpy")(out), label);
}

void register_tag_dataset(py::module_& m) {
  py::object base = imp("torch.utils.data").attr("Dataset");
  py::object cls = qpy::make_class("TagDataset", py::make_tuple(base), "quorel_engine.quorel_tag.train_tag");
  qpy::add_method(cls, "__init__", &tag_dataset_init, "samples"_a, "img_dir"_a, "input_size"_a, "tag_names"_a,
                  "augment"_a = true);
  qpy::add_method(cls, "__len__", [](py::object self) { return py::len(self.attr("samples")); });
  qpy::add_method(cls, "__getitem__", &tag_dataset_getitem, "idx"_a);
  cls.attr("__doc__") =
      "Tag samples (file name, multi-hot label) as (normalised RGB tensor (3, S, S), label); the training "
      "pipeline mirrors and colour-jitters, the validation one only resizes.";
  m.attr("TagDataset") = cls;
}

}  // namespace

QUOREL_SUBMODULE_PART("quorel_engine", "quorel_tag.train_tag", register_tag_dataset);
