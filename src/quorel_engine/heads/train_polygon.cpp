// quorel_engine.quorel_polygon.train_polygon: the polygon head as a YOLOv8 segmentation model.
#include "quorel_engine/heads/yolo_trainer.hpp"

namespace {

// The initialisers are positional and must keep the field order of yolo_train::HeadSpec: two
// swapped string literals would still compile and show up only at run time, as a wrong setting
// name or log line.
const yolo_train::HeadSpec kPolygon = {
    "polygon", "POLYGON_TYPE", "YOLO_POLYGON_MODEL_SIZE", "POLYGON_SAVE_DIR", "YOLO_POLYGON_DIR",
    "  POLYGON MODEL \u2014 ", "\n  Preparing YOLO polygon dataset...", "\n  Polygon training complete | Time: ", true};

void register_train_polygon(pybind11::module_& m) {
  m.doc() = "Trains the polygon head as a YOLOv8 segmentation model through Ultralytics.";
  yolo_train::register_trainer(m, kPolygon);
}

}  // namespace

QUOREL_SUBPACKAGE("quorel_engine", "quorel_polygon");
QUOREL_SUBMODULE("quorel_engine", "quorel_polygon.train_polygon", register_train_polygon, nullptr);
