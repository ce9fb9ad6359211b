// The YOLO box and polygon trainers are one procedure; each module registers it with the
// names and settings of its head.
#pragma once

#include "pycommon/pycommon.hpp"

namespace yolo_train {

struct HeadSpec {
  const char* head;        // head key: "bbox" / "polygon"
  const char* type_attr;   // annotation type constant bound from split_annotations
  const char* model_knob;  // configured Ultralytics model
  const char* save_knob;   // head output folder
  const char* data_knob;   // YOLO dataset folder
  const char* title;       // banner title, followed by the model setting
  const char* prepare;     // dataset message
  const char* done;        // completion message, followed by the duration
  bool segment;            // the polygon head's extra training keywords
};

// Binds the module's names (cfg, progress, get_labels_for_type, the type constant,
// xml_to_yolo) and its `train`.
void register_trainer(pybind11::module_& m, const HeadSpec& spec);

}  // namespace yolo_train
