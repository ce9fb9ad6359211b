"""The YOLO training dataset writer: layout, names, labels, description and reruns."""
import json
import os

import pytest
import yaml

from quorel_engine.quorel_data.coco_to_yolo import _flat_name, xml_to_yolo
from quorel_engine.splits import stable_split


def rec(name, boxes=(), polygons=(), width=100, height=100):
    return {"id": name, "name": name, "width": width, "height": height,
            "bboxes": [dict(label=l, xtl=a, ytl=b, xbr=c, ybr=d) for l, a, b, c, d in boxes],
            "polygons": [dict(label=l, points=p) for l, p in polygons],
            "polylines": [], "keypoints": [], "tags": []}


def put_images(folder, names):
    os.makedirs(folder, exist_ok=True)
    for n in names:
        with open(os.path.join(folder, n), "wb") as f:
            f.write(n.encode() * 3)


def tree(root):
    out = {}
    for dirpath, _dirs, files in os.walk(root):
        for f in files:
            p = os.path.join(dirpath, f)
            with open(p, "rb") as fh:
                out[os.path.relpath(p, root)] = fh.read()
    return out


BOX = ("car", 10, 10, 60, 40)


@pytest.mark.parametrize("name, flat", [
    ("images/train/a.jpg", "images_train_a.jpg"), ("/data/set/a.jpg", "data_set_a.jpg"),
    ("C:\\data\\a.jpg", "C_data_a.jpg"), ("sub//a.jpg", "sub__a.jpg"),
])
def test_flat_names(name, flat):
    assert _flat_name(name) == flat


def test_colliding_stems_in_one_split_get_suffixes(tmp_path):
    names = ["a.jpg", "a.png", "a_1.jpg", "b.jpg"]
    put_images(tmp_path / "img", names)
    records = [rec(n, [BOX]) for n in names]
    # A seed that puts the three colliding names on the training side.
    seed = next(s for s in range(500)
                if {r["name"] for r in stable_split(records, lambda r: r["name"], 0.3, s)[0]} >= set(names[:3]))
    xml_to_yolo(records, "bbox", ["car"], str(tmp_path / "img"), str(tmp_path / "out"), 0.3, seed)
    files = tree(tmp_path / "out" / "train")
    assert {"images/a.jpg", "images/a_1.png", "images/a_1_1.jpg"} <= set(files)
    assert {"labels/a.txt", "labels/a_1.txt", "labels/a_1_1.txt"} <= set(files)
    assert files["images/a_1.png"] == b"a.png" * 3
    assert files["labels/a_1_1.txt"] == b"0 0.350000 0.250000 0.500000 0.300000"


def test_rerun_is_byte_identical_and_leaves_no_surplus(tmp_path):
    names = [f"img_{i}.png" for i in range(8)]
    put_images(tmp_path / "img", names)
    out = str(tmp_path / "out")
    records = [rec(n, [BOX, ("person", 0, 0, 100, 100)]) for n in names]
    args = dict(ann_type="bbox", label_names=["car", "person"], img_dir=str(tmp_path / "img"), output_dir=out)
    xml_to_yolo(records, **args)
    first = tree(out)
    xml_to_yolo(records, **args)
    assert tree(out) == first
    # Ultralytics' label cache beside a rebuilt folder goes with it; unrelated files stay.
    (tmp_path / "out" / "train" / "labels.cache").write_bytes(b"stale")
    (tmp_path / "out" / "train" / "mine.txt").write_bytes(b"keep")
    xml_to_yolo(records[:3], **args)
    after = tree(out)
    assert "train/labels.cache" not in after and after["train/mine.txt"] == b"keep"
    kept = {k for k in after if "/images/" in k or "/labels/" in k}
    assert len([k for k in kept if "/images/" in k]) == 3 and len([k for k in kept if "/labels/" in k]) == 3


