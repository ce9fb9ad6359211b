// quorel_engine.training_utils: the engine shared by the HRNet segmentation heads. This file
// holds the module's set-up, the augmentation presets, the BCE + Dice loss, the IoU counts, the
// warm-up cosine schedule and the GPU cache release; training_utils_dataset.cpp the datasets
// and augmentation, training_utils_run.cpp the training run.
#include <cmath>

#include "quorel_engine/heads/training_utils.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace quorel_engine::seg {

using qpy::truthy;

// Returns what the body returns and drops the value of __enter__, so a caller that needs the
// managed object must hold it already. __exit__ receives three None values even after a Python
// error: the manager cannot see or swallow that error, which is rethrown.
py::object within(py::object ctx, const std::function<py::object()>& body) {
  ctx.attr("__enter__")();
  py::object result;
  try {
    result = body();
  } catch (py::error_already_set&) {
    ctx.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  ctx.attr("__exit__")(py::none(), py::none(), py::none());
  return result;
}

namespace {

py::module_ torch() { return py::module_::import("torch"); }

// Batch, height and width of a (B, C, H, W) tensor; reducing over them leaves one value per class.
py::tuple class_dims() { return py::make_tuple(0, 2, 3); }

// Loss in float32 whatever the caller's mixed-precision state.
py::object bce_dice_loss(py::object logits, py::object targets, py::object bce_w, py::object dice_w,
                         py::object eps) {
  // Both passes of the training run call this inside their own autocast region, so mixed precision
  // has to be switched off again locally.
  py::object ctx = torch().attr("autocast")("device_type"_a = logits.attr("device").attr("type"), "enabled"_a = false);
  return within(ctx, [&]() -> py::object {
    // Leaving autocast does not convert tensors that are already half precision, so both inputs
    // are cast explicitly.
    py::object lg = logits.attr("float")();
    py::object tg = targets.attr("float")();
    py::object F = py::module_::import("torch.nn.functional");
    py::object bce = F.attr("binary_cross_entropy_with_logits")(lg, tg, "reduction"_a = "mean");
    py::object probs = torch().attr("sigmoid")(lg);
    py::object inter = (probs * tg).attr("sum")("dim"_a = class_dims());
    py::object psum = probs.attr("sum")("dim"_a = class_dims());
    py::object tsum = tg.attr("sum")("dim"_a = class_dims());
    // Sums cover the whole batch, giving one Dice value per class: an intersection of 30 with sums
    // of 50 and 40 gives 60/90, about 0.667. A class with neither target nor predicted mass gives
    // eps/eps = 1 and so adds no loss.
    py::object dice_per_c = (py::int_(2) * inter + eps) / (psum + tsum + eps);
    py::object dice = py::float_(1.0) - dice_per_c.attr("mean")();
    py::object loss = bce_w * bce + dice_w * dice;
    // Gradients flow through the first element alone; the two parts are detached because they
    // serve as figures for the log.
    return py::make_tuple(loss, bce.attr("detach")(), dice.attr("detach")());
  });
}

// Predictions are probabilities strictly above the threshold.
std::pair<py::object, py::object> counts(py::object probs, py::object targets, py::object thresh) {
  // PyObject_RichCompare returns the elementwise tensor as a new reference, hence the steal; null
  // means that the comparison raised.
  auto above = py::reinterpret_steal<py::object>(PyObject_RichCompare(probs.ptr(), thresh.ptr(), Py_GT));
  if (!above) throw py::error_already_set();
  py::object preds = above.attr("float")();
  py::object prod = preds * targets;
  py::object inter = prod.attr("sum")("dim"_a = class_dims());
  // With 0/1 values, p + t - p*t is 1 where either is set: a pixel set in both gives 1 + 1 - 1 = 1
  // and is not counted twice.
  py::object uni = (preds + targets - prod).attr("sum")("dim"_a = class_dims());
  return {inter, uni};
}

// Returns raw counts rather than a ratio, so that validation can add them up over its batches
// before dividing once.
py::object iou_stats(py::object probs, py::object targets, py::object thresh) {
  return within(torch().attr("no_grad")(), [&]() -> py::object {
    auto [inter, uni] = counts(probs, targets, thresh);
    return py::make_tuple(inter, uni);
  });
}

// A class absent from both prediction and target yields eps/eps = 1 here, while validate marks
// such a class NaN and leaves it out of its mean.
py::object compute_iou(py::object probs, py::object targets, py::object thresh, py::object eps) {
  return within(torch().attr("no_grad")(), [&]() -> py::object {
    auto [inter, uni] = counts(probs, targets, thresh);
    return (inter + eps) / (uni + eps);
  });
}

// Calls Python's int on the value, so a float is truncated instead of refused.
long long as_int(py::handle v) {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type))(v).cast<long long>();
}

