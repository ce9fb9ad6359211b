"""YOLO head initialiser: the stripped starting checkpoint, the stock-name check, and the trust gate."""
import logging
import os
import shutil
import types

import pytest
import torch

from fixtures import tiny_models as tm  # sets the offline switches before Ultralytics loads
from quorel_engine import config as cfg
from quorel_engine import warm_start as ws

BBOX_REL = "quorel_bb/train/weights/best.pt"
POLY_REL = "quorel_polygon/train/weights/best.pt"


@pytest.fixture(autouse=True)
def _threads(few_torch_threads):
    yield


@pytest.fixture(scope="module")
def yolo_files(tmp_path_factory):
    """Base checkpoints of a yolov8n box head (car, person) and a yolov8n-seg polygon head (blob)."""
    root = tmp_path_factory.mktemp("yolo_ckpts")
    tm._yolo_checkpoint(str(root / "det.pt"), "yolov8n.yaml", tm.BBOX_NAMES, "detect")
    tm._yolo_checkpoint(str(root / "seg.pt"), "yolov8n-seg.yaml", tm.YOLO_POLY_NAMES, "segment")
    return root


@pytest.fixture
def base(tmp_path, monkeypatch, yolo_files):
    root = tmp_path / "base"
    for src, rel in (("det.pt", BBOX_REL), ("seg.pt", POLY_REL)):
        os.makedirs(root / os.path.dirname(rel))
        shutil.copyfile(yolo_files / src, root / rel)  # tests overwrite these files
    monkeypatch.setattr(cfg, "_BASE_BUNDLE_DIR", str(root))
    monkeypatch.setattr(cfg, "_BASE_BUNDLE_VERIFIED", "signature")
    monkeypatch.setattr(cfg, "_BASE_BUNDLE_ALLOW_UNSIGNED", False)
    monkeypatch.setattr(cfg, "BASE_BUNDLE_STRICT", False)
    return root


def init(tmp_path, logs, head="bbox", labels=("person", "bus"), default="yolov8n.pt"):
    knob = "YOLO_BBOX_MODEL_SIZE" if head == "bbox" else "YOLO_POLYGON_MODEL_SIZE"
    return ws.init_yolo(head, label_names=iter(labels), default_model=default, knob=knob,
                        save_dir=str(tmp_path / head), log_fn=logs.append)


def class_rows(model):
    return torch.cat([seq[-1].bias for seq in model.model[-1].cv3])


def test_warm_start_writes_a_stripped_checkpoint(base, tmp_path):
    logs = []
    out = init(tmp_path, logs)
    assert out == os.path.join(str(base), "_warm_start", "bbox_init.pt")
    ckpt = torch.load(out, map_location="cpu", weights_only=False)
    assert list(ckpt) == ["date", "version", "epoch", "best_fitness", "model", "ema", "updates", "optimizer",
                          "train_args"]
    assert ckpt["epoch"] == -1 and ckpt["version"] is None and ckpt["ema"] is None and ckpt["optimizer"] is None
    assert ckpt["train_args"] == {"imgsz": 64, "task": "detect"}
    model = ckpt["model"]
    assert model.names == {0: "person", 1: "bus"}
    assert all(p.dtype == torch.float16 and not p.requires_grad for p in model.parameters())
    # "person" was base class 1 (its bias fired at -10), "bus" is new; the base's "car" (5.0) is gone.
    base_model = torch.load(base / BBOX_REL, map_location="cpu", weights_only=False)["model"]
    new_bias = model.model[-1].cv3[0][-1].bias
    assert new_bias[0].item() == -10.0 and new_bias[1].item() != 5.0
    assert torch.equal(model.model[0].conv.weight.float(), base_model.model[0].conv.weight.half().float())
    rec = ws.read_record(str(tmp_path / "bbox"))
    assert rec["architecture"] == "yolov8n" and rec["source"] == BBOX_REL and "base_checkpoint" not in rec
    assert rec["classes"] == {"kept": ["person"], "added": ["bus"], "removed": ["car"]}
    assert logs[0] == f"  Warm start   : bbox <- base bundle {BBOX_REL} (yolov8n)"


