// quorel_engine.master_train: the pipeline body `_run_body`, first stage: banner, base-bundle
// report, path check, dataset loading, annotation counts, the head plan and the preparation of
// the run folder. The head sections and the summary follow in their own files.
#include <string>

#include "quorel_engine/pipeline/internal.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace quorel_mt {
namespace {

py::list sorted(py::handle items) { return builtin("sorted")(items); }

void report_base_bundle(py::module_ m, py::dict meta) {
  log(py::str("  Base bundle: ") + text(meta["path"]) + py::str("  (warm start)"));
  py::str heads = py::str(", ").attr("join")(meta["heads"]);
  log(py::str("               sha256 ") + py::str(text(meta["sha256"])[py::slice(0, 16, 1)]) +
      py::str("... | verified: ") + text(meta["verified"]) + py::str(" | heads: ") +
      (truthy(heads) ? heads : py::str("none")));
  if (py::str(meta["verified"]).equal(py::str("none")))
    log("               (not signature-verified - nothing shows who made this bundle; pass base_verify_key= for "
        "bundles you did not produce)");
  py::object trained_with = meta.contains("trained_with") ? py::object(meta["trained_with"]) : py::none();
  py::object check = m.attr("_split_check")(trained_with);
  meta["split"] = check;
  if (!truthy(check["clean_val"])) log(py::str("  NOTE: ") + text(check["note"]));
}

// The dataset formats as a user knows them, for messages.
std::string format_title(const std::string& fmt) {
  if (fmt == "cvat") return "CVAT XML";
  if (fmt == "coco") return "COCO JSON";
  if (fmt == "yolo") return "a YOLO dataset";
  if (fmt == "voc") return "Pascal VOC XML";
  if (fmt == "labelme") return "LabelMe JSON";
  return fmt;
}

// A dataset file that does not parse, or holds the wrong kind of value where a list belongs,
// ends the run with one line naming the file and the fault (the parsers' own text, with its
// line and column), instead of a parser's traceback. With a format forced, the line says the
// file is not of that format and, where detection can tell, what it looks like instead.
py::tuple load_dataset_or_refuse(py::module_ m, py::object dataset, py::object images, py::object fmt, bool forced) {
  try {
    return builtin("tuple")(m.attr("load_dataset")(dataset, "img_dir"_a = images, "fmt"_a = fmt, "log_fn"_a = m.attr("log")));
  } catch (py::error_already_set& e) {
    const bool xml = e.matches(py::module_::import("xml.etree.ElementTree").attr("ParseError"));
    const bool json = e.matches(py::module_::import("json").attr("JSONDecodeError"));
    if (!xml && !json && !e.matches(PyExc_TypeError)) throw;
    const std::string path = qpy::str(dataset), cause = qpy::str(e.value());
    std::string head = path + (xml ? " is not well-formed XML" : json ? " is not valid JSON" : "");
    if (forced && (xml || json)) {
      head = path + " is not " + format_title(qpy::str(fmt));
      try {
        const std::string seen = qpy::str(m.attr("detect_format")(dataset));
        if (seen != qpy::str(fmt)) head += " (it looks like " + format_title(seen) + ")";
      } catch (py::error_already_set& undetected) {
        if (!qpy::is_ordinary(undetected)) throw;
      }
    }
    qpy::raise_from(e, PyExc_ValueError, head + ": " + cause);
  }
}

py::object run_body(py::module_ m) {
  RunState st;
  st.total_start = py::cast<double>(py::module_::import("time").attr("time")());
  st.all_types = py::list();
  for (const char* t : {"BBOX_TYPE", "POLYGON_TYPE", "KEYPOINT_TYPE", "POLYLINE_TYPE", "TAG_TYPE"})
    st.all_types.append(m.attr(t));
  py::module_ c = cfg();

  log(py::str("\n" + double_rule()));
  log("  quorel \u2014 Sequential Training Pipeline");
  log(py::str(double_rule()));
  log(py::str("  Dataset    : ") + text(c.attr("DATASET_PATH")));
  log(py::str("  Images     : ") + text(c.attr("IMG_DIR")));
  log(py::str("  Output     : ") + text(c.attr("SAVE_DIR")));
  py::object base_meta = m.attr("_base_meta");
  if (!base_meta.is_none()) report_base_bundle(m, base_meta);

  log("\n--- Step 1: Validating paths ---");
  m.attr("validate_paths")();
  log("  All paths OK.");

  log("\n--- Step 2: Loading dataset ---");
  py::object forced = c.attr("DATASET_FORMAT");
  st.dataset_fmt = truthy(forced) ? forced : m.attr("detect_format")(c.attr("DATASET_PATH"));
  log(py::str("  Format         : ") + text(st.dataset_fmt));
  py::tuple loaded = load_dataset_or_refuse(m, c.attr("DATASET_PATH"), c.attr("IMG_DIR"), st.dataset_fmt, truthy(forced));
  st.images = builtin("list")(loaded[0]);
  py::object all_labels = loaded[1];
  log(py::str("  Images parsed  : ") + text(py::int_(py::len(st.images))));
  log(py::str("  Labels found   : ") + list_form(all_labels));

  log("\n--- Step 3: Detecting annotation types ---");
  py::tuple counted = builtin("tuple")(m.attr("count_annotation_types")(st.images));
  st.present_types = counted[0];
  py::object counts = counted[1];
  log("\n  Annotation types:");
  for (py::handle t : st.all_types) {
    if (py::cast<bool>(st.present_types.attr("__contains__")(t))) {
      py::object n = counts.attr("get")(t, 0);
      log(py::str("    \u2713  ") + pad(t, 12) + py::str(" \u2014 ") + text(n) + py::str(" annotations"));
    } else {
      log(py::str("    \u2717  ") + pad(t, 12) + py::str(" \u2014 not present, model will be skipped"));
    }
  }
  if (!truthy(st.present_types)) {
    log("\n  ERROR: No annotations found in the dataset.");
    return py::none();
  }

  // The plan: present heads whose switch is on, in canonical order.
  py::dict train_flags;
  const char* flags[] = {"TRAIN_BBOX", "TRAIN_POLYGON", "TRAIN_KEYPOINT", "TRAIN_POLYLINE", "TRAIN_TAG"};
  for (size_t i = 0; i < 5; ++i) train_flags[st.all_types[i]] = c.attr(flags[i]);
  py::list disabled_raw, will_train;
  for (auto [t, on] : train_flags)
    if (!truthy(on)) disabled_raw.append(t);
  for (py::handle t : st.present_types)
    if (truthy(train_flags.attr("get")(t, true))) will_train.append(t);
  st.disabled = sorted(disabled_raw);
  st.plan = m.attr("progress").attr("ordered")(st.all_types, will_train);
  py::dict plan_index;
  for (size_t i = 0; i < st.plan.size(); ++i) plan_index[st.plan[i]] = py::int_(i + 1);
  py::object skip = builtin("set")(st.all_types).attr("difference")(st.present_types).attr("union")(st.disabled);
  st.will_skip = sorted(skip);
  if (!st.disabled.empty()) log(py::str("\n  Disabled    : ") + list_form(st.disabled));
  log(py::str("  Will train  : ") + list_form(st.plan));
  log(py::str("  Will skip   : ") + list_form(st.will_skip));

  py::object note = m.attr("_ultralytics_note")(st.plan, c.attr("use_polygon_seg")());
  if (py::isinstance<py::str>(note) && truthy(note)) log(py::str("  NOTE: ") + py::str(note));

  py::module_::import("os").attr("makedirs")(c.attr("DATA_DIR"), "exist_ok"_a = true);
  const char* dirs[] = {"BBOX_SAVE_DIR", "POLYGON_SAVE_DIR", "KEYPOINT_SAVE_DIR", "POLYLINE_SAVE_DIR", "TAG_SAVE_DIR"};
  for (size_t i = 0; i < 5; ++i) st.head_dirs[st.all_types[i]] = c.attr(dirs[i]);
  // An earlier run's warm-start records never describe this run's heads.
  py::object clear_record = py::module_::import("quorel_engine.warm_start").attr("clear_record");
  for (auto [t, d] : st.head_dirs) clear_record(d);

  log("\n--- Step 4: Training models ---");
  log("  Order: bbox \u2192 polygon \u2192 keypoint \u2192 polyline (s1\u2192s2) \u2192 tag\n");

  py::object emit = m.attr("progress").attr("emit");
  emit(m.attr("log"), "PLAN", "heads"_a = py::str(",").attr("join")(st.plan));

  py::list plan = st.plan;
  py::dict results = st.results, failures = st.failures, salvaged = st.salvaged_heads;
  st.head_start = py::cpp_function([m, plan, plan_index](py::object t) {
    m.attr("progress").attr("emit")(m.attr("log"), "HEAD_START", "head"_a = t, "index"_a = plan_index[t],
                                    "total"_a = py::int_(plan.size()));
  });
  st.head_end = py::cpp_function([m, results, failures, salvaged](py::object t) {
    const char* status = failures.contains(t) ? "failed"
                         : salvaged.contains(t) ? "salvaged"
                         : results.contains(t)  ? "ok"
                                                : "failed";
    m.attr("progress").attr("emit")(m.attr("log"), "HEAD_END", "head"_a = t, "status"_a = status);
  });

  // Whether weights can be downloaded is found out afresh for every run.
  py::module_::import("quorel_engine.downloads").attr("_REACHABLE").attr("clear")();
  run_head_sections(st);
  py::object bundle = finish_run(st);
  // An interrupted run has bundled what finished and written its summary: the interrupt goes on
  // to the caller.
  if (!st.interrupted.is_none()) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
  }
  return bundle;
}

void register_body(py::module_& m) {
  // Returns the path of the bundle this run wrote (None when it wrote none), so that `run`
  // never reports a file that an earlier run left at the same path.
  m.def("_run_body", [m]() { return run_body(m); });
}

}  // namespace
}  // namespace quorel_mt

QUOREL_SUBMODULE_PART("quorel_engine", "master_train", quorel_mt::register_body);
