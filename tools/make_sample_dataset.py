"""Makes a small, deterministic annotated image set and writes its annotations in all five
dataset formats the engine reads.

Every image gets a plain background (bright for the tag "day", dark for "night") and, each in
its own cell of a grid so nothing overlaps, filled boxes ("car", "person"), filled polygons
("leaf", "rock"), small disks at keypoints ("eye", "nose") and thick polylines ("crack",
"wire"). The same seed always gives the same pixels and the same annotations.

Layout under the output folder:

    images/                 the images (PNG), the image folder of every format but YOLO
    cvat/annotations.xml    CVAT for Images 1.1: everything
    coco/annotations.json   COCO JSON: everything (tags on images, polylines by shape_type)
    labelme/*.json          LabelMe: everything (tags as flags)
    voc/Annotations/*.xml   Pascal VOC: boxes only
    yolo/                   data.yaml, images/ and labels/: boxes and polygons only

Command line: python tools/make_sample_dataset.py OUT [--images N] [--size WxH] [--seed S]
From Python: make_sample_dataset(out_dir, num_images=8, image_size=(160, 120), seed=0)
returns the ground truth (one record per image, in the engine's ImageRecord layout).
"""
import argparse
import json
import os
import shutil
import xml.etree.ElementTree as ET

import numpy as np
from PIL import Image, ImageDraw

BOX_CLASSES = ["car", "person"]
POLYGON_CLASSES = ["leaf", "rock"]
KEYPOINT_CLASSES = ["eye", "nose"]
POLYLINE_CLASSES = ["crack", "wire"]
TAG_CLASSES = ["day", "night"]
# Clearly distinct from one another and from both backgrounds.
DAY, NIGHT = (215, 215, 200), (40, 40, 60)
COLOURS = {"car": (220, 40, 40), "person": (40, 90, 230), "leaf": (40, 200, 60), "rock": (130, 130, 130),
           "eye": (250, 225, 0), "nose": (240, 0, 240), "crack": (255, 120, 160), "wire": (0, 205, 220)}


def _area(points):
    """The enclosed area of a polygon (shoelace formula)."""
    n = len(points)
    return abs(sum(points[i][0] * points[(i + 1) % n][1] - points[(i + 1) % n][0] * points[i][1]
                   for i in range(n))) / 2


