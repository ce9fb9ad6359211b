/*
 * Shares pixel memory between NumPy and OpenCV in both directions. mat_view maps the dtype to a
 * depth, checks the layout, converts the array only where one of them does not suit, and returns a
 * Mat header together with the array it points into. to_array goes the other way and ties a Mat
 * kept on the heap to the new array through a capsule.
 */
#include "pycommon/ndarray.hpp"

#include "pycommon/pycommon.hpp"

namespace qpy {

int cv_depth(const py::dtype& dt) {
  const char kind = dt.kind();
  const auto size = dt.itemsize();
  if (kind == 'u' && size == 1) return CV_8U;
  if (kind == 'i' && size == 1) return CV_8S;
  // NumPy's bool also takes one byte per element, so it is viewed as CV_8U and would come back
  // from to_array as uint8.
  if (kind == 'b' && size == 1) return CV_8U;
  if (kind == 'u' && size == 2) return CV_16U;
  if (kind == 'i' && size == 2) return CV_16S;
  if (kind == 'i' && size == 4) return CV_32S;
  if (kind == 'f' && size == 2) return CV_16F;
  if (kind == 'f' && size == 4) return CV_32F;
  if (kind == 'f' && size == 8) return CV_64F;
  return -1;
}

namespace {

const char* numpy_name(int depth) {
  switch (depth) {
    case CV_8U: return "uint8";
    case CV_8S: return "int8";
    case CV_16U: return "uint16";
    case CV_16S: return "int16";
    case CV_32S: return "int32";
    case CV_16F: return "float16";
    case CV_32F: return "float32";
    default: return "float64";
  }
}

bool fits(const py::array& a) {
  const auto nd = a.ndim();
  if (nd != 2 && nd != 3) return false;
  const auto item = a.itemsize();
  if (nd == 3) {
    // Channels must be adjacent and pixels packed within a row: for uint8 with 3 channels, strides
    // 1 and 3.
    if (a.strides(2) != item || a.strides(1) != item * a.shape(2)) return false;
    if (a.shape(2) < 1 || a.shape(2) > CV_CN_MAX) return false;
  } else if (a.strides(1) != item) {
    return false;
  }
  // Gaps between rows are fine, so a crop of a wider image passes without a copy. The row stride
  // of a single row only has to be non-negative.
  return a.strides(0) >= 0 && (a.shape(0) <= 1 || a.strides(0) >= a.strides(1) * a.shape(1));
}

}  // namespace

ArrayView mat_view(py::handle array, bool writable, int convert_to) {
  py::module_ np = py::module_::import("numpy");
  py::array a = py::reinterpret_borrow<py::object>(array).cast<py::array>();
  if (a.ndim() != 2 && a.ndim() != 3)
    raise(PyExc_ValueError, "expected a 2-D or 3-D array, got " + std::to_string(a.ndim()) + " dimensions");
  if (writable && !a.writeable()) raise(PyExc_ValueError, "assignment destination is read-only");
  int depth = cv_depth(a.dtype());
  bool copied = false;
  if (depth < 0) {
    if (convert_to < 0) raise(PyExc_TypeError, "unsupported array dtype " + str(a.dtype()));
    a = np.attr("ascontiguousarray")(a, py::arg("dtype") = numpy_name(convert_to)).cast<py::array>();
    depth = convert_to;
    copied = true;
  }
  if (!fits(a)) {
    a = np.attr("ascontiguousarray")(a).cast<py::array>();
    copied = true;
  }
  if (writable && copied) raise(PyExc_ValueError, "array layout cannot be written in place");
  const int rows = static_cast<int>(a.shape(0)), cols = static_cast<int>(a.shape(1));
  const int channels = a.ndim() == 3 ? static_cast<int>(a.shape(2)) : 1;
  // A Mat header cannot express read-only memory, so a caller that did not ask for `writable` must
  // not write through it.
  void* data = const_cast<void*>(a.data());
  // A single row's stride says nothing useful, so the step comes from the width: 640 uint8 pixels
  // of 3 channels give 1920.
  const std::size_t step = rows > 1 ? static_cast<std::size_t>(a.strides(0)) : static_cast<std::size_t>(cols) * a.itemsize() * channels;
  cv::Mat m(rows, cols, CV_MAKETYPE(depth, channels), data, step == 0 ? cv::Mat::AUTO_STEP : step);
  // After a conversion `a` is the new array, so the owner is the copy and not the caller's object.
  return {m, a};
}

py::array to_array(cv::Mat mat) {
  if (mat.dims != 2) raise(PyExc_ValueError, "only 2-D images convert to arrays");
  // Copying the header adds a reference to a buffer the Mat owns, dropped when the capsule is
  // destroyed. A Mat over outside memory, such as mat_view's, has no such count, so that memory
  // must be kept alive separately.
  auto* keep = new cv::Mat(mat);
  py::capsule base(keep, [](void* p) { delete static_cast<cv::Mat*>(p); });
  const int depth = mat.depth();
  py::dtype dt(numpy_name(depth));
  const auto item = static_cast<py::ssize_t>(mat.elemSize1());
  // Taking the row stride from step[0] keeps padded rows and sub-images shareable. A float32 Mat
  // with 3 channels gets strides (step, 12, 4).
  std::vector<py::ssize_t> shape{mat.rows, mat.cols}, strides{static_cast<py::ssize_t>(mat.step[0]),
                                                               static_cast<py::ssize_t>(mat.elemSize())};
  if (mat.channels() > 1) {
    shape.push_back(mat.channels());
    strides.push_back(item);
  }
  return py::array(dt, shape, strides, keep->data, base);
}

void raise_cv_error(const cv::Exception& e) {
  try {
    py::object err = py::module_::import("cv2").attr("error");
    PyErr_SetString(err.ptr(), e.what());
  } catch (py::error_already_set&) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  throw py::error_already_set();
}

}  // namespace qpy
