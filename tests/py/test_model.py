import gc
import glob
import json
import os
import pathlib
import re
import shutil
import tempfile
import threading
import xml.etree.ElementTree as ET

import cv2
import numpy as np
import pytest
import torch

from fixtures import tiny_models as tm  # sets the offline switches before Ultralytics loads

import quorel_infer
from quorel_infer import model as qm
from quorel_infer import signing

FIVE = ("bbox", "polygon", "keypoint", "polyline", "tag")
KEY_ORDERS = {
    "bbox": ["type", "box", "score", "label"],
    "polygon": ["type", "points", "score", "label", "_diag_area_pct", "_diag_n_vertices"],
    "keypoint": ["type", "x", "y", "score", "label"],
    "polyline": ["type", "points", "score", "label"],
    "tag": ["type", "label", "score"],
}
ALLOWED = ("poly_thresh, poly_epsilon, poly_min_area, kp_thresh, polyline_thresh, polyline_gap_bridge, "
           "tag_thresh, yolo_conf, yolo_iou")


def temp_dirs():
    return set(glob.glob(os.path.join(tempfile.gettempdir(), "quorel_model_*")))


pytestmark = pytest.mark.usefixtures("few_torch_threads")


@pytest.fixture(scope="session")
def five(tmp_path_factory):
    """A run folder with all five kinds of heads, its signed bundle and the signer's key."""
    root = tmp_path_factory.mktemp("five")
    run = root / "run"
    results = tm.build_run(run, FIVE)
    keys = signing.generate_keypair(str(root / "keys" / "signer"))
    bundle_path = tm.bundle_run(run, results, sign_key=keys[0])
    return {"run": str(run), "bundle": bundle_path, "private": keys[0], "public": keys[1]}


@pytest.fixture(scope="session")
def model(five):
    return quorel_infer.QuorelModel(five["bundle"], device="cpu", verify_key=five["public"])


@pytest.fixture(scope="session")
def images(tmp_path_factory):
    folder = tmp_path_factory.mktemp("images")
    tm.write_images(folder, names=("b.png", "a.jpg", "C.JPG"))
    (folder / "notes.txt").write_text("not an image")
    (folder / "broken.jpg").write_bytes(b"not a jpeg")
    (folder / "x.png").mkdir()
    return str(folder)


def img(seed=0, shape=(48, 64, 3)):
    return np.random.default_rng(seed).integers(0, 255, shape, dtype=np.uint8)


# ---- loading -----------------------------------------------------------------------------------

def test_bundle_and_folder_load_the_same_heads(five, model, tmp_path):
    assert model.tasks() == ["bbox", "keypoint_seg", "polygon_seg", "polyline_seg", "tag"]
    assert list(model.models) == ["bbox", "polygon_seg", "keypoint_seg", "polyline_seg", "tag"]
    assert model.class_names() == ["car", "person", "field", "pond", "eye", "nose", "road", "river",
                                   "sunny", "rainy"]
    assert list(model.color_map) == model.class_names()
    assert model.color_map["car"] == (0, 229, 160) and model.color_map["rainy"] == (54, 162, 235)
    net, classes, size = model.models["keypoint_seg"]
    assert classes == tm.KP_CLASSES and size == 64 and not net.training
    assert next(net.parameters()).device == torch.device("cpu")
    tag_net, names, tag_size, thresholds = model.models["tag"]
    assert (names, tag_size, thresholds) == (tm.TAG_NAMES, 64, None)
    assert os.path.basename(model.root).startswith("quorel_model_")
    assert model.device == torch.device("cpu") and model.verify_key == five["public"]
    unpacked = quorel_infer.bundle.unpack_bundle(five["bundle"], str(tmp_path / "unpacked"))
    folder = quorel_infer.QuorelModel(unpacked, device="cpu")
    assert folder.root == unpacked and not hasattr(folder, "_tmp_cleanup")
    assert folder.tasks() == model.tasks() and folder.class_names() == model.class_names()
    a, b = model.predict(img(1)), folder.predict(img(1))
    assert a.detections == b.detections


def test_temporary_folder_lives_as_long_as_the_model(five):
    m = quorel_infer.QuorelModel(five["bundle"], device="cpu", require_signature=True)
    root = m.root
    assert os.path.isfile(os.path.join(root, qm._TAG_NAMES_REL))
    del m
    gc.collect()
    assert not os.path.exists(root)