def test_description_has_an_absolute_root_and_ascii_names(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    put_images("img", ["a.png", "b.png"])
    names = ["café", 'say "hi"', "Ωmega\tx"]
    path = xml_to_yolo([rec("a.png", [("café", 0, 0, 5, 5)]), rec("b.png", [BOX])], "bbox", names, "img", "out")
    assert path == os.path.join("out", "dataset.yaml")
    raw = open(path, "rb").read()
    lines = raw.decode("ascii").split("\n")
    assert lines == [f"path : {json.dumps(str(tmp_path / 'out'))}", "train: train/images", "val  : val/images", "",
                     "nc   : 3", f"names: {json.dumps(names)}", ""]
    assert yaml.safe_load(raw)["names"] == names
    assert capsys.readouterr().out.splitlines() == [
        "    YOLO dataset written -> out", "    Train images : 1", "    Val images   : 1",
        f"    Classes (3): {names!r}", f"    dataset.yaml : {path}"]


def test_passed_over_images_and_dropped_annotations(tmp_path):
    put_images(tmp_path / "img", ["a.png", "b.png", "c.png", "p.png"])
    out = tmp_path / "out"
    records = [
        rec("a.png", [("car", -10, 5, 50, 200)]),
        rec("b.png", [("truck", 0, 0, 9, 9), ("car", 120, 0, 150, 10), ("car", 5, 5, 5, 9)]),
        rec("c.png", [BOX], width=0),                  # counted, nothing written
        rec("missing.png", [BOX]),                     # label file, no copy
        rec("p.png", polygons=[("car", [(1, 1), (2, 2), (3, 1)])]),  # no box: takes no part
        rec("q.png"),
    ]
    xml_to_yolo(records, "bbox", ["car"], str(tmp_path / "img"), str(out), 0.2, 42)
    files = {os.path.basename(k): v for k, v in tree(out).items() if k != "dataset.yaml"}
    assert files["a.txt"] == b"0 0.250000 0.525000 0.500000 0.950000"
    assert files["b.txt"] == b"" and "b.png" in files
    assert "missing.txt" in files and "missing.png" not in files
    assert not {"c.txt", "c.png", "p.txt", "p.png", "q.txt"} & set(files)


def test_polygon_and_unknown_types(tmp_path):
    put_images(tmp_path / "img", ["a.png", "b.png"])
    records = [rec("a.png", polygons=[("leaf", [(120, -3), (50, 25), (0, 50)]), ("leaf", [(1, 1), (2, 2)])],
                   height=50),
               rec("b.png", polygons=[("leaf", [(0, 0), (10, 0), (10, 10)])])]
    xml_to_yolo(records, "polygon", ["leaf"], str(tmp_path / "img"), str(tmp_path / "poly"))
    labels = {os.path.basename(k): v for k, v in tree(tmp_path / "poly").items() if k.endswith(".txt")}
    assert labels["a.txt"] == b"0 1.000000 0.000000 0.500000 0.500000 0.000000 1.000000"
    xml_to_yolo(records, "keypoint", ["leaf"], str(tmp_path / "img"), str(tmp_path / "other"))
    other = tree(tmp_path / "other")
    assert sorted(k for k in other if k.endswith(".txt")) and all(
        v == b"" for k, v in other.items() if k.endswith(".txt"))
    assert len([k for k in other if k.endswith(".png")]) == 2


def test_no_annotated_image_gives_empty_folders(tmp_path, capsys):
    out = tmp_path / "out"
    xml_to_yolo([rec("a.png")], "bbox", [], str(tmp_path), str(out))
    for split in ("train", "val"):
        for sub in ("images", "labels"):
            assert os.listdir(out / split / sub) == []
    assert "names: []\n" in (out / "dataset.yaml").read_text()
    assert "    Train images : 0" in capsys.readouterr().out


def test_refuses_to_delete_its_own_source_images(tmp_path):
    out = tmp_path / "out"
    src = out / "train" / "images"
    put_images(src, ["a.png", "b.png"])
    with pytest.raises(RuntimeError, match="lies inside"):
        xml_to_yolo([rec("a.png", [BOX]), rec("b.png", [BOX])], "bbox", ["car"], str(src), str(out))
    assert sorted(os.listdir(src)) == ["a.png", "b.png"]


@pytest.mark.parametrize("broken, error", [
    ({"width": None}, TypeError),
    ({"bboxes": [{"label": "car", "xtl": "1", "ytl": 0, "xbr": 5, "ybr": 5}]}, TypeError),
    ({"bboxes": [{"label": "car", "xtl": 1}]}, KeyError),
])
def test_malformed_records_raise_their_field_errors(tmp_path, broken, error):
    good = rec("a.png", [BOX])
    bad = dict(rec("b.png", [BOX]), **broken)
    with pytest.raises(error):
        xml_to_yolo([good, bad, rec("c.png", [BOX])], "bbox", ["car"], str(tmp_path), str(tmp_path / "out"), 0.0, 1)


def test_a_size_the_annotations_lack_is_read_from_the_image(tmp_path, capsys):
    """Width or height 0 or negative: the labels are normalised by the image file's own size; an
    image whose size cannot be read either is not written, and the printed lines say how many."""
    from PIL import Image

    img = tmp_path / "img"
    img.mkdir()
    for name in ("zero.png", "negative.png"):
        Image.new("RGB", (200, 100)).save(img / name)
    (img / "broken.png").write_bytes(b"not an image")
    records = [rec("zero.png", [BOX], width=0, height=0), rec("negative.png", [BOX], width=-5),
               rec("broken.png", [BOX], height=0), rec("absent.png", [BOX], width=0)]
    out = tmp_path / "out"
    xml_to_yolo(records, "bbox", ["car"], str(img), str(out), 0.0, 42)
    files = {os.path.basename(k): v for k, v in tree(out).items() if k != "dataset.yaml"}
    expected = b"0 0.175000 0.250000 0.250000 0.300000"  # BOX in a 200 x 100 image
    assert files["zero.txt"] == expected and files["negative.txt"] == expected
    assert "zero.png" in files and not {"broken.txt", "broken.png", "absent.txt"} & set(files)
    lines = capsys.readouterr().out.splitlines()
    assert lines[3] == ("    Not written  : 2 image(s) without a usable size (none in the annotations, none readable "
                        "from the image file); they get no image or label file")
    assert sum(int(line.rsplit(":", 1)[1]) for line in lines[1:3]) == 4  # the split counts stay whole
