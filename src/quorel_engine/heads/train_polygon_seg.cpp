// quorel_engine.quorel_polygon_seg.train_polygon_seg: the polygon head as an HRNet segmentation
// model, every outline filled on its class's mask channel.
#include "quorel_engine/heads/seg_trainers.hpp"

namespace {

// Fields are positional, as in the sibling heads. The two nullptr entries stand where the polyline
// head names its mask thickness setting: a filled outline has no line width, and rasterize does
// not read its size argument for Drawing::polygons.
const quorel_engine::seg::HeadSpec kSpec{
    "polygon", "polygons", "POLYGON_SEG_", "POLYGON_SAVE_DIR", nullptr, nullptr,
    "No polygon classes \xe2\x80\x94 pass classes=... or set cfg.POLYGON_SEG_CLASSES.",
    "POLYGON MODEL - {backbone} per-class segmentation", "Polygon-seg", "best_polygon_seg.pt",
    "polygon_classes.json", "train_log_polygon_seg.csv", "polygon_seg_ep", "PolygonSegDataset",
    "Rasterizes each polygon as a filled region on its class channel.",
    "Return (C, S, S) uint8 mask, 1 inside each per-class polygon.", "AUG_POLYGON",
    quorel_engine::seg::Drawing::polygons};

// The empty list means no extra names are re-exported; the polyline head passes three there.
void register_module(pybind11::module_& m) { quorel_engine::seg::register_seg_trainer(m, kSpec, {}); }

}  // namespace

QUOREL_SUBPACKAGE("quorel_engine", "quorel_polygon_seg");
QUOREL_SUBMODULE("quorel_engine", "quorel_polygon_seg.train_polygon_seg", register_module, nullptr);
