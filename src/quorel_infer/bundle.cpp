// quorel_infer.bundle: the single-file model bundle. Writing packs a run folder's checkpoints
// and class lists into one torch-serialised mapping of plain data; loading gates the torch
// version, reads plain data only (through our own archive reader, never torch.load), checks
// the format tag and verifies when asked; unpacking writes the files back under a folder and
// refuses any key that would leave it.
#include <regex>

#include "core/bundle/file_keys.hpp"
#include "core/common/errors.hpp"
#include "core/fs/files.hpp"
#include "pycommon/pycommon.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

// Moves a run's files between disk, a Python payload mapping and one bundle file. write_bundle
// collects checkpoints and their sidecar lists under relative keys, signs the finished mapping if
// given a key, and commits it through a temporary file. On the way back read_payload runs the
// version gate, then the archive reader, then the shape checks; load_bundle adds the signature
// check, and unpack_payload judges the entries once more before it writes. Several of these calls
// go through the Python module, so an attribute replaced there takes effect.
constexpr const char* kBundleName = "quorel_model.pt";
// read_payload compares a bundle's tag with this constant, while write_bundle takes the tag from
// the module attribute BUNDLE_FORMAT, which register_bundle sets from here. The two must agree, or
// a freshly written bundle is refused on loading.
const std::string kBundleFormat(quorel::bundle::kBundleFormat);

// Looked up at call time, so a replaced attribute is found. The attributes exist only once
// register_bundle has run, so this is for use inside operations, not during registration.
py::module_ this_module() { return py::module_::import("quorel_infer.bundle"); }

std::string path_text(py::handle p) { return qpy::fspath(p); }

// ---- version gate ---------------------------------------------------------------------------

// The version of the torch this process runs: the loaded module's when torch is imported, else
// the installed distribution's, so a command that never needs torch (a listing) does not load it.
py::object torch_version_text() {
  // sys.modules holds torch only if something has already imported it, and asking costs no import.
  py::object loaded = py::module_::import("sys").attr("modules").attr("get")("torch");
  if (loaded.is_none()) {
    try {
      return py::module_::import("importlib.metadata").attr("version")("torch");
    } catch (py::error_already_set& e) {
      if (!qpy::is_ordinary(e)) throw;
      loaded = py::module_::import("torch");  // not installed as a distribution: ask the module
    }
  }
  // None when the module carries no version; torch_version_tuple turns that into (0, 0, 0).
  return py::getattr(loaded, "__version__", py::none());
}

// Takes the three leading numbers and ignores what follows: "2.6.0+cu124" gives (2, 6, 0). A text
// that does not start with three dotted numbers, such as "2.6", and a missing version both give
// (0, 0, 0). That sorts below the minimum, so an unknown version is refused rather than let
// through.
py::tuple torch_version_tuple() {
  py::object version = torch_version_text();
  std::string text = version.is_none() || !py::bool_(version) ? "" : qpy::str(version);
  static const std::regex kLeading(R"(^(\d+)\.(\d+)\.(\d+))");
  std::smatch mt;
  // Python's int has no fixed width, so a long run of digits does not overflow as it could in a
  // C++ integer.
  py::object to_int = py::module_::import("builtins").attr("int");
  if (std::regex_search(text, mt, kLeading))
    return py::make_tuple(to_int(mt[1].str()), to_int(mt[2].str()), to_int(mt[3].str()));
  return py::make_tuple(0, 0, 0);
}

// Raises RuntimeError when torch is older than _MIN_SAFE_TORCH, unless the environment flag is
// set. read_payload calls it before the archive reader, so on a refused version the bundle is not
// read at all.
void assert_safe_loader() {
  py::object env = py::module_::import("os").attr("environ");
  py::object flag = env.attr("get")("QUOREL_ALLOW_UNSAFE_TORCH", "");
  if (py::bool_(flag)) return;
  py::object have = this_module().attr("_torch_version_tuple")();
  py::object need = this_module().attr("_MIN_SAFE_TORCH");
  // Tuples compare number by number: (2, 5, 1) is below (2, 6, 0) and is refused, while (2, 10, 0)
  // is above it, although "2.10.0" sorts before "2.6.0" as text. A version equal to the minimum
  // passes.
  if (have.attr("__lt__")(need).cast<bool>()) {
    py::object version = torch_version_text();
    qpy::raise(PyExc_RuntimeError,
               "quorel refuses to load a model bundle on torch " + qpy::str(version) +
                   ": torch.load(weights_only=True) is not a trustworthy sandbox before 2.6.0 "
                   "(CVE-2025-32434), so a malicious bundle could execute code at load time — "
                   "before its signature is ever checked. Upgrade to torch>=2.6.0. Set "
                   "QUOREL_ALLOW_UNSAFE_TORCH=1 to override at your own risk (only for bundles "
                   "you produced yourself).");
  }
}

