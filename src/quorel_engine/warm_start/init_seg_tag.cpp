// quorel_engine.warm_start, the segmentation and tag head initialisers: each hands its trainer
// the starting network, fresh or with the base bundle's weights carried over by class name.
//
// Without a base bundle the fresh network comes back and nothing is recorded. With one, the same
// head's checkpoint is read as plain data (never unpickled objects), a network of this run's
// class count is built without pretrained weights and filled by the transfer, and the warm start
// is recorded. Whenever the base checkpoint cannot be used the reason is recorded (or, under
// BASE_BUNDLE_STRICT, raised) and a new fresh network is returned, never a half-filled one.
// Networks come back on the CPU; the trainer moves them.
#include <string>

#include "pycommon/pycommon.hpp"
#include "quorel_engine/warm_start/warm_start.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

using ws::imp;
using ws::text;
using ws::truthy;

constexpr const char* kPolygonIsYoloSeg =
    "the base bundle's polygon model is YOLO-seg (trained on CPU, or with POLYGON_USE_SEG=false) but this run trains "
    "polygon as HRNet seg - set POLYGON_USE_SEG=false to warm-start it";

// Python's round(float(value), 4), or None for a missing value.
py::object rounded(py::object value) {
  if (value.is_none()) return py::none();
  return imp("builtins").attr("round")(py::float_(value), 4);
}

// The base checkpoint is read and its class names checked by the reader inference uses; the
// network is this run's, so nothing else the file states is built from.
py::object checked() { return imp("quorel_infer.models"); }

py::object read_checkpoint(py::handle path) { return checked().attr("_read_checkpoint")(path); }

// What a head needs to start from its base checkpoint; filled inside the guarded block.
struct Loaded {
  py::object model, counts, old_classes, ckpt;
};

// Runs `use` (which loads the checkpoint and transfers it); any ordinary failure becomes a
// fresh-start record, strict, and an empty result.
template <typename F>
bool guarded(py::dict g, py::object head, py::object save_dir, py::object log_fn, F&& use) {
  try {
    use();
    return true;
  } catch (py::error_already_set& e) {
    if (!qpy::is_ordinary(e)) throw;
    const std::string reason = ws::is_incompatible(g, e) ? text(e.value()) : ws::failure_reason(e);
    g["_scratch"](head, save_dir, log_fn, reason);
    return false;
  }
}

py::object init_seg(py::dict g, py::object head, py::object backbone, py::object classes, py::object pretrained,
                    py::object save_dir, py::object log_fn) {
  py::object net = imp("quorel_infer.models").attr("HRNetSegModel");
  py::cpp_function build(
      [net, backbone](py::object nc, py::object pre) {
        // Offline, weights to download fail here at once rather than after the retries.
        if (truthy(pre)) imp("quorel_engine.downloads").attr("require_backbone")(backbone);
        return net("backbone"_a = backbone, "num_classes"_a = nc, "pretrained"_a = pre);
      },
      "nc"_a, "pre"_a = false);
  py::list names(classes);
  const auto n = py::int_(names.size());

  py::object rel = py::dict(g["_SEG_REL"])[head];
  py::dict yolo = g["_YOLO_REL"];
  py::object alt = yolo.contains(head) ? py::object(yolo[head]) : py::object(py::none());
  py::object path = g["_locate"](head, rel, save_dir, log_fn, "alt_rel"_a = alt, "alt_reason"_a = kPolygonIsYoloSeg);
  if (path.is_none()) return build(n, pretrained);

  Loaded got;
  const bool ok = guarded(g, head, save_dir, log_fn, [&] {
    got.ckpt = read_checkpoint(path);
    py::object config = got.ckpt[py::str("config")];
    got.old_classes = checked().attr("_checked_names")(config[py::str("classes")], got.ckpt.attr("get")("state_dict"),
                                                        path, "classifier.weight", "its config");
    py::object old_backbone = config.attr("get")("backbone", py::none());
    if (old_backbone.not_equal(backbone)) {
      ws::raise_incompatible(g, "the base bundle's " + text(head) + " model is " + text(old_backbone) +
                                         " but this run is configured for " + text(backbone));
    }
    got.model = build(n);
    got.counts = g["transfer"](got.model, got.ckpt[py::str("state_dict")], got.old_classes, names, build);
  });
  if (!ok) return build(n, pretrained);

  py::dict figures;
  figures["epoch"] = got.ckpt.attr("get")("epoch");
  figures["mIoU"] = rounded(got.ckpt.attr("get")("best_miou"));
  g["_started"](head, save_dir, log_fn, "source"_a = g["_rel"](path), "architecture"_a = backbone,
                "old_classes"_a = got.old_classes, "new_classes"_a = names, "tensors"_a = got.counts,
                "base"_a = figures);
  return got.model;
}

