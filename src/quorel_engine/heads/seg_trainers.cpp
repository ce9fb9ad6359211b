// quorel_engine.quorel_keypoint, quorel_polygon_seg, quorel_polyline: the HRNet segmentation
// trainer procedure the three head modules share.
#include "quorel_engine/heads/seg_trainers.hpp"

#include <string>

namespace py = pybind11;
using namespace py::literals;

namespace quorel_engine::seg {

namespace {

// Calls Python's own int, so a knob is converted as int() does it: 3.7 becomes 3, "12" becomes 12,
// and None raises TypeError.
py::object to_int(py::handle v) {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type))(v);
}
py::object to_float(py::handle v) {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyFloat_Type))(v);
}

// Reads SegDatasetBase and the preset from m, so both must be there before this runs.
py::object make_dataset_class(py::module_& m, const HeadSpec& spec) {
  py::object base = m.attr("SegDatasetBase");
  py::object cls = qpy::make_class(spec.dataset_class, py::make_tuple(base), m.attr("__name__").cast<std::string>());
  cls.attr("ann_key") = spec.ann_key;
  py::object preset = m.attr(spec.preset);
  // With a size field the constructor takes the size between class_names and augment. make_dataset
  // in train passes its arguments by position and relies on that order.
  if (spec.size_field == nullptr) {
    qpy::add_method(
        cls, "__init__",
        [base](py::object self, py::object images, py::object img_dir, py::object input_size, py::object class_names,
               py::object augment, py::object aug) {
          base.attr("__init__")(self, images, img_dir, input_size, class_names, augment, aug);
        },
        "images"_a, "img_dir"_a, "input_size"_a, "class_names"_a, "augment"_a, "aug"_a = preset);
  } else {
    // The lambda outlives this call, so it holds its own copy of the name.
    const std::string field = spec.size_field;
    qpy::add_method(
        cls, "__init__",
        [base, field](py::object self, py::object images, py::object img_dir, py::object input_size,
                      py::object class_names, py::object size, py::object augment, py::object aug) {
          base.attr("__init__")(self, images, img_dir, input_size, class_names, augment, aug);
          // Stored under the same name that _rasterize_masks reads back, so it must be set before
          // a mask is drawn.
          py::setattr(self, field.c_str(), size);
        },
        "images"_a, "img_dir"_a, "input_size"_a, "class_names"_a, py::arg(spec.size_field), "augment"_a,
        "aug"_a = preset);
  }
  const Drawing how = spec.drawing;
  // An empty string marks a head without a size; rasterize then gets None.
  const std::string field = spec.size_field ? spec.size_field : "";
  py::options plain_doc;  // the documentation string is the text alone, without a signature
  plain_doc.disable_function_signatures();
  qpy::add_method(
      cls, "_rasterize_masks",
      [how, field](py::object self, py::object anns, py::object orig_w, py::object orig_h, py::object S) {
        // Read at each call, so a changed attribute applies from the next mask on.
        py::object size = field.empty() ? py::none() : py::object(self.attr(field.c_str()));
        return rasterize(self, anns, orig_w, orig_h, S, how, size);
      },
      py::arg(spec.ann_key), "orig_w"_a, "orig_h"_a, "S"_a, py::doc(spec.raster_doc));
  cls.attr("__doc__") = spec.dataset_doc;
  return cls;
}