// ---- loading --------------------------------------------------------------------------------

std::string refusal_text(const std::string& path, bool damaged, const std::string& reason) {
  return path + (damaged ? " is a damaged bundle: " : " is not a Quorel bundle: ") + reason;
}

// Marked noreturn because read_payload carries on after its catch block as if payload had been
// filled; a version that returned would let an empty object through.
[[noreturn]] void refuse_file(const std::string& path, bool damaged, const std::string& reason) {
  qpy::raise(PyExc_RuntimeError, refusal_text(path, damaged, reason));
}

std::string type_name(py::handle obj) { return qpy::str(py::type::handle_of(obj).attr("__name__")); }

// Why a deserialised payload with the right format tag still cannot be read as a bundle, or
// the empty text when its shape is sound: every later step (listing, unpacking, verifying,
// signing) then meets only the types it expects.
// Texts longer than this in the places a path or a name belongs are no bundle's.
constexpr std::size_t kMaxKeyChars = 4096;
// Exactly 64 pass and 65 are refused. write_bundle adds at most one sidecar per name in
// _SIDECAR_NAMES, and register_bundle lists four.
constexpr std::size_t kMaxSidecars = 64;

// Returns the first fault it meets, going through files, then tasks, then signature. The payload
// itself must already be a mapping, which read_payload checks before the call. Types are tested
// before values are used, so a key is known to be text before it is measured, converted or
// compared with the others.
std::string payload_fault(py::handle payload) {
  py::object mapping_abc = py::module_::import("collections.abc").attr("Mapping");
  py::object files = payload.attr("get")("files");
  if (files.is_none()) return "it has no 'files'";
  if (!py::isinstance(files, mapping_abc)) return "its 'files' is not a mapping but " + type_name(files);
  // The list is a snapshot of the items, so the checks do not walk a live mapping.
  // reinterpret_borrow does not test the type; it relies on items() yielding key and value tuples.
  for (py::handle item : py::list(files.attr("items")())) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    if (!py::isinstance<py::str>(kv[0])) return "a file key is not text but " + type_name(kv[0]);
    // Counts characters, not UTF-8 bytes: a key of 4096 passes and one of 4097 is refused. Testing
    // the length first keeps an overlong key out of the messages below, which quote the key in
    // full.
    if (py::len(kv[0]) > kMaxKeyChars)
      return "a file key is longer than " + std::to_string(kMaxKeyChars) + " characters";
    if (!quorel::bundle::key_text_safe(kv[0].cast<std::string>())) return "unsafe path in bundle: " + qpy::repr(kv[0]);
    // A stored-file entry takes the place of the bytes when only sizes were asked for, so a
    // payload read for a listing passes too. unpack_payload does not accept such an entry.
    if (!py::isinstance<py::bytes>(kv[1]) && !py::isinstance<py::bytearray>(kv[1]) && !qpy::is_stored_file(kv[1]))
      return "file " + qpy::repr(kv[0]) + " holds " + type_name(kv[1]) + ", not bytes";
  }
  // Compares the keys with each other, so it waits until the loop has shown them all to be text.
  if (auto clash = qpy::clashing_file_keys(files)) return *clash;
  py::object tasks = payload.attr("get")("tasks");
  // A bundle without 'tasks' is accepted; cli then lists no task but still counts the files.
  if (!tasks.is_none()) {
    if (!py::isinstance(tasks, mapping_abc)) return "its 'tasks' is not a mapping but " + type_name(tasks);
    for (py::handle item : py::list(tasks.attr("items")())) {
      py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
      if (!py::isinstance<py::str>(kv[0])) return "a task key is not text but " + type_name(kv[0]);
      if (py::len(kv[0]) > kMaxKeyChars)
        return "a task key is longer than " + std::to_string(kMaxKeyChars) + " characters";
      // Built only once the key is known to be text of bounded length, since the messages below
      // repeat it.
      const std::string task = "task " + qpy::repr(kv[0]);
      py::object entry = kv[1];
      if (!py::isinstance(entry, mapping_abc)) return task + " is not a mapping but " + type_name(entry);
      // Both fields are required because cli reads entry["kind"] and entry["weights"] by index,
      // with no fallback. A missing field comes back as None and fails the text test.
      for (const char* field : {"weights", "kind"}) {
        py::object v = entry.attr("get")(field);
        if (!py::isinstance<py::str>(v)) return task + " has no text '" + std::string(field) + "'";
        if (py::len(v) > kMaxKeyChars)
          return task + " has a '" + std::string(field) + "' longer than " + std::to_string(kMaxKeyChars) + " characters";
      }
      py::object sidecars = entry.attr("get")("sidecars");
      if (!sidecars.is_none()) {
        // Only a list or tuple will do. A lone string can be iterated too, and the loop below
        // would take it letter by letter as if each letter were a sidecar.
        if (!py::isinstance<py::list>(sidecars) && !py::isinstance<py::tuple>(sidecars))
          return task + " has 'sidecars' of type " + type_name(sidecars) + ", not a list";
        if (py::len(sidecars) > kMaxSidecars)
          return task + " has more than " + std::to_string(kMaxSidecars) + " sidecars";
        for (py::handle sc : sidecars) {
          if (!py::isinstance<py::str>(sc)) return task + " has a sidecar that is not text";
          if (py::len(sc) > kMaxKeyChars)
            return task + " has a sidecar longer than " + std::to_string(kMaxKeyChars) + " characters";
        }
      }
    }
  }
  py::object block = payload.attr("get")("signature");
  // A missing or empty signature block is no fault of shape. Whether a signature is needed at all
  // is decided later, in load_bundle.
  if (!block.is_none() && qpy::truthy(block) && !py::isinstance(block, mapping_abc))
    return "its 'signature' is not a mapping but " + type_name(block);
  return "";
}

