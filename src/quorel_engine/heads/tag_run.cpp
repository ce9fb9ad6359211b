// quorel_engine.quorel_tag.train_tag.train: the tag head's training run. BCE on logits with
// per-tag positive weights from the training split, AdamW with a cosine schedule, the best
// epoch by validation micro F1 (ties to the lower loss), checkpoints written atomically.
#include <cmath>
#include <limits>
#include <string>

#include "core/fs/files.hpp"
#include "core/tag/tag_log.hpp"
#include "core/trainlog/epoch_progress.hpp"
#include "pycommon/pycommon.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

py::object imp(const char* name) { return py::module_::import(name); }

using qpy::truthy;

// Python's format mini-language: 7 with ">4" gives three spaces and a 7.
std::string fmt(py::handle value, const char* spec) {
  return imp("builtins").attr("format")(value, spec).cast<std::string>();
}

// os.fsencode returns bytes, so a file name that is not valid UTF-8 keeps its original bytes on
// the way to the C++ file functions.
std::string fs_bytes(py::handle path) { return imp("os").attr("fsencode")(path).cast<std::string>(); }

std::string rule() {
  std::string s;
  // The character takes three bytes in UTF-8, so it is appended as a string and the result is 150
  // bytes long.
  for (int i = 0; i < 50; ++i) s += "\u2500";
  return s;
}

// Gradients off for the validation pass, back as they were afterwards (an error included).
class NoGrad {
 public:
  explicit NoGrad(py::object torch) : torch_(std::move(torch)), was_(torch_.attr("is_grad_enabled")()) {
    torch_.attr("set_grad_enabled")(false);
  }
  ~NoGrad() {
    // Destructors are noexcept by default: an exception leaving this one would end the process.
    try {
      torch_.attr("set_grad_enabled")(was_);
    } catch (py::error_already_set&) {
      // Restoring a flag cannot fail in practice; an error here must not mask the one unwinding.
    }
  }

 private:
  // The order matters: members are initialised as declared, and was_ is read through torch_ after
  // the argument has been moved into it.
  py::object torch_, was_;
};

// torch.save into a temporary file beside `path`, renamed over it once on disk.
void save_atomic(py::object obj, py::object path) {
  quorel::fs::AtomicFile tmp(fs_bytes(path));
  qpy::torch_save_atomic(obj, tmp);
  // The save needs the GIL, so only the commit runs without it. The guard is declared last and
  // destroyed first, so the GIL is held again when the Python arguments are released.
  py::gil_scoped_release nogil;
  tmp.commit();
}

void write_text_atomic(py::object path, const std::string& text) {
  // The path is converted while the GIL is still held; everything after the release works on plain
  // C++ data.
  const std::string p = fs_bytes(path);
  py::gil_scoped_release nogil;
  quorel::fs::AtomicFile f(p);
  f.write(text);
  f.commit();
}