def _cells(width, height):
    """Grid cells (x0, y0, x1, y1), about 40 pixels each, at least 3 x 3."""
    cols = max(3, width // 40)
    rows = max(3, height // 40)
    cw, ch = width // cols, height // rows
    return [(c * cw, r * ch, (c + 1) * cw, (r + 1) * ch) for r in range(rows) for c in range(cols)], min(cw, ch)


def _image_truth(rng, index, width, height):
    cells, size = _cells(width, height)
    order = rng.permutation(len(cells))
    free = [cells[k] for k in order]
    margin = max(2, size // 8)

    def inner(cell):
        x0, y0, x1, y1 = cell
        return x0 + margin, y0 + margin, x1 - margin, y1 - margin

    rec = {"id": str(index), "name": f"img_{index:03d}.png", "width": width, "height": height,
           "bboxes": [], "polygons": [], "polylines": [], "keypoints": [], "tags": []}
    for _ in range(1 + int(rng.integers(0, 2))):
        x0, y0, x1, y1 = inner(free.pop())
        w = int(rng.integers((x1 - x0) // 2, x1 - x0 + 1))
        h = int(rng.integers((y1 - y0) // 2, y1 - y0 + 1))
        rec["bboxes"].append({"label": BOX_CLASSES[int(rng.integers(0, 2))], "xtl": float(x0), "ytl": float(y0),
                              "xbr": float(x0 + w), "ybr": float(y0 + h)})
    for _ in range(1 + int(rng.integers(0, 2))):
        x0, y0, x1, y1 = inner(free.pop())
        cx, cy, r = (x0 + x1) / 2, (y0 + y1) / 2, (x1 - x0) / 2
        n = int(rng.integers(3, 7))
        angles = np.sort(rng.uniform(0, 2 * np.pi, n))
        pts = [(float(round(cx + r * np.cos(a))), float(round(cy + r * np.sin(a)))) for a in angles]
        # A thin or flat draw (points bunched on one side, or on one line): a triangle instead.
        if len(set(pts)) < 3 or _area(pts) < 0.12 * (x1 - x0) * (y1 - y0):
            pts = [(float(x0), float(y1)), (float((x0 + x1) // 2), float(y0)), (float(x1), float(y1))]
        rec["polygons"].append({"label": POLYGON_CLASSES[int(rng.integers(0, 2))], "points": pts})
    x0, y0, x1, y1 = inner(free.pop())
    label = KEYPOINT_CLASSES[int(rng.integers(0, 2))]
    for _ in range(2 + int(rng.integers(0, 2))):
        x, y = float(rng.integers(x0, x1 + 1)), float(rng.integers(y0, y1 + 1))
        # Points of one image stay apart, so their disks never merge into one.
        if all(abs(x - k["x"]) + abs(y - k["y"]) >= 6 for k in rec["keypoints"]):
            rec["keypoints"].append({"label": label, "x": x, "y": y})
    x0, y0, x1, y1 = inner(free.pop())
    n = 2 + int(rng.integers(0, 3))
    xs = np.linspace(x0, x1, n)
    rec["polylines"].append({"label": POLYLINE_CLASSES[int(rng.integers(0, 2))],
                             "points": [(float(round(x)), float(rng.integers(y0, y1 + 1))) for x in xs]})
    rec["tags"].append({"label": TAG_CLASSES[index % 2]})
    return rec


def _draw(rec):
    day = rec["tags"][0]["label"] == "day"
    img = Image.new("RGB", (rec["width"], rec["height"]), DAY if day else NIGHT)
    d = ImageDraw.Draw(img)
    for b in rec["bboxes"]:
        d.rectangle([b["xtl"], b["ytl"], b["xbr"] - 1, b["ybr"] - 1], fill=COLOURS[b["label"]])
    for p in rec["polygons"]:
        d.polygon(p["points"], fill=COLOURS[p["label"]])
    for ln in rec["polylines"]:
        d.line(ln["points"], fill=COLOURS[ln["label"]], width=3)
    for k in rec["keypoints"]:
        d.ellipse([k["x"] - 2, k["y"] - 2, k["x"] + 2, k["y"] + 2], fill=COLOURS[k["label"]])
    return img


def _num(v):
    return f"{v:g}" if float(v).is_integer() else repr(float(v))


def _pts(points):
    return ";".join(f"{_num(x)},{_num(y)}" for x, y in points)


def _write_cvat(truth, path):
    root = ET.Element("annotations")
    ET.SubElement(root, "version").text = "1.1"
    # The label definitions, as a CVAT export carries them.
    labels_el = ET.SubElement(ET.SubElement(ET.SubElement(root, "meta"), "task"), "labels")
    for name in BOX_CLASSES + POLYGON_CLASSES + KEYPOINT_CLASSES + POLYLINE_CLASSES + TAG_CLASSES:
        ET.SubElement(ET.SubElement(labels_el, "label"), "name").text = name
    for rec in truth:
        im = ET.SubElement(root, "image", id=rec["id"], name=rec["name"], width=str(rec["width"]),
                           height=str(rec["height"]))
        for b in rec["bboxes"]:
            ET.SubElement(im, "box", label=b["label"], occluded="0", xtl=_num(b["xtl"]), ytl=_num(b["ytl"]),
                          xbr=_num(b["xbr"]), ybr=_num(b["ybr"]))
        for p in rec["polygons"]:
            ET.SubElement(im, "polygon", label=p["label"], points=_pts(p["points"]))
        for p in rec["polylines"]:
            ET.SubElement(im, "polyline", label=p["label"], points=_pts(p["points"]))
        labels = []
        for k in rec["keypoints"]:
            if k["label"] not in labels:
                labels.append(k["label"])
        for label in labels:
            ET.SubElement(im, "points", label=label,
                          points=_pts([(k["x"], k["y"]) for k in rec["keypoints"] if k["label"] == label]))
        for t in rec["tags"]:
            ET.SubElement(im, "tag", label=t["label"])
    ET.indent(root)
    ET.ElementTree(root).write(path, encoding="utf-8", xml_declaration=True)


def _write_coco(truth, path):
    names = BOX_CLASSES + POLYGON_CLASSES + KEYPOINT_CLASSES + POLYLINE_CLASSES
    cat_id = {n: i + 1 for i, n in enumerate(names)}
    images, anns = [], []

    def add(**kw):
        anns.append({"id": len(anns) + 1, **kw})

    for rec in truth:
        iid = int(rec["id"]) + 1
        images.append({"id": iid, "file_name": rec["name"], "width": rec["width"], "height": rec["height"],
                       "tags": [t["label"] for t in rec["tags"]]})
        # Every annotation is complete COCO (bbox, area, iscrowd), so standard tools take the
        # file as ground truth.
        for b in rec["bboxes"]:
            w, h = b["xbr"] - b["xtl"], b["ybr"] - b["ytl"]
            add(image_id=iid, category_id=cat_id[b["label"]], iscrowd=0, bbox=[b["xtl"], b["ytl"], w, h],
                area=w * h, segmentation=[])
        for p in rec["polygons"]:
            add(image_id=iid, category_id=cat_id[p["label"]], iscrowd=0,
                segmentation=[[c for xy in p["points"] for c in xy]], bbox=_extent(p["points"]),
                area=_area(p["points"]))
        for k in rec["keypoints"]:
            add(image_id=iid, category_id=cat_id[k["label"]], iscrowd=0, keypoints=[k["x"], k["y"], 2],
                num_keypoints=1, bbox=[k["x"], k["y"], 0.0, 0.0], area=0.0, segmentation=[])
        for p in rec["polylines"]:
            box = _extent(p["points"])
            add(image_id=iid, category_id=cat_id[p["label"]], iscrowd=0, shape_type="polyline",
                segmentation=[[c for xy in p["points"] for c in xy]], bbox=box, area=box[2] * box[3])
    data = {"images": images, "annotations": anns,
            "categories": [{"id": i, "name": n} for n, i in cat_id.items()]}
    with open(path, "w", encoding="utf-8") as f:
        json.dump(data, f, indent=1)


def _extent(points):
    """[x, y, width, height] of the points' bounding box."""
    xs, ys = [x for x, _ in points], [y for _, y in points]
    return [min(xs), min(ys), max(xs) - min(xs), max(ys) - min(ys)]


def _write_labelme(truth, folder):
    for rec in truth:
        shapes = []
        for b in rec["bboxes"]:
            shapes.append({"label": b["label"], "shape_type": "rectangle",
                           "points": [[b["xtl"], b["ytl"]], [b["xbr"], b["ybr"]]]})
        for p in rec["polygons"]:
            shapes.append({"label": p["label"], "shape_type": "polygon", "points": [list(xy) for xy in p["points"]]})
        for p in rec["polylines"]:
            shapes.append({"label": p["label"], "shape_type": "linestrip",
                           "points": [list(xy) for xy in p["points"]]})
        for k in rec["keypoints"]:
            shapes.append({"label": k["label"], "shape_type": "point", "points": [[k["x"], k["y"]]]})
        data = {"version": "5.0.1", "flags": {t: any(x["label"] == t for x in rec["tags"]) for t in TAG_CLASSES},
                "shapes": shapes, "imagePath": "../images/" + rec["name"], "imageData": None,
                "imageWidth": rec["width"], "imageHeight": rec["height"]}
        with open(os.path.join(folder, os.path.splitext(rec["name"])[0] + ".json"), "w", encoding="utf-8") as f:
            json.dump(data, f, indent=1)


def _write_voc(truth, folder):
    for rec in truth:
        root = ET.Element("annotation")
        ET.SubElement(root, "folder").text = "images"
        ET.SubElement(root, "filename").text = rec["name"]
        size = ET.SubElement(root, "size")
        ET.SubElement(size, "width").text = str(rec["width"])
        ET.SubElement(size, "height").text = str(rec["height"])
        ET.SubElement(size, "depth").text = "3"
        for b in rec["bboxes"]:
            obj = ET.SubElement(root, "object")
            ET.SubElement(obj, "name").text = b["label"]
            ET.SubElement(obj, "difficult").text = "0"
            bb = ET.SubElement(obj, "bndbox")
            for tag, key in (("xmin", "xtl"), ("ymin", "ytl"), ("xmax", "xbr"), ("ymax", "ybr")):
                ET.SubElement(bb, tag).text = _num(b[key])
        ET.indent(root)
        ET.ElementTree(root).write(os.path.join(folder, os.path.splitext(rec["name"])[0] + ".xml"), encoding="utf-8")


def _write_yolo(truth, folder, image_dir):
    names = BOX_CLASSES + POLYGON_CLASSES
    os.makedirs(os.path.join(folder, "images"), exist_ok=True)
    os.makedirs(os.path.join(folder, "labels"), exist_ok=True)
    for rec in truth:
        shutil.copyfile(os.path.join(image_dir, rec["name"]), os.path.join(folder, "images", rec["name"]))
        w, h = rec["width"], rec["height"]
        lines = []
        for b in rec["bboxes"]:
            cx, cy = (b["xtl"] + b["xbr"]) / 2 / w, (b["ytl"] + b["ybr"]) / 2 / h
            bw, bh = (b["xbr"] - b["xtl"]) / w, (b["ybr"] - b["ytl"]) / h
            lines.append(f"{names.index(b['label'])} {cx:.6f} {cy:.6f} {bw:.6f} {bh:.6f}")
        for p in rec["polygons"]:
            coords = " ".join(f"{x / w:.6f} {y / h:.6f}" for x, y in p["points"])
            lines.append(f"{names.index(p['label'])} {coords}")
        with open(os.path.join(folder, "labels", os.path.splitext(rec["name"])[0] + ".txt"), "w") as f:
            f.write("\n".join(lines) + "\n")
    with open(os.path.join(folder, "data.yaml"), "w") as f:
        f.write("path: .\ntrain: images\nval: images\nnames:\n" +
                "".join(f"  {i}: {n}\n" for i, n in enumerate(names)))


def make_sample_dataset(out_dir, num_images=8, image_size=(160, 120), seed=0):
    """Writes the images and the five annotation sets under `out_dir`; returns the ground truth."""
    width, height = (int(v) for v in image_size)
    if width < 60 or height < 60:
        raise ValueError("image_size must be at least 60 x 60")
    rng = np.random.default_rng(seed)
    truth = [_image_truth(rng, i, width, height) for i in range(int(num_images))]
    image_dir = os.path.join(out_dir, "images")
    for sub in ("images", "cvat", "coco", "labelme", "voc/Annotations"):
        os.makedirs(os.path.join(out_dir, sub), exist_ok=True)
    for rec in truth:
        _draw(rec).save(os.path.join(image_dir, rec["name"]))
    _write_cvat(truth, os.path.join(out_dir, "cvat", "annotations.xml"))
    _write_coco(truth, os.path.join(out_dir, "coco", "annotations.json"))
    _write_labelme(truth, os.path.join(out_dir, "labelme"))
    _write_voc(truth, os.path.join(out_dir, "voc", "Annotations"))
    _write_yolo(truth, os.path.join(out_dir, "yolo"), image_dir)
    return truth


def main(argv=None):
    ap = argparse.ArgumentParser(prog="make_sample_dataset", description=__doc__.split("\n\n")[0])
    ap.add_argument("out", help="output folder")
    ap.add_argument("--images", type=int, default=8, help="number of images (default 8)")
    ap.add_argument("--size", default="160x120", help="image size WxH (default 160x120)")
    ap.add_argument("--seed", type=int, default=0, help="random seed (default 0)")
    args = ap.parse_args(argv)
    try:
        w, h = (int(v) for v in args.size.lower().split("x"))
    except ValueError:
        ap.error("--size must look like 160x120")
    truth = make_sample_dataset(args.out, args.images, (w, h), args.seed)
    print(f"wrote {len(truth)} images and their annotations in 5 formats under {os.path.abspath(args.out)}")


if __name__ == "__main__":
    main()
