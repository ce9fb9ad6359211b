// quorel_engine.cli: the `quorel` command line. This file holds its grammar (the five
// subcommands and their options), the typing of `--set KEY=VALUE` items, the `--tasks` list and
// the dispatcher; what each subcommand does is in commands.cpp.
#include "core/bundle/file_keys.hpp"
#include "quorel_engine/cli/cli.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

constexpr const char* kModule = "quorel_engine.cli";

py::object builtins(const char* name) { return py::module_::import("builtins").attr(name); }

void add_train(py::object sub) {
  py::object p = sub.attr("add_parser")("train", "help"_a = "train models on your dataset");
  py::object arg = p.attr("add_argument");
  arg("--dataset", "required"_a = true, "help"_a = "annotation file/folder (CVAT XML, COCO, YOLO, VOC, LabelMe)");
  arg("--images", "required"_a = true, "help"_a = "folder of images");
  arg("--output", "default"_a = py::none(), "help"_a = "output folder (default: ./mp_output)");
  arg("--epochs", "type"_a = builtins("int"), "default"_a = py::none(), "help"_a = "epoch budget applied to every task");
  arg("--batch", "type"_a = builtins("int"), "default"_a = py::none(),
      "help"_a = "batch size for the YOLO + tag heads (the HRNet seg heads keep their own small default to avoid "
                 "OOM; set --set POLYGON_SEG_BATCH_SIZE=N to change theirs)");
  arg("--imgsz", "type"_a = builtins("int"), "default"_a = py::none(),
      "help"_a = "training image size for every task (default 640); raise it (e.g. 1280) to detect small objects "
                 "better");
  arg("--amp", "dest"_a = "amp", "action"_a = py::module_::import("argparse").attr("BooleanOptionalAction"),
      "default"_a = py::none(),
      "help"_a = "mixed-precision (fp16) YOLO training (default on); --no-amp forces fp32 (fixes NaN val-loss on "
                 "new GPUs such as Blackwell)");
  arg("--device", "default"_a = py::none(), "help"_a = "\"cuda\" or \"cpu\"");
  arg("--format", "default"_a = py::none(), "choices"_a = py::make_tuple("cvat", "coco", "yolo", "voc", "labelme"),
      "help"_a = "force dataset format (cvat/coco/yolo/voc/labelme)");
  arg("--tasks", "default"_a = py::none(), "help"_a = "comma-separated subset of bbox,polygon,keypoint,polyline,tag");
  arg("--set", "dest"_a = "overrides", "action"_a = "append", "default"_a = py::list(), "metavar"_a = "KEY=VALUE",
      "help"_a = "set any config key (repeatable), e.g. --set TAG_LR=0.001 --set YOLO_PATIENCE=50 --set "
                 "RANDOM_SEED=0. Use quorel key names, not Ultralytics ones (lr/patience/imgsz/amp are exposed as "
                 "--epochs/--batch/--imgsz/--amp or YOLO_LR/YOLO_PATIENCE). YOLO_LR reaches the YOLO polygon "
                 "head only: the box head's optimizer (Ultralytics' auto) chooses its own learning rate");
  arg("--sign-key", "default"_a = py::none(), "metavar"_a = "PATH",
      "help"_a = "ed25519 private key to sign the produced quorel_model.pt with (see `quorel keys generate`)");
  arg("--model-name", "default"_a = py::none(), "metavar"_a = "NAME",
      "help"_a = "output bundle filename (default: quorel_model.pt), e.g. quorel_verdal_v3.pt");
  arg("--id", "dest"_a = "model_id", "default"_a = py::none(), "metavar"_a = "ID",
      "help"_a = "shortcut: name the bundle quorel_<ID>.pt (ignored if --model-name is given)");
  arg("--base-bundle", "default"_a = py::none(), "metavar"_a = "PATH",
      "help"_a = "continue training from a previous quorel bundle: every head starts from its best checkpoint in "
                 "PATH (classes matched by name; new classes start fresh)");
  arg("--base-verify-key", "default"_a = py::none(), "metavar"_a = "PATH",
      "help"_a = "ed25519 PUBLIC key the --base-bundle must be signed by (recommended — only a signature shows who "
                 "made a bundle)");
  arg("--base-require-signature", "action"_a = "store_true",
      "help"_a = "refuse a --base-bundle without a valid signature (integrity only; pin a signer with "
                 "--base-verify-key)");
  arg("--base-allow-unsigned", "action"_a = "store_true",
      "help"_a = "load the --base-bundle with NO verification — only for bundles you produced or otherwise fully "
                 "trust");
}

