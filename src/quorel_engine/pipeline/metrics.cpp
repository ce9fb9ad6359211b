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

void register_metrics(py::module_& m) { m.def("_collect_metrics", &collect_metrics, "results"_a); }

}  // namespace
}  // namespace quorel_mt

QUOREL_SUBMODULE_PART("quorel_engine", "master_train", quorel_mt::register_metrics);