def test_knobs_and_defaults_are_stored_as_passed(five):
    m = quorel_infer.QuorelModel(five["run"], "", 0.1, 0.2, 0.3, 0.4, 0.05, 0.6, 320, 0.01, 50.5, 0.0)
    assert (m.poly_thresh, m.kp_thresh, m.polyline_thresh, m.tag_thresh, m.yolo_conf, m.yolo_iou,
            m.tag_input_size, m.poly_epsilon, m.poly_min_area, m.polyline_gap_bridge) == \
        (0.1, 0.2, 0.3, 0.4, 0.05, 0.6, 320, 0.01, 50.5, 0.0)
    expected = torch.device("cuda" if torch.cuda.is_available() else "cpu")
    assert m.device == expected and qm._resolve_device(None) == expected and qm._resolve_device(0) == expected
    assert qm._resolve_device("cpu") == torch.device("cpu")
    d = quorel_infer.QuorelModel(five["run"], device="cpu")
    assert (d.poly_thresh, d.yolo_conf, d.yolo_iou, d.tag_input_size, d.poly_epsilon, d.poly_min_area,
            d.polyline_gap_bridge, d.verify_key, d.require_signature) == \
        (0.5, 0.25, 0.45, 640, 0.002, 100, 16.0, None, False)


@pytest.mark.parametrize("kwargs", [{"verify_key": b""}, {"verify_key": "k.pub"}, {"require_signature": True}])
def test_folder_refuses_verification_before_reading(tmp_path, kwargs):
    # The folder holds a file that would fail to load if it were read.
    bad = tmp_path / qm._TAG_REL
    bad.parent.mkdir(parents=True)
    bad.write_bytes(b"garbage")
    (tmp_path / qm._TAG_NAMES_REL).write_text("[")
    with pytest.raises(RuntimeError) as e:
        quorel_infer.QuorelModel(str(tmp_path), device="cpu", **kwargs)
    assert str(e.value) == (f"verify_key/require_signature only apply to a bundle file; {tmp_path} is an "
                            "already-unpacked directory, which carries no signature.")


def test_missing_source(tmp_path):
    before = temp_dirs()
    with pytest.raises(FileNotFoundError, match="^model source not found: " + str(tmp_path / "nope") + "$"):
        quorel_infer.QuorelModel(str(tmp_path / "nope"), device="cpu")
    assert temp_dirs() == before


def test_failed_unpack_removes_its_folder_at_once(five, tmp_path, images):
    other = signing.generate_keypair(str(tmp_path / "other"))
    before = temp_dirs()
    with pytest.raises(RuntimeError, match="different key"):
        quorel_infer.QuorelModel(five["bundle"], device="cpu", verify_key=other[1])
    with pytest.raises(RuntimeError, match="is not a Quorel bundle"):
        quorel_infer.QuorelModel(_not_a_bundle(tmp_path), device="cpu")
    with pytest.raises(Exception):
        quorel_infer.QuorelModel(os.path.join(images, "a.jpg"), device="cpu")
    assert temp_dirs() == before


def _not_a_bundle(tmp_path):
    p = tmp_path / "plain.pt"
    torch.save({"format": "something-else"}, p)
    return str(p)