// The payload of a bundle file, its shape checked; `how` says whether the stored files come as
// bytes or only as their sizes (for a listing, which then needs no torch).
py::object read_payload(py::object bundle_path, qpy::StoredFiles how) {
  // Runs for a listing as well, which is why torch_version_text tries to answer without importing
  // torch.
  this_module().attr("_assert_safe_loader")();
  const std::string path_str = qpy::str(bundle_path);
  py::object payload;
  try {
    payload = qpy::read_bundle_payload(bundle_path, how);
  } catch (const qpy::BundleRefusal& r) {
    // Only the reader's own refusals are reworded with the path and the damaged flag; other
    // exceptions pass through unchanged.
    refuse_file(path_str, r.damaged, r.reason);
  }
  py::object mapping_abc = py::module_::import("collections.abc").attr("Mapping");
  // The mapping test has to come first, since an object of another type may have no get. A missing
  // tag comes back as None, which does not equal the expected text and so is refused the same way.
  if (!py::isinstance(payload, mapping_abc) ||
      !payload.attr("get")("format").equal(py::str(kBundleFormat))) {
    qpy::raise(PyExc_RuntimeError, path_str + " is not a Quorel bundle (expected format " +
                                       qpy::repr(kBundleFormat) + ").");
  }
  // The tag has matched by now, so a bad shape is reported as a damaged bundle and not as a
  // foreign file.
  if (std::string fault = payload_fault(payload); !fault.empty()) refuse_file(path_str, true, fault);
  return payload;
}

// A verify_key wins over require_signature: with a key only verify_payload runs, without one a
// true require_signature leads to verify_self_signed, and with neither the payload is returned
// without a signature check. The shape checks come before all of this, so a non-empty signature
// block is known to be a mapping when a verifier sees it.
py::object load_bundle(py::object bundle_path, py::object verify_key, py::object require_signature) {
  py::object payload = read_payload(bundle_path, qpy::StoredFiles::bytes);
  const std::string path_str = qpy::str(bundle_path);
  py::module_ signing = py::module_::import("quorel_infer.signing");
  py::object verify_payload = signing.attr("verify_payload");
  py::object verify_self_signed = signing.attr("verify_self_signed");
  if (!verify_key.is_none()) {
    try {
      verify_payload(payload, verify_key);
    } catch (py::error_already_set& e) {
      // A RuntimeError, subclasses included, is raised again with the path in front, so the user
      // learns which bundle failed. Other exceptions keep their own type and text.
      if (!e.matches(PyExc_RuntimeError)) throw;
      qpy::raise_from(e, PyExc_RuntimeError, path_str + ": " + qpy::str(e.value()));
    }
  } else if (py::bool_(require_signature)) {
    try {
      verify_self_signed(payload);
    } catch (py::error_already_set& e) {
      // Same rule as for a given key; the added suffix names the option that asked for the check.
      if (!e.matches(PyExc_RuntimeError)) throw;
      qpy::raise_from(e, PyExc_RuntimeError,
                      path_str + ": " + qpy::str(e.value()) + " (require_signature=True)");
    }
  }
  return payload;
}

