// quorel_engine.master_train: the notes the pipeline logs before training: the installed
// Ultralytics release against the supported range, and whether this run's validation split can
// hold images that a base bundle was trained on.
#include <string>

#include "quorel_engine/pipeline/internal.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace quorel_mt {
namespace {

constexpr const char* kOldSplitNote =
    "the base bundle was trained before quorel 0.3.2 with the old shuffle-based split: most of this run's "
    "validation images were in the base model's training set, so this run's val metrics will read optimistic. "
    "Retrains from this run's bundle onward are not affected.";

// Returns None whenever there is nothing to say: no YOLO head in the plan, no readable version, or
// a release between the two bounds. The bounds and type names are read from the module at each
// call, not at registration.
py::object ultralytics_note(py::module_ m, py::object plan, py::object polygon_as_seg, py::object version) {
  py::list yolo;
  for (py::handle t : plan) {
    // Polygon counts as a YOLO head only when polygon_as_seg is false; otherwise a plan of polygon
    // alone leaves the list empty.
    if (t.equal(m.attr("BBOX_TYPE")) || (t.equal(m.attr("POLYGON_TYPE")) && !truthy(polygon_as_seg)))
      yolo.append(t);
  }
  if (yolo.empty()) return py::none();
  // Reached only with a YOLO head planned, so other runs never import Ultralytics here. A version
  // passed in skips the import altogether.
  if (version.is_none()) {
    try {
      version = qpy::import_ultralytics().attr("__version__");
    } catch (py::error_already_set& e) {
      if (!qpy::is_ordinary(e)) throw;
      return py::none();
    }
  }
  py::str shown(version);
  // The match is anchored at the start only, so "8.4.90.post1" still gives 8, 4, 90, while "8.4"
  // does not match and yields no note.
  py::object match = py::module_::import("re").attr("match")(R"((\d+)\.(\d+)\.(\d+))", shown);
  if (match.is_none()) return py::none();
  // Compared as integers, 8.4.108 sorts after 8.4.91; as strings "108" would sort before "91".
  py::tuple triple = builtin("tuple")(builtin("map")(builtin("int"), match.attr("groups")()));
  py::object op = py::module_::import("operator");
  if (truthy(op.attr("ge")(triple, m.attr("_ULTRA_DIVERGES_FROM"))))
    return py::str("Ultralytics " + std::string(shown) + " is installed. From 8.4.91 on, YOLO training (" +
                   qpy::str(py::str(", ").attr("join")(yolo)) +
                   ") diverges on small datasets (measured on 8.4.108 and 8.4.150); quorel supports "
                   ">=8.4.52,<8.4.91. Use ultralytics==8.4.90.");
  if (truthy(op.attr("lt")(triple, m.attr("_ULTRA_SEG_FIXED"))) && yolo.contains(m.attr("POLYGON_TYPE")))
    return py::str("Ultralytics " + std::string(shown) +
                   " is installed. 8.4.0-8.4.51 crash YOLO-seg polygon training on any batch with no assigned "
                   "object. Use ultralytics==8.4.90.");
  return py::none();
}

py::dict split_now() {
  py::module_ c = cfg();
  py::dict out;
  out["scheme"] = py::module_::import("quorel_engine.splits").attr("SPLIT_SCHEME");
  // Coercing here lets a seed configured as "42" compare equal to a recorded 42. finish_run stores
  // this same dict in the bundle's train_meta under "split", the key split_check reads.
  out["seed"] = builtin("int")(attr_or(c, "RANDOM_SEED", py::int_(42)));
  out["val_ratio"] = builtin("float")(attr_or(c, "VAL_RATIO", py::float_(0.2)));
  return out;
}

// With the same scheme and seed an image's side depends only on its hash and the ratio, so a
// base ratio at least as large as ours keeps every validation image of ours out of its training.
py::dict split_check(py::module_ m, py::object trained_with) {
  py::dict now = m.attr("_split_now")();
  py::object base = truthy(trained_with) ? trained_with.attr("get")("split") : py::none();
  py::dict out;
  // Without a recorded split there is nothing to compare, so the validation set is reported as not
  // clean.
  if (!truthy(base)) {
    out["clean_val"] = false;
    out["base"] = py::none();
    out["this_run"] = now;
    out["note"] = kOldSplitNote;
    return out;
  }
  py::list parts;
  auto part = [&](const char* key) {
    parts.append(py::str(std::string(key) + " " + qpy::repr(base.attr("get")(key)) + " vs " + qpy::repr(now[key]) +
                         " now"));
  };
  // A key missing from the base record reads as None and so counts as a difference.
  for (const char* key : {"scheme", "seed"})
    if (base.attr("get")(key).not_equal(now[key])) part(key);
  // A missing ratio becomes 0.0, which is below any positive ratio and is therefore reported; part
  // then shows it as None.
  py::object base_ratio = builtin("float")(base.attr("get")("val_ratio", 0.0));
  // An image goes to validation when its unit value is below the ratio. With base 0.1 and 0.2 now,
  // a value of 0.15 was training then and is validation now; with base 0.3 it was validation both
  // times.
  if (truthy(py::module_::import("operator").attr("lt")(base_ratio, now["val_ratio"]))) part("val_ratio");
  out["clean_val"] = parts.empty();
  out["base"] = base;
  out["this_run"] = now;
  if (parts.empty()) {
    out["note"] = py::none();
  } else {
    out["note"] = py::str("the base bundle used a different train/val split (" +
                          qpy::str(py::str(", ").attr("join")(parts)) +
                          "), so this run's validation set can include images the base model trained on - its val "
                          "metrics may read optimistic");
  }
  return out;
}

void register_notes(py::module_& m) {
  // Exclusive upper bound of the polygon crash note: 8.4.51 gets it, 8.4.52 does not.
  m.attr("_ULTRA_SEG_FIXED") = py::make_tuple(8, 4, 52);
  // Inclusive lower bound of the divergence note: 8.4.91 gets it, 8.4.90 does not.
  m.attr("_ULTRA_DIVERGES_FROM") = py::make_tuple(8, 4, 91);
  m.def("_ultralytics_note",
        [m](py::object plan, py::object polygon_as_seg, py::object version) {
          return ultralytics_note(m, plan, polygon_as_seg, version);
        },
        "plan"_a, "polygon_as_seg"_a, "version"_a = py::none());
  m.def("_split_now", &split_now);
  m.def("_split_check", [m](py::object trained_with) { return split_check(m, trained_with); }, "trained_with"_a);
}

}  // namespace
}  // namespace quorel_mt

QUOREL_SUBMODULE_PART("quorel_engine", "master_train", quorel_mt::register_notes);
