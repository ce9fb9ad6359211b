// The console face of every command line: a refusal or an expected error (a missing file, a
// refused bundle, a bad dataset) ends the command with one message on stderr and status 1;
// anything else keeps its traceback, and QUOREL_DEBUG=1 keeps it for everything.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <string>

#include "pycommon/pycommon.hpp"

namespace qpy {

namespace {

bool debugging() {
  const char* v = std::getenv("QUOREL_DEBUG");
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

// Errors a user can act on from the message alone. RecursionError and NotImplementedError are
// RuntimeErrors too, but they point at the code, not at the input.
bool expected(const py::error_already_set& e) {
  PyObject* t = e.type().ptr();
  if (PyErr_GivenExceptionMatches(t, PyExc_RecursionError) ||
      PyErr_GivenExceptionMatches(t, PyExc_NotImplementedError))
    return false;
  for (PyObject* ok : {PyExc_RuntimeError, PyExc_ValueError, PyExc_OSError, PyExc_ImportError})
    if (PyErr_GivenExceptionMatches(t, ok)) return true;
  return false;
}

// An OSError as "<path>: <what went wrong>" rather than "[Errno 2] ...: '<path>'", which speaks
// to programmers; every other error as its message.
std::string plain_words(const py::error_already_set& e) {
  py::object v = e.value();
  if (!PyErr_GivenExceptionMatches(e.type().ptr(), PyExc_OSError)) return str(v);
  py::object why = v.attr("strerror"), file = v.attr("filename"), file2 = v.attr("filename2");
  if (why.is_none() || v.attr("errno").is_none()) return str(v);
  std::string text = str(why);
  if (!file.is_none()) text = str(file) + ": " + text;
  if (!file2.is_none()) text += " (" + str(file2) + ")";
  return text;
}

[[noreturn]] void fail(const std::string& message) {
  eprint("error: " + message);
  PyErr_SetObject(PyExc_SystemExit, py::int_(1).ptr());
  throw py::error_already_set();
}

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

// What a progress report has shown so far. The clock starts when the reporter is made, so it
// is made when the work it counts begins (after the model has loaded).
struct ProgressState {
  Clock::time_point start = Clock::now(), last;
  bool printed = false;
  bool bar_open = false;  // a terminal bar drawn without its closing line feed
  long long done = 0, total = 0;
};

py::object reporter(std::shared_ptr<ProgressState> state, const std::string& unit, double every) {
  return py::cpp_function([state, unit, every](long long done, long long total) {
    const auto now = Clock::now();
    const bool last = done >= total;
    state->done = done;
    state->total = total;
    const double seconds = std::chrono::duration<double>(now - state->start).count();
    char rate[64];
    std::snprintf(rate, sizeof rate, "%.1f", seconds > 0 ? static_cast<double>(done) / seconds : 0.0);
    const std::string text = std::to_string(done) + "/" + std::to_string(total) + " " + unit + ", " + rate + " " +
                             unit + "/s";
    py::object err = py::module_::import("sys").attr("stderr");
    const bool tty = py::hasattr(err, "isatty") && truthy(err.attr("isatty")());
    if (tty) {
      constexpr int kWidth = 30;
      const int filled = total > 0 ? static_cast<int>(kWidth * std::min(done, total) / total) : kWidth;
      err.attr("write")("\r[" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "] " + text +
                        (last ? "\n" : ""));
      state->bar_open = !last;
    } else {
      if (!last && state->printed && std::chrono::duration<double>(now - state->last).count() < every) return;
      err.attr("write")(text + "\n");
      state->printed = true;
      state->last = now;
    }
    err.attr("flush")();
  }, py::arg("done"), py::arg("total"));
}

}  // namespace

py::object progress_reporter(const std::string& unit, double every) {
  return reporter(std::make_shared<ProgressState>(), unit, every);
}

namespace {

// Python warnings whose message matches `pattern` are ignored for its lifetime.
class WarningsSilenced {
 public:
  explicit WarningsSilenced(const char* pattern) : context_(py::module_::import("warnings").attr("catch_warnings")()) {
    context_.attr("__enter__")();
    py::module_::import("warnings").attr("filterwarnings")("ignore", py::arg("message") = pattern);
  }
  ~WarningsSilenced() {
    try {
      context_.attr("__exit__")(py::none(), py::none(), py::none());
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable(__func__);
    }
  }
  WarningsSilenced(const WarningsSilenced&) = delete;
  WarningsSilenced& operator=(const WarningsSilenced&) = delete;

