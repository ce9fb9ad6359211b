// Shared plumbing of the training pipeline module's binding files (quorel_engine.master_train).
// The pipeline's routines call one another through the module's attributes at call time, so an
// assigned module attribute (a test double, a wrapped logger) takes effect everywhere.
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <string_view>

#include "pycommon/pycommon.hpp"

namespace quorel_mt {

namespace py = pybind11;

inline py::module_ module() { return py::module_::import("quorel_engine.master_train"); }
inline py::module_ cfg() { return py::module_::import("quorel_engine.config"); }
inline py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }
inline py::object os_path() { return py::module_::import("os.path"); }

// One message through the module's `log` routine.
inline void log(const py::object& msg) { module().attr("log")(msg); }
inline void log(std::string_view msg) { log(py::str(std::string(msg))); }

using qpy::truthy;

// getattr(obj, name, fallback).
inline py::object attr_or(py::handle obj, const char* name, py::object fallback) {
  return py::getattr(obj, name, fallback);
}

// The rules of the pipeline's banners: 55 double or single box-drawing lines.
inline std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}
inline const std::string& double_rule() {
  static const std::string r = repeat("\u2550", 55);
  return r;
}
inline const std::string& single_rule() {
  static const std::string r = repeat("\u2500", 55);
  return r;
}

// Text form of a value (str()), and a list written in quoted list form (['a', 'b']).
inline py::str text(py::handle v) { return py::str(v); }
inline py::str list_form(py::handle items) { return py::repr(py::list(py::reinterpret_borrow<py::object>(items))); }
// The value left-aligned in `width` characters, as format(v, "<width").
inline py::str pad(py::handle v, int width) {
  return py::str(builtin("format")(py::str(v), "<" + std::to_string(width)));
}

// Python's `try: ... finally: cleanup()`: runs `cleanup` after `body`, also when body raises,
// and then lets body's error continue.
template <typename Body, typename Cleanup>
auto with_finally(Body&& body, Cleanup&& cleanup) -> decltype(body()) {
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      cleanup();
      return;
    } else {
      auto r = body();
      cleanup();
      return r;
    }
  } catch (const std::exception&) {  // error_already_set and pybind11's own errors
    cleanup();
    throw;
  }
}

// The pipeline body's three stages share this state (the locals of `_run_body`).
struct RunState {
  double total_start = 0;
  py::list all_types;
  py::object dataset_fmt;
  py::list images;
  py::object present_types;  // set
  py::list plan;
  py::list disabled;
  py::list will_skip;
  py::dict head_dirs;
  py::dict results;
  py::dict failures;
  py::dict salvaged_heads;
  py::object head_start;  // _head_start(t)
  py::object head_end;    // _head_end(t)
  py::object running = py::none();      // the head whose trainer is running
  py::object interrupted = py::none();  // {"head": ..., "not_started": [...]} once interrupted
};

// Stage 2: the five head sections (heads.cpp). An interrupt ends them early and is recorded in
// `st.interrupted`; the run then ends as one with only the heads that finished.
void run_head_sections(RunState& st);
// Stage 3: summary block, training_summary.json and the bundle (summary.cpp).
// Returns the path of the bundle this run wrote, or None.
py::object finish_run(RunState& st);

}  // namespace quorel_mt
