"""Where the time of one tiny training run goes: every head of the synthetic sample dataset
trained in this process and again with each head isolated in its own child process, next to the
costs that isolation adds per head (interpreter start, imports of the training stack, reading the
dataset again), each measured in the same run. Also `import quorel_engine` against a bare
interpreter start. Prints tables; asserts nothing. Nothing is downloaded (YOLO from .yaml configs,
backbones with pretrained weights off).

    python bench/pipeline_bench.py [--images 6] [--size 64] [--heads bbox,polygon,keypoint,polyline,tag]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "tools")

RUN = r'''
import json, os, sys, time
os.environ.setdefault("YOLO_OFFLINE", "true")
from quorel_engine import config as cfg
import quorel_engine.master_train as mt
ds, img, out, isolated, heads = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "1", sys.argv[5].split(",")
tiny = dict(INPUT_SIZE=64, NUM_WORKERS=0, DEVICE="cpu", YOLO_EPOCHS=1, YOLO_BATCH_SIZE=4,
            YOLO_BBOX_MODEL_SIZE="yolov8n.yaml", YOLO_POLYGON_MODEL_SIZE="yolov8n-seg.yaml",
            TAG_EPOCHS=1, TAG_BATCH_SIZE=4, TAG_PRETRAINED=False, POLYGON_USE_SEG=True)
for p in ("POLYGON_SEG_", "KP_SEG_", "POLY_SEG_"):
    tiny.update({p + "BACKBONE": "hrnet_w18_small", p + "PRETRAINED": False, p + "EPOCHS": 1,
                 p + "INPUT_SIZE": 64, p + "BATCH_SIZE": 2})
for t in ("bbox", "polygon", "keypoint", "polyline", "tag"):
    tiny["TRAIN_" + t.upper()] = t in heads
marks = []
def log(msg):
    marks.append((time.perf_counter(), msg))
t0 = time.perf_counter()
bundle = mt.run(ds, img, save_dir=out, log_fn=log, TASK_SUBPROCESS=isolated, **tiny)
total = time.perf_counter() - t0
times, start, load = {}, {}, None
for i, (t, m) in enumerate(marks):
    if m.startswith("QUOREL_HEAD_START "):
        start[m.split()[1][5:]] = t
    elif m.startswith("QUOREL_HEAD_END "):
        h = m.split()[1][5:]
        times[h] = [t - start[h], m.split()[2][7:]]
    elif m.startswith("\n--- Step 2"):
        s2 = t
    elif m.startswith("\n--- Step 3"):
        load = t - s2
print(json.dumps({"total": total, "load": load, "heads": times, "bundle": bundle}))
'''


def python(*args, env=None):
    t = time.perf_counter()
    proc = subprocess.run([sys.executable, *args], capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        sys.exit(f"failed: {args[:2]}\n{proc.stdout[-3000:]}\n{proc.stderr[-3000:]}")
    return time.perf_counter() - t, proc.stdout


def best_of(n, *args):
    return min(python(*args)[0] for _ in range(n))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--images", type=int, default=6)
    ap.add_argument("--size", type=int, default=64)
    ap.add_argument("--heads", default="bbox,polygon,keypoint,polyline,tag")
    args = ap.parse_args()
    sys.path.insert(0, TOOLS)
    from make_sample_dataset import make_sample_dataset

    work = tempfile.mkdtemp(prefix="quorel_pipeline_bench_")
    make_sample_dataset(work, num_images=args.images, image_size=(args.size, args.size))
    ds, img = os.path.join(work, "cvat", "annotations.xml"), os.path.join(work, "images")

    print("import time (best of 5, fresh interpreter each)")
    bare = best_of(5, "-c", "pass")
    engine = best_of(5, "-c", "import quorel_engine")
    stack = best_of(3, "-c", "import quorel_engine.master_train, torch, timm, ultralytics")
    load_code = ("import sys, time; from quorel_engine.quorel_data.loaders import load_dataset; "
                 "t = time.perf_counter(); load_dataset(sys.argv[1], img_dir=sys.argv[2], log_fn=None); "
                 "print(time.perf_counter() - t)")
    reload = min(float(python("-c", load_code, ds, img)[1]) for _ in range(3))
    print(f"  bare interpreter start            {bare * 1000:8.0f} ms   (reference)")
    print(f"  import quorel_engine              {engine * 1000:8.0f} ms")
    print(f"  import pipeline+torch+timm+ultra  {stack * 1000:8.0f} ms   (what every isolated head pays)")
    print(f"  reading the dataset again         {reload * 1000:8.1f} ms   (likewise, per isolated head)")

    has_child = python("-c", "import quorel_engine.master_train as m; print(hasattr(m, '_run_task_subprocess'))")[1]
    runs = {}
    for name, iso in (("in process", "0"), ("isolated", "1")):
        if iso == "1" and has_child.strip() != "True":
            runs[name] = {"total": float("nan"), "load": float("nan"), "heads": {}}
            continue
        _, out = python("-c", RUN, ds, img, os.path.join(work, "run_" + iso), iso, args.heads)
        runs[name] = json.loads(out.strip().splitlines()[-1])
    print(f"\nwhole run, {args.images} images of {args.size} px, 1 epoch per head")
    print(f"  {'head':10} {'in process':>12} {'isolated':>12} {'isolation cost':>15}  status")
    a, b = runs["in process"], runs["isolated"]
    for h in a["heads"]:
        ta, sa = a["heads"][h]
        tb, sb = b["heads"].get(h, [float("nan"), "?"])
        print(f"  {h:10} {ta:11.1f}s {tb:11.1f}s {tb - ta:14.1f}s  {sa}/{sb}")
    print(f"  {'dataset load (pipeline, once)':30} {a['load'] * 1000:.1f} ms / {b['load'] * 1000:.1f} ms")
    print(f"  {'total':10} {a['total']:11.1f}s {b['total']:11.1f}s {b['total'] - a['total']:14.1f}s")
    print(f"  per head, isolation should cost about {stack + reload:.1f}s (imports + dataset reload), "
          f"compute being the rest")


if __name__ == "__main__":
    main()
