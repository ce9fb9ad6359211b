"""Dataset loading: format detection, the five readers, their skip tallies and id numbering."""
import json
import math
import os
from pathlib import Path

import pytest
from PIL import Image

from quorel_engine.quorel_data import loaders as L

# Annotation files written by other tools, kept in shared/ beside the repository.
SAMPLES = Path(__file__).resolve().parents[3] / "shared" / "samples"


def sample(*parts):
    """A path inside the shared samples; the test is skipped, naming the folder, when it is absent."""
    if not SAMPLES.is_dir():
        pytest.skip(f"shared samples folder not found: {SAMPLES}")
    return SAMPLES.joinpath(*parts)


class Log(list):
    def __call__(self, msg):
        self.append(msg)


def write(path, text, mode="w"):
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(text, bytes):
        path.write_bytes(text)
    else:
        path.write_text(text, encoding="utf-8")
    return path


def make_image(path, size=(100, 50), fmt=None):
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    Image.new("RGB", size, (10, 20, 30)).save(path, format=fmt)
    return path


VOC = """<annotation><filename>{name}</filename><size><width>{w}</width><height>{h}</height></size>
{objects}</annotation>"""
VOC_OBJ = "<object><name>{label}</name><bndbox><xmin>1</xmin><ymin>2</ymin><xmax>3</xmax><ymax>4</ymax></bndbox></object>"
CVAT = '<annotations><image id="0" name="a.jpg" width="4" height="4"><box label="x" xtl="0" ytl="0" xbr="1" ybr="1"/></image></annotations>'


# ---- registry and load_dataset ------------------------------------------------------------

def test_registry_constants():
    assert L.ALL_FORMATS == ["cvat", "coco", "yolo", "voc", "labelme"]
    assert list(L._LOADERS) == L.ALL_FORMATS
    assert L._LOADERS["labelme"] is L._load_labelme
    assert L._IMAGE_EXTS == {".tiff", ".tif", ".jpeg", ".jpg", ".png", ".webp", ".bmp"}
    assert (L.FORMAT_CVAT, L.FORMAT_COCO, L.FORMAT_YOLO, L.FORMAT_VOC, L.FORMAT_LABELME) == tuple(L.ALL_FORMATS)


def test_load_dataset_errors_and_format_normalisation(tmp_path):
    for bad in ("", None):
        with pytest.raises(ValueError, match="^load_dataset: empty dataset path$"):
            L.load_dataset(bad)
    with pytest.raises(ValueError) as e:
        L.load_dataset(tmp_path / "missing", fmt="pascal")
    assert str(e.value) == ("Unknown dataset format 'pascal' — expected one of "
                            "['cvat', 'coco', 'yolo', 'voc', 'labelme']")
    voc = write(tmp_path / "a.xml", VOC.format(name="a.jpg", w=4, h=4, objects=VOC_OBJ.format(label="dog")))
    images, labels = L.load_dataset(str(voc), fmt="  VOC ", log_fn=Log())
    assert labels == ["dog"] and images[0]["name"] == "a.jpg"
    # Dispatch goes through the module's table at call time.
    seen = []
    old = L._LOADERS["voc"]
    try:
        L._LOADERS["voc"] = lambda p, d, f: seen.append((p, d, f)) or ([], [])
        assert L.load_dataset(voc, fmt="", log_fn=print) == ([], [])
    finally:
        L._LOADERS["voc"] = old
    assert seen == [(voc, None, print)]


# ---- detection ----------------------------------------------------------------------------

@pytest.mark.parametrize("name,content,expected", [
    ("train.YML", b"not read at all \xff", "yolo"),
    ("a.xml", CVAT.encode(), "cvat"),
    ("a.xml", b"<?xml version='1.0'?>\n<!-- c --><annotation><broken", "voc"),
    ("a.json", b'{"shapes": [], "images": [], "annotations": []}', "labelme"),
    ("a.json", b'{"images": [], "annotations": []}', "coco"),
    # A UTF-8 byte-order mark, as Windows tools write it, is no reason to refuse a file.
    ("a.json", b'\xef\xbb\xbf{"images": [], "annotations": []}', "coco"),
    ("a.json", b'\xef\xbb\xbf{"shapes": []}', "labelme"),
])
def test_detect_file(tmp_path, name, content, expected):
    assert L.detect_format(str(write(tmp_path / name, content))) == expected


@pytest.mark.parametrize("name,content", [
    (".yaml", b"names: [a]"),
    ("a.xml", b'<annotations xmlns="http://example.com/ns"><image/></annotations>'),
    ("a.xml", b'<x:annotations xmlns:x="http://example.com/ns"/>'),
    ("a.xml", b"<other/>"),
    ("a.xml", b"plain text"),
    ("a.xml", b""),
    ("a.json", b"[1, 2]"),
    ("a.json", b'{"images": []}'),
    ("a.json", b'\xef\xbb\xbf[1]'),
    ("a.txt", b"{}"),
])
def test_detect_file_unrecognised(tmp_path, name, content):
    p = str(write(tmp_path / name, content))
    with pytest.raises(ValueError) as e:
        L.detect_format(p)
    assert str(e.value).startswith("Unrecognized dataset file: " + p + "\nExpected a CVAT XML")


