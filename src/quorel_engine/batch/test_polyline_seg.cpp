// quorel_engine.test_polyline_seg: runs the polyline head alone over the configured image folder
// and writes copies with its traced lines and a class legend, for checking the head by eye. It
// traces and simplifies each class's skeleton but never stitches chains across gaps.
#include <map>

#include "quorel_engine/batch/batch_py.hpp"
#include "core/batch/batch.hpp"

namespace py = pybind11;
using namespace py::literals;
using namespace quorel_engine_batch;
namespace qb = quorel::batch;

namespace {

constexpr const char* kModule = "quorel_engine.test_polyline_seg";

// Steps and settings are looked up on the Python module each time they are used, not called
// directly in C++, so a value or function assigned on the module after import takes effect at the
// next lookup.
py::module_ tm() { return py::module_::import(kModule); }
py::module_ cfg() { return py::module_::import("quorel_engine.config"); }
py::module_ os_path() { return py::module_::import("os.path"); }

// The mark is passed as a string because a box-drawing character takes three bytes in UTF-8: 55
// copies fill 55 columns but 165 bytes.
std::string rule(const char* ch) {
  std::string s;
  for (int i = 0; i < 55; ++i) s += ch;
  return s;
}

py::object load_seg_model(py::object model_path, py::object device) {
  if (!truthy(os_path().attr("exists")(model_path)))
    qpy::raise(PyExc_FileNotFoundError, "Model not found: " + to_bytes(model_path));
  // The checked reader inference uses; only the message for a file that is no segmentation
  // checkpoint is this tool's.
  py::tuple r = py::module_::import("quorel_infer.models")
                    .attr("_load_seg_checkpoint")(model_path, device,
                                                  "Checkpoint at " + to_bytes(model_path) +
                                                      " is missing 'config' or 'state_dict' keys \xE2\x80\x94 was it "
                                                      "saved by train_polyline_seg?");
  // Only a missing or None thickness falls back to the configuration; a stored 0 is kept. The
  // conversion to int below drops a fraction, so 3.7 becomes 3.
  py::object thick = r[3].attr("get")("mask_thickness", py::none());
  if (thick.is_none()) thick = cfg().attr("POLY_SEG_MASK_THICKNESS");
  py::int_ mask_thick(thick);
  // The four values as a tuple that also tells the backbone the network was built from (the
  // checkpoint's, which the configuration's POLY_SEG_BACKBONE need not be).
  py::object loaded = tm().attr("_LoadedHead")(py::make_tuple(r[0], r[1], r[2], mask_thick));
  // A checkpoint without this key leaves None here, which main_ reads as "not told" and answers
  // with the configured name.
  loaded.attr("backbone") = r[3].attr("get")("backbone");
  return loaded;
}

// Turns one image into a dict of class name to simplified lines. The network's output channels are
// paired with the classes by position, so the classes must come in the order the model was trained
// with. Each name gets an entry, an empty list when nothing is found, and main_ relies on that
// when it indexes the result by class.
py::dict infer_image(py::object model, py::object bgr, py::object input_size, py::object classes, py::object device) {
  py::module_ m = tm();
  py::module_ torch = py::module_::import("torch");
  py::module_ np = py::module_::import("numpy");
  py::tuple shape = bgr.attr("shape");
  py::object probs;
  {
    // Gradients stay off until the result is a NumPy array, because numpy() refuses a tensor that
    // requires grad.
    NoGrad nograd;
    py::object x = m.attr("_preprocess")(bgr, input_size, device);
    // Sigmoid scores each class on its own, so one pixel may belong to several classes. The result
    // is brought to 32-bit floats before the resize and the NumPy conversion, as NumPy has no
    // bfloat16.
    py::object p = torch.attr("sigmoid")(model(x)).attr("float")();
    // The maps are stretched to the image's own height and width, so a mask has one pixel for each
    // image pixel and the traced points can be drawn without scaling them back.
    p = py::module_::import("torch.nn.functional")
            .attr("interpolate")(p, "size"_a = py::make_tuple(shape[0], shape[1]), "mode"_a = "bilinear",
                                 "align_corners"_a = false);
    probs = p[py::int_(0)].attr("cpu")().attr("numpy")();
  }
  py::object thresh = m.attr("SCORE_THRESH");
  const long long min_len = py::int_(m.attr("MIN_CHAIN_LEN"));
  py::dict out;
  size_t c = 0;
  for (py::handle name : classes) {
    // The comparison is strict: with a threshold of 0.5, a score of exactly 0.5 is background (0)
    // and 0.51 is foreground (255).
    py::object mask = np.attr("where")(probs[py::int_(c++)].attr("__gt__")(thresh), 255, 0).attr("astype")(np.attr("uint8"));
    py::list lines;
    if (truthy(mask.attr("any")())) {
      py::object skel = m.attr("_skeletonize")(mask);
      // Length is counted in traced points before simplifying. With a minimum of 10, a straight
      // chain of 10 points is kept even if simplifying leaves only its two ends, while one of 9 is
      // dropped.
      for (py::handle chain : m.attr("_trace_polylines")(skel))
        if (static_cast<long long>(py::len(chain)) >= min_len) lines.append(m.attr("_simplify_chain")(chain));
    }
    out[name] = lines;
  }
  return out;
}

// Copies the Python lines into plain C++ values, so that drawing can run without the interpreter
// lock. Class order follows the dict.
std::vector<qb::ClassChains> read_chains(py::dict per_class) {
  std::vector<qb::ClassChains> out;
  for (auto [name, lines] : per_class) {
    qb::ClassChains cc{to_bytes(name), {}};
    for (py::handle line : lines) {
      qb::Chain ch;
      for (py::handle p : line) {
        py::sequence pt = py::reinterpret_borrow<py::sequence>(p);
        // Coordinates are cut toward zero, so 12.7 becomes 12; a value too large for int raises.
        // Items after the first two are ignored.
        ch.emplace_back(py::int_(pt[0]).cast<int>(), py::int_(pt[1]).cast<int>());
      }
      cc.chains.push_back(std::move(ch));
    }
    out.push_back(std::move(cc));
  }
  return out;
}

std::vector<std::string> names_of(py::handle classes) {
  std::vector<std::string> out;
  for (py::handle n : classes) out.push_back(to_bytes(n));
  return out;
}

// Draws on a copy, so the caller's image stays as it was. The view shares the copy's memory, which
// is why the copy can be returned with nothing written back. C order gives contiguous rows even
// when the input is a slice or a transposed array.
py::object draw_annotations(py::object bgr, py::dict per_class_chains, py::object classes) {
  py::object copy = py::module_::import("numpy").attr("array")(bgr, "copy"_a = true, "order"_a = "C");
  qpy::ArrayView view = qpy::mat_view(copy, true);
  const std::vector<qb::ClassChains> chains = read_chains(per_class_chains);
  const std::vector<std::string> names = names_of(classes);
  {
    // Names and chains are already C++ values here, and no Python object may be touched inside
    // this block. The lock is taken again at its end, before the copy is returned.
    py::gil_scoped_release nogil;
    qb::draw_chains_with_legend(view.mat, names, chains);
  }
  return copy;
}

// The tool takes its settings from the environment: its command line has only -h/--help and
// --version, so a user asking for help gets it instead of a run (argparse prints it, exits 0).
void parse_args(py::object argv) {
  py::object parser = py::module_::import("argparse").attr("ArgumentParser")(
      "prog"_a = "quorel-test-polyline-seg",
      "description"_a = "Run the polyline head alone over a folder of images and write copies with its traced "
                        "lines and a class legend (lines are traced without stitching).",
      "epilog"_a = "Settings come from the environment: SAVE_DIR (the training run folder; the model is "
                   "SAVE_DIR/quorel_polyline/best_seg.pt, the copies go to SAVE_DIR/polyline_seg_test), IMG_DIR "
                   "(the images) and DEVICE (cuda or cpu).");
  qpy::add_version_option(parser, "quorel_engine");
  // With argv None, argparse reads the process's own arguments. Help, version and a bad argument
  // leave by SystemExit, which passes through main_ before anything is loaded or written.
  parser.attr("parse_args")(argv);
}

// Runs the whole tool in order: arguments, settings, folder check, model, image list, output
// folder, the loop over images, then the totals. Loading, inference and drawing go through the
// module's own functions.
void main_(py::object argv) {
  parse_args(argv);
  py::module_ m = tm();
  say("\n" + rule("\xE2\x95\x90"));
  say("  Polyline-Seg Inference \xE2\x80\x94 Standalone Test");
  say(rule("\xE2\x95\x90"));
  py::module_ torch = py::module_::import("torch");
  py::object dev = m.attr("DEVICE");
  // Only the exact string "cuda" with a usable GPU selects CUDA. Anything else runs on the CPU,
  // including "cuda:1" or a device object.
  const bool cuda = PyUnicode_Check(dev.ptr()) && qpy::str(dev) == "cuda" &&
                    truthy(torch.attr("cuda").attr("is_available")());
  py::object device = torch.attr("device")(cuda ? "cuda" : "cpu");
  py::object images_dir = m.attr("IMAGES_DIR"), output_dir = m.attr("OUTPUT_DIR");
  say(std::string("  Device       : ") + (cuda ? "cuda" : "cpu"));
  say("  Model        : " + to_bytes(m.attr("MODEL_PATH")));
  say("  Images dir   : " + to_bytes(images_dir));
  say("  Output dir   : " + to_bytes(output_dir));
  say("  Score thresh : " + to_bytes(m.attr("SCORE_THRESH")));
  // Copies keep their input names: writing them into the images folder would replace the inputs.
  const std::string img_fs = fs_path(images_dir);
  if (qb::same_folder(fs_path(output_dir), img_fs))
    qpy::raise(PyExc_RuntimeError, "Output folder " + to_bytes(output_dir) + " is the images folder; refusing to "
                                                                              "overwrite the input images");

  // The model and the images are found before the output folder is made: a run that cannot
  // start leaves nothing behind.
  py::object loaded_obj = m.attr("load_seg_model")(m.attr("MODEL_PATH"), device);
  // A loader may return another sequence, which this converts to a new tuple without its
  // attributes; the backbone is therefore read from the object as returned.
  py::tuple loaded(loaded_obj);
  py::object model = loaded[0], classes = loaded[1], input_size = loaded[2];
  // A loader that does not tell its backbone (a stand-in) leaves the configured one to show.
  py::object backbone = py::getattr(loaded_obj, "backbone", py::none());
  say("");
  say("  Loaded model:");
  say("    Backbone     : " + (backbone.is_none() ? to_bytes(cfg().attr("POLY_SEG_BACKBONE")) + " (configured)"
                                                  : to_bytes(backbone)));
  say("    Classes (" + std::to_string(py::len(classes)) + "): " + to_bytes(py::repr(classes)));
  say("    Input size   : " + to_bytes(input_size));
  say("    Mask thick   : " + to_bytes(loaded[3]));

  py::list images;
  // The full list is built first because the progress lines need the total, and so that an empty
  // folder stops the run here.
  for (py::handle name : qpy::list_image_files(images_dir)) images.append(os_path().attr("join")(images_dir, name));
  if (py::len(images) == 0) qpy::raise(PyExc_RuntimeError, "No images found in " + to_bytes(images_dir));
  const size_t n_images = py::len(images);
  py::module_::import("os").attr("makedirs")(output_dir, "exist_ok"_a = true);
  say("");
  say("  Images found : " + std::to_string(n_images));
  say("");
  say("--- Running inference ---");

  const std::vector<std::string> names = names_of(classes);
  // Indexing a missing name creates it with 0, so counts add up without setup and the summary
  // shows 0 for a class that never appeared.
  std::map<std::string, size_t> per_class_tot;
  size_t total_chains = 0;
  py::object clock = py::module_::import("time").attr("time");
  // Timing starts after the model is loaded and covers reading, inference, drawing and writing.
  const double t0 = clock().cast<double>();
  size_t i = 0, unreadable = 0;
  for (py::handle path : images) {
    ++i;
    // Python's signal handlers do not run by themselves during a C++ loop, so Ctrl-C is checked
    // for once per image and leaves as KeyboardInterrupt.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    const std::string fname = to_bytes(os_path().attr("basename")(path));
    py::object img = read_bgr(path);
    // The counter has already moved on, so numbering still matches the folder list: with 10 files
    // and 2 unreadable, lines run to 10 and 8 count as processed.
    if (img.is_none()) {
      say(qb::unreadable_line(i, n_images, fname));
      ++unreadable;
      continue;
    }
    py::dict chains = m.attr("_infer_image")(model, img, input_size, classes, device);
    size_t n = 0;
    for (auto [name, lines] : chains) {
      n += py::len(lines);
      per_class_tot[to_bytes(name)] += py::len(lines);
    }
    total_chains += n;
    py::object drawn = m.attr("_draw_annotations")(img, chains, classes);
    {
      qpy::ArrayView view = qpy::mat_view(drawn);
      // The path is built while the lock is held because joining it calls Python; only the image
      // write runs without it.
      const std::string out = fs_path(os_path().attr("join")(output_dir, os_path().attr("basename")(path)));
      std::string err;
      {
        py::gil_scoped_release nogil;
        err = qb::write_image_atomic(out, view.mat);
      }
      // A failed write is reported after the lock is back, and the run goes on. The image still
      // counts as processed and its lines stay in the totals.
      if (!err.empty()) qpy::eprint("  ! could not write " + out + ": " + err);
    }
    std::vector<std::pair<std::string, size_t>> detail;
    // Follows the class list, not the dict, so every progress line shows the classes in the same
    // order.
    for (py::handle name : classes) detail.emplace_back(to_bytes(name), py::len(chains[name]));
    say(qb::chain_line(i, n_images, fname, n, detail));
  }
  const double elapsed = clock().cast<double>() - t0;
  say("");
  say(rule("\xE2\x95\x90"));
  say("  Done");
  say(rule("\xE2\x94\x80"));
  // Processed are the images read and run; unreadable files are counted apart.
  const size_t processed = n_images - unreadable;
  say("  Images processed : " + std::to_string(processed));
  if (unreadable > 0) say("  Unreadable       : " + std::to_string(unreadable) + " (skipped)");
  say("  Total polylines  : " + std::to_string(total_chains));
  say("  Per-class counts :");
  for (const std::string& name : names) say("    " + qb::ljust(name, 20) + " : " + std::to_string(per_class_tot[name]));
  say("  Total time       : " + qb::duration_text(elapsed));
  // If every file was unreadable, the divisor is 1 instead of 0. Otherwise 12 seconds over 8
  // processed images gives 1.50s.
  say("  Avg / image      : " + qb::fixed(elapsed / static_cast<double>(std::max<size_t>(processed, 1)), 2) + "s");
  say("  Output dir       : " + to_bytes(output_dir));
  say(rule("\xE2\x95\x90") + "\n");
}

// Fills the module when it is imported. The settings below are copied from the configuration at
// that moment, so later changes there do not reach them; the fallback mask thickness and backbone
// name are still read from the configuration when needed.
void register_tool(py::module_& m) {
  py::module_ c = cfg();
  m.attr("cfg") = c;
  py::module_ models = py::module_::import("quorel_infer.models");
  py::module_ pp = py::module_::import("quorel_infer.postprocess");
  m.attr("HRNetSegModel") = models.attr("HRNetSegModel");
  m.attr("MIN_CHAIN_LEN") = pp.attr("MIN_CHAIN_LEN");
  // The underscored names are the ones infer_image looks up, so renaming one here breaks inference
  // at run time, not at build time.
  m.attr("_skeletonize") = pp.attr("skeletonize");
  m.attr("_trace_polylines") = pp.attr("trace_polylines");
  m.attr("_simplify_chain") = pp.attr("simplify_chain");
  m.attr("_preprocess") = pp.attr("preprocess");

  m.attr("MODEL_PATH") = os_path().attr("join")(c.attr("POLYLINE_SAVE_DIR"), "best_seg.pt");
  m.attr("IMAGES_DIR") = c.attr("IMG_DIR");
  m.attr("OUTPUT_DIR") = os_path().attr("join")(c.attr("SAVE_DIR"), "polyline_seg_test");
  m.attr("SCORE_THRESH") = c.attr("POLY_SEG_THRESH");
  m.attr("DEVICE") = c.attr("DEVICE");
  m.attr("LINE_THICKNESS") = 2;
  m.attr("VERTEX_RADIUS") = 3;
  m.attr("FONT_SCALE") = 0.5;
  m.attr("LEGEND_BG") = py::make_tuple(30, 30, 30);
  m.attr("LEGEND_FG") = py::make_tuple(240, 240, 240);
  m.attr("IMAGE_EXTS") = py::set(qpy::image_extensions());
  py::list palette = py::module_::import("quorel_infer.draw").attr("_PALETTE");
  py::list twelve;
  // A new list is filled, so changing this palette leaves the drawing module's own untouched. The
  // source must hold at least 12 colours, or the import fails.
  for (size_t k = 0; k < 12; ++k) twelve.append(palette[k]);
  m.attr("_PALETTE") = twelve;

  // A tuple that can carry attributes (a plain tuple cannot).
  m.attr("_LoadedHead") = qpy::make_class("_LoadedHead", py::make_tuple(py::type::of(py::tuple())), kModule);
  m.def("load_seg_model", &load_seg_model, "model_path"_a, "device"_a,
        "(model, classes, input_size, mask_thick); its attribute `backbone` is the checkpoint's backbone.");
  m.def("_infer_image", &infer_image, "model"_a, "bgr"_a, "input_size"_a, "classes"_a, "device"_a);
  m.def("_draw_annotations", &draw_annotations, "bgr"_a, "per_class_chains"_a, "classes"_a);
  m.def("main", &main_, "argv"_a = py::none(),
        "Run the polyline head over IMG_DIR and write annotated copies under SAVE_DIR.");
  qpy::add_console_main(m, "main");
}

}  // namespace

QUOREL_SUBMODULE("quorel_engine", "test_polyline_seg", register_tool, "_console_main");
