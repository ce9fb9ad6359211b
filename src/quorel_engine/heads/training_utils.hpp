// Pieces of quorel_engine.training_utils, filled by three binding files (losses and schedule,
// datasets and augmentation, the training run) and shared with the three head trainers.
#pragma once

#include <functional>

#include "pycommon/pycommon.hpp"

namespace quorel_engine::seg {

namespace py = pybind11;

void register_dataset(py::module_& m);  // _apply_aug, SegDatasetBase
void register_run(py::module_& m);      // train_seg_model

// Runs `body` inside the context manager `ctx` (its __exit__ runs however the body ends).
py::object within(py::object ctx, const std::function<py::object()>& body);

// Python's truth value of `v`; raises what __bool__ raises.
using qpy::truthy;

enum class Drawing { disks, polygons, polylines };

// The rasteriser of a head's dataset class: `anns` of `self` drawn into a new (C, S, S) uint8
// array, C = len(self.class_names), through self.class_idx; `size` is the disk radius or the
// line thickness (unused for polygons).
py::object rasterize(py::object self, py::object anns, py::object orig_w, py::object orig_h, py::object S,
                     Drawing how, py::object size);

}  // namespace quorel_engine::seg
