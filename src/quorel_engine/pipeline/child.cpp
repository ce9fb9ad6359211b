// quorel_engine.master_train, isolated heads (parent side): a head trains in a fresh interpreter
// so that all of its GPU memory and its GPU context go when that process ends. The child gets
// the live configuration as a JSON snapshot file, streams its merged output back line by line
// into the run log and names its checkpoint on one result line. An interrupt while it runs
// stops it and is seen within a fraction of a second, whichever thread of this process took
// the signal.
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <span>
#include <string>

#include "core/fs/files.hpp"
#include "pycommon/pycommon.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

constexpr std::array<const char*, 17> kDiagKeys = {
    "DEVICE",         "POLYGON_USE_SEG",        "YOLO_AMP",           "NUM_WORKERS",
    "PROGRESS_EVENTS", "YOLO_EPOCHS",           "YOLO_BATCH_SIZE",    "INPUT_SIZE",
    "POLYGON_SEG_EPOCHS", "POLYGON_SEG_BATCH_SIZE", "POLYGON_SEG_INPUT_SIZE", "POLY_SEG_BATCH_SIZE",
    "POLY_SEG_INPUT_SIZE", "KP_SEG_BATCH_SIZE",  "KP_SEG_INPUT_SIZE",  "TAG_EPOCHS",
    "TAG_BATCH_SIZE",
};

constexpr const char* kChildBootstrap =
    "import sys; from quorel_engine._task_runner import main; sys.exit(main(sys.argv[1:]))";

py::module_ this_module() { return py::module_::import("quorel_engine.master_train"); }

bool is_scalar(py::handle v) {
  return py::isinstance<py::str>(v) || PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr());
}

// A list (or tuple) of scalars, or of such lists: JSON carries it and the child gets it back as
// lists of the same values.
bool is_plain_sequence(py::handle v) {
  if (!PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr())) return false;
  for (py::handle item : v)
    if (!is_scalar(item) && !is_plain_sequence(item)) return false;
  return true;
}

py::object as_lists(py::handle v) {
  if (!PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr())) return py::reinterpret_borrow<py::object>(v);
  py::list out;
  for (py::handle item : v) out.append(as_lists(item));
  return out;
}

// Every knob (an upper-case name) whose value JSON carries without loss: text, numbers,
// booleans and lists of them (class lists, pixel statistics). Functions, the module's own
// attributes and anything else stay behind; the child keeps its own import values for those.
py::dict cfg_snapshot() {
  py::module_ cfg = py::module_::import("quorel_engine.config");
  py::dict snap;
  for (py::handle name : py::list(py::module_::import("builtins").attr("dir")(cfg))) {
    if (!py::isinstance<py::str>(name) || !name.attr("isupper")().cast<bool>()) continue;
    py::object value;
    try {
      value = cfg.attr(name);
    } catch (py::error_already_set& e) {
      if (!qpy::is_ordinary(e)) throw;
      continue;
    }
    if (is_scalar(value)) snap[name] = value;
    else if (is_plain_sequence(value)) snap[name] = as_lists(value);
  }
  return snap;
}

std::string forwarded_knobs(py::object snap) {
  py::list parts;
  for (py::handle key : this_module().attr("_DIAG_KEYS")) {
    if (!snap.contains(key)) continue;
    py::object value = snap[key];
    if (!is_scalar(value)) continue;  // a list does not fit on the line
    parts.append(py::str(key) + py::str("=") + py::str(value));
  }
  return py::str(" ").attr("join")(parts).cast<std::string>();
}

py::list child_cmd(py::object task, py::object cfg_path) {
  py::list cmd;
  cmd.append(py::module_::import("sys").attr("executable"));
  cmd.append("-c");
  cmd.append(this_module().attr("_CHILD_BOOTSTRAP"));
  cmd.append(task);
  cmd.append(cfg_path);
  return cmd;
}

// The snapshot file lives exactly as long as the call that made it.
class SnapshotFile {
 public:
  explicit SnapshotFile(std::string path) : path_(std::move(path)) {}
  ~SnapshotFile() { ::unlink(path_.c_str()); }  // already gone or not ours to delete: no matter
  SnapshotFile(const SnapshotFile&) = delete;
  SnapshotFile& operator=(const SnapshotFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Ends a child whose parent is leaving early (an interrupt, a failing log callback): it is
// killed and reaped, never left running behind the run. A second interrupt while reaping is
// absorbed; the child is already dying and the first error is the one that counts.
void stop_child(py::object proc) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    try {
      proc.attr("kill")();
      proc.attr("wait")();
      break;
    } catch (py::error_already_set&) {
    }
  }
  try {
    proc.attr("stdout").attr("close")();
  } catch (py::error_already_set&) {
  }
}

bool truthy_text(py::handle line) { return py::len(line.attr("strip")()) > 0; }

// How long a wait for the child's output may last before pending signals are checked again.
constexpr int kWakeMillis = 200;

