// quorel_engine.master_test: the batch inference runner. Runs every head that a training run
// left in its folder, or that the bundle named by QUOREL_BUNDLE holds, over a folder of images
// and writes drawn copies, CVAT XML, COCO JSON, per-image counts, polygon diagnostics and a
// report. Its settings are fixed when the module loads; `main` is the run. The heads live in
// heads.cpp, drawing and documents in output.cpp, the file layouts in
// core/batch.
#include "quorel_engine/batch/batch_py.hpp"
#include "core/batch/batch.hpp"
#include "core/fs/files.hpp"
#include "core/yolo/letterbox.hpp"

#include <memory>
#include <optional>

namespace py = pybind11;
using namespace py::literals;
using namespace quorel_engine_batch;
namespace qb = quorel::batch;

namespace {

constexpr const char* kModule = "quorel_engine.master_test";
constexpr const char* kPathSettings[] = {"BBOX_MODEL_PATH",   "POLYGON_MODEL_PATH", "POLYGON_SEG_PATH",
                                         "KEYPOINT_SEG_PATH", "POLYLINE_SEG_PATH",  "TAG_MODEL_PATH",
                                         "TAG_NAMES_PATH"};

constexpr const char* kRefusal =
    "refusing to load an unverified bundle named by QUOREL_BUNDLE: nothing shows who made a quorel_model.pt "
    "or that it is unchanged since (nothing in a bundle is executed, but a changed model predicts whatever it "
    "was changed to).\n"
    "  --verify-key <key>.pub   verify it was signed by a key you trust  (recommended)\n"
    "  --require-signature      require a valid signature (integrity only, not authenticity)\n"
    "  --allow-unsigned         load anyway, at your own risk";
constexpr const char* kUnsignedWarning =
    "! --allow-unsigned: loading with NO verification. Nothing shows who made this bundle or that it is "
    "unchanged \xE2\x80\x94 only do this for bundles you trust.";

py::module_ mt() { return py::module_::import(kModule); }
py::module_ cfg() { return py::module_::import("quorel_engine.config"); }
py::module_ os_path() { return py::module_::import("os.path"); }

std::string rule(const char* ch) {
  std::string s;
  for (int i = 0; i < 55; ++i) s += ch;
  return s;
}

py::object join(py::handle a, py::handle b) { return os_path().attr("join")(a, b); }

void write_atomic(const std::string& path, std::string data) {
  py::gil_scoped_release nogil;
  quorel::fs::AtomicFile f(path);
  f.write(std::string_view(data));
  f.commit();
}

// ---- settings, fixed at load --------------------------------------------------------------

void register_settings(py::module_& m) {
  // The libraries the runner uses, bound as module names: the interpreter's own now, the others
  // (torch, torchvision, OpenCV, NumPy, Pillow and the decoders, which load torch) when first
  // looked up, so --help starts at once.
  const std::pair<const char*, const char*> libs[] = {
      {"os", "os"},     {"sys", "sys"},           {"json", "json"},
      {"csv", "csv"},   {"glob", "glob"},         {"time", "time"},
      {"datetime", "datetime"}, {"ET", "xml.etree.ElementTree"}, {"minidom", "xml.dom.minidom"}};
  for (const auto& [name, mod] : libs) m.attr(name) = py::module_::import(mod);
  qpy::add_lazy_names(m, {{"cv2", "cv2", nullptr},
                          {"np", "numpy", nullptr},
                          {"torch", "torch", nullptr},
                          {"TF", "torchvision.transforms.functional", nullptr},
                          {"Image", "PIL.Image", nullptr},
                          {"pp", "quorel_infer.postprocess", nullptr}});
  m.attr("defaultdict") = py::module_::import("collections").attr("defaultdict");
  py::module_ c = cfg();
  m.attr("cfg") = c;

  py::object environ = py::module_::import("os").attr("environ");
  py::object img_env = environ.attr("get")("TEST_IMG_DIR", "");
  py::object img_dir = c.attr("IMG_DIR");
  m.attr("IMAGES_DIR") = truthy(img_env) ? img_env : (img_dir.is_none() ? py::str("") : img_dir);
  py::object out_env = environ.attr("get")("TEST_OUTPUT_DIR", "");
  m.attr("OUTPUT_DIR") = truthy(out_env) ? out_env : join(c.attr("SAVE_DIR"), py::str("test_output"));
  py::object pj = os_path().attr("join");
  m.attr("BBOX_MODEL_PATH") = pj(c.attr("BBOX_SAVE_DIR"), "train", "weights", "best.pt");
  m.attr("POLYGON_MODEL_PATH") = pj(c.attr("POLYGON_SAVE_DIR"), "train", "weights", "best.pt");
  m.attr("POLYGON_SEG_PATH") = pj(c.attr("POLYGON_SAVE_DIR"), "best_polygon_seg.pt");
  m.attr("KEYPOINT_SEG_PATH") = pj(c.attr("KEYPOINT_SAVE_DIR"), "best_seg.pt");
  m.attr("POLYLINE_SEG_PATH") = pj(c.attr("POLYLINE_SAVE_DIR"), "best_seg.pt");
  m.attr("TAG_MODEL_PATH") = pj(c.attr("TAG_SAVE_DIR"), "best.pt");
  m.attr("TAG_NAMES_PATH") = pj(c.attr("TAG_SAVE_DIR"), "tag_names.json");
  // The YOLO and tag heads run at the size each was trained at, unless INPUT_SIZE is set in the
  // environment: then every one of them runs at that size. The segmentation heads always run at
  // the size in their checkpoints.
  m.attr("INPUT_SIZE") =
      truthy(environ.attr("__contains__")("INPUT_SIZE")) ? py::object(c.attr("INPUT_SIZE")) : py::object(py::none());
  m.attr("BBOX_SCORE_THRESH") = c.attr("YOLO_SCORE_THRESH");
  m.attr("POLY_SCORE_THRESH") = c.attr("YOLO_SCORE_THRESH");
  m.attr("KP_SEG_THRESH") = c.attr("KP_SEG_THRESH");
  m.attr("KP_SEG_NMS_MIN_DIST") = c.attr("KP_SEG_NMS_MIN_DIST");
  m.attr("POLY_SEG_THRESH") = c.attr("POLY_SEG_THRESH");
  m.attr("TAG_THRESH") = c.attr("TAG_SCORE_THRESH");

  m.attr("POLYGON_HUGE_AREA_PCT") = 30.0;
  for (const char* flag : {"DRAW_BOXES", "DRAW_MASKS", "DRAW_KEYPOINTS", "DRAW_POLYLINES", "DRAW_TAGS"})
    m.attr(flag) = true;
  m.attr("MASK_ALPHA") = 0.4;
  m.attr("BOX_THICKNESS") = 2;
  m.attr("KP_RADIUS") = 5;
  m.attr("POLY_THICKNESS") = 2;
  m.attr("FONT_SCALE") = 0.5;
  m.attr("LABEL_THICKNESS") = 1;
  m.attr("IMAGE_EXTS") = py::set(qpy::image_extensions());
  m.attr("_PALETTE") = py::module_::import("quorel_infer.draw").attr("_PALETTE").attr("copy")();
  m.attr("CLASS_COLOR_MAP") = py::dict();
}

// ---- start-up -----------------------------------------------------------------------------

struct Run {
  py::object device;
  py::list image_paths;
  // The output folder and its annotated/ as this run made them, taken away again (with an
  // unpacked _model) when the run ends before the first image: a run that did nothing leaves
  // nothing.
  std::unique_ptr<qpy::OutputFolder> output, annotated;
  py::object model_root = py::none();  // the unpacked bundle, when one is used
  std::unique_ptr<qpy::EarlierDrawings> earlier;  // annotated/ before this run drew into it

