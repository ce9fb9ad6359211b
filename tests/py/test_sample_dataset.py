"""The sample dataset generator, and the five readers agreeing on the same images."""
import filecmp
import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import pytest

from quorel_engine.quorel_data import loaders as L

TOOL = Path(__file__).resolve().parents[2] / "tools" / "make_sample_dataset.py"
spec = importlib.util.spec_from_file_location("make_sample_dataset", TOOL)
gen = importlib.util.module_from_spec(spec)
spec.loader.exec_module(gen)

# What each format carries.
CARRIES = {
    "cvat": ("bboxes", "polygons", "polylines", "keypoints", "tags"),
    "coco": ("bboxes", "polygons", "polylines", "keypoints", "tags"),
    "labelme": ("bboxes", "polygons", "polylines", "keypoints", "tags"),
    "voc": ("bboxes",),
    "yolo": ("bboxes", "polygons"),
}
FOLDERS = {"cvat": "cvat", "coco": "coco", "labelme": "labelme", "voc": "voc", "yolo": "yolo"}


def canonical(rec, kinds, ndigits):
    def r(v):
        return round(float(v), ndigits)
    out = {"name": os.path.basename(rec["name"]), "width": rec["width"], "height": rec["height"]}
    for k in kinds:
        items = []
        for e in rec[k]:
            if k == "bboxes":
                items.append((e["label"], r(e["xtl"]), r(e["ytl"]), r(e["xbr"]), r(e["ybr"])))
            elif k in ("polygons", "polylines"):
                items.append((e["label"], tuple((r(x), r(y)) for x, y in e["points"])))
            elif k == "keypoints":
                items.append((e["label"], r(e["x"]), r(e["y"])))
            else:
                items.append((e["label"],))
        out[k] = sorted(items)
    return out


def outline_box(polygon):
    xs, ys = [x for x, _ in polygon["points"]], [y for _, y in polygon["points"]]
    return {"label": polygon["label"], "xtl": min(xs), "ytl": min(ys), "xbr": max(xs), "ybr": max(ys)}


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    out = tmp_path_factory.mktemp("sample")
    truth = gen.make_sample_dataset(str(out), num_images=6, image_size=(160, 120), seed=3)
    return out, truth


def test_truth_holds_every_kind(dataset):
    _, truth = dataset
    assert len(truth) == 6
    for kind in ("bboxes", "polygons", "polylines", "keypoints", "tags"):
        assert all(rec[kind] for rec in truth), kind
    labels = L._collect_labels(truth)
    assert len(labels) >= 8 and {"day", "night"} <= set(labels)


@pytest.mark.parametrize("fmt", list(CARRIES))
def test_every_reader_gives_the_same_records(dataset, fmt):
    out, truth = dataset
    folder = out / FOLDERS[fmt]
    assert L.detect_format(folder) == fmt
    img_dir = folder / "images" if fmt == "yolo" else out / "images"
    log = []
    images, labels = L.load_dataset(str(folder), img_dir=str(img_dir), log_fn=log.append)
    assert log == []
    kinds = CARRIES[fmt]
    # YOLO stores coordinates normalised to six decimals.
    nd = 2 if fmt == "yolo" else 6
    got = sorted((canonical(r, kinds, nd) for r in images), key=lambda c: c["name"])
    if fmt == "coco":
        # Complete COCO gives every polygon its bbox, and the COCO reader keeps an annotation's
        # box beside its polygon: each outline also arrives as its bounding box.
        truth = [dict(r, bboxes=r["bboxes"] + [outline_box(p) for p in r["polygons"]]) for r in truth]
    want = sorted((canonical(r, kinds, nd) for r in truth), key=lambda c: c["name"])
    assert got == want
    assert labels == sorted({e["label"] for r in truth for k in kinds for e in r[k]})


def test_generator_is_deterministic_and_has_a_command_line(tmp_path):
    a, b = tmp_path / "a", tmp_path / "b"
    gen.make_sample_dataset(str(a), num_images=2, image_size=(96, 80), seed=7)
    proc = subprocess.run([sys.executable, str(TOOL), str(b), "--images", "2", "--size", "96x80", "--seed", "7"],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    cmp = filecmp.dircmp(a, b)
    files = [str(p.relative_to(a)) for p in a.rglob("*") if p.is_file()]
    assert len(files) == 2 * 5 + 3  # images, yolo copies, labels, labelme, voc + cvat, coco, data.yaml
    _, mismatch, errors = filecmp.cmpfiles(a, b, files, shallow=False)
    assert mismatch == [] and errors == [] and not cmp.left_only and not cmp.right_only
    with pytest.raises(ValueError):
        gen.make_sample_dataset(str(tmp_path / "c"), 1, (20, 20))


@pytest.mark.parametrize("seed", [0, 2, 5])
def test_coco_is_complete_and_no_shape_is_degenerate(tmp_path, seed):
    import json

    truth = gen.make_sample_dataset(str(tmp_path), num_images=12, image_size=(160, 120), seed=seed)
    for rec in truth:
        for p in rec["polygons"]:
            assert gen._area(p["points"]) > 0, p
        for ln in rec["polylines"]:
            assert len(set(map(tuple, ln["points"]))) >= 2, ln
        pts = [(k["x"], k["y"]) for k in rec["keypoints"]]
        assert len(set(pts)) == len(pts) >= 1
        for b in rec["bboxes"]:
            assert b["xbr"] > b["xtl"] and b["ybr"] > b["ytl"]
    coco = json.loads((tmp_path / "coco" / "annotations.json").read_text())
    for ann in coco["annotations"]:
        assert {"id", "image_id", "category_id", "bbox", "area", "iscrowd", "segmentation"} <= set(ann), ann
        assert ann["iscrowd"] == 0 and len(ann["bbox"]) == 4 and ann["area"] >= 0
        ring = ann["segmentation"][0] if ann["segmentation"] else None
        if ring and ann.get("shape_type") != "polyline":  # a polygon: its box and area match the outline
            xs, ys = ring[0::2], ring[1::2]
            assert ann["bbox"] == [min(xs), min(ys), max(xs) - min(xs), max(ys) - min(ys)]
            assert ann["area"] == pytest.approx(gen._area(list(zip(xs, ys)))) and ann["area"] > 0
        elif "keypoints" in ann:
            assert ann["bbox"][2:] == [0.0, 0.0] and ann["num_keypoints"] == 1
        elif not ring:  # a box
            assert ann["area"] == ann["bbox"][2] * ann["bbox"][3] > 0


def test_colours_are_clearly_distinct():
    import itertools

    colours = dict(gen.COLOURS, day=gen.DAY, night=gen.NIGHT)
    for (a, ca), (b, cb) in itertools.combinations(colours.items(), 2):
        assert sum(abs(x - y) for x, y in zip(ca, cb)) >= 150, (a, b)