def test_layouts(tmp_path):
    # Only tag_names.json (or only the checkpoint) is no tag head; nothing at all is an error.
    only_names = tmp_path / "names"
    (only_names / "quorel_tag").mkdir(parents=True)
    (only_names / qm._TAG_NAMES_REL).write_text('["a"]')
    with pytest.raises(RuntimeError, match="^No quorel sub-models found under " + str(only_names) +
                       r"\. Expected a bundle produced by training \(quorel_model\.pt\) or its unpacked folder\.$"):
        quorel_infer.QuorelModel(str(only_names), device="cpu")
    # Both polygon forms: only the segmentation head loads.
    both = tmp_path / "both"
    tm.build_run(both, ("polygon", "polygon_yolo"))
    m = quorel_infer.QuorelModel(str(both), device="cpu")
    assert m.tasks() == ["polygon_seg"]
    # A bare state dict as tag checkpoint, and a checkpoint whose input size is 0.
    bare = tmp_path / "bare"
    tm._tag_checkpoint(str(bare / qm._TAG_REL), ["x", "y"], bare=True)
    m = quorel_infer.QuorelModel(str(bare), device="cpu", tag_input_size=96)
    assert m.models["tag"][1:] == (["x", "y"], 96, None)
    zero = tmp_path / "zero"
    tm._tag_checkpoint(str(zero / qm._TAG_REL), ["x", "y"], input_size=0, thresholds=[0.2, 0.9])
    m = quorel_infer.QuorelModel(str(zero), device="cpu")
    assert m.models["tag"][1:] == (["x", "y"], 640, [0.2, 0.9])
    # A broken checkpoint is raised, not skipped.
    broken = tmp_path / "broken"
    p = broken / qm._KEYPOINT_SEG_REL
    p.parent.mkdir(parents=True)
    torch.save({"config": {"classes": ["a"], "input_size": 64}}, p)
    with pytest.raises(RuntimeError, match=f"^refusing to load checkpoint {re.escape(repr(str(p)))}: it holds no "
                                           "'config' and 'state_dict', as a segmentation checkpoint does$"):
        quorel_infer.QuorelModel(str(broken), device="cpu")


def test_yolo_names(model, monkeypatch):
    yolo = model.models["bbox"]
    monkeypatch.setattr(yolo.model, "names", {1: "b", 0: "a"})
    assert model._yolo_names("bbox") == ["a", "b"]
    assert model.class_names()[:2] == ["a", "b"]
    # A class id beyond the names gets "class_<id>".
    monkeypatch.setattr(model, "_yolo_names", lambda key: [])
    boxes = [d for d in model.predict(img()).detections if d["type"] == "bbox"]
    assert boxes and {d["label"] for d in boxes} == {"class_0"}


# ---- prediction --------------------------------------------------------------------------------

def check_record(d, h, w):
    assert list(d) == KEY_ORDERS[d["type"]]
    assert isinstance(d["score"], float) and 0 <= d["score"] <= 1
    if d["type"] == "bbox":
        assert len(d["box"]) == 4 and all(isinstance(v, float) for v in d["box"])
    if d["type"] in ("polygon", "polyline"):
        assert all(isinstance(p, tuple) and len(p) == 2 and all(isinstance(v, float) for v in p) for p in d["points"])
    if d["type"] == "polygon":
        assert all(0 <= x <= w - 1 and 0 <= y <= h - 1 for x, y in d["points"])
        assert d["_diag_n_vertices"] == len(d["points"])
        area = cv2.contourArea(np.array(d["points"], np.float32))
        assert d["_diag_area_pct"] == pytest.approx(100 * area / (h * w))
    if d["type"] == "keypoint":
        assert isinstance(d["x"], float) and d["x"].is_integer() and d["y"].is_integer()


def test_predict_every_head_on_a_folder_a_list_and_an_array(model, images):
    res = model.predict(images)
    assert isinstance(res, quorel_infer.Results) and len(res) == 3
    names = list(res._preds_map())
    assert names == ["C.JPG", "a.jpg", "b.png"]  # code-point order; broken.jpg skipped silently
    meta = res._meta_map()
    assert meta["a.jpg"] == {"width": 64, "height": 48} and list(meta["a.jpg"]) == ["width", "height"]
    for dets in res:
        types = [d["type"] for d in dets]
        assert set(types) == set(FIVE)
        order = [FIVE.index(t) for t in types]
        assert order == sorted(order), "heads run in the order bbox, polygon, keypoint, polyline, tag"
        for d in dets:
            check_record(d, 48, 64)
    assert res[0] is res._items[0][2] and res[-1] is res._items[2][2]
    assert res._items[1][1] == os.path.join(images, "a.jpg")
    tags = [d for d in res[0] if d["type"] == "tag"]
    assert [(t["label"], round(t["score"], 3)) for t in tags] == [("sunny", 0.953)]

    a, b = img(5), img(6, (40, 30, 3))
    res = model.predict([a, [b], os.path.join(images, "a.jpg")])
    assert [it[0] for it in res._items] == ["image", "image_1", "a.jpg"]
    assert res._items[0][1] is a and res._items[1][1] is b
    assert res._items[1][3] == {"width": 30, "height": 40}
    assert res.detections == [res[0], res[1], res[2]]
    one = model.predict(a)
    assert one.detections is one[0] and len(one) == 1
    assert one._pixels(one._items[0][1], "image") is a


