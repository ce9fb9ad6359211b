// quorel_engine.master_test, its heads: finding and loading each head's checkpoint, and the
// per-head runners that turn one image file into that head's detections. YOLO heads run
// through Ultralytics; the segmentation heads decode through quorel_infer.postprocess, as in
// shipped inference; the tag head has its own input preparation (Pillow's bilinear resize).
#include <utility>

#include <opencv2/imgproc.hpp>

#include "core/yolo/letterbox.hpp"
#include "quorel_engine/batch/batch_py.hpp"

namespace py = pybind11;
using namespace py::literals;
using namespace quorel_engine_batch;

namespace {

py::module_ mt() { return py::module_::import("quorel_engine.master_test"); }
py::module_ cfg() { return py::module_::import("quorel_engine.config"); }
py::module_ pp() { return py::module_::import("quorel_infer.postprocess"); }

// cfg.<name>, or `fallback` when the configuration has no such key.
py::object cfg_get(const char* name, py::object fallback) { return py::getattr(cfg(), name, fallback); }

// ---- loading ------------------------------------------------------------------------------

bool model_exists(py::object path) {
  if (path.is_none()) return false;
  return truthy(py::module_::import("os.path").attr("exists")(path));
}

// A YOLO head is rebuilt by the inference package from its checkpoint's checked data, never
// unpickled.
py::object load_yolo(py::object path) { return py::module_::import("quorel_infer.model").attr("_load_yolo")(path); }

// The segmentation and tag heads load through the checked reader of quorel_infer.models, the one
// inference uses; only the message for a file that is no segmentation checkpoint is this tool's.
py::module_ checked() { return py::module_::import("quorel_infer.models"); }

py::tuple load_seg(py::object path, py::object device, const char* head, const std::string& tail) {
  py::tuple r = checked().attr("_load_seg_checkpoint")(path, device, std::string(head) + qpy::str(path) + tail);
  return py::make_tuple(r[0], r[1], r[2]);
}

constexpr const char* kTail1 = " is missing 'config' or 'state_dict' \xE2\x80\x94 was it saved by ";

py::tuple load_polygon_seg(py::object path, py::object device) {
  return load_seg(path, device, "Polygon-seg checkpoint at ", std::string(kTail1) + "train_polygon_seg?");
}
py::tuple load_keypoint_seg(py::object path, py::object device) {
  return load_seg(path, device, "Keypoint-seg checkpoint at ", std::string(kTail1) + "train_keypoint_seg?");
}
py::tuple load_polyline_seg(py::object path, py::object device) {
  return load_seg(path, device, "Polyline-seg checkpoint at ", std::string(kTail1) + "train_polyline_seg?");
}

// (net, thresholds, the size it was trained at or None when the checkpoint does not say).
py::tuple load_tag_model(py::object path, py::object num_tags, py::object device) {
  py::tuple r = checked().attr("_load_tag_checkpoint")(path, num_tags, device);
  return py::make_tuple(r[0], r[2], r[1]);
}

// ---- runners ------------------------------------------------------------------------------

py::object yolo_label(py::handle class_names, long long id) {
  const long long n = static_cast<long long>(py::len(class_names));
  if (id < n && id >= -n) return class_names[py::int_(id)];
  return py::str("class_" + std::to_string(id));
}

// Ultralytics takes a text source with '*' in it for a glob pattern, so an image in a folder
// named like "im[x]*" would not be found: it gets the pixels instead, decoded by its own reader
// exactly as it would read the path itself.
py::object yolo_source(py::object img_path) {
  py::object img = qpy::import_ultralytics("ultralytics.utils.patches").attr("imread")(img_path);
  if (img.is_none()) qpy::raise(PyExc_RuntimeError, "Ultralytics could not read the image " + qpy::repr(img_path));
  return img;
}

// The input size a YOLO head was trained at, from the training arguments Ultralytics keeps on
// the loaded model (`overrides`, else the network's `args`): a number or [height, width], or
// None when neither says.
py::object yolo_trained_size(py::handle model) {
  auto imgsz_of = [](py::object args) -> py::object {
    if (PyDict_Check(args.ptr())) return args.attr("get")("imgsz");
    return py::getattr(args, "imgsz", py::none());
  };
  py::object size = imgsz_of(py::getattr(model, "overrides", py::none()));
  if (size.is_none()) size = imgsz_of(py::getattr(py::getattr(model, "model", py::none()), "args", py::none()));
  return size;
}

// `imgsz` None: the size the head was trained at, or INPUT_SIZE when its checkpoint does not say.
py::list yolo_predict(py::object model, py::object img_path, py::object conf, py::object device, bool masks,
                      py::object imgsz) {
  py::module_ c = cfg();
  if (imgsz.is_none()) imgsz = yolo_trained_size(model);
  if (imgsz.is_none()) imgsz = c.attr("INPUT_SIZE");
  py::object img = yolo_source(img_path);
  // An image a side of which would scale to nothing fails inside Ultralytics' resize: refused
  // here with what is wrong, and the loop skips it like any image a head cannot take.
  py::tuple shape = img.attr("shape");
  const double h = shape[0].cast<double>(), w = shape[1].cast<double>();
  const auto [size_h, size_w] = qpy::yolo_size_sides(imgsz);
  if (quorel::yolo::letterbox_collapses(h, w, size_h, size_w))
    qpy::raise(PyExc_ValueError, "an image of " + std::to_string(static_cast<long long>(h)) + "x" +
                                     std::to_string(static_cast<long long>(w)) +
                                     " pixels is too thin for the YOLO heads (input size " + qpy::str(imgsz) + ")");
  py::dict kw("source"_a = img, "imgsz"_a = imgsz, "conf"_a = conf, "iou"_a = c.attr("YOLO_NMS_THRESH"),
              "device"_a = device, "verbose"_a = false);
  if (masks) kw["retina_masks"] = c.attr("YOLO_RETINA_MASKS");
  qpy::UltralyticsThreads keep;
  return py::list(model.attr("predict")(**kw));
}

py::list run_bbox(py::object model, py::object img_path, py::object /*orig_h*/, py::object /*orig_w*/,
                  py::object class_names, py::object device, py::object imgsz) {
  py::list out;
  for (py::handle r : yolo_predict(model, img_path, mt().attr("BBOX_SCORE_THRESH"), device, false, imgsz)) {
    py::object boxes = r.attr("boxes");
    if (boxes.is_none()) continue;
    py::list xyxy = boxes.attr("xyxy").attr("cpu")().attr("tolist")();
    py::list conf = boxes.attr("conf").attr("cpu")().attr("tolist")();
    py::list cls = boxes.attr("cls").attr("cpu")().attr("tolist")();
    const size_t n = py::len(boxes);
    for (size_t i = 0; i < n; ++i) {
      py::list b = xyxy[i];
      py::dict d;
      d["type"] = "bbox";
      d["box"] = py::list(b);
      d["score"] = py::float_(conf[i]);
      d["label"] = yolo_label(class_names, py::int_(cls[i]).cast<long long>());
      out.append(d);
    }
  }
  return out;
}

py::list run_polygon(py::object model, py::object img_path, py::object orig_h, py::object orig_w,
                     py::object class_names, py::object device, py::object imgsz) {
  const double h = py::float_(orig_h), w = py::float_(orig_w);
  const double img_area = h * w != 0 ? h * w : 1.0;
  py::module_ np = py::module_::import("numpy");
  py::list out;
  for (py::handle r : yolo_predict(model, img_path, mt().attr("POLY_SCORE_THRESH"), device, true, imgsz)) {
    py::object masks = r.attr("masks");
    if (masks.is_none()) continue;
    py::object boxes = r.attr("boxes");
    const bool has_boxes = !boxes.is_none() && py::len(boxes) > 0;
    py::list conf, cls;
    if (has_boxes) {
      conf = boxes.attr("conf").attr("cpu")().attr("tolist")();
      cls = boxes.attr("cls").attr("cpu")().attr("tolist")();
    }
    py::tuple shape(r.attr("orig_shape"));
    const double sx = w / py::float_(shape[1]).cast<double>();
    const double sy = h / py::float_(shape[0]).cast<double>();
    py::list xy(masks.attr("xy"));
    const size_t n = py::len(masks);
    for (size_t i = 0; i < n; ++i) {
      py::array_t<double, py::array::c_style | py::array::forcecast> m(np.attr("asarray")(xy[i], "dtype"_a = "float64"));
      if (m.ndim() != 2 || m.shape(0) < 3) continue;
      auto a = m.unchecked<2>();
      py::list pts;
      std::vector<cv::Point2f> contour;
      for (py::ssize_t k = 0; k < a.shape(0); ++k) {
        const double x = a(k, 0) * sx, y = a(k, 1) * sy;
        pts.append(py::make_tuple(x, y));
        contour.emplace_back(static_cast<float>(x), static_cast<float>(y));
      }
      const double area = std::fabs(cv::contourArea(contour));
      py::dict d;
      d["type"] = "polygon";
      d["points"] = pts;
      d["score"] = has_boxes ? py::float_(conf[i]) : py::float_(1.0);
      d["label"] = yolo_label(class_names, has_boxes ? py::int_(cls[i]).cast<long long>() : 0);
      d["_diag_area_pct"] = 100.0 * area / img_area;
      d["_diag_n_vertices"] = py::len(pts);
      out.append(d);
    }
  }
  return out;
}

// The three segmentation heads: full-size probabilities, then the shipped decoder.
py::object seg_probs(py::object model, py::object input_size, py::object img_path, py::object orig_h,
                     py::object orig_w, py::object device) {
  py::object img = read_bgr(img_path);
  if (img.is_none()) return img;
  return pp().attr("seg_probs")(model, img, input_size, device, orig_h, orig_w);
}

py::list run_polygon_seg(py::object model, py::object classes, py::object input_size, py::object img_path,
                         py::object orig_h, py::object orig_w, py::object device) {
  py::object probs = seg_probs(model, input_size, img_path, orig_h, orig_w, device);
  if (probs.is_none()) return py::list();
  return pp().attr("decode_polygons")(probs, classes, orig_h, orig_w,
                                      "thresh"_a = cfg_get("POLYGON_SEG_THRESH", py::float_(0.5)),
                                      "min_area"_a = cfg_get("POLYGON_SEG_MIN_AREA", py::int_(100)),
                                      "eps_ratio"_a = cfg_get("POLYGON_SEG_EPSILON_RATIO", py::float_(0.002)));
}

py::list run_keypoints_seg(py::object model, py::object classes, py::object input_size, py::object img_path,
                           py::object orig_h, py::object orig_w, py::object device) {
  py::object probs = seg_probs(model, input_size, img_path, orig_h, orig_w, device);
  if (probs.is_none()) return py::list();
  py::module_ m = mt();
  return pp().attr("decode_keypoints")(probs, classes, orig_h, orig_w, input_size,
                                       "thresh"_a = m.attr("KP_SEG_THRESH"),
                                       "nms_min_dist"_a = m.attr("KP_SEG_NMS_MIN_DIST"));
}

py::list run_polylines_seg(py::object model, py::object classes, py::object input_size, py::object img_path,
                           py::object orig_h, py::object orig_w, py::object device) {
  py::object probs = seg_probs(model, input_size, img_path, orig_h, orig_w, device);
  if (probs.is_none()) return py::list();
  return pp().attr("decode_polylines")(probs, classes, orig_h, orig_w, "thresh"_a = mt().attr("POLY_SEG_THRESH"));
}

// The tag input: RGB, Pillow's bilinear resize to size x size, [0, 1], normalised; on the CPU.
py::tuple preprocess(py::object img_path, py::object size) {
  py::object img = read_bgr(img_path);
  if (img.is_none()) return py::make_tuple(py::none(), py::none(), py::none(), py::none());
  qpy::ArrayView view = qpy::mat_view(img);
  cv::Mat rgb;
  cv::cvtColor(view.mat, rgb, cv::COLOR_BGR2RGB);
  py::module_ pil = py::module_::import("PIL.Image");
  py::object pic = pil.attr("fromarray")(qpy::to_array(rgb));
  pic = pic.attr("resize")(py::make_tuple(size, size), pil.attr("BILINEAR"));
  py::module_ tf = py::module_::import("torchvision.transforms.functional");
  py::module_ c = cfg();
  py::object t = tf.attr("to_tensor")(pic);
  t = tf.attr("normalize")(t, "mean"_a = c.attr("PIXEL_MEAN"), "std"_a = c.attr("PIXEL_STD"));
  return py::make_tuple(t.attr("unsqueeze")(0), img, view.mat.rows, view.mat.cols);
}

py::list run_tags(py::object model, py::object img_path, py::object tag_names, py::object device,
                  py::object thresholds, py::object input_size) {
  if (input_size.is_none()) input_size = cfg().attr("INPUT_SIZE");
  py::object tensor = mt().attr("preprocess")(img_path, input_size)[py::int_(0)];
  if (tensor.is_none()) return py::list();
  py::module_ torch = py::module_::import("torch");
  py::object probs;
  {
    NoGrad nograd;
    py::object logits = model(tensor.attr("to")(device));
    probs = torch.attr("sigmoid")(logits).attr("squeeze")().attr("cpu")().attr("numpy")();
  }
  probs = py::module_::import("numpy").attr("atleast_1d")(probs);
  const bool per_class = !thresholds.is_none() && PyObject_HasAttrString(thresholds.ptr(), "__len__");
  const double fallback = py::float_(mt().attr("TAG_THRESH"));
  py::list out;
  size_t i = 0;
  for (py::handle name : tag_names) {
    const double t = per_class ? py::float_(thresholds[py::int_(i)]).cast<double>() : fallback;
    const double p = py::float_(probs[py::int_(i)]);
    if (p > t) {
      py::dict d;
      d["type"] = "tag";
      d["label"] = name;
      d["score"] = p;
      out.append(d);
    }
    ++i;
  }
  return out;
}

void register_heads(py::module_& m) {
  m.def("model_exists", &model_exists, "path"_a);
  m.def("load_yolo", &load_yolo, "path"_a);
  m.def("load_polygon_seg", &load_polygon_seg, "path"_a, "device"_a);
  m.def("load_keypoint_seg", &load_keypoint_seg, "path"_a, "device"_a);
  m.def("load_polyline_seg", &load_polyline_seg, "path"_a, "device"_a);
  m.def("load_tag_model", &load_tag_model, "path"_a, "num_tags"_a, "device"_a);
  m.def("preprocess", &preprocess, "img_path"_a, "size"_a);
  m.def("yolo_trained_size", &yolo_trained_size, "model"_a);
  m.def("run_bbox", &run_bbox, "model"_a, "img_path"_a, "orig_h"_a, "orig_w"_a, "class_names"_a, "device"_a,
        "imgsz"_a = py::none());
  m.def("run_polygon", &run_polygon, "model"_a, "img_path"_a, "orig_h"_a, "orig_w"_a, "class_names"_a, "device"_a,
        "imgsz"_a = py::none());
  m.def("run_polygon_seg", &run_polygon_seg, "model"_a, "classes"_a, "input_size"_a, "img_path"_a, "orig_h"_a,
        "orig_w"_a, "device"_a);
  m.def("run_keypoints_seg", &run_keypoints_seg, "model"_a, "classes"_a, "input_size"_a, "img_path"_a, "orig_h"_a,
        "orig_w"_a, "device"_a);
  m.def("run_polylines_seg", &run_polylines_seg, "model"_a, "classes"_a, "input_size"_a, "img_path"_a, "orig_h"_a,
        "orig_w"_a, "device"_a);
  m.def("run_tags", &run_tags, "model"_a, "img_path"_a, "tag_names"_a, "device"_a, "thresholds"_a = py::none(),
        "input_size"_a = py::none());
}

}  // namespace

QUOREL_SUBMODULE_PART("quorel_engine", "master_test", register_heads);