// ---- unpacking ------------------------------------------------------------------------------

std::string safe_dest(py::handle into_dir, py::handle rel) {
  // pybind11 would also convert a bytes key to std::string, so the type is tested before the cast.
  if (!py::isinstance<py::str>(rel))
    qpy::raise(PyExc_TypeError, "bundle file key must be text, not " +
                                    qpy::str(py::type::handle_of(rel).attr("__name__")));
  const std::string key = rel.cast<std::string>();
  auto d = quorel::bundle::safe_dest(path_text(into_dir), key);
  // The two refusing cases have no break because qpy::raise does not return; only an ok verdict
  // reaches the return below.
  switch (d.verdict) {
    case quorel::bundle::KeyVerdict::unsafe:
      qpy::raise(PyExc_RuntimeError, "unsafe path in bundle: " + qpy::repr(rel));
    case quorel::bundle::KeyVerdict::escapes:
      qpy::raise(PyExc_RuntimeError, "bundle path escapes target dir: " + qpy::repr(rel));
    case quorel::bundle::KeyVerdict::ok:
      break;
  }
  return d.path;
}

// Works in two passes over one snapshot of the items: the first judges, the second writes. It
// repeats checks made by payload_fault because Python code can call it directly, with a mapping
// that never went through load_bundle. Returns into_dir as it was given.
py::object unpack_payload(py::object payload, py::object into_dir) {
  py::object files = payload["files"];
  py::list items(files.attr("items")());
  // Every key and every content is judged before the first file is written, so a bad entry
  // anywhere in the bundle leaves nothing behind.
  for (py::handle item : items) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    // Called here for its exceptions only; the path is worked out anew in the second pass.
    safe_dest(into_dir, kv[0]);
    // Stricter than payload_fault: an entry known only by its size has no content to write, so a
    // payload read with StoredFiles::sizes is turned away here.
    if (!py::isinstance<py::bytes>(kv[1]) && !py::isinstance<py::bytearray>(kv[1]))
      qpy::raise(PyExc_TypeError, "bundle file " + qpy::repr(kv[0]) + " holds " +
                                      qpy::str(py::type::handle_of(kv[1]).attr("__name__")) +
                                      ", not bytes");
  }
  // Needs the whole set of keys, each already shown to be text by the loop. It stands before
  // make_dirs, so a refusal does not even create the target folder.
  if (auto clash = qpy::clashing_file_keys(files)) qpy::raise(PyExc_RuntimeError, "bundle payload: " + *clash);
  quorel::fs::make_dirs(path_text(into_dir));
  for (py::handle item : items) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    // Checked again right before the write: the folder may have changed since.
    const std::string dst = safe_dest(into_dir, kv[0]);
    // The view must outlive the write, because data only points into the Python object. While the
    // view is held a bytearray cannot be resized, which matters once the GIL is released and other
    // threads may run.
    py::buffer_info buf = py::reinterpret_borrow<py::buffer>(kv[1]).request();
    std::span<const std::uint8_t> data(static_cast<const std::uint8_t*>(buf.ptr),
                                       static_cast<size_t>(buf.size));
    // Declared after buf, so it is destroyed first and the GIL is held again when the view is
    // given back. No Python object may be touched between here and the end of the loop body.
    py::gil_scoped_release nogil;
    // A key may contain folders, so the file's parent is made first: for "boxes/best.pt" that is
    // "boxes" under the target folder.
    quorel::fs::make_dirs(quorel::fs::dirname(dst));
    quorel::fs::write_file_nofollow(dst, data);
  }
  return into_dir;
}