def test_unknown_overrides_refused_before_any_read(model):
    with pytest.raises(TypeError) as e:
        model.predict("/no/such/source", conf=0.5)
    assert str(e.value) == ("predict() got unexpected keyword argument(s) ['conf']. Per-call overrides must be "
                            "one of: " + ALLOWED + ".")
    with pytest.raises(TypeError, match=r"\['device', 'verbose'\]"):
        model.predict("/no/such/source", verbose=True, device="cpu")
    for name in ("tag_input_size", "device"):
        with pytest.raises(TypeError):
            model.predict(img(), **{name: 1})
    with pytest.raises(FileNotFoundError, match="^predict source not found: '/no/such/source'$"):
        model.predict("/no/such/source", poly_thresh=None)


def count(res, t):
    return sum(d["type"] == t for d in res.detections)


def test_overrides_apply_to_one_call_only(model):
    x = img(2)
    base = model.predict(x)
    assert all(count(base, t) for t in FIVE)
    assert model.predict(x, poly_thresh=None, yolo_conf=None).detections == base.detections
    assert count(model.predict(x, poly_thresh=0.999), "polygon") == 0
    assert count(model.predict(x, poly_min_area=10 ** 6), "polygon") == 0
    assert count(model.predict(x, kp_thresh=0.999), "keypoint") == 0
    assert count(model.predict(x, polyline_thresh=0.999), "polyline") == 0
    assert count(model.predict(x, yolo_conf=0.9999), "bbox") == 0
    both = [d["label"] for d in model.predict(x, tag_thresh=0.01).detections if d["type"] == "tag"]
    assert both == ["sunny", "rainy"]
    # Nothing of a call stays on the model.
    assert (model.poly_thresh, model.tag_thresh, model.yolo_conf) == (0.5, 0.5, 0.25)
    assert model.predict(x).detections == base.detections
    # A changed model attribute is the default of later calls.
    model.tag_thresh = 0.01
    try:
        assert count(model.predict(x), "tag") == 2
    finally:
        model.tag_thresh = 0.5


def test_stored_tag_thresholds_win(tmp_path):
    run = tmp_path / "run"
    tm.build_run(run, ("tag",), tag_thresholds=[0.99, 0.01])
    m = quorel_infer.QuorelModel(str(run), device="cpu")
    assert m.models["tag"][3] == [0.99, 0.01]
    for t in (None, 0.0, 0.5, 0.999):
        assert [d["label"] for d in m.predict(img(), tag_thresh=t).detections] == ["rainy"]


def test_concurrent_calls_keep_their_own_settings(model):
    x = img(3)
    expected = {
        "strict": model.predict(x, yolo_conf=0.9999, tag_thresh=0.9, kp_thresh=0.999).detections,
        "loose": model.predict(x, yolo_conf=0.01, tag_thresh=0.01).detections,
    }
    assert expected["strict"] != expected["loose"]
    errors, mismatches = [], []

    def run(kind, kwargs):
        try:
            for _ in range(4):
                if model.predict(x, **kwargs).detections != expected[kind]:
                    mismatches.append(kind)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=("strict", {"yolo_conf": 0.9999, "tag_thresh": 0.9, "kp_thresh": 0.999})),
               threading.Thread(target=run, args=("loose", {"yolo_conf": 0.01, "tag_thresh": 0.01})),
               threading.Thread(target=run, args=("strict", {"yolo_conf": 0.9999, "tag_thresh": 0.9, "kp_thresh": 0.999}))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and not mismatches


def test_yolo_segmentation_polygons(tmp_path):
    run = tmp_path / "run"
    tm.build_run(run, ("polygon_yolo",))
    m = quorel_infer.QuorelModel(str(run), device="cpu")
    assert m.tasks() == ["polygon"]
    res = m.predict(img(4))
    polys = res.detections
    assert polys and all(list(d) == ["type", "points", "score", "label"] for d in polys)
    assert {d["label"] for d in polys} == {"blob"} and all(len(d["points"]) >= 3 for d in polys)
    assert all(isinstance(v, float) for d in polys for p in d["points"] for v in p)
    assert m.predict(img(4), poly_epsilon=0.5, poly_thresh=0.99).detections == polys
    assert m.predict(img(4), yolo_conf=0.9999).detections == []