def test_ultralytics_starts_from_the_written_checkpoint(base, tmp_path):
    from ultralytics import YOLO
    yolo = YOLO(init(tmp_path, []))
    assert yolo.names == {0: "person", 1: "bus"} and yolo.task == "detect"


@pytest.mark.parametrize("head, default, reason", [
    ("bbox", "yolov8s.pt", "the base bundle's bbox model is yolov8n but this run is configured for yolov8s.pt "
                           "(YOLO_BBOX_MODEL_SIZE) - set YOLO_BBOX_MODEL_SIZE=yolov8n.pt to warm-start it"),
    ("polygon", "yolov8s-seg.pt", "the base bundle's polygon model is yolov8n-seg but this run is configured for "
                                  "yolov8s-seg.pt (YOLO_POLYGON_MODEL_SIZE) - set "
                                  "YOLO_POLYGON_MODEL_SIZE=yolov8n-seg.pt to warm-start it"),
    # A detection model built from a segmentation description is no scale of the box model's family.
    ("bbox", "yolov8n-seg.pt", "the base bundle's bbox model is a different architecture ("),
])
def test_stock_architecture_mismatch(base, tmp_path, monkeypatch, head, default, reason):
    logs = []
    assert init(tmp_path, logs, head=head, default=default) == default
    rec = ws.read_record(str(tmp_path / head))
    assert rec["init"] == "scratch" and rec["reason"].startswith(reason)
    assert not os.path.exists(base / "_warm_start")
    if "different" in reason:
        assert rec["reason"].endswith(") but this run is configured for yolov8n-seg.pt (YOLO_BBOX_MODEL_SIZE)")
    else:
        monkeypatch.setattr(cfg, "BASE_BUNDLE_STRICT", True)
        with pytest.raises(RuntimeError) as err:
            init(tmp_path / "strict", logs, head=head, default=default)
        assert str(err.value) == f"{head}: can't warm-start from the base bundle \u2014 {reason} (BASE_BUNDLE_STRICT is on)"
        assert not (tmp_path / "strict").exists()


@pytest.mark.parametrize("default, architecture", [
    ("yolov8n.yaml", "yolov8n"),
    ("YOLOV8N.PT", "DetectionModel, "),  # a stock name Ultralytics cannot build: no check
    ("runs/mine/best.pt", "DetectionModel, "),   # not a stock name: the bundle's own architecture is taken
    ("yolov8n.onnx", "DetectionModel, "),
    ("yolov8q.pt", "DetectionModel, "),
])
def test_names_the_stock_check_accepts(base, tmp_path, default, architecture):
    out = init(tmp_path, [], default=default)
    assert out.endswith("bbox_init.pt")
    arch = ws.read_record(str(tmp_path / "bbox"))["architecture"]
    if architecture.endswith(", "):
        assert arch == architecture + "3.0M params"
    else:
        assert arch == architecture


def test_polygon_head_prefers_its_yolo_checkpoint_and_names_the_hrnet_one(base, tmp_path, monkeypatch):
    open(base / "quorel_polygon" / "best_polygon_seg.pt", "wb").close()
    assert init(tmp_path, [], head="polygon", labels=["blob"], default="yolov8n-seg.pt").endswith("polygon_init.pt")
    os.remove(base / POLY_REL)
    logs = []
    assert init(tmp_path, logs, head="polygon", default="yolov8n-seg.pt") == "yolov8n-seg.pt"
    assert "POLYGON_USE_SEG=true (needs a CUDA GPU)" in ws.read_record(str(tmp_path / "polygon"))["reason"]
    monkeypatch.setattr(cfg, "BASE_BUNDLE_STRICT", True)
    with pytest.raises(RuntimeError, match="^polygon: can't warm-start"):
        init(tmp_path, logs, head="polygon", default="yolov8n-seg.pt")
    with pytest.raises(KeyError):
        ws.init_yolo("tag", label_names=[], default_model="x", knob="K", save_dir=str(tmp_path), log_fn=print)


