"""Warm-start records: where a head's start is written down, and what the pipeline reads back."""
import json
import os

import pytest

from quorel_engine import config as cfg
from quorel_engine import warm_start as ws


@pytest.fixture
def base(tmp_path, monkeypatch):
    """An empty unpacked base bundle made the run's base; strict off."""
    root = tmp_path / "base"
    root.mkdir()
    monkeypatch.setattr(cfg, "_BASE_BUNDLE_DIR", str(root))
    monkeypatch.setattr(cfg, "BASE_BUNDLE_STRICT", False)
    return root


def touch(root, rel):
    p = os.path.join(str(root), rel)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    open(p, "wb").close()
    return p


def test_without_a_base_bundle_every_initialiser_is_silent(tmp_path, monkeypatch):
    monkeypatch.setattr(cfg, "_BASE_BUNDLE_DIR", "")
    logs = []
    seg = ws.init_seg("keypoint", backbone="mobilenetv3_small_050", classes=["a", "b", "c"], pretrained=False,
                      save_dir=str(tmp_path / "kp"), log_fn=logs.append)
    tag = ws.init_tag(tag_names=["x", "y"], pretrained=False, save_dir=str(tmp_path / "tag"), log_fn=logs.append)
    default = object()
    yolo = ws.init_yolo("bbox", label_names=["a"], default_model=default, knob="YOLO_BBOX_MODEL_SIZE",
                        save_dir=str(tmp_path / "bb"), log_fn=logs.append)
    assert type(seg).__name__ == "HRNetSegModel" and seg.classifier.weight.shape[0] == 3
    assert type(tag).__name__ == "TagClassifier" and tag.head[-1].weight.shape[0] == 2
    assert {p.device.type for p in list(seg.parameters()) + list(tag.parameters())} == {"cpu"}
    assert yolo is default
    assert logs == [] and os.listdir(tmp_path) == []
    assert ws.summarize(["bbox", "tag"], {}, False) == {"bbox": {"init": "scratch"}, "tag": {"init": "scratch"}}


def test_record_file_layout_is_exact_ascii_json(tmp_path):
    folder = tmp_path / "new" / "head"
    rec = {"init": "base_bundle", "classes": {"kept": ["Straße"], "added": [], "removed": ["🚗"]},
           "tensors": {}, "f": 0.1, "n": None, "ok": True}
    ws._write(str(folder), rec)
    raw = (folder / "warm_start.json").read_bytes()
    assert raw == (b'{\n  "init": "base_bundle",\n  "classes": {\n    "kept": [\n      "Stra\\u00dfe"\n    ],\n'
                   b'    "added": [],\n    "removed": [\n      "\\ud83d\\ude97"\n    ]\n  },\n  "tensors": {},\n'
                   b'  "f": 0.1,\n  "n": null,\n  "ok": true\n}')
    assert ws.read_record(str(folder)) == rec
    assert list(ws.read_record(str(folder))) == list(rec)


def test_record_is_replaced_whole_or_not_at_all(tmp_path):
    ws._write(str(tmp_path), {"init": "scratch", "reason": "first"})
    with pytest.raises(TypeError):
        ws._write(str(tmp_path), {"init": "scratch", "reason": object()})
    assert ws.read_record(str(tmp_path)) == {"init": "scratch", "reason": "first"}
    ws._write(str(tmp_path), {"init": "scratch", "reason": "second"})
    assert os.listdir(tmp_path) == ["warm_start.json"]  # no temporary file left behind
    assert ws.read_record(str(tmp_path))["reason"] == "second"


@pytest.mark.parametrize("content", [b"{broken", b"\xff\xfe not utf-8", None])
def test_unreadable_records_read_as_none(tmp_path, content):
    if content is not None:
        (tmp_path / "warm_start.json").write_bytes(content)
    assert ws.read_record(str(tmp_path)) is None
    assert ws.read_record(str(tmp_path / "missing")) is None


