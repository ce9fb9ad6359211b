// The three HRNet segmentation head trainers (keypoint, polygon, polyline) differ only in their
// names, knobs and rasteriser: each binding module describes its head here and gets its dataset
// class and its `train` entry point from one shared definition.
#pragma once

#include "quorel_engine/heads/training_utils.hpp"

namespace quorel_engine::seg {

struct HeadSpec {
  const char* head_key;       // "keypoint"
  const char* ann_key;        // "keypoints"
  const char* prefix;         // knob prefix, "KP_SEG_"
  const char* save_dir_knob;  // "KEYPOINT_SAVE_DIR"
  const char* size_knob;      // "KP_SEG_DISK_RADIUS", or nullptr (polygons)
  const char* size_field;     // "disk_radius": constructor argument, attribute and checkpoint entry
  const char* no_classes;     // RuntimeError text when no class list is known
  const char* title;
  const char* name;
  const char* best_name;
  const char* sidecar_name;
  const char* csv_name;
  const char* periodic_prefix;
  const char* dataset_class;  // "KeypointSegDataset"
  const char* dataset_doc;
  const char* raster_doc;
  const char* preset;         // "AUG_POINTS"
  Drawing drawing;
};

// Fills the trainer module: its imports, the names it re-exports from training_utils (plus
// `extra_names`), its dataset class and `train`.
void register_seg_trainer(py::module_& m, const HeadSpec& spec, std::initializer_list<const char*> extra_names);

}  // namespace quorel_engine::seg