void add_predict(py::object sub) {
  py::object p = sub.attr("add_parser")("predict", "help"_a = "run a trained model on images");
  py::object arg = p.attr("add_argument");
  arg("--model", "required"_a = true, "help"_a = "quorel_model.pt bundle (or an unpacked folder)");
  arg("--source", "required"_a = true, "help"_a = "image file or folder to label");
  arg("--output", "default"_a = "quorel_predictions",
      "help"_a = "output folder for annotated images + CVAT/COCO (default: %(default)s)");
  arg("--device", "default"_a = py::none(), "help"_a = "\"cuda\" or \"cpu\"");
  arg("--verify-key", "default"_a = py::none(), "metavar"_a = "PATH",
      "help"_a = "ed25519 PUBLIC key the bundle must be signed by. Strongly recommended for any model you did not "
                 "produce yourself — only a signature shows who made a bundle and that it is unchanged.");
  arg("--require-signature", "action"_a = "store_true",
      "help"_a = "refuse a bundle without a valid signature (integrity only; does not verify WHO signed it — pass "
                 "--verify-key to pin a trusted signer)");
  arg("--allow-unsigned", "action"_a = "store_true",
      "help"_a = "load the bundle with NO verification — nothing then shows who made it or that it is unchanged, so "
                 "only use this for bundles you produced or otherwise fully trust");
}

void add_keys(py::object sub) {
  py::object p = sub.attr("add_parser")("keys", "help"_a = "manage bundle signing keys");
  py::object ks = p.attr("add_subparsers")("dest"_a = "keys_command", "required"_a = true);
  py::object g = ks.attr("add_parser")("generate", "help"_a = "create an ed25519 signing keypair");
  g.attr("add_argument")("--out", "required"_a = true, "metavar"_a = "PATH",
                         "help"_a = "private key path; public key is written to PATH.pub");
}

void add_sign(py::object sub) {
  py::object p = sub.attr("add_parser")("sign", "help"_a = "sign an existing quorel_model.pt");
  p.attr("add_argument")("model", "help"_a = "path to quorel_model.pt");
  p.attr("add_argument")("--key", "required"_a = true, "metavar"_a = "PATH", "help"_a = "ed25519 private key to sign with");
  p.attr("add_argument")("--out", "default"_a = py::none(), "metavar"_a = "PATH",
                         "help"_a = "write the signed bundle here (default: in place)");
}

void add_verify(py::object sub) {
  py::object p = sub.attr("add_parser")("verify", "help"_a = "check a bundle's signature");
  p.attr("add_argument")("model", "help"_a = "path to quorel_model.pt");
  p.attr("add_argument")("--key", "required"_a = true, "metavar"_a = "PATH",
                         "help"_a = "ed25519 PUBLIC key the bundle must be signed by");
}

// Python's own reading of a number, or None when the text is not one.
py::object try_number(const char* type, py::handle text) {
  try {
    return builtins(type)(text);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ValueError)) return py::none();
    throw;
  }
}