def test_clear_record_ignores_missing_files(tmp_path):
    ws.clear_record(str(tmp_path / "nowhere"))
    ws._write(str(tmp_path), {"init": "scratch"})
    ws.clear_record(str(tmp_path))
    assert not (tmp_path / "warm_start.json").exists()


def test_summarize_reads_records_only_with_a_base_bundle(tmp_path):
    dirs = {h: str(tmp_path / h) for h in ("bbox", "tag", "keypoint")}
    ws._write(dirs["bbox"], {"init": "base_bundle", "source": "x"})
    ws._write(dirs["tag"], {"init": "scratch", "reason": "r"})
    plan = ["tag", "bbox", "keypoint"]
    got = ws.summarize(plan, dirs, True)
    assert list(got) == plan
    assert got["tag"] == {"init": "scratch", "reason": "r"} and got["bbox"]["source"] == "x"
    assert got["keypoint"] == {"init": "scratch",
                               "reason": "no warm-start record: the head failed before its model was built"}
    assert ws.summarize(plan, {}, False) == {h: {"init": "scratch"} for h in plan}
    assert ws.summarize([], dirs, True) == {}


def test_heads_in_looks_for_checkpoints_only(tmp_path):
    touch(tmp_path, "quorel_polygon/train/weights/best.pt")
    touch(tmp_path, "quorel_tag/best.pt")
    touch(tmp_path, "quorel_keypoint/kp_classes.json")
    os.makedirs(tmp_path / "quorel_polyline" / "best_seg.pt")  # a folder of that name counts
    os.symlink(tmp_path / "gone", tmp_path / "quorel_bb")  # a dangling link does not
    assert ws.heads_in(str(tmp_path)) == ["polygon", "polyline", "tag"]
    assert ws.heads_in(str(tmp_path / "nowhere")) == []


def test_base_dir_and_rel(base, monkeypatch):
    assert ws.base_dir() == str(base)
    assert ws._rel(os.path.join(str(base), "quorel_keypoint", "best_seg.pt")) == "quorel_keypoint/best_seg.pt"
    monkeypatch.delattr(cfg, "_BASE_BUNDLE_DIR")
    assert ws.base_dir() == ""
    assert ws._locate("tag", ws._TAG_REL, "unused", print) is None


HAS_NO_KEYPOINT = "the base bundle has no keypoint model"
HAS_NO_POLYGON = "the base bundle has no polygon model"


@pytest.mark.parametrize("present, head, strict, expect", [
    # (files in the base, head, BASE_BUNDLE_STRICT, reason recorded / "path" / RuntimeError)
    ([], "keypoint", False, HAS_NO_KEYPOINT),
    ([], "keypoint", True, HAS_NO_KEYPOINT),  # a head the base lacks is never refused
    (["quorel_polygon/train/weights/best.pt"], "polygon", False, "ALT"),
    (["quorel_polygon/train/weights/best.pt"], "polygon", True, RuntimeError),
    (["quorel_polygon/best_polygon_seg.pt", "quorel_polygon/train/weights/best.pt"], "polygon", True, "path"),
    (["quorel_keypoint/best_seg.pt"], "polygon", True, HAS_NO_POLYGON),
])
def test_locate(base, tmp_path, monkeypatch, present, head, strict, expect):
    monkeypatch.setattr(cfg, "BASE_BUNDLE_STRICT", strict)
    for rel in present:
        touch(base, rel)
    out = tmp_path / "out"
    logs = []
    args = (head, ws._SEG_REL[head], str(out), logs.append)
    kw = {"alt_rel": ws._YOLO_REL.get(head), "alt_reason": "ALT"}
    if expect is RuntimeError:
        with pytest.raises(RuntimeError) as err:
            ws._locate(*args, **kw)
        assert str(err.value) == "polygon: can't warm-start from the base bundle \u2014 ALT (BASE_BUNDLE_STRICT is on)"
        assert logs == [] and not out.exists()
    elif expect == "path":
        assert ws._locate(*args, **kw) == os.path.join(str(base), ws._SEG_REL[head])
        assert logs == [] and not out.exists()
    else:
        assert ws._locate(*args, **kw) is None
        assert ws.read_record(str(out)) == {"init": "scratch", "reason": expect}
        assert logs == [f"  Warm start   : NO - {head} trains from scratch: {expect}"]


