// quorel_engine.master_train: the last stage of the pipeline body: the summary block in the log,
// training_summary.json, and the single-file model bundle. A summary or bundle that cannot be
// written is reported and recorded, never raised, so one bad value cannot cost the other.
#include <cstring>
#include <optional>
#include <string>

#include "core/common/errors.hpp"
#include "core/fs/files.hpp"
#include "quorel_engine/pipeline/internal.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace quorel_mt {
namespace {

// "ValueError: message", the class name and text of the error being handled.
std::string error_text(py::error_already_set& e) {
  return qpy::str(py::type::handle_of(e.value()).attr("__name__")) + ": " + qpy::str(e.value());
}

// The summary as JSON (two-space indent, ASCII only, NaN as a bare word, no final line feed),
// written beside its destination and renamed over it.
void write_summary(const py::object& path, const py::dict& summary) {
  std::string text = py::str(py::module_::import("json").attr("dumps")(summary, "indent"_a = 2));
  quorel::fs::AtomicFile f(qpy::fspath(path));
  f.write(text);
  f.commit();
}

// Runs `fn`; an ordinary Python error or a file-system error of the writer comes back as its
// text instead of propagating.
template <typename Fn>
std::optional<std::string> guarded(Fn&& fn) {
  try {
    fn();
    return std::nullopt;
  } catch (py::error_already_set& e) {
    if (!qpy::is_ordinary(e)) throw;
    return error_text(e);
  } catch (const quorel::OsError& e) {  // the atomic writer's own file-system errors
    return std::string("OSError: [Errno ") + std::to_string(e.err) + "] " + std::strerror(e.err) + ": " + e.path;
  } catch (const quorel::Refusal& e) {  // a destination that is not a regular file
    return std::string("RuntimeError: ") + e.what();
  }
}

}  // namespace

