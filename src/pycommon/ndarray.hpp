// NumPy arrays <-> cv::Mat without copies. A view borrows the array's buffer: keep the array
// object alive (ArrayView holds it) for as long as the Mat is used, also while the GIL is
// released.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <opencv2/core.hpp>

namespace qpy {

namespace py = pybind11;

struct ArrayView {
  cv::Mat mat;       // header over the array's memory
  py::object owner;  // the array the memory belongs to
};

// OpenCV depth of a NumPy dtype (uint8, int8, uint16, int16, int32, float16, float32, float64);
// -1 when OpenCV has none.
int cv_depth(const py::dtype& dt);

// A 2-D array (rows, cols) or a 3-D array (rows, cols, channels) as a Mat header over its
// memory. Arrays whose rows are not laid out as OpenCV needs (a column stride other than the
// item size, negative strides) are first made C-contiguous, which copies; so does an unsupported
// dtype when `convert_to` is given (an OpenCV depth, -1 to refuse with TypeError instead).
// With `writable`, a read-only array raises ValueError, and copies are refused (writes would be
// lost) with ValueError.
ArrayView mat_view(py::handle array, bool writable = false, int convert_to = -1);

// A NumPy array over the Mat's memory, sharing it (the array keeps the Mat's buffer alive). A
// single-channel Mat gives (rows, cols), a multi-channel one (rows, cols, channels).
py::array to_array(cv::Mat mat);

// Raises cv2.error (when cv2 imports, else RuntimeError) for an OpenCV exception, with OpenCV's
// own message, as the cv2 module would.
[[noreturn]] void raise_cv_error(const cv::Exception& e);

}  // namespace qpy