# ---- image sources -----------------------------------------------------------------------------

def test_folder_listing_and_nesting(images, tmp_path):
    hidden = tmp_path / "h"
    tm.write_images(hidden, names=(".hidden.png", "z.PNG"))
    cv2.imwrite(str(hidden / "only.bmp"), img())
    os.rename(hidden / "only.bmp", hidden / ".jpg")
    items = list(qm._iter_sources(str(hidden)))
    assert [n for n, _, _ in items] == [".hidden.png", "z.PNG"]
    arr = img()
    items = list(qm._iter_sources([[arr, images], os.path.join(images, "notes.txt")]))
    assert [n for n, _, _ in items] == ["image", "C.JPG", "a.jpg", "b.png", "broken.jpg", "notes.txt"]
    assert items[0][1] is arr and items[0][2] is None
    assert items[4][1] is None and items[5][1] is None  # read, but not decodable
    assert items[2][2] == os.path.join(images, "a.jpg") and items[2][1].shape == (48, 64, 3)
    assert list(qm._iter_sources([])) == [] and list(qm._iter_sources(str(tmp_path / "h" / "..") )) == []


def test_sources_are_lazy_and_errors_come_in_order(images):
    it = qm._iter_sources([images, "/missing"])
    assert next(it)[0] == "C.JPG"
    assert [n for n, _, _ in [next(it), next(it), next(it)]] == ["a.jpg", "b.png", "broken.jpg"]
    with pytest.raises(FileNotFoundError, match="^predict source not found: '/missing'$"):
        next(it)
    for bad in (pathlib.Path(images) / "a.jpg", b"a.jpg", None, 5):
        with pytest.raises(FileNotFoundError, match="^predict source not found: "):
            list(qm._iter_sources(bad))


def test_imread(tmp_path, images):
    assert qm._imread(os.path.join(images, "a.jpg")).shape == (48, 64, 3)
    (tmp_path / "empty.png").write_bytes(b"")
    assert qm._imread(str(tmp_path / "empty.png")) is None
    assert qm._imread(str(tmp_path / "missing.png")) is None
    # A file whose name OpenCV's reader would not take is decoded from its bytes.
    odd = tmp_path / "ünïcode ✓.png"
    shutil.copy(os.path.join(images, "b.png"), odd)
    assert qm._imread(str(odd)).shape == (48, 64, 3)
    huge, _thin = tm.write_unusable_images(tmp_path / "bad")
    assert qm._imread(huge) is None  # beyond the decoder's pixel limit: unreadable, not an error
    gif = tmp_path / "photo.gif"
    gif.write_bytes(b"GIF89a\x01\x00\x01\x00")
    assert [it[1] for it in qm._iter_sources(str(gif))] == [None]


@pytest.mark.parametrize("names, expected", [
    (["a.jpg", "a.jpg", "a.jpg"], ["a.jpg", "a_1.jpg", "a_2.jpg"]),
    (["scan", "scan"], ["scan", "scan_1"]),
    (["x.tar.gz", "x.tar.gz"], ["x.tar.gz", "x.tar_1.gz"]),
    (["image", "image", "image"], ["image", "image_1", "image_2"]),
    (["a.jpg", "a.jpg", "a_1.jpg"], ["a.jpg", "a_1.jpg", "a_1_1.jpg"]),
    (["a_1.jpg", "a.jpg", "a.jpg"], ["a_1.jpg", "a.jpg", "a_2.jpg"]),
])
def test_uniquify_never_repeats_a_name(names, expected):
    seen = {}
    got = [qm._uniquify(n, seen) for n in names]
    assert got == expected and len(set(got)) == len(got)


