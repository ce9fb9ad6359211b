// The few things every binding file needs: lazy submodules, exact Python errors, the
// interpreter's own streams and formatting, and Python classes with C++ methods.
#pragma once

#include <map>
#include <memory>
#include <optional>

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fs/targets.hpp"

namespace quorel::fs {
class AtomicFile;
}

namespace qpy {

namespace py = pybind11;

// ---- submodules created on first import -------------------------------------------------

using InitFn = void (*)(py::module_&);

struct SubmoduleDef {
  const char* name;   // relative to the package: "bundle", "quorel_data.loaders"
  InitFn init;        // fills the module; nullptr for a plain sub-package
  const char* main;   // callable run by `python -m`, or nullptr
  bool package;       // has submodules of its own
};

// Records a submodule of `package` ("quorel_infer"); called from static initialisers.
int add_submodule(const char* package, SubmoduleDef def);
// Records a further init function of submodule `name` of `package`, for a module whose face is
// spread over several binding files; parts run after the module's own init, in no fixed order.
int add_submodule_part(const char* package, const char* name, InitFn init);
// Installs the finder that creates the package's recorded submodules when first imported.
void install_submodule_finder(py::module_& pkg);
// A module attribute bound on first lookup: attribute `attr` of module `module`, or the module
// itself when `attr` is null.
struct LazyName {
  const char* name;
  const char* module;
  const char* attr;
};
// Binds each of `names` on `mod` when it is first looked up (a module-level __getattr__), the
// very object, imported then. So importing the module loads none of what those names need
// (torch, for the model classes) until a caller asks for one.
void add_lazy_names(py::module_& mod, std::vector<LazyName> names);

#define QPY_CONCAT2(a, b) a##b
#define QPY_CONCAT(a, b) QPY_CONCAT2(a, b)
// QUOREL_SUBMODULE("quorel_infer", "bundle", register_bundle, "_cli")
#define QUOREL_SUBMODULE(PKG, NAME, INIT, MAIN)                                     \
  static const int QPY_CONCAT(qpy_submodule_, __LINE__) [[maybe_unused]] =         \
      ::qpy::add_submodule(PKG, ::qpy::SubmoduleDef{NAME, INIT, MAIN, false})
// QUOREL_SUBMODULE_PART("quorel_engine", "master_train", register_master_train_naming)
#define QUOREL_SUBMODULE_PART(PKG, NAME, INIT)                                      \
  static const int QPY_CONCAT(qpy_submodule_part_, __LINE__) [[maybe_unused]] =    \
      ::qpy::add_submodule_part(PKG, NAME, INIT)
#define QUOREL_SUBPACKAGE(PKG, NAME)                                                \
  static const int QPY_CONCAT(qpy_subpackage_, __LINE__) [[maybe_unused]] =        \
      ::qpy::add_submodule(PKG, ::qpy::SubmoduleDef{NAME, nullptr, nullptr, true})

// ---- errors ------------------------------------------------------------------------------

// Raises `type` with exactly `message`.
[[noreturn]] void raise(PyObject* type, const std::string& message);
// Raises `type` with `message`, chained to the exception now being handled (`raise ... from`).
[[noreturn]] void raise_from(py::error_already_set& cause, PyObject* type, const std::string& message);
// Raises OSError(err, message, path): Python picks the errno's subclass (FileExistsError, ...).
[[noreturn]] void raise_os_error(int err, const std::string& message, const std::string& path);
// Maps the core's typed errors to Python exceptions for every call into this module.
void register_core_error_translator();
// Adds `_console_main()` to `m`: calls m.<main_name>() with no argument, and turns an expected
// error (RuntimeError, ValueError, OSError, ImportError) into "error: <message>" on stderr and
// status 1, without a traceback (QUOREL_DEBUG=1 keeps it); a KeyboardInterrupt it meets prints
// "interrupted" and gives status 130. Console scripts and `python -m` use it.
void add_console_main(py::module_& m, const char* main_name);
// After a prediction run of a command line: names every source file that gave no result on
// stderr and, when no image was predicted at all (every file unusable, or none to begin with),
// prints the error saying what was looked for and returns false: the command then writes
// nothing and exits 1, so empty exports never replace earlier ones.
bool report_unpredicted(py::handle results, py::handle source);
// The detections (dicts) of `detections` whose score and coordinates are all finite numbers; the
// others are counted into `dropped`. dropped_detections_text says how many were dropped, once a run.
py::list finite_detections(py::handle detections, long long& dropped);
std::string dropped_detections_text(long long dropped);
// True when the pending error is an ordinary Exception (not KeyboardInterrupt / SystemExit).
bool is_ordinary(const py::error_already_set& e);
// "<Type>: <first line of the message>", the line cut to `max_chars` ("<Type>" alone for an
// empty message): library errors (torch's above all) run to many lines.
std::string error_summary(const py::error_already_set& e, std::size_t max_chars = 200);

// Python's truth test of `obj` (bool(obj)); errors it raises propagate.
bool truthy(py::handle obj);

// ---- Python's own formatting and streams --------------------------------------------------

std::string repr(py::handle obj);
std::string repr(std::string_view text);  // repr of a str
std::string str(py::handle obj);
// builtins.print(text) and print(text, file=sys.stderr): whatever sys.stdout/stderr are now.
void print(std::string_view text);
void eprint(std::string_view text);
// Switches sys.stdout to UTF-8 where the stream allows it (a stream that cannot change its
// encoding stays as it is), so the command lines' marks and dashes print on any console.
void utf8_stdout();
// A progress report on sys.stderr, as a callable(done, total): on a terminal a bar redrawn in
// place ("[#####.....] 12/150 images, 1.3 images/s"), elsewhere that text as a line when `every`
// seconds have passed since the last one, and always when done reaches total.
py::object progress_reporter(const std::string& unit, double every);
// A command line's prediction run: model.predict(source) with a progress report of images on
// stderr (started here, so it counts from the first image), then the skipped files, the exports
// in `output` and the summary line; returns the exit status. Interrupted (Ctrl-C), it saves what
// was predicted so far, says so in one line and returns 130.
int predict_and_save(py::object model, py::object source, py::object output, double every);
// The default log_fn: the built-in print.
py::object default_log_fn();
// Calls log_fn(text).
void log(py::handle log_fn, std::string_view text);

// The whole content of a file, read as Python's open(path, "rb").read() reads it (so the
// errors are Python's own: FileNotFoundError, IsADirectoryError, ...).
py::bytes read_file_bytes(py::handle path);

// json.load of a UTF-8 text file, closed again whatever happens (errors are Python's own).
py::object load_json_file(py::handle path);

// torch.save(obj) into an atomic writer, which the caller commits afterwards. A failed write
// raises OSError with its errno and the writer's destination.
void torch_save_atomic(py::handle obj, quorel::fs::AtomicFile& file);

// A bundle payload as it is saved: a shallow copy whose `files` hold uint8 tensors in place of
// bytes (stored raw by torch, readable by its plain-data loader).
py::dict payload_for_disk(py::handle payload);

// Why a file cannot be read as a bundle: `damaged` when it is one that is damaged, else it is no
// bundle at all. `reason` is in words, for "<file> is a damaged bundle: <reason>".
struct BundleRefusal {
  bool damaged;
  std::string reason;
};
// How read_bundle_payload gives the stored files: as bytes, or (for a listing) as stand-ins that
// only know their size (is_stored_file; len() is the size), nothing then read but checked.
enum class StoredFiles { bytes, sizes };
// The payload of the bundle at `source` (a path, or a binary file object, read whole), read
// from its archive without torch: the archive's shape and every member's CRC-32 checked, its
// pickle parsed as data, and only plain data built (files stored as uint8 tensors become bytes).
// Throws BundleRefusal; a file that cannot be opened raises Python's OSError.
py::object read_bundle_payload(py::handle source, StoredFiles how);
bool is_stored_file(py::handle value);
// Why the file keys of a payload's `files` (an iterable of keys) cannot all be unpacked, each to
// a file of its own ("its file keys 'a' and './a' name the same file"), or nothing.
std::optional<std::string> clashing_file_keys(py::handle files);

// ---- torch archives ------------------------------------------------------------------------

// Why the zip archive at `path` is damaged (a member whose bytes do not match its CRC-32, a
// truncated or inconsistent directory), or nothing when it is sound, is no zip at all, or
// cannot be read (the loader that follows reports those).
std::optional<std::string> archive_damage(py::handle path);
// RuntimeError "<path> is a damaged checkpoint: <why>" when archive_damage finds something.
void check_checkpoint_archive(py::handle path);

// ---- Ultralytics and the process's threads -------------------------------------------------

// The number of cores this process may run on (its affinity), else the machine's.
int allowed_cores();
// Every import of and call into Ultralytics runs inside one of these: inside, torch runs on
// `torch_threads` (0: the caller's count), also after Ultralytics selects a device; on leaving,
// torch's and the cv2 wheel's thread counts and OMP_NUM_THREADS are what the block found.
// `training` also keeps the wheel's OpenCV single-threaded inside, as Ultralytics wants for its
// forked data loaders.
class UltralyticsThreads {
 public:
  explicit UltralyticsThreads(int torch_threads = 0, bool training = false);
  ~UltralyticsThreads();
  UltralyticsThreads(const UltralyticsThreads&) = delete;
  UltralyticsThreads& operator=(const UltralyticsThreads&) = delete;
};
// Pauses Python's cyclic garbage collector for its lifetime, when it was running: for blocks that
// make tens of thousands of objects (a network being built, an export's containers), where every
// collection pass that triggers would walk all the objects the process holds (a tenth of a YOLO
// head's load). What the block makes is freed by reference counts; any cycle waits for the next
// pass after it.
class GcPaused {
 public:
  GcPaused() : was_enabled_(PyGC_Disable() == 1) {}
  ~GcPaused() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPaused(const GcPaused&) = delete;
  GcPaused& operator=(const GcPaused&) = delete;

