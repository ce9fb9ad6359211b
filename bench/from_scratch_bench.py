"""The README's "Training from scratch" recipe, measured: makes the sample dataset
(tools/make_sample_dataset.py: 128 images of 160x120) in a temporary folder, trains each head
named below with `quorel train` on the CPU, with exactly the settings the README gives for it and
no pretrained weights, reads the per-epoch figures from the head's log in the run folder, and
prints them next to what the README says. Nothing is downloaded. Asserts nothing; CI does not
run it (a few minutes a head on 2 cores).

    python bench/from_scratch_bench.py [--heads keypoint,polyline,tag,bbox] [--cores 2] [--keep DIR]

When the README's recipe changes, change RECIPES to the same settings and run this again: the
README's figures are the ones printed here.
"""
import argparse
import csv
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
from make_sample_dataset import make_sample_dataset  # noqa: E402

IMAGES, IMAGE_SIZE = 128, (160, 120)
ENV = {**os.environ, "YOLO_OFFLINE": "true"}

# One entry a head: the `quorel train` options the README names for it, the log its figure is
# read from (in the run folder), the column, the batch size the options give (the HRNet heads
# keep their default 4: --batch does not reach them) and whether the last short batch of an epoch
# is dropped (the HRNet loop drops it), and what the README says that figure reaches.
RECIPES = {
    "keypoint": {
        "args": ["--epochs", "16", "--imgsz", "128",
                 "--set", "KP_SEG_PRETRAINED=false", "--set", "KP_SEG_LR=0.003",
                 "--set", "KP_SEG_DISK_RADIUS=3"],
        "log": ("quorel_keypoint", "train_log_kp_seg.csv"), "column": "val_mIoU",
        "batch": 4, "drop_last": True,
        "readme": "mIoU of about 0.8 in some 140 steps at 128 pixels",
    },
    "polyline": {
        "args": ["--epochs", "16", "--imgsz", "128",
                 "--set", "POLY_SEG_PRETRAINED=false", "--set", "POLY_SEG_LR=0.003"],
        "log": ("quorel_polyline", "train_log_seg.csv"), "column": "val_mIoU",
        "batch": 4, "drop_last": True,
        "readme": "(the same learning rate as the keypoint head)",
    },
    "tag": {
        "args": ["--epochs", "4", "--imgsz", "128", "--batch", "4",
                 "--set", "TAG_PRETRAINED=false", "--set", "TAG_LR=0.001"],
        "log": ("quorel_tag", "train_log.csv"), "column": None,
        "batch": 4, "drop_last": False,
        "readme": "separates day and night after about 60 steps",
    },
    "bbox": {
        "args": ["--epochs", "16", "--imgsz", "128", "--batch", "8",
                 "--set", "YOLO_BBOX_MODEL_SIZE=yolov8n.yaml"],
        "log": ("quorel_bb", "results.csv"), "column": "metrics/mAP50(B)",
        "batch": 8, "drop_last": False,
        "readme": "box mAP50 of about 0.95 after 16 epochs of 16 batches of 8 at 128 pixels",
    },
}


def quorel_command():
    exe = os.path.join(os.path.dirname(sys.executable), "quorel")
    return [exe] if os.path.exists(exe) else [sys.executable, "-m", "quorel_engine.cli"]


def find_log(run, folder, name):
    """The head's per-epoch log: directly in its folder, or in the Ultralytics run under it."""
    for root, _dirs, files in os.walk(os.path.join(run, folder)):
        if name in files:
            return os.path.join(root, name)
    return None


def train_images(run):
    """The number of training images: as the head's log reports it ("Train images : 97"), or for
    a YOLO head the images of the training half of the dataset it made; None when neither is there."""
    with open(os.path.join(run, "master_train_log.txt"), encoding="utf-8", errors="replace") as f:
        found = re.search(r"Train (?:images|samples)\s*:\s*(\d+)", f.read())
    if found:
        return int(found.group(1))
    for kind in ("yolo_bbox", "yolo_polygon"):
        folder = os.path.join(run, "data", kind, "train", "images")
        if os.path.isdir(folder):
            return len(os.listdir(folder))
    return None


def pin_to(cores):
    """A preexec function that keeps the training on the first `cores` CPUs this process may use,
    so that torch and Ultralytics size their thread pools to them rather than to the machine."""
    allowed = sorted(os.sched_getaffinity(0))[:cores]
    return lambda: os.sched_setaffinity(0, allowed)


def run_head(head, data, work, cores):
    recipe = RECIPES[head]
    run = os.path.join(work, f"run_{head}")
    cmd = [*quorel_command(), "train", "--dataset", os.path.join(data, "cvat", "annotations.xml"),
           "--images", os.path.join(data, "images"), "--output", run, "--tasks", head, "--device", "cpu",
           "--set", "NUM_WORKERS=0", *recipe["args"]]
    print(f"\n== {head}: {' '.join(cmd[1:])}", flush=True)
    start = time.perf_counter()
    proc = subprocess.run(cmd, capture_output=True, text=True, env=ENV,
                          preexec_fn=pin_to(cores))
    seconds = time.perf_counter() - start
    if proc.returncode != 0:
        print(proc.stdout[-3000:], proc.stderr[-3000:], sep="\n")
        print(f"   exit status {proc.returncode}")
        return
    path = find_log(run, *recipe["log"])
    if path is None:
        print(f"   no {recipe['log'][1]} in {run}")
        return
    with open(path, newline="", encoding="utf-8") as f:
        rows = [{k.strip(): v.strip() for k, v in row.items()} for row in csv.DictReader(f)]
    column = recipe["column"] or next(k for k in rows[0] if "f1" in k.lower() or "acc" in k.lower())
    n_train = train_images(run)
    batch = recipe["batch"]
    steps = ((n_train // batch) if recipe["drop_last"] else math.ceil(n_train / batch)) if n_train else None
    print(f"   {seconds:.0f} s; {n_train} training images, batch {batch}: "
          f"{steps if steps else '?'} steps an epoch")
    for i, row in enumerate(rows, 1):
        done = f"{i * steps:>4} steps" if steps else ""
        print(f"   epoch {i:>2} {done}  {column} {float(row[column]):.4f}")
    for line in proc.stdout.splitlines() + proc.stderr.splitlines():
        if "learned nothing" in line.lower() or line.startswith("NOTE"):
            print("   " + line.strip())
    print(f"   README: {recipe['readme']}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--heads", default=",".join(RECIPES), help="comma-separated subset of " + ",".join(RECIPES))
    ap.add_argument("--cores", type=int, default=2, help="CPUs to train on (default 2)")
    ap.add_argument("--keep", metavar="DIR", help="work in DIR and keep the run folders")
    args = ap.parse_args()
    heads = [h for h in args.heads.split(",") if h]
    unknown = [h for h in heads if h not in RECIPES]
    if unknown:
        ap.error(f"unknown head(s): {', '.join(unknown)}")
    work = os.path.abspath(args.keep) if args.keep else tempfile.mkdtemp(prefix="quorel_scratch_")
    try:
        data = os.path.join(work, "dataset")
        make_sample_dataset(data, num_images=IMAGES, image_size=IMAGE_SIZE)
        print(f"sample dataset: {IMAGES} images of {IMAGE_SIZE[0]}x{IMAGE_SIZE[1]} in {data}")
        for head in heads:
            run_head(head, data, work, args.cores)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
