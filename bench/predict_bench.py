"""Predict latency per image of a bundle holding all five kinds of tiny heads (a YOLOv8n box
detector at image size 64, HRNet-style polygon, keypoint and polyline heads on a small timm
backbone, the EfficientNet-B0 tag head), next to calling the same networks and
decoders directly (Ultralytics predict, torch forward, quorel_infer.postprocess) on the same
images. The difference is what QuorelModel.predict adds around the networks. Then, pinned to
--cores cores (as under taskset), predict on the thread count such a process has (one per allowed
core) next to the count Ultralytics used to leave behind after loading and every predict
(min(8, cpu_count - 1), whatever the process may use). Prints tables; asserts nothing.

    python bench/predict_bench.py [--images 20] [--size 640x480] [--rounds 5] [--threads 4] [--cores 2]
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "py"))

from fixtures import tiny_models as tm  # noqa: E402  (offline switches for Ultralytics)

import numpy as np  # noqa: E402
import torch  # noqa: E402

import quorel_infer  # noqa: E402
from quorel_infer import postprocess as pp  # noqa: E402


def direct(m, bgr):
    """The same work without QuorelModel: each network and decoder called by hand."""
    h, w = bgr.shape[:2]
    dets = []
    yolo = m.models["bbox"]
    for r in yolo.predict(source=bgr, conf=0.25, iou=0.45, device="cpu", verbose=False):
        b = r.boxes
        for xyxy, c, s in zip(b.xyxy.tolist(), b.cls.tolist(), b.conf.tolist()):
            dets.append({"type": "bbox", "box": xyxy, "score": s, "label": yolo.names[int(c)]})
    net, classes, size = m.models["polygon_seg"]
    dets += pp.decode_polygons(pp.seg_probs(net, bgr, size, m.device, h, w), classes, h, w)
    net, classes, size = m.models["keypoint_seg"]
    dets += pp.decode_keypoints(pp.seg_probs(net, bgr, size, m.device, h, w), classes, h, w, size)
    net, classes, size = m.models["polyline_seg"]
    dets += pp.decode_polylines(pp.seg_probs(net, bgr, size, m.device, h, w), classes, h, w)
    net, names, size, _ = m.models["tag"]
    with torch.no_grad():
        dets += pp.decode_tags(net(pp.preprocess(bgr, size, m.device)), names)
    return dets


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--images", type=int, default=20)
    ap.add_argument("--size", default="640x480")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--cores", type=int, default=2)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    w, h = map(int, args.size.split("x"))
    work = tempfile.mkdtemp(prefix="quorel-predict-bench-")
    run = os.path.join(work, "run")
    # The polyline head marks nothing: the tiny heads' maps are uniform, and a uniformly marked
    # map is a degenerate (and slow) input for line tracing that real heads never produce.
    results = tm.build_run(run, ("bbox", "polygon", "keypoint", "polyline", "tag"), polyline_fires=False)
    bundle_path = tm.bundle_run(run, results)
    m = quorel_infer.QuorelModel(bundle_path, device="cpu")
    rng = np.random.default_rng(0)
    imgs = [rng.integers(0, 255, (h, w, 3), dtype=np.uint8) for _ in range(args.images)]
    folder = os.path.join(work, "imgs")
    os.makedirs(folder)
    import cv2
    for i, im in enumerate(imgs):
        cv2.imwrite(os.path.join(folder, f"{i:03d}.png"), im)

    m.predict(imgs[0])
    direct(m, imgs[0])
    ours, ours_files, ref = [], [], []
    n_dets = 0
    def run_direct():
        t = time.perf_counter()
        for im in imgs:
            direct(m, im)
        ref.append((time.perf_counter() - t) / len(imgs))
        torch.set_num_threads(args.threads)  # a bare Ultralytics predict changes it

    def run_ours():
        nonlocal n_dets
        t = time.perf_counter()
        res = m.predict(imgs)
        ours.append((time.perf_counter() - t) / len(imgs))
        n_dets = sum(len(d) for d in res)

    for k in range(args.rounds):  # interleaved, in alternating order, so a busy machine slows both alike
        for step in ((run_direct, run_ours) if k % 2 == 0 else (run_ours, run_direct)):
            step()
        t = time.perf_counter()
        m.predict(folder)
        ours_files.append((time.perf_counter() - t) / len(imgs))
    r, o, f = statistics.median(ref), statistics.median(ours), statistics.median(ours_files)
    print(f"predict, {args.images} images {w}x{h}, five tiny heads, CPU, {args.threads} threads, "
          f"{n_dets / len(imgs):.0f} detections per image")
    print(f"{'':<34}{'ms/image':>10}")
    print(f"{'networks + decoders called directly':<34}{r * 1000:>10.1f}")
    print(f"{'QuorelModel.predict (arrays)':<34}{o * 1000:>10.1f}   overhead {100 * (o - r) / r:+.1f}%")
    print(f"{'QuorelModel.predict (PNG folder)':<34}{f * 1000:>10.1f}   (includes decoding the files)")
    allowed_cores(m, imgs, args)


def allowed_cores(m, imgs, args):
    if not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < args.cores:
        print(f"(the {args.cores}-core comparison needs {args.cores} allowed cores)")
        return
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:args.cores])
    counts = {"before": min(8, max(1, os.cpu_count() - 1)), "now": args.cores}
    times = {k: [] for k in counts}
    for k in range(args.rounds):
        for name in (("before", "now") if k % 2 == 0 else ("now", "before")):
            torch.set_num_threads(counts[name])
            m.predict(imgs[0])  # warm-up at this count
            t = time.perf_counter()
            m.predict(imgs)
            times[name].append((time.perf_counter() - t) / len(imgs))
    print(f"\npinned to {args.cores} cores of {os.cpu_count()}, QuorelModel.predict (arrays)")
    print(f"{'':<44}{'ms/image':>10}")
    b, n = statistics.median(times["before"]), statistics.median(times["now"])
    print(f"{'before: Ultralytics count, ' + str(counts['before']) + ' threads':<44}{b * 1000:>10.1f}")
    print(f"{'now: the allowed cores, ' + str(counts['now']) + ' threads':<44}{n * 1000:>10.1f}   {b / n:.2f}x")


if __name__ == "__main__":
    main()