class Runs:
    """Leaves a marker file behind when unpickled: proof that loading ran code from the file."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (os.mkdir, (self.marker,))


@pytest.mark.parametrize("verified, allowed, trusted", [
    ("none", False, False),
    ("", False, False),
    ("pinned_key", False, True),
    ("signature", False, True),
    ("none", True, True),
])
def test_a_base_yolo_checkpoint_never_runs_code(base, tmp_path, monkeypatch, verified, allowed, trusted):
    """Unverified, it is not opened at all; trusted, the checkpoint reader refuses it (nothing is
    ever unpickled). Either way the head starts fresh and nothing in the file runs."""
    marker = str(tmp_path / "code-ran")
    torch.save({"model": Runs(marker)}, base / BBOX_REL)
    monkeypatch.setattr(cfg, "_BASE_BUNDLE_VERIFIED", verified)
    monkeypatch.setattr(cfg, "_BASE_BUNDLE_ALLOW_UNSIGNED", allowed)
    monkeypatch.setattr(cfg, "BASE_BUNDLE_STRICT", not trusted)  # "not verified" is never strict
    logs = []
    assert init(tmp_path, logs) == "yolov8n.pt"
    assert not os.path.exists(marker)
    reason = ws.read_record(str(tmp_path / "bbox"))["reason"]
    if trusted:
        assert reason.startswith("its checkpoint could not be used (RuntimeError: refusing to load YOLO checkpoint ")
        assert "it names posix.mkdir, which is not a torch.nn or Ultralytics network class" in reason
    else:
        assert reason.startswith("the base bundle was not verified, so its bbox checkpoint is not used")
        assert logs == ["  Warm start   : NO - bbox trains from scratch: " + reason]


@pytest.mark.parametrize("ckpt", [{}, {"ema": None, "model": None}])
def test_malformed_yolo_checkpoints(base, tmp_path, ckpt):
    torch.save(ckpt, base / BBOX_REL)
    assert init(tmp_path, []) == "yolov8n.pt"
    assert ws.read_record(str(tmp_path / "bbox"))["reason"] == (
        "its checkpoint could not be used (RuntimeError: refusing to load YOLO checkpoint "
        f"{str(base / BBOX_REL)!r}: it is not an Ultralytics checkpoint (no 'model' or 'ema'))")


@pytest.mark.parametrize("names, expected", [
    ({2: "c", 0: "a", 1: "b"}, ["a", "b", "c"]),
    (("x", "y"), ["x", "y"]),
    (None, []),
    ([], []),
])
def test_yolo_class_names(names, expected):
    assert ws._yolo_class_names(names) == expected


def test_mparams_and_stock_pattern():
    fake = types.SimpleNamespace(parameters=lambda: [types.SimpleNamespace(numel=lambda: 11_000_000),
                                                     types.SimpleNamespace(numel=lambda: 166_560)])
    assert ws._mparams(fake) == "11.2M params"
    m = ws._YOLO_STOCK.match("YOLO11X-seg")
    assert m.groups() == ("YOLO11", "X", "-seg")
    assert ws._YOLO_STOCK.match("yolov8s-cls") is None


def test_quiet_ultralytics_restores_the_logger_level():
    from ultralytics.utils import LOGGER
    before = LOGGER.level
    with pytest.raises(ZeroDivisionError):
        with ws._quiet_ultralytics():
            assert LOGGER.level == logging.WARNING
            1 / 0
    assert LOGGER.level == before


def test_ultralytics_is_imported_only_for_a_yolo_warm_start(run_py):
    code = """if True:
        import sys
        from quorel_engine import warm_start as ws
        ws.init_tag(tag_names=["a"], pretrained=False, save_dir="t", log_fn=print)
        ws.init_yolo("bbox", label_names=["a"], default_model="yolov8n.pt", knob="K", save_dir="b", log_fn=print)
        print(sorted(m for m in ("ultralytics", "timm") if m in sys.modules))
    """
    proc = run_py("-c", code, check=True)
    assert proc.stdout.strip().splitlines()[-1] == "[]"
