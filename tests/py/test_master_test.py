"""The batch inference runner: a run over a small image folder with stub heads (exact file
layouts), the polygon-head choice, tag scoring, the YOLO runners' reading of detector results,
and one run of real tiny heads from a bundle behind the trust gate."""
import json
import os
import xml.etree.ElementTree as ET

import cv2
import numpy as np
import pytest
import torch

from fixtures import tiny_models as tm

import quorel_engine.config as cfg
import quorel_engine.master_test as mt

PATHS = ("BBOX_MODEL_PATH", "POLYGON_MODEL_PATH", "POLYGON_SEG_PATH", "KEYPOINT_SEG_PATH",
         "POLYLINE_SEG_PATH", "TAG_MODEL_PATH", "TAG_NAMES_PATH")


class StubYolo:
    def __init__(self, names):
        self.names = names


@pytest.fixture
def stub_run(tmp_path, monkeypatch):
    """Checkpoint files that exist, loaders and runners that return fixed records."""
    ckpt = tmp_path / "ckpt"
    ckpt.mkdir()
    for name in PATHS:
        p = ckpt / name
        p.write_text('["sunny"]' if name == "TAG_NAMES_PATH" else "x")
        monkeypatch.setattr(mt, name, str(p))
    monkeypatch.setattr(cfg, "use_polygon_seg", lambda: True)
    monkeypatch.setattr(mt, "load_yolo", lambda path: StubYolo({1: "person", 0: "car"}))
    monkeypatch.setattr(mt, "load_polygon_seg", lambda path, device: ("polyseg", ["field", "a,b"], 64))
    monkeypatch.setattr(mt, "load_keypoint_seg", lambda path, device: ("kpseg", ["eye"], 32))
    monkeypatch.setattr(mt, "load_polyline_seg", lambda path, device: ("plseg", ["road"], 48))
    monkeypatch.setattr(mt, "load_tag_model", lambda path, n, device: ("tag", None, None))
    calls = []

    def polygons(model, classes, size, path, h, w, device):
        calls.append(("polygon_seg", os.path.basename(path), classes, size, h, w))
        if path.endswith("b.png"):
            return [{"type": "polygon", "points": [(0, 0), (10, 0), (10, 10)], "score": 0.87654,
                     "label": 'a,b "x"', "_diag_area_pct": 30.0, "_diag_n_vertices": 3},
                    {"type": "polygon", "points": [(1, 1), (5, 1), (5, 5)], "score": 1,
                     "label": "field", "_diag_area_pct": 29.996, "_diag_n_vertices": 3},
                    {"type": "polygon", "points": [(2, 2), (4, 2), (4, 4)], "score": 0.5, "label": "field"}]
        return []

    def boxes(model, path, h, w, names, device, imgsz=None):
        calls.append(("bbox", os.path.basename(path), names, device))
        if path.endswith("fails.png"):
            raise ValueError("detector cannot decode this file")
        return [{"type": "bbox", "box": [10, 20.5, 30.125, 40], "score": 0.91236, "label": "R&D <1>\x01"}]

    monkeypatch.setattr(mt, "run_bbox", boxes)
    monkeypatch.setattr(mt, "run_polygon_seg", polygons)
    monkeypatch.setattr(mt, "run_keypoints_seg",
                        lambda *a: [{"type": "keypoint", "x": 5, "y": 7.5, "score": 0.7, "label": "eye"}])
    monkeypatch.setattr(mt, "run_polylines_seg", lambda *a: [])
    monkeypatch.setattr(mt, "run_tags", lambda model, path, names, device, thresholds=None, input_size=None:
                        [{"type": "tag", "label": "elsewhere", "score": 0.95}])

    images = tmp_path / "imgs [1]*"  # pattern characters in the folder name
    tm.write_images(images, names=("b.png", "a.jpg", "fails.png"))
    (images / "broken.jpg").write_bytes(b"not a jpeg")
    (images / "c.JPG").write_bytes(b"")
    (images / ".hidden.png").write_bytes(b"")
    out = tmp_path / "out"
    for name in ("IMAGES_DIR", "OUTPUT_DIR", "CLASS_COLOR_MAP"):
        monkeypatch.setattr(mt, name, getattr(mt, name))
    monkeypatch.delenv("QUOREL_BUNDLE", raising=False)
    return {"images": str(images), "out": str(out), "calls": calls}