py::object unpack_bundle(py::object bundle_path, py::object into_dir, py::object verify_key,
                         py::object require_signature) {
  // An exception here ends the call, so a bundle that fails its shape or signature check writes no
  // file.
  py::object payload = this_module().attr("load_bundle")(
      bundle_path, "verify_key"_a = verify_key, "require_signature"_a = require_signature);
  return this_module().attr("unpack_payload")(payload, into_dir);
}

// Decimal megabytes of the stored file contents (not the size of the bundle file).
py::float_ stored_mb(py::handle files) {
  size_t total = 0;
  // The length of a bytes value is its size: contents of 1,500,000 and 1,000,000 bytes add up to
  // 2,500,000 and give 2.5. An empty mapping gives 0.0.
  for (py::handle v : files.attr("values")()) total += static_cast<size_t>(py::len(v));
  return py::float_(static_cast<double>(total) / 1000000.0);
}

// ---- writing --------------------------------------------------------------------------------

py::object clean_bundle_name(py::object name) {
  // None or an empty name is no error; the None returned tells write_bundle to use BUNDLE_NAME.
  if (name.is_none() || !py::bool_(name)) return py::none();
  try {
    auto cleaned = quorel::bundle::clean_bundle_name(qpy::str(name));
    return cleaned ? py::object(py::str(*cleaned)) : py::object(py::none());
  } catch (const quorel::InvalidArgument&) {
    qpy::raise(PyExc_ValueError, "invalid model name " + qpy::repr(name) +
                                     ": give a plain filename like quorel_brelvin_v3.pt");
  }
}

// Gives None where the core finds no key for the path under root; write_bundle turns that None
// into an error.
py::object inside_key(py::object path, py::object root) {
  auto key = quorel::bundle::inside_key(path_text(path), path_text(root));
  return key ? py::object(py::str(*key)) : py::object(py::none());
}

// Gathers, signs and names everything in memory before it starts to write, so a path outside the
// run folder, a failed signing or an invalid name leaves an existing bundle as it was. The
// contents of all collected files are in memory together until the save. Returns the bundle path,
// or None when there was nothing to pack.
py::object write_bundle(py::object save_dir, py::object results, py::object present_types,
                        py::object dataset_format, py::object log_fn, py::object sign_key,
                        py::object bundle_name, py::object train_meta) {
  py::module_ os = py::module_::import("os");
  py::module_ self = this_module();
  py::dict files;
  py::dict tasks;
  const std::string save_dir_text = path_text(save_dir);

  // Returns None for a path that is not given or does not exist, which the callers treat as a
  // skip, and the bundle key otherwise. An existing file outside save_dir is an error instead.
  // Because files is indexed by key, a sidecar shared by two checkpoints in one folder is held
  // once, though both tasks list it.
  auto add = [&](py::object abs_path) -> py::object {
    if (abs_path.is_none() || !py::bool_(abs_path)) return py::none();
    if (!os.attr("path").attr("exists")(abs_path).cast<bool>()) return py::none();
    py::object rel = self.attr("_inside_key")(abs_path, save_dir);
    if (rel.is_none())
      qpy::raise(PyExc_RuntimeError,
                 "cannot bundle " + qpy::str(abs_path) + ": it is not inside " + save_dir_text +
                     " (bundle keys are relative to the run folder; unpacking would reject it)");
    files[rel] = qpy::read_file_bytes(abs_path);
    return rel;
  };

  if (!results.is_none()) {
    py::list sidecar_names = self.attr("_SIDECAR_NAMES");
    for (py::handle item : py::list(results.attr("items")())) {
      py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
      py::object rel = add(kv[1]);
      // Without weights a task gets no entry, and the sidecars in its folder are not gathered on
      // its behalf.
      if (rel.is_none()) continue;
      py::object folder = os.attr("path").attr("dirname")(kv[1]);
      py::list sidecars;
      for (py::handle name : sidecar_names) {
        py::object key = add(os.attr("path").attr("join")(folder, name));
        if (!key.is_none() && py::bool_(key)) sidecars.append(key);
      }
      py::dict entry;
      entry["weights"] = rel;
      entry["kind"] = self.attr("_kind_for")(rel);
      entry["sidecars"] = sidecars;
      tasks[kv[0]] = entry;
    }
  }
  // Also reached when results is None. The return comes before any file is made, so callers must
  // be ready for None in place of a path.
  if (py::len(files) == 0) {
    qpy::log(log_fn, "  [bundle] nothing to bundle — no checkpoints found.");
    return py::none();
  }

  py::dict payload;
  payload["format"] = self.attr("BUNDLE_FORMAT");
  payload["dataset_format"] = dataset_format;
  payload["present_types"] =
      present_types.is_none() || !py::bool_(present_types) ? py::list() : py::list(present_types);
  payload["tasks"] = tasks;
  payload["files"] = files;
  // The key is left out when there is nothing to store, rather than stored empty.
  if (!train_meta.is_none() && py::bool_(train_meta))
    payload["train_meta"] = py::dict(py::reinterpret_borrow<py::object>(train_meta));
  const bool signing = !sign_key.is_none() && py::bool_(sign_key);
  // Signing sets the last field, so sign_payload is handed the payload with train_meta and the
  // rest in place. A field added after this point would not have been there to sign.
  if (signing) {
    py::object sign_payload = py::module_::import("quorel_infer.signing").attr("sign_payload");
    payload["signature"] = sign_payload(payload, sign_key);
  }

  // Settled before the temporary file is made, so an invalid name raises ValueError with nothing
  // written.
  py::object name = self.attr("_clean_bundle_name")(bundle_name);
  if (name.is_none()) name = self.attr("BUNDLE_NAME");
  py::object bundle_path = os.attr("path").attr("join")(save_dir, name);

  {
    // A temporary file unique to this call, beside the bundle; renamed over it only once the
    // content is on disk. Any failure, an interruption included, removes it.
    quorel::fs::AtomicFile tmp(path_text(bundle_path));
    // Saving works on Python objects and needs the GIL; only the commit below releases it. Since
    // nogil is declared after tmp, the GIL is held again before tmp is destroyed.
    qpy::torch_save_atomic(qpy::payload_for_disk(payload), tmp);
    py::gil_scoped_release nogil;
    tmp.commit();
  }

  qpy::log(log_fn, py::str("  [bundle] wrote {} file(s) ({:.1f} MB) → {}")
                       .format(py::len(files), stored_mb(files), bundle_path)
                       .cast<std::string>());
  for (auto kv : tasks) {
    py::object info = py::reinterpret_borrow<py::object>(kv.second);
    qpy::log(log_fn, py::str("    • {:<10} {:<5} {}")
                         .format(kv.first, info["kind"], info["weights"])
                         .cast<std::string>());
  }
  if (signing) qpy::log(log_fn, "    • signed (ed25519) — recipients verify with the matching .pub");
  return bundle_path;
}