// Waits until `fd` can be read, releasing the interpreter meanwhile. Every wake-up (data, the
// end of the stream, a signal, the timeout) checks for pending signals first: an interrupt
// that another thread of this process took (any of torch's, say) interrupts no wait here, so
// the wait itself must come back regularly to see it.
void wait_readable(int fd) {
  for (;;) {
    int ready = 0, err = 0;
    {
      py::gil_scoped_release nogil;
      pollfd p{fd, POLLIN, 0};
      ready = ::poll(&p, 1, kWakeMillis);
      err = errno;
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (ready > 0) return;
    if (ready < 0 && err != EINTR) {
      errno = err;
      PyErr_SetFromErrno(PyExc_OSError);
      throw py::error_already_set();
    }
  }
}

// The child's merged output as text lines, as a text-mode pipe gives them: UTF-8 with bad
// bytes replaced, "\r" and "\r\n" ending a line like "\n", a last line without its line
// feed; each passed to `on_line` without its line feed.
template <typename OnLine>
void read_lines(int fd, OnLine&& on_line) {
  py::object decoder = py::module_::import("io").attr("IncrementalNewlineDecoder")(
      py::module_::import("codecs").attr("getincrementaldecoder")("utf-8")("errors"_a = "replace"), true);
  py::str pending("");
  std::string chunk(1 << 16, '\0');
  for (;;) {
    wait_readable(fd);
    ssize_t n = 0;
    int err = 0;
    {
      py::gil_scoped_release nogil;
      n = ::read(fd, chunk.data(), chunk.size());
      err = errno;
    }
    if (n < 0) {
      if (err == EINTR) continue;
      errno = err;
      PyErr_SetFromErrno(PyExc_OSError);
      throw py::error_already_set();
    }
    py::str text = decoder.attr("decode")(py::bytes(chunk.data(), static_cast<size_t>(n)), "final"_a = n == 0);
    py::list parts = (pending + text).attr("split")("\n");
    const size_t complete = parts.size() - 1;
    for (size_t i = 0; i < complete; ++i) on_line(py::str(parts[i]));
    pending = py::str(parts[complete]);
    if (n == 0) {
      if (py::len(pending) > 0) on_line(pending);
      return;
    }
  }
}

py::object run_task_subprocess(py::object task, py::object log) {
  py::object sentinel = py::module_::import("quorel_engine._task_runner").attr("RESULT_SENTINEL");
  py::module_ os = py::module_::import("os");
  py::tuple made = py::module_::import("tempfile").attr("mkstemp")("prefix"_a = "quorel_cfg_", "suffix"_a = ".json");
  os.attr("close")(made[0]);
  // From here on the file is removed on every way out, a failed snapshot write included.
  SnapshotFile file(made[1].cast<std::string>());
  py::dict snap = this_module().attr("_cfg_snapshot")();
  const std::string text = py::module_::import("json").attr("dumps")(snap).cast<std::string>();
  quorel::fs::write_file(file.path(),
                         std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), false);

  const std::string name = qpy::str(task);
  qpy::log(log, "  (isolating " + name + " in a subprocess for guaranteed GPU cleanup)");
  qpy::log(log, "  (forwarding: " + forwarded_knobs(snap) + ")");

  py::module_ subprocess = py::module_::import("subprocess");
  py::object proc = subprocess.attr("Popen")(this_module().attr("_child_cmd")(task, made[1]),
                                             "stdout"_a = subprocess.attr("PIPE"),
                                             "stderr"_a = subprocess.attr("STDOUT"), "bufsize"_a = 0);

  py::object result = py::none();
  py::object status;
  py::object last_line = py::str("");  // a failed child's last words: its error's own line
  try {
    const py::ssize_t skip = py::len(sentinel);
    read_lines(proc.attr("stdout").attr("fileno")().cast<int>(), [&](py::str line) {
      // Only a line that starts with the sentinel at its very first character is the result;
      // it is never logged, and a later one replaces an earlier one.
      if (line.attr("startswith")(sentinel).cast<bool>()) {
        result = line[py::slice(skip, PY_SSIZE_T_MAX, 1)].attr("strip")();
        return;
      }
      log(line);
      if (truthy_text(line)) last_line = line;
    });
    status = proc.attr("wait")();
  } catch (py::error_already_set&) {
    stop_child(proc);
    throw;
  }
  proc.attr("stdout").attr("close")();

  // The exit status comes first: a child that named a checkpoint and then failed has failed.
  if (status.not_equal(py::int_(0))) {
    // The child's error becomes the cause, so the parent can tell what kind of failure it was
    // (a mixed-precision one is retried, a download names its setting).
    py::object runtime_error = py::module_::import("builtins").attr("RuntimeError");
    py::object err = runtime_error(name + " subprocess exited " + qpy::str(status));
    if (truthy_text(last_line)) err.attr("__cause__") = runtime_error(last_line.attr("strip")());
    PyErr_SetObject(PyExc_RuntimeError, err.ptr());
    throw py::error_already_set();
  }
  if (result.is_none() || !py::bool_(result) || !os.attr("path").attr("exists")(result).cast<bool>())
    qpy::raise(PyExc_RuntimeError, name + " subprocess produced no checkpoint");
  return result;
}

void register_child(py::module_& m) {
  py::tuple diag(kDiagKeys.size());
  for (size_t i = 0; i < kDiagKeys.size(); ++i) diag[i] = py::str(kDiagKeys[i]);
  m.attr("_DIAG_KEYS") = diag;
  m.attr("_CHILD_BOOTSTRAP") = kChildBootstrap;
  m.def("_cfg_snapshot", &cfg_snapshot);
  m.def("_forwarded_knobs", &forwarded_knobs, "snap"_a);
  m.def("_child_cmd", &child_cmd, "task"_a, "cfg_path"_a);
  m.def("_run_task_subprocess", &run_task_subprocess, "task"_a, "log"_a);
}

}  // namespace

QUOREL_SUBMODULE_PART("quorel_engine", "master_train", register_child);
