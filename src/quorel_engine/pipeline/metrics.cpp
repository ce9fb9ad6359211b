// quorel_engine.master_train: `_collect_metrics`, the best-effort validation metrics of every
// trained head for the training summary. Segmentation and tag heads keep theirs in their
// checkpoints; a YOLO checkpoint holds a whole model object, which a plain-data load refuses,
// and its metrics come from the per-epoch table results.csv beside its weights folder.
#include <optional>
#include <string>

#include "quorel_engine/pipeline/internal.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace quorel_mt {
namespace {

// A decimal number, or nan / inf / infinity in any case, each with an optional sign.
constexpr const char* kNumber = R"([+-]?(?:(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|(?i:nan|inf|infinity)))";

py::object round4(py::handle v) { return builtin("round")(builtin("float")(v), 4); }

std::optional<py::object> number(py::handle cell) {
  if (!py::isinstance<py::str>(cell)) return std::nullopt;
  py::object s = cell.attr("strip")();
  if (py::module_::import("re").attr("fullmatch")(kNumber, s).is_none()) return std::nullopt;
  return builtin("float")(s);
}

// The first column whose name contains `needle` decides: its cell as a number, or nothing.
// Cells beyond the header's width sit under no name, and reaching them is an error.
std::optional<py::object> cell(py::dict row, const char* needle) {
  for (auto [name, value] : row) {
    if (truthy(py::module_::import("operator").attr("contains")(name, needle))) return number(value);
  }
  return std::nullopt;
}

double score_part(py::dict row, const char* needle) {
  auto v = cell(row, needle);
  return v ? py::cast<double>(*v) : 0.0;
}

void read_results_table(py::object checkpoint, py::dict rec) {
  py::object path = os_path().attr("join")(os_path().attr("dirname")(os_path().attr("dirname")(checkpoint)),
                                           "results.csv");
  if (!truthy(os_path().attr("exists")(path))) return;
  py::object f = builtin("open")(path, "r", "encoding"_a = "utf-8", "newline"_a = "");
  py::list rows;
  py::object fieldnames;
  with_finally(
      [&] {
        py::object reader = py::module_::import("csv").attr("DictReader")(f);
        rows = builtin("list")(reader);
        fieldnames = reader.attr("fieldnames");
      },
      [&] { f.attr("close")(); });
  if (rows.empty()) return;
  bool seg = false;
  for (py::handle name : fieldnames)
    if (std::string(py::str(name)).find("(M)") != std::string::npos) seg = true;
  auto fitness = [&](py::dict row) {
    double s = score_part(row, "mAP50-95(B)");
    if (seg) s += score_part(row, "mAP50-95(M)");
    return s;
  };
  py::dict best = rows[0];
  double best_score = fitness(best);
  for (size_t i = 1; i < rows.size(); ++i) {
    py::dict row = rows[i];
    const double s = fitness(row);
    if (s > best_score) {  // a NaN score neither wins nor loses
      best = row;
      best_score = s;
    }
  }
  struct Pair {
    const char* key;
    const char* needle;
  };
  static constexpr Pair kBox[] = {
      {"mAP50", "mAP50(B)"}, {"mAP50_95", "mAP50-95(B)"}, {"precision", "precision(B)"}, {"recall", "recall(B)"}};
  static constexpr Pair kMask[] = {{"mask_mAP50", "mAP50(M)"},
                                   {"mask_mAP50_95", "mAP50-95(M)"},
                                   {"mask_precision", "precision(M)"},
                                   {"mask_recall", "recall(M)"}};
  for (const Pair& p : kBox)
    if (auto v = cell(best, p.needle)) rec[p.key] = round4(*v);
  if (seg)
    for (const Pair& p : kMask)
      if (auto v = cell(best, p.needle)) rec[p.key] = round4(*v);
}

py::dict collect_metrics(py::object results) {
  py::module_ torch = py::module_::import("torch");
  py::dict metrics;
  if (results.is_none()) return metrics;
  for (auto [head, checkpoint] : py::dict(results)) {
    py::dict rec;
    py::object path = py::reinterpret_borrow<py::object>(checkpoint);
    try {
      py::object ck = torch.attr("load")(path, "map_location"_a = "cpu", "weights_only"_a = true);
      if (py::isinstance<py::dict>(ck)) {
        py::dict d = ck;
        for (auto [src, dst] : {std::pair{"best_miou", "mIoU"}, {"val_f1", "f1"}, {"val_loss", "val_loss"}})
          if (d.contains(src)) rec[dst] = round4(d[src]);
      }
    } catch (py::error_already_set& e) {
      if (!qpy::is_ordinary(e)) throw;
      try {
        read_results_table(path, rec);
      } catch (py::error_already_set& e2) {
        if (!qpy::is_ordinary(e2)) throw;
      }
    }
    if (!rec.empty()) metrics[head] = rec;
  }
  return metrics;
}

// ---- heads that learned nothing or little -------------------------------------------------

// The knobs a user looks at when a head learned nothing, with their values in this run.
py::str knob_list(std::initializer_list<const char*> keys) {
  py::module_ c = cfg();
  py::list parts;
  for (const char* k : keys) parts.append(py::str("{} ({})").format(k, attr_or(c, k, py::none())));
  return py::str(", ").attr("join")(parts);
}

struct SegKnobs {
  const char* head;
  const char* lr;
  const char* epochs;
  const char* pretrained;
};

constexpr SegKnobs kSegKnobs[] = {{"polygon", "POLYGON_SEG_LR", "POLYGON_SEG_EPOCHS", "POLYGON_SEG_PRETRAINED"},
                                  {"keypoint", "KP_SEG_LR", "KP_SEG_EPOCHS", "KP_SEG_PRETRAINED"},
                                  {"polyline", "POLY_SEG_LR", "POLY_SEG_EPOCHS", "POLY_SEG_PRETRAINED"}};

// Below this best validation mIoU a segmentation head is of no use. Measured on the sample
// dataset (tools/make_sample_dataset.py): heads below it drew no right outline or line on
// held-out images (only wrong ones up to 0.01, nothing at all at 0.04); the first right ones
// appear at about 0.11, and at 0.26-0.28 about half of what they draw or more is right.
constexpr double kMinUsefulMiou = 0.10;
// Below this best validation mAP50 a YOLO head finds next to nothing of what it was shown.
constexpr double kMinUsefulMap50 = 0.01;

// The warning for a best validation score under its line: "learned nothing" at zero, "learned
// little" above it. A NaN score says nothing and gets no warning.
std::optional<py::str> below_line(const char* metric, py::handle value, double line, const py::str& settings) {
  const double v = py::cast<double>(builtin("float")(value));
  if (!(v < line)) return std::nullopt;
  return py::str("{}: best validation {} {} is below {}; check {}")
      .format(v > 0 ? "learned little" : "learned nothing", metric, builtin("format")(value, ".4f"),
              py::float_(line), settings);
}

std::optional<py::str> seg_warning(const SegKnobs& k, py::handle miou) {
  py::str settings = knob_list({k.lr, k.epochs, k.pretrained});
  if (std::string(k.head) == "keypoint")
    settings = settings + py::str(", and KP_SEG_DISK_RADIUS ({}) against KP_SEG_INPUT_SIZE ({})")
                              .format(attr_or(cfg(), "KP_SEG_DISK_RADIUS", py::none()),
                                      attr_or(cfg(), "KP_SEG_INPUT_SIZE", py::none()));
  return below_line("mIoU", miou, kMinUsefulMiou, settings);
}

// A YOLO head by the score of what it delivers: boxes for the box head, masks for the polygon
// head.
std::optional<py::str> yolo_warning(const std::string& head, py::dict rec) {
  if (head == "bbox" && rec.contains("mAP50"))
    return below_line("mAP50", rec["mAP50"], kMinUsefulMap50,
                      knob_list({"YOLO_EPOCHS", "YOLO_BATCH_SIZE", "YOLO_BBOX_MODEL_SIZE"}));
  if (head == "polygon" && rec.contains("mask_mAP50"))
    return below_line("mask mAP50", rec["mask_mAP50"], kMinUsefulMap50,
                      knob_list({"YOLO_LR", "YOLO_EPOCHS", "YOLO_BATCH_SIZE", "YOLO_POLYGON_MODEL_SIZE"}));
  return std::nullopt;
}

// The tag trainer's validation report beside its checkpoint: the best epoch predicted the same
// tags for every validation image, or every epoch scored the first epoch's F1 (short of a
// perfect score).
std::optional<py::str> tag_warning(py::handle checkpoint) {
  py::object path = os_path().attr("join")(os_path().attr("dirname")(checkpoint), "val_summary.json");
  if (!truthy(os_path().attr("isfile")(path))) return std::nullopt;
  py::object report = qpy::load_json_file(path);
  const long long images = py::cast<long long>(report["val_images"]);
  const long long distinct = py::cast<long long>(report["best_distinct_tag_sets"]);
  py::list f1s = report["f1_by_epoch"];
  py::str why;
  if (images >= 2 && distinct == 1) {
    why = py::str("the best epoch predicted the same tags for all {} validation images").format(images);
  } else {
    bool flat = f1s.size() >= 2;
    for (py::handle v : f1s) flat = flat && py::cast<double>(v) == py::cast<double>(f1s[0]);
    if (!flat || py::cast<double>(f1s[0]) >= 1.0) return std::nullopt;
    why = py::str("every one of its {} epochs scored the first epoch's validation F1").format(f1s.size());
  }
  return py::str("learned nothing: {} (best F1 {}); check {}")
      .format(why, builtin("format")(builtin("max")(f1s), ".4f"),
              knob_list({"TAG_LR", "TAG_EPOCHS", "TAG_PRETRAINED"}));
}

// head -> warning text, for every trained head whose validation result shows it learned
// nothing or too little to be of use. Only a reading that works counts: a head whose files say
// nothing gets no warning.
py::dict learning_warnings(py::object results, py::object metrics) {
  py::dict out;
  if (results.is_none()) return out;
  py::dict m = metrics.is_none() ? py::dict() : py::dict(metrics);
  for (auto [head, checkpoint] : py::dict(results)) {
    try {
      std::optional<py::str> warning;
      const std::string name = py::str(head);
      if (name == "tag") warning = tag_warning(checkpoint);
      if (m.contains(head)) {
        py::dict rec = m[head];
        for (const SegKnobs& k : kSegKnobs)
          if (name == k.head && rec.contains("mIoU")) warning = seg_warning(k, rec["mIoU"]);
        if (!rec.contains("mIoU")) {
          if (auto w = yolo_warning(name, rec)) warning = w;
        }
      }
      if (warning) out[head] = *warning;
    } catch (py::error_already_set& e) {
      if (!qpy::is_ordinary(e)) throw;
    }
  }
  return out;
}

void register_metrics(py::module_& m) {
  m.def("_collect_metrics", &collect_metrics, "results"_a);
  m.def("_learning_warnings", &learning_warnings, "results"_a, "metrics"_a);
}

}  // namespace
}  // namespace quorel_mt

QUOREL_SUBMODULE_PART("quorel_engine", "master_train", quorel_mt::register_metrics);