 private:
  bool was_enabled_;
};
// A YOLO input size as (height, width): a number is both sides, a sequence is height then
// width (one element: both).
std::pair<double, double> yolo_size_sides(py::handle size);
// import `name` ("ultralytics", "ultralytics.utils", ...) inside such a block.
py::object import_ultralytics(const char* name = "ultralytics");

// Text form of a path argument (str or os.PathLike), as os.fspath gives it.
std::string fspath(py::handle path);

// ---- what the command lines share --------------------------------------------------------

// The extensions taken as images (lower case, sorted), as a Python list.
py::list image_extensions();
// The image files directly in `folder`, by the one image-set rule (any case of the extensions,
// regular files only), as names sorted as Python sorts them.
py::list list_image_files(py::handle folder);
// NotADirectoryError "<flag> <path> is not a folder" (or "cannot be made: ...") unless `path`
// is a folder or can be made as one; called before any work the output is for.
void check_output_folder(py::handle path, std::string_view flag);
// FileNotFoundError "<flag> <path>: no such file", or IsADirectoryError "<flag> <path> is a
// folder, not <what>", for an input file named on a command line. An empty `what` takes a
// folder as well ("<flag> <path>: no such file or folder" when neither is there).
void check_input_file(py::handle path, std::string_view flag, std::string_view what);
// The output folder of a command, made (with its missing parents) before the work it is for
// starts, so a folder that cannot be made ends the command before anything loads: check_output_folder's
// refusal, or OSError "<flag> <path> cannot be made: <why>". Whatever this made and is still empty
// when the object goes (the run wrote nothing) is removed, unless keep() was called.
class OutputFolder {
 public:
  OutputFolder(py::handle path, std::string_view flag);
  ~OutputFolder();
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;
  void keep() { kept_ = true; }
  // Takes away now what this made and is empty (kept or not).
  void discard() noexcept { quorel::fs::remove_empty_folders(made_); }