py::dict parse_set(py::object pairs) {
  py::dict out;
  for (py::handle item : pairs) {
    py::str text(item);
    py::tuple parts = text.attr("partition")("=");
    if (py::str(parts[1]).cast<std::string>().empty())
      quorel_cli::refuse("--set expects KEY=VALUE, got: " + qpy::repr(text));
    py::object raw = parts[2];
    py::object folded = raw.attr("strip")().attr("lower")();
    py::object value;
    if (folded.equal(py::str("true")) || folded.equal(py::str("false"))) {
      value = py::bool_(folded.equal(py::str("true")));
    } else {
      // int before float: "1" is the integer 1, "1.0" and "1e3" are floats, "0x10" stays text.
      value = try_number("int", raw);
      if (value.is_none()) value = try_number("float", raw);
      if (value.is_none()) value = raw;
    }
    out[parts[0].attr("strip")()] = value;
  }
  return out;
}

[[noreturn]] void usage_error(py::object parser, const std::string& message) {
  parser.attr("error")(message);
  throw std::logic_error("argparse error() returned");
}

// The --tasks text as the list of heads it names (None when absent), read by the same
// rule as the API's `tasks`; a name that is no head, or no name at all, is a usage error.
py::object parse_tasks(py::object train_parser, py::object text) {
  try {
    return py::module_::import("quorel_engine.config").attr("_task_list")(text);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    usage_error(train_parser, "--tasks: " + qpy::str(e.value()));
  }
}

// Counts whose zero would only fail once its head runs: refused as usage errors up front.
bool is_positive_count(const std::string& key) {
  for (const char* suffix : {"_EPOCHS", "_BATCH_SIZE", "INPUT_SIZE"}) {
    const std::string s = suffix;
    if (key.size() >= s.size() && key.compare(key.size() - s.size(), s.size(), s) == 0) return true;
  }
  return false;
}

// Ultralytics takes its mosaic setting as a probability, so a fraction is fine there.
bool takes_fraction(const std::string& key) { return key == "YOLO_MOSAIC"; }

// A --set value of the wrong kind for its setting (text for a number, a number for a switch)
// would fail only when its head runs, after the heads before it have trained: refused now,
// judged by the kind of the setting's current value. Keys that are no setting are left to the
// configuration, which warns about them.
void check_set_values(py::object train_parser, py::dict values) {
  py::module_ cfg = py::module_::import("quorel_engine.config");
  for (auto [k, v] : values) {
    const std::string key = qpy::str(py::str(k).attr("upper")());
    if (key.empty() || key[0] == '_') continue;
    py::object current = py::getattr(cfg, key.c_str(), py::none());
    if (current.is_none() || py::isinstance<py::str>(current)) continue;
    const std::string fault = qpy::str(cfg.attr("_setting_fault")(key, v));
    if (!fault.empty()) usage_error(train_parser, "--set " + key + "=" + qpy::str(v) + ": " + fault);
    const bool is_bool = PyBool_Check(v.ptr()), is_int = PyLong_Check(v.ptr()) && !is_bool;
    const bool is_float = PyFloat_Check(v.ptr());
    const std::string shown = "--set " + key + "=" + qpy::str(v) + ": ";
    if (PyBool_Check(current.ptr())) {
      if (!is_bool && !(is_int && (v.equal(py::int_(0)) || v.equal(py::int_(1)))))
        usage_error(train_parser, shown + key + " takes true or false");
    } else if (PyLong_Check(current.ptr())) {
      if (!is_int && !(is_float && takes_fraction(key)))
        usage_error(train_parser, shown + key + " takes a whole number");
      if (is_positive_count(key) && v.cast<double>() < 1) usage_error(train_parser, shown + key + " must be at least 1");
      if (key == "NUM_WORKERS" && v.cast<long long>() < 0) usage_error(train_parser, shown + key + " must be 0 or more");
    } else if (PyFloat_Check(current.ptr())) {
      if (!is_int && !is_float) usage_error(train_parser, shown + key + " takes a number");
    }
  }
}