 private:
  py::object context_;
};

// Results.save into `output`, then a warning when its annotated/ still holds drawn images that
// this run did not write (an earlier run's): they would pass for this run's otherwise.
void save_noting_earlier(py::handle results, py::handle output) {
  py::object annotated = py::module_::import("os.path").attr("join")(output, "annotated");
  EarlierDrawings earlier(py::module_::import("os").attr("fsencode")(annotated).cast<std::string>());
  results.attr("save")(output);
  earlier.warn(str(annotated), "--output");
}

}  // namespace

int predict_and_save(py::object model, py::object source, py::object output, double every) {
  auto state = std::make_shared<ProgressState>();
  py::object results;
  bool interrupted = false;
  try {
    // predict() warns once about detections it dropped; here that is one WARNING line instead.
    WarningsSilenced quiet("dropped [0-9]+ detection");
    results = model.attr("predict")(source, py::arg("progress") = reporter(state, "images", every));
  } catch (py::error_already_set& e) {
    // Ctrl-C: predict() hands over what it had finished with the interrupt; that is saved as a
    // finished run would save it. Without them (stopped before the first image) it goes on.
    if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    results = py::getattr(e.value(), "partial_results", py::none());
    if (results.is_none()) throw;
    interrupted = true;
  }
  const long long dropped = py::getattr(results, "dropped", py::int_(0)).cast<long long>();
  auto say_dropped = [&] {
    if (dropped > 0) eprint("WARNING: " + dropped_detections_text(dropped));
  };
  if (interrupted) {
    if (state->bar_open) eprint("");
    say_dropped();
    for (py::handle entry : py::list(results.attr("skipped"))) {
      py::tuple t = py::reinterpret_borrow<py::tuple>(entry);
      eprint("  ! skipped " + str(t[0]) + ": " + str(t[1]));
    }
    const long long n = static_cast<long long>(py::len(results));
    const std::string of = std::to_string(n) + " of " + std::to_string(std::max(state->total, n)) + " images done";
    if (n == 0) {
      eprint("interrupted: " + of + "; nothing written");
    } else {
      save_noting_earlier(results, output);
      eprint("interrupted: " + of + "; their exports are in " + str(output));
    }
    return 130;
  }
  if (!report_unpredicted(results, source)) return 1;
  say_dropped();
  save_noting_earlier(results, output);
  size_t n_dets = 0;
  for (py::handle dets : results) n_dets += py::len(dets);
  print("\n" + std::to_string(py::len(results)) + " image(s), " + std::to_string(n_dets) + " detection(s) -> " +
        str(output));
  return 0;
}

void add_console_main(py::module_& m, const char* main_name) {
  // Looked up at each call, so the module's main can be replaced (patched) like any attribute.
  py::object module = m;
  std::string name = main_name;
  m.def("_console_main", [module, name]() -> py::object {
    py::object target = module.attr(name.c_str());
    if (debugging()) return target();
    // The core's own errors reach here already translated into Python ones.
    try {
      return target();
    } catch (py::error_already_set& e) {
      // Ctrl-C that the command did not handle itself (while loading, say) ends it as an
      // interrupted program ends, without the frames it passed through.
      if (e.matches(PyExc_KeyboardInterrupt)) {
        eprint("interrupted");
        return py::int_(130);
      }
      if (!expected(e)) throw;
      fail(plain_words(e));
    }
  }, "Run the command as the console does: an expected error prints as one message and exits 1.");
}

bool report_unpredicted(py::handle results, py::handle source) {
  py::list skipped = results.attr("skipped");
  for (py::handle entry : skipped) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(entry);
    eprint("  ! skipped " + str(t[0]) + ": " + str(t[1]));
  }
  if (py::len(results) > 0) return true;
  if (!skipped.empty()) {
    eprint("error: no image could be read from " + str(source));
    return false;
  }
  py::list exts = image_extensions();
  py::object last = exts.attr("pop")();
  eprint("error: no image to predict in " + str(source) + ": looked for " + str(py::str(", ").attr("join")(exts)) +
         " or " + str(last) + " files (in any case), not in subfolders");
  return false;
}

}  // namespace qpy