// ---- command line ---------------------------------------------------------------------------

void cli(py::object argv) {
  py::module_ argparse = py::module_::import("argparse");
  py::module_ os = py::module_::import("os");
  py::object parser = argparse.attr("ArgumentParser")(
      "prog"_a = "quorel-bundle", "description"_a = "Inspect or unpack a quorel model bundle.");
  parser.attr("add_argument")("bundle", "help"_a = "path to quorel_model.pt");
  parser.attr("add_argument")("--unpack", "action"_a = "store_true",
                              "help"_a = "write the per-task checkpoints back to disk");
  parser.attr("add_argument")("--into", "metavar"_a = "DIR", "default"_a = py::none(),
                              "help"_a = "target folder for --unpack");
  parser.attr("add_argument")("--list", "action"_a = "store_true",
                              "help"_a = "list the tasks/files in the bundle");
  qpy::add_version_option(parser, "quorel_infer");
  // With argv as None, argparse reads the arguments of the process itself.
  py::object args = parser.attr("parse_args")(argv);
  py::module_ self = this_module();
  py::object bundle = args.attr("bundle");
  const bool list = py::bool_(args.attr("list"));
  const bool unpack = py::bool_(args.attr("unpack"));
  // A target folder without --unpack would only list and leave the folder unmade, silently.
  if (!unpack && py::bool_(args.attr("into")))
    parser.attr("error")("--into " + qpy::str(args.attr("into")) + " needs --unpack (--into names the folder to unpack into)");
  // Unpacking reads the stored files once, for the listing too; a listing alone reads none of
  // them into memory (their sizes and checksums are enough) and never loads torch.
  py::object payload = unpack ? self.attr("load_bundle")(bundle) : read_payload(bundle, qpy::StoredFiles::sizes);
  // Listing is the default action. With --unpack it appears only when --list is given too, and
  // both then use the one payload already read.
  if (list || !unpack) {
    qpy::print("format         : " + qpy::str(payload["format"]));
    qpy::print("dataset_format : " + qpy::str(payload.attr("get")("dataset_format")));
    qpy::print("present_types  : " + qpy::str(payload.attr("get")("present_types")));
    qpy::print("tasks:");
    for (py::handle item : py::list(payload.attr("get")("tasks", py::dict()).attr("items")())) {
      py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
      py::object entry = kv[1];
      std::string line = py::str("  {:<10} {:<5} {}")
                             .format(kv[0], entry["kind"], entry["weights"])
                             .cast<std::string>();
      py::object sidecars = entry.attr("get")("sidecars");
      if (!sidecars.is_none() && py::bool_(sidecars))
        line += "  (+ " + py::str(", ").attr("join")(sidecars).cast<std::string>() + ")";
      qpy::print(line);
    }
    py::object files = payload["files"];
    qpy::print(py::str("files          : {} ({:.1f} MB)")
                   .format(py::len(files), stored_mb(files))
                   .cast<std::string>());
  }
  if (unpack) {
    py::object into = args.attr("into");
    // Without --into the files go to a folder "unpacked" beside the bundle:
    // /runs/a/quorel_model.pt unpacks into /runs/a/unpacked. Taking abspath first gives a full
    // path even when the bundle was named without a folder.
    if (into.is_none() || !py::bool_(into)) {
      py::object folder = os.attr("path").attr("dirname")(os.attr("path").attr("abspath")(bundle));
      into = os.attr("path").attr("join")(folder, "unpacked");
    }
    self.attr("unpack_payload")(payload, into);
    qpy::print("unpacked → " + qpy::str(into));
  }
}