// Linear warm-up capped at 3% of the run, then a half cosine to zero (and on, unclamped).
py::object make_warmup_cosine(py::object total_iters, py::object warmup_iters) {
  const long long total = std::max(1LL, as_int(total_iters));
  const long long cap = static_cast<long long>(0.03 * static_cast<double>(total));
  // For 1000 iterations the cap is 30, so a requested warm-up of 500 becomes 30. For 20 iterations
  // the cap is 0 and the outer max lifts the warm-up to 1, which keeps the division by warmup
  // defined.
  const long long warmup = std::max(1LL, std::min(as_int(warmup_iters), cap));
  return py::cpp_function(
      [total, warmup](double step) {
        // Counting from step + 1 avoids a first iteration at rate zero: with a warm-up of 30, step
        // 0 gives 1/30 and step 29 gives 1.0.
        if (step < static_cast<double>(warmup)) return (step + 1) / static_cast<double>(warmup);
        // Continues from 1.0 without a jump. With 1000 iterations and a warm-up of 30, step 30
        // gives 1.0, step 515 gives 0.5 and step 1000 gives 0. The max guards a run whose total
        // equals its warm-up.
        const double frac = (step - static_cast<double>(warmup)) / static_cast<double>(std::max(1LL, total - warmup));
        return 0.5 * (1.0 + std::cos(M_PI * frac));
      },
      py::name("lr_lambda"), "step"_a);
}

// Collection comes first because tensors caught in reference cycles still hold their blocks, and
// empty_cache can return only unused ones. Errors that is_ordinary accepts are dropped, so this
// clean-up does not fail a finished run over them.
void free_gpu() {
  py::module_::import("gc").attr("collect")();
  try {
    py::object cuda = torch().attr("cuda");
    if (truthy(cuda.attr("is_available")())) cuda.attr("empty_cache")();
  } catch (py::error_already_set& e) {
    if (!qpy::is_ordinary(e)) throw;
  }
}

// A key left out is read as None by _apply_aug and switches that step off. Lines and points
// therefore get neither flip nor scaling, and at most 5 degrees of rotation against 15 for
// polygons.
py::dict preset(bool polygon) {
  py::dict d;
  d["color_jitter"] = true;
  if (polygon) d["hflip"] = true;
  d["rotate_deg"] = polygon ? 15.0 : 5.0;
  if (polygon) d["scale_range"] = py::make_tuple(0.8, 1.2);
  return d;
}

py::object float32_triple(double a, double b, double c) {
  return py::module_::import("numpy").attr("array")(py::make_tuple(a, b, c), "dtype"_a = "float32");
}

void register_training_utils(py::module_& m) {
  for (const char* name : {"os", "csv", "time", "json", "math", "datetime"}) m.attr(name) = py::module_::import(name);
  m.attr("np") = py::module_::import("numpy");
  m.attr("torch") = torch();
  m.attr("F") = py::module_::import("torch.nn.functional");
  py::module_ data = py::module_::import("torch.utils.data");
  // train_seg_model looks up DataLoader, HRNetSegModel, progress and stable_split on this module
  // by name at run time, so these attributes must stay even though nothing in this file reads
  // them.
  m.attr("Dataset") = data.attr("Dataset");
  m.attr("DataLoader") = data.attr("DataLoader");
  m.attr("HRNetSegModel") = py::module_::import("quorel_infer.models").attr("HRNetSegModel");
  m.attr("progress") = py::module_::import("quorel_engine.progress");
  m.attr("stable_split") = py::module_::import("quorel_engine.splits").attr("stable_split");

  // The 8-bit path of normalised_image carries the same six numbers as literals, while its NumPy
  // path reads these attributes; a change has to be made in both places.
  m.attr("_MEAN") = float32_triple(0.485, 0.456, 0.406);
  m.attr("_STD") = float32_triple(0.229, 0.224, 0.225);
  // Seconds between the progress lines inside a training epoch (0: none).
  m.attr("EPOCH_PROGRESS_EVERY") = 30.0;
  // Each call builds a separate dict, so changing one preset in place leaves the others as they
  // are.
  m.attr("AUG_LINES") = preset(false);
  m.attr("AUG_POINTS") = preset(false);
  m.attr("AUG_POLYGON") = preset(true);

  m.def("bce_dice_loss", &bce_dice_loss, "logits"_a, "targets"_a, "bce_w"_a, "dice_w"_a, "eps"_a = 1e-6,
        "BCE + soft Dice over (B, C, H, W) logits, in float32: returns (loss, bce, dice).");
  m.def("compute_iou", &compute_iou, "probs"_a, "targets"_a, "thresh"_a, "eps"_a = 1e-6,
        "Per-class (inter + eps) / (union + eps) of one batch (kept for older callers).");
  m.def("make_warmup_cosine", &make_warmup_cosine, "total_iters"_a, "warmup_iters"_a,
        "Per-iteration LR multiplier: linear warm-up (at most 3% of the run), then half cosine to 0.");
  m.def("iou_stats", &iou_stats, "probs"_a, "targets"_a, "thresh"_a,
        "Per-class intersection and union pixel counts of thresholded probabilities.");
  // Must follow the Dataset assignment above, because the dataset base class is derived from
  // m.attr("Dataset").
  register_dataset(m);
  m.def("_free_gpu", &free_gpu, "Collects garbage and returns cached GPU memory to the device.");
  register_run(m);
}

}  // namespace

}  // namespace quorel_engine::seg

QUOREL_SUBMODULE("quorel_engine", "training_utils", quorel_engine::seg::register_training_utils, nullptr);
