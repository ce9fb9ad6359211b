// quorel_infer.postprocess: image preprocessing, probability maps, and the decoders that turn
// them into polygons, keypoints, polylines and tags.
//
// The decoding itself is C++ (core/decode) working on the NumPy buffers in place with the GIL
// released; this file gives it the module's Python face: the constants (some fixed as defaults
// when the module loads, some read at every call), Python-typed results with the documented key
// orders, and NumPy's semantics where a threshold or a mean is involved.
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>

#include "core/decode/decode.hpp"
#include "pycommon/ndarray.hpp"
#include "pycommon/pycommon.hpp"

namespace py = pybind11;
namespace qd = quorel::decode;
using namespace py::literals;

namespace {

// Defaults that name a module constant take its value when the module is loaded.
constexpr int kMinChainLen = 5;
// Published as the module attribute DP_EPSILON, which simplify_chain and decode_polylines read on
// each call. Rebinding the attribute therefore changes the tolerance at once, while this constant
// just supplies the starting value.
constexpr double kDpEpsilon = 1.5;
// Also the bound default of decode_polylines' gap_bridge argument, so rebinding
// POLYLINE_GAP_BRIDGE in the module later leaves that default at 16.
constexpr double kGapBridge = 16.0;
constexpr double kMaxTurnDeg = 35.0;
// stitch_chains and decode_polylines use this constant directly. Rebinding POLYLINE_TANGENT_PIXELS
// in the module does not reach them.
constexpr int kTangentPixels = 5;

// One instance is made by register_postprocess and shared through StateP by the lambdas bound into
// the module, so it lives as long as any of those functions.
struct State {
  py::dict g;  // the module's namespace: constants read at call time live here
  py::object np, cv2, torch, F;
  // The module's own functions; decode_polylines takes its all-C++ path while the module
  // attributes are still these.
  py::object skeletonize, trace_polylines, stitch_chains, simplify_chain;
  // Cosine of kMaxTurnDeg, about 0.819 for 35 degrees, worked out once at load. decode_polylines
  // takes it from here instead of reading POLYLINE_MAX_TURN_DEG.
  double default_cos_gate = 0.0;
};
using StateP = std::shared_ptr<State>;

// Runs pure C++ work without the GIL and turns the core's errors into the Python errors the same
// steps raise in Python.
template <typename Fn>
auto nogil(Fn&& fn) -> decltype(fn()) {
  // The GIL guard sits inside the try block, so unwinding destroys it and takes the GIL back
  // before a handler runs. The handlers depend on that, because setting a Python error needs the
  // GIL.
  try {
    py::gil_scoped_release release;
    // fn must not touch Python objects, and its result has to be plain C++ data, since both are
    // handled while the GIL is still released.
    return fn();
  } catch (const qd::ZeroDivision& e) {
    qpy::raise(PyExc_ZeroDivisionError, e.what());
  } catch (const qd::IndexOutOfRange& e) {
    qpy::raise(PyExc_IndexError, e.what());
  } catch (const cv::Exception& e) {
    qpy::raise_cv_error(e);
  } catch (const std::invalid_argument& e) {
    qpy::raise(PyExc_ValueError, e.what());
  }
}

// The original image's size, refused below 1 on each side before any map is read.
void check_image_size(std::int64_t orig_h, std::int64_t orig_w) {
  // Called with the GIL held, so it translates the exception itself instead of going through
  // nogil.
  try {
    qd::check_image_size(orig_h, orig_w);
  } catch (const std::invalid_argument& e) {
    qpy::raise(PyExc_ValueError, e.what());
  }
}

// Returns whatever the comparison yields, which for NumPy arrays is an elementwise array and not a
// bool. Use truth() on the result when a single yes or no is needed.
py::object rich(py::handle a, py::handle b, int op) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// PyObject_IsTrue gives -1 when the object refuses a truth value, as a NumPy array of several
// elements does. That becomes the pending Python exception instead of counting as true.
bool truth(py::handle v) {
  const int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

// Runs fn(c) for every class in order. The decoders start no threads of their own: callers
// that want parallel decoding call them from several threads (the GIL is released inside), and
// forked data-loader workers never inherit a pool.
template <typename Fn>
void for_classes(std::size_t n, Fn&& fn) {
  for (std::size_t c = 0; c < n; ++c) fn(c);
}

// -1.0 is both a legal value and the C API's error marker, so the pending-error check is what
// tells them apart.
double to_float(py::handle v) {
  const double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

// A NumPy comparison with a Python number is done in the array's own precision; anything else
// (a NumPy scalar, an array) goes through NumPy itself.
bool weak_scalar(py::handle t) {
  // The exact checks matter: np.float64 is a subclass of Python's float, and a plain PyFloat_Check
  // would accept it as a weak scalar. bool cannot be subclassed, so its ordinary check is already
  // exact.
  return PyFloat_CheckExact(t.ptr()) || PyLong_CheckExact(t.ptr()) || PyBool_Check(t.ptr());
}

// One class's map and its 0/fg mask (mask left empty when it is to be made without the GIL).
struct ClassMap {
  qpy::ArrayView prob;
  // Filled by class_map when the threshold is not weak. For a weak one it stays empty unless
  // ensure_mask is called, because some decoders take the threshold itself and never need a mask
  // here.
  cv::Mat mask;
  // Meaningful only while weak is true; otherwise the comparison has already been made and its
  // result is in mask.
  double thresh = 0.0;
  bool weak = true;
};

// Does all the Python and NumPy work for one class, so the caller must hold the GIL. The decoders
// build the whole vector of maps first and can then work on it without Python. fg is the value
// given to foreground pixels in a mask made here.
ClassMap class_map(const State& s, py::handle probs, std::size_t c, py::handle thresh, std::uint8_t fg) {
  // Map c belongs to the c-th entry of classes, so the order of the two must agree.
  py::object m = py::reinterpret_borrow<py::object>(probs)[py::int_(c)];
  py::object arr = s.np.attr("asarray")(m);
  if (arr.attr("ndim").cast<int>() != 2) qpy::raise(PyExc_ValueError, "a probability map must be two-dimensional");
  const py::dtype dt = arr.attr("dtype").cast<py::dtype>();
  const int depth = qpy::cv_depth(dt);
  ClassMap cm;
  // float32 and float64 maps are read in place; other dtypes are widened once.
  cm.prob = qpy::mat_view(arr, false, CV_64F);
  // Half floats widen to float32, which holds them exactly; the remaining dtypes go to float64.
  // After this step the map is in one of the two float depths.
  if (depth != CV_32F && depth != CV_64F) cm.prob.mat.convertTo(cm.prob.mat, depth == CV_16F ? CV_32F : CV_64F);
  cm.weak = weak_scalar(thresh);
  if (cm.weak) {
    cm.thresh = to_float(thresh);
  } else {
    // NumPy does this comparison, so thresh may also be an array that broadcasts against the map,
    // such as one threshold per pixel.
    py::object on = rich(arr, thresh, Py_GT);
    // The boolean result becomes 0/1 and is then scaled to 0/fg, for example 1 * 255 = 255. The
    // second conversion below pins the dtype to uint8 whatever the multiplication produced.
    py::object u8 = s.np.attr("asarray")(on, "dtype"_a = "uint8") * py::int_(fg);
    qpy::ArrayView mv = qpy::mat_view(s.np.attr("asarray")(u8, "dtype"_a = "uint8"));
    // u8 and mv are locals of this branch. The clone gives the mask pixels of its own that outlive
    // them.
    cm.mask = mv.mat.clone();
  }
  return cm;
}

// Makes the mask of a weak threshold; returns whether any pixel is foreground.
bool ensure_mask(ClassMap& cm, std::uint8_t fg) {
  // Touches no Python objects, so callers run it inside nogil. A mask that class_map already made
  // is left as it is and merely counted.
  if (cm.weak) {
    std::size_t n = 0;
    cm.mask = qd::threshold_mask(cm.prob.mat, cm.thresh, fg, &n);
    return n != 0;
  }
  return cv::countNonZero(cm.mask) != 0;
}

// Walks classes once and keeps references, so a generator works too and the labels in the results
// are the caller's own objects. The number of names decides how many maps are read.
std::vector<py::object> class_names(py::handle classes) {
  std::vector<py::object> names;
  for (py::handle n : classes) names.push_back(py::reinterpret_borrow<py::object>(n));
  return names;
}

py::list float_points(const std::vector<cv::Point>& pts) {
  py::list out(pts.size());
  for (std::size_t i = 0; i < pts.size(); ++i)
    out[i] = py::make_tuple(static_cast<double>(pts[i].x), static_cast<double>(pts[i].y));
  return out;
}

// ---- preprocessing and probability maps ---------------------------------------------------

py::object preprocess(const StateP& s, py::object bgr, py::object input_size, py::object device) {
  // Looked up in the module's namespace on each call, so replaced normalisation constants take
  // effect. If a replacement is not a float32 array of shape (3,), the slower NumPy route below
  // handles it.
  py::object mean = s->g["_IMAGENET_MEAN"], std_ = s->g["_IMAGENET_STD"];
  py::object nd = s->np.attr("ndarray");
  auto is_f32x3 = [&](py::handle a) {
    return py::isinstance(a, nd) && py::str(a.attr("dtype")).cast<std::string>() == "float32" &&
           py::object(a.attr("shape")).equal(py::make_tuple(3));
  };
  // The tests run left to right, and the ndim test must precede the shape[2] access, which would
  // fail on a two-dimensional image. The exact int check sends bools and NumPy integers to the
  // general route.
  const bool fast = py::isinstance(bgr, nd) && bgr.attr("ndim").cast<int>() == 3 &&
                    py::str(bgr.attr("dtype")).cast<std::string>() == "uint8" &&
                    bgr.attr("shape").cast<py::tuple>()[2].cast<int>() == 3 && PyLong_CheckExact(input_size.ptr()) &&
                    is_f32x3(mean) && is_f32x3(std_);
  py::object arr;
  if (fast) {
    const long S = input_size.cast<long>();
    if (S <= 0 || S > (1 << 20)) {
      // cv2.resize refuses a non-positive size; let it say so in its own words.
      s->cv2.attr("resize")(bgr, py::make_tuple(input_size, input_size));
    }
    qpy::ArrayView img = qpy::mat_view(bgr);
    float m[3], d[3];
    // Copied into plain floats while the GIL is held, because the loop below runs without it and
    // cannot index Python arrays.
    for (int c = 0; c < 3; ++c) {
      m[c] = mean[py::int_(c)].cast<float>();
      d[c] = std_[py::int_(c)].cast<float>();
    }
    // The array starts uninitialised; the loops below write each of its 3 * S * S elements.
    py::array_t<float> out({3L, S, S});
    float* o = out.mutable_data();
    nogil([&] {
      cv::Mat rgb, small;
      cv::cvtColor(img.mat, rgb, cv::COLOR_BGR2RGB);
      cv::resize(rgb, small, cv::Size(static_cast<int>(S), static_cast<int>(S)), 0, 0, cv::INTER_AREA);
      // Output is planar, one S x S plane per channel, while the resized image interleaves its
      // channels. With S = 4, channel 2 at row 1, column 3 goes to 2 * 16 + 1 * 4 + 3 = 39.
      const std::size_t plane = static_cast<std::size_t>(S) * static_cast<std::size_t>(S);
      for (int r = 0; r < small.rows; ++r) {
        const std::uint8_t* p = small.ptr<std::uint8_t>(r);
        for (int x = 0; x < small.cols; ++x)
          for (int c = 0; c < 3; ++c) {
            // Single precision throughout, as in the NumPy route, where a float32 array divided by
            // a Python float stays float32. With the default constants a red value of 255 becomes
            // 1.0 and then (1.0 - 0.485) / 0.229, about 2.249.
            const float v = static_cast<float>(p[3 * x + c]) / 255.0f;
            o[c * plane + static_cast<std::size_t>(r) * S + x] = (v - m[c]) / d[c];
          }
      }
    });
    arr = out;
  } else {
    // Anything else takes the same steps through cv2 and NumPy, with their own errors.
    py::object rgb = s->cv2.attr("cvtColor")(bgr, s->cv2.attr("COLOR_BGR2RGB"));
    rgb = s->cv2.attr("resize")(rgb, py::make_tuple(input_size, input_size), "interpolation"_a = s->cv2.attr("INTER_AREA"));
    py::object a = rgb.attr("astype")(s->np.attr("float32")) / py::float_(255.0);
    // Mean and deviation broadcast over the last axis, so this has to happen before the transpose
    // moves the channels to the front.
    a = (a - mean) / std_;
    arr = a.attr("transpose")(2, 0, 1);
  }
  // from_numpy shares the array's memory. The general route hands over a transposed view, which
  // contiguous() copies into channel-first order; the array of the fast route is already laid out
  // that way. unsqueeze adds the batch axis.
  return s->torch.attr("from_numpy")(arr).attr("contiguous")().attr("unsqueeze")(0).attr("to")(device);
}

py::object seg_probs(const StateP& s, py::object model, py::object bgr, py::object input_size, py::object device,
                     py::object orig_h, py::object orig_w) {
  // Goes through the module's namespace, so a preprocess function replaced there is the one that
  // runs.
  py::object tensor = s->g["preprocess"](bgr, input_size, device);
  py::object logits = model(tensor);
  // The conversion to float32 lets a model that answers in half precision go through the resize
  // and reach NumPy as ordinary floats.
  py::object probs = s->torch.attr("sigmoid")(logits).attr("float")();
  // Resizing comes after the sigmoid, so probabilities are interpolated and not logits. Bilinear
  // weights average neighbouring values, which keeps the result between 0 and 1.
  probs = s->F.attr("interpolate")(probs, "size"_a = py::make_tuple(orig_h, orig_w), "mode"_a = "bilinear",
                                   "align_corners"_a = false);
  // squeeze(0) drops the batch axis just when its length is 1, so one image yields (C, orig_h,
  // orig_w).
  return probs.attr("squeeze")(0).attr("cpu")().attr("numpy")();
}

// ---- tags -----------------------------------------------------------------------------------

py::list decode_tags(const StateP& s, py::object logits, py::object tag_names, py::object thresh) {
  py::object probs = s->torch.attr("sigmoid")(logits).attr("squeeze")();
  // With a single tag, squeeze leaves a zero-dimensional value that cannot be indexed; atleast_1d
  // restores one axis so that probs[i] works.
  probs = s->np.attr("atleast_1d")(probs.attr("detach")().attr("cpu")().attr("numpy")());
  // Anything with a length is taken as one threshold per tag, in the order of tag_names; otherwise
  // the same number serves all tags.
  const bool per_class = py::hasattr(thresh, "__len__");
  py::list detections;
  std::size_t i = 0;
  for (py::handle name : tag_names) {
    const double t = to_float(per_class ? py::object(thresh[py::int_(i)]) : thresh);
    py::object p = probs[py::int_(i)];
    // Strictly greater: a logit of 0 gives a probability of 0.5, which the default threshold of
    // 0.5 does not report.
    if (truth(rich(p, py::float_(t), Py_GT))) {
      py::dict d;
      d["type"] = "tag";
      d["label"] = name;
      d["score"] = py::float_(to_float(p));
      detections.append(d);
    }
    // Advances for rejected tags as well, which keeps names, probabilities and per-tag thresholds
    // aligned.
    ++i;
  }
  return detections;
}

// ---- polygons -------------------------------------------------------------------------------

py::list decode_polygons(const StateP& s, py::object probs, py::object classes, std::int64_t orig_h,
                         std::int64_t orig_w, py::object thresh, py::object min_area, py::object eps_ratio) {
  check_image_size(orig_h, orig_w);
  // The product of two 64-bit sides can exceed 64 bits, so it is formed in 128 bits before
  // becoming a double.
  const __int128 prod = static_cast<__int128>(orig_h) * orig_w;
  const double img_area = prod == 0 ? 1.0 : static_cast<double>(prod);
  qd::PolygonParams p;
  p.min_area = to_float(min_area);
  p.eps_ratio = to_float(eps_ratio);
  p.orig_h = orig_h;
  p.orig_w = orig_w;
  const auto names = class_names(classes);
  std::vector<ClassMap> maps;
  // All masks that need NumPy are made here, with the GIL held, before the decoding releases it.
  for (std::size_t c = 0; c < names.size(); ++c) maps.push_back(class_map(*s, probs, c, thresh, 255));
  const auto found = nogil([&] {
    std::vector<std::vector<qd::Polygon>> r(maps.size());
    qd::PolygonBuffers buf;  // one mask-sized buffer for all classes
    for_classes(maps.size(), [&](std::size_t c) {
      if (maps[c].weak)
        r[c] = qd::decode_polygons(maps[c].prob.mat, maps[c].thresh, p, buf);
      else if (cv::countNonZero(maps[c].mask) != 0)
        r[c] = qd::decode_polygons(maps[c].prob.mat, maps[c].mask, p);
      // Frees a class's mask as soon as it is decoded instead of holding all of them until the
      // end; on an empty mask this does nothing.
      maps[c].mask.release();
    });
    return r;
  });
  py::list out;
  for (std::size_t c = 0; c < found.size(); ++c)
    for (const qd::Polygon& poly : found[c]) {
      py::dict d;
      d["type"] = "polygon";
      d["points"] = float_points(poly.points);
      d["score"] = poly.score;
      d["label"] = names[c];
      // Share of the original image in percent: an area of 500 in a 100 x 200 image gives 100 *
      // 500 / 20000 = 2.5.
      d["_diag_area_pct"] = 100.0 * poly.area / img_area;
      d["_diag_n_vertices"] = py::int_(poly.points.size());
      out.append(d);
    }
  return out;
}

// ---- keypoints ------------------------------------------------------------------------------

double py_div(double a, double b) {
  // C++ floating-point division by zero would quietly give infinity or NaN, so an input_size of 0
  // is turned into Python's exception here.
  if (b == 0.0) qpy::raise(PyExc_ZeroDivisionError, "float division by zero");
  return a / b;
}

py::list decode_keypoints(const StateP& s, py::object probs, py::object classes, py::object orig_h, py::object orig_w,
                          py::object input_size, py::object thresh, py::object nms_min_dist) {
  qd::KeypointParams p;
  const double w = to_float(orig_w), h = to_float(orig_h), S = to_float(input_size), nms = to_float(nms_min_dist);
  // Ratio of original size to network input size for each axis: a 1000-pixel width with an input
  // size of 500 gives 2.0. The axes are separate because preprocessing squeezes the image into a
  // square.
  p.scale_x = py_div(w, S);
  p.scale_y = py_div(h, S);
  // The distance is handed over squared, 64 for the default of 8, and squaring also discards its
  // sign.
  p.nms_sq = nms * nms;
  const auto names = class_names(classes);
  std::vector<ClassMap> maps;
  // The foreground value is 1 here, whereas the polygon and polyline decoders ask for 255.
  for (std::size_t c = 0; c < names.size(); ++c) maps.push_back(class_map(*s, probs, c, thresh, 1));
  const auto found = nogil([&] {
    std::vector<std::vector<qd::Keypoint>> r(maps.size());
    for_classes(maps.size(), [&](std::size_t c) {
      if (maps[c].weak)
        r[c] = qd::decode_keypoints(maps[c].prob.mat, maps[c].thresh, p);
      else if (cv::countNonZero(maps[c].mask) != 0)
        r[c] = qd::decode_keypoints(maps[c].prob.mat, maps[c].mask, p);
      maps[c].mask.release();
    });
    return r;
  });
  py::list out;
  for (std::size_t c = 0; c < found.size(); ++c)
    for (const qd::Keypoint& k : found[c]) {
      py::dict d;
      d["type"] = "keypoint";
      d["x"] = static_cast<double>(k.x);
      d["y"] = static_cast<double>(k.y);
      d["score"] = k.score;
      d["label"] = names[c];
      out.append(d);
    }
  return out;
}

// ---- skeleton and tracing -------------------------------------------------------------------

// The thinning backend: chosen on first use and kept in the module's _SKELETONIZE_BACKEND.
std::string backend(const State& s) {
  // A value already stored in the module is used without probing, so assigning the attribute
  // beforehand picks the backend.
  py::object b = s.g["_SKELETONIZE_BACKEND"];
  if (b.is_none()) {
    if (qd::have_ximgproc()) {
      b = py::str("ximgproc");
    } else {
      try {
        py::module_::import("skimage.morphology").attr("skeletonize");
        b = py::str("skimage");
      } catch (py::error_already_set& e) {
        // Just a failed import means the backend is absent; other errors raised while skimage
        // loads pass through unchanged.
        if (!e.matches(PyExc_ImportError)) throw;
        py::object err = py::reinterpret_borrow<py::object>(PyExc_ImportError)(
            "Neither cv2.ximgproc nor scikit-image is available.\n"
            "Install one of: opencv-contrib-python | scikit-image");
        // Attaches the original import failure, as Python does for a raise inside an except block,
        // so the traceback shows both.
        err.attr("__context__") = e.value();
        PyErr_SetObject(PyExc_ImportError, err.ptr());
        throw py::error_already_set();
      }
    }
    // Reached only after a backend was found. A failed attempt stores nothing, and the next call
    // probes again.
    s.g["_SKELETONIZE_BACKEND"] = b;
  }
  // A value that is not a string becomes an empty name, which does not equal "ximgproc", so the
  // callers take the scikit-image route.
  return py::isinstance<py::str>(b) ? b.cast<std::string>() : std::string();
}

py::object skeletonize_skimage(const State& s, py::object mask) {
  py::object sk = py::module_::import("skimage.morphology").attr("skeletonize");
  // skimage receives a boolean image and returns one, which is converted to uint8 and scaled so
  // that the result has the same 0/255 form as the other backend.
  py::object on = rich(mask, py::int_(0), Py_GT);
  return sk(on).attr("astype")(s.np.attr("uint8")) * py::int_(255);
}

py::object skeletonize(const StateP& s, py::object mask) {
  if (backend(*s) == "ximgproc") {
    // Like OpenCV's thinning, anything but an 8-bit single-channel mask is refused.
    qpy::ArrayView v = qpy::mat_view(mask);
    cv::Mat out = nogil([&] { return qd::thin_zhang_suen(v.mat); });
    return qpy::to_array(out);
  }
  return skeletonize_skimage(*s, mask);
}

// Reads the module's list on each call, so a replaced list takes effect. Pairs are in (dy, dx)
// order, the reverse of the (x, y) order used for points.
std::vector<qd::Offset> neighbor_offsets(const State& s) {
  std::vector<qd::Offset> off;
  for (py::handle o : s.g["_NEIGHBOR_OFFSETS"]) {
    py::sequence pair = py::reinterpret_borrow<py::sequence>(o);
    off.push_back({pair[0].cast<std::int64_t>(), pair[1].cast<std::int64_t>()});
  }
  return off;
}

// A 2-D skeleton as a CV_8U view (non-zero = skeleton); other dtypes are compared with 0 first.
qpy::ArrayView skeleton_view(const State& s, py::object skel) {
  py::object a = s.np.attr("asarray")(skel);
  const int nd = a.attr("ndim").cast<int>();
  // The messages copy what Python says when a shape is unpacked into two names: a one-dimensional
  // array reports "expected 2, got 1".
  if (nd != 2)
    qpy::raise(PyExc_ValueError, nd > 2 ? "too many values to unpack (expected 2)"
                                        : "not enough values to unpack (expected 2, got " + std::to_string(nd) + ")");
  if (py::str(a.attr("dtype")).cast<std::string>() != "uint8") a = rich(a, py::int_(0), Py_GT);
  return qpy::mat_view(a);
}

// Chains as lists of (x, y) tuples of NumPy int64 scalars.
py::list chains_to_python(const qd::Chains& chains) {
  py::list out;
  if (chains.size() == 0) return out;
  // All chains share one flat point array, and starts[i] to starts[i + 1] bounds chain i. With
  // starts 0, 3, 5, chain 0 is rows 0 to 2 and chain 1 is rows 3 and 4.
  py::array_t<std::int64_t> xy({static_cast<py::ssize_t>(chains.points.size()), py::ssize_t{2}});
  auto w = xy.mutable_unchecked<2>();
  for (std::size_t i = 0; i < chains.points.size(); ++i) {
    w(i, 0) = chains.points[i].x;
    w(i, 1) = chains.points[i].y;
  }
  // Converts all rows in one pass of Python's own map and tuple; the chains are then cut out as
  // slices, which share these tuples.
  py::list rows = py::module_::import("builtins").attr("list")(
      py::module_::import("builtins").attr("map")(py::module_::import("builtins").attr("tuple"), xy));
  for (std::size_t i = 0; i < chains.size(); ++i) {
    // Returns a new reference, hence the steal below; borrowing it would leak a list per chain.
    PyObject* sl = PyList_GetSlice(rows.ptr(), static_cast<Py_ssize_t>(chains.starts[i]),
                                   static_cast<Py_ssize_t>(chains.starts[i + 1]));
    if (sl == nullptr) throw py::error_already_set();
    out.append(py::reinterpret_steal<py::object>(sl));
  }
  return out;
}

py::list trace_polylines(const StateP& s, py::object skel, py::object min_len) {
  qpy::ArrayView v = skeleton_view(*s, skel);
  const double ml = to_float(min_len);
  const auto off = neighbor_offsets(*s);
  const qd::Chains chains = nogil([&] { return qd::trace_polylines(v.mat, ml, off); });
  return chains_to_python(chains);
}

// ---- simplification and stitching ---------------------------------------------------------

std::vector<cv::Point> points_of(py::handle chain) {
  // Points are (x, y) with integer coordinates: the cast takes Python and NumPy integers and
  // rejects Python floats.
  std::vector<cv::Point> pts;
  for (py::handle p : chain) {
    py::sequence xy = py::reinterpret_borrow<py::sequence>(p);
    pts.emplace_back(static_cast<int>(xy[0].cast<std::int64_t>()), static_cast<int>(xy[1].cast<std::int64_t>()));
  }
  return pts;
}

py::object simplify_chain(const StateP& s, py::object chain) {
  // Fewer than three points leave nothing to remove, so the caller gets the very same object back,
  // not a copy. Longer chains come back as a new list of plain Python int tuples.
  if (py::len(chain) < 3) return chain;
  const double eps = to_float(s->g["DP_EPSILON"]);
  const auto pts = points_of(chain);
  const auto simp = nogil([&] { return qd::simplify_chain(pts, eps); });
  py::list out(simp.size());
  for (std::size_t i = 0; i < simp.size(); ++i) out[i] = py::make_tuple(simp[i].x, simp[i].y);
  return out;
}

// Gives the unit vector pointing out of the chain at one end: from a reference point k steps
// inside to the end point itself. A chain too short to have a direction gives (0, 0).
py::tuple endpoint_tangent(py::object chain, py::object at_tail, py::object k) {
  const py::ssize_t n = py::len(chain);
  if (n < 2) return py::make_tuple(0.0, 0.0);
  py::object end, ref;
  py::object last = py::int_(n - 1);
  py::module_ b = py::module_::import("builtins");
  if (PyObject_IsTrue(at_tail.ptr())) {
    end = chain[py::int_(-1)];
    // Clamped so that short chains use their other end. With k = 5, a 10-point chain compares
    // points 9 and 4, and a 3-point chain compares 2 and 0.
    ref = chain[b.attr("max")(0, last - k)];
  } else {
    end = chain[py::int_(0)];
    ref = chain[b.attr("min")(last, k)];
  }
  const double dx = to_float(end[py::int_(0)] - ref[py::int_(0)]);
  const double dy = to_float(end[py::int_(1)] - ref[py::int_(1)]);
  const double norm = std::pow(dx * dx + dy * dy, 0.5);
  // The end and its reference can coincide, as in a chain that returns to its start; this avoids
  // dividing zero by zero. Otherwise a difference of (3, 4) has norm 5 and gives (0.6, 0.8).
  if (norm == 0.0) return py::make_tuple(0.0, 0.0);
  return py::make_tuple(dx / norm, dy / norm);
}

double cos_gate(const State& s, py::object max_turn_deg) {
  // Turns an angle limit into a cosine. Between 0 and 180 degrees the cosine falls as the angle
  // grows, so a more permissive limit gives a smaller gate.
  return to_float(s.np.attr("cos")(s.np.attr("radians")(py::float_(to_float(max_turn_deg)))));
}

py::object stitch_chains(const StateP& s, py::object chains, py::object gap_bridge, py::object max_turn_deg) {
  const py::ssize_t n = py::len(chains);
  // With bridging switched off by a gap of zero or less, or with nothing to join, the input object
  // itself is returned; callers must not assume a fresh list.
  if (truth(rich(gap_bridge, py::int_(0), Py_LE)) || n < 2) return chains;
  const double gap = to_float(gap_bridge);
  const double gate = cos_gate(*s, max_turn_deg);
  std::vector<py::sequence> seqs;
  // ends and seqs run in parallel: entry i of both describes chain i, and the chain number in each
  // returned piece indexes seqs.
  std::vector<qd::ChainEnds> ends(static_cast<std::size_t>(n));
  py::ssize_t i = 0;
  for (py::handle c : chains) {
    py::sequence seq = py::reinterpret_borrow<py::sequence>(c);
    qd::ChainEnds& e = ends[static_cast<std::size_t>(i)];
    e.n = static_cast<std::size_t>(py::len(seq));
    // Reads one point by position. Four such reads per chain are all the stitching needs, so long
    // chains are not converted in full.
    auto pt = [&](py::ssize_t j) {
      py::sequence xy = py::reinterpret_borrow<py::sequence>(seq[j]);
      return cv::Point2d(to_float(xy[0]), to_float(xy[1]));
    };
    // Must come before the reads below: an empty chain has neither a head nor a tail.
    if (e.n == 0) qpy::raise(PyExc_IndexError, "list index out of range");
    {
      const auto [hr, tr] = qd::tangent_ref_indices(e.n, kTangentPixels);
      e.head = pt(0);
      e.tail = pt(static_cast<py::ssize_t>(e.n) - 1);
      e.head_ref = pt(static_cast<py::ssize_t>(hr));
      e.tail_ref = pt(static_cast<py::ssize_t>(tr));
    }
    seqs.push_back(seq);
    ++i;
  }
  // ends is moved into the call and must not be used afterwards; the paths refer to chains by
  // index.
  const auto paths = nogil([&] { return qd::stitch_chains(std::move(ends), gap, gate); });
  py::list out;
  for (const qd::Path& path : paths) {
    py::list pts;
    for (const qd::PathPiece& piece : path) {
      // list() makes a new list, so reversing a piece leaves the caller's chain untouched. The
      // point objects themselves are passed on unchanged.
      py::list items = py::reinterpret_borrow<py::object>(py::module_::import("builtins").attr("list"))(seqs[piece.chain]);
      if (piece.reversed) items.attr("reverse")();
      for (py::handle item : items) pts.append(item);
    }
    out.append(pts);
  }
  return out;
}

// ---- polylines ------------------------------------------------------------------------------

py::dict polyline_record(const std::vector<cv::Point>& pts, double score, py::handle label) {
  // Shared by the three routes of decode_polylines, so they return the same keys in the same
  // order.
  py::dict d;
  d["type"] = "polyline";
  d["points"] = float_points(pts);
  d["score"] = score;
  d["label"] = label;
  return d;
}

py::list decode_polylines(const StateP& s, py::object probs, py::object classes, std::int64_t orig_h,
                          std::int64_t orig_w, py::object thresh, py::object gap_bridge) {
  check_image_size(orig_h, orig_w);
  qd::PolylineParams p;
  p.orig_h = orig_h;
  p.orig_w = orig_w;
  p.min_chain_len = to_float(s->g["MIN_CHAIN_LEN"]);
  p.dp_epsilon = to_float(s->g["DP_EPSILON"]);
  p.cos_gate = s->default_cos_gate;
  p.tangent_k = kTangentPixels;
  p.offsets = neighbor_offsets(*s);
  const auto names = class_names(classes);
  // Compares identity, not behaviour: even a wrapper around the module's own function counts as a
  // replacement and selects the composed route at the end.
  auto same = [&](const char* name, const py::object& own) { return py::object(s->g[name]).ptr() == own.ptr(); };
  const bool own_tools = same("skeletonize", s->skeletonize) && same("trace_polylines", s->trace_polylines) &&
                         same("stitch_chains", s->stitch_chains) && same("simplify_chain", s->simplify_chain);
  std::vector<ClassMap> maps;
  for (std::size_t c = 0; c < names.size(); ++c) maps.push_back(class_map(*s, probs, c, thresh, 255));
  py::list out;
  if (own_tools) {
    const bool ximgproc = backend(*s) == "ximgproc";
    // Converted to a number just for the built-in tools. The composed route passes the caller's
    // object on as it came.
    p.gap_bridge = to_float(gap_bridge);
    if (ximgproc) {
      // Everything, all classes, without the GIL.
      const auto found = nogil([&] {
        std::vector<std::vector<qd::Polyline>> r(maps.size());
        for_classes(maps.size(), [&](std::size_t c) {
          // Masks stay packed, 64 pixels a word, from the threshold to the traced chains.
          const cv::Mat& prob = maps[c].prob.mat;
          if (maps[c].weak) {
            std::size_t n = 0;
            qd::BitImage bits = qd::threshold_bits(prob, maps[c].thresh, &n);
            if (n != 0) r[c] = qd::decode_polylines(prob, std::move(bits), p);
          } else if (cv::countNonZero(maps[c].mask) != 0) {
            r[c] = qd::decode_polylines(prob, qd::pack_mask(maps[c].mask, 128), p);
          }
          maps[c].mask.release();
        });
        return r;
      });
      for (std::size_t c = 0; c < found.size(); ++c)
        for (const qd::Polyline& line : found[c]) out.append(polyline_record(line.points, line.score, names[c]));
      return out;
    }
    // scikit-image is Python code and needs the GIL, so classes go one at a time and the GIL is
    // released just around the mask and the tracing.
    for (std::size_t c = 0; c < maps.size(); ++c) {
      if (!nogil([&] { return ensure_mask(maps[c], 255); })) continue;
      py::object skel = skeletonize_skimage(*s, qpy::to_array(maps[c].mask));
      qpy::ArrayView sv = skeleton_view(*s, skel);
      const auto lines = nogil([&] { return qd::decode_polylines_from_skeleton(maps[c].prob.mat, sv.mat, p); });
      for (const qd::Polyline& line : lines) out.append(polyline_record(line.points, line.score, names[c]));
    }
    return out;
  }
  // Some tool was replaced in the module: compose the module's current functions.
  for (std::size_t c = 0; c < maps.size(); ++c) {
    if (!nogil([&] { return ensure_mask(maps[c], 255); })) continue;
    py::object skel = s->g["skeletonize"](qpy::to_array(maps[c].mask));
    // No length limit yet, because short fragments may still be joined. With a minimum of 5, two
    // 3-pixel fragments stitched into a 6-point path survive the check below, though each alone
    // would be dropped.
    py::object raw = s->g["trace_polylines"](skel, "min_len"_a = 0);
    // No turn limit is passed, so the default of whichever function is installed applies.
    py::object paths = s->g["stitch_chains"](raw, gap_bridge);
    for (py::handle path : paths) {
      if (static_cast<double>(py::len(path)) < p.min_chain_len) continue;
      py::object simp = s->g["simplify_chain"](path);
      if (py::len(simp) < 2) continue;
      const auto pts = points_of(simp);
      // Coordinates are clamped into the image just for reading scores: with orig_w = 100, an x of
      // 100 samples column 99. The record below keeps the unclamped points.
      std::vector<cv::Point> clipped;
      for (const cv::Point& v : pts)
        clipped.emplace_back(static_cast<int>(std::min<std::int64_t>(std::max(v.x, 0), orig_w - 1)),
                             static_cast<int>(std::min<std::int64_t>(std::max(v.y, 0), orig_h - 1)));
      // The score is the mean probability at the vertices left after simplification, not along the
      // whole path.
      const double score = nogil([&] { return qd::mean_at(maps[c].prob.mat, clipped); });
      out.append(polyline_record(pts, score, names[c]));
    }
  }
  return out;
}

void register_postprocess(py::module_& m) {
  auto s = std::make_shared<State>();
  // This is the live namespace, not a copy: the attributes set below, and any later rebinding from
  // Python, are visible through s->g.
  s->g = m.attr("__dict__");
  s->np = py::module_::import("numpy");
  s->cv2 = py::module_::import("cv2");
  s->torch = py::module_::import("torch");
  s->F = py::module_::import("torch.nn.functional");
  m.attr("np") = s->np;
  m.attr("cv2") = s->cv2;
  m.attr("torch") = s->torch;
  m.attr("F") = s->F;

  // In RGB order, since preprocess swaps the channels first. The float32 dtype is one of the
  // conditions for its fast route.
  m.attr("_IMAGENET_MEAN") = s->np.attr("array")(py::make_tuple(0.485, 0.456, 0.406), "dtype"_a = s->np.attr("float32"));
  m.attr("_IMAGENET_STD") = s->np.attr("array")(py::make_tuple(0.229, 0.224, 0.225), "dtype"_a = s->np.attr("float32"));
  m.attr("MIN_CHAIN_LEN") = kMinChainLen;
  m.attr("DP_EPSILON") = kDpEpsilon;
  m.attr("POLYLINE_GAP_BRIDGE") = kGapBridge;
  m.attr("POLYLINE_MAX_TURN_DEG") = kMaxTurnDeg;
  m.attr("POLYLINE_TANGENT_PIXELS") = kTangentPixels;
  s->default_cos_gate = cos_gate(*s, py::float_(kMaxTurnDeg));

  m.def("preprocess", [s](py::object bgr, py::object input_size, py::object device) {
    return preprocess(s, bgr, input_size, device);
  }, "bgr"_a, "input_size"_a, "device"_a, "BGR image -> normalised RGB network input (1, 3, S, S).");
  // Built by hand instead of with m.def because the function has to be wrapped before it is
  // published.
  py::cpp_function probs_fn(
      [s](py::object model, py::object bgr, py::object input_size, py::object device, py::object orig_h,
          py::object orig_w) { return seg_probs(s, model, bgr, input_size, device, orig_h, orig_w); },
      py::name("seg_probs"), "model"_a, "bgr"_a, "input_size"_a, "device"_a, "orig_h"_a, "orig_w"_a,
      "Per-class sigmoid probabilities (C, orig_h, orig_w) of a segmentation network for one image.");
  probs_fn.attr("__module__") = m.attr("__name__");
  // Inference runs without gradient tracking, which seg_probs relies on: Tensor.numpy() refuses a
  // tensor that requires grad.
  m.attr("seg_probs") = s->torch.attr("no_grad")()(probs_fn);

  // None means not chosen yet; backend() replaces it on first use.
  m.attr("_SKELETONIZE_BACKEND") = py::none();
  m.def("skeletonize", [s](py::object mask) { return skeletonize(s, mask); }, "mask_uint8"_a,
        "One-pixel skeleton (0/255) of a 0/255 mask.");
  py::list offsets;
  for (const qd::Offset& o : qd::default_neighbor_offsets()) offsets.append(py::make_tuple(o.dy, o.dx));
  m.attr("_NEIGHBOR_OFFSETS") = offsets;

  m.def("trace_polylines", [s](py::object skel, py::object min_len) { return trace_polylines(s, skel, min_len); },
        "skel_uint8"_a, "min_len"_a = kMinChainLen, "Walks a skeleton into pixel chains of (x, y) points.");
  m.def("simplify_chain", [s](py::object chain) { return simplify_chain(s, chain); }, "chain"_a,
        "Douglas-Peucker simplification of an open pixel chain (tolerance DP_EPSILON).");
  m.def("_endpoint_tangent", &endpoint_tangent, "chain"_a, "at_tail"_a, "k"_a = kTangentPixels);
  m.def("stitch_chains", [s](py::object chains, py::object gap_bridge, py::object max_turn_deg) {
    return stitch_chains(s, chains, gap_bridge, max_turn_deg);
  }, "chains"_a, "gap_bridge"_a, "max_turn_deg"_a = kMaxTurnDeg, "Joins chain fragments across small, aligned gaps.");
  m.def("decode_polygons", [s](py::object probs, py::object classes, std::int64_t orig_h, std::int64_t orig_w,
                               py::object thresh, py::object min_area, py::object eps_ratio) {
    return decode_polygons(s, probs, classes, orig_h, orig_w, thresh, min_area, eps_ratio);
  }, "probs"_a, "classes"_a, "orig_h"_a, "orig_w"_a, "thresh"_a = 0.5, "min_area"_a = 100, "eps_ratio"_a = 0.002,
        "Polygon detections from per-class probability maps.");
  m.def("decode_keypoints", [s](py::object probs, py::object classes, py::object orig_h, py::object orig_w,
                                py::object input_size, py::object thresh, py::object nms_min_dist) {
    return decode_keypoints(s, probs, classes, orig_h, orig_w, input_size, thresh, nms_min_dist);
  }, "probs"_a, "classes"_a, "orig_h"_a, "orig_w"_a, "input_size"_a, "thresh"_a = 0.5, "nms_min_dist"_a = 8,
        "Keypoint detections (one per blob peak, suppressed per class) from probability maps.");
  m.def("decode_polylines", [s](py::object probs, py::object classes, std::int64_t orig_h, std::int64_t orig_w,
                                py::object thresh, py::object gap_bridge) {
    return decode_polylines(s, probs, classes, orig_h, orig_w, thresh, gap_bridge);
  }, "probs"_a, "classes"_a, "orig_h"_a, "orig_w"_a, "thresh"_a = 0.5, "gap_bridge"_a = kGapBridge,
        "Polyline detections from per-class probability maps.");
  m.def("decode_tags", [s](py::object logits, py::object tag_names, py::object thresh) {
    return decode_tags(s, logits, tag_names, thresh);
  }, "logits"_a, "tag_names"_a, "thresh"_a = 0.5, "Tag detections from one image's tag logits.");

  // Taken after the definitions above, since these are the objects decode_polylines compares the
  // module's attributes with. Captured earlier, they would not exist yet; redefined later, they
  // would no longer match.
  s->skeletonize = m.attr("skeletonize");
  s->trace_polylines = m.attr("trace_polylines");
  s->stitch_chains = m.attr("stitch_chains");
  s->simplify_chain = m.attr("simplify_chain");
}

}  // namespace

QUOREL_SUBMODULE("quorel_infer", "postprocess", register_postprocess, nullptr);