// Sets the module attributes and bindings that the functions above look up by name at call time.
// Renaming one here means changing the matching attr lookups too, since a mismatch shows up only
// when the call is made.
void register_bundle(py::module_& m) {
  // torch is imported by the operations that save or load, so --help starts at once.
  m.attr("BUNDLE_NAME") = kBundleName;
  m.attr("BUNDLE_FORMAT") = kBundleFormat;
  m.attr("_MIN_SAFE_TORCH") = py::make_tuple(2, 6, 0);
  py::list sidecars;
  for (const char* s : {"polygon_classes.json", "kp_classes.json", "polyline_classes.json", "tag_names.json"})
    sidecars.append(s);
  // write_bundle tries these names in each checkpoint's folder, in this order, which is also their
  // order in a task's 'sidecars'.
  m.attr("_SIDECAR_NAMES") = sidecars;

  m.def("_kind_for", [](const std::string& key) { return quorel::bundle::kind_for(key); }, "relpath"_a);
  m.def("_clean_bundle_name", &clean_bundle_name, "name"_a);
  m.def("_relkey", [](py::object path, py::object root) {
    return quorel::bundle::relkey(path_text(path), path_text(root));
  }, "path"_a, "root"_a);
  m.def("_inside_key", &inside_key, "path"_a, "root"_a);
  // pybind11 evaluates default arguments once, here, so the calls that pass no log_fn share one
  // default object.
  m.def("write_bundle", &write_bundle, "save_dir"_a, "results"_a, "present_types"_a = py::none(),
        "dataset_format"_a = py::none(), "log_fn"_a = qpy::default_log_fn(), "sign_key"_a = py::none(),
        "bundle_name"_a = py::none(), "train_meta"_a = py::none());
  m.def("_torch_version_tuple", &torch_version_tuple);
  m.def("_assert_safe_loader", &assert_safe_loader);
  m.def("load_bundle", &load_bundle, "bundle_path"_a, "verify_key"_a = py::none(),
        "require_signature"_a = false);
  m.def("_safe_dest", &safe_dest, "into_dir"_a, "rel"_a);
  m.def("unpack_payload", &unpack_payload, "payload"_a, "into_dir"_a);
  m.def("unpack_bundle", &unpack_bundle, "bundle_path"_a, "into_dir"_a, "verify_key"_a = py::none(),
        "require_signature"_a = false);
  m.def("_cli", &cli, "argv"_a = py::none());
  qpy::add_console_main(m, "_cli");
}

}  // namespace

QUOREL_SUBMODULE("quorel_infer", "bundle", register_bundle, "_console_main");