def test_detect_folders(tmp_path):
    voc = VOC.format(name="a.jpg", w=1, h=1, objects="")
    d = tmp_path / "mixed"
    write(d / "a.xml", voc)
    write(d / "b.xml", CVAT)
    assert L.detect_format(d) == "voc"
    write(d / "a.xml", "not xml")
    assert L.detect_format(d) == "cvat"
    y = tmp_path / "y"
    write(y / "data.yaml", "names: [a]")
    write(y / "Annotations" / "a.xml", voc)
    assert L.detect_format(y) == "yolo"
    il = tmp_path / "il"
    (il / "images").mkdir(parents=True)
    (il / "labels").mkdir()
    assert L.detect_format(il) == "yolo"
    c = tmp_path / "c"
    (c / "images").mkdir(parents=True)
    write(c / "x.xml", CVAT)
    assert L.detect_format(c) == "cvat"
    lm = tmp_path / "lm"
    write(lm / "a.json", '{"images": [], "annotations": []}')
    write(lm / "b.json", '{"shapes": []}')
    assert L.detect_format(lm) == "coco"
    up = tmp_path / "upper"
    write(up / "A.XML", CVAT)
    with pytest.raises(ValueError, match="^Unrecognized dataset directory: "):
        L.detect_format(up)
    with pytest.raises(FileNotFoundError, match="^Dataset path not found: "):
        L.detect_format(tmp_path / "nope")


def test_undetected_folders_say_what_was_tried_and_what_they_look_like(tmp_path):
    tried = ("Expected a YOLO layout (data.yaml, or images/ + labels/), a folder of Pascal VOC XMLs (or "
             "Annotations/*.xml), or a folder of LabelMe JSONs; also tried CVAT XML and COCO JSON files directly in "
             "the folder.")
    coco = tmp_path / "coco_export"
    write(coco / "annotations" / "instances_default.json", '{"images": [], "annotations": []}')
    (coco / "images").mkdir()
    darknet = tmp_path / "darknet"
    write(darknet / "obj.names", "cat\n")
    write(darknet / "obj_train_data" / "a.txt", "0 0.5 0.5 0.1 0.1\n")
    plain = tmp_path / "plain"
    plain.mkdir()
    for folder, hint in [
            (coco, f"\nIt holds COCO JSON in {coco}/annotations/instances_default.json: give that file as the dataset."),
            (darknet, "\nIt looks like a darknet-style YOLO export (obj.data / obj.names), which is not read: add a "
                      "data.yaml with the class names and the image folders (images/ + labels/)."),
            (plain, "")]:
        with pytest.raises(ValueError) as e:
            L.detect_format(str(folder))
        assert str(e.value) == f"Unrecognized dataset directory: {folder}\n{tried}{hint}"


