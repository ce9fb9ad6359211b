"""Drawing of one 3840x2160 image with 200 polygons, 200 boxes, 50 polylines, 100 keypoints and 10
tags by quorel_infer.draw.annotate, next to the same drawing written in Python with the cv2 wheel
(whole-image overlay and blend). Prints milliseconds per call; asserts nothing.

    python bench/draw_bench.py [--repeat 20]
"""
import argparse
import statistics
import time

import cv2
import numpy as np

from quorel_infer import draw

from draw_reference import reference_annotate as reference


def scene(rng, w, h):
    dets = []
    labels = [f"class_{i}" for i in range(12)]
    for _ in range(200):
        cx, cy, r = rng.uniform(100, w - 100), rng.uniform(100, h - 100), rng.uniform(20, 90)
        ang = np.sort(rng.uniform(0, 2 * np.pi, 10))
        pts = [(float(cx + r * np.cos(a)), float(cy + r * np.sin(a))) for a in ang]
        dets.append({"type": "polygon", "points": pts, "score": float(rng.random()), "label": str(rng.choice(labels))})
    for _ in range(200):
        x, y = rng.uniform(0, w - 200), rng.uniform(0, h - 200)
        dets.append({"type": "bbox", "box": [x, y, x + rng.uniform(10, 200), y + rng.uniform(10, 200)],
                     "score": float(rng.random()), "label": str(rng.choice(labels))})
    for _ in range(50):
        pts = [(float(rng.uniform(0, w)), float(rng.uniform(0, h))) for _ in range(10)]
        dets.append({"type": "polyline", "points": pts, "score": float(rng.random()), "label": str(rng.choice(labels))})
    for _ in range(100):
        dets.append({"type": "keypoint", "x": float(rng.uniform(0, w)), "y": float(rng.uniform(0, h)),
                     "score": float(rng.random()), "label": str(rng.choice(labels))})
    for i in range(10):
        dets.append({"type": "tag", "label": f"tag_{i}", "score": float(rng.random())})
    return dets


def timed(fn, repeat):
    fn()
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t) * 1000)
    return statistics.median(times), min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=20)
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    image = rng.integers(0, 256, (2160, 3840, 3), dtype=np.uint8)
    preds = scene(rng, 3840, 2160)
    cmap = draw.color_map_for(d["label"] for d in preds)
    ours = timed(lambda: draw.annotate(image, preds, color_map=cmap), args.repeat)
    ref = timed(lambda: reference(image, preds, cmap), args.repeat)
    print("annotate 3840x2160, 200 polygons, 200 boxes, 50 polylines, 100 keypoints, 10 tags")
    print(f"{'':<24}{'median ms':>10}{'best ms':>10}")
    print(f"{'quorel_infer.draw':<24}{ours[0]:>10.1f}{ours[1]:>10.1f}")
    print(f"{'cv2 reference':<24}{ref[0]:>10.1f}{ref[1]:>10.1f}")


if __name__ == "__main__":
    main()
