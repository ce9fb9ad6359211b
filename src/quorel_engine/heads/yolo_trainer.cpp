// The YOLO head trainer: writes the head's YOLO dataset, asks warm start what to build the
// model from, runs one Ultralytics training with the configured settings and reports every
// finished epoch as a progress event. Every setting is read from `cfg` when `train` runs.
#include <cstdio>
#include <string>

#include "quorel_engine/heads/yolo_trainer.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace yolo_train {

namespace {

py::object imp(const char* name) { return py::module_::import(name); }

using qpy::truthy;

std::string rule() {
  std::string s;
  for (int i = 0; i < 50; ++i) s += "\u2500";
  return s;
}

// True when a device text names CUDA: "cuda", "cuda:1", "0" or "0,1".
bool names_cuda(py::handle device) {
  std::string d = py::str(device).attr("strip")().attr("lower")().cast<std::string>();
  if (d.rfind("cuda", 0) == 0) return true;
  if (d.empty()) return false;
  for (char c : d)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == ',' || c == ' ')) return false;
  return true;
}

// Ultralytics fails outright when told "cuda" on a machine without CUDA; the other trainers
// fall back to the CPU there, and so does this one.
py::object training_device(py::object device) {
  if (!names_cuda(device)) return device;
  if (truthy(imp("torch").attr("cuda").attr("is_available")())) return device;
  return py::str("cpu");
}

// Weights an earlier run left in the reused run folder would pass for this run's: Ultralytics
// itself falls back to an existing best.pt, and the caller's salvage looks for it.
void drop_earlier_weights(py::object save_dir) {
  py::object os_path = imp("os.path");
  for (const char* name : {"best.pt", "last.pt"}) {
    py::object p = os_path.attr("join")(save_dir, "train", "weights", name);
    if (truthy(os_path.attr("lexists")(p))) imp("os").attr("remove")(p);
  }
}

// "on_fit_epoch_end": one EPOCH event per finished epoch, numbered from 1 and capped at the
// run's epoch count; a repeated call for the same epoch adds nothing. Never disturbs training.
py::cpp_function epoch_callback(py::dict seen, py::object log_fn, py::object progress, std::string head) {
  return py::cpp_function([seen, log_fn, progress, head](py::object trainer) {
    try {
      py::object epochs = py::getattr(trainer, "epochs", py::none());
      py::int_ total = truthy(epochs) ? py::int_(epochs) : py::int_(0);
      py::object ep = py::int_(py::getattr(trainer, "epoch", py::int_(0))) + py::int_(1);
      if (truthy(total) && total < ep) ep = total;
      if (ep.equal(seen["ep"])) return;
      seen["ep"] = ep;
      progress.attr("emit")(log_fn, "EPOCH", "head"_a = head, "epoch"_a = ep, "total"_a = total);
    } catch (py::error_already_set& e) {
      if (!qpy::is_ordinary(e)) throw;
    }
  });
}

std::string duration(double seconds) {
  py::object td = imp("datetime").attr("timedelta")("seconds"_a = static_cast<long long>(seconds));
  return qpy::str(td);
}

void free_memory() {
  imp("gc").attr("collect")();
  try {
    py::object cuda = imp("torch").attr("cuda");
    if (truthy(cuda.attr("is_available")())) {
      cuda.attr("empty_cache")();
      cuda.attr("ipc_collect")();
    }
  } catch (py::error_already_set& e) {
    if (!qpy::is_ordinary(e)) throw;
  }
}

