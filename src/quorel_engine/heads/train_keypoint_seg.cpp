// quorel_engine.quorel_keypoint.train_keypoint_seg: the keypoint head, every point a filled disk
// on its class's mask channel.
#include "quorel_engine/heads/seg_trainers.hpp"

namespace {

// Values follow HeadSpec's field order. The size knob and field are both set, so the dataset takes
// a disk_radius. train fills {backbone} through str.format, so any other brace in the title would
// be read as a field too.
const quorel_engine::seg::HeadSpec kSpec{
    "keypoint", "keypoints", "KP_SEG_", "KEYPOINT_SAVE_DIR", "KP_SEG_DISK_RADIUS", "disk_radius",
    "No keypoint classes \xe2\x80\x94 pass classes=... or set cfg.KP_SEG_CLASSES.",
    "KEYPOINT MODEL - {backbone} per-class disk segmentation", "Keypoint-seg", "best_seg.pt", "kp_classes.json",
    "train_log_kp_seg.csv", "kp_seg_ep", "KeypointSegDataset",
    "Rasterizes each keypoint as a filled disk on its class channel.",
    "Return (C, S, S) uint8 mask, 1 inside each per-class disk.", "AUG_POINTS", quorel_engine::seg::Drawing::disks};

// The registration keeps kSpec's address, so it must stay a static object.
void register_module(pybind11::module_& m) { quorel_engine::seg::register_seg_trainer(m, kSpec, {}); }

}  // namespace

QUOREL_SUBPACKAGE("quorel_engine", "quorel_keypoint");
QUOREL_SUBMODULE("quorel_engine", "quorel_keypoint.train_keypoint_seg", register_module, nullptr);
