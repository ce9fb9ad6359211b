import json
import math
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from quorel_infer import export

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
import export_reference as ref  # noqa: E402


def det(type_, label, score, **geo):
    d = {"type": type_}
    if type_ == "bbox":
        d["box"] = geo["box"]
    elif type_ in ("polygon", "polyline"):
        d["points"] = geo["points"]
    elif type_ == "keypoint":
        d["x"], d["y"] = geo["x"], geo["y"]
    d["score"] = score
    d["label"] = label
    return d


@pytest.fixture
def run():
    preds = {
        "a.jpg": [
            det("tag", "Zebra", 0.87654),
            det("bbox", "apple", 0.5, box=[10, 20.5, 2.675, -0.001]),
            det("polygon", "Ant", 0.99996, points=[(0.0, 0.0), (4.0, 0.0), (4.0, 3.0)]),
            det("polygon", "int poly", 1.0, points=[(0, 0), (4, 0), (4, 3)]),
            {**det("polygon", "diag", 0.3, points=[(1.5, 2.25), (7.0, 2.0), (3.0, 9.75), (1.0, 5.0)]),
             "_diag_area_pct": 1.0, "_diag_n_vertices": 4},
            det("polyline", "road", 0.00004, points=[(0, 0), (4, 0), (4, 3)]),
            det("keypoint", "eye", 0.12345, x=5, y=7.0),
            det("mask", "unknown-type", 0.7),
        ],
        "b&<c>\"d'.png": [det("bbox", 'a & b < c > d "e"', 0.25, box=[1, 2, 30, 40])],
        "empty.jpg": [],
        "ünï.jpg": [det("tag", "café", 0.5)],
    }
    meta = {"a.jpg": {"width": 640, "height": 480}, "b&<c>\"d'.png": {"width": 32}}
    return preds, meta


def test_cvat_bytes_match_elementtree_and_minidom(run):
    preds, meta = run
    text = export.to_cvat(preds, meta)
    assert isinstance(text, str)
    assert text == ref.to_cvat(preds, meta)
    assert text.startswith('<?xml version="1.0" ?>\n<annotations>\n  <version>1.1</version>\n')
    assert text.endswith("</annotations>\n")


def test_cvat_labels_are_every_class_with_its_own_colour(run):
    preds, meta = run
    # Classes no detection used are listed too, once each, among the detections' own labels.
    names = ["unseen", "Zebra", "ünseen", "unseen"]
    text = export.to_cvat(preds, meta, names)
    assert text == ref.to_cvat(preds, meta, names)
    root = ET.fromstring(text)
    labels = {lab.findtext("name"): lab.findtext("color") for lab in root.iter("label")}
    assert sorted(labels) == sorted({"unseen", "ünseen", *(d["label"] for ds in preds.values() for d in ds)})
    colours = list(labels.values())
    assert all(len(c) == 7 and c.startswith("#") for c in colours) and len(set(colours)) == len(colours)
    # A class keeps its colour whatever else the document holds.
    alone = ET.fromstring(export.to_cvat({}, {}, ["Zebra"]))
    assert alone.find("meta/task/labels/label/color").text == labels["Zebra"]
    # The score's declared step fits the four decimals it is written with.
    assert {a.findtext("values") for a in root.iter("attribute") if a.find("values") is not None} == {"0;1;0.0001"}


def test_cvat_tree_serialises_to_the_document(run):
    preds, meta = run
    tree = export.build_cvat_tree(preds, meta)
    assert tree.tag == "annotations"
    from xml.dom import minidom
    assert minidom.parseString(ET.tostring(tree, encoding="unicode")).toprettyxml(indent="  ") == \
        export.to_cvat(preds, meta)


def test_cvat_reads_back(run):
    preds, meta = run
    root = ET.fromstring(export.to_cvat(preds, meta))
    labels = [n.text for n in root.iter("name") if n.text not in ("quorel predictions", "score")]
    # Code-point order; the unknown type's label is listed though it gets no shape.
    assert labels == sorted({d["label"] for ds in preds.values() for d in ds})
    assert labels[:3] == ["Ant", "Zebra", 'a & b < c > d "e"']
    images = root.findall("image")
    assert [i.get("name") for i in images] == list(preds)
    assert [i.get("id") for i in images] == ["0", "1", "2", "3"]
    assert (images[1].get("width"), images[1].get("height")) == ("32", "0")
    assert (images[2].get("width"), images[2].get("height")) == ("0", "0") and len(images[2]) == 0
    shapes = list(images[0])
    assert [s.tag for s in shapes] == ["tag", "box", "polygon", "polygon", "polygon", "polyline", "points"]
    assert [s.find("attribute").text for s in shapes] == ["0.8765", "0.5", "1.0", "1.0", "0.3", "0.0", "0.1235"]
    box = shapes[1]
    assert [box.get(k) for k in ("xtl", "ytl", "xbr", "ybr", "occluded")] == ["10.00", "20.50", "2.67", "-0.00", "0"]
    assert shapes[4].get("points") == "1.50,2.25;7.00,2.00;3.00,9.75;1.00,5.00"
    assert shapes[6].get("points") == "5.00,7.00"
    assert images[1][0].get("label") == 'a & b < c > d "e"'