py::object finish_run(RunState& st) {
  py::module_ m = module();
  py::module_ c = cfg();
  py::object now = py::module_::import("time").attr("time")();
  py::object seconds = builtin("int")(now - py::float_(st.total_start));
  py::str total_elapsed(py::module_::import("datetime").attr("timedelta")("seconds"_a = seconds));

  log(py::str("\n" + double_rule()));
  log("  Pipeline Complete \u2014 Summary");
  log(py::str(single_rule()));
  log(py::str("  Total time : ") + total_elapsed);
  log("\n  Trained successfully:");
  for (auto [head, path] : st.results) log(py::str("    \u2713  ") + pad(head, 22) + py::str(" \u2192 ") + text(path));
  if (st.results.empty()) log("    None");
  // A head that trained but learned nothing is still bundled; the summary says so plainly.
  py::dict metrics = m.attr("_collect_metrics")(st.results);
  py::dict warnings = m.attr("_learning_warnings")(st.results, metrics);
  if (!warnings.empty()) {
    log("\n  Warnings:");
    for (auto [head, msg] : warnings) log(py::str("    !  ") + pad(head, 22) + py::str(" : ") + text(msg));
  }
  if (!st.failures.empty()) {
    log("\n  Failed:");
    for (auto [head, msg] : st.failures) log(py::str("    \u2717  ") + pad(head, 22) + py::str(" : ") + text(msg));
  }
  if (!st.interrupted.is_none()) {
    py::object head = st.interrupted["head"];
    py::list not_started = st.interrupted["not_started"];
    log("\n  Interrupted:");
    if (!head.is_none()) log(py::str("    \u2717  ") + pad(head, 22) + py::str(" : stopped before it finished"));
    if (!not_started.empty())
      log(py::str("    \u2717  ") + pad(py::str("not started"), 22) + py::str(" : ") +
          py::str(", ").attr("join")(not_started));
  }
  py::object base_meta = m.attr("_base_meta");
  py::object head_init = py::module_::import("quorel_engine.warm_start")
                             .attr("summarize")(st.plan, st.head_dirs, "active"_a = !base_meta.is_none());
  if (!base_meta.is_none()) {
    log("\n  Initialisation (base bundle):");
    for (auto [head, rec] : py::dict(head_init)) {
      py::object reason = rec.attr("get")("reason");
      py::str line = py::str("    ") + pad(head, 10) + py::str(" ") + text(rec["init"]);
      if (truthy(reason)) line = line + py::str(" - ") + text(reason);
      log(line);
    }
  }
  log(py::str("\n  Full log \u2192 ") + text(c.attr("MASTER_LOG")));
  log(py::str(double_rule() + "\n"));

  py::object summary_path = os_path().attr("join")(c.attr("SAVE_DIR"), "training_summary.json");
  py::dict summary;
  summary["dataset_path"] = c.attr("DATASET_PATH");
  summary["dataset_format"] = st.dataset_fmt;
  summary["present_types"] = builtin("list")(st.present_types);
  summary["heads"] = st.plan;
  summary["skipped_types"] = st.will_skip;
  summary["disabled_types"] = st.disabled;
  summary["results"] = st.results;
  summary["metrics"] = metrics;
  summary["failures"] = st.failures;
  summary["salvaged"] = st.salvaged_heads;
  summary["partial"] = !st.failures.empty() || !st.salvaged_heads.empty() || !st.interrupted.is_none();
  summary["interrupted"] = st.interrupted;
  summary["base_bundle"] = base_meta;
  summary["head_init"] = head_init;
  summary["total_time"] = total_elapsed;
  summary["warnings"] = warnings;
  if (auto err = guarded([&] { write_summary(summary_path, summary); })) {
    log(py::str("  [summary] could not write ") + text(summary_path) + py::str(": " + *err));
    // An earlier run's summary at this path would otherwise pass for this run's.
    (void)guarded([&] {
      if (truthy(os_path().attr("lexists")(summary_path))) py::module_::import("os").attr("remove")(summary_path);
    });
  } else {
    log(py::str("  Summary JSON \u2192 ") + text(summary_path));
  }

  py::object bundle_path = py::none();
  py::object bundle_error = py::none();
  py::object previous_bundle = py::none();
  if (auto err = guarded([&] {
        // An earlier run's bundle at the same path is kept as one earlier generation, moved
        // aside only when this run has a checkpoint to bundle in its place.
        bool any_checkpoint = false;
        for (auto [head, path] : st.results) any_checkpoint = any_checkpoint || truthy(os_path().attr("exists")(path));
        if (any_checkpoint) {
          py::object name = m.attr("_bundle_name");
          py::object target = os_path().attr("join")(c.attr("SAVE_DIR"), truthy(name) ? name : m.attr("DEFAULT_BUNDLE_NAME"));
          previous_bundle = m.attr("_keep_earlier_bundle")(target);
          if (!previous_bundle.is_none())
            log(py::str("  [bundle] earlier bundle kept \u2192 ") + py::str(previous_bundle));
        }
        py::object write_bundle = py::module_::import("quorel_infer.bundle").attr("write_bundle");
        py::object version = py::module_::import("quorel_engine").attr("__version__");
        py::dict train_meta;
        train_meta["quorel_version"] = version;
        train_meta["split"] = m.attr("_split_now")();
        bundle_path = write_bundle(c.attr("SAVE_DIR"), st.results, "present_types"_a = st.present_types,
                                   "dataset_format"_a = st.dataset_fmt, "log_fn"_a = m.attr("log"),
                                   "sign_key"_a = m.attr("_sign_key"), "bundle_name"_a = m.attr("_bundle_name"),
                                   "train_meta"_a = train_meta);
        if (py::isinstance<py::str>(bundle_path) && truthy(bundle_path))
          log(py::str("  Single-file model \u2192 ") + py::str(bundle_path));
      })) {
    bundle_path = py::none();
    bundle_error = py::str(*err);
    log("  [bundle] skipped: " + *err);
  }

  // Kept in memory too: on a full disk the file may be missing, and the command line still has
  // to tell a run whose heads failed from one that had nothing to train.
  summary["bundle"] = bundle_path;
  summary["bundle_error"] = bundle_error;
  summary["warnings"] = summary.attr("pop")("warnings");
  summary["previous_bundle"] = previous_bundle;  // added keys go last, after the earlier ones
  m.attr("_last_summary") = summary;
  if (auto err = guarded([&] { write_summary(summary_path, summary); })) {
    const auto colon = err->find(": ");
    log("  [summary] could not record the bundle outcome: " + (colon == std::string::npos ? *err : err->substr(colon + 2)));
  }

  if (bundle_path.is_none() && bundle_error.is_none() && !st.failures.empty() && st.interrupted.is_none()) {
    py::list heads;
    for (auto [head, msg] : st.failures) heads.append(head);
    log(py::str("\n  No model produced: every head that was to train failed (") + py::str(", ").attr("join")(heads) +
        py::str(")."));
  }

  return bundle_path;
}

}  // namespace quorel_mt
