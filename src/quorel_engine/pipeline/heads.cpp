// quorel_engine.master_train: the five head sections of the pipeline body and `_train_task`,
// the one place that decides whether a head's trainer runs here or in an isolated child.
//
// A failing head never ends the run: its section logs and records the failure and the next
// section runs. Only ordinary errors are caught there; an interrupt ends the head loop (the run
// is then finished with the heads done so far) and an exit request ends the run.
#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorel_engine/pipeline/internal.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace quorel_mt {
namespace {

enum class Variant { Yolo, Seg, Tag };

struct Section {
  const char* key;          // HeadKey
  const char* flag;         // enable switch
  const char* word;         // in the skip lines
  int number;               // its place among the five
  const char* title;
  const char* trainer;      // module whose `train` runs the head
  const char* classes_line; // segmentation heads only
  Variant variant;
  const char* salvage_dir;  // YOLO heads only
  const char* download_knob;
};

constexpr Section kBbox{"bbox", "TRAIN_BBOX", "BBOX", 1, "  [1/5] BBOX MODEL", "quorel_engine.quorel_bb.train_bbox",
                        nullptr, Variant::Yolo, "BBOX_SAVE_DIR", "YOLO_BBOX_MODEL_SIZE"};
constexpr Section kPolygonSeg{"polygon", "TRAIN_POLYGON", "POLYGON", 2,
                              "  [2/5] POLYGON MODEL \u2014 Segmentation (HRNet)",
                              "quorel_engine.quorel_polygon_seg.train_polygon_seg",
                              "  Polygon classes (auto-derived): ", Variant::Seg, nullptr, "POLYGON_SEG_PRETRAINED"};
constexpr Section kPolygonYolo{"polygon", "TRAIN_POLYGON", "POLYGON", 2, "  [2/5] POLYGON MODEL \u2014 YOLO-seg",
                               "quorel_engine.quorel_polygon.train_polygon", nullptr, Variant::Yolo,
                               "POLYGON_SAVE_DIR", "YOLO_POLYGON_MODEL_SIZE"};
constexpr Section kKeypoint{"keypoint", "TRAIN_KEYPOINT", "KEYPOINT", 3,
                            "  [3/5] KEYPOINT MODEL \u2014 Segmentation (HRNet)",
                            "quorel_engine.quorel_keypoint.train_keypoint_seg",
                            "  Keypoint classes (auto-derived): ", Variant::Seg, nullptr, "KP_SEG_PRETRAINED"};
constexpr Section kPolyline{"polyline", "TRAIN_POLYLINE", "POLYLINE", 4,
                            "  [4/5] POLYLINE MODEL \u2014 Segmentation (HRNet)",
                            "quorel_engine.quorel_polyline.train_polyline_seg",
                            "  Polyline classes (auto-derived): ", Variant::Seg, nullptr, "POLY_SEG_PRETRAINED"};
constexpr Section kTag{"tag", "TRAIN_TAG", "TAG", 5, "  [5/5] TAG MODEL", "quorel_engine.quorel_tag.train_tag",
                       nullptr, Variant::Tag, nullptr, "TAG_PRETRAINED"};

// ---- failures caused by a download that cannot happen ------------------------------------

// Traces of a weights download that failed for want of a network, as they appear in an error's
// type names and message, or in the relayed error report of an isolated head.
constexpr std::array<std::string_view, 10> kDownloadTraces = {
    "URLError", "ConnectionError", "LocalEntryNotFoundError", "OfflineModeIsEnabled", "Download failure",
    "Temporary failure in name resolution", "Name or service not known", "Network is unreachable",
    "getaddrinfo failed", "MaxRetryError"};

bool has_download_trace(std::string_view s) {
  for (std::string_view t : kDownloadTraces)
    if (s.find(t) != std::string_view::npos) return true;
  return false;
}

// True when the error, or one it was raised from, carries a download trace.
bool is_download_failure(py::handle exc) {
  py::object e = py::reinterpret_borrow<py::object>(exc);
  for (int depth = 0; depth < 16 && !e.is_none(); ++depth) {
    std::string names;
    for (py::handle k : py::type::handle_of(e).attr("__mro__")) names += qpy::str(k.attr("__name__")) + " ";
    if (has_download_trace(names) || has_download_trace(qpy::str(e))) return true;
    py::object next = e.attr("__cause__");
    e = next.is_none() ? py::object(e.attr("__context__")) : next;
  }
  return false;
}

// An OSError whose errno only a write gives.
bool is_write_failure(py::handle exc) {
  py::object err = py::getattr(exc, "errno", py::none());
  if (err.is_none()) return false;
  const int code = err.cast<int>();
  return code == ENOSPC || code == EDQUOT || code == EFBIG || code == EROFS;
}

// The failure text, with the knob to change when the head's default needed a download.
py::str with_download_hint(const Section& s, py::str msg, bool download_failed) {
  if (!download_failed || msg.attr("__contains__")(s.download_knob).cast<bool>()) return msg;
  const bool yolo = s.variant == Variant::Yolo;
  const char* config = std::string_view(s.key) == "bbox" ? "yolov8n.yaml" : "yolov8n-seg.yaml";
  std::string value = qpy::repr(attr_or(cfg(), s.download_knob, py::none()));
  std::string advice;
  if (truthy(attr_or(cfg(), "_on_command_line", py::bool_(false)))) {
    // Under `quorel train` the advice is the option to pass.
    const std::string set = std::string("--set ") + s.download_knob + "=";
    advice = !yolo ? "pass " + set + "false to train from scratch"
                   : "pass " + set + config + " (a model config), or " + set + "<a local weights file>";
  } else {
    advice = std::string("set ") + s.download_knob + " to " +
             (!yolo ? std::string("False to train from scratch")
                    : std::string("a model config such as '") + config + "', or a local weights file");
  }
  return py::str(std::string(msg) + " \u2014 the default " + s.download_knob + "=" + value +
                 " needs a download that failed; " + advice);
}

// The run's `log`, watching the lines that pass for traces of a failed download (an isolated
// head reports its error only through its relayed output).
py::object watching_log(py::module_ m, std::shared_ptr<bool> seen) {
  return py::cpp_function([m, seen](py::object msg) {
    if (py::isinstance<py::str>(msg) && has_download_trace(std::string(py::str(msg)))) *seen = true;
    m.attr("log")(msg);
  });
}

// ---- the sections -------------------------------------------------------------------------

// The heads the caller's `tasks` asked for, as the API records them for the run ("bbox,tag"),
// or the empty text when the run was not given `tasks`.
std::string asked_tasks(py::module_ c) { return qpy::str(attr_or(c, "_TASKS_ASKED", py::str(""))); }

bool names_head(const std::string& list, std::string_view head) {
  size_t start = 0;
  while (start <= list.size()) {
    const size_t comma = std::min(list.find(',', start), list.size());
    if (std::string_view(list).substr(start, comma - start) == head) return true;
    start = comma + 1;
  }
  return false;
}

// When the run trains fewer heads than five, the line after a head's title says its place among
// them (as its HEAD_START event counts), since the title's [k/5] counts all five.
std::optional<std::string> place_in_run(const Section& s, const RunState& st) {
  size_t k = 0;
  for (size_t i = 0; i < st.plan.size(); ++i)
    if (qpy::str(st.plan[i]) == s.key) k = i + 1;
  if (st.plan.size() == 5) return std::nullopt;
  return "  (head " + std::to_string(k) + " of the " + std::to_string(st.plan.size()) + " this run trains)";
}

void run_section(py::module_ m, RunState& st, const Section& row) {
  py::module_ c = cfg();
  py::str key(row.key);
  const std::string place = "\n  [" + std::to_string(row.number) + "/5] " + row.word + " \u2014 ";
  if (!truthy(c.attr(row.flag))) {
    // A head the run's tasks left out is switched off like one disabled in config; the line says
    // which it was.
    const std::string asked = asked_tasks(c);
    const bool left_out = !asked.empty() && !names_head(asked, row.key);
    log(place + "disabled in config" + (left_out ? " (not asked for: tasks " + asked + ")" : std::string()));
    return;
  }
  if (!py::cast<bool>(st.present_types.attr("__contains__")(key))) {
    log(place + "skipped (no annotations)");
    return;
  }
  const Section& s = std::string_view(row.key) == "polygon"
                         ? (truthy(c.attr("use_polygon_seg")()) ? kPolygonSeg : kPolygonYolo)
                         : row;
  log(py::str("\n" + double_rule()));
  log(s.title);
  log(py::str(double_rule()));
  if (auto line = place_in_run(s, st)) log(*line);
  st.head_start(key);
  st.running = key;

  auto seen = std::make_shared<bool>(false);
  py::object watch = watching_log(m, seen);
  py::list images = st.images;
  try {
    py::object train_task = m.attr("_train_task");
    if (s.variant == Variant::Yolo) {
      py::object train = py::module_::import(s.trainer).attr("train");
      py::object wrapper = py::cpp_function(
          [m, key, train](py::object images, py::object log_fn) {
            py::object f = py::cpp_function([train, images, log_fn]() {
              return train("images"_a = images, "log_fn"_a = log_fn);
            });
            return m.attr("_train_task")(key, images, log_fn, f);
          },
          "images"_a, "log_fn"_a);
      st.results[key] = m.attr("_train_yolo_with_fp32_fallback")(wrapper, images, watch);
    } else {
      py::object classes = py::none();
      if (s.variant == Variant::Seg) {
        py::object labels = py::module_::import("quorel_engine.quorel_data.split_annotations").attr("get_labels_for_type");
        classes = labels(images, key);
        log(py::str(s.classes_line) + py::repr(classes));
      }
      py::object train = py::module_::import(s.trainer).attr("train");
      py::object fn = s.variant == Variant::Seg
                          ? py::cpp_function([m, train, images, classes]() {
                              return train("images"_a = images, "log_fn"_a = m.attr("log"), "classes"_a = classes);
                            })
                          : py::cpp_function([m, train, images]() {
                              return train("images"_a = images, "log_fn"_a = m.attr("log"));
                            });
      st.results[key] = train_task(key, images, watch, fn);
    }
  } catch (py::error_already_set& e) {
    if (!qpy::is_ordinary(e)) throw;
    py::str what(e.value());
    // A file-system error raised by a library's own writes (a full disk under Ultralytics'
    // checkpoint saving) often names no file: say at least which folder the run was writing.
    // Only errors that are writes' own (no space, a read-only or too-large file) are meant.
    if (e.matches(PyExc_OSError) && py::getattr(e.value(), "filename", py::none()).is_none() &&
        is_write_failure(e.value()))
      what = py::str(what + py::str(" (while writing under ") + text(c.attr("SAVE_DIR")) + py::str(")"));
    py::str msg = with_download_hint(s, what, *seen || is_download_failure(e.value()));
    log(py::str("  FAILED: ") + msg);
    if (s.variant == Variant::Yolo) {
      py::object salvaged = m.attr("_salvage_yolo_best")(c.attr(s.salvage_dir), st.total_start);
      if (truthy(salvaged)) {
        log(py::str("  Recovered best-so-far checkpoint -> bundling it: ") + text(salvaged));
        st.results[key] = salvaged;
        st.salvaged_heads[key] = msg;
      } else {
        st.failures[key] = msg;
      }
    } else {
      st.failures[key] = msg;
    }
  }
  st.running = py::none();
  st.head_end(key);
}

// After an interrupt: the head that was running (None between heads) and the planned heads
// that had not started, in the log, the progress events and the run state.
void record_interrupt(py::module_ m, RunState& st) {
  py::object head = st.running;
  py::list not_started;
  for (py::handle t : st.plan)
    if (!st.results.contains(t) && !st.failures.contains(t) && !t.equal(head)) not_started.append(t);
  if (!head.is_none())
    m.attr("progress").attr("emit")(m.attr("log"), "HEAD_END", "head"_a = head, "status"_a = "interrupted");
  py::dict rec;
  rec["head"] = head;
  rec["not_started"] = not_started;
  st.interrupted = rec;
  st.running = py::none();
}

py::object train_task(py::module_ m, py::object task, py::object images, py::object log_fn, py::object in_process_fn) {
  (void)images;
  if (truthy(attr_or(cfg(), "TASK_SUBPROCESS", py::bool_(false)))) return m.attr("_run_task_subprocess")(task, log_fn);
  py::object r = in_process_fn();
  // A head counts as trained only with a checkpoint on disk, here as in an isolated child.
  bool usable = truthy(r) && (py::isinstance<py::str>(r) || py::hasattr(r, "__fspath__"));
  if (usable) {
    r = py::module_::import("os").attr("fspath")(r);
    usable = truthy(os_path().attr("exists")(r));
  }
  if (!usable)
    qpy::raise(PyExc_RuntimeError, qpy::str(task) + " trainer produced no checkpoint" +
                                       (r.is_none() ? std::string() : " (nothing at " + qpy::repr(r) + ")"));
  return r;
}

void register_heads(py::module_& m) {
  m.def("_train_task",
        [m](py::object task, py::object images, py::object log_fn, py::object in_process_fn) {
          return train_task(m, task, images, log_fn, in_process_fn);
        },
        "task"_a, "images"_a, "log"_a, "in_process_fn"_a);
}

}  // namespace

void run_head_sections(RunState& st) {
  py::module_ m = module();
  bool interrupted = false;
  for (const Section* s : {&kBbox, &kPolygonSeg, &kKeypoint, &kPolyline, &kTag}) {
    try {
      run_section(m, st, *s);
      m.attr("_free_gpu")();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_KeyboardInterrupt)) throw;
      interrupted = true;  // the interrupt itself, and the frames it holds, go here
    }
    if (interrupted) break;
  }
  if (!interrupted) return;
  record_interrupt(m, st);
  // What the stopped head held (data-loader workers among it) is released before the finished
  // heads are bundled.
  m.attr("_free_gpu")();
}

}  // namespace quorel_mt

QUOREL_SUBMODULE_PART("quorel_engine", "master_train", quorel_mt::register_heads);