py::object init_tag(py::dict g, py::object tag_names, py::object pretrained, py::object save_dir, py::object log_fn) {
  py::object net = imp("quorel_infer.models").attr("TagClassifier");
  py::cpp_function build(
      [net](py::object nc, py::object pre) {
        if (truthy(pre)) imp("quorel_engine.downloads").attr("require_tag_weights")();
        return net("num_tags"_a = nc, "pretrained"_a = pre);
      },
      "nc"_a, "pre"_a = false);
  py::list names(tag_names);
  const auto n = py::int_(names.size());
  py::str head("tag");

  py::object path = g["_locate"](head, g["_TAG_REL"], save_dir, log_fn);
  if (path.is_none()) return build(n, pretrained);

  Loaded got;
  const bool ok = guarded(g, head, save_dir, log_fn, [&] {
    got.ckpt = read_checkpoint(path);
    py::object base_names = got.ckpt.attr("get")("tag_names", py::none());
    std::string names_from = "its tag_names list";
    if (base_names.is_none() || !truthy(base_names)) {
      // A bare state dict, or one saved without its names: the list beside it in the bundle.
      py::object file = imp("os.path").attr("join")(g["base_dir"](), g["_TAG_NAMES_REL"]);
      base_names = checked().attr("_read_tag_names")(file);
      names_from = "tag_names.json";
    }
    py::object state = got.ckpt.contains("model_state_dict") ? py::object(got.ckpt[py::str("model_state_dict")])
                                                             : got.ckpt;
    got.old_classes = checked().attr("_checked_names")(base_names, state, path, "head.4.weight", names_from);
    got.model = build(n);
    got.counts = g["transfer"](got.model, state, got.old_classes, names, build);
  });
  if (!ok) return build(n, pretrained);

  py::dict figures;
  figures["epoch"] = got.ckpt.attr("get")("epoch");
  figures["f1"] = rounded(got.ckpt.attr("get")("val_f1"));
  g["_started"](head, save_dir, log_fn, "source"_a = g["_rel"](path), "architecture"_a = "efficientnet_b0",
                "old_classes"_a = got.old_classes, "new_classes"_a = names, "tensors"_a = got.counts,
                "base"_a = figures);
  return got.model;
}

void register_warm_start_init(py::module_& m) {
  py::dict g = m.attr("__dict__");
  m.def("init_seg",
        [g](py::object head, py::object backbone, py::object classes, py::object pretrained, py::object save_dir,
            py::object log_fn) { return init_seg(g, head, backbone, classes, pretrained, save_dir, log_fn); },
        "head"_a, py::kw_only(), "backbone"_a, "classes"_a, "pretrained"_a, "save_dir"_a, "log_fn"_a);
  m.def("init_tag",
        [g](py::object tag_names, py::object pretrained, py::object save_dir, py::object log_fn) {
          return init_tag(g, tag_names, pretrained, save_dir, log_fn);
        },
        py::kw_only(), "tag_names"_a, "pretrained"_a, "save_dir"_a, "log_fn"_a);
}

}  // namespace

QUOREL_SUBMODULE_PART("quorel_engine", "warm_start", register_warm_start_init);
