// Every import of Ultralytics goes through here, for two reasons.
//
// Its switches. Importing ultralytics.utils resolves two public DNS names to decide whether the
// machine is online, and with auto-install on (its default) a missing requirement makes it start
// a package installer in a shell. Loading a bundle or predicting needs neither, and a training run
// asks for nothing it would install: before the first import, YOLO_OFFLINE is set to true and
// YOLO_AUTOINSTALL to false unless the user has set them. The offline switch blocks no download:
// weights a run's settings name (yolov8s.pt) are still fetched; it only skips the online probe,
// the update and telemetry checks, and the retries after a first failed download.
//
// Ultralytics changes the whole process's thread settings: importing it sets OMP_NUM_THREADS to 1
// (which a torch initialised later, and every child process, then obeys) and turns the cv2
// wheel's threads off, and each device selection (every predict, train and validation) sets
// torch to min(8, cpu_count - 1) threads, whatever the process is allowed to run on. Every call
// into it runs inside an UltralyticsThreads block, which hands Ultralytics the count the block
// wants for its device selection and restores everything the outermost block found.
#include <algorithm>
#include <optional>
#include <string>

#include "pycommon/pycommon.hpp"

namespace qpy {

namespace {

// What the outermost open block found; blocks may overlap across threads (two heads predicting
// at once), so only the last one to close restores it. All of it is touched under the GIL.
struct Saved {
  int depth = 0;
  int torch_threads = 0;
  std::optional<int> cv2_threads;       // the cv2 wheel's, when it could be imported
  std::optional<std::string> omp;       // OMP_NUM_THREADS, absent when unset
  bool had_ultralytics_count = false;   // whether torch_utils.NUM_THREADS was set by us
  py::object ultralytics_count;         // its value before the block
};

Saved& saved() {
  static Saved* s = new Saved();  // never destroyed: no Python objects freed at exit
  return *s;
}

// The module when it is imported already, else None.
py::object loaded(const char* name) { return py::module_::import("sys").attr("modules").attr("get")(name); }

// The device selection of Ultralytics reads this module constant each time it runs.
py::object ultralytics_torch_utils() {
  py::object tu = loaded("ultralytics.utils.torch_utils");
  if (tu.is_none() || !py::hasattr(tu, "NUM_THREADS")) return py::none();
  return tu;
}

// Both are read when ultralytics.utils is first imported (into module constants), so they are
// set before that, once; a user's own value stays.
void keep_ultralytics_offline() {
  static bool done = false;
  if (done) return;
  py::object environ = py::module_::import("os").attr("environ");
  environ.attr("setdefault")("YOLO_OFFLINE", "true");
  environ.attr("setdefault")("YOLO_AUTOINSTALL", "false");
  done = true;
}

}  // namespace

int allowed_cores() {
  py::module_ os = py::module_::import("os");
  if (py::hasattr(os, "sched_getaffinity")) {
    const auto n = py::len(os.attr("sched_getaffinity")(0));
    if (n > 0) return static_cast<int>(n);
  }
  py::object n = os.attr("cpu_count")();
  return n.is_none() ? 1 : std::max(1, n.cast<int>());
}

UltralyticsThreads::UltralyticsThreads(int torch_threads, bool training) {
  keep_ultralytics_offline();
  py::module_ torch = py::module_::import("torch");
  Saved& s = saved();
  if (s.depth == 0) {
    s.torch_threads = torch.attr("get_num_threads")().cast<int>();
    s.cv2_threads.reset();
    try {
      s.cv2_threads = py::module_::import("cv2").attr("getNumThreads")().cast<int>();
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e)) throw;
    }
    py::object omp = py::module_::import("os").attr("environ").attr("get")("OMP_NUM_THREADS");
    s.omp = omp.is_none() ? std::nullopt : std::optional<std::string>(omp.cast<std::string>());
    s.had_ultralytics_count = false;
  }
  ++s.depth;
  try {
    const int inside = torch_threads > 0 ? torch_threads : torch.attr("get_num_threads")().cast<int>();
    if (torch.attr("get_num_threads")().cast<int>() != inside) torch.attr("set_num_threads")(inside);
    py::object tu = ultralytics_torch_utils();
    if (!tu.is_none()) {
      if (!s.had_ultralytics_count) {
        s.ultralytics_count = tu.attr("NUM_THREADS");
        s.had_ultralytics_count = true;
      }
      tu.attr("NUM_THREADS") = inside;
    }
    // Ultralytics keeps the wheel's OpenCV single-threaded while it trains, for its forked loaders.
    if (training && s.cv2_threads) py::module_::import("cv2").attr("setNumThreads")(0);
  } catch (...) {
    --s.depth;
    throw;
  }
}

UltralyticsThreads::~UltralyticsThreads() {
  Saved& s = saved();
  if (--s.depth > 0) return;
  try {
    py::module_ torch = py::module_::import("torch");
    if (torch.attr("get_num_threads")().cast<int>() != s.torch_threads) torch.attr("set_num_threads")(s.torch_threads);
    if (s.cv2_threads) {
      py::object cv2 = loaded("cv2");
      if (!cv2.is_none() && cv2.attr("getNumThreads")().cast<int>() != *s.cv2_threads)
        cv2.attr("setNumThreads")(*s.cv2_threads);
    }
    py::object environ = py::module_::import("os").attr("environ");
    if (s.omp) environ["OMP_NUM_THREADS"] = *s.omp;
    else if (environ.contains("OMP_NUM_THREADS")) environ.attr("pop")("OMP_NUM_THREADS");
    if (s.had_ultralytics_count) {
      py::object tu = ultralytics_torch_utils();
      if (!tu.is_none()) tu.attr("NUM_THREADS") = s.ultralytics_count;
      s.ultralytics_count = py::object();
      s.had_ultralytics_count = false;
    }
  } catch (py::error_already_set& e) {
    // A destructor must not throw; a failed restore is not worth losing the block's own error.
    e.discard_as_unraisable(__func__);
  } catch (const py::cast_error&) {
  }
}

py::object import_ultralytics(const char* name) {
  UltralyticsThreads keep;
  return py::module_::import(name);
}

std::pair<double, double> yolo_size_sides(py::handle size) {
  if (PyLong_Check(size.ptr()) || PyFloat_Check(size.ptr())) {
    const double s = py::float_(py::reinterpret_borrow<py::object>(size));
    return {s, s};
  }
  py::list sides(py::reinterpret_borrow<py::object>(size));
  return {py::float_(sides[0]).cast<double>(), py::float_(sides[sides.size() > 1 ? 1 : 0]).cast<double>()};
}

}  // namespace qpy
