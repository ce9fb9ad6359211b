// quorel_engine.training_utils, datasets: the paired augmentation `_apply_aug` and the dataset
// base `SegDatasetBase`, a torch Dataset subclass whose per-sample work (reading, stretching,
// rasterising, augmenting, normalising) runs in the core with the GIL released. The random
// choices of the augmentation are drawn from NumPy's process-wide generator, in a fixed order,
// before any pixel work, so a seeded run repeats exactly.
#include <cstring>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "core/augment/augment.hpp"
#include "core/raster/raster.hpp"
#include "pycommon/ndarray.hpp"
#include "quorel_engine/heads/training_utils.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace quorel_engine::seg {

namespace {

namespace qa = quorel::augment;
namespace qr = quorel::raster;

py::module_ np() { return py::module_::import("numpy"); }

// pybind11's integer cast refuses a float instead of truncating it, and raises when the value does
// not fit an int.
int as_int(py::handle v) { return py::reinterpret_borrow<py::object>(v).cast<int>(); }

using Bytes = py::array_t<std::uint8_t, py::array::c_style>;

// The (C, S, S) uint8 masks as a C-contiguous array (a copy only when they are laid out
// otherwise; the caller's array is never written).
Bytes mask_array(py::handle mask, int S) {
  // ascontiguousarray hands back the same array when the layout already fits, so the result may
  // share the caller's memory and must be treated as read-only.
  py::array a = np().attr("ascontiguousarray")(mask);
  if (!py::dtype::of<std::uint8_t>().is(a.dtype()) && a.dtype().kind() != 'u')
    qpy::raise(PyExc_TypeError, "masks must be a uint8 array, got " + qpy::str(a.dtype()));
  // The check above lets every unsigned type through, so wider ones such as uint16 are turned away
  // here by their item size.
  if (a.itemsize() != 1) qpy::raise(PyExc_TypeError, "masks must be a uint8 array, got " + qpy::str(a.dtype()));
  if (a.ndim() != 3 || a.shape(1) != S || a.shape(2) != S)
    qpy::raise(PyExc_ValueError, "masks must have the shape (C, S, S) with S = " + std::to_string(S));
  // No conversion takes place; viewing the array as bytes is valid because the checks above have
  // established type, layout and shape.
  return py::reinterpret_borrow<Bytes>(a);
}

// Works in two stages: the random draws fill a Plan, then the plan is applied in one go. There are
// three ways out: nothing drawn returns the inputs themselves, colour alone returns a new image
// with the original masks, and anything geometric returns two new arrays.
py::object apply_aug(py::object img, py::object mask, py::object S_obj, py::object aug) {
  py::object rnd = np().attr("random");
  auto rand = [&] { return rnd.attr("rand")().cast<double>(); };
  qa::Plan plan;
  // The && skips the draw when an option is off, so enabling or disabling a preset key shifts the
  // random numbers that later steps and samples receive.
  if (truthy(aug.attr("get")("color_jitter")) && rand() < 0.5) {
    // One gain per colour channel, so the tint changes as well as the brightness.
    py::object gain = rnd.attr("uniform")(0.7, 1.3, "size"_a = 3).attr("astype")(np().attr("float32"));
    for (int c = 0; c < 3; ++c) plan.gain[c] = gain[py::int_(c)].cast<float>();
    plan.color = true;
  }
  if (truthy(aug.attr("get")("hflip")) && rand() < 0.5) plan.flip = true;
  py::object deg = aug.attr("get")("rotate_deg");
  if (truthy(deg) && rand() < 0.5) {
    auto neg = py::reinterpret_steal<py::object>(PyNumber_Negative(deg.ptr()));
    if (!neg) throw py::error_already_set();
    // Symmetric around zero: a rotate_deg of 15 draws an angle between -15 and 15.
    plan.angle = py::float_(rnd.attr("uniform")(neg, deg)).cast<double>();
    plan.rotate = true;
  }
  py::object range = aug.attr("get")("scale_range");
  // Scaling has a chance of 0.3 where the other steps have 0.5. The setting is unpacked as the low
  // and high bound of the uniform draw.
  if (truthy(range) && rand() < 0.3) {
    plan.factor = py::float_(rnd.attr("uniform")(*py::tuple(range))).cast<double>();
    plan.scale = true;
  }
  // The very same objects come back, not copies. With the line preset this happens for 0.5 * 0.5 =
  // a quarter of the samples.
  if (!plan.any()) return py::make_tuple(img, mask);

  const int S = as_int(S_obj);
  qpy::ArrayView image = qpy::mat_view(img);
  if (image.mat.type() != CV_8UC3) qpy::raise(PyExc_TypeError, "the image must be an (S, S, 3) uint8 array");
  if (!plan.flip && !plan.rotate && !plan.scale) {
    // Only the colour changes: a new image, the masks as they came.
    Bytes out_img({image.mat.rows, image.mat.cols, 3});
    {
      py::gil_scoped_release nogil;
      // A Mat header over the NumPy buffer: copyTo finds matching size and type and writes
      // straight into out_img instead of allocating.
      cv::Mat dst(image.mat.rows, image.mat.cols, CV_8UC3, out_img.mutable_data());
      qa::color_gain(image.mat, plan.gain).copyTo(dst);
    }
    return py::make_tuple(out_img, mask);
  }
  Bytes masks = mask_array(mask, S);
  const int C = static_cast<int>(masks.shape(0));
  // Both result arrays are created before the GIL is released, since creating a NumPy array needs
  // it.
  Bytes out_img({image.mat.rows, image.mat.cols, 3});
  Bytes out_masks({C, S, S});
  // The try encloses the scope that releases the GIL, so unwinding takes the GIL back before the
  // handler raises a Python error.
  try {
    py::gil_scoped_release nogil;
    qr::single_thread_after_fork();
    qa::Sample s = qa::apply(image.mat, masks.data(), C, S, plan);
    // If the augmented image has other dimensions than the input, the output array is replaced;
    // freeing the old one and creating the new one both need the GIL, so it is taken back for this
    // block.
    if (s.image.rows != out_img.shape(0) || s.image.cols != out_img.shape(1)) {
      py::gil_scoped_acquire gil;
      out_img = Bytes({s.image.rows, s.image.cols, 3});
    }
    cv::Mat dst(s.image.rows, s.image.cols, CV_8UC3, out_img.mutable_data());
    s.image.copyTo(dst);
    // The length is that of the result, so qa::apply has to return exactly C * S * S bytes to
    // match out_masks.
    std::memcpy(out_masks.mutable_data(), s.masks.data(), s.masks.size());
  } catch (const cv::Exception& e) {
    qpy::raise_cv_error(e);
  }
  return py::make_tuple(out_img, out_masks);
}

// ---- SegDatasetBase --------------------------------------------------------------------

py::object get_or_empty(py::handle record, py::handle key) {
  // The empty list replaces a missing key only; a key that is present with the value None still
  // yields None.
  return py::reinterpret_borrow<py::object>(record).attr("get")(key, py::list());
}

// Whether `index` (class name -> channel) holds `label`; unhashable labels raise as `in` does.
bool contains(py::handle index, py::handle label) {
  const int hit = PySequence_Contains(index.ptr(), label.ptr());
  if (hit < 0) throw py::error_already_set();
  return hit != 0;
}

// Fixes the class order and filters the records once. A record without any annotation of a known
// class is dropped, so len() of the dataset can be smaller than the number of images given.
void dataset_init(py::object self, py::object images, py::object img_dir, py::object input_size,
                  py::object class_names, py::object augment, py::object aug) {
  self.attr("img_dir") = img_dir;
  self.attr("input_size") = input_size;
  // A copy, so later changes to the caller's list cannot shift the channels. The position in this
  // list is the mask channel that rasterize draws into.
  py::list names(class_names);
  self.attr("class_names") = names;
  py::dict idx;
  for (size_t i = 0; i < names.size(); ++i) idx[names[i]] = py::int_(i);
  self.attr("class_idx") = idx;
  self.attr("augment") = augment;
  // None or an empty setting becomes an empty dict, which _apply_aug can query with get and which
  // turns all its steps off.
  self.attr("aug") = truthy(aug) ? aug : py::dict();
  // Read through self, so the value a subclass sets takes precedence over the None of the base
  // class.
  py::object key = self.attr("ann_key");
  py::list samples;
  for (py::handle rec : images) {
    for (py::handle ann : get_or_empty(rec, key)) {
      if (contains(idx, ann["label"])) {
        // Stops at the first match, so a record with several matching annotations enters the
        // samples once.
        samples.append(rec);
        break;
      }
    }
  }
  self.attr("samples") = samples;
}

// Scales to 0..1, subtracts the channel mean, divides by the deviation and moves the channels to
// the front. A red value of 255 becomes (1 - 0.485) / 0.229, about 2.249, and 0 becomes about
// -2.118.
py::object normalised_image(py::object img) {
  qpy::ArrayView v = qpy::mat_view(img);
  if (v.mat.type() != CV_8UC3) {
    // Anything but 8-bit RGB takes NumPy's own arithmetic.
    py::object mod = py::module_::import("quorel_engine.training_utils");
    py::object f = (img.attr("astype")(np().attr("float32")) / py::float_(255.0) - mod.attr("_MEAN")) / mod.attr("_STD");
    // transpose gives a strided view with the channels first; contiguous lays the data out in that
    // order.
    return py::module_::import("torch").attr("from_numpy")(f.attr("transpose")(2, 0, 1)).attr("contiguous")();
  }
  py::array_t<float> out({3, v.mat.rows, v.mat.cols});
  {
    py::gil_scoped_release nogil;
    qr::normalise_chw(v.mat, {0.485f, 0.456f, 0.406f}, {0.229f, 0.224f, 0.225f}, out.mutable_data());
  }
  // The tensor shares the memory of this array and keeps it alive, so no second copy is made.
  return py::module_::import("torch").attr("from_numpy")(out);
}

py::object float_masks(py::object mask) {
  py::array a = np().attr("asarray")(mask);
  // The fast path reads the masks as one flat run of bytes, so it demands 8-bit unsigned,
  // C-contiguous data; anything else is converted by NumPy, which copies.
  if (a.dtype().kind() != 'u' || a.itemsize() != 1 || !(a.flags() & py::array::c_style))
    return py::module_::import("torch").attr("from_numpy")(a.attr("astype")(np().attr("float32")));
  std::vector<py::ssize_t> shape(a.shape(), a.shape() + a.ndim());
  py::array_t<float> out(shape);
  {
    py::gil_scoped_release nogil;
    qr::to_float({static_cast<const std::uint8_t*>(a.data()), static_cast<size_t>(a.size())}, out.mutable_data());
  }
  return py::module_::import("torch").attr("from_numpy")(out);
}

// One sample from file to tensors: read and stretch without the GIL, rasterise through the
// subclass, augment if asked, then convert. Image and masks take the same augmentation call, so
// they stay aligned.
py::object dataset_getitem(py::object self, py::object idx) {
  py::object rec = self.attr("samples")[idx];
  py::object path = py::module_::import("os.path").attr("join")(self.attr("img_dir"), rec["name"]);
  const std::string p = qpy::fspath(path);
  py::object input_size = self.attr("input_size");
  const int S = as_int(input_size);
  // Allocated while the GIL is held and still uninitialised; it is filled only when the image
  // could be read, and the check on orig_w below keeps an unfilled buffer from being returned.
  Bytes rgb({S, S, 3});
  int orig_w = 0, orig_h = 0;
  try {
    py::gil_scoped_release nogil;
    qr::single_thread_after_fork();
    cv::Mat bgr = qr::read_bgr(p);
    if (!bgr.empty()) {
      orig_w = bgr.cols;
      orig_h = bgr.rows;
      cv::Mat dst(S, S, CV_8UC3, rgb.mutable_data());
      // The image is forced to S x S without keeping its proportions. The original width and
      // height are passed on to the rasteriser so that annotations can be scaled to match: a 1280
      // x 640 image at S = 640 is halved in x and unchanged in y.
      qr::stretch_to_rgb(bgr, S, dst);
    }
  } catch (const cv::Exception& e) {
    qpy::raise_cv_error(e);
  }
  // A width of 0 is the mark of a failed read. The error is raised here, after the block, because
  // raising a Python exception needs the GIL.
  if (orig_w == 0) qpy::raise(PyExc_FileNotFoundError, "unreadable image: " + qpy::str(path));
  py::object img = rgb;
  // Called through the Python attribute so that a subclass's override runs; the base version
  // raises NotImplementedError.
  py::object mask = self.attr("_rasterize_masks")(get_or_empty(rec, self.attr("ann_key")), orig_w, orig_h, input_size);
  if (truthy(self.attr("augment"))) {
    // Looked up on the module at each call, so a replacement assigned to _apply_aug in Python
    // takes effect.
    py::tuple pair = py::module_::import("quorel_engine.training_utils").attr("_apply_aug")(img, mask, input_size,
                                                                                            self.attr("aug"));
    img = pair[0];
    mask = pair[1];
  }
  return py::make_tuple(normalised_image(img), float_masks(mask));
}

py::object make_dataset_base(py::module_& m) {
  py::object cls = qpy::make_class("SegDatasetBase", py::make_tuple(m.attr("Dataset")), m.attr("__name__").cast<std::string>());
  // A placeholder that subclasses override with the name of their record list, such as "polygons".
  cls.attr("ann_key") = py::none();
  qpy::add_method(cls, "__init__", &dataset_init, "images"_a, "img_dir"_a, "input_size"_a, "class_names"_a,
                  "augment"_a, "aug"_a);
  qpy::add_method(cls, "__len__", [](py::object self) { return py::len(self.attr("samples")); });
  qpy::add_method(
      cls, "_rasterize_masks",
      [](py::object, py::object, py::object, py::object, py::object) -> py::object {
        // PyErr_SetNone sets the Python error first, since error_already_set picks up whatever
        // error is pending.
        PyErr_SetNone(PyExc_NotImplementedError);
        throw py::error_already_set();
      },
      "anns"_a, "orig_w"_a, "orig_h"_a, "S"_a);
  qpy::add_method(cls, "__getitem__", &dataset_getitem, "idx"_a);
  cls.attr("__doc__") =
      "Image records as (image, per-class masks) pairs at S x S: the image stretched, RGB, "
      "ImageNet-normalised, channel-first; one 0/1 mask channel per class. Subclasses name the "
      "record list in `ann_key` and draw it in `_rasterize_masks`.";
  return cls;
}

// ---- rasterisers of the head datasets ------------------------------------------------------

double number(py::handle v) {
  const double d = PyFloat_AsDouble(v.ptr());
  // -1.0 is both the error value of PyFloat_AsDouble and a legal coordinate, so the pending error
  // decides which it is.
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

// Accepts integers, including NumPy ones, through __index__; a radius or thickness of 2.5 raises
// TypeError instead of being cut to 2.
int index_int(py::handle v) {
  auto i = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
  if (!i) throw py::error_already_set();
  return i.cast<int>();
}

}  // namespace

// Runs in two phases: annotations are first copied into plain C++ points and shapes with the GIL
// held, then drawn without it. Annotations with a label outside class_idx are skipped, so a class
// without any keeps an all-zero channel.
py::object rasterize(py::object self, py::object anns, py::object orig_w_obj, py::object orig_h_obj, py::object S_obj,
                     Drawing how, py::object size_obj) {
  const int C = static_cast<int>(py::len(self.attr("class_names")));
  py::object idx = self.attr("class_idx");
  const int S = as_int(S_obj), orig_w = as_int(orig_w_obj), orig_h = as_int(orig_h_obj);
  // The size argument is not looked at for polygons, so None may be passed there.
  const int size = how == Drawing::polygons ? 0 : index_int(size_obj);
  std::vector<qr::Keypoint> points;
  std::vector<qr::Shape> shapes;
  for (py::handle ann : anns) {
    py::object label = ann["label"];
    if (!contains(idx, label)) continue;
    const int c = as_int(idx[label]);
    if (how == Drawing::disks) {
      points.push_back({c, number(ann["x"]), number(ann["y"])});
      continue;
    }
    qr::Shape s{c, {}};
    for (py::handle pt : ann["points"]) {
      py::sequence xy = py::reinterpret_borrow<py::sequence>(pt);
      // Coordinates are converted to doubles now because the drawing phase must not touch Python
      // objects.
      s.points.push_back({number(xy[0]), number(xy[1])});
    }
    shapes.push_back(std::move(s));
  }
  Bytes out(std::vector<py::ssize_t>{C, S, S});
  try {
    py::gil_scoped_release nogil;
    qr::single_thread_after_fork();
    // A new NumPy array holds arbitrary bytes, so it is cleared before drawing. Casting C first
    // makes the whole product size_t and keeps large masks from overflowing int.
    std::memset(out.mutable_data(), 0, static_cast<size_t>(C) * S * S);
    if (how == Drawing::disks) qr::draw_disks(out.mutable_data(), C, S, points, orig_w, orig_h, size);
    else if (how == Drawing::polygons) qr::fill_polygons(out.mutable_data(), C, S, shapes, orig_w, orig_h);
    else qr::draw_polylines(out.mutable_data(), C, S, shapes, orig_w, orig_h, size);
  } catch (const cv::Exception& e) {
    qpy::raise_cv_error(e);
  }
  return out;
}

void register_dataset(py::module_& m) {
  m.def("_apply_aug", &apply_aug, "img"_a, "mask"_a, "S"_a, "aug"_a,
        "Random colour gain, flip, rotation and scale of an (S, S, 3) RGB image and its (C, S, S) "
        "masks, drawn from NumPy's generator; returns (img, mask), new arrays when a step ran.");
  m.attr("SegDatasetBase") = make_dataset_base(m);
}

}  // namespace quorel_engine::seg
