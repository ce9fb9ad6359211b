// quorel_infer.cli: the "quorel-infer" command for those who only run trained models. `predict`
// loads a bundle (or its unpacked folder) behind a trust gate, runs it on images and writes the
// prediction output folder; `verify` checks a bundle's signature against a public key.
#include "pycommon/pycommon.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

// Parses the command line and hands the options to run_predict or run_verify. run_predict passes
// them through prepare_predict, then constructs the model and gives it to predict_and_save, whose
// result becomes the exit status. run_verify leaves the signature check to load_bundle and reports
// success only if that call returns. main_ fetches the two option builders through the Python
// module, so they can be replaced there.
constexpr const char* kRefusal =
    "refusing to load an unverified bundle: nothing shows who made a quorel_model.pt or that it is unchanged "
    "since (nothing in a bundle is executed, but a changed model predicts whatever it was changed to).\n"
    "  --verify-key <key>.pub   verify it was signed by a key you trust  (recommended)\n"
    "  --require-signature      require a valid signature (integrity only, not authenticity)\n"
    "  --allow-unsigned         load anyway, at your own risk";

constexpr const char* kUnsignedWarning =
    "! --allow-unsigned: loading with NO verification. Nothing shows who made this bundle or that it is "
    "unchanged — only do this for bundles you trust.";

void add_predict(py::object sub) {
  py::object p = sub.attr("add_parser")("predict", "help"_a = "run a trained model on images");
  p.attr("add_argument")("--model", "required"_a = true, "help"_a = "quorel_model.pt bundle (or an unpacked folder)");
  p.attr("add_argument")("--source", "required"_a = true, "help"_a = "image file or folder to label");
  // argparse fills in %(default)s when it prints the help, so a literal percent sign in a help
  // text must be doubled.
  p.attr("add_argument")("--output", "default"_a = "quorel_predictions",
                         "help"_a = "output folder for annotated images + CVAT/COCO (default: %(default)s)");
  p.attr("add_argument")("--device", "default"_a = py::none(), "help"_a = "\"cuda\" or \"cpu\"");
  p.attr("add_argument")("--verify-key", "default"_a = py::none(), "metavar"_a = "PATH",
                         "help"_a = "ed25519 PUBLIC key the bundle must be signed by. Strongly recommended for any "
                                    "model you did not produce yourself — only a signature shows who made a bundle and that it is unchanged.");
  p.attr("add_argument")("--require-signature", "action"_a = "store_true",
                         "help"_a = "refuse a bundle without a valid signature (integrity only; does not verify "
                                    "WHO signed it — pass --verify-key to pin a trusted signer)");
  p.attr("add_argument")("--allow-unsigned", "action"_a = "store_true",
                         "help"_a = "load the bundle with NO verification — nothing then shows who made it or that it is "
                                    "unchanged, so only use this for bundles you produced or otherwise fully trust");
}

// The key is required here, so load_bundle takes its verify_payload branch and a bundle that is
// merely self-signed is not enough.
void add_verify(py::object sub) {
  py::object p = sub.attr("add_parser")("verify", "help"_a = "check a bundle's signature");
  p.attr("add_argument")("model", "help"_a = "path to quorel_model.pt");
  p.attr("add_argument")("--key", "required"_a = true, "metavar"_a = "PATH",
                         "help"_a = "ed25519 PUBLIC key the bundle must be signed by");
}

// prepare_predict comes before the model is constructed and receives the whole of args with both
// texts, because --allow-unsigned is not read in this function. The key and the signature option
// are also passed on to the model.
int run_predict(py::object args) {
  py::object key = args.attr("verify_key");
  const bool require = py::bool_(args.attr("require_signature"));
  auto output = qpy::prepare_predict(args, kRefusal, kUnsignedWarning);
  py::object model;
  try {
    model = py::module_::import("quorel_infer.model")
                .attr("QuorelModel")(args.attr("model"), "device"_a = args.attr("device"), "verify_key"_a = key,
                                     "require_signature"_a = require);
  } catch (py::error_already_set& e) {
    // This call has to throw: if it returned, model would still be an empty object when
    // predict_and_save receives it.
    qpy::rethrow_in_flags(e);
  }
  // Progress on stderr as `quorel predict` shows it; off a terminal a line every _PROGRESS_EVERY
  // seconds.
  py::object every = py::module_::import("quorel_infer.cli").attr("_PROGRESS_EVERY");
  // The interval is read from the module on each run, so a changed _PROGRESS_EVERY takes effect
  // without a rebuild.
  return qpy::predict_and_save(model, args.attr("source"), args.attr("output"), every.cast<double>());
}

// The key path is checked first, so a problem with it is tied to --key before the bundle is read.
// The loaded payload is dropped, as only the absence of an exception matters: a failed check
// leaves as an exception and the OK line is not printed.
int run_verify(py::object args) {
  qpy::check_input_file(args.attr("key"), "--key", "a key file");
  py::module_::import("quorel_infer.bundle").attr("load_bundle")(args.attr("model"), "verify_key"_a = args.attr("key"));
  qpy::print("OK: " + qpy::str(args.attr("model")) + " is signed by " + qpy::str(args.attr("key")));
  return 0;
}

int main_(py::object argv) {
  // Done before parsing, since the help text and errors are already printed from within
  // parse_args.
  qpy::utf8_stdout();
  py::module_ m = py::module_::import("quorel_infer.cli");
  py::object parser = py::module_::import("argparse").attr("ArgumentParser")(
      "prog"_a = "quorel-infer", "description"_a = "Run a trained quorel model: every head its bundle holds (boxes, polygons, keypoints, "
                        "polylines, tags).");
  qpy::add_version_option(parser, "quorel_infer");
  // With required set, a call without a subcommand ends inside argparse, so args.command holds a
  // name below.
  py::object sub = parser.attr("add_subparsers")("dest"_a = "command", "required"_a = true);
  m.attr("_add_predict")(sub);
  m.attr("_add_verify")(sub);
  py::object args = parser.attr("parse_args")(argv);
  const std::string command = qpy::str(args.attr("command"));
  // Only two subcommands are registered, so whatever is not predict is verify. A third one needs
  // its own branch before the final return.
  if (command == "predict") return run_predict(args);
  return run_verify(args);
}

// The names bound here are the ones main_ and run_predict look up at run time, so they must stay
// in step with those lookups.
void register_cli(py::module_& m) {
  m.def("_add_predict", &add_predict, "sub"_a);
  m.def("_add_verify", &add_verify, "sub"_a);
  m.attr("_PROGRESS_EVERY") = 10.0;  // seconds between progress lines off a terminal
  m.def("main", &main_, "argv"_a = py::none(), "Run the quorel-infer command line; returns the exit status.");
  qpy::add_console_main(m, "main");
}

}  // namespace

QUOREL_SUBMODULE("quorel_infer", "cli", register_cli, "_console_main");
