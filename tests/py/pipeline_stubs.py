"""Stand-in trainers and warm-start module for driving the training pipeline without training.

Each stand-in writes the checkpoint a real trainer leaves (a plain-data dictionary for the
segmentation and tag heads; an opaque best.pt and a results.csv for the YOLO heads) and returns
its path, unless a test gives the head another behaviour.
"""
import os
import sys
import types

TRAINER_MODULES = {
    "bbox": "quorel_engine.quorel_bb.train_bbox",
    "polygon_yolo": "quorel_engine.quorel_polygon.train_polygon",
    "polygon": "quorel_engine.quorel_polygon_seg.train_polygon_seg",
    "keypoint": "quorel_engine.quorel_keypoint.train_keypoint_seg",
    "polyline": "quorel_engine.quorel_polyline.train_polyline_seg",
    "tag": "quorel_engine.quorel_tag.train_tag",
}
BOX_CSV = ("epoch,  metrics/precision(B),metrics/recall(B),metrics/mAP50(B),metrics/mAP50-95(B)\n"
           "1,0.5,0.25,0.5,0.125\n")
SEG_CSV = ("epoch,metrics/precision(B),metrics/recall(B),metrics/mAP50(B),metrics/mAP50-95(B),"
           "metrics/precision(M),metrics/recall(M),metrics/mAP50(M),metrics/mAP50-95(M)\n"
           "1,0.5,0.25,0.5,0.125,0.75,0.5,0.25,0.0625\n")


def write_yolo_run(save_dir, csv_text):
    weights = os.path.join(save_dir, "train", "weights")
    os.makedirs(weights, exist_ok=True)
    best = os.path.join(weights, "best.pt")
    with open(best, "wb") as f:
        f.write(b"not a plain-data checkpoint")
    with open(os.path.join(save_dir, "train", "results.csv"), "w") as f:
        f.write(csv_text)
    return best


def write_plain(path, data):
    import torch

    os.makedirs(os.path.dirname(path), exist_ok=True)
    torch.save(data, path)
    return path


class Trainers:
    """Installs the stand-ins; `behave[head]` (a function of the call) replaces the default."""

    def __init__(self, monkeypatch, cfg):
        self.cfg = cfg
        self.calls = []      # (head, keyword names, YOLO_AMP at the call)
        self.behave = {}
        self.records_cleared = []
        for head, name in TRAINER_MODULES.items():
            mod = types.ModuleType(name)
            mod.train = self._trainer(head)
            monkeypatch.setitem(sys.modules, name, mod)
        ws = types.ModuleType("quorel_engine.warm_start")
        ws.clear_record = self.records_cleared.append

        def summarize(plan, head_dirs, active):
            out = {}
            for t in plan:
                rec = {"init": "scratch"}
                if active:
                    rec["reason"] = "no warm-start record: the head failed before its model was built"
                out[t] = rec
            return out

        ws.summarize = summarize
        monkeypatch.setitem(sys.modules, "quorel_engine.warm_start", ws)

    def _trainer(self, head):
        def train(images, log_fn, **kw):
            self.calls.append((head, sorted(["images", "log_fn", *kw]), self.cfg.YOLO_AMP))
            log_fn(f"  (stand-in {head} trainer, {len(images)} images, classes={kw.get('classes')})")
            if head in self.behave:
                return self.behave[head](self)
            return self.default(head)
        return train

    def default(self, head):
        c = self.cfg
        if head == "bbox":
            return write_yolo_run(c.BBOX_SAVE_DIR, BOX_CSV)
        if head == "polygon_yolo":
            return write_yolo_run(c.POLYGON_SAVE_DIR, SEG_CSV)
        if head == "polygon":
            return write_plain(os.path.join(c.POLYGON_SAVE_DIR, "best_polygon_seg.pt"), {"best_miou": 0.61234})
        if head in ("keypoint", "polyline"):
            d = c.KEYPOINT_SAVE_DIR if head == "keypoint" else c.POLYLINE_SAVE_DIR
            return write_plain(os.path.join(d, "best_seg.pt"), {"best_miou": 0.5})
        return write_plain(os.path.join(c.TAG_SAVE_DIR, "best.pt"), {"val_f1": 0.75, "val_loss": 0.3333333})

    def heads_called(self):
        return [h for h, _, _ in self.calls]


def constant_networks():
    """Stand-in networks that learn nothing: their output ignores the image.

    `seg(num_classes)` gives logits far below 0 everywhere (nothing is ever predicted, so the
    validation mIoU stays 0.0 while the loss still falls a little each step); `tag(num_tags)`
    gives the same high logits for every image (every tag, always)."""
    import torch

    class ConstantSeg(torch.nn.Module):
        def __init__(self, num_classes):
            super().__init__()
            self.bias = torch.nn.Parameter(torch.full((num_classes,), -20.0))

        def forward(self, x):
            b, _, h, w = x.shape
            return self.bias.view(1, -1, 1, 1).expand(b, -1, h, w)

    class ConstantTag(torch.nn.Module):
        def __init__(self, num_tags):
            super().__init__()
            self.bias = torch.nn.Parameter(torch.full((num_tags,), 5.0))

        def forward(self, x):
            return self.bias.view(1, -1).expand(x.shape[0], -1)

    return ConstantSeg, ConstantTag
