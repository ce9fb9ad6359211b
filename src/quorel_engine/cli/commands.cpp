// What the `quorel` subcommands do once their options are parsed: train and predict through the
// public class Quorel, keys / sign / verify through the inference package's key, signing and
// bundle operations (loaded only when such a subcommand runs). Handlers print result lines on
// standard output; refusals end the command with status 1; errors of the operations they call
// are not caught.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "quorel_engine/cli/cli.hpp"
#include "core/fs/files.hpp"
#include "core/fs/targets.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace quorel_cli {

namespace {

constexpr const char* kBaseOnlyWithBundle =
    "--base-verify-key / --base-require-signature / --base-allow-unsigned only apply with --base-bundle";
constexpr const char* kBaseRefusal =
    "refusing to load an unverified --base-bundle: nothing shows who made it or that it is unchanged since "
    "(nothing in a bundle is executed, but the new heads would start from whatever it holds).\n"
    "  --base-verify-key <key>.pub   verify it was signed by a key you trust  (recommended)\n"
    "  --base-require-signature      require a valid signature (integrity only, not authenticity)\n"
    "  --base-allow-unsigned         load anyway, e.g. a bundle you trained yourself";
constexpr const char* kBaseUnsignedWarning =
    "! --base-allow-unsigned: loading the base bundle with NO verification — only do this for bundles you trust.";
constexpr const char* kPredictRefusal =
    "refusing to load an unverified bundle: nothing shows who made a quorel_model.pt or that it is unchanged "
    "since (nothing in a bundle is executed, but a changed model predicts whatever it was changed to).\n"
    "  --verify-key <key>.pub   verify it was signed by a key you trust  (recommended)\n"
    "  --require-signature      require a valid signature (integrity only, not authenticity)\n"
    "  --allow-unsigned         load anyway, at your own risk";
constexpr const char* kPredictUnsignedWarning =
    "! --allow-unsigned: loading with NO verification. Nothing shows who made this bundle or that it is "
    "unchanged — only do this for bundles you trust.";
constexpr const char* kSignWarning =
    "! Signing vouches for EVERY byte embedded in this bundle: whoever pins your key takes its models as yours. "
    "Sign only a bundle you produced or have fully vetted — signing one you received launders your trust onto "
    "its contents.";

// Keywords the train handler passes itself; a --set key of the same name would be passed twice.
const char* const kTrainKeywords[] = {"dataset",   "images",   "output",  "epochs",     "batch",
                                      "imgsz",     "amp",      "device",  "format",     "tasks",
                                      "sign_key",  "model_name", "model_id", "base_bundle", "base_verify_key",
                                      "base_require_signature"};

using qpy::truthy;

// How the API's error for a run that produced no bundle through failures begins.
constexpr const char* kNoModelProduced = "No model produced: ";

// A text option that was given and is not empty.
bool given(py::handle v) { return !v.is_none() && truthy(v); }

py::module_ os_path() { return py::module_::import("os.path"); }


// What is wrong with the paths the options name (--dataset, --images, --output, the keys and
// the base bundle), one line each, naming the flag: said before anything loads, in the user's
// own terms rather than the settings they end up in.
void refuse_bad_paths(py::object args) {
  py::object path = os_path();
  std::vector<std::string> problems;
  py::object dataset = args.attr("dataset"), images = args.attr("images");
  if (!truthy(dataset) || !truthy(path.attr("lexists")(dataset)))
    problems.push_back("--dataset " + qpy::repr(dataset) + ": no such file or folder");
  else if (!truthy(path.attr("isfile")(dataset)) && !truthy(path.attr("isdir")(dataset)))
    problems.push_back("--dataset " + qpy::repr(dataset) + " is not a regular file or folder");
  if (!truthy(images) || !truthy(path.attr("lexists")(images)))
    problems.push_back("--images " + qpy::repr(images) + ": no such folder");
  else if (!truthy(path.attr("isdir")(images)))
    problems.push_back("--images " + qpy::repr(images) + " is not a folder");
  // The output folder and the signing key are needed only at the end of a run: a run that
  // could not use them would throw its trained heads away.
  const auto note = [&](auto&& check) {
    try {
      check();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
      problems.push_back(qpy::str(e.value()));
    }
  };
  if (given(args.attr("output"))) note([&] { qpy::check_output_folder(args.attr("output"), "--output"); });
  if (given(args.attr("sign_key")))
    note([&] { qpy::check_input_file(args.attr("sign_key"), "--sign-key", "a key file"); });
  if (given(args.attr("base_bundle")))
    note([&] { qpy::check_input_file(args.attr("base_bundle"), "--base-bundle", "a bundle file"); });
  if (given(args.attr("base_bundle")) && given(args.attr("base_verify_key")))
    note([&] { qpy::check_input_file(args.attr("base_verify_key"), "--base-verify-key", "a key file"); });
  if (problems.empty()) return;
  for (size_t i = 0; i + 1 < problems.size(); ++i) qpy::eprint("error: " + problems[i]);
  refuse("error: " + problems.back());
}

// The one line an interrupted run ends with: what was stopped, what was kept and where the
// run's summary is, read from the summary the run recorded. There is none when the interrupt
// came before the heads began, or while the run was being summed up; no bundle was written then.
std::string interrupt_line() {
  py::object summary = py::getattr(py::module_::import("quorel_engine.master_train"), "_last_summary", py::none());
  py::object rec = py::isinstance<py::dict>(summary) ? summary.attr("get")("interrupted") : py::none();
  if (!py::isinstance<py::dict>(rec)) return "interrupted before the run was summed up; no bundle written";
  py::object head = rec.attr("get")("head");
  std::string line = "interrupted: " + (head.is_none() ? std::string("stopped between heads")
                                                       : "the " + qpy::str(head) + " head was stopped");
  std::string finished;
  py::object results = summary.attr("get")("results");
  if (py::isinstance<py::dict>(results))
    for (auto kv : py::reinterpret_borrow<py::dict>(results))
      finished += (finished.empty() ? "" : ", ") + qpy::str(kv.first);
  py::object bundle = summary.attr("get")("bundle");
  py::object bundle_error = summary.attr("get")("bundle_error");
  if (given(bundle))
    line += "; the finished heads (" + finished + ") are bundled in " + qpy::str(bundle);
  else if (given(bundle_error))
    line += "; the finished heads (" + finished + ") could not be bundled (" + qpy::str(bundle_error) + ")";
  else
    line += "; no head had finished, no bundle written";
  py::object cfg = py::module_::import("quorel_engine.config");
  return line + "; see " + qpy::str(os_path().attr("join")(cfg.attr("SAVE_DIR"), "training_summary.json"));
}

}  // namespace

