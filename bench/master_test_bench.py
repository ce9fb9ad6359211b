"""The batch runner's own cost, next to references measured in the same run.

1. Per-image loop: `quorel_engine.master_test.main` over N 1920x1080 JPEGs (500 by default) with
   stub heads that return fixed detections, so what is timed is the runner itself (reading,
   drawing, writing the copies, counting, the exports and report). Printed per image next to the
   cost of one real segmentation-head pass on one such image (a tiny HRNet at input 640), the
   work the runner exists to wrap.
2. Exports: the CVAT XML and COCO JSON texts the runner writes for 10,000 images x 100
   detections, next to the plain-Python writers of bench/export_reference.py (ElementTree +
   minidom, json) on the same records; the documents are compared by digest.

    python bench/master_test_bench.py [--images 500] [--export-images 10000] [--dets 100]
"""
import argparse
import hashlib
import os
import random
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import cv2  # noqa: E402
import numpy as np  # noqa: E402
import torch  # noqa: E402


def make_images(folder, n):
    rng = np.random.default_rng(0)
    base = rng.integers(0, 255, (1080, 1920, 3), dtype=np.uint8)
    for i in range(n):
        img = base.copy()
        cv2.rectangle(img, (100 + i % 500, 100), (900, 700), (255, 255, 255), -1)
        cv2.imwrite(os.path.join(folder, f"img_{i:04d}.jpg"), img)


def stub_detections(rng):
    dets = []
    for k in range(5):
        x, y = rng.uniform(0, 1700), rng.uniform(0, 900)
        dets.append({"type": "bbox", "box": [x, y, x + 150, y + 120], "score": rng.random(), "label": "car"})
    for k in range(5):
        x, y = rng.uniform(0, 1700), rng.uniform(0, 900)
        pts = [(x, y), (x + 200, y), (x + 200, y + 150), (x, y + 150)]
        dets.append({"type": "polygon", "points": pts, "score": rng.random(), "label": "field",
                     "_diag_area_pct": 1.45, "_diag_n_vertices": 4})
    for k in range(5):
        dets.append({"type": "keypoint", "x": rng.uniform(0, 1900), "y": rng.uniform(0, 1060),
                     "score": rng.random(), "label": "eye"})
    for k in range(4):
        pts = [(rng.uniform(0, 1900), rng.uniform(0, 1060)) for _ in range(6)]
        dets.append({"type": "polyline", "points": pts, "score": rng.random(), "label": "road"})
    dets.append({"type": "tag", "label": "sunny", "score": 0.9})
    return dets


class Stub:
    names = {0: "car"}


def loop_bench(n):
    import quorel_engine.config as cfg
    import quorel_engine.master_test as mt
    from quorel_infer import models, postprocess as pp

    tmp = tempfile.mkdtemp(prefix="quorel_mt_bench_")
    images, out, ckpt = (os.path.join(tmp, d) for d in ("imgs", "out", "ckpt"))
    for d in (images, ckpt):
        os.makedirs(d)
    t = time.perf_counter()
    make_images(images, n)
    print(f"  made {n} 1080p JPEGs in {time.perf_counter() - t:.1f}s")

    for name in ("BBOX_MODEL_PATH", "POLYGON_SEG_PATH", "KEYPOINT_SEG_PATH", "POLYLINE_SEG_PATH",
                 "TAG_MODEL_PATH", "TAG_NAMES_PATH"):
        path = os.path.join(ckpt, name)
        with open(path, "w") as f:
            f.write('["sunny"]')
        setattr(mt, name, path)
    mt.POLYGON_MODEL_PATH = os.path.join(ckpt, "none")
    cfg.use_polygon_seg = lambda: True
    rng = random.Random(0)
    dets = stub_detections(rng)
    by_type = {t: [d for d in dets if d["type"] == t] for t in ("bbox", "polygon", "keypoint", "polyline", "tag")}
    spent = [0.0]

    def stub(kind):
        def run(*args, **kwargs):
            t0 = time.perf_counter()
            out = [dict(d) for d in by_type[kind]]
            spent[0] += time.perf_counter() - t0
            return out
        return run

    mt.load_yolo = lambda path: Stub()
    mt.load_polygon_seg = lambda path, device: ("net", ["field"], 640)
    mt.load_keypoint_seg = lambda path, device: ("net", ["eye"], 640)
    mt.load_polyline_seg = lambda path, device: ("net", ["road"], 640)
    mt.load_tag_model = lambda path, n_tags, device: ("net", None, 640)
    mt.run_bbox, mt.run_polygon_seg, mt.run_keypoints_seg = stub("bbox"), stub("polygon"), stub("keypoint")
    mt.run_polylines_seg, mt.run_tags = stub("polyline"), stub("tag")
    os.environ.pop("QUOREL_BUNDLE", None)

    devnull = open(os.devnull, "w")
    stdout, sys.stdout = sys.stdout, devnull
    try:
        t = time.perf_counter()
        mt.main(["--images", images, "--output", out])
        total = time.perf_counter() - t
    finally:
        sys.stdout = stdout
    runner = (total - spent[0]) / n

    # The reference: one pass of a real (tiny) segmentation head on one such image.
    net = models.HRNetSegModel("mobilenetv3_small_050", 2, False).eval()
    img = cv2.imread(os.path.join(images, "img_0000.jpg"))
    dev = torch.device("cpu")
    pp.seg_probs(net, img, 640, dev, 1080, 1920)
    t = time.perf_counter()
    for _ in range(3):
        pp.seg_probs(net, img, 640, dev, 1080, 1920)
    head = (time.perf_counter() - t) / 3
    print(f"  runner per image (read, draw, write copy, counts, exports): {runner * 1000:8.1f} ms")
    print(f"  one tiny segmentation head pass on the same image:           {head * 1000:8.1f} ms")
    print(f"  the runner costs {runner / head:.2f} head passes per image (a run has up to five heads)")