def test_unreadable_file_takes_no_name(model, tmp_path, images):
    folder = tmp_path / "f"
    folder.mkdir()
    shutil.copy(os.path.join(images, "a.jpg"), folder / "a.jpg")
    (folder / "b.jpg").write_bytes(b"junk")
    shutil.copy(os.path.join(images, "b.png"), folder / "c.png")
    res = model.predict([str(folder), str(folder / "b.jpg")])
    assert [it[0] for it in res._items] == ["a.jpg", "c.png"]
    assert len(model.predict(str(tmp_path / "f" / "b.jpg"))) == 0
    empty = model.predict([])
    assert (len(empty), list(empty), empty.detections, empty._preds_map(), empty._meta_map()) == (0, [], [], {}, {})
    with pytest.raises(IndexError, match="list index out of range"):
        empty[0]


def test_unusable_files_are_skipped_and_named(model, tmp_path, images):
    folder = tmp_path / "f"
    huge, thin = tm.write_unusable_images(folder)
    shutil.copy(os.path.join(images, "a.jpg"), folder / "a.jpg")
    (folder / "broken.jpg").write_bytes(b"junk")
    res = model.predict(str(folder))
    assert [it[0] for it in res._items] == ["a.jpg"]
    assert res.skipped == [(str(folder / "broken.jpg"), "not a readable image"), (huge, "not a readable image"),
                           (thin, "an image of 1x5000 pixels, too thin for the bbox head (input size 64)")]
    assert model.predict(os.path.join(images, "a.jpg")).skipped == []


def test_each_result_names_its_source(model, tmp_path, images):
    # A corrupt file among the inputs gives no result: the sources line up with the results
    # that there are, and the corrupt one is listed with its reason.
    corrupt = str(tmp_path / "corrupt.png")
    open(corrupt, "wb").write(b"not a png")
    a, b = os.path.join(images, "a.jpg"), os.path.join(images, "b.png")
    arr = img()
    res = model.predict([corrupt, a, arr, b])
    assert res.sources == [a, None, b]
    assert len(res.sources) == len(res) == len(list(res))
    assert res.skipped == [(corrupt, "not a readable image")]
    # A folder's results name the files in it.
    assert model.predict(images).sources == [os.path.join(images, n) for n in ("C.JPG", "a.jpg", "b.png")]
    assert model.predict([]).sources == []


def test_an_interrupt_carries_the_results_done_so_far(model, tmp_path, images):
    corrupt = str(tmp_path / "corrupt.png")
    open(corrupt, "wb").write(b"not a png")
    a, b = os.path.join(images, "a.jpg"), os.path.join(images, "b.png")

    def progress(done, total):
        if done == 3:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt) as e:
        model.predict([a, corrupt, b, a], progress=progress)
    partial = e.value.partial_results
    assert partial.sources == [a, b] and partial.skipped == [(corrupt, "not a readable image")]
    assert [it[0] for it in partial._items] == ["a.jpg", "b.png"]
    assert list(partial) == list(model.predict([a, b]))
    partial.save(str(tmp_path / "out"))  # a Results like any other
    assert sorted(os.listdir(tmp_path / "out" / "annotated")) == ["a.jpg", "b.jpg"]
    # Other errors pass as they were.
    with pytest.raises(ZeroDivisionError) as e:
        model.predict([a, b], progress=lambda done, total: 1 / 0)
    assert not hasattr(e.value, "partial_results")


@pytest.mark.parametrize("array", [
    np.zeros((0, 0, 3), np.uint8), np.zeros((8, 8), np.uint8), np.zeros((8, 8, 1), np.uint8),
    np.zeros((8, 8, 4), np.uint8), np.zeros((8, 8, 3), np.float64), np.zeros((8, 8, 3), bool),
    np.zeros((1, 2, 3, 4, 5), np.uint8),
], ids=["empty", "2d", "1ch", "4ch", "float64", "bool", "5d"])
def test_arrays_other_than_bgr_uint8_are_refused(model, array):
    with pytest.raises(ValueError) as e:
        model.predict([img(), array])
    assert str(e.value) == ("predict() takes images as BGR uint8 arrays of shape (height, width, 3), got an array "
                            f"of shape {array.shape!r} and dtype {array.dtype}")


def test_thin_arrays(model, tmp_path):
    strip = np.full((1, 3000, 3), 90, np.uint8)
    with pytest.raises(ValueError, match=r"^predict\(\) cannot run an image of 1x3000 pixels, too thin for the bbox "
                                         r"head \(input size 64\)$"):
        model.predict(strip)
    assert len(model.predict(np.full((1, 127, 3), 90, np.uint8))) == 1  # still rounds to a pixel row at 64
    # Without a YOLO head nothing limits the shape.
    tm.build_run(tmp_path / "run", ("keypoint", "tag"))
    res = quorel_infer.QuorelModel(str(tmp_path / "run"), device="cpu").predict(strip)
    assert len(res) == 1 and res._items[0][3] == {"width": 3000, "height": 1}


