"""Class-aware weight transfer on full-size heads, 80 -> 81 classes: a HRNet-W18 segmentation head
and a YOLOv8s detection head (built from its yaml; nothing is downloaded). `warm_start.transfer`
runs next to a plain-Python loop over the state dict doing the same probes and copies
(bench/warm_start_reference.py). Each measurement runs in its own interpreter; memory is the
peak resident growth during the call, sampled every millisecond, next to the model's own size
(a second copy of the model would show as growth of about that size beyond one probe build).
The probe builds that both make are timed alone too. Prints a table; asserts nothing.

    python bench/warm_start_bench.py [--repeat 3]
"""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

STEP = r'''
import copy, json, os, sys, threading, time
os.environ.setdefault("YOLO_OFFLINE", "true")
import torch
torch.set_num_threads(2)
sys.path.insert(0, sys.argv[3])
from quorel_engine import warm_start as ws
import warm_start_reference as ref
kind, impl = sys.argv[1], sys.argv[2]
if kind == "hrnet_w18":
    from quorel_infer.models import HRNetSegModel
    build = lambda n, pre=False: HRNetSegModel(backbone="hrnet_w18", num_classes=n, pretrained=pre)
else:
    from ultralytics.nn.tasks import DetectionModel
    yaml = DetectionModel(cfg="yolov8s.yaml", nc=80, verbose=False).yaml
    def build(n):
        with ws._quiet_ultralytics():
            return DetectionModel(cfg=copy.deepcopy(yaml), nc=n, verbose=False)
torch.manual_seed(0)
old_classes = [f"class{i}" for i in range(80)]
new_classes = old_classes[::-1] + ["new"]
base = build(80)
old_state = base.state_dict()
new = build(81)
model_mb = sum(t.numel() * t.element_size() for t in new.state_dict().values()) / 2**20

def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20

peak, done = [0.0], [False]
def sample():
    while not done[0]:
        peak[0] = max(peak[0], rss_mb())
        time.sleep(0.001)
before = rss_mb()
peak[0] = before
th = threading.Thread(target=sample, daemon=True)
th.start()
t = time.perf_counter()
if impl == "ours":
    counts = ws.transfer(new, old_state, old_classes, new_classes, build)
elif impl == "plain":
    counts = ref.transfer(new, old_state, old_classes, new_classes, build)
else:  # the three probe builds alone
    for n in (200, 201, 80):
        build(n)
    counts = {}
secs = time.perf_counter() - t
done[0] = True
th.join()
print(json.dumps({"secs": secs, "growth_mb": peak[0] - before, "model_mb": model_mb, "counts": counts}))
'''


def run(kind, impl):
    out = subprocess.run([sys.executable, "-c", STEP, kind, impl, HERE], capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    print(f"{'head':<12}{'impl':<8}{'best s':>9}{'peak growth MB':>16}{'model MB':>10}  counts")
    for kind in ("hrnet_w18", "yolov8s"):
        best = {}
        for _ in range(args.repeat):
            for impl in ("ours", "plain", "probes"):
                r = run(kind, impl)
                if impl not in best or r["secs"] < best[impl]["secs"]:
                    best[impl] = r
        for impl, r in best.items():
            print(f"{kind:<12}{impl:<8}{r['secs']:>9.3f}{r['growth_mb']:>16.1f}{r['model_mb']:>10.1f}  {r['counts'] or ''}")
        ours, plain, probes = best["ours"]["secs"], best["plain"]["secs"], best["probes"]["secs"]
        print(f"{kind:<12}ours / plain = {ours / plain:.2f}x; without the probe builds "
              f"{ours - probes:.3f} s vs {plain - probes:.3f} s")


if __name__ == "__main__":
    main()
