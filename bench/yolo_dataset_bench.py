"""The YOLO training dataset writer (quorel_engine.quorel_data.coco_to_yolo.xml_to_yolo) on a large
dataset (5,000 records by default, 30 boxes or 30 polygons of 40 points each, small image files),
next to a plain-Python writer of the same bytes (shutil.copy2, f-string label lines). Both runs
are timed in turn, best of a few, and their output trees compared by digest. Prints a table.

    python bench/yolo_dataset_bench.py [--images 5000] [--anns 30] [--points 40] [--repeat 3]
"""
import argparse
import contextlib
import hashlib
import io
import json
import os
import random
import shutil
import sys
import tempfile
import time


def make_records(n, anns, points, img_dir):
    rng = random.Random(0)
    labels = [f"class_{i:02d}" for i in range(20)]
    records = []
    os.makedirs(img_dir, exist_ok=True)
    for i in range(n):
        name = f"sub/img_{i:05d}.jpg" if i % 7 else f"img_{i % 50:05d}.jpg"
        path = os.path.join(img_dir, name)
        if not os.path.exists(path):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(os.urandom(2048))
        boxes, polys = [], []
        for _ in range(anns):
            x, y = rng.uniform(-20, 1900), rng.uniform(-20, 1060)
            boxes.append({"label": rng.choice(labels), "xtl": x, "ytl": y, "xbr": x + rng.uniform(1, 200),
                          "ybr": y + rng.uniform(1, 150)})
            polys.append({"label": rng.choice(labels),
                          "points": [(rng.uniform(-10, 1930), rng.uniform(-10, 1090)) for _ in range(points)]})
        records.append({"id": str(i), "name": name, "width": 1920, "height": 1080, "bboxes": boxes,
                        "polygons": polys, "polylines": [], "keypoints": [], "tags": []})
    return records, labels


def reference_writer(images, ann_type, label_names, img_dir, output_dir, val_ratio=0.15, random_seed=42):
    """The same dataset in plain Python."""
    from quorel_engine.splits import stable_split
    label_to_id = {n: i for i, n in enumerate(label_names)}
    key = "bboxes" if ann_type == "bbox" else "polygons"
    valid = [im for im in images if im[key]]
    splits = stable_split(valid, lambda im: im["name"], val_ratio, random_seed)
    for split, items in zip(("train", "val"), splits):
        idir, ldir = os.path.join(output_dir, split, "images"), os.path.join(output_dir, split, "labels")
        for d in (idir, ldir):
            if os.path.isdir(d):
                shutil.rmtree(d)
        os.makedirs(idir, exist_ok=True)
        os.makedirs(ldir, exist_ok=True)
        used = set()
        for im in items:
            W, H = im["width"], im["height"]
            if W == 0 or H == 0:
                continue
            flat = im["name"].replace("\\", "/").replace(":", "").strip("/").replace("/", "_")
            stem, ext = os.path.splitext(flat)
            cand, n = stem, 1
            while cand in used:
                cand, n = f"{stem}_{n}", n + 1
            used.add(cand)
            src, dst = os.path.join(img_dir, im["name"]), os.path.join(idir, cand + ext)
            if os.path.exists(src) and not os.path.exists(dst):
                shutil.copy2(src, dst)
            lines = []
            for a in im[key]:
                cls = label_to_id.get(a["label"])
                if cls is None:
                    continue
                if ann_type == "bbox":
                    x1, y1 = max(0.0, min(W, a["xtl"])), max(0.0, min(H, a["ytl"]))
                    x2, y2 = max(0.0, min(W, a["xbr"])), max(0.0, min(H, a["ybr"]))
                    bw, bh = x2 - x1, y2 - y1
                    if bw <= 0 or bh <= 0:
                        continue
                    lines.append(f"{cls} {(x1 + bw / 2) / W:.6f} {(y1 + bh / 2) / H:.6f} {bw / W:.6f} {bh / H:.6f}")
                else:
                    if len(a["points"]) < 3:
                        continue
                    coords = " ".join(f"{max(0.0, min(1.0, x / W)):.6f} {max(0.0, min(1.0, y / H)):.6f}"
                                      for x, y in a["points"])
                    lines.append(f"{cls} {coords}")
            with open(os.path.join(ldir, cand + ".txt"), "w") as f:
                f.write("\n".join(lines))
    yaml_path = os.path.join(output_dir, "dataset.yaml")
    with open(yaml_path, "w") as f:
        f.write(f"path : {json.dumps(os.path.abspath(output_dir))}\ntrain: train/images\nval  : val/images\n\n"
                f"nc   : {len(label_names)}\nnames: {json.dumps(label_names)}\n")
    print(f"    YOLO dataset written -> {output_dir}")
    return yaml_path


def digest(root):
    h = hashlib.sha256()
    for dirpath, dirs, files in sorted(os.walk(root)):
        dirs.sort()
        for f in sorted(files):
            p = os.path.join(dirpath, f)
            h.update(os.path.relpath(p, root).encode())
            with open(p, "rb") as fh:
                h.update(fh.read())
    return h.hexdigest()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--images", type=int, default=5000)
    ap.add_argument("--anns", type=int, default=30)
    ap.add_argument("--points", type=int, default=40)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    from quorel_engine.quorel_data.coco_to_yolo import xml_to_yolo

    with tempfile.TemporaryDirectory(prefix="quorel_yolo_bench_") as tmp:
        img_dir = os.path.join(tmp, "images")
        records, labels = make_records(args.images, args.anns, args.points, img_dir)
        print(f"{args.images} records, {args.anns} annotations each, polygons of {args.points} points")
        print(f"{'type':<8} {'writer':<10} {'best s':>8} {'speed-up':>9}  same bytes")
        for ann_type in ("bbox", "polygon"):
            best = {"quorel": float("inf"), "python": float("inf")}
            trees = {}
            for _ in range(args.repeat):
                for name, fn in (("quorel", xml_to_yolo), ("python", reference_writer)):
                    out = os.path.join(tmp, "out")  # the same folder: each run rebuilds it
                    with contextlib.redirect_stdout(io.StringIO()):
                        t = time.perf_counter()
                        fn(records, ann_type, labels, img_dir, out)
                        best[name] = min(best[name], time.perf_counter() - t)
                    trees[name] = digest(out)
            same = "yes" if trees["quorel"] == trees["python"] else "NO"
            print(f"{ann_type:<8} {'quorel':<10} {best['quorel']:>8.3f} {best['python'] / best['quorel']:>8.1f}x  {same}")
            print(f"{ann_type:<8} {'python':<10} {best['python']:>8.3f} {'1.0x':>9}")


if __name__ == "__main__":
    sys.exit(main())