def read(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8")


def test_stub_run_writes_every_file_in_its_layout(stub_run, capsys):
    out = stub_run["out"]
    with pytest.raises(SystemExit) as exit_info:
        mt.main(["--images", stub_run["images"], "--output", out])
    # The image the heads failed on is reported and left out; everything else is written.
    assert "1 image(s) could not be processed" in str(exit_info.value.code)
    stdout = capsys.readouterr().out
    lines = stdout.splitlines()
    # a.jpg, b.png, broken.jpg, c.JPG, fails.png and .hidden.png: the image set of predict
    assert "  Images : 6 found" in lines
    assert "  Skipping unreadable: broken.jpg" in lines
    assert "  Skipping fails.png: ValueError: detector cannot decode this file" in lines
    warn = lines.index('    ! huge polygon(s) in b.png: a,b "x"(30.0%)')
    assert lines[warn + 1] == "  b.png" + " " * 30 + " bbox:1 poly:3 kp:1 pl:0 tag:1"
    assert "  a.jpg" + " " * 30 + " bbox:1 poly:0 kp:1 pl:0 tag:1" in lines
    # Runners get the checkpoint's classes and sizes, YOLO names by id and the device's text.
    assert ("polygon_seg", "a.jpg", ["field", "a,b"], 64, 48, 64) in stub_run["calls"]
    assert ("bbox", "a.jpg", ["car", "person"], "cpu") in stub_run["calls"]

    assert read(os.path.join(out, "per_image_stats.csv")) == (
        "image,total,bbox,polygon,keypoint,polyline,tag\r\n"
        "a.jpg,3,1,0,1,0,1\r\n"
        "b.png,6,1,3,1,0,1\r\n")
    assert read(os.path.join(out, "polygon_diagnostic.csv")) == (
        "image,label,score,n_vertices,area_pct,suspicious\r\n"
        'b.png,"a,b ""x""",0.8765,3,30.00,1\r\n'
        "b.png,field,1.0000,3,30.00,0\r\n"
        "b.png,field,0.5000,0,0.00,0\r\n")
    report = read(os.path.join(out, "summary_report.txt")).split("\n")
    rule = "═" * 55
    assert report[:3] == [rule, "  quorel — Inference Summary", rule]
    assert report[4:8] == ["  Images dir   : " + stub_run["images"], "  Output dir   : " + out,
                           "  Device       : cpu", ""]
    assert report[8:15] == ["  Models used:", "    ✓  bbox", "    ✗  polygon", "    ✓  polygon_seg",
                            "    ✓  keypoint_seg", "    ✓  polyline_seg", "    ✓  tag"]
    assert report[16:20] == ["  Results:", "    Images processed : 2", "    Total detections : 9",
                             "    Avg per image    : 4.5"]
    assert report[22:28] == ["    bbox        : 2", "    polygon     : 3", "    keypoint    : 2",
                             "    polyline    : 0", "    tag         : 2", ""]
    assert report[28:33] == [
        "  Polygon diagnostic (per class):",
        "    class                 count  mean_area%  max_area%  mean_verts     n>30%",
        '    a,b "x"                   1       30.00      30.00         3.0         1',
        "    field                     2       15.00      30.00         1.5         0",
        ""]
    assert report[33].startswith("  Total time       : 0:00:")
    assert report[34].startswith("  Avg per image    : ") and report[34].endswith("s")
    assert report[36:] == ["  Output files:", "    Annotated images : " + out + "/annotated/",
                           "    CVAT XML         : " + out + "/predictions_cvat.xml",
                           "    COCO JSON        : " + out + "/predictions_coco.json",
                           "    Per-image stats  : " + out + "/per_image_stats.csv",
                           "    Polygon diag     : " + out + "/polygon_diagnostic.csv",
                           "    This report      : " + out + "/summary_report.txt", rule, ""]

    xml = read(os.path.join(out, "predictions_cvat.xml"))
    assert xml.startswith('<?xml version="1.0" ?>\n<annotations>\n') and xml.endswith("</annotations>\n")
    # Label text escaped; a control character XML cannot carry becomes U+FFFD.
    assert '<box label="R&amp;D &lt;1&gt;\ufffd" xtl="10.00" ytl="20.50" xbr="30.12" ybr="40.00" occluded="0">' in xml
    assert '<attribute name="score">0.9124</attribute>' in xml
    assert '<points label="eye" points="5.00,7.50" occluded="0">' in xml
    root = ET.fromstring(xml)
    assert [(i.get("id"), i.get("name"), i.get("width"), i.get("height")) for i in root.iter("image")] == [
        ("0", "a.jpg", "64", "48"), ("1", "b.png", "64", "48")]
    assert [n.text for n in root.iter("name")][:1] == ["quorel predictions"]

    raw = read(os.path.join(out, "predictions_coco.json"))
    assert not raw.endswith("\n")
    coco = json.loads(raw)
    assert [c["name"] for c in coco["categories"]] == ["car", "person", "field", "a,b", "eye", "road", "sunny"]
    anns = coco["annotations"]
    assert [a["id"] for a in anns] == list(range(1, 10))
    assert anns[0] == {"id": 1, "image_id": 1, "category_id": 1, "score": 0.9124, "shape_type": "bbox",
                       "iscrowd": 0, "bbox": [10, 20.5, 20.125, 19.5], "area": 20.125 * 19.5, "segmentation": []}
    # A label outside the class list (the tag "elsewhere") takes the first category.
    assert [a["category_id"] for a in anns if a["shape_type"] == "tag"] == [1, 1]

    annotated = sorted(os.listdir(os.path.join(out, "annotated")))
    assert annotated == ["a.jpg", "b.png"]
    assert cv2.imread(os.path.join(out, "annotated", "b.png")).shape == (48, 64, 3)
    assert mt.CLASS_COLOR_MAP["car"] == (0, 229, 160) and mt.get_color("nobody") == (200, 200, 200)


@pytest.mark.parametrize("use_seg, have, key, suffix", [
    (True, ("seg", "yolo"), "polygon_seg", " (seg)"),
    (True, ("yolo",), "polygon", " (YOLO)"),
    (False, ("seg", "yolo"), "polygon", " (YOLO)"),
    (False, ("seg",), "polygon_seg", " (seg; POLYGON_USE_SEG did not select seg, but no YOLO weights found)"),
    (True, (), None, None),
])
def test_polygon_head_choice(stub_run, monkeypatch, capsys, use_seg, have, key, suffix):
    monkeypatch.setattr(cfg, "use_polygon_seg", lambda: use_seg)
    if "seg" not in have:
        os.remove(mt.POLYGON_SEG_PATH)
    if "yolo" not in have:
        os.remove(mt.POLYGON_MODEL_PATH)
    for name in ("KEYPOINT_SEG_PATH", "POLYLINE_SEG_PATH", "TAG_MODEL_PATH"):
        os.remove(getattr(mt, name))
    with pytest.raises(SystemExit):
        mt.main(["--images", stub_run["images"], "--output", stub_run["out"]])
    lines = capsys.readouterr().out.splitlines()
    poly = [line for line in lines if "Polygon model" in line]
    report = read(os.path.join(stub_run["out"], "summary_report.txt"))
    if key is None:
        assert poly == ["  ✗ Polygon model   : not found — skipped"]
        return
    path = mt.POLYGON_SEG_PATH if key == "polygon_seg" else mt.POLYGON_MODEL_PATH
    assert poly == ["  ✓ Polygon model   : " + path + suffix]
    other = "polygon" if key == "polygon_seg" else "polygon_seg"
    assert "    ✓  " + key + "\n" in report and "    ✗  " + other + "\n" in report
    assert ("    classes        : ['field', 'a,b']" in lines) == (key == "polygon_seg")


def test_refusals_before_any_output(tmp_path, monkeypatch):
    monkeypatch.delenv("QUOREL_BUNDLE", raising=False)
    for name in ("IMAGES_DIR", "OUTPUT_DIR"):
        monkeypatch.setattr(mt, name, getattr(mt, name))
    images = tmp_path / "imgs"
    images.mkdir()
    cases = [
        (["--images", str(tmp_path / "missing")], "  ERROR: images folder not found: '"),
        (["--images", str(images), "--output", str(images)], "resolves to the images folder"),
        (["--images", str(images), "--output", str(tmp_path)], "resolves to the images folder"),
    ]
    (tmp_path / "annotated").symlink_to(images)  # the drawn copies would replace the inputs
    for argv, message in cases:
        with pytest.raises(SystemExit) as e:
            mt.main(argv)
        assert message in str(e.value.code)
    assert sorted(os.listdir(tmp_path)) == ["annotated", "imgs"]
    # No image, and no model at all: both exit non-zero.
    (images / "notes.txt").write_bytes(b"")
    (images / "sub").mkdir()
    tm.write_images(images / "sub", names=("deeper.png",))
    no_image = (f"  ERROR: no image in {images}: looked for .bmp, .jpeg, .jpg, .png, .tif, .tiff or "
                ".webp files (in any case), not in subfolders")
    with pytest.raises(SystemExit) as e:
        mt.main(["--images", str(images), "--output", str(tmp_path / "o1" / "deeper")])
    assert e.value.code == no_image
    # A run that did nothing leaves nothing: no output folder, and a bundle is not even unpacked.
    (tmp_path / "b.pt").write_bytes(b"")
    monkeypatch.setenv("QUOREL_BUNDLE", str(tmp_path / "b.pt"))
    with pytest.raises(SystemExit) as e:
        mt.main(["--images", str(images), "--output", str(tmp_path / "o1"), "--allow-unsigned"])
    assert e.value.code == no_image
    monkeypatch.delenv("QUOREL_BUNDLE")
    assert not os.path.exists(tmp_path / "o1")
    tm.write_images(images, names=("a.png",))
    for name in PATHS:
        monkeypatch.setattr(mt, name, str(tmp_path / "none" / name))
    with pytest.raises(SystemExit) as e:
        mt.main(["--images", str(images), "--output", str(tmp_path / "o2")])
    # The message names the settings to check, their values and where the runner looked.
    assert e.value.code == ("  ERROR: No models found. Check paths in USER SETTINGS: SAVE_DIR (a training run "
                            f"folder, now {cfg.SAVE_DIR!r}) or QUOREL_BUNDLE (a bundle, now not set); looked for the "
                            f"heads' checkpoints under {str(tmp_path / 'none')!r}.")
    assert not os.path.exists(tmp_path / "o2")
    # A bundle that is not there is named with the variable that named it.
    monkeypatch.setenv("QUOREL_BUNDLE", str(tmp_path / "some_bundle.pt"))
    with pytest.raises(FileNotFoundError) as e:
        mt.main(["--images", str(images), "--output", str(tmp_path / "o3"), "--allow-unsigned"])
    assert str(e.value) == f"QUOREL_BUNDLE {tmp_path / 'some_bundle.pt'}: no such file"
    # Nothing shows who made an unverified bundle: without a trust option it is not even unpacked.
    (tmp_path / "some_bundle.pt").write_bytes(b"")
    with pytest.raises(SystemExit) as e:
        mt.main(["--images", str(images), "--output", str(tmp_path / "o3")])
    assert e.value.code.startswith("refusing to load an unverified bundle named by QUOREL_BUNDLE")
    assert not os.path.exists(tmp_path / "o3")


@pytest.mark.parametrize("extra, flag", [(["--verify-key", "k.pub"], "--verify-key"),
                                         (["--require-signature"], "--require-signature"),
                                         (["--allow-unsigned"], "--allow-unsigned")])
def test_a_trust_option_without_a_bundle_is_refused(stub_run, extra, flag):
    # The heads come from the run folder: a key given for them could check nothing.
    with pytest.raises(SystemExit) as e:
        mt.main(["--images", stub_run["images"], "--output", stub_run["out"], *extra])
    assert e.value.code == (
        f"error: {flag} applies only to a bundle named by QUOREL_BUNDLE: the heads would come from the run folder "
        f"SAVE_DIR ({cfg.SAVE_DIR!r}), which carries no signature; set QUOREL_BUNDLE to the bundle to check, or "
        "leave the option out")
    assert stub_run["calls"] == [] and not os.path.exists(stub_run["out"])


@pytest.mark.parametrize("kind", ["device", "file", "named pipe", "below a file"])
def test_an_output_that_cannot_be_a_folder_is_refused_first(stub_run, tmp_path, kind):
    target = {"device": "/dev/null", "file": str(tmp_path / "file"), "named pipe": str(tmp_path / "fifo"),
              "below a file": str(tmp_path / "file" / "out")}[kind]
    (tmp_path / "file").write_text("x")
    os.mkfifo(tmp_path / "fifo")
    with pytest.raises(NotADirectoryError) as e:
        mt.main(["--images", stub_run["images"], "--output", target])
    why = f"cannot be made: {tmp_path / 'file'} is not a folder" if kind == "below a file" else "is not a folder"
    assert str(e.value) == f"--output {target} {why}"
    assert stub_run["calls"] == []


def test_the_runner_finds_the_images_predict_finds(stub_run, tmp_path):
    from quorel_infer import model as qm

    folder = tmp_path / "mixed"
    tm.write_images(folder, names=("d.JPG", "b.webp", "a.png", "c.tif"))
    tm.write_images(folder / "sub", names=("e.png",))
    (folder / "notes.txt").write_text("x")
    (folder / "f.png.bak").write_bytes(b"")
    predicted = [name for name, _, _ in qm._iter_sources(str(folder))]
    mt.main(["--images", str(folder), "--output", stub_run["out"]])
    ran = [call[1] for call in stub_run["calls"] if call[0] == "bbox"]
    assert ran == predicted == ["a.png", "b.webp", "c.tif", "d.JPG"]


# ---- tag scoring and the YOLO runners -------------------------------------------------------

class StubTagNet:
    def __init__(self, probs):
        self.logits = torch.logit(torch.tensor([probs], dtype=torch.float32))

    def __call__(self, x):
        assert tuple(x.shape) == (1, 3, cfg.INPUT_SIZE, cfg.INPUT_SIZE)
        return self.logits


@pytest.mark.parametrize("probs, thresholds, expected", [
    ([0.5, 0.5], [0.9, 0.1], [("rainy", 0.5)]),
    ([0.5, 0.5], [0.5, 0.4], [("rainy", 0.5)]),   # equal to its threshold: not reported
    ([0.7, 0.2], None, [("sunny", 0.7)]),         # TAG_THRESH for every tag
    ([0.7], None, [("sunny", 0.7)]),              # a single-tag head still yields a vector
])
def test_tag_scoring(tmp_path, probs, thresholds, expected):
    (path,) = tm.write_images(tmp_path, names=("t.png",))
    names = ["sunny", "rainy"][:len(probs)]
    got = mt.run_tags(StubTagNet(probs), path, names, torch.device("cpu"), thresholds=thresholds)
    assert [(d["type"], d["label"]) for d in got] == [("tag", n) for n, _ in expected]
    assert [d["score"] for d in got] == pytest.approx([p for _, p in expected], abs=1e-6)
    assert mt.run_tags(StubTagNet(probs), str(tmp_path / "missing.png"), names, "cpu") == []


def test_tag_input_is_pillow_bilinear(tmp_path):
    from PIL import Image
    import torchvision.transforms.functional as TF
    (path,) = tm.write_images(tmp_path, names=("t.png",))
    tensor, img, h, w = mt.preprocess(path, 40)
    rgb = Image.fromarray(cv2.cvtColor(cv2.imread(path), cv2.COLOR_BGR2RGB)).resize((40, 40), Image.BILINEAR)
    want = TF.normalize(TF.to_tensor(rgb), mean=cfg.PIXEL_MEAN, std=cfg.PIXEL_STD).unsqueeze(0)
    assert (h, w) == (48, 64) and img.shape == (48, 64, 3)
    assert torch.equal(tensor, want)
    assert mt.preprocess(str(tmp_path / "none.png"), 40) == (None, None, None, None)


class Tensorish:
    def __init__(self, values):
        self.values = values

    def cpu(self):
        return self

    def tolist(self):
        return self.values


class Boxes:
    def __init__(self, xyxy, conf, cls):
        self.xyxy, self.conf, self.cls = Tensorish(xyxy), Tensorish(conf), Tensorish(cls)
        self.n = len(conf)

    def __len__(self):
        return self.n


class Masks:
    def __init__(self, xy):
        self.xy = [np.asarray(p, dtype=np.float32) for p in xy]

    def __len__(self):
        return len(self.xy)


class Result:
    def __init__(self, boxes=None, masks=None, orig_shape=(100, 100)):
        self.boxes, self.masks, self.orig_shape = boxes, masks, orig_shape


class StubDetector:
    def __init__(self, results):
        self.results, self.kwargs = results, None

    def predict(self, **kwargs):
        self.kwargs = kwargs
        return self.results


def test_yolo_runners_read_detector_results(tmp_path):
    # The detector gets the pixels its own reader decodes, never a text path it would glob-expand.
    (x_jpg,) = tm.write_images(tmp_path / "im[x]*", names=("x.jpg",))
    det = StubDetector([Result(None), Result(Boxes([[1.5, 2, 3, 4], [0, 0, 1, 1]], [0.9, 0.4], [1.0, 2.0]))])
    got = mt.run_bbox(det, x_jpg, 10, 10, ["car", "person"], "cpu")
    assert got == [{"type": "bbox", "box": [1.5, 2, 3, 4], "score": 0.9, "label": "person"},
                   {"type": "bbox", "box": [0, 0, 1, 1], "score": 0.4, "label": "class_2"}]
    from ultralytics.utils.patches import imread
    source = det.kwargs.pop("source")
    assert np.array_equal(source, imread(x_jpg))
    assert det.kwargs == {"imgsz": cfg.INPUT_SIZE, "conf": mt.BBOX_SCORE_THRESH,
                          "iou": cfg.YOLO_NMS_THRESH, "device": "cpu", "verbose": False}

    triangle = [(0, 0), (10, 0), (0, 10)]
    seg = StubDetector([Result(None, None), Result(None, Masks([triangle, [(0, 0), (1, 1)]])),
                        Result(Boxes([[0, 0, 1, 1]], [0.8], [1.0]), Masks([triangle]), orig_shape=(50, 100))])
    got = mt.run_polygon(seg, x_jpg, 100, 200, ["blob", "dot"], "cpu")
    assert seg.kwargs["retina_masks"] is cfg.YOLO_RETINA_MASKS
    assert [(d["label"], d["score"], d["_diag_n_vertices"]) for d in got] == [("blob", 1.0, 3), ("dot", 0.8, 3)]
    assert list(got[0]) == ["type", "points", "score", "label", "_diag_area_pct", "_diag_n_vertices"]
    assert got[0]["points"] == [(0.0, 0.0), (20.0, 0.0), (0.0, 10.0)]     # scaled to the loop's size
    assert got[0]["_diag_area_pct"] == pytest.approx(0.5)
    assert got[1]["points"] == [(0.0, 0.0), (20.0, 0.0), (0.0, 20.0)]
    assert mt.run_polygon(seg, x_jpg, 0, 0, ["blob"], "cpu")[0]["_diag_area_pct"] == 0.0


def test_real_yolo_heads_in_a_folder_named_like_a_pattern(tmp_path):
    run = tmp_path / "run"
    paths = tm.build_run(run, ("bbox", "polygon_yolo"))
    (img,) = tm.write_images(tmp_path / "im[x]*?", names=("img.png",), size=(64, 64))
    boxes = mt.run_bbox(mt.load_yolo(paths["bbox"]), img, 64, 64, ["car", "person"], "cpu")
    assert boxes and {d["label"] for d in boxes} == {"car"}  # the tiny head's first class fires everywhere
    polygons = mt.run_polygon(mt.load_yolo(paths["polygon_yolo"]), img, 64, 64, ["blob"], "cpu")
    assert polygons and {d["label"] for d in polygons} == {"blob"}
    # A strip that the input size would scale to nothing is refused with what is wrong (the
    # loop then skips the image, naming it).
    _huge, thin = tm.write_unusable_images(tmp_path / "bad")
    with pytest.raises(ValueError, match=r"^an image of 1x5000 pixels is too thin for the YOLO heads \(input size "):
        mt.run_bbox(mt.load_yolo(paths["bbox"]), thin, 1, 5000, ["car", "person"], "cpu")


class SizeSpy:
    """A tag network that notes the input size it is given."""

    def __init__(self, net, seen):
        self.net, self.seen = net, seen

    def __call__(self, x):
        self.seen.append(("tag", x.shape[-1]))
        return self.net(x)


@pytest.fixture(scope="module")
def sized_heads(tmp_path_factory):
    """Heads trained at 64 pixels: a YOLO head (its training arguments say so), a tag head whose
    checkpoint says so, and one whose checkpoint does not."""
    root = tmp_path_factory.mktemp("sized")
    heads = {"bbox": tm.build_run(root, ("bbox",))["bbox"]}
    for size in (64, None):
        path = str(root / f"tag{size}" / "best.pt")
        tm._tag_checkpoint(path, tm.TAG_NAMES, input_size=size)
        heads[size] = path
    return heads


@pytest.mark.parametrize("explicit, tag_size, want", [
    pytest.param(None, 64, {"bbox": 64, "tag": 64}, id="trained-sizes"),
    pytest.param(96, 64, {"bbox": 96, "tag": 96}, id="set-by-the-user"),
    pytest.param(None, None, {"bbox": 64, "tag": 80}, id="checkpoint-does-not-say"),  # the configuration's
])
def test_heads_run_at_their_trained_size(sized_heads, few_torch_threads, tmp_path, monkeypatch, capsys, explicit,
                                         tag_size, want):
    monkeypatch.setattr(cfg, "INPUT_SIZE", 80)
    for name in PATHS:
        monkeypatch.setattr(mt, name, str(tmp_path / "none" / name))
    tag = sized_heads[tag_size]
    monkeypatch.setattr(mt, "BBOX_MODEL_PATH", sized_heads["bbox"])
    monkeypatch.setattr(mt, "TAG_MODEL_PATH", tag)
    monkeypatch.setattr(mt, "TAG_NAMES_PATH", os.path.join(os.path.dirname(tag), "tag_names.json"))
    monkeypatch.setattr(mt, "INPUT_SIZE", explicit)
    monkeypatch.setattr(mt, "CLASS_COLOR_MAP", {})
    monkeypatch.delenv("QUOREL_BUNDLE", raising=False)
    seen = []
    load_yolo, load_tag = mt.load_yolo, mt.load_tag_model

    def spied_yolo(path):
        model = load_yolo(path)
        predict = model.predict
        model.predict = lambda **kw: seen.append(("bbox", kw["imgsz"])) or predict(**kw)
        return model

    def spied_tag(path, n, device):
        net, thresholds, size = load_tag(path, n, device)
        return SizeSpy(net, seen), thresholds, size

    monkeypatch.setattr(mt, "load_yolo", spied_yolo)
    monkeypatch.setattr(mt, "load_tag_model", spied_tag)
    images = tmp_path / "imgs"
    tm.write_images(images, names=("a.png",), size=(48, 64))
    mt.main(["--images", str(images), "--output", str(tmp_path / "out")])
    assert dict(seen) == want and len(seen) == 2
    lines = capsys.readouterr().out.splitlines()
    sizes = [lines[i + 1] for i, line in enumerate(lines) if line.startswith(("  ✓ Bbox", "  ✓ Tag"))]
    assert sizes == [f"    input size     : {want['bbox']}", f"    input size     : {want['tag']}"]


def test_an_image_beyond_the_decoder_limit_is_skipped(stub_run, capsys):
    tm.write_unusable_images(stub_run["images"])
    with pytest.raises(SystemExit) as e:
        mt.main(["--images", stub_run["images"], "--output", stub_run["out"]])
    lines = capsys.readouterr().out.splitlines()
    assert "  Skipping unreadable: huge.png" in lines
    # The strip is skipped as predict skips it, with its reason, and does not fail the run.
    assert "  Skipping thin.png: an image of 1x5000 pixels, too thin for the bbox head (input size 640)" in lines
    assert not any(line.startswith("  thin.png ") for line in lines)
    assert e.value.code.startswith("  ERROR: 1 image(s) could not be processed")  # fails.png alone
    assert os.path.isfile(os.path.join(stub_run["out"], "summary_report.txt"))


# ---- real tiny heads from a bundle ----------------------------------------------------------

@pytest.fixture(scope="module")
def bundle(tmp_path_factory):
    root = tmp_path_factory.mktemp("mt_bundle")
    results = tm.build_run(root / "run", ("keypoint", "polyline", "tag"), tag_thresholds=[0.99, 0.01],
                           polyline_fires=False)
    return tm.bundle_run(root / "run", results)


def test_bundle_run_behind_the_trust_gate(bundle, tmp_path, run_py):
    images = tmp_path / "imgs"
    tm.write_images(images, names=("b.png", "a.jpg"))
    (images / "empty.jpg").write_bytes(b"")
    out = tmp_path / "out"
    # INPUT_SIZE in the environment is the user's size for the YOLO and tag heads.
    env = {"QUOREL_BUNDLE": "  " + bundle + " ", "INPUT_SIZE": "48", "DEVICE": "cpu", "SAVE_DIR": str(tmp_path / "sd")}
    args = ["-m", "quorel_engine.master_test", "--images", str(images), "--output", str(out)]

    # Heads an earlier bundle left in _model never join this run.
    stale = out / "_model" / "quorel_bb" / "train" / "weights"
    stale.mkdir(parents=True)
    (stale / "best.pt").write_bytes(b"not a model")
    # An unsigned bundle does not pass --require-signature; the refusal names the bundle and the flag.
    proc = run_py(*args, "--require-signature", env=env)
    assert proc.returncode == 1 and proc.stderr.splitlines()[-1] == (
        f"error: {bundle}: bundle is not signed (--require-signature)"), proc.stderr
    proc = run_py(*args, "--allow-unsigned", env=env)
    assert proc.returncode == 0, proc.stderr
    assert "! --allow-unsigned: loading with NO verification" in proc.stderr
    lines = proc.stdout.splitlines()
    assert "  Model bundle : " + bundle + " → " + str(out / "_model") in lines
    assert "  ✗ Bbox model      : not found — skipped" in lines
    tag_line = lines.index("  ✓ Tag model       : " + str(out / "_model" / "quorel_tag" / "best.pt") + " (2 tags)")
    assert lines[tag_line + 1] == "    input size     : 48"
    assert "  Skipping unreadable: empty.jpg" in lines
    assert not stale.exists() and sorted(os.listdir(out)) == [
        "_model", "annotated", "per_image_stats.csv", "polygon_diagnostic.csv", "predictions_coco.json",
        "predictions_cvat.xml", "summary_report.txt"]
    # Per-tag thresholds from the checkpoint: only "rainy" (0.05 > 0.01) is reported.
    stats = read(out / "per_image_stats.csv").splitlines()
    assert stats == ["image,total,bbox,polygon,keypoint,polyline,tag", "a.jpg,2,0,0,1,0,1", "b.png,2,0,0,1,0,1"]
    coco = json.loads(read(out / "predictions_coco.json"))
    assert [a["shape_type"] for a in coco["annotations"]] == ["keypoint", "tag"] * 2
    assert {a["category_id"] for a in coco["annotations"] if a["shape_type"] == "tag"} == {6}


def test_a_run_stopped_before_its_first_image_leaves_nothing(stub_run, monkeypatch, capsys):
    def stop(*a, **k):
        raise KeyboardInterrupt

    monkeypatch.setattr(mt, "run_tags", stop)
    assert mt.main(["--images", stub_run["images"], "--output", os.path.join(stub_run["out"], "deeper")]) == 130
    assert capsys.readouterr().err.splitlines()[-1] == "interrupted: 0 of 6 images done; no exports written"
    assert not os.path.exists(stub_run["out"])