  bool kept = false;

  Run() = default;
  Run(Run&&) = default;
  // A run ending before its images: the unpacked bundle goes here, the folders with their guards.
  ~Run() {
    if (!kept) remove_model();
  }
  void remove_model() noexcept {
    if (!model_root || model_root.is_none()) return;
    try {
      py::module_::import("shutil").attr("rmtree")(model_root, "ignore_errors"_a = true);
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable(__func__);
    }
  }
  // Interrupted before its first image was done: nothing of the run stays.
  void discard() noexcept {
    remove_model();
    annotated->discard();
    output->discard();
  }
  // The run goes on to its images: what it made stays.
  void keep() {
    kept = true;
    output->keep();
    annotated->keep();
  }
};

py::object parse_args(py::object argv) {
  py::object parser = py::module_::import("argparse").attr("ArgumentParser")(
      "prog"_a = "quorel-master-test",
      "description"_a = "Run all trained quorel models on a folder of images and write annotated images, CVAT XML, "
                        "and COCO JSON.");
  parser.attr("add_argument")("--images", "metavar"_a = "DIR",
                              "help"_a = "folder of images to label (default: TEST_IMG_DIR env, then IMG_DIR)");
  parser.attr("add_argument")("--output", "metavar"_a = "DIR",
                              "help"_a = "output folder (default: TEST_OUTPUT_DIR env, then SAVE_DIR/test_output)");
  parser.attr("add_argument")("--verify-key", "metavar"_a = "PATH", "default"_a = py::none(),
                              "help"_a = "ed25519 PUBLIC key the QUOREL_BUNDLE bundle must be signed by");
  parser.attr("add_argument")("--require-signature", "action"_a = "store_true",
                              "help"_a = "refuse a QUOREL_BUNDLE bundle without a valid signature (integrity only)");
  parser.attr("add_argument")("--allow-unsigned", "action"_a = "store_true",
                              "help"_a = "load the QUOREL_BUNDLE bundle with NO verification — nothing then shows who "
                                         "made it or that it is unchanged, so only for bundles you fully trust");
  qpy::add_version_option(parser, "quorel_engine");
  return parser.attr("parse_args")(argv);
}

// Unpacks the bundle into a fresh folder beside `_model`, then puts it in `_model`'s place, so
// heads an earlier run left there can never mix with this bundle's.
py::object unpack_fresh(py::object bundle, py::object output_dir, py::object verify_key, bool require) {
  py::module_ os = py::module_::import("os");
  py::module_ shutil = py::module_::import("shutil");
  py::object model_root = join(output_dir, py::str("_model"));
  py::object fresh = py::module_::import("tempfile").attr("mkdtemp")("prefix"_a = "_model.new.", "dir"_a = output_dir);
  try {
    py::module_::import("quorel_infer.bundle")
        .attr("unpack_bundle")(bundle, fresh, "verify_key"_a = verify_key, "require_signature"_a = require);
  } catch (py::error_already_set&) {
    shutil.attr("rmtree")(fresh, "ignore_errors"_a = true);
    throw;
  }
  if (truthy(os_path().attr("lexists")(model_root))) {
    py::object old = py::module_::import("tempfile").attr("mkdtemp")("prefix"_a = "_model.old.", "dir"_a = output_dir);
    py::object aside = join(old, py::str("_model"));
    os.attr("rename")(model_root, aside);
    os.attr("rename")(fresh, model_root);
    shutil.attr("rmtree")(old, "ignore_errors"_a = true);
  } else {
    os.attr("rename")(fresh, model_root);
  }
  return model_root;
}

Run start_up(py::module_ m, py::object argv) {
  py::object args = parse_args(argv);
  if (!args.attr("images").is_none() && truthy(args.attr("images"))) m.attr("IMAGES_DIR") = args.attr("images");
  if (!args.attr("output").is_none() && truthy(args.attr("output"))) m.attr("OUTPUT_DIR") = args.attr("output");

  say("\n" + rule("\xE2\x95\x90"));
  say("  quorel \xE2\x80\x94 Inference Pipeline");
  say(rule("\xE2\x95\x90"));

  py::object images_dir = m.attr("IMAGES_DIR");
  py::object output_dir = m.attr("OUTPUT_DIR");
  // What the user asked for is checked before anything is read: a key that would go unused
  // and an output that cannot be a folder end the run at once, in the terms of the option.
  std::string bundle_env = to_bytes(py::module_::import("os").attr("environ").attr("get")("QUOREL_BUNDLE", ""));
  bundle_env = to_bytes(from_bytes(bundle_env).attr("strip")());
  py::object key = args.attr("verify_key");
  const bool has_key = !key.is_none() && truthy(key);
  const bool require = truthy(args.attr("require_signature"));
  const bool allow = truthy(args.attr("allow_unsigned"));
  if (bundle_env.empty() && (has_key || require || allow))
    exit_with("error: " + std::string(has_key ? "--verify-key" : require ? "--require-signature" : "--allow-unsigned") +
              " applies only to a bundle named by QUOREL_BUNDLE: the heads would come from the run folder SAVE_DIR (" +
              to_bytes(py::repr(cfg().attr("SAVE_DIR"))) +
              "), which carries no signature; set QUOREL_BUNDLE to the bundle to check, or leave the option out");
  const bool from_flag = !args.attr("output").is_none() && truthy(args.attr("output"));
  const bool from_env = truthy(py::module_::import("os").attr("environ").attr("get")("TEST_OUTPUT_DIR", ""));
  const char* output_flag = from_flag ? "--output" : from_env ? "TEST_OUTPUT_DIR" : "the output folder";
  qpy::check_output_folder(output_dir, output_flag);
  if (!bundle_env.empty()) qpy::check_input_file(from_bytes(bundle_env), "QUOREL_BUNDLE", "a bundle file");
  if (!truthy(images_dir) || !truthy(os_path().attr("isdir")(images_dir)))
    exit_with("  ERROR: images folder not found: " + to_bytes(py::repr(images_dir)) +
              "\n  Pass --images DIR, or set TEST_IMG_DIR / IMG_DIR.");
  // Drawn copies keep their input names: an output folder that is the images folder (or whose
  // annotated folder is) would overwrite the inputs.
  const std::string img_fs = fs_path(images_dir), out_fs = fs_path(output_dir);
  if (qb::same_folder(out_fs, img_fs) || qb::same_folder(qb::path_join(out_fs, "annotated"), img_fs))
    exit_with("  ERROR: the output folder " + to_bytes(py::repr(output_dir)) +
              " resolves to the images folder; choose another --output.");

  if (!bundle_env.empty()) {
    if (!has_key && !require && !allow) exit_with(kRefusal);
    if (!has_key && !require) qpy::eprint(kUnsignedWarning);
  }

  // The images are listed before anything is made: a folder without one ends the run here.
  Run run;
  for (py::handle name : qpy::list_image_files(images_dir)) run.image_paths.append(join(images_dir, name));
  if (py::len(run.image_paths) == 0) {
    py::list exts = qpy::image_extensions();
    py::object last = exts.attr("pop")();
    exit_with("  ERROR: no image in " + img_fs + ": looked for " + to_bytes(py::str(", ").attr("join")(exts)) +
              " or " + to_bytes(last) + " files (in any case), not in subfolders");
  }

  py::object annotated_dir = join(output_dir, py::str("annotated"));
  run.output = std::make_unique<qpy::OutputFolder>(output_dir, output_flag);
  run.annotated = std::make_unique<qpy::OutputFolder>(annotated_dir, output_flag);
  run.earlier = std::make_unique<qpy::EarlierDrawings>(fs_path(annotated_dir));

  if (!bundle_env.empty()) {
    py::object model_root;
    try {
      model_root = unpack_fresh(from_bytes(bundle_env), output_dir, has_key ? key : py::none(), require);
    } catch (py::error_already_set& e) {
      qpy::rethrow_in_flags(e);
    }
    run.model_root = model_root;
    say("  Model bundle : " + bundle_env + " \xE2\x86\x92 " + to_bytes(model_root));
    for (const char* name : kPathSettings) {
      py::object rel = os_path().attr("relpath")(m.attr(name), cfg().attr("SAVE_DIR"));
      m.attr(name) = join(model_root, rel);
    }
  }

  py::module_ torch = py::module_::import("torch");
  py::object dev_name = cfg().attr("DEVICE");
  const bool cuda = truthy(torch.attr("cuda").attr("is_available")());
  if (!cuda && !(PyUnicode_Check(dev_name.ptr()) && qpy::str(dev_name) == "cpu")) dev_name = py::str("cpu");
  run.device = torch.attr("device")(dev_name);
  say("  Device : " + to_bytes(run.device));
  say("  Images : " + std::to_string(py::len(run.image_paths)) + " found");
  return run;
}

// ---- model stage --------------------------------------------------------------------------

struct Heads {
  py::dict models;
  py::object polygon_seg_classes = py::list(), kp_classes = py::list(), polyline_classes = py::list();
  py::object polygon_seg_input_size, kp_input_size, polyline_input_size;
  py::object bbox_size = py::none(), polygon_size = py::none(), tag_size = py::none();
  py::list tag_names;
  py::object tag_thresholds = py::none();
  py::list all_class_names;
};

std::string head_line(bool found, const char* label, const std::string& rest) {
  return std::string("  ") + (found ? "\xE2\x9C\x93 " : "\xE2\x9C\x97 ") + qb::ljust(label, 16) + ": " +
         (found ? rest : "not found \xE2\x80\x94 skipped");
}

void size_line(py::handle input_size) {
  say("    " + qb::ljust("input size", 15) + ": " + to_bytes(py::str(input_size)));
}

void detail_lines(py::handle classes, py::handle input_size) {
  say("    " + qb::ljust("classes", 15) + ": " + to_bytes(py::repr(py::list(py::reinterpret_borrow<py::object>(classes)))));
  size_line(input_size);
}

// The size a YOLO or tag head runs at: INPUT_SIZE when the user set it, else the trained size,
// else (a checkpoint that does not say) the configuration's INPUT_SIZE.
py::object run_size(py::module_ m, py::object trained) {
  py::object explicit_size = m.attr("INPUT_SIZE");
  if (!explicit_size.is_none()) return explicit_size;
  return trained.is_none() ? py::object(cfg().attr("INPUT_SIZE")) : trained;
}

// The class names of a YOLO model, by class id when they are a map.
py::object yolo_names(py::handle model) {
  py::object names = model.attr("names");
  if (!PyDict_Check(names.ptr())) return names;
  py::list ids = py::module_::import("builtins").attr("sorted")(names);
  py::list out;
  for (py::handle id : ids) out.append(names[id]);
  return out;
}

// The two settings that say where the heads come from, with their values, and the folder the
// runner looked in (the one all checkpoint paths share).
std::string no_models_hint(py::module_ m) {
  std::string bundle = to_bytes(py::module_::import("os").attr("environ").attr("get")("QUOREL_BUNDLE", ""));
  py::list paths;
  for (const char* name : kPathSettings) paths.append(m.attr(name));
  py::object common;
  try {
    common = os_path().attr("commonpath")(paths);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;  // absolute and relative paths mixed
    common = os_path().attr("dirname")(paths[0]);
  }
  return "SAVE_DIR (a training run folder, now " + to_bytes(py::repr(cfg().attr("SAVE_DIR"))) +
         ") or QUOREL_BUNDLE (a bundle, now " + (bundle.empty() ? std::string("not set") : to_bytes(py::repr(from_bytes(bundle)))) +
         "); looked for the heads' checkpoints under " + to_bytes(py::repr(common)) + ".";
}

void load_heads(py::module_ m, const Run& run, Heads& h) {
  say("");
  say("--- Loading models ---");
  auto exists = [&](const char* setting) { return truthy(m.attr("model_exists")(m.attr(setting))); };
  auto path = [&](const char* setting) { return to_bytes(m.attr(setting)); };

  const bool bbox = exists("BBOX_MODEL_PATH");
  say(head_line(bbox, "Bbox model", path("BBOX_MODEL_PATH")));
  if (bbox) {
    h.models["bbox"] = m.attr("load_yolo")(m.attr("BBOX_MODEL_PATH"));
    h.bbox_size = run_size(m, m.attr("yolo_trained_size")(h.models["bbox"]));
    size_line(h.bbox_size);
  }

  py::module_ c = cfg();
  h.polygon_seg_input_size = py::getattr(c, "POLYGON_SEG_INPUT_SIZE", py::int_(640));
  const bool want_seg = truthy(c.attr("use_polygon_seg")());
  auto load_polygon_seg = [&](const char* suffix) {
    say(head_line(true, "Polygon model", path("POLYGON_SEG_PATH") + suffix));
    py::tuple r = m.attr("load_polygon_seg")(m.attr("POLYGON_SEG_PATH"), run.device);
    h.models["polygon_seg"] = r[0];
    h.polygon_seg_classes = r[1];
    h.polygon_seg_input_size = r[2];
    detail_lines(r[1], r[2]);
  };
  if (want_seg && exists("POLYGON_SEG_PATH")) {
    load_polygon_seg(" (seg)");
  } else if (exists("POLYGON_MODEL_PATH")) {
    say(head_line(true, "Polygon model", path("POLYGON_MODEL_PATH") + " (YOLO)"));
    h.models["polygon"] = m.attr("load_yolo")(m.attr("POLYGON_MODEL_PATH"));
    h.polygon_size = run_size(m, m.attr("yolo_trained_size")(h.models["polygon"]));
    size_line(h.polygon_size);
  } else if (exists("POLYGON_SEG_PATH")) {
    load_polygon_seg(" (seg; POLYGON_USE_SEG did not select seg, but no YOLO weights found)");
  } else {
    say(head_line(false, "Polygon model", ""));
  }

  h.kp_input_size = c.attr("KP_SEG_INPUT_SIZE");
  const bool kp = exists("KEYPOINT_SEG_PATH");
  say(head_line(kp, "Keypoint model", path("KEYPOINT_SEG_PATH") + " (seg)"));
  if (kp) {
    py::tuple r = m.attr("load_keypoint_seg")(m.attr("KEYPOINT_SEG_PATH"), run.device);
    h.models["keypoint_seg"] = r[0];
    h.kp_classes = r[1];
    h.kp_input_size = r[2];
  }

  h.polyline_input_size = c.attr("POLY_SEG_INPUT_SIZE");
  const bool pl = exists("POLYLINE_SEG_PATH");
  say(head_line(pl, "Polyline model", path("POLYLINE_SEG_PATH")));
  if (pl) {
    py::tuple r = m.attr("load_polyline_seg")(m.attr("POLYLINE_SEG_PATH"), run.device);
    h.models["polyline_seg"] = r[0];
    h.polyline_classes = r[1];
    h.polyline_input_size = r[2];
    detail_lines(r[1], r[2]);
  }

  if (exists("TAG_MODEL_PATH") && exists("TAG_NAMES_PATH")) {
    h.tag_names = py::module_::import("quorel_infer.models").attr("_read_tag_names")(m.attr("TAG_NAMES_PATH"));
    say(head_line(true, "Tag model", path("TAG_MODEL_PATH") + " (" + std::to_string(py::len(h.tag_names)) + " tags)"));
    py::tuple r = m.attr("load_tag_model")(m.attr("TAG_MODEL_PATH"), py::len(h.tag_names), run.device);
    h.models["tag"] = r[0];
    h.tag_thresholds = r[1];
    h.tag_size = run_size(m, r[2]);
    size_line(h.tag_size);
  } else {
    say(head_line(false, "Tag model", ""));
  }

  if (py::len(h.models) == 0) {
    say("");
    exit_with("  ERROR: No models found. Check paths in USER SETTINGS: " + no_models_hint(m));
  }

  py::set seen;
  auto add = [&](py::handle names) {
    for (py::handle n : names)
      if (!seen.contains(n)) {
        seen.add(n);
        h.all_class_names.append(n);
      }
  };
  for (const char* key : {"bbox", "polygon"})
    if (h.models.contains(key)) add(yolo_names(h.models[key]));
  add(h.polygon_seg_classes);
  add(h.kp_classes);
  add(h.polyline_classes);
  add(h.tag_names);
  m.attr("build_color_map")(h.all_class_names);
}

// ---- per-image loop -----------------------------------------------------------------------

struct Collected {
  py::dict all_image_preds, images_meta;
  std::vector<qb::ImageStatsRow> stats;
  std::vector<qb::PolygonDiagRow> diag;
  double infer_start = 0;
  std::vector<std::string> failed_images, failed_writes;
  bool interrupted = false;  // Ctrl-C stopped the loop; what was collected is exported
  long long dropped = 0;     // detections whose numbers are not finite, left out of everything
};

py::object getd(py::handle d, const char* key, py::object fallback) {
  if (PyDict_Check(d.ptr())) {
    PyObject* v = PyDict_GetItemString(d.ptr(), key);
    return v ? py::reinterpret_borrow<py::object>(v) : fallback;
  }
  return d.attr("get")(key, fallback);
}

py::list run_heads(py::module_ m, const Heads& h, const Run& run, py::object img_path, py::object orig_h,
                   py::object orig_w) {
  py::list all_preds;
  py::object dev_text = py::str(run.device);
  auto extend = [&](py::object dets) {
    for (py::handle d : dets) all_preds.append(d);
  };
  const py::dict& ml = h.models;
  if (ml.contains("bbox"))
    extend(m.attr("run_bbox")(ml["bbox"], img_path, orig_h, orig_w, yolo_names(ml["bbox"]), dev_text,
                              "imgsz"_a = h.bbox_size));
  if (ml.contains("polygon_seg"))
    extend(m.attr("run_polygon_seg")(ml["polygon_seg"], h.polygon_seg_classes, h.polygon_seg_input_size, img_path,
                                     orig_h, orig_w, run.device));
  else if (ml.contains("polygon"))
    extend(m.attr("run_polygon")(ml["polygon"], img_path, orig_h, orig_w, yolo_names(ml["polygon"]), dev_text,
                                 "imgsz"_a = h.polygon_size));
  if (ml.contains("keypoint_seg"))
    extend(m.attr("run_keypoints_seg")(ml["keypoint_seg"], h.kp_classes, h.kp_input_size, img_path, orig_h, orig_w,
                                       run.device));
  if (ml.contains("polyline_seg"))
    extend(m.attr("run_polylines_seg")(ml["polyline_seg"], h.polyline_classes, h.polyline_input_size, img_path,
                                       orig_h, orig_w, run.device));
  if (ml.contains("tag"))
    extend(m.attr("run_tags")(ml["tag"], img_path, h.tag_names, run.device, "thresholds"_a = h.tag_thresholds,
                              "input_size"_a = h.tag_size));
  return all_preds;
}

// "HxW pixels, too thin for the bbox head (input size 640)" when a side of the image would
// scale to nothing at a loaded YOLO head's input size, else nothing.
std::optional<std::string> too_thin_for_yolo(const Heads& h, double height, double width) {
  const std::pair<const char*, py::object> yolo[] = {{"bbox", h.bbox_size}, {"polygon", h.polygon_size}};
  for (const auto& [key, size] : yolo) {
    if (!h.models.contains(key) || size.is_none()) continue;
    const auto [nh, nw] = qpy::yolo_size_sides(size);
    if (quorel::yolo::letterbox_collapses(height, width, nh, nw))
      return std::to_string(static_cast<long long>(height)) + "x" + std::to_string(static_cast<long long>(width)) +
             " pixels, too thin for the " + key + " head (input size " + qpy::str(size) + ")";
  }
  return std::nullopt;
}

void collect_images(py::module_ m, const Heads& h, const Run& run, Collected& c) {
  say("");
  say("--- Running inference ---");
  c.infer_start = py::module_::import("time").attr("time")().cast<double>();
  const double huge = py::float_(m.attr("POLYGON_HUGE_AREA_PCT"));
  py::object annotated_dir = join(m.attr("OUTPUT_DIR"), py::str("annotated"));
  for (py::handle img_path_h : run.image_paths) {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    py::object img_path = py::reinterpret_borrow<py::object>(img_path_h);
    py::object fname_obj = os_path().attr("basename")(img_path);
    const std::string fname = to_bytes(fname_obj);
    py::object img = read_bgr(img_path);
    if (img.is_none()) {
      say("  Skipping unreadable: " + fname);
      continue;
    }
    py::tuple shape = img.attr("shape");
    py::object orig_h = shape[0], orig_w = shape[1];
    if (auto why = too_thin_for_yolo(h, orig_h.cast<double>(), orig_w.cast<double>())) {
      // As predict skips it: no head runs on it, and the run is not failed for it.
      say("  Skipping " + fname + ": an image of " + *why);
      continue;
    }
    py::list all_preds;
    py::object annotated;
    try {
      all_preds = qpy::finite_detections(run_heads(m, h, run, img_path, orig_h, orig_w), c.dropped);
      annotated = m.attr("draw_predictions")(img, all_preds);
    } catch (py::error_already_set& e) {
      if (!qpy::is_ordinary(e)) throw;
      // One image the heads cannot take (a file only the detector fails to decode, say) is
      // reported and left out; the run goes on and its exports are written.
      say("  Skipping " + fname + ": " + to_bytes(py::str(e.type().attr("__name__"))) + ": " + to_bytes(e.value()));
      c.failed_images.push_back(fname);
      continue;
    }
    py::dict meta;
    meta["width"] = orig_w;
    meta["height"] = orig_h;

    const std::string out_path = fs_path(join(annotated_dir, fname_obj));
    std::string err;
    {
      qpy::ArrayView view = qpy::mat_view(annotated);
      py::gil_scoped_release nogil;
      err = qb::write_image_atomic(out_path, view.mat);
    }
    if (!err.empty()) {
      qpy::eprint("  ! could not write " + out_path + ": " + err);
      c.failed_writes.push_back(fname);
    }

    qb::ImageStatsRow row;
    row.image = fname;
    std::vector<std::pair<std::string, double>> huge_items;
    for (py::handle d : all_preds) {
      const std::string type = to_bytes(d[py::str("type")]);
      ++row.total;
      if (type == "bbox") ++row.bbox;
      else if (type == "polygon") ++row.polygon;
      else if (type == "keypoint") ++row.keypoint;
      else if (type == "polyline") ++row.polyline;
      else if (type == "tag") ++row.tag;
      if (type != "polygon") continue;
      const double area = py::float_(getd(d, "_diag_area_pct", py::float_(0.0)));
      const std::string label = to_bytes(d[py::str("label")]);
      c.diag.push_back(qb::polygon_diag_row(fname, label, py::float_(d[py::str("score")]),
                                            to_bytes(getd(d, "_diag_n_vertices", py::int_(0))), area, huge));
      if (area >= huge) huge_items.emplace_back(label, area);
    }
    // Entered together, with no Python code run in between, so an interrupt leaves an image
    // either in all of the exports and counts or in none.
    c.images_meta[fname_obj] = meta;
    c.all_image_preds[fname_obj] = all_preds;
    const std::string count_line = qb::count_line(row);
    c.stats.push_back(std::move(row));
    if (!huge_items.empty()) say(qb::huge_warning(fname, huge_items));
    say(count_line);
  }
}

Collected image_loop(py::module_ m, const Heads& h, const Run& run) {
  Collected c;
  try {
    collect_images(m, h, run, c);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    c.interrupted = true;
  }
  return c;
}

// ---- exports and report -------------------------------------------------------------------

void write_outputs(py::module_ m, const Heads& h, const Run& run, Collected& c) {
  const std::string out = fs_path(m.attr("OUTPUT_DIR"));
  py::module_ ex = py::module_::import("quorel_infer.export");
  {
    py::tuple doc = ex.attr("_cvat_document")(c.all_image_preds, c.images_meta, h.all_class_names);
    write_atomic(qb::path_join(out, "predictions_cvat.xml"), doc[1].cast<std::string>());
  }
  {
    py::tuple doc = ex.attr("_coco_document")(c.all_image_preds, c.images_meta, h.all_class_names,
                                              "extend_categories"_a = false);
    write_atomic(qb::path_join(out, "predictions_coco.json"), doc[1].cast<std::string>());
  }
  write_atomic(qb::path_join(out, "per_image_stats.csv"), qb::image_stats_csv(c.stats));
  write_atomic(qb::path_join(out, "polygon_diagnostic.csv"), qb::polygon_diag_csv(c.diag));
  const auto per_class = qb::aggregate_polygons(c.diag);

  qb::RunInfo info;
  info.total_time = py::module_::import("time").attr("time")().cast<double>() - c.infer_start;
  info.date = to_bytes(py::module_::import("datetime").attr("datetime").attr("now")().attr("strftime")("%Y-%m-%d %H:%M"));
  info.images_dir = to_bytes(m.attr("IMAGES_DIR"));
  info.output_dir = to_bytes(m.attr("OUTPUT_DIR"));
  info.device = to_bytes(run.device);
  const char* keys[] = {"bbox", "polygon", "polygon_seg", "keypoint_seg", "polyline_seg", "tag"};
  for (size_t k = 0; k < 6; ++k) info.models_used[k] = h.models.contains(keys[k]);
  info.image_files = py::len(run.image_paths);
  info.huge_pct = py::float_(m.attr("POLYGON_HUGE_AREA_PCT"));
  info.interrupted = c.interrupted;
  write_atomic(qb::path_join(out, "summary_report.txt"), qb::summary_report(info, c.stats, per_class));

  std::string summary = qb::console_summary(info, c.stats);
  summary.pop_back();  // print adds the last line feed
  say(summary);
  if (c.dropped > 0) qpy::eprint("WARNING: " + qpy::dropped_detections_text(c.dropped));
  run.earlier->warn(to_bytes(join(m.attr("OUTPUT_DIR"), py::str("annotated"))), "--output");
}

py::object main_(py::object argv) {
  py::module_ m = mt();
  Run run = start_up(m, argv);
  Heads heads;
  load_heads(m, run, heads);
  run.keep();
  Collected c = image_loop(m, heads, run);
  if (c.interrupted) {
    // Ctrl-C: the images done so far keep their drawn copies, and get their exports and report
    // as a run of only those images would; the command ends as an interrupted program does.
    const size_t done = c.stats.size();
    const std::string of = "interrupted: " + std::to_string(done) + " of " +
                           std::to_string(py::len(run.image_paths)) + " images done";
    if (done == 0) {
      run.discard();
      qpy::eprint(of + "; no exports written");
    } else {
      write_outputs(m, heads, run, c);
      qpy::eprint(of + "; their exports are in " + to_bytes(m.attr("OUTPUT_DIR")));
    }
    return py::int_(130);
  }
  write_outputs(m, heads, run, c);
  if (!c.failed_images.empty() || !c.failed_writes.empty())
    exit_with("  ERROR: " + std::to_string(c.failed_images.size()) + " image(s) could not be processed and " +
              std::to_string(c.failed_writes.size()) + " annotated copy(ies) could not be written (see above).");
  return py::none();
}

void register_master_test(py::module_& m) {
  register_settings(m);
  m.def("main", &main_, "argv"_a = py::none(),
        "Run every trained head over a folder of images and write the annotated copies, exports and report; "
        "returns 130 when interrupted (the images done by then are exported), else None.");
  qpy::add_console_main(m, "main");
}

}  // namespace

QUOREL_SUBMODULE("quorel_engine", "master_test", register_master_test, "_console_main");
