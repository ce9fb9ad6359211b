// quorel_engine.quorel_polyline.train_polyline_seg: the polyline head, every line drawn open and
// thick on its class's mask channel. It also re-exports the network class and two loss helpers
// for older importers.
#include "quorel_engine/heads/seg_trainers.hpp"

namespace {

const quorel_engine::seg::HeadSpec kSpec{
    "polyline", "polylines", "POLY_SEG_", "POLYLINE_SAVE_DIR", "POLY_SEG_MASK_THICKNESS", "mask_thickness",
    "No polyline classes \xe2\x80\x94 pass classes=... or set cfg.POLY_SEG_CLASSES.",
    "POLYLINE MODEL - {backbone} segmentation", "Polyline-seg", "best_seg.pt", "polyline_classes.json",
    "train_log_seg.csv", "seg_ep", "PolylineSegDataset",
    "Rasterizes each polyline as a thick line on its class channel.",
    "Return (C, S, S) uint8 mask, 1 where a thickened polyline lies.", "AUG_LINES",
    quorel_engine::seg::Drawing::polylines};

void register_module(pybind11::module_& m) {
  quorel_engine::seg::register_seg_trainer(m, kSpec, {"HRNetSegModel", "bce_dice_loss", "compute_iou"});
}

}  // namespace

QUOREL_SUBPACKAGE("quorel_engine", "quorel_polyline");
QUOREL_SUBMODULE("quorel_engine", "quorel_polyline.train_polyline_seg", register_module, nullptr);