// Reads the knobs when called, not at registration, so changes made to cfg in between count. The
// class list and numbers are settled first, then everything goes to train_seg_model as keywords.
py::object train(py::module_ m, const HeadSpec& spec, py::object images, py::object log_fn, py::object classes) {
  py::object cfg = m.attr("cfg");
  const std::string prefix = spec.prefix;
  auto knob = [&](const std::string& key) { return cfg.attr(key.c_str()); };

  py::list names;
  // A non-empty argument wins over the configured list. With classes=[] and a configured ["a"],
  // the run uses ["a"]; with both empty it raises.
  if (truthy(classes)) names = py::list(classes);
  else if (py::object fallback = knob(prefix + "CLASSES"); truthy(fallback)) names = py::list(fallback);
  if (names.empty()) qpy::raise(PyExc_RuntimeError, spec.no_classes);

  py::object input_size = to_int(knob(prefix + "INPUT_SIZE"));
  // None here makes make_dataset leave the size argument out. A spec must therefore set size_knob
  // and size_field together or neither, or the positional arguments would shift.
  py::object size = spec.size_knob ? to_int(knob(spec.size_knob)) : py::none();
  const std::string dataset_class = spec.dataset_class;
  // Captures by value, since Python may keep the function after train's locals are gone. It does
  // not pass aug, so the preset default applies.
  py::object make_dataset = py::cpp_function(
      [m, cfg, dataset_class, input_size, names, size](py::object imgs, py::object augment) {
        py::object cls = m.attr(dataset_class.c_str());
        py::object img_dir = cfg.attr("IMG_DIR");
        if (size.is_none()) return cls(imgs, img_dir, input_size, names, augment);
        return cls(imgs, img_dir, input_size, names, size, augment);
      },
      py::name("make_dataset"), "imgs"_a, "augment"_a);

  py::dict kw;
  kw["ann_key"] = spec.ann_key;
  kw["classes"] = names;
  kw["make_dataset"] = make_dataset;
  kw["save_dir"] = knob(spec.save_dir_knob);
  kw["log_fn"] = log_fn;
  // The banner names the backbone this run builds, whichever is configured.
  kw["title"] = py::str(spec.title).attr("format")("backbone"_a = knob(prefix + "BACKBONE"));
  kw["name"] = spec.name;
  kw["device_pref"] = knob("DEVICE");
  kw["backbone"] = knob(prefix + "BACKBONE");
  kw["pretrained"] = knob(prefix + "PRETRAINED");
  kw["input_size"] = input_size;
  // Converting here makes a malformed number fail before train_seg_model is called.
  kw["epochs"] = to_int(knob(prefix + "EPOCHS"));
  kw["batch_size"] = to_int(knob(prefix + "BATCH_SIZE"));
  kw["lr"] = to_float(knob(prefix + "LR"));
  kw["weight_decay"] = to_float(knob(prefix + "WEIGHT_DECAY"));
  kw["warmup_iters"] = to_int(knob(prefix + "WARMUP_ITERS"));
  kw["bce_w"] = to_float(knob(prefix + "BCE_WEIGHT"));
  kw["dice_w"] = to_float(knob(prefix + "DICE_WEIGHT"));
  kw["save_every"] = to_int(knob(prefix + "CHECKPOINT_EVERY"));
  kw["val_thresh"] = to_float(knob(prefix + "THRESH"));
  kw["num_workers"] = knob("NUM_WORKERS");
  py::dict extra;
  // The keypoint head adds {"disk_radius": radius}; a head without a size passes an empty dict.
  if (spec.size_field) extra[spec.size_field] = size;
  kw["ckpt_config_extra"] = extra;
  kw["best_name"] = spec.best_name;
  kw["sidecar_name"] = spec.sidecar_name;
  kw["csv_name"] = spec.csv_name;
  kw["periodic_prefix"] = spec.periodic_prefix;
  // The defaults 42 and 0.2 apply only when cfg lacks the attribute; one set to None still fails
  // in the conversion.
  kw["seed"] = to_int(py::getattr(cfg, "RANDOM_SEED", py::int_(42)));
  kw["val_ratio"] = to_float(py::getattr(cfg, "VAL_RATIO", py::float_(0.2)));
  kw["head_key"] = spec.head_key;
  return m.attr("train_seg_model")(images, **kw);
}

}  // namespace

void register_seg_trainer(py::module_& m, const HeadSpec& spec, std::initializer_list<const char*> extra_names) {
  // The package folder is not put on sys.path: inside an installed package that would only
  // shadow other modules.
  m.attr("os") = py::module_::import("os");
  m.attr("sys") = py::module_::import("sys");
  m.attr("np") = py::module_::import("numpy");
  m.attr("cfg") = py::module_::import("quorel_engine.config");
  py::module_ tu = py::module_::import("quorel_engine.training_utils");
  // Must come before make_dataset_class, which looks up the base class and the preset in m.
  for (const char* n : {"SegDatasetBase", "train_seg_model", spec.preset}) m.attr(n) = tu.attr(n);
  for (const char* n : extra_names) m.attr(n) = tu.attr(n);
  m.attr(spec.dataset_class) = make_dataset_class(m, spec);
  // Only the address is kept, so the spec must live as long as the module, as a namespace-scope
  // constant does.
  const HeadSpec* s = &spec;
  m.def(
      "train",
      [m, s](py::object images, py::object log_fn, py::object classes) { return train(m, *s, images, log_fn, classes); },
      "images"_a, "log_fn"_a = qpy::default_log_fn(), "classes"_a = py::none(),
      "Trains this head from the dataset's image records; returns the path of its best checkpoint.");
}

}  // namespace quorel_engine::seg
