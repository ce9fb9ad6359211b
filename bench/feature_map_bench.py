"""Feature maps of Ultralytics' own detection and segmentation families, in values per input pixel,
measured as the YOLO loader bounds them: the layers' outputs summed over one shapes-only pass on
the meta device, in the training mode the model's constructor leaves it in (the head giving its raw
maps), at 640x640. Each figure is
printed next to the loader's bound (512 per input pixel) and next to an upsampling-by-16 network,
which the loader refuses.

    .venv/bin/python bench/feature_map_bench.py [config.yaml ...]
"""
import os
import sys
import time

os.environ.setdefault("YOLO_OFFLINE", "true")

import torch  # noqa: E402
from ultralytics.nn.tasks import DetectionModel, SegmentationModel  # noqa: E402

BOUND = 512  # values per input pixel: kMaxMapValuesPerPixel in src/quorel_infer/yolo_checkpoint.cpp
SIDE = 640
FAMILIES = ["yolov8n.yaml", "yolov8x.yaml", "yolov8x-seg.yaml", "yolov8x-p2.yaml", "yolov8x-p6.yaml",
            "yolo11x-seg.yaml", "yolo12x.yaml", "yolov9e.yaml", "yolov10x.yaml", "yolo26x-seg.yaml"]
UPSAMPLE_16 = {"nc": 2, "backbone": [[-1, 1, "Conv", [16, 3, 2]], [-1, 1, "nn.Upsample", [None, 16, "nearest"]],
                                     [-1, 1, "Conv", [16, 3, 2]]], "head": [[[2], 1, "Detect", ["nc"]]]}


def values(out):
    if isinstance(out, torch.Tensor):
        return out.numel()
    if isinstance(out, (list, tuple)):
        return sum(values(v) for v in out)
    if isinstance(out, dict):
        return sum(values(v) for v in out.values())
    return 0


def per_pixel(cfg):
    cls = SegmentationModel if isinstance(cfg, str) and "-seg" in cfg else DetectionModel
    if cfg is UPSAMPLE_16:
        # Built with an upsampling by 2 (its constructor runs it on the CPU), then set to 16 on meta.
        up = dict(cfg, backbone=[list(layer) for layer in cfg["backbone"]])
        up["backbone"][1] = [-1, 1, "nn.Upsample", [None, 2, "nearest"]]
        model = cls(up, verbose=False)
    else:
        model = cls(cfg, verbose=False)
    stride = model.model[-1].stride.clone()
    model = model.to("meta")
    model.model[-1].stride = stride
    if cfg is UPSAMPLE_16:
        model.model[1].scale_factor = 16.0
    total = [0]
    for layer in model.model:
        layer.register_forward_hook(lambda m, i, o: total.__setitem__(0, total[0] + values(o)))
    with torch.no_grad():
        model(torch.empty(1, 3, SIDE, SIDE, device="meta"))
    return total[0] / (SIDE * SIDE)


def main():
    cfgs = sys.argv[1:] or FAMILIES
    print(f"feature maps at {SIDE}x{SIDE}, values per input pixel (bound: {BOUND})")
    for cfg in cfgs:
        t = time.time()
        v = per_pixel(cfg)
        print(f"  {cfg:20s} {v:8.1f}   bound {BOUND}   ({time.time() - t:.1f} s)", flush=True)
    print(f"  {'upsampling by 16':20s} {per_pixel(UPSAMPLE_16):8.1f}   bound {BOUND}   (refused)")


if __name__ == "__main__":
    main()