def records(n_images, n_dets):
    rng = random.Random(0)
    labels = [f"class_{i:02d}" for i in range(20)] + ["a & b", "caf\u00e9"]
    preds, meta = {}, {}
    for i in range(n_images):
        dets = []
        for k in range(n_dets):
            kind, lab, sc = k % 10, rng.choice(labels), rng.random()
            if kind < 3:
                x, y = rng.uniform(0, 1800), rng.uniform(0, 1000)
                dets.append({"type": "bbox", "box": [x, y, x + rng.uniform(1, 100), y + rng.uniform(1, 80)],
                             "score": sc, "label": lab})
            elif kind < 5:
                pts = [(float(int(rng.uniform(0, 1920))), float(int(rng.uniform(0, 1080)))) for _ in range(12)]
                dets.append({"type": "polygon", "points": pts, "score": sc, "label": lab,
                             "_diag_area_pct": 1.0, "_diag_n_vertices": 12})
            elif kind < 6:
                pts = [(float(int(rng.uniform(0, 1920))), float(int(rng.uniform(0, 1080)))) for _ in range(8)]
                dets.append({"type": "polyline", "points": pts, "score": sc, "label": lab})
            elif kind < 9:
                dets.append({"type": "keypoint", "x": float(int(rng.uniform(0, 1920))),
                             "y": float(int(rng.uniform(0, 1080))), "score": sc, "label": lab})
            else:
                dets.append({"type": "tag", "label": lab, "score": sc})
        preds[f"img_{i:05d}.jpg"] = dets
        meta[f"img_{i:05d}.jpg"] = {"width": 1920, "height": 1080}
    return preds, meta, labels


def export_bench(n_images, n_dets):
    import export_reference as ref
    from quorel_infer import export
    preds, meta, names = records(n_images, n_dets)  # every label is a class: both category rules agree
    t = time.perf_counter()
    _, xml = export._cvat_document(preds, meta)
    _, js = export._coco_document(preds, meta, names, extend_categories=False)
    ours = time.perf_counter() - t
    t = time.perf_counter()
    ref_xml = ref.to_cvat(preds, meta).encode("utf-8")
    ref_js = ref.coco_text(ref.to_coco(preds, meta, names)).encode("utf-8")
    theirs = time.perf_counter() - t
    same = (hashlib.sha256(xml).digest() == hashlib.sha256(ref_xml).digest()
            and hashlib.sha256(js).digest() == hashlib.sha256(ref_js).digest())
    print(f"  {n_images} images x {n_dets} detections: ours {ours:.2f}s, plain Python {theirs:.2f}s, "
          f"{theirs / ours:.1f}x faster; documents identical: {same}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--images", type=int, default=500)
    ap.add_argument("--export-images", type=int, default=10000)
    ap.add_argument("--dets", type=int, default=100)
    args = ap.parse_args()
    print("per-image loop")
    loop_bench(args.images)
    print("exports")
    export_bench(args.export_images, args.dets)


if __name__ == "__main__":
    main()