// The --set items, typed; an item without "=" and a value its setting cannot take are usage
// errors, and so is a shortcut count below 1.
void check_train_options(py::object train_parser, py::object args) {
  for (py::handle item : args.attr("overrides")) {
    py::tuple parts = py::str(item).attr("partition")("=");
    if (qpy::str(parts[1]).empty() || qpy::str(parts[0].attr("strip")()).empty())
      usage_error(train_parser, "--set expects KEY=VALUE, got: " + qpy::repr(item));
  }
  for (const char* name : {"epochs", "batch", "imgsz"}) {
    py::object v = args.attr(name);
    if (!v.is_none() && v.cast<long long>() < 1)
      usage_error(train_parser, std::string("--") + name + " must be at least 1, got " + qpy::str(v));
  }
  // The bundle is written into --output under this name; a name with a folder in it would be
  // cut to its last part, so it is refused.
  py::object name = args.attr("model_name");
  if (!name.is_none() && quorel::bundle::bundle_name_has_folder(qpy::str(name)))
    usage_error(train_parser, "--model-name " + qpy::str(name) +
                                  ": give a file name only, without a folder (the bundle is written into the "
                                  "--output folder)");
  check_set_values(train_parser, py::module_::import(kModule).attr("_parse_set")(args.attr("overrides")));
}

int main_(py::object argv) {
  qpy::utf8_stdout();
  py::module_ m = py::module_::import(kModule);
  py::object parser = py::module_::import("argparse").attr("ArgumentParser")(
      "prog"_a = "quorel", "description"_a = "Universal auto-annotator — train on your dataset and detect.");
  qpy::add_version_option(parser, "quorel_engine");
  py::object sub = parser.attr("add_subparsers")("dest"_a = "command", "required"_a = true);
  for (const char* builder : {"_add_train", "_add_predict", "_add_keys", "_add_sign", "_add_verify"})
    m.attr(builder)(sub);
  py::object args = parser.attr("parse_args")(argv);

  const std::string command = py::str(args.attr("command")).cast<std::string>();
  if (command == "train") {
    py::object tasks = parse_tasks(sub.attr("choices")["train"], args.attr("tasks"));
    check_train_options(sub.attr("choices")["train"], args);
    return quorel_cli::run_train(args, tasks);
  }
  if (command == "predict") return quorel_cli::run_predict(args);
  if (command == "keys" && py::str(py::getattr(args, "keys_command", py::none())).cast<std::string>() == "generate")
    return quorel_cli::run_keys_generate(args);
  if (command == "sign") return quorel_cli::run_sign(args);
  if (command == "verify") return quorel_cli::run_verify(args);
  parser.attr("error")("unknown command");
  throw std::logic_error("argparse error() returned");
}

void register_cli(py::module_& m) {
  // Bound on first use: --help and the key and merge commands never load torch.
  qpy::add_lazy_names(m, {{"Quorel", "quorel_engine.api", "Quorel"}});
  m.def("_add_train", &add_train, "sub"_a);
  m.def("_add_predict", &add_predict, "sub"_a);
  m.def("_add_keys", &add_keys, "sub"_a);
  m.def("_add_sign", &add_sign, "sub"_a);
  m.def("_add_verify", &add_verify, "sub"_a);
  m.def("_parse_set", &parse_set, "pairs"_a, "Type the --set KEY=VALUE items: booleans, integers, floats, else text.");
  m.attr("_PROGRESS_EVERY") = 10.0;  // seconds between progress lines of `quorel predict` off a terminal
  m.def("main", &main_, "argv"_a = py::none(), "Run the quorel command line; returns the exit status.");
  qpy::add_console_main(m, "main");
}

}  // namespace

namespace quorel_cli {

void refuse(const std::string& message) {
  // SystemExit with a message: the interpreter prints it to stderr and exits with status 1.
  PyErr_SetObject(PyExc_SystemExit, py::str(message).ptr());
  throw py::error_already_set();
}

}  // namespace quorel_cli

QUOREL_SUBMODULE("quorel_engine", "cli", register_cli, "_console_main");