py::object train(py::dict g, const HeadSpec& spec, py::object images, py::object log_fn) {
  if (log_fn.is_none()) log_fn = qpy::default_log_fn();
  py::object cfg = g["cfg"];
  auto log = [&](const std::string& text) { qpy::log(log_fn, text); };

  log("\n" + rule());
  log(std::string(spec.title) + qpy::str(cfg.attr(spec.model_knob)));
  log(rule());

  py::object yolo_cls;
  try {
    yolo_cls = qpy::import_ultralytics().attr("YOLO");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    qpy::raise_from(e, PyExc_ImportError, "ultralytics not installed. Run: pip install ultralytics");
  }

  py::object os = imp("os"), os_path = imp("os.path");
  py::object save_dir = cfg.attr(spec.save_knob);
  os.attr("makedirs")(save_dir, "exist_ok"_a = true);
  os.attr("makedirs")(cfg.attr(spec.data_knob), "exist_ok"_a = true);

  py::object label_names = g["get_labels_for_type"](images, g[spec.type_attr]);
  log("  Classes (" + std::to_string(py::len(label_names)) + "): " + qpy::repr(label_names));

  log(spec.prepare);
  py::object yaml_path = g["xml_to_yolo"]("images"_a = images, "ann_type"_a = spec.head, "label_names"_a = label_names,
                                          "img_dir"_a = cfg.attr("IMG_DIR"), "output_dir"_a = cfg.attr(spec.data_knob),
                                          "val_ratio"_a = cfg.attr("VAL_RATIO"),
                                          "random_seed"_a = cfg.attr("RANDOM_SEED"));

  py::object init = imp("quorel_engine.warm_start")
                        .attr("init_yolo")(spec.head, "label_names"_a = label_names,
                                           "default_model"_a = cfg.attr(spec.model_knob), "knob"_a = spec.model_knob,
                                           "save_dir"_a = save_dir, "log_fn"_a = log_fn);

  log("\n  Loading " + qpy::str(init) + "...");
  {
    // Offline, weights to download fail here at once rather than after Ultralytics' retries.
    py::module_ downloads = imp("quorel_engine.downloads");
    py::object url = downloads.attr("yolo_weights_url")(init);
    if (!url.is_none()) downloads.attr("require")(url);
  }
  py::object model = [&] {
    qpy::UltralyticsThreads keep;
    return yolo_cls(init);
  }();

  py::dict seen;
  seen["ep"] = py::none();
  model.attr("add_callback")("on_fit_epoch_end", epoch_callback(seen, log_fn, g["progress"], spec.head));
  // The model is in memory now, so this is safe even when it was built from the old best.pt.
  drop_earlier_weights(save_dir);

  log("  Starting training \u2014 " + qpy::str(cfg.attr("YOLO_EPOCHS")) + " epochs...");
  py::object clock = imp("time").attr("time");
  const double t0 = clock().cast<double>();

  py::dict kw;
  kw["data"] = yaml_path;
  kw["epochs"] = cfg.attr("YOLO_EPOCHS");
  kw["imgsz"] = cfg.attr("INPUT_SIZE");
  kw["batch"] = cfg.attr("YOLO_BATCH_SIZE");
  kw["workers"] = cfg.attr("NUM_WORKERS");
  kw["cache"] = false;
  kw["lr0"] = cfg.attr("YOLO_LR");
  kw["patience"] = cfg.attr("YOLO_PATIENCE");
  kw["amp"] = cfg.attr("YOLO_AMP");
  kw["device"] = training_device(cfg.attr("DEVICE"));
  kw["project"] = save_dir;
  kw["name"] = "train";
  kw["exist_ok"] = true;
  kw["augment"] = cfg.attr("YOLO_AUGMENT");
  kw["val"] = true;
  kw["save"] = true;
  kw["save_period"] = 10;
  kw["verbose"] = true;
  kw["seed"] = py::int_(py::getattr(cfg, "RANDOM_SEED", py::int_(42)));
  kw["overlap_mask"] = spec.segment;
  if (spec.segment) {
    kw["mask_ratio"] = 2;
    kw["optimizer"] = cfg.attr("YOLO_OPTIMIZER");
    kw["mosaic"] = cfg.attr("YOLO_MOSAIC");
    kw["retina_masks"] = cfg.attr("YOLO_RETINA_MASKS");
  }
  {
    // On the cores this process may use, not the machine's; the caller's count comes back after.
    qpy::UltralyticsThreads keep(qpy::allowed_cores(), /*training=*/true);
    model.attr("train")(**kw);
  }
  // Ultralytics' `augment` is test-time augmentation: only the final check of best.pt uses it.
  // Ultralytics turns it off for segmentation models (it says so), so only the box head's is.
  if (qpy::truthy(kw["augment"]) && !spec.segment)
    log("  Final validation above: test-time augmented (YOLO_AUGMENT, slower per image); the summary's "
        "metrics are the per-epoch validation, without it");

  const std::string elapsed = duration(clock().cast<double>() - t0);
  py::object best = os_path.attr("join")(save_dir, "train", "weights", "best.pt");
  log(std::string(spec.done) + elapsed);
  log("  Best model \u2192 " + qpy::str(best));
  free_memory();
  return best;
}

}  // namespace

void register_trainer(py::module_& m, const HeadSpec& spec) {
  m.attr("cfg") = imp("quorel_engine.config");
  m.attr("progress") = imp("quorel_engine.progress");
  py::object sa = imp("quorel_engine.quorel_data.split_annotations");
  m.attr("get_labels_for_type") = sa.attr("get_labels_for_type");
  m.attr(spec.type_attr) = sa.attr(spec.type_attr);
  m.attr("xml_to_yolo") = imp("quorel_engine.quorel_data.coco_to_yolo").attr("xml_to_yolo");
  py::dict g = m.attr("__dict__");
  const HeadSpec* s = &spec;
  m.def("train", [g, s](py::object images, py::object log_fn) { return train(g, *s, images, log_fn); },
        "Trains the head through Ultralytics; returns the path of the run's best checkpoint.", "images"_a,
        "log_fn"_a = py::none());
}

}  // namespace yolo_train