@pytest.mark.parametrize("score, text", [(0.87654, "0.8765"), (0.5, "0.5"), (1.0, "1.0"),
                                         (0.99996, "1.0"), (0.00004, "0.0"), (0.00005, "0.0001"),
                                         (1, "1")])
def test_score_text(score, text):
    root = ET.fromstring(export.to_cvat({"i": [det("tag", "t", score)]}, {}))
    assert root.find("image/tag/attribute").text == text
    assert json.dumps(export.to_coco({"i": [det("tag", "t", score)]}, {}, ["t"])["annotations"][0]["score"]) == text


@pytest.mark.parametrize("value, text", [(10, "10.00"), (20.5, "20.50"), (2.675, "2.67"), (-0.001, "-0.00"),
                                         (30.256, "30.26"), (3, "3.00")])
def test_two_decimal_text(value, text):
    assert export._pts_to_str([(value, value)]) == f"{text},{text}"


def test_point_list_text():
    assert export._pts_to_str([(10, 20.5), (30.256, 40)]) == "10.00,20.50;30.26,40.00"
    assert export._pts_to_str([]) == ""
    assert export._pts_to_str([(1, 2, 3)]) == "1.00,2.00"


def test_add_attr():
    parent = ET.Element("box")
    export._add_attr(parent, "score", "0.5")
    assert ET.tostring(parent) == b'<box><attribute name="score">0.5</attribute></box>'


def test_empty_run():
    text = export.to_cvat({}, {})
    assert "<size>0</size>" in text and "<labels/>" in text and "<image" not in text
    doc = export.to_coco({}, {}, ["a", "b"])
    assert doc == {"info": {"description": "quorel predictions"},
                   "categories": [{"id": 1, "name": "a"}, {"id": 2, "name": "b"}],
                   "images": [], "annotations": []}


def test_coco_matches_reference_dict_and_json_text(run):
    preds, meta = run
    names = ["apple", "Zebra", "Ant", "road", "eye"]
    doc = export.to_coco(preds, meta, names)
    expected = ref.to_coco(preds, meta, names)
    assert doc == expected
    assert [list(a) for a in doc["annotations"]] == [list(a) for a in expected["annotations"]]
    d2, text = export._coco_document(preds, meta, names)
    assert d2 == doc
    assert text == ref.coco_text(expected).encode("utf-8")
    assert json.loads(text) == doc


def test_coco_values_and_kinds(run):
    preds, meta = run
    doc = export.to_coco(preds, meta, ["apple"])
    anns = {a["id"]: a for a in doc["annotations"]}
    assert [a["image_id"] for a in doc["annotations"]] == [1] * 8 + [2, 4]
    box = export.to_coco({"i": [det("bbox", "b", 0.5, box=[10, 20, 50, 80])]}, {}, ["b"])["annotations"][0]
    assert (box["bbox"], box["area"], box["segmentation"]) == ([10, 20, 40, 60], 2400, [])
    poly, line = anns[4], anns[6]
    assert poly["segmentation"] == [[0, 0, 4, 0, 4, 3]] and poly["bbox"] == [0, 0, 4, 3]
    assert poly["area"] == 6.0 and isinstance(poly["area"], float)
    assert line["area"] == 12 and isinstance(line["area"], int)
    kp = anns[7]
    assert (kp["keypoints"], kp["num_keypoints"], kp["bbox"], kp["area"]) == ([5, 7.0, 2], 1, [5, 7.0, 0, 0], 0)
    assert list(anns[8]) == ["id", "image_id", "category_id", "score", "shape_type", "iscrowd"]
    assert "_diag_area_pct" not in json.dumps(doc)


@pytest.mark.parametrize("box", [[0, 0, 2**32, 2**32], [-(2**63), -(2**63), 2**63 - 1, 2**63 - 1],
                                 [2**63 - 1, 0, -(2**63), 1]])