def test_a_path_that_is_neither_file_nor_folder_is_named_so(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    with pytest.raises(ValueError, match=f"^Dataset path is not a regular file or folder: {fifo}$"):
        L.detect_format(str(fifo))


def test_sniff_xml_reads_only_the_root(tmp_path):
    big = write(tmp_path / "big.xml", "<annotations>" + "<image/>" * 100000 + "<unclosed>")
    assert L._sniff_xml(big) == "cvat"
    assert L._sniff_xml(write(tmp_path / "ns.xml", '<annotation xmlns="">x</annotation>')) == "voc"
    with pytest.raises(OSError):
        L._sniff_xml(tmp_path / "missing.xml")


# ---- shared helpers -----------------------------------------------------------------------

def test_shared_helpers(tmp_path):
    rec = L._empty_image(3, "x.jpg", 640.9, "480")
    assert list(rec) == ["id", "name", "width", "height", "bboxes", "polygons", "polylines", "keypoints", "tags"]
    assert (rec["id"], rec["width"], rec["height"]) == ("3", 640, 480)
    with pytest.raises(ValueError):
        L._empty_image(0, "x", "640px", 1)
    recs = [L._empty_image(i, "n", 0, 0) for i in range(2)]
    recs[0]["bboxes"].append({"label": "dog"})
    recs[1]["tags"] += [{"label": "cat"}, {"label": "dog"}]
    assert L._collect_labels(recs) == ["cat", "dog"]
    assert L._collect_labels([L._empty_image(0, "n", 0, 0)]) == []
    assert L._name_for("/data/imgs/a/b.jpg", "/data/imgs") == "a/b.jpg"
    assert L._name_for("/other/c.jpg", "/data/imgs") == "/other/c.jpg"
    assert L._name_for("rel.jpg", None) == os.path.join(os.getcwd(), "rel.jpg")
    assert L._name_for("/data/imgs/..x.jpg", "/data/imgs") == "/data/imgs/..x.jpg"
    log = Log()
    L._report_skipped({"objects with non-numeric bndbox": 2, "non-VOC XML files": 1}, log)
    assert log == ["  ! skipped 1 non-VOC XML files", "  ! skipped 2 objects with non-numeric bndbox"]


# ---- CVAT ---------------------------------------------------------------------------------

def test_cvat_sample_file():
    images, labels = L.load_dataset(sample("cvat", "skeleton_tracks.xml"), log_fn=Log())
    assert labels == ["", "label1", "label2"]  # skeleton children are not direct children
    assert [i["name"] for i in images] == ["img0.jpg", "img1.jpg"]
    assert images[0]["bboxes"] == [{"label": "label1", "xtl": 0.0, "ytl": 2.0, "xbr": 4.0, "ybr": 4.0}]
    assert images[0]["polylines"][0]["points"] == [(1.0, 2.0), (3.0, 4.0), (5.0, 6.0), (7.0, 8.0)]
    assert [(k["x"], k["y"]) for k in images[1]["keypoints"]] == [(1.0, 2.0), (3.0, 4.0), (5.0, 6.0)]
    assert images[0]["keypoints"] == []


def test_cvat_folder_and_unusable_values(tmp_path):
    d = tmp_path / "d"
    write(d / "a.xml", VOC.format(name="a.jpg", w=1, h=1, objects=""))
    with pytest.raises(ValueError, match="^CVAT: no CVAT .xml found in " + str(d)):
        L.load_dataset(d, fmt="cvat")
    write(d / "b.xml", """<annotations><image id="7" name="b.jpg" width="640px" height="10">
        <box label="ok" xtl="1" ytl="2" xbr="3" ybr="4"/><box label="bad" xtl="nan" ytl="2" xbr="3" ybr="4"/>
        <box label="word" xtl="x" ytl="2" xbr="3" ybr="4"/><points label="p" points="1,2;inf,3;4,5"/>
        <skeleton label="hand"><points label="thumb" points="1,1"/></skeleton><skeleton label="hand"/>
        </image></annotations>""")
    log = Log()
    images, labels = L.load_dataset(d, fmt="cvat", log_fn=log)
    assert (images[0]["width"], images[0]["height"]) == (0, 0)
    assert [b["label"] for b in images[0]["bboxes"]] == ["ok"]
    assert [(k["x"], k["y"]) for k in images[0]["keypoints"]] == [(1.0, 2.0), (4.0, 5.0)]
    assert labels == ["bad", "ok", "p", "word"]
    assert log == ["  ! skipped 2 boxes with non-numeric coordinates",
                   "  ! skipped 1 images with non-integer width/height",
                   "  ! skipped 1 point pairs with non-finite coordinates",
                   "  ! skipped 2 skeleton elements (not read)"]


def test_cvat_malformed_raises_parse_error(tmp_path):
    import xml.etree.ElementTree as ET
    for text in ("", "<annotations><image></annotations>", "<a/><b/>"):
        with pytest.raises(ET.ParseError):
            L._load_cvat(str(write(tmp_path / "m.xml", text)), None, Log())
    with pytest.raises(FileNotFoundError):
        L._load_cvat(str(tmp_path / "none.xml"), None, Log())


# ---- COCO ---------------------------------------------------------------------------------

def coco(tmp_path, images, annotations, categories=None, name="c.json"):
    data = {"images": images, "annotations": annotations,
            "categories": categories if categories is not None else [{"id": 1, "name": "cat"}]}
    return write(tmp_path / name, json.dumps(data))


def test_coco_sample_file():
    log = Log()
    images, labels = L.load_dataset(sample("coco", "instances_val.json"), log_fn=log)
    assert labels == ["TEST"]
    assert images[0]["polygons"][0]["points"] == [(0.0, 0.0), (1.0, 0.0), (1.0, 2.0), (0.0, 2.0)]
    assert images[0]["bboxes"] == [{"label": "TEST", "xtl": 0.0, "ytl": 0.0, "xbr": 1.0, "ybr": 2.0}]
    assert log == ["  ! skipped 1 iscrowd (RLE) annotations"]


def test_coco_entries_and_skip_reasons(tmp_path):
    make_image(tmp_path / "imgs" / "sized.jpg", (33, 22))
    images = [
        {"id": 1, "file_name": "a.jpg", "width": 10, "height": 10,
         "tags": ["a", {"label": "b"}, {}, "", 5]},
        {"id": 1.0, "file_name": "dup.jpg"},
        {"id": "1", "file_name": "text-id.jpg"},
        {"file_name": ""},
        {"id": 3, "file_name": "sized.jpg", "width": 0},
        {"id": 4, "file_name": "px.jpg", "width": "640px", "height": 5},
    ]
    anns = [
        {"image_id": 1, "category_id": 1},                                    # tag
        {"image_id": 1, "category_id": 1, "bbox": [10, 20, 0, 5]},             # unusable
        {"image_id": 1, "category_id": 1, "bbox": ["10", "20", "30", "40"]},   # box 10,20,40,60
        {"image_id": 1, "category_id": 1, "bbox": [1, 2, "nan", 4]},           # non-finite
        {"image_id": 1, "category_id": 1, "segmentation": [[0, 0, 1, 0, 1, 1], [0, 0, "x", 1]]},
        {"image_id": 1, "category_id": 1, "iscrowd": 1, "bbox": [0, 0, 5, 5]},
        {"image_id": 1, "category_id": 1, "shape_type": "polyline", "segmentation": [[1, 2, 3]]},
        {"image_id": 1, "category_id": 9, "keypoints": [1, 2, 0, 3, 4, 0]},    # all invisible
        {"image_id": 99, "category_id": 1},
        {"image_id": 1},
        {"image_id": "1", "category_id": 1, "segmentation": {"counts": "x"}, "bbox": [0, 0, 2, 2]},
        {"image_id": 1, "category_id": 2, "keypoints": [1, 2, 2, 3, 4, 1, 5, 6, 2, 7]},
        [1, 2],
    ]
    cats = [{"id": 1, "name": "cat"}, {"id": 2, "name": "kp", "keypoints": ["nose", "eye"]}]
    log = Log()
    recs, labels = L._load_coco(str(coco(tmp_path, images, anns, cats)), str(tmp_path / "imgs"), log)
    assert [r["id"] for r in recs] == ["1", "1", "3", "4"]
    a, text_id, sized, px = recs
    assert [t["label"] for t in a["tags"]] == ["a", "b", "cat"]
    assert a["bboxes"] == [{"label": "cat", "xtl": 10.0, "ytl": 20.0, "xbr": 40.0, "ybr": 60.0}]
    assert [p["points"] for p in a["polygons"]] == [[(0.0, 0.0), (1.0, 0.0), (1.0, 1.0)]]
    assert [(k["label"], k["x"]) for k in a["keypoints"]] == [("nose", 1.0), ("eye", 3.0), ("kp", 5.0)]
    assert text_id["bboxes"][0]["xbr"] == 2.0
    assert (sized["width"], sized["height"]) == (33, 22)
    assert (px["width"], px["height"]) == (0, 0)
    assert labels == ["a", "b", "cat", "eye", "kp", "nose"]
    assert log == [
        "  ! skipped 1 RLE segmentations (bbox used instead when present)",
        "  ! skipped 3 annotations with non-numeric values",
        "  ! skipped 1 annotations with unknown image_id",
        "  ! skipped 2 annotations with unusable geometry",
        "  ! skipped 1 annotations without category_id",
        "  ! skipped 1 image entries with duplicate id (first kept)",
        "  ! skipped 1 image entries with non-integer width/height",
        "  ! skipped 1 image entries without file_name",
        "  ! skipped 1 image tags that are neither text nor object",
        "  ! skipped 1 iscrowd (RLE) annotations",
    ]


def test_coco_entry_without_id_and_folder_choice(tmp_path):
    coco(tmp_path, [{"file_name": "a.jpg"}, {"file_name": "b.jpg"}], [{"category_id": 1}], name="b.json")
    coco(tmp_path, [{"id": 5, "file_name": "z.jpg"}], [], name="c.json")
    write(tmp_path / "a.json", '{"shapes": []}')
    (tmp_path / "empty").mkdir()
    log = Log()
    recs, labels = L.load_dataset(tmp_path, fmt="coco", log_fn=log)
    assert [r["id"] for r in recs] == ["0"] and labels == ["cat"]
    assert log == ["  ! skipped 1 image entries with duplicate id (first kept)"]
    with pytest.raises(ValueError, match="^COCO: no COCO .json found in "):
        L._load_coco(str(tmp_path / "empty"), None, Log())


def test_coco_and_labelme_files_with_a_byte_order_mark_are_read(tmp_path):
    bom = b"\xef\xbb\xbf"
    coco = write(tmp_path / "c.json", bom + b'{"images": [{"id": 1, "file_name": "a.jpg", "width": 4, "height": 4}], '
                                            b'"annotations": [{"image_id": 1, "category_id": 1, "bbox": [0, 0, 2, 2]}], '
                                            b'"categories": [{"id": 1, "name": "cat"}]}')
    images, labels = L.load_dataset(str(coco), log_fn=Log())
    assert labels == ["cat"] and images[0]["bboxes"][0]["xbr"] == 2.0
    lm = write(tmp_path / "lm" / "a.json", bom + b'{"imagePath": "a.jpg", "imageWidth": 4, "imageHeight": 4, '
                                                 b'"shapes": [{"label": "dog", "shape_type": "point", "points": [[1, 2]]}]}')
    images, labels = L.load_dataset(str(lm.parent), log_fn=Log())
    assert labels == ["dog"] and len(images[0]["keypoints"]) == 1


def test_yaml_faults_are_one_line_naming_the_file_and_place(tmp_path):
    cases = [
        (b"names: [a]\ntrain:\timages\n", "found character '\\t' that cannot start any token (line 2, column 7)"),
        (b"names: !!python/object/apply:os.system [ls]\n",
         "could not determine a constructor for the tag 'tag:yaml.org,2002:python/object/apply:os.system' "
         "(line 1, column 8)"),
        (b"names: [a]\nval: x\x00\n", "unacceptable character #x0000: special characters are not allowed "
                                      "(line 2, column 7)"),
    ]
    for content, fault in cases:
        p = write(tmp_path / "data.yaml", content)
        with pytest.raises(ValueError) as e:
            L.load_dataset(str(p), log_fn=Log())
        assert str(e.value) == f"YOLO dataset: {p} is not valid YAML: {fault}"


def test_coco_json_errors_propagate(tmp_path):
    with pytest.raises(json.JSONDecodeError):
        L._load_coco(str(write(tmp_path / "x.json", '{"images": [}')), None, Log())
    with pytest.raises(UnicodeDecodeError):
        L._load_coco(str(write(tmp_path / "y.json", b'{"images": ["\xff"]}')), None, Log())
    # NaN words are read as the interpreter's json reads them, and refused as coordinates.
    p = write(tmp_path / "z.json", '{"images": [{"id": 1, "file_name": "a"}], "annotations": '
                                   '[{"image_id": 1, "category_id": 1, "bbox": [NaN, 0, 1, 1]}]}')
    log = Log()
    recs, _ = L._load_coco(str(p), None, log)
    assert recs[0]["bboxes"] == [] and log == ["  ! skipped 1 annotations with non-numeric values"]


# ---- Pascal VOC ---------------------------------------------------------------------------

def test_voc_reader(tmp_path):
    ann = tmp_path / "ds" / "Annotations"
    write(ann / "a.xml", "<annotation><broken")
    write(ann / "b.xml", VOC.format(name=" b.jpg ", w="500.7", h="375", objects=(
        VOC_OBJ.format(label="Dog") + "<object><name> </name><bndbox/></object>"
        "<object><name>x</name></object>"
        "<object><name>e</name><bndbox><xmin></xmin></bndbox></object>"
        "<object><name>n</name><bndbox><xmin>nan</xmin></bndbox></object>"
        "<object><name>m</name><bndbox><xmin>5</xmin><ymin>6</ymin><xmax>7</xmax></bndbox></object>")))
    write(ann / "c.xml", CVAT)
    write(ann / "scan17.xml", "<annotation><size><width>500px</width><height>9</height></size></annotation>")
    write(tmp_path / "ds" / "ignored.xml", VOC.format(name="i.jpg", w=1, h=1, objects=""))
    make_image(tmp_path / "imgs" / "scan17.jpg", (64, 48))
    log = Log()
    recs, labels = L.load_dataset(tmp_path / "ds", img_dir=str(tmp_path / "imgs"), log_fn=log)
    assert [(r["id"], r["name"], r["width"], r["height"]) for r in recs] == [
        ("1", "b.jpg", 500, 375), ("3", "scan17.jpg", 64, 48)]
    assert recs[0]["bboxes"] == [{"label": "Dog", "xtl": 1.0, "ytl": 2.0, "xbr": 3.0, "ybr": 4.0},
                                 {"label": "m", "xtl": 5.0, "ytl": 6.0, "xbr": 7.0, "ybr": 0.0}]
    assert labels == ["Dog", "m"]
    assert log == ["  ! skipped 1 non-VOC XML files", "  ! skipped 2 objects with non-numeric bndbox",
                   "  ! skipped 2 objects without name/bndbox", "  ! skipped 1 unparseable XML files"]
    (tmp_path / "empty" / "Annotations").mkdir(parents=True)
    write(tmp_path / "empty" / "v.xml", VOC.format(name="v.jpg", w=1, h=1, objects=""))
    with pytest.raises(ValueError, match="^Pascal VOC: no .xml files found under "):
        L._load_voc(str(tmp_path / "empty"), None, Log())


def test_an_xml_whose_objects_are_no_voc_boxes_is_refused(tmp_path):
    # LabelMe's XML shares VOC's root tag and keeps polygons in its objects.
    polygon = "<object><name>{}</name><polygon><pt><x>1</x><y>1</y></pt><pt><x>3</x><y>1</y></pt></polygon></object>"
    p = write(tmp_path / "labelme.xml", VOC.format(name="a.jpg", w=4, h=4,
                                                   objects=polygon.format("a") + polygon.format("b")))
    assert L.detect_format(str(p)) == "voc"
    with pytest.raises(ValueError) as e:
        L.load_dataset(str(p), log_fn=Log())
    assert str(e.value) == (f"{p} is not Pascal VOC XML: none of its 2 objects has a name and a bndbox (a LabelMe XML "
                            "file, say, keeps polygons instead)")
    # One real box among them reads as VOC, with the others reported as skipped.
    write(p, VOC.format(name="a.jpg", w=4, h=4, objects=polygon.format("a") + VOC_OBJ.format(label="dog")))
    log = Log()
    assert L.load_dataset(str(p), log_fn=log)[1] == ["dog"] and log == ["  ! skipped 1 objects without name/bndbox"]


# ---- LabelMe ------------------------------------------------------------------------------

def lm(path, **kw):
    data = {"shapes": [], **kw}
    return write(path, json.dumps(data))


def test_labelme_reader(tmp_path):
    d = tmp_path / "lm"
    write(d / "0.json", "{not json")
    lm(d / "1.json", imagePath="../images/a.jpg", imageWidth=10, imageHeight=20,
       flags={"day": True, "night": False, "one": 1, "txt": "x", "none": None},
       shapes=[
           {"label": "r", "shape_type": "rectangle", "points": [[5, 6], [1, 2]]},
           {"label": "p", "points": [[0, 0], [1, 0], [1, 1]]},
           {"label": "p2", "points": [[0, 0], [1, 0]]},
           {"label": "l", "shape_type": "line", "points": [[0, 0]]},
           {"label": "ls", "shape_type": "linestrip", "points": [[0, 0], [2, 2], {"x": 1}]},
           {"label": "k", "shape_type": "point", "points": [[1, 1], [2, 2], [3, 3]]},
           {"label": "c", "shape_type": "circle", "points": [[1, 1], [2, 2]]},
           {"label": "R", "shape_type": "Rectangle", "points": [[1, 1], [2, 2]]},
           {"label": 0, "points": [[1, 1]]},
           {"label": 3, "shape_type": "point", "points": [[1, "2"]]},
           {"label": "bad", "shape_type": "point", "points": [[1, None]]},
           {"label": "nan", "shape_type": "point", "points": [["nan", 1]]},
           "not a shape",
       ])
    lm(d / "2.json", imagePath="..\\images\\b.jpg", flags=[1])
    lm(d / "scan_07.json", imageWidth="640px")
    write(d / "3.JSON", "{}")
    write(d / ".hidden.json", "{}")
    write(d / "4.json", "[1]")
    make_image(tmp_path / "imgs" / "scan_07.jpg", (30, 40))
    log = Log()
    recs, labels = L.load_dataset(d, img_dir=str(tmp_path / "imgs"), log_fn=log)
    assert [(r["id"], r["name"], r["width"], r["height"]) for r in recs] == [
        ("1", "a.jpg", 10, 20), ("2", "..\\images\\b.jpg", 0, 0), ("4", "scan_07.jpg", 30, 40)]
    r = recs[0]
    assert [t["label"] for t in r["tags"]] == ["day", "one", "txt"]
    assert r["bboxes"] == [{"label": "r", "xtl": 1.0, "ytl": 2.0, "xbr": 5.0, "ybr": 6.0}]
    assert [p["label"] for p in r["polygons"]] == ["p"]
    assert r["polylines"] == [{"label": "ls", "points": [(0.0, 0.0), (2.0, 2.0)]}]
    assert [(k["label"], k["x"], k["y"]) for k in r["keypoints"]] == [
        ("k", 1.0, 1.0), ("k", 2.0, 2.0), ("k", 3.0, 3.0), ("3", 1.0, 2.0)]
    assert labels == ["3", "day", "k", "ls", "one", "p", "r", "txt"]
    assert log == [
        "  ! skipped 1 'Rectangle' shapes (unsupported)",
        "  ! skipped 1 'circle' shapes (unsupported)",
        "  ! skipped 1 'line' shapes (unsupported)",
        "  ! skipped 1 'polygon' shapes (unsupported)",
        "  ! skipped 1 files with non-integer imageWidth/imageHeight",
        "  ! skipped 1 files with non-object flags",
        "  ! skipped 1 non-LabelMe JSON files",
        "  ! skipped 2 shapes with non-numeric points",
        "  ! skipped 2 shapes without label/points",
        "  ! skipped 1 unparseable JSON files",
    ]
    with pytest.raises(ValueError, match="^LabelMe: no .json files found under "):
        L._load_labelme(str(tmp_path / "nothing"), None, Log())


# ---- YOLO ---------------------------------------------------------------------------------

def yolo_ds(root, labels, names="names: [a, b, c]\n", size=(100, 50), extra_yaml=""):
    root = Path(root)
    write(root / "data.yaml", names + extra_yaml)
    for rel, text in labels.items():
        make_image(root / "images" / rel, size)
        if text is not None:
            write(root / "labels" / (os.path.splitext(rel)[0] + ".txt"), text)
    return root


def test_yolo_lines_and_tolerance(tmp_path):
    root = yolo_ds(tmp_path / "ds", {"train/a.jpg": "\n".join([
        "0 0.5 0.5 0.2 0.2",
        "1 1.005 0.5 0.2 0.2",
        "1 1.02 0.5 0.2 0.2",
        "2 -0.01 1.01 0.1 0.1",
        "1.9 0.1 0.1 0.2 0.1 0.2 0.2",
        "1e0 0.1 0.1 0.2",
        "0 0.1 0.1 0.2 0.1 0.2",
        "0 0.1 0.1 0.2 0.1 0.2 0.2 0.3",
        "7 0.1 0.1 0.2 0.1 0.2 0.2 0.3",
        "x 0.1 0.1 0.1 0.1",
        "nan 0.1 0.1 0.1 0.1",
        "inf 0.1 0.1 0.1 0.1",
        "0 nan 0.5 0.2 0.2",
        "   ",
    ])})
    log = Log()
    recs, labels = L.load_dataset(root, img_dir=str(root / "images"), log_fn=log)
    (r,) = recs
    assert (r["id"], r["name"], r["width"], r["height"]) == ("0", "train/a.jpg", 100, 50)
    boxes = [(b["label"], b["xtl"], b["ytl"], b["xbr"], b["ybr"]) for b in r["bboxes"]]
    assert boxes[0] == ("a", 40.0, 20.0, 60.0, 30.0)
    assert boxes[1][0] == "b" and boxes[1][1] == pytest.approx(90.0)  # 1.005 clipped to 1.0
    assert boxes[2][0] == "c" and boxes[2][2] == pytest.approx(47.5)  # -0.01 and 1.01 pass
    assert [p["label"] for p in r["polygons"]] == ["b"]
    assert r["polygons"][0]["points"] == [(10.0, 5.0), (20.0, 5.0), (20.0, 10.0)]
    assert labels == ["a", "b", "c"]
    assert log == [
        "  ! skipped 1 label lines with out-of-range (non-normalized?) coordinates",
        "  ! skipped 1 label lines with unknown class id",
        "  ! skipped 3 label lines with unsupported layout (YOLO pose?)",
        "  ! skipped 4 unparseable label lines",
    ]


def test_yolo_pose_and_name_mapping(tmp_path):
    root = yolo_ds(tmp_path / "p", {"a.jpg": "0 0.5 0.5 0.2 0.2\n0 0.1 0.1 0.2 0.1 0.2 0.2\n1 0.5 0.5 0.1 0.1\n"
                                             "2 0.5 0.5 0.1 0.1"},
                   names="names: {0: zero, 2: two}\n", extra_yaml="kpt_shape: [17, 3]\n")
    log = Log()
    recs, labels = L.load_dataset(root, log_fn=log)
    assert [b["label"] for b in recs[0]["bboxes"]] == ["zero", "two"]
    assert recs[0]["name"] == str(root / "images" / "a.jpg")
    assert log == ["  ! skipped 1 label lines with unknown class id",
                   "  ! skipped 1 label lines with unsupported layout (YOLO pose)"]
    write(root / "data.yaml", "names: {zero: a}\n")
    with pytest.raises(ValueError, match="^YOLO dataset: non-integer class id in 'names' of "):
        L.load_dataset(root, log_fn=Log())


def test_yolo_label_lookup(tmp_path):
    # Deepest "images" component wins; a shallower one is never replaced.
    img = make_image(tmp_path / "images" / "ds" / "images" / "x.jpg")
    write(tmp_path / "images" / "ds" / "labels" / "x.txt", "")
    write(tmp_path / "labels" / "ds" / "images" / "x.txt", "")
    assert L._yolo_label_path(str(img), [], allow_flat=True) == str(tmp_path / "images/ds/labels/x.txt")
    # No flat fallback when two found images share a stem.
    root = tmp_path / "flat"
    make_image(root / "images" / "a.jpg")
    make_image(root / "images" / "sub" / "a.png")
    make_image(root / "images" / "b.jpg")
    write(root / "classes.txt", "cat\n\ndog\n")
    for stem in ("a", "b"):
        write(root / "elsewhere" / "labels" / f"{stem}.txt", "2 0.5 0.5 0.1 0.1")
    write(root / "data.yaml", "path: elsewhere\n")
    log = Log()
    recs, labels = L.load_dataset(root, log_fn=log)
    by_name = {os.path.basename(r["name"]): r for r in recs}
    assert by_name["b.jpg"]["bboxes"][0]["label"] == "dog"
    assert by_name["a.jpg"]["bboxes"] == [] and by_name["a.png"]["bboxes"] == []
    assert log == ["  ! skipped 2 images without a label file"]
    assert [r["id"] for r in recs] == ["0", "1", "2"]


def test_yolo_sources_and_errors(tmp_path):
    root = tmp_path / "s"
    make_image(root / "imgs" / "a.jpg")
    write(root / "imgs" / "b.jpg", b"not an image")
    make_image(root / "imgs" / "c.jpg")
    write(root / "list.txt", "imgs/a.jpg\nimgs/missing.jpg\n\n")
    write(root / "data.yaml", "names: [x]\ntrain: imgs\nval: [imgs, list.txt, imgs/a.jpg, L.TXT]\n")
    write(root / "L.TXT", "imgs/a.jpg")
    log = Log()
    recs, _ = L.load_dataset(root / "data.yaml", log_fn=log)
    assert [r["id"] for r in recs] == ["0", "2"]
    assert log == ["  ! YOLO split path not found, skipped: " + str(root / "imgs" / "a.jpg"),
                   "  ! YOLO split path not found, skipped: " + str(root / "L.TXT"),
                   # The dataset's own split is pooled, and said so once.
                   f"  NOTE: the dataset's own split (train, val in {root / 'data.yaml'}) is not kept: its "
                   "images form one pool, from which the run draws its own validation images (VAL_RATIO of "
                   "them, chosen by image name)",
                   "  ! skipped 2 images without a label file",
                   "  ! skipped 2 unreadable images"]
    empty = tmp_path / "e"
    empty.mkdir()
    with pytest.raises(ValueError, match="^YOLO dataset: no class names found — need 'names'"):
        L._load_yolo(str(empty), None, Log())
    write(empty / "classes.txt", "x\n")
    with pytest.raises(ValueError) as e:
        L._load_yolo(str(empty), None, Log())
    assert str(e.value) == f"YOLO dataset: no images found under ['{empty}']"
    with pytest.raises(ValueError, match="^YOLO dataset path not found: "):
        L._load_yolo(str(write(tmp_path / "x.txt", "")), None, Log())


def test_yolo_sample_dataset(tmp_path):
    # The sample comes without its image; a copy of the layout with a made image loads.
    import shutil
    root = tmp_path / "yolo_seg"
    shutil.copytree(sample("yolo_seg"), root)
    make_image(root / "images" / "train" / "1.jpg", (200, 100))
    recs, labels = L.load_dataset(root, log_fn=Log())
    assert labels == ["label_2", "label_4"]
    p0 = recs[0]["polygons"][0]["points"]
    assert p0[0] == pytest.approx((20.0, 10.0)) and len(recs[0]["polygons"][1]["points"]) == 5


# ---- image sizes from headers -------------------------------------------------------------

@pytest.mark.parametrize("fmt,ext", [("JPEG", ".jpg"), ("PNG", ".png"), ("BMP", ".bmp"), ("GIF", ".gif"),
                                     ("WEBP", ".webp"), ("TIFF", ".tif"), ("PPM", ".ppm")])
def test_image_sizes_match_pillow(tmp_path, fmt, ext):
    p = make_image(tmp_path / ("img" + ext), (37, 21), fmt=fmt)
    write(tmp_path / "a.xml", "<annotation><filename>img" + ext + "</filename></annotation>")
    recs, _ = L._load_voc(str(tmp_path / "a.xml"), str(tmp_path), Log())
    assert (recs[0]["width"], recs[0]["height"]) == Image.open(p).size


def test_coco_annotation_on_python_objects():
    from collections import defaultdict
    rec = L._empty_image(1, "a.jpg", 10, 10)
    images_by_id = {1: rec}
    cats = {1: {"id": 1, "name": "cat"}}
    skipped = defaultdict(int)
    L._coco_annotation({"image_id": 1.0, "category_id": 1, "bbox": [1, 2, 3, 4]}, images_by_id, cats, skipped)
    L._coco_annotation({"image_id": 2, "category_id": 1}, images_by_id, cats, skipped)
    L._coco_annotation({"image_id": 1, "category_id": 7}, images_by_id, cats, skipped)
    assert rec["bboxes"] == [{"label": "cat", "xtl": 1.0, "ytl": 2.0, "xbr": 4.0, "ybr": 6.0}]
    assert rec["tags"] == [{"label": "7"}]
    with pytest.raises(ValueError):
        L._coco_annotation({"image_id": 1, "category_id": 1,
                            "segmentation": [[0, 0, 1, 0, 1, 1], [0, "x"]]}, images_by_id, cats, skipped)
    assert len(rec["polygons"]) == 1  # what came before the bad value stays
    assert dict(skipped) == {"annotations with unknown image_id": 1}


# ---- numbers read as the interpreter reads them -------------------------------------------

_NUMBERS = ["0", "7", "42", "-3", "+5", "1_000", "1__0", "_1", "1_", "0x10", "½", "1.5", "-2.25e3", "1e5",
            ".5", "5.", "1_0.2_5", "1e1_0", "inf", "-Infinity", "nan", "", "1 2", "٣", "١٢٣", "٣.٥", "١_٠",
            "１２", "１_０", "-۴۲", "𝟗", "१२", "٣e٢", "0٣", "1,5", "1e", "--1", "٣x", "١٢٣٤٥٦٧٨٩٠"]
_WRAPS = [("", ""), (" ", " "), ("\u00a0", ""), ("", "\u2003"), ("\u3000", "\u3000"), ("\t", "\r\n"),
          ("\x85", "\x85"), ("\x1c", ""), ("", "\x1f"), ("\u200b", ""), ("\u180e", ""), ("\u2028", "\u202f")]
NUMBER_TEXTS = [a + n + b for n in _NUMBERS for a, b in _WRAPS]


def py_number(kind, text):
    try:
        return kind(text)
    except ValueError:
        return None


def test_coco_numbers_read_as_int_and_float_read_them(tmp_path):
    images = [{"id": i, "file_name": f"{i}.jpg", "width": t, "height": 1} for i, t in enumerate(NUMBER_TEXTS)]
    annotations = [{"id": i, "image_id": 0, "category_id": 1, "bbox": [t, 0, 1, 1]} for i, t in enumerate(NUMBER_TEXTS)]
    log = Log()
    recs, _ = L.load_dataset(coco(tmp_path, images, annotations), fmt="coco", log_fn=log)
    widths = [py_number(int, t) for t in NUMBER_TEXTS]
    assert [r["width"] for r in recs] == [w if w is not None else 0 for w in widths]
    xs = [py_number(float, t) for t in NUMBER_TEXTS]
    kept = [x for x in xs if x is not None and math.isfinite(x)]
    assert [b["xtl"] for b in recs[0]["bboxes"]] == kept
    bad_sizes = sum(w is None for w, t in zip(widths, NUMBER_TEXTS) if t)
    assert log == [f"  ! skipped {len(xs) - len(kept)} annotations with non-numeric values",
                   f"  ! skipped {bad_sizes} image entries with non-integer width/height"]


def py_points(text):
    """The points attribute the way the interpreter's str and float methods read it."""
    out = []
    for piece in text.strip().split(";"):
        parts = piece.strip().split(",")
        if not piece.strip() or len(parts) != 2:
            continue
        x, y = py_number(float, parts[0]), py_number(float, parts[1])
        if x is not None and y is not None and math.isfinite(x) and math.isfinite(y):
            out.append((x, y))
    return out


def test_cvat_points_and_sizes_read_as_int_and_float_read_them(tmp_path):
    # XML holds no C0 controls and folds tabs and line breaks in attributes: those texts are
    # covered by the COCO table.
    texts = [t for t in NUMBER_TEXTS if all(c >= " " for c in t)]
    esc = lambda t: t.replace("&", "&amp;").replace("<", "&lt;").replace('"', "&quot;")  # noqa: E731
    points = "".join(f'<points label="p" points="{esc(t)},1;{esc(t)} , {esc(t)} ; ;"/>' for t in texts)
    sized = "".join(f'<image id="{i}" name="s{i}.jpg" width="{esc(t)}" height="1"/>' for i, t in enumerate(texts))
    path = write(tmp_path / "n.xml", f'<annotations><image id="x" name="a.jpg">{points}</image>{sized}</annotations>')
    images, _ = L.load_dataset(path, fmt="cvat", log_fn=Log())
    expected = [p for t in texts for p in py_points(f"{t},1;{t} , {t} ; ;")]
    assert [(k["x"], k["y"]) for k in images[0]["keypoints"]] == expected
    widths = [py_number(int, t) for t in texts]
    assert [im["width"] for im in images[1:]] == [w if w is not None else 0 for w in widths]


def test_yolo_fields_split_on_unicode_white_space(tmp_path):
    root = tmp_path / "ds"
    make_image(root / "images" / "train" / "a.jpg", (100, 50))
    write(root / "labels" / "train" / "a.txt", "٠\u30000.5\u00a00.5 0.2\u20030.2\n0 ０.５ 0.5 0.2 0.2_0\n")
    write(root / "data.yaml", "names: [cat]\n")
    recs, _ = L.load_dataset(root, fmt="yolo", log_fn=Log())
    boxes = [(b["xtl"], b["ytl"], b["xbr"], b["ybr"]) for b in recs[0]["bboxes"]]
    assert boxes == [pytest.approx((40.0, 20.0, 60.0, 30.0))] * 2


# ---- hostile and broken dataset files: a clear error naming the file, or a counted skip --------

BOMB = "a: &a [x, x, x, x, x, x, x, x, x, x]\n" + "".join(
    f"{chr(98 + k)}: &{chr(98 + k)} [{', '.join(['*' + chr(97 + k)] * 10)}]\n" for k in range(8)) + "names: *i\n"


@pytest.mark.parametrize("content, message", [
    ("- names\n- train\n", "holds a list, not a mapping"),
    ("just text\n", "holds a str, not a mapping"),
    ("[" * 3000 + "]" * 3000 + "\n", "is nested too deeply to read"),
    (BOMB, "expands to more than 100000 values through its aliases"),
], ids=["list", "scalar", "deep", "alias-bomb"])
def test_a_yolo_description_that_cannot_be_one(tmp_path, content, message):
    path = write(tmp_path / "ds" / "data.yaml", content)
    with pytest.raises(ValueError) as e:
        L.load_dataset(path, fmt="yolo")
    assert str(e.value) == f"YOLO dataset: {path} {message}" or str(e.value).startswith(f"YOLO dataset: {path} {message}")


def test_a_yolo_description_far_too_large(tmp_path):
    path = write(tmp_path / "ds" / "data.yaml", "names: [x]\n" + "# padding\n" * 120_000)
    with pytest.raises(ValueError, match="is larger than 1 MiB"):
        L.load_dataset(path, fmt="yolo")


def test_a_label_file_that_is_not_text_names_itself(tmp_path):
    root = yolo_ds(tmp_path / "ds", {"train/a.jpg": "0 0.5 0.5 0.2 0.2"})
    label = next((root / "labels").rglob("a.txt"))
    label.write_bytes(b"0 0.5 \xff\xfe 0.2 0.2\n")
    with pytest.raises(UnicodeDecodeError) as e:
        L.load_dataset(root, img_dir=str(root / "images"))
    assert str(label) in str(e.value)


@pytest.mark.parametrize("reader", ["coco", "detect"])
def test_json_nested_past_the_limit_names_the_file(tmp_path, reader):
    path = write(tmp_path / "c.json", '{"images": [], "annotations": [], "x": ' + "[" * 100_000 + "]" * 100_000 + "}")
    with pytest.raises(ValueError) as e:
        L.load_dataset(path, fmt="coco" if reader == "coco" else None)
    assert str(path) in str(e.value) and "nested deeper than 512 levels" in str(e.value)


def test_labelme_file_nested_past_the_limit_is_a_counted_skip(tmp_path):
    d = tmp_path / "lm"
    make_image(d / "a.jpg")
    write(d / "a.json", json.dumps({"imagePath": "a.jpg", "imageWidth": 100, "imageHeight": 50,
                                    "shapes": [{"label": "p", "shape_type": "point", "points": [[1, 2]]}]}))
    write(d / "b.json", '{"shapes": ' + "[" * 50_000 + "]" * 50_000 + "}")
    log = Log()
    images, _ = L.load_dataset(d, fmt="labelme", log_fn=log)
    assert len(images) == 1 and any("1" in line and "unparseable" in line for line in log), log


def test_cvat_box_missing_a_corner_is_skipped_and_counted(tmp_path):
    path = write(tmp_path / "a.xml", """<annotations><image id="0" name="a.jpg" width="10" height="10">
        <box label="ok" xtl="1" ytl="2" xbr="3" ybr="4"/><box label="no_xbr" xtl="1" ytl="2" ybr="4"/>
        <box label="none"/></image></annotations>""")
    log = Log()
    images, _ = L.load_dataset(path, fmt="cvat", log_fn=log)
    assert [b["label"] for b in images[0]["bboxes"]] == ["ok"]
    assert log == ["  ! skipped 2 boxes with non-numeric coordinates"]