# ---- results output ----------------------------------------------------------------------------

def test_save_writes_the_output_folder(model, images, tmp_path):
    res = model.predict([images, img(7)])
    out = tmp_path / "deep" / "er" / "out"
    assert res.save(str(out)) == str(out)
    assert sorted(os.listdir(out / "annotated")) == ["C.jpg", "a.jpg", "b.jpg", "image.jpg"]
    assert cv2.imread(str(out / "annotated" / "b.jpg")).shape == (48, 64, 3)
    xml = (out / "predictions_cvat.xml").read_text(encoding="utf-8")
    assert xml == res.to_cvat()
    root = ET.fromstring(xml)
    assert [i.get("name") for i in root.findall("image")] == ["C.JPG", "a.jpg", "b.png", "image"]
    # Every class the bundle knows is a label, predicted or not.
    assert sorted(lab.findtext("name") for lab in root.iter("label")) == sorted(set(model.class_names()))
    text = (out / "predictions_coco.json").read_text(encoding="utf-8")
    assert not text.endswith("\n")
    doc = json.loads(text)
    assert doc == res.to_coco()
    assert [c["name"] for c in doc["categories"]] == model.class_names()
    # The COCO file reads back to the same detections.
    dets = [d for it in res._items for d in it[2]]
    assert len(doc["annotations"]) == len(dets)
    names = {c["id"]: c["name"] for c in doc["categories"]}
    for a, d in zip(doc["annotations"], dets):
        assert (a["shape_type"], names[a["category_id"]], a["score"]) == (d["type"], d["label"], round(d["score"], 4))
        if d["type"] == "bbox":
            x1, y1, x2, y2 = d["box"]
            assert a["bbox"] == [x1, y1, x2 - x1, y2 - y1]
        if d["type"] in ("polygon", "polyline"):
            assert a["segmentation"] == [[v for p in d["points"] for v in p]]
        if d["type"] == "keypoint":
            assert a["keypoints"] == [d["x"], d["y"], 2]
    shapes = [el for im in root.findall("image") for el in im if el.tag != "attribute"]
    assert len(shapes) == len(dets)
    # Drawing never touches the caller's array.
    arr = img(8)
    before = arr.copy()
    r = model.predict(arr)
    plotted = r.plot()
    assert np.array_equal(arr, before) and not np.array_equal(plotted, arr)
    assert np.array_equal(r.plot(-1), plotted) and len(r.annotated()) == 1
    with pytest.raises(IndexError):
        model.predict([]).plot()


