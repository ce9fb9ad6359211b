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


def reference(image, preds, color_map):
    col = lambda d: color_map.get(d["label"], (200, 200, 200))  # noqa: E731

    def label(img, text_label, score, x, y, color):
        text = f"{text_label} {score * 100:.0f}%"
        (tw, th), _ = cv2.getTextSize(text, cv2.FONT_HERSHEY_SIMPLEX, 0.5, 1)
        y = max(y, th + 8)
        cv2.rectangle(img, (x, y - th - 6), (x + tw + 4, y), color, -1)
        cv2.putText(img, text, (x + 2, y - 3), cv2.FONT_HERSHEY_SIMPLEX, 0.5, (0, 0, 0), 1, cv2.LINE_AA)

    out = image.copy()
    overlay = out.copy()
    for d in preds:
        if d["type"] == "polygon":
            cv2.fillPoly(overlay, [np.array(d["points"], dtype=np.int32)], col(d))
    out = cv2.addWeighted(overlay, 0.4, out, 0.6, 0)
    for d in preds:
        if d["type"] == "polygon":
            cv2.polylines(out, [np.array(d["points"], dtype=np.int32)], True, col(d), 1)
    for d in preds:
        if d["type"] == "bbox":
            x1, y1, x2, y2 = map(int, d["box"])
            cv2.rectangle(out, (x1, y1), (x2, y2), col(d), 2)
            label(out, d["label"], d["score"], x1, y1, col(d))
    for d in preds:
        if d["type"] == "polyline":
            pts = [(int(x), int(y)) for x, y in d["points"]]
            for a, b in zip(pts, pts[1:]):
                cv2.line(out, a, b, col(d), 2)
            for p in pts:
                cv2.circle(out, p, 3, col(d), -1)
            if pts:
                label(out, d["label"], d["score"], pts[0][0], pts[0][1], col(d))
    for d in preds:
        if d["type"] == "keypoint":
            c = (int(d["x"]), int(d["y"]))
            cv2.circle(out, c, 5, col(d), -1)
            cv2.circle(out, c, 6, (0, 0, 0), 1)
    y = 20
    for d in preds:
        if d["type"] == "tag":
            text = f"[TAG] {d['label']} {d['score'] * 100:.0f}%"
            (tw, th), _ = cv2.getTextSize(text, cv2.FONT_HERSHEY_SIMPLEX, 0.5, 1)
            cv2.rectangle(out, (8, y - th - 4), (8 + tw + 4, y + 2), col(d), -1)
            cv2.putText(out, text, (10, y), cv2.FONT_HERSHEY_SIMPLEX, 0.5, (0, 0, 0), 1, cv2.LINE_AA)
            y += th + 8
    for d in preds:
        if d["type"] == "polygon" and d["points"]:
            n = len(d["points"])
            label(out, d["label"], d["score"], int(sum(p[0] for p in d["points"]) / n),
                  int(sum(p[1] for p in d["points"]) / n), col(d))
    return out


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