// Python's own % operator, so the checkpoint interval may be any Python number. The call returns a
// new reference, hence the steal, or null with a Python error set.
py::object remainder(py::handle a, py::handle b) {
  PyObject* r = PyNumber_Remainder(a.ptr(), b.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

double now() { return imp("time").attr("time")().cast<double>(); }

// Takes the module's dictionary as g and looks up its helpers there on each call, so a replaced
// helper takes effect on the next run. Setup goes from tags to samples, split, loaders and model;
// each epoch then trains, validates, and saves if it is the best so far.
py::object train(py::dict g, py::object images, py::object log_fn) {
  py::object cfg = g["cfg"], torch = g["torch"], os = imp("os"), os_path = imp("os.path");
  auto log = [&](const std::string& text) { qpy::log(log_fn, text); };

  log("\n" + rule());
  log("  TAG MODEL \u2014 EfficientNet-B0 Multi-label");
  log(rule());
  py::object save_dir = cfg.attr("TAG_SAVE_DIR");
  os.attr("makedirs")(save_dir, "exist_ok"_a = true);
  // DEVICE counts only when CUDA is available; otherwise the run uses the CPU whatever is
  // configured.
  const bool cuda = truthy(torch.attr("cuda").attr("is_available")());
  py::object device = torch.attr("device")(cuda ? py::object(cfg.attr("DEVICE")) : py::str("cpu"));

  py::object tag_names = g["get_tag_names_from_xml"](images);
  log("  Tags found  : " + qpy::repr(tag_names));
  // Returns before the old best.pt and report are removed, so a dataset without tags leaves an
  // earlier run's files in place.
  if (!truthy(tag_names)) {
    log("  No tags found \u2014 skipping tag model.");
    return py::none();
  }
  py::tuple pn = g["build_tag_samples"](images, tag_names, cfg.attr("TAG_NEG_RATIO"), cfg.attr("RANDOM_SEED"));
  py::list positives = pn[0], negatives = pn[1];
  log("  Samples       : " + std::to_string(positives.size()) + " tagged + " + std::to_string(negatives.size()) +
      " background (negatives)");
  py::list samples = positives + negatives;

  // A sample is indexed as file name at 0 and label at 1; the split gets the file name as its key.
  py::cpp_function file_of([](py::handle s) { return py::object(s[py::int_(0)]); });
  py::tuple split = g["stable_split"](samples, file_of, cfg.attr("VAL_RATIO"), cfg.attr("RANDOM_SEED"));
  py::list train_samples = split[0], val_samples = split[1];

  py::object TagDataset = g["TagDataset"];
  py::object train_ds = TagDataset(train_samples, cfg.attr("IMG_DIR"), cfg.attr("INPUT_SIZE"), tag_names,
                                   "augment"_a = true);
  py::object val_ds = TagDataset(val_samples, cfg.attr("IMG_DIR"), cfg.attr("INPUT_SIZE"), tag_names,
                                 "augment"_a = false);
  py::object batch = cfg.attr("TAG_BATCH_SIZE"), workers = cfg.attr("NUM_WORKERS");
  // A single sample always goes to validation: the run would "train" without a single step
  // (and a shuffling loader refuses an empty dataset).
  if (py::len(train_ds) == 0)
    qpy::raise(PyExc_RuntimeError, "Training would run ZERO iterations: " + std::to_string(py::len(train_ds)) +
                                       " train image(s) with batch_size=" + qpy::str(batch) +
                                       ". Add images or lower the head's batch size (e.g. --set TAG_BATCH_SIZE=2).");

  // Pinned pages only speed up copies to a GPU; without one torch warns and gains nothing.
  const bool pin = py::str(device.attr("type")).equal(py::str("cuda"));
  py::object DataLoader = g["DataLoader"];
  // The short last batch is kept: 5 samples with a batch size of 2 give three steps, and a set
  // smaller than one batch still gives one.
  py::object train_dl = DataLoader(train_ds, "batch_size"_a = batch, "shuffle"_a = true, "num_workers"_a = workers,
                                   "pin_memory"_a = pin, "drop_last"_a = false);
  py::object val_dl = DataLoader(val_ds, "batch_size"_a = batch, "shuffle"_a = false, "num_workers"_a = workers,
                                 "pin_memory"_a = pin, "drop_last"_a = false);
  log("  Train samples : " + std::to_string(train_samples.size()) + " | Val samples: " +
      std::to_string(val_samples.size()));
  log("  Num tags      : " + std::to_string(py::len(tag_names)));
  py::object model = imp("quorel_engine.warm_start")
                         .attr("init_tag")("tag_names"_a = tag_names, "pretrained"_a = cfg.attr("TAG_PRETRAINED"),
                                           "save_dir"_a = save_dir, "log_fn"_a = log_fn);
  // Moved before the optimizer is built, so that AdamW is given the parameters on the device they
  // train on.
  model = model.attr("to")(device);
  long long n_params = 0;
  for (py::handle p : model.attr("parameters")()) n_params += p.attr("numel")().cast<long long>();
  log("  Parameters    : " + fmt(py::float_(static_cast<double>(n_params) / 1000000.0), ".1f") + "M");

  py::object optim = torch.attr("optim").attr("AdamW")(model.attr("parameters")(), "lr"_a = cfg.attr("TAG_LR"),
                                                       "weight_decay"_a = cfg.attr("TAG_WEIGHT_DECAY"));
  py::object epochs = cfg.attr("TAG_EPOCHS");
  // T_max is the epoch count because the schedule steps once per epoch. With 10 epochs the rate is
  // down to half of TAG_LR after the fifth.
  py::object sched = torch.attr("optim").attr("lr_scheduler").attr("CosineAnnealingLR")(optim, "T_max"_a = epochs);

  // -1 lies below every possible F1, so the first epoch is saved even when it scores 0.
  double best_val = std::numeric_limits<double>::infinity(), best_f1 = -1.0;
  const double start = now();
  py::object best_path = os_path.attr("join")(save_dir, "best.pt");
  py::object log_path = os_path.attr("join")(save_dir, "train_log.csv");
  py::object tag_meta = os_path.attr("join")(save_dir, "tag_names.json");
  py::object val_report = os_path.attr("join")(save_dir, "val_summary.json");

  // This run's class list with an earlier run's best.pt would be a mismatched pair, and that
  // best.pt would pass for this run's when no epoch improves on nothing (or none runs).
  if (truthy(os_path.attr("lexists")(best_path))) os.attr("remove")(best_path);
  // The report is written only at the end of a run with at least one epoch, so an old one left
  // here could be taken for this run's.
  if (truthy(os_path.attr("lexists")(val_report))) os.attr("remove")(val_report);
  // Written before the first epoch, so the class list is already in place when best.pt appears.
  write_text_atomic(tag_meta, imp("json").attr("dumps")(tag_names).cast<std::string>());
  const std::string log_file = fs_bytes(log_path);
  quorel::tag::start_log(log_file);

  py::object F = g["F"];
  py::list train_labels;
  for (py::handle s : train_samples) train_labels.append(s[py::int_(1)]);
  // torch.stack refuses an empty list; the check for an empty training set above rules that out.
  // All labels must have the same shape.
  py::object stacked = torch.attr("stack")(train_labels);
  py::object n_rows = stacked.attr("shape")[py::int_(0)];
  py::object counts = stacked.attr("sum")(0);
  // Negatives per positive for each tag, kept between 1 and TAG_POS_WEIGHT_MAX. With 100 samples,
  // a tag on 20 gets 80 / 20 = 4, and one on 80 gets 0.25, raised to 1. A tag on none divides by 1
  // instead of 0 and gets 100, subject to the cap.
  py::object pos_weight =
      ((n_rows - counts) / torch.attr("clamp")(counts, "min"_a = 1.0))
          .attr("clamp")("min"_a = 1.0, "max"_a = py::float_(cfg.attr("TAG_POS_WEIGHT_MAX")))
          .attr("to")(device);
  // Training and validation share this weighted loss, so the two logged figures are on the same
  // scale.
  auto loss_of = [&](py::object logits, py::object labels) {
    return F.attr("binary_cross_entropy_with_logits")(logits, labels, "pos_weight"_a = pos_weight);
  };

  const long long n_epochs = py::int_(epochs).cast<long long>();
  constexpr long long kTagEveryEpochUpTo = 20;
  // What the validation set saw, for the pipeline's check that the head learned something: the
  // F1 of every epoch and how many different tag sets the best epoch predicted.
  py::list f1_by_epoch;
  // best_epoch stays 0 until an epoch has been saved as best; the report after the loop depends on
  // it.
  long long best_epoch = 0, best_distinct = 0, val_images = 0;
  for (long long e = 1; e <= n_epochs; ++e) {
    const double ep_start = now();
    // A long epoch shows now and then how far it has come (the interval as the segmentation heads').
    quorel::trainlog::EpochProgress progress(
        e, n_epochs, static_cast<long long>(py::len(train_dl)),
        py::float_(imp("quorel_engine.training_utils").attr("EPOCH_PROGRESS_EVERY")).cast<double>(), ep_start);
    long long n_batches = 0;
    // Needed in every epoch, because the validation pass below leaves the model in eval mode.
    model.attr("train")();
    double train_loss = 0.0;
    for (py::handle b : train_dl) {
      py::object x = b[py::int_(0)].attr("to")(device), y = b[py::int_(1)].attr("to")(device);
      py::object loss = loss_of(model(x), y);
      // PyTorch adds new gradients to the old ones, so they are cleared before each backward pass.
      optim.attr("zero_grad")();
      loss.attr("backward")();
      optim.attr("step")();
      // item() takes out a plain number, so the sum does not keep each batch's graph alive.
      train_loss += loss.attr("item")().cast<double>();
      if (auto line = progress.after_batch(++n_batches, now())) log(*line);
    }
    // A mean of batch means: a short last batch weighs as much as a full one.
    train_loss /= std::max<double>(static_cast<double>(py::len(train_dl)), 1.0);

    model.attr("eval")();
    double val_loss = 0.0;
    py::list preds, labels, logits_all;
    {
      // The braces set how long gradients stay off: the destructor restores the earlier mode at
      // the end of this block, before any checkpoint is written.
      NoGrad off(torch);
      py::object thresh = cfg.attr("TAG_SCORE_THRESH");
      for (py::handle b : val_dl) {
        py::object x = b[py::int_(0)].attr("to")(device), y = b[py::int_(1)].attr("to")(device);
        py::object logits = model(x);
        val_loss += loss_of(logits, y).attr("item")().cast<double>();
        // The comparison is strict, so a score equal to the threshold is not a prediction. As
        // floats, the 0 and 1 values can be multiplied with the labels below.
        py::object pred = (torch.attr("sigmoid")(logits).attr("__gt__")(thresh)).attr("float")();
        // Results move to the CPU batch by batch, so a whole validation set does not pile up in
        // GPU memory.
        preds.append(pred.attr("cpu")());
        labels.append(y.attr("cpu")());
        logits_all.append(logits.attr("cpu")());
      }
    }
    val_loss /= static_cast<double>(py::len(val_dl));
    py::object P = torch.attr("cat")(preds), L = torch.attr("cat")(labels), G = torch.attr("cat")(logits_all);
    py::object one = py::float_(1.0);
    // Predictions and multi-hot labels are 0 or 1, so each product marks one kind of outcome and
    // its sum counts it over all images and tags together, which makes the F1 micro-averaged.
    const double tp = (P * L).attr("sum")().attr("item")().cast<double>();
    const double fp = (P * (one - L)).attr("sum")().attr("item")().cast<double>();
    const double fn = ((one - P) * L).attr("sum")().attr("item")().cast<double>();
    // The lower bounds avoid division by zero and give 0 when nothing is predicted or present.
    // With tp 6, fp 2 and fn 4, precision is 0.75, recall 0.6 and F1 0.9 / 1.35, about 0.667.
    const double prec = tp / std::max(tp + fp, 1.0), rec = tp / std::max(tp + fn, 1.0);
    const double f1 = 2 * prec * rec / std::max(prec + rec, 1e-06);
    // Once per epoch and after the optimizer's steps, the order PyTorch expects.
    sched.attr("step")();
    const double ep_time = now() - ep_start;

    f1_by_epoch.append(f1);
    // After an epoch with F1 0.5 and loss 0.4, one with F1 0.5 and loss 0.3 replaces it; equal in
    // both, the earlier one stays.
    if (f1 > best_f1 || (f1 == best_f1 && val_loss < best_val)) {
      best_f1 = f1;
      best_val = val_loss;
      best_epoch = e;
      val_images = py::len(P);
      // Counts distinct rows of predictions: [1,0], [1,0], [0,1] gives 2. A count of 1 means every
      // image got the same tags.
      best_distinct = val_images == 0 ? 0 : py::len(torch.attr("unique")(P, "dim"_a = 0));
      py::dict ckpt;
      ckpt["epoch"] = e;
      ckpt["model_state_dict"] = model.attr("state_dict")();
      ckpt["tag_names"] = tag_names;
      ckpt["input_size"] = cfg.attr("INPUT_SIZE");
      ckpt["val_loss"] = val_loss;
      ckpt["val_f1"] = f1;
      // Computed from the raw logits rather than the thresholded predictions, which no longer hold
      // the scores.
      if (truthy(cfg.attr("TAG_PER_CLASS_THRESH"))) ckpt["thresholds"] = g["_per_class_thresholds"](G, L);
      save_atomic(ckpt, best_path);
    }
    py::object every = cfg.attr("TAG_CHECKPOINT_EVERY");
    // 0 or None turns periodic checkpoints off, and testing it first also keeps 0 out of the
    // remainder. An interval of 5 saves epochs 5, 10 and so on.
    if (truthy(every) && remainder(py::int_(e), every).equal(py::int_(0))) {
      py::dict ckpt;
      ckpt["epoch"] = e;
      ckpt["model_state_dict"] = model.attr("state_dict")();
      ckpt["tag_names"] = tag_names;
      ckpt["input_size"] = cfg.attr("INPUT_SIZE");
      save_atomic(ckpt, os_path.attr("join")(save_dir, "checkpoint_ep" + std::to_string(e) + ".pt"));
    }
    quorel::tag::append_log(log_file, quorel::tag::log_row(e, train_loss, val_loss, f1, ep_time));
    // A short run logs every epoch; a long one its first epoch, every tenth and its last, so the
    // console stays readable while train_log.csv keeps every row.
    if (n_epochs <= kTagEveryEpochUpTo || e == 1 || e % 10 == 0 || e == n_epochs)
      log("  Epoch " + fmt(py::int_(e), ">4") + "/" + qpy::str(epochs) + " | train " +
          fmt(py::float_(train_loss), ".4f") + " | val " + fmt(py::float_(val_loss), ".4f") + " | F1 " +
          fmt(py::float_(f1 * 100), ".1f") + "% | " + fmt(py::float_(ep_time), ".1f") + "s");
  }

  if (best_epoch > 0) {
    py::dict report;
    report["best_epoch"] = best_epoch;
    report["val_images"] = val_images;
    report["best_distinct_tag_sets"] = best_distinct;
    report["f1_by_epoch"] = f1_by_epoch;
    write_text_atomic(val_report, imp("json").attr("dumps")(report).cast<std::string>());
  }

  // Whole seconds, so that 65 prints as 0:01:05 without a fraction.
  py::object elapsed = imp("datetime").attr("timedelta")("seconds"_a = static_cast<long long>(now() - start));
  log("\n  Tag training complete | Time: " + qpy::str(elapsed));
  log("  Best model \u2192 " + qpy::str(best_path));
  log("  Tag names  \u2192 " + qpy::str(tag_meta));
  return best_path;
}

void register_train_tag_run(py::module_& m) {
  // This is the module's live dictionary, not a copy, so names added to the module after this
  // registration are visible to train too.
  py::dict g = m.attr("__dict__");
  m.def("train", [g](py::object images, py::object log_fn) { return train(g, images, log_fn); },
        "Trains the tag head; returns the best checkpoint's path, or None when the dataset has no tags.",
        "images"_a, "log_fn"_a = imp("builtins").attr("print"));
}

}  // namespace

// Registers into the same submodule as the TagDataset part, which is where train finds
// g["TagDataset"].
QUOREL_SUBMODULE_PART("quorel_engine", "quorel_tag.train_tag", register_train_tag_run);
