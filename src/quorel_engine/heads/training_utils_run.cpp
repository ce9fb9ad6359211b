// quorel_engine.training_utils, the training run `train_seg_model` shared by the HRNet
// segmentation heads: eligibility and split, loaders, network (warm start when a head key is
// given), AdamW with the warm-up cosine schedule, per-epoch validation IoU, the training log,
// and the best and periodic checkpoints. Checkpoints and the class-list sidecar are written to
// a temporary file and renamed, so an interrupted write never destroys the last good one.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/fs/files.hpp"
#include "core/trainlog/epoch_progress.hpp"
#include "core/trainlog/trainlog.hpp"
#include "quorel_engine/heads/training_utils.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace quorel_engine::seg {

namespace {

namespace qt = quorel::trainlog;

py::module_ torch() { return py::module_::import("torch"); }
// Fetched at each use, so functions and settings replaced on the Python module take effect in a
// run.
py::module_ utils() { return py::module_::import("quorel_engine.training_utils"); }
py::object join(py::handle a, py::handle b) { return py::module_::import("os.path").attr("join")(a, b); }
std::string text(py::handle v) { return qpy::str(v); }
long long as_ll(py::handle v) { return py::reinterpret_borrow<py::object>(v).cast<long long>(); }
// Goes through Python's float(), so integers and other numeric objects are accepted too.
double as_double(py::handle v) { return py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>(); }

std::string printf_text(const char* fmt, double v) {
  // Handled separately because snprintf may print a NaN with a sign, as -nan.
  if (std::isnan(v)) return "nan";
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// Writes through `write(temp_path)` into a temporary file beside `dest`, then renames it over
// `dest`; on any failure the temporary file goes and `dest` stays as it was.
void write_atomically(py::handle dest, const std::function<void(const std::string&)>& write) {
  quorel::fs::AtomicFile file(qpy::fspath(dest));
  write(file.temp_path());
  file.commit();
}

void save_checkpoint(py::object payload, py::handle dest) {
  // torch.save is given a path, so it opens and closes the file itself and the data is complete
  // before commit renames it.
  write_atomically(dest, [&](const std::string& tmp) { torch().attr("save")(payload, tmp); });
}

void write_sidecar(py::object classes, py::handle dest) {
  // Serialised before any file is opened, so a value that json cannot encode fails without
  // starting a write.
  py::object body = py::module_::import("json").attr("dumps")(classes, "indent"_a = 2);
  write_atomically(dest, [&](const std::string& tmp) {
    py::object f = py::module_::import("builtins").attr("open")(tmp, "w", "encoding"_a = "utf-8");
    // The file object closes when within ends, which flushes the text before the rename.
    within(f, [&]() -> py::object { return f.attr("write")(body); });
  });
}

// A best checkpoint left by an earlier run must not pass for this run's: it goes before training.
void remove_stale(py::handle path, py::handle log_fn) {
  py::module_ os_path = py::module_::import("os.path");
  // isfile follows links and is false for a dangling one, so islink is asked as well. A directory
  // of that name is left alone.
  if (!truthy(os_path.attr("isfile")(path)) && !truthy(os_path.attr("islink")(path))) return;
  py::module_::import("os").attr("remove")(path);
  qpy::log(log_fn, "  Removed stale : " + text(path));
}

// Builds the config dict stored in the best checkpoint. The head's extra entries are merged last
// with override on, so they win over the four set here when a key is the same.
py::dict checkpoint_config(py::object backbone, py::object classes, py::object input_size, py::object extra) {
  py::dict cfg;
  cfg["backbone"] = backbone;
  cfg["num_classes"] = py::len(classes);
  cfg["classes"] = py::list(classes);
  cfg["input_size"] = input_size;
  // PyMapping_Check is also true for lists and strings, so a keys attribute is required too; the
  // message follows the one Python gives for ** unpacking.
  if (!PyMapping_Check(extra.ptr()) || !py::hasattr(extra, "keys"))
    qpy::raise(PyExc_TypeError, "'" + text(py::type::handle_of(extra).attr("__name__")) + "' object is not a mapping");
  if (PyDict_Merge(cfg.ptr(), extra.ptr(), 1) != 0) throw py::error_already_set();
  return cfg;
}

// Figures of one epoch. The losses hold sums weighted by batch size while a pass runs and become
// means at its end; iou has one entry per class in class order, NaN where the class did not occur.
struct Epoch {
  double tr_loss = 0, tr_bce = 0, tr_dice = 0, va_loss = 0, miou = 0;
  std::vector<double> iou;
};

// With enabled set to false the region changes nothing, so the same code serves CPU runs.
py::object autocast(bool cuda) { return torch().attr("amp").attr("autocast")("cuda", "enabled"_a = cuda); }

// Seconds on a monotonic clock, for the pacing of the progress lines.
double monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One pass over the training loader that updates weights, scaler and schedule batch by batch and
// leaves the mean losses in e. The schedule advances per batch, not per epoch, because
// make_warmup_cosine counts iterations.
void train_pass(py::object model, py::object loader, py::object device, py::object optim, py::object sched,
                py::object scaler, bool cuda, py::object bce_w, py::object dice_w, Epoch& e,
                qt::EpochProgress& progress, const std::function<void(const std::string&)>& log) {
  model.attr("train")();
  long long n_seen = 0, n_batches = 0;
  for (py::handle batch : loader) {
    py::object img_t = batch[py::int_(0)].attr("to")(device);
    py::object mask_t = batch[py::int_(1)].attr("to")(device);
    optim.attr("zero_grad")("set_to_none"_a = true);
    py::tuple out = within(autocast(cuda), [&]() -> py::object {
      py::object logits = model(img_t);
      return utils().attr("bce_dice_loss")(logits, mask_t, bce_w, dice_w);
    });
    // The order matters: backward runs on the scaled loss, the scaler's step undoes the scaling
    // and skips the update if gradients are infinite or NaN, and update then adjusts the scale for
    // the next batch.
    scaler.attr("scale")(out[0]).attr("backward")();
    scaler.attr("step")(optim);
    scaler.attr("update")();
    sched.attr("step")();
    const long long bs = as_ll(img_t.attr("shape")[py::int_(0)]);
    // Weighted by batch size so a short batch does not count as much as a full one: 8 images at
    // 0.5 and 2 at 1.0 give 6/10 = 0.6, not 0.75.
    e.tr_loss += out[0].attr("item")().cast<double>() * static_cast<double>(bs);
    e.tr_bce += out[1].attr("item")().cast<double>() * static_cast<double>(bs);
    e.tr_dice += out[2].attr("item")().cast<double>() * static_cast<double>(bs);
    n_seen += bs;
    if (auto line = progress.after_batch(++n_batches, monotonic())) log(*line);
    // The loop runs in C++, so pending signals are checked by hand; this lets Ctrl-C stop training
    // between batches.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
  // The max avoids a division by zero when the loader yields nothing; the means are then 0.
  const double n = static_cast<double>(std::max(1LL, n_seen));
  e.tr_loss /= n;
  e.tr_bce /= n;
  e.tr_dice /= n;
}

// Measures the loss and the per-class IoU over the whole validation set with the network in eval
// mode. train_pass switches back to train mode at its start, so the two can alternate.
void validate(py::object model, py::object loader, py::object device, bool cuda, int num_classes, py::object bce_w,
              py::object dice_w, py::object val_thresh, Epoch& e) {
  model.attr("eval")();
  // Running totals stay on the device, so the counts are fetched once at the end instead of after
  // each batch.
  py::object inter_sum = torch().attr("zeros")(num_classes, "dtype"_a = torch().attr("float32"), "device"_a = device);
  py::object union_sum = torch().attr("zeros")(num_classes, "dtype"_a = torch().attr("float32"), "device"_a = device);
  long long va_seen = 0;
  within(torch().attr("no_grad")(), [&]() -> py::object {
    for (py::handle batch : loader) {
      py::object img_t = batch[py::int_(0)].attr("to")(device);
      py::object mask_t = batch[py::int_(1)].attr("to")(device);
      // Declared outside the lambda because the autocast region returns only the loss, while the
      // logits are needed after it.
      py::object logits;
      py::object loss = within(autocast(cuda), [&]() -> py::object {
        logits = model(img_t);
        return utils().attr("bce_dice_loss")(logits, mask_t, bce_w, dice_w)[py::int_(0)];
      });
      const long long bs = as_ll(img_t.attr("shape")[py::int_(0)]);
      e.va_loss += loss.attr("item")().cast<double>() * static_cast<double>(bs);
      va_seen += bs;
      // Under autocast the logits may be half precision; they are widened before sigmoid and
      // threshold.
      py::object probs = torch().attr("sigmoid")(logits.attr("float")());
      // Counts are summed, not ratios averaged: batches with 10/20 and 0/80 give 10/100 = 0.1,
      // where the mean of the two ratios would be 0.25.
      py::tuple counts = utils().attr("iou_stats")(probs, mask_t.attr("float")(), val_thresh);
      inter_sum.attr("add_")(counts[0]);
      union_sum.attr("add_")(counts[1]);
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    return py::none();
  });
  e.va_loss /= static_cast<double>(std::max(1LL, va_seen));
  auto host = [](py::object t) {
    std::vector<float> v;
    for (py::handle x : t.attr("detach")().attr("cpu")().attr("numpy")().attr("tolist")()) v.push_back(x.cast<float>());
    return v;
  };
  const std::vector<float> inter = host(inter_sum), uni = host(union_sum);
  py::list present;
  for (int c = 0; c < num_classes; ++c) {
    // The ratio of the two float32 counts, as NumPy forms it.
    const double iou = uni[c] > 0 ? static_cast<double>(inter[c] / uni[c]) : std::nan("");
    e.iou.push_back(iou);
    // A class that is neither present nor predicted has an empty union and is left out of the
    // mean: 0.6, NaN and 0.4 give a mIoU of 0.5.
    if (!std::isnan(iou)) present.append(iou);
  }
  // When no class has a union, the mean is set to 0.0, so miou stays comparable in the best-epoch
  // test.
  e.miou = present.empty() ? 0.0 : py::float_(py::module_::import("numpy").attr("mean")(present)).cast<double>();
}

// Fractions of a second are cut off: 3725.9 becomes 1:02:05.
std::string duration_text(double seconds) {
  py::object td = py::module_::import("datetime").attr("timedelta")("seconds"_a = static_cast<long long>(seconds));
  return text(td);
}

// Runs a whole training from records to best checkpoint: filter and split, build datasets and
// loaders, build network, optimiser and schedule, then train, validate, log and save per epoch.
// Configuration problems such as too few images raise before the network is built and before an
// older best checkpoint is removed.
py::object train_seg_model(py::object images, py::object ann_key, py::object classes, py::object make_dataset,
                           py::object save_dir, py::object log_fn, py::object title, py::object name,
                           py::object device_pref, py::object backbone, py::object pretrained, py::object input_size,
                           py::object epochs_obj, py::object batch_size, py::object lr, py::object weight_decay,
                           py::object warmup_iters, py::object bce_w, py::object dice_w, py::object save_every,
                           py::object val_thresh, py::object num_workers, py::object ckpt_config_extra,
                           py::object best_name, py::object sidecar_name, py::object csv_name,
                           py::object periodic_prefix, py::object seed, py::object val_ratio, py::object head_key) {
  auto log = [&](const std::string& line) { qpy::log(log_fn, line); };
  const std::string dashes(50, '-');
  log("\n" + dashes);
  log("  " + text(title));
  log(dashes);
  const int num_classes = static_cast<int>(py::len(classes));
  py::module_ os = py::module_::import("os");
  os.attr("makedirs")(save_dir, "exist_ok"_a = true);
  log("  Classes      : " + text(classes));
  log("  Input size   : " + text(input_size));
  log("  Batch        : " + text(batch_size));
  log("  Epochs       : " + text(epochs_obj));
  log("  LR / WD      : " + text(lr) + " / " + text(weight_decay));
  log("  Save dir     : " + text(save_dir));

  py::list eligible;
  for (py::handle rec : images) {
    for (py::handle ann : py::reinterpret_borrow<py::object>(rec).attr("get")(ann_key, py::list())) {
      // Behaves like Python's in operator; a negative result means that the comparison itself
      // raised.
      const int hit = PySequence_Contains(classes.ptr(), ann["label"].ptr());
      if (hit < 0) throw py::error_already_set();
      if (hit) {
        eligible.append(rec);
        break;
      }
    }
  }
  // With fewer than two records, training and validation could not both receive an image.
  if (eligible.size() < 2)
    qpy::raise(PyExc_RuntimeError, "Not enough images with target " + text(ann_key) + " classes (" +
                                       std::to_string(eligible.size()) + "). Need >= 2.");
  // The split receives this callable to obtain the name of each record.
  py::object name_of = py::cpp_function([](py::object rec) -> py::object { return rec["name"]; });
  py::tuple split = utils().attr("stable_split")(eligible, name_of, val_ratio, seed);
  py::object tr_imgs = split[0], va_imgs = split[1];
  log("  Train images : " + std::to_string(py::len(tr_imgs)));
  log("  Val images   : " + std::to_string(py::len(va_imgs)));

  py::object tr_ds = make_dataset(tr_imgs, true);
  py::object va_ds = make_dataset(va_imgs, false);
  auto zero_iterations = [&] {
    qpy::raise(PyExc_RuntimeError, "Training would run ZERO iterations: " + std::to_string(py::len(tr_ds)) +
                                       " train image(s) with batch_size=" + text(batch_size) +
                                       ". Add images or lower the head's batch size (e.g. --set "
                                       "POLYGON_SEG_BATCH_SIZE=2).");
  };
  // A shuffling loader refuses an empty dataset with an error of its own: checked before it is built.
  if (py::len(tr_ds) == 0) zero_iterations();
  // The preferred device counts only when CUDA is available; otherwise the run falls back to the
  // CPU.
  py::object device = truthy(torch().attr("cuda").attr("is_available")()) ? torch().attr("device")(device_pref)
                                                                           : torch().attr("device")("cpu");
  // Pinned pages only speed up copies to a GPU; without one torch warns and gains nothing.
  const bool pin = py::str(device.attr("type")).equal(py::str("cuda"));
  py::object DataLoader = utils().attr("DataLoader");
  const int workers_positive = PyObject_RichCompareBool(num_workers.ptr(), py::int_(0).ptr(), Py_GT);
  if (workers_positive < 0) throw py::error_already_set();
  // DataLoader refuses persistent workers when there are no worker processes, so the flag follows
  // the worker count.
  const bool persistent = workers_positive != 0;
  const int enough = PyObject_RichCompareBool(py::int_(py::len(tr_ds)).ptr(), (py::int_(2) * batch_size).ptr(), Py_GE);
  if (enough < 0) throw py::error_already_set();
  // The short last batch is dropped only from two full batches upwards. With a batch size of 4, 10
  // images train as two batches of 4 and leave out 2 per epoch, while 7 images keep both batches,
  // 4 and 3.
  const bool drop_last = enough != 0;
  py::object tr_dl = DataLoader(tr_ds, "batch_size"_a = batch_size, "shuffle"_a = true, "num_workers"_a = num_workers,
                                "pin_memory"_a = pin, "drop_last"_a = drop_last, "persistent_workers"_a = persistent);
  // Validation keeps its order and its short last batch, so every validation image is measured in
  // each epoch.
  py::object va_dl = DataLoader(va_ds, "batch_size"_a = batch_size, "shuffle"_a = false, "num_workers"_a = num_workers,
                                "pin_memory"_a = pin, "persistent_workers"_a = persistent);
  const long long n_batches = static_cast<long long>(py::len(tr_dl));
  if (n_batches == 0) zero_iterations();

  log("  Device       : " + text(device));
  py::object model;
  if (truthy(head_key)) {
    // The warm start builds the network, with pretrained weights only when it starts afresh.
    model = py::module_::import("quorel_engine.warm_start")
                .attr("init_seg")(head_key, "backbone"_a = backbone, "classes"_a = classes, "pretrained"_a = pretrained,
                                  "save_dir"_a = save_dir, "log_fn"_a = log_fn);
  } else {
    // Offline, pretrained weights to download fail here at once rather than after the retries.
    if (truthy(pretrained)) py::module_::import("quorel_engine.downloads").attr("require_backbone")(backbone);
    model = utils().attr("HRNetSegModel")("backbone"_a = backbone, "num_classes"_a = num_classes,
                                          "pretrained"_a = pretrained);
  }
  // Moved before the optimiser is created, so that AdamW holds the parameters on their final
  // device.
  model = model.attr("to")(device);
  long long n_params = 0;
  for (py::handle p : model.attr("parameters")()) n_params += as_ll(p.attr("numel")());
  log("  Params       : " + printf_text("%.1f", static_cast<double>(n_params) / 1e6) + "M");

  py::object optim = torch().attr("optim").attr("AdamW")(model.attr("parameters")(), "lr"_a = lr,
                                                          "weight_decay"_a = weight_decay);
  const long long epochs = as_ll(epochs_obj);
  // One schedule step per batch, so the length is epochs times batches: 50 epochs of 20 batches
  // are 1000 iterations, of which the warm-up may take 30 at most.
  py::object total_iters = epochs_obj * py::int_(std::max(1LL, n_batches));
  // LambdaLR applies the multiplier for step 0 on construction, so the first batch already runs at
  // the reduced warm-up rate.
  py::object sched = torch().attr("optim").attr("lr_scheduler").attr("LambdaLR")(
      optim, utils().attr("make_warmup_cosine")(total_iters, warmup_iters));
  const bool cuda = text(device.attr("type")) == "cuda";
  // Disabled without CUDA, where scaling, stepping and updating pass straight through and
  // train_pass needs no second code path.
  py::object scaler = torch().attr("amp").attr("GradScaler")("cuda", "enabled"_a = cuda);

  const bool sidecar = truthy(sidecar_name);
  // Written before training, so the class list is already there if the run is interrupted.
  if (sidecar) write_sidecar(classes, join(save_dir, sidecar_name));
  py::object best_path = join(save_dir, best_name);
  remove_stale(best_path, log_fn);
  // Below any possible mIoU, so the first epoch writes a checkpoint even at 0.0.
  double best_miou = -1.0;
  // The validation loss of the best epoch: an equal mIoU with a lower loss replaces it, so a run
  // whose mIoU never moves (all 0.0 while it learns nothing yet) keeps its latest, least wrong
  // weights rather than those of epoch 1.
  double best_va_loss = std::numeric_limits<double>::infinity();
  py::object time_mod = py::module_::import("time");
  const double start = time_mod.attr("time")().cast<double>();
  bool wrote_best = false;

  {
    qt::CsvLog csv(qpy::fspath(join(save_dir, csv_name)));
    // Column order must match the row built in the loop: six fixed columns, one per class, then lr
    // and elapsed_s. Three classes make 11 columns.
    std::vector<std::string> header{"epoch", "train_loss", "train_bce", "train_dice", "val_loss", "val_mIoU"};
    for (py::handle c : classes) header.push_back("val_iou_" + text(c));
    header.push_back("lr");
    header.push_back("elapsed_s");
    csv.write_row(header);
    // None or 0 turns periodic checkpoints off; the every != 0 test below then also prevents a
    // modulo by zero.
    const long long every = truthy(save_every) ? as_ll(save_every) : 0;
    for (long long ep = 1; ep <= epochs; ++ep) {
      Epoch e;
      // A long epoch (HRNet at 640 pixels on a CPU takes minutes) shows now and then how far
      // it has come; the interval is read at each epoch, so it can be changed while training.
      const double ep_start = monotonic();
      qt::EpochProgress progress(ep, epochs, n_batches, as_double(utils().attr("EPOCH_PROGRESS_EVERY")), ep_start);
      train_pass(model, tr_dl, device, optim, sched, scaler, cuda, bce_w, dice_w, e, progress, log);
      // Runs after the epoch's last update, so the mIoU belongs to exactly the weights that may be
      // saved below.
      validate(model, va_dl, device, cuda, num_classes, bce_w, dice_w, val_thresh, e);
      const double ep_seconds = monotonic() - ep_start;
      const double elapsed = time_mod.attr("time")().cast<double>() - start;
      // Read after the epoch's last schedule step, so it is the rate the next batch would use; a
      // 1000-iteration run logs 0 in its final row.
      const double cur_lr = as_double(sched.attr("get_last_lr")()[py::int_(0)]);

      std::vector<std::string> row{std::to_string(ep), qt::fixed(e.tr_loss, 4), qt::fixed(e.tr_bce, 4),
                                   qt::fixed(e.tr_dice, 4), qt::fixed(e.va_loss, 4), qt::fixed(e.miou, 4)};
      for (double v : e.iou) row.push_back(qt::fixed(v, 4));
      row.push_back(qt::sci(cur_lr, 2));
      row.push_back(qt::fixed(elapsed, 1));
      csv.write_row(row);

      char head[48];
      std::snprintf(head, sizeof head, "  Epoch %3lld/", ep);
      std::string line = head + std::to_string(epochs) + " | train " + qt::fixed(e.tr_loss, 4) + " (bce " +
                         qt::fixed(e.tr_bce, 4) + " dice " + qt::fixed(e.tr_dice, 4) + ") | val " +
                         qt::fixed(e.va_loss, 4) + " | mIoU " + qt::fixed(e.miou, 4) + " | per-class ";
      int c = 0;
      for (py::handle cls : classes) {
        // e.iou was filled in class order by validate, so the counter pairs each name with its own
        // value.
        line += (c ? " " : "") + text(cls) + "=" + qt::fixed(e.iou[c], 3);
        ++c;
      }
      log(line + " | lr " + qt::sci(cur_lr, 2) + " | " + qt::seconds_text(ep_seconds));
      if (truthy(head_key))
        utils().attr("progress").attr("emit")(log_fn, "EPOCH", "head"_a = head_key, "epoch"_a = ep,
                                              "total"_a = epochs_obj);
      // After 0.0 with loss 0.9, an epoch with 0.0 and loss 0.7 is saved, but one with 0.0 and
      // loss 0.8 following it is not. A NaN loss fails the comparison and cannot win a tie.
      if (e.miou > best_miou || (e.miou == best_miou && e.va_loss < best_va_loss)) {
        best_miou = e.miou;
        best_va_loss = e.va_loss;
        py::dict payload;
        payload["state_dict"] = model.attr("state_dict")();
        payload["config"] = checkpoint_config(backbone, classes, input_size, ckpt_config_extra);
        payload["best_miou"] = best_miou;
        payload["epoch"] = ep;
        save_checkpoint(payload, best_path);
        wrote_best = true;
        log("    + best mIoU " + qt::fixed(best_miou, 4) + " -> " + text(best_path));
      }
      // Epochs count from 1, so an interval of 10 saves after epochs 10, 20 and so on, whether or
      // not they improved.
      if (every != 0 && ep % every == 0) {
        char file[32];
        // Zero-padding makes the names sort by epoch: the prefix seg_ep and epoch 10 give
        // seg_ep0010.pt.
        std::snprintf(file, sizeof file, "%04lld.pt", ep);
        py::dict periodic;
        periodic["state_dict"] = model.attr("state_dict")();
        periodic["epoch"] = ep;
        periodic["mIoU"] = e.miou;
        save_checkpoint(periodic, join(save_dir, py::str(text(periodic_prefix) + file)));
      }
    }
    csv.close();
  }

  const double total = time_mod.attr("time")().cast<double>() - start;
  log("\n  " + text(name) + " training complete | Time: " + duration_text(total));
  log("  Best mIoU    : " + qt::fixed(best_miou, 4));
  log("  Best ckpt    : " + text(best_path));
  if (sidecar) log("  Classes JSON : " + text(join(save_dir, sidecar_name)));
  if (!wrote_best) log("  ! no best checkpoint written: no epoch ran");
  // The references must go before _free_gpu, because the cache release cannot return memory that
  // live tensors still occupy. Dropping the loaders also lets their persistent workers end.
  tr_dl = va_dl = model = optim = sched = scaler = py::none();
  tr_ds = va_ds = py::none();
  utils().attr("_free_gpu")();
  return best_path;
}

}  // namespace

void register_run(py::module_& m) {
  // The names are matched to the C++ parameters by position, and nearly all of those are
  // py::object, so two swapped names would compile and silently exchange their values. Everything
  // after images must be passed by keyword.
  m.def("train_seg_model", &train_seg_model, "images"_a, py::kw_only(), "ann_key"_a, "classes"_a, "make_dataset"_a,
        "save_dir"_a, "log_fn"_a, "title"_a, "name"_a, "device_pref"_a, "backbone"_a, "pretrained"_a, "input_size"_a,
        "epochs"_a, "batch_size"_a, "lr"_a, "weight_decay"_a, "warmup_iters"_a, "bce_w"_a, "dice_w"_a,
        "save_every"_a, "val_thresh"_a, "num_workers"_a, "ckpt_config_extra"_a, "best_name"_a, "sidecar_name"_a,
        "csv_name"_a, "periodic_prefix"_a, "seed"_a = 42, "val_ratio"_a = 0.2, "head_key"_a = py::none(),
        "Trains one HRNet segmentation head and returns the path of its best checkpoint (which does "
        "not exist when no epoch ran).");
}

}  // namespace quorel_engine::seg