int run_train(py::object args, py::object tasks) {
  const bool has_base = given(args.attr("base_bundle"));
  const bool has_key = given(args.attr("base_verify_key"));
  const bool require = truthy(args.attr("base_require_signature"));
  const bool allow = truthy(args.attr("base_allow_unsigned"));
  if (!has_base && (has_key || require || allow)) refuse(kBaseOnlyWithBundle);
  if (has_base && !has_key && !require && !allow) refuse(kBaseRefusal);
  if (has_base && allow && !has_key && !require) qpy::eprint(kBaseUnsignedWarning);
  refuse_bad_paths(args);

  py::object q = py::module_::import("quorel_engine.cli").attr("Quorel")();
  py::dict overrides = py::module_::import("quorel_engine.cli").attr("_parse_set")(args.attr("overrides"));
  py::dict kw;
  for (const char* name : kTrainKeywords) kw[name] = name == std::string("tasks") ? tasks : args.attr(name);
  for (auto [k, v] : overrides) {
    if (kw.contains(k))
      qpy::raise(PyExc_TypeError, "train() got multiple values for keyword argument " + qpy::repr(k));
    kw[k] = v;
  }
  // An explicitly allowed unverified base may warm-start YOLO heads too (their checkpoints run
  // code when loaded); the run resets the choice when it ends.
  if (has_base && allow) kw["_BASE_BUNDLE_ALLOW_UNSIGNED"] = true;

  py::object bundle;
  bool interrupted = false;
  // The run's notes and advice name this command's options rather than the API's keywords.
  struct CommandLineWording {
    py::object config = py::module_::import("quorel_engine.config");
    CommandLineWording() { config.attr("_on_command_line") = true; }
    ~CommandLineWording() {
      if (PyObject_SetAttrString(config.ptr(), "_on_command_line", Py_False) < 0) PyErr_Clear();
    }
  } wording;
  try {
    bundle = q.attr("train")(**kw);
  } catch (py::error_already_set& e) {
    // A run whose heads all failed, or whose bundle could not be written, is a failure and must
    // not look like success: the API raises it, worded with where to look.
    if (e.matches(PyExc_RuntimeError) && qpy::str(e.value()).rfind(kNoModelProduced, 0) == 0) {
      qpy::eprint("\n" + qpy::str(e.value()));
      return 1;
    }
    // Ctrl-C: the run has stopped its running head, bundled the finished ones and written its
    // summary; the command ends as an interrupted program does.
    if (!e.matches(PyExc_KeyboardInterrupt)) qpy::rethrow_in_flags(e, "--base-require-signature");
    interrupted = true;
  }
  if (interrupted) {
    qpy::eprint(interrupt_line());
    return 130;
  }
  if (given(bundle)) {
    qpy::print("\nModel bundle -> " + qpy::str(bundle));
    if (given(args.attr("sign_key"))) {
      qpy::print("Signed. Recipients should verify with the matching .pub:");
      qpy::print("  quorel predict --model " + qpy::str(bundle) + " --verify-key <key>.pub ...");
    }
    return 0;
  }
  // No bundle and no failure: the dataset held nothing to train, a normal outcome.
  qpy::print("\nNo model produced (no trainable annotations found).");
  return 0;
}

