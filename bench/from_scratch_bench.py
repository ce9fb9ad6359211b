"""The README's "Training from scratch" recipe, measured: makes the sample dataset
(tools/make_sample_dataset.py: 128 images of 160x120) in a temporary folder, trains each head
named below with `quorel train` on the CPU, with exactly the settings the README gives for it and
no pretrained weights, reads the per-epoch figures from the head's log in the run folder, and
prints them next to what the README says. Nothing is downloaded. Asserts nothing; CI does not
run it (a few minutes a head on 2 cores).

    python bench/from_scratch_bench.py [--heads tag,bbox,keypoint,polyline] [--cores 2] [--keep DIR]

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


def hrnet(task, prefix, log, epochs, lr, readme, *extra):
    """An HRNet head at 128 pixels with its default batch of 4 (--batch does not reach it), whose
    loop drops the last short batch of an epoch; its figure is the validation mIoU."""
    args = ["--epochs", str(epochs), "--imgsz", "128", "--set", f"{prefix}PRETRAINED=false",
            "--set", f"{prefix}LR={lr}"]
    for item in extra:
        args += ["--set", item]
    return {"task": task, "args": args, "log": log, "column": "val_mIoU", "batch": 4, "drop_last": True,
            "readme": readme}


KEYPOINT_LOG = ("quorel_keypoint", "train_log_kp_seg.csv")

# One entry a head (or a variant of one, with the head as its "task"): the `quorel train`
# options the README names for it, the log its figure is read from (a folder of the run and the
# file's name), the column, the batch size those options give and whether the last short batch
# of an epoch is dropped, and what the README says the figure reaches.
RECIPES = {
    "keypoint": hrnet("keypoint", "KP_SEG_", KEYPOINT_LOG, 16, 0.003,
                      "mIoU 0 for 2 epochs, 0.72 at epoch 10, about 0.76 at 16", "KP_SEG_DISK_RADIUS=3"),
    # The same settings for fewer epochs, and the rate and radius this recipe replaces.
    "keypoint-7": hrnet("keypoint", "KP_SEG_", KEYPOINT_LOG, 7, 0.003, "about 0.33 after 7 epochs",
                        "KP_SEG_DISK_RADIUS=3"),
    "keypoint-0.001": hrnet("keypoint", "KP_SEG_", KEYPOINT_LOG, 7, 0.001, "learns nothing in 7 epochs (mIoU 0)",
                            "KP_SEG_DISK_RADIUS=2"),
    "polyline": hrnet("polyline", "POLY_SEG_", ("quorel_polyline", "train_log_seg.csv"), 16, 0.003,
                      "mIoU 0.74 at epoch 10, about 0.79 at 16"),
    "tag": {
        "task": "tag",
        "args": ["--epochs", "4", "--imgsz", "128", "--batch", "4",
                 "--set", "TAG_PRETRAINED=false", "--set", "TAG_LR=0.001"],
        "log": ("quorel_tag", "train_log.csv"), "column": "val_f1",
        "batch": 4, "drop_last": False,
        "readme": "F1 1.0 after 3 to 4 epochs (75 to 100 steps), 0.58 before",
    },
    "bbox": {
        "task": "bbox",
        "args": ["--epochs", "16", "--imgsz", "128", "--batch", "8",
                 "--set", "YOLO_BBOX_MODEL_SIZE=yolov8n.yaml"],
        "log": ("quorel_bb", "results.csv"), "column": "metrics/mAP50(B)",
        "batch": 8, "drop_last": False,
        "readme": "no box for 10 epochs, mAP50 0.84 at epoch 12, about 0.96 at 16",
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
           "--images", os.path.join(data, "images"), "--output", run, "--tasks", recipe["task"], "--device", "cpu",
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
    column = recipe["column"]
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
    ap = argparse.ArgumentParser(description="Trains each head from scratch on the sample dataset with the "
                                             "README's settings and prints its per-epoch figures.")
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