def test_coco_whole_number_areas_are_exact_beyond_64_bits(box):
    doc, text = export._coco_document({"i": [det("bbox", "b", 0.5, box=box)]}, {}, ["b"])
    ann = doc["annotations"][0]
    w, h = box[2] - box[0], box[3] - box[1]
    assert ann["bbox"] == [box[0], box[1], w, h] and ann["area"] == w * h
    assert json.loads(text)["annotations"][0]["area"] == w * h


def test_coco_labels_outside_class_names_get_their_own_categories():
    preds = {"a": [det("tag", "zz", 0.5), det("tag", "cat", 0.5)], "b": [det("tag", "yy", 0.5), det("tag", "zz", 0.1)]}
    doc = export.to_coco(preds, {}, ["cat", "dog"])
    assert doc["categories"] == [{"id": 1, "name": "cat"}, {"id": 2, "name": "dog"},
                                 {"id": 3, "name": "zz"}, {"id": 4, "name": "yy"}]
    assert [a["category_id"] for a in doc["annotations"]] == [3, 1, 4, 3]
    doc = export.to_coco(preds, {}, [])
    names = {c["id"]: c["name"] for c in doc["categories"]}
    assert all(names[a["category_id"]] == d["label"]
               for a, d in zip(doc["annotations"], [d for ds in preds.values() for d in ds]))
    # A name listed twice numbers by its later position.
    assert export.to_coco({"a": [det("tag", "x", 0.5)]}, {}, ["x", "y", "x"])["annotations"][0]["category_id"] == 3


def test_nan_score_gives_valid_json():
    preds = {"a": [det("tag", "t", float("nan")), det("bbox", "b", float("inf"), box=[0, 0, float("nan"), 1])]}
    doc, text = export._coco_document(preds, {}, ["t", "b"])

    def no_constants(name):
        raise ValueError(name)
    loaded = json.loads(text, parse_constant=no_constants)
    assert loaded["annotations"][0]["score"] is None and doc["annotations"][0]["score"] is None
    assert loaded["annotations"][1]["bbox"][2] is None


def test_characters_xml_cannot_carry_are_replaced():
    bad_name = "scan\x01\udcff.jpg"  # a control character and an undecodable file-name byte
    preds = {bad_name: [det("tag", "a\x0bb", 0.5), det("bbox", "tab\there\nnl", 0.5, box=[0, 0, 1, 1])]}
    root = ET.fromstring(export.to_cvat(preds, {}))
    assert root.find("image").get("name") == "scan\ufffd\ufffd.jpg"
    assert root.find("image/tag").get("label") == "a\ufffdb"
    # Tabs and line feeds survive in attributes as character references.
    assert root.find("image/box").get("label") == "tab\there\nnl"
    # The JSON export carries the same texts exactly.
    _, text = export._coco_document(preds, {}, [])
    loaded = json.loads(text)
    assert loaded["images"][0]["file_name"] == bad_name
    assert loaded["categories"][0]["name"] == "a\x0bb"


@pytest.mark.parametrize("bad, exc", [
    ({"type": "tag", "label": "x"}, KeyError),
    ({"type": "mask", "score": 0.5}, KeyError),
    ({"type": "bbox", "label": "x", "score": 0.5}, KeyError),
    ({"type": "bbox", "label": "x", "score": 0.5, "box": [1, 2, 3]}, ValueError),
    ({"type": "tag", "label": "x", "score": "high"}, TypeError),
    ({"type": "tag", "label": "x", "score": None}, TypeError),
])
def test_bad_detections_raise(bad, exc):
    with pytest.raises(exc):
        export.to_cvat({"a": [bad]}, {})
    with pytest.raises(exc):
        export.to_coco({"a": [bad]}, {}, [])


def test_coco_empty_point_list_raises_but_cvat_writes_it():
    preds = {"a": [det("polygon", "p", 0.5, points=[])]}
    with pytest.raises(ValueError):
        export.to_coco(preds, {}, [])
    assert ET.fromstring(export.to_cvat(preds, {})).find("image/polygon").get("points") == ""


def test_numpy_inputs():
    np = pytest.importorskip("numpy")
    preds = {"a": [det("polygon", "p", np.float32(0.5), points=np.array([[0, 0], [4, 0], [4, 3]], np.float32)),
                   det("keypoint", "k", 0.5, x=np.float64(1.5), y=np.int64(2))]}
    doc = export.to_coco(preds, {"a": {"width": np.int64(4), "height": 3}}, ["p", "k"])
    assert doc["annotations"][0]["segmentation"] == [[0.0, 0.0, 4.0, 0.0, 4.0, 3.0]]
    assert doc["annotations"][1]["keypoints"] == [1.5, 2, 2]
    assert doc["images"][0]["width"] == 4
    assert 'points="0.00,0.00;4.00,0.00;4.00,3.00"' in export.to_cvat(preds, {})
