"""Loading a YOLO head from a checkpoint: read as data, checked, sized on torch's meta device and
filled from the file's own tensors (`_load_yolo`), next to Ultralytics' own `YOLO(path)` on the
same trusted file, which unpickles it with code execution allowed and checks nothing (the
reference: the checked load aims at no more than 1.5 times its time). Models are built from their
configurations (nothing is downloaded) and saved as Ultralytics saves a finished best checkpoint
(half-precision weights). Best of several loads, taking turns, after one warm-up; 2 torch threads.
Prints a table; asserts nothing.

    python bench/yolo_load_bench.py [--repeat 9]
"""
import argparse
import os
import tempfile
import time

os.environ.setdefault("YOLO_OFFLINE", "true")
os.environ.setdefault("YOLO_CONFIG_DIR", tempfile.mkdtemp(prefix="quorel-bench-ultralytics-"))

import torch  # noqa: E402


def save_checkpoint(path, cfg, nc):
    from ultralytics.nn.tasks import DetectionModel, SegmentationModel
    cls = SegmentationModel if "-seg" in cfg else DetectionModel
    model = cls(cfg, nc=nc, verbose=False)
    model.names = {i: f"class{i}" for i in range(nc)}
    model.half()
    for p in model.parameters():
        p.requires_grad = False
    torch.save({"epoch": -1, "model": model, "ema": None, "train_args": {"imgsz": 640, "task": "segment" if "-seg" in cfg else "detect"}},
               path)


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=9)
    args = ap.parse_args()
    torch.set_num_threads(2)
    from ultralytics import YOLO
    from quorel_infer.model import _load_yolo

    work = tempfile.mkdtemp(prefix="quorel-yolo-load-")
    print(f"{'checkpoint':<18}{'MB':>7}{'checked (s)':>13}{'YOLO(path) (s)':>16}{'ratio':>8}")
    for cfg in ("yolov8n.yaml", "yolov8s.yaml", "yolov8n-seg.yaml", "yolov8s-seg.yaml"):
        path = os.path.join(work, cfg.replace(".yaml", ".pt"))
        save_checkpoint(path, cfg, nc=10)
        ours, plain = best_times([lambda: _load_yolo(path), lambda: YOLO(path)], args.repeat)
        mb = os.path.getsize(path) / 1e6
        print(f"{cfg:<18}{mb:>7.1f}{ours:>13.3f}{plain:>16.3f}{ours / plain:>8.2f}")


if __name__ == "__main__":
    main()
