// quorel_engine.quorel_bb.train_bbox: the box head, a YOLOv8 detection model.
#include "quorel_engine/heads/yolo_trainer.hpp"

namespace {

// The values are positional and must follow the field order of yolo_train::HeadSpec; two
// neighbouring strings swapped by mistake would still compile.
const yolo_train::HeadSpec kBox = {
    "bbox", "BBOX_TYPE", "YOLO_BBOX_MODEL_SIZE", "BBOX_SAVE_DIR", "YOLO_BBOX_DIR",
    "  BBOX MODEL \u2014 ", "\n  Preparing YOLO bbox dataset...", "\n  Bbox training complete | Time: ", false};

void register_train_bbox(pybind11::module_& m) {
  m.doc() = "Trains the box head (YOLOv8 detection) through Ultralytics.";
  // kBox has static lifetime, so it stays valid after registration.
  yolo_train::register_trainer(m, kBox);
}

}  // namespace

QUOREL_SUBPACKAGE("quorel_engine", "quorel_bb");
QUOREL_SUBMODULE("quorel_engine", "quorel_bb.train_bbox", register_train_bbox, nullptr);
