"""Loading a YOLO head from a checkpoint: read as data, checked, sized on torch's meta device and
filled from the file's own tensors (`_load_yolo`), next to Ultralytics' own `YOLO(path)` on the
same trusted file, which unpickles it with code execution allowed and checks nothing (the
reference: the checked load aims at no more than 1.5 times its time).

The checkpoints are written by Ultralytics' own trainer (`best.pt` after one epoch at 32 pixels on
a few generated images, models built from their configurations, nothing downloaded): yolov8n,
yolov8n-seg, yolov8s, yolov8m (half precision, as the trainer saves them) and yolov8m re-saved in
float32. Warm: best of several loads in one process, taking turns, after one warm-up. Cold: the
first load in a fresh process whose imports are done (torch, Ultralytics' YOLO, quorel_infer), best
of a few processes each. 2 torch threads. Prints a table; asserts nothing.

    python bench/yolo_load_bench.py [--repeat 7] [--cold 3] [--work DIR]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("YOLO_OFFLINE", "true")
os.environ.setdefault("YOLO_CONFIG_DIR", tempfile.mkdtemp(prefix="quorel-bench-ultralytics-"))

MODELS = ("yolov8n.yaml", "yolov8n-seg.yaml", "yolov8s.yaml", "yolov8m.yaml")


def make_dataset(root):
    """Eight 64x64 images with one box (and its outline) each, as a YOLO dataset."""
    import numpy as np
    import cv2
    for split in ("train", "val"):
        os.makedirs(os.path.join(root, "images", split), exist_ok=True)
        os.makedirs(os.path.join(root, "labels", split), exist_ok=True)
        for i in range(8):
            img = np.full((64, 64, 3), 40 + 20 * i, np.uint8)
            cv2.rectangle(img, (16, 16), (44, 40), (255, 255, 255), -1)
            cv2.imwrite(os.path.join(root, "images", split, f"{i}.png"), img)
            with open(os.path.join(root, "labels", split, f"{i}.txt"), "w") as f:
                f.write("0 0.25 0.25 0.6875 0.25 0.6875 0.625 0.25 0.625\n")
    yaml = os.path.join(root, "data.yaml")
    with open(yaml, "w") as f:
        f.write(f"path: {root}\ntrain: images/train\nval: images/val\nnames:\n  0: box\n")
    return yaml


def train(cfg, data, work):
    """best.pt of one epoch of Ultralytics' trainer."""
    from ultralytics import YOLO
    name = cfg.replace(".yaml", "")
    YOLO(cfg).train(data=data, epochs=1, imgsz=32, batch=4, device="cpu", workers=0, plots=False, val=True,
                    project=work, name=name, exist_ok=True, verbose=False, amp=False)
    return os.path.join(work, name, "weights", "best.pt")


def float32_copy(path, dest):
    """The checkpoint re-saved with float32 weights (as a user's own export might be)."""
    import torch
    ckpt = torch.load(path, weights_only=False)
    ckpt["model"] = ckpt["model"].float()
    torch.save(ckpt, dest)
    return dest


def best_times(fns, repeat):
    """Best of `repeat` for each function, the functions taking turns (so a busy moment of the
    machine falls on all of them alike), after one warm-up each."""
    for fn in fns:
        fn()
    times = [[] for _ in fns]
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            t = time.perf_counter()
            fn()
            times[i].append(time.perf_counter() - t)
    return [min(t) for t in times]


COLD = """
import os, sys, time
import torch
torch.set_num_threads(2)
from ultralytics import YOLO
from quorel_infer.model import _load_yolo
load = _load_yolo if sys.argv[1] == "ours" else YOLO
t = time.perf_counter()
load(sys.argv[2])
print(time.perf_counter() - t)
"""


def cold_time(which, path, runs):
    best = float("inf")
    for _ in range(runs):
        out = subprocess.run([sys.executable, "-c", COLD, which, path], capture_output=True, text=True, check=True)
        best = min(best, float(out.stdout.strip().splitlines()[-1]))
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--cold", type=int, default=3)
    ap.add_argument("--work", default=None, help="folder for the dataset and checkpoints (kept; reused when present)")
    args = ap.parse_args()
    import torch
    torch.set_num_threads(2)
    from ultralytics import YOLO
    from quorel_infer.model import _load_yolo

    work = args.work or tempfile.mkdtemp(prefix="quorel-yolo-load-")
    data = make_dataset(os.path.join(work, "data"))
    paths = []
    for cfg in MODELS:
        path = os.path.join(work, cfg.replace(".yaml", ""), "weights", "best.pt")
        if not os.path.exists(path):
            path = train(cfg, data, work)
        paths.append((cfg.replace(".yaml", ""), path))
    m32 = os.path.join(work, "yolov8m-float32.pt")
    if not os.path.exists(m32):
        float32_copy(paths[-1][1], m32)
    paths.append(("yolov8m (float32)", m32))

    print(f"{'checkpoint':<20}{'MB':>7}{'warm ours':>11}{'YOLO()':>9}{'ratio':>7}{'cold ours':>11}{'YOLO()':>9}{'ratio':>7}")
    for name, path in paths:
        ours, plain = best_times([lambda: _load_yolo(path), lambda: YOLO(path)], args.repeat)
        c_ours, c_plain = cold_time("ours", path, args.cold), cold_time("yolo", path, args.cold)
        mb = os.path.getsize(path) / 1e6
        print(f"{name:<20}{mb:>7.1f}{ours:>11.3f}{plain:>9.3f}{ours / plain:>7.2f}"
              f"{c_ours:>11.3f}{c_plain:>9.3f}{c_ours / c_plain:>7.2f}", flush=True)


if __name__ == "__main__":
    main()