 private:
  std::vector<std::string> made_;
  bool kept_ = false;
};
// The drawn images already in a folder before a run writes there; warn() then says, on stderr,
// how many of them the run left as they were (an earlier run's, beside this run's exports).
class EarlierDrawings {
 public:
  explicit EarlierDrawings(std::string folder);
  void warn(std::string_view shown_folder, std::string_view flag) const;

 private:
  std::string folder_;
  std::map<std::string, quorel::fs::FileStamp> before_;
};
// Adds --version to an argparse parser: "<prog> <package.__version__>".
void add_version_option(py::handle parser, const char* package);
// A loader's message in a command's words: the keyword "require_signature=True" becomes the
// flag that set it.
std::string trust_flags(std::string text, std::string_view require_flag = "--require-signature");
// Called in a catch block: raises the RuntimeError being handled again in the command's words
// (trust_flags, chained to it) when its message names the keyword, else rethrows it as it is.
[[noreturn]] void rethrow_in_flags(py::error_already_set& e, std::string_view require_flag = "--require-signature");
// RuntimeError when --verify-key or --require-signature was given for an unpacked bundle
// folder, which carries no signature to check.
void refuse_trust_on_folder(py::handle model, bool has_key, bool require);
// What `predict` of a command line does before its model loads, from its parsed options
// (model, output, verify_key, require_signature, allow_unsigned): the model must exist; the trust
// gate (SystemExit with `refusal` when no trust option is given); the output folder made; the key
// file checked; the trust options refused for an unpacked folder; `unsigned_warning` when only
// --allow-unsigned was given; then a line saying the model is loading. Returns the output folder,
// which takes itself away again when the run ends having written nothing.
std::unique_ptr<OutputFolder> prepare_predict(py::object args, const char* refusal, const char* unsigned_warning);

// Makes a Python class `name` deriving from `bases`, living in module `module`.
py::object make_class(const std::string& name, py::tuple bases, const std::string& module);
// Adds a C++ method `f(self, ...)`. A cpp_function named "__init__" would be taken by pybind11
// for a constructor of its own types, so it is built under another name and assigned.
template <typename F, typename... Extra>
void add_method(py::object cls, const char* name, F&& f, const Extra&... extra) {
  const bool is_init = std::string_view(name) == "__init__";
  const char* built_name = is_init ? "_quorel_init" : name;
  py::cpp_function fn(std::forward<F>(f), py::name(built_name), py::is_method(cls), extra...);
  py::setattr(cls, name, fn);
}

}  // namespace qpy