COUNTS = {"transferred": 10, "class_remapped": 2, "reset": 1, "class_reset": 0}


@pytest.mark.parametrize("old, new, tensors, class_line, carried, note", [
    (["a", "b"], ["a", "b"], COUNTS, "kept 2 - matched by name", True, None),
    (["car", "van"], ["bus", "car", "truck"], COUNTS,
     "kept 1, added ['bus', 'truck'] (fresh class weights), dropped ['van'] - matched by name", True, None),
    (["x"], ["y"], COUNTS, "kept 0, added ['y'] (fresh class weights), dropped ['x'] - matched by name", False,
     "    NOTE: no class in common with the base bundle - only the shared features carry over; every class "
     "output starts fresh."),
    (["a"], ["a"], dict(COUNTS, class_reset=2), "kept 1 - matched by name", False,
     "    NOTE: the class-output layer changed shape with the class count, so learned class weights could not "
     "carry over - the shared features did."),
    (["a"], ["a"], {"transferred": 3, "class_remapped": 0, "reset": 0}, "kept 1 - matched by name", False,
     "    NOTE: the class-output layer changed shape with the class count, so learned class weights could not "
     "carry over - the shared features did."),
])
def test_started_record_and_lines(tmp_path, old, new, tensors, class_line, carried, note):
    logs = []
    ws._started("keypoint", str(tmp_path), logs.append, source="quorel_keypoint/best_seg.pt",
                architecture="hrnet_w18", old_classes=old, new_classes=new, tensors=tensors,
                base={"epoch": 3, "mIoU": 0.5})
    rec = ws.read_record(str(tmp_path))
    assert list(rec) == ["init", "source", "architecture", "classes", "class_weights_carried", "tensors",
                         "base_checkpoint"]
    assert rec["init"] == "base_bundle" and rec["class_weights_carried"] is carried and rec["tensors"] == tensors
    assert rec["classes"] == {"kept": [c for c in new if c in old], "added": [c for c in new if c not in old],
                              "removed": [c for c in old if c not in new]}
    assert rec["base_checkpoint"] == {"epoch": 3, "mIoU": 0.5}
    t = tensors
    assert logs == ["  Warm start   : keypoint <- base bundle quorel_keypoint/best_seg.pt (hrnet_w18)",
                    "    classes    : " + class_line,
                    f"    tensors    : {t['transferred']} transferred, {t['class_remapped']} class-remapped, "
                    f"{t['reset']} reset"] + ([note] if note else [])


def test_started_without_base_figures_and_non_ascii_names(tmp_path):
    logs = []
    ws._started("tag", str(tmp_path), logs.append, source="s", architecture="a", old_classes=["é"],
                new_classes=["é"], tensors=COUNTS, base={})
    assert "base_checkpoint" not in ws.read_record(str(tmp_path))
    assert "\\u00e9" in (tmp_path / "warm_start.json").read_text("ascii")
    ws._started("tag", str(tmp_path), logs.append, source="s", architecture="a", old_classes=[],
                new_classes=["é"], tensors=COUNTS)
    assert "added ['é']" in logs[-3]


def test_scratch_strict_writes_and_logs_nothing(base, tmp_path, monkeypatch):
    monkeypatch.setattr(cfg, "BASE_BUNDLE_STRICT", True)
    logs = []
    with pytest.raises(RuntimeError, match="^tag: can't warm-start from the base bundle \u2014 why "
                                           r"\(BASE_BUNDLE_STRICT is on\)$"):
        ws._scratch("tag", str(tmp_path / "t"), logs.append, "why")
    assert logs == [] and not (tmp_path / "t").exists()
    ws._scratch("tag", str(tmp_path / "t"), logs.append, "why", strict=False)
    assert ws.read_record(str(tmp_path / "t")) == {"init": "scratch", "reason": "why"}