def test_save_keeps_inputs_that_share_a_stem_apart(model, images, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    shutil.copy(os.path.join(images, "a.jpg"), src / "a.jpg")
    shutil.copy(os.path.join(images, "b.png"), src / "a.png")
    shutil.copy(os.path.join(images, "b.png"), src / "a_1.png")
    res = model.predict(str(src))
    res.save(str(tmp_path / "out"))
    files = sorted(os.listdir(tmp_path / "out" / "annotated"))
    assert files == ["a.jpg", "a_1.jpg", "a_2.jpg"]
    # a.png (second in order) moved to a_2.jpg: a_1.jpg belongs to a_1.png.
    assert [it[0] for it in res._items] == ["a.jpg", "a.png", "a_1.png"]


def test_save_after_a_source_is_deleted(model, images, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    for n in ("a.jpg", "b.jpg", "c.jpg"):
        shutil.copy(os.path.join(images, "a.jpg"), src / n)
    res = model.predict(str(src))
    out = tmp_path / "out"
    out.mkdir()
    (out / "predictions_cvat.xml").write_text("old")
    os.remove(src / "b.jpg")
    with pytest.raises(FileNotFoundError) as e:
        res.save(str(out))
    assert str(e.value) == (f"source image for 'b.jpg' is no longer readable at {str(src / 'b.jpg')!r} "
                            "(moved/deleted since predict?)")
    assert os.listdir(out / "annotated") == ["a.jpg"]
    assert (out / "predictions_cvat.xml").read_text() == "old" and not (out / "predictions_coco.json").exists()
    with pytest.raises(FileNotFoundError):
        res.plot(1)
    assert res.plot(0).shape == (48, 64, 3)
    # The exports need no pixels.
    assert "b.jpg" in res.to_cvat()


def test_failed_image_write_is_reported_after_the_exports(model, images, tmp_path):
    res = model.predict(os.path.join(images, "a.jpg"))
    out = tmp_path / "out"
    (out / "annotated" / "a.jpg").mkdir(parents=True)  # nothing can be written there
    with pytest.raises(OSError, match="could not write 1 annotated image"):
        res.save(str(out))
    assert json.loads((out / "predictions_coco.json").read_text())["images"][0]["file_name"] == "a.jpg"


def test_export_paths(model, tmp_path):
    res = model.predict(img())
    for empty in (None, ""):
        assert isinstance(res.to_cvat(empty), str) and isinstance(res.to_coco(empty), dict)
    assert os.listdir(tmp_path) == []
    with pytest.raises(FileNotFoundError):
        res.to_cvat(str(tmp_path / "missing" / "x.xml"))
    with pytest.raises(FileNotFoundError):
        res.to_coco(str(tmp_path / "missing" / "x.json"))
    assert not (tmp_path / "missing").exists() and os.listdir(tmp_path) == []
    p = tmp_path / "c.json"
    p.write_text("stale")
    doc = res.to_coco(str(p))
    assert json.loads(p.read_text()) == doc and os.listdir(tmp_path) == ["c.json"]
    uni = quorel_infer.Results([("café.jpg", img(), [{"type": "tag", "label": "été", "score": 0.5}],
                                 {"width": 64, "height": 48})], {}, ["été"])
    uni.to_coco(str(p))
    assert '"été"' in p.read_text(encoding="utf-8") and "\\u" not in p.read_text(encoding="utf-8")
    x = tmp_path / "c.xml"
    assert uni.to_cvat(pathlib.Path(x)) == x.read_text(encoding="utf-8")


def test_results_built_by_hand():
    a, b = [{"type": "tag", "label": "t", "score": 0.5}], []
    arr = img()
    r = quorel_infer.Results([("x.png", arr, a, {"width": 64, "height": 48}), ("y", arr, b, {})], {"t": (1, 2, 3)}, [])
    assert len(r) == 2 and list(r) == [a, b] and r[1] is b and r.detections == [a, b]
    assert r.sources == [None, None]  # items that hold pixels, not a path
    assert r.detections[0] is a
    assert quorel_infer.Results.__doc__ == "Detections for one predict() call, with save/export helpers."
    assert quorel_infer.QuorelModel.__doc__ == "Run every sub-model contained in a trained quorel bundle."
    assert quorel_infer.Results.detections.__doc__ == "Flat list if a single image was predicted, else list-of-lists."
    assert r._pixels(arr, "x") is arr
    with pytest.raises(FileNotFoundError, match="^source image for \"it's\" is no longer readable at 'gone.png'"):
        r._pixels("gone.png", "it's")


def test_call_params_snapshot(model):
    p = qm._CallParams(model, {"poly_thresh": 0.9, "kp_thresh": None})
    assert qm._CallParams.__slots__ == qm._PREDICT_OVERRIDES
    assert (p.poly_thresh, p.kp_thresh, p.yolo_iou) == (0.9, 0.5, 0.45)
    with pytest.raises(AttributeError):
        p.other = 1


def test_package_face():
    assert quorel_infer.QuorelModel is qm.QuorelModel and quorel_infer.Results is qm.Results
    assert quorel_infer.__all__ == ["QuorelModel", "Results"] and quorel_infer.__version__ == "0.3.3"
    ns = {}
    exec("from quorel_infer import *", ns)
    assert sorted(k for k in ns if not k.startswith("__")) == ["QuorelModel", "Results"]
    assert qm.unpack_bundle is quorel_infer.bundle.unpack_bundle and qm.BUNDLE_FORMAT == "quorel-bundle/v1"
    assert qm._IMAGE_EXTS == {".tiff", ".tif", ".jpeg", ".jpg", ".png", ".webp", ".bmp"}