int run_predict(py::object args) {
  py::object key = args.attr("verify_key");
  const bool require = truthy(args.attr("require_signature"));
  auto output = qpy::prepare_predict(args, kPredictRefusal, kPredictUnsignedWarning);
  py::object q = py::module_::import("quorel_engine.cli")
                     .attr("Quorel")(args.attr("model"), "device"_a = args.attr("device"), "verify_key"_a = key,
                                     "require_signature"_a = require);
  // Loaded before the prediction starts, so the progress on stderr counts from the first image;
  // the interval between its lines off a terminal is the module's _PROGRESS_EVERY (seconds).
  try {
    q.attr("_ensure_model")();
  } catch (py::error_already_set& e) {
    qpy::rethrow_in_flags(e);
  }
  py::object every = py::module_::import("quorel_engine.cli").attr("_PROGRESS_EVERY");
  return qpy::predict_and_save(q, args.attr("source"), args.attr("output"), every.cast<double>());
}

int run_keys_generate(py::object args) {
  py::tuple paths;
  try {
    paths = py::module_::import("quorel_infer.signing").attr("generate_keypair")(args.attr("out"));
  } catch (py::error_already_set& e) {
    // The refusal to overwrite a key (and any other file-system failure) in plain words.
    if (!e.matches(PyExc_OSError)) throw;
    py::object filename = e.value().attr("filename"), why = e.value().attr("strerror");
    if (filename.is_none() || why.is_none()) throw;
    refuse("error: --out " + qpy::str(filename) + ": " + qpy::str(why));
  }
  qpy::print("private key -> " + qpy::str(paths[0]) + "   (keep secret; never distribute)");
  qpy::print("public  key -> " + qpy::str(paths[1]) + "    (give to anyone who runs your models)");
  return 0;
}

int run_sign(py::object args) {
  qpy::check_input_file(args.attr("key"), "--key", "a key file");
  qpy::eprint(kSignWarning);
  // A key that cannot sign (a public key, a file of the wrong size) is named before the bundle is read.
  py::module_::import("quorel_infer.signing").attr("_check_signing_key")(args.attr("key"));
  py::object target = given(args.attr("out")) ? args.attr("out") : args.attr("model");
  // The folder of --out is made as `keys generate` makes the folder of its key (and taken away
  // again when signing fails).
  std::optional<qpy::OutputFolder> folder;
  if (given(args.attr("out"))) {
    const std::string out = qpy::fspath(target), dir = quorel::fs::dirname(out);
    if (const std::string fault = quorel::fs::output_folder_fault(dir); !fault.empty())
      qpy::raise(PyExc_NotADirectoryError, "--out " + out + ": its folder " + dir + " " + fault);
    folder.emplace(py::str(dir.empty() ? "." : dir), "--out");
  }
  py::object payload = py::module_::import("quorel_infer.bundle").attr("load_bundle")(args.attr("model"));
  // The block carries the digest scheme of the signing module in use; it replaces any earlier one.
  payload["signature"] =
      py::module_::import("quorel_infer.signing").attr("sign_payload")(payload, args.attr("key"));

  // Written beside the target and renamed over it once on disk, so a failed or interrupted
  // write never destroys the bundle being signed in place.
  py::module_ os = py::module_::import("os");
  quorel::fs::AtomicFile tmp(qpy::fspath(target));
  {
    // A bundle signed in place keeps its permissions.
    struct stat st {};
    if (::stat(tmp.destination().c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::fchmod(tmp.fd(), st.st_mode & 07777);
  }
  qpy::torch_save_atomic(qpy::payload_for_disk(payload), tmp);
  {
    py::gil_scoped_release nogil;
    tmp.commit();
  }
  if (folder) folder->keep();
  qpy::print("signed -> " + qpy::str(target));
  return 0;
}

int run_verify(py::object args) {
  qpy::check_input_file(args.attr("key"), "--key", "a key file");
  py::module_::import("quorel_infer.bundle").attr("load_bundle")(args.attr("model"), "verify_key"_a = args.attr("key"));
  qpy::print("OK: " + qpy::str(args.attr("model")) + " is signed by " + qpy::str(args.attr("key")));
  return 0;
}

}  // namespace quorel_cli
