"""The YOLO box and polygon trainers: tiny real runs whose checkpoints the inference model loads,
and the training call, epoch events and leftovers checked against a stand-in model."""
import os
import re
import sys

import pytest

from fixtures.tiny_training import sample_dataset, tiny_training

pytestmark = pytest.mark.usefixtures("few_torch_threads")

HEADS = {
    "bbox": ("quorel_engine.quorel_bb.train_bbox", "quorel_bb", "BBOX MODEL", "Bbox"),
    "polygon": ("quorel_engine.quorel_polygon.train_polygon", "quorel_polygon", "POLYGON MODEL", "Polygon"),
}


def trainer(head):
    import importlib
    return importlib.import_module(HEADS[head][0])


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    return sample_dataset(tmp_path_factory.mktemp("yolo_ds"))


@pytest.fixture(scope="module")
def trained(tmp_path_factory, dataset, few_torch_threads):
    """Both heads trained once, for one epoch at 64 pixels, into one run folder."""
    import torch
    img_dir, truth = dataset
    run = tmp_path_factory.mktemp("yolo_run")
    stale = run / "quorel_bb" / "train" / "weights" / "best.pt"
    stale.parent.mkdir(parents=True)
    stale.write_bytes(b"an earlier run's checkpoint")
    out = {}
    with tiny_training(run, img_dir):
        torch.manual_seed(0)
        for head in HEADS:
            logs = []
            out[head] = (trainer(head).train(images=truth, log_fn=logs.append), logs)
    return run, truth, out


def test_checkpoints_load_in_the_inference_model(trained, dataset):
    from quorel_infer.model import QuorelModel
    run, truth, out = trained
    for head, (path, _logs) in out.items():
        assert path == os.path.join(str(run), HEADS[head][1], "train", "weights", "best.pt")
        assert os.path.getsize(path) > 10_000  # Ultralytics' own checkpoint, not the stale bytes
    model = QuorelModel(str(run), device="cpu")
    assert model.tasks() == ["bbox", "polygon"]
    assert set(model.class_names()) == {"car", "person", "leaf", "rock"}
    assert dict(model.models["bbox"].names) == {0: "car", 1: "person"}
    assert dict(model.models["polygon"].names) == {0: "leaf", 1: "rock"}
    results = model.predict(os.path.join(dataset[0], truth[0]["name"]), yolo_conf=0.0)
    dets = [d for r in results for d in r.detections] if isinstance(results, list) else results.detections
    assert dets and {d["type"] for d in dets} <= {"bbox", "polygon"}
    assert all(d["label"] in ("car", "person") for d in dets if d["type"] == "bbox")
    assert all(d["label"] in ("leaf", "rock") for d in dets if d["type"] == "polygon")


def test_run_log_and_one_event_per_epoch(trained):
    run, _truth, out = trained
    for head, (path, logs) in out.items():
        title, done = HEADS[head][2], HEADS[head][3]
        assert logs[:3] == ["\n" + "─" * 50, f"  {title} — yolov8{'n' if head == 'bbox' else 'n-seg'}.yaml", "─" * 50]
        assert f"\n  Loading yolov8{'n' if head == 'bbox' else 'n-seg'}.yaml..." in logs
        assert [m for m in logs if m.startswith("QUOREL_")] == [f"QUOREL_EPOCH head={head} epoch=1 total=1"]
        assert re.fullmatch(rf"\n  {done} training complete \| Time: \d+:\d\d:\d\d", logs[-2])
        assert logs[-1] == f"  Best model → {path}"
        # YOLO_AUGMENT is on by default: the box head's final check was test-time augmented; a
        # segmentation model does not take augment (Ultralytics says so and checks at one scale),
        # so the polygon head's log does not claim it.
        noted = [m for m in logs if "test-time augmented" in m]
        if head == "bbox":
            assert noted == [logs[-3]] and logs[-3].startswith("  Final validation above: test-time augmented (YOLO_AUGMENT")
        else:
            assert noted == []
    data = run / "data" / "yolo_bbox" / "dataset.yaml"
    assert data.read_text().startswith(f'path : "{run / "data" / "yolo_bbox"}"')


class FakeYOLO:
    """Stands in for ultralytics.YOLO: records the training call, writes no checkpoint."""
    made = []

    def __init__(self, init):
        self.init, self.callbacks, self.kwargs = init, {}, None
        FakeYOLO.made.append(self)

    def add_callback(self, event, fn):
        self.callbacks[event] = fn

    def train(self, **kwargs):
        self.kwargs = kwargs


@pytest.fixture
def fake_run(tmp_path, dataset, monkeypatch):
    import ultralytics
    monkeypatch.setattr(ultralytics, "YOLO", FakeYOLO)
    FakeYOLO.made.clear()
    with tiny_training(tmp_path / "run", dataset[0], DEVICE="cuda", YOLO_AMP=False, YOLO_EPOCHS=50) as cfg:
        yield cfg, dataset[1]


@pytest.mark.parametrize("head", HEADS)
def test_training_call_and_no_stale_checkpoint(fake_run, head, monkeypatch):
    import torch
    cfg, truth = fake_run
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    weights = os.path.join(getattr(cfg, "BBOX_SAVE_DIR" if head == "bbox" else "POLYGON_SAVE_DIR"), "train", "weights")
    os.makedirs(weights)
    for name in ("best.pt", "last.pt"):
        open(os.path.join(weights, name), "wb").close()
    path = trainer(head).train(images=truth, log_fn=lambda m: None)
    assert path == os.path.join(weights, "best.pt") and not os.path.exists(path)
    assert not os.path.exists(os.path.join(weights, "last.pt"))
    kw = FakeYOLO.made[-1].kwargs
    seg = head == "polygon"
    assert list(kw) == ["data", "epochs", "imgsz", "batch", "workers", "cache", "lr0", "patience", "amp", "device",
                        "project", "name", "exist_ok", "augment", "val", "save", "save_period", "verbose", "seed",
                        "overlap_mask"] + (["mask_ratio", "optimizer", "mosaic", "retina_masks"] if seg else [])
    # "cuda" without CUDA trains on the CPU instead of failing every YOLO head.
    assert kw["device"] == "cpu" and kw["amp"] is False and kw["epochs"] == 50 and kw["imgsz"] == 64
    assert kw["project"] == os.path.dirname(os.path.dirname(weights)) and kw["name"] == "train"
    assert kw["seed"] == 42 and kw["overlap_mask"] is seg
    assert os.path.isabs(kw["data"]) and os.path.isfile(kw["data"])
    if seg:
        assert (kw["mask_ratio"], kw["optimizer"], kw["mosaic"], kw["retina_masks"]) == (2, "AdamW", 1, True)


def test_device_passes_unchanged_when_usable(fake_run, monkeypatch):
    import torch
    cfg, truth = fake_run
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    cfg.DEVICE = "cuda:1"
    trainer("bbox").train(images=truth, log_fn=lambda m: None)
    assert FakeYOLO.made[-1].kwargs["device"] == "cuda:1"


class T:
    def __init__(self, **kw):
        self.__dict__.update(kw)


def test_epoch_callback_rules(fake_run):
    cfg, truth = fake_run
    events = []
    trainer("bbox").train(images=truth, log_fn=events.append)
    cb = FakeYOLO.made[-1].callbacks["on_fit_epoch_end"]
    events.clear()
    calls = [
        (T(epochs=50, epoch=0), "epoch=1 total=50"),
        (T(epochs=50, epoch=0), None),            # the same epoch again
        (T(epochs=50, epoch=49), "epoch=50 total=50"),
        (T(epochs=50, epoch=50), None),           # capped to 50: nothing new
        (T(epoch=3), "epoch=4 total=0"),          # no epoch count: no cap
        (T(epochs=None, epoch="x"), None),        # not a number: quietly nothing
    ]
    for obj, want in calls:
        before = len(events)
        assert cb(obj) is None
        got = events[before:]
        assert got == ([f"QUOREL_EPOCH head=bbox {want}"] if want else []), (vars(obj), got)
    cfg.PROGRESS_EVENTS = False
    cb(T(epochs=50, epoch=10))
    assert len(events) == 3


def test_log_goes_to_stdout_when_omitted(fake_run, capsys):
    _cfg, truth = fake_run
    trainer("polygon").train(truth)
    out = capsys.readouterr().out
    assert "  POLYGON MODEL — yolov8n-seg.yaml\n" in out and "    YOLO dataset written -> " in out


def test_without_ultralytics(tmp_path, dataset, monkeypatch):
    logs = []
    with tiny_training(tmp_path / "run", dataset[0]) as cfg:
        monkeypatch.setitem(sys.modules, "ultralytics", None)
        with pytest.raises(ImportError) as err:
            trainer("bbox").train(images=dataset[1], log_fn=logs.append)
        assert str(err.value) == "ultralytics not installed. Run: pip install ultralytics"
        assert len(logs) == 3 and not os.path.exists(cfg.BBOX_SAVE_DIR) and not os.path.exists(cfg.YOLO_BBOX_DIR)


THREADS_CHILD = r'''
import json, os, sys
allowed = sorted(os.sched_getaffinity(0))[:2]
os.sched_setaffinity(0, allowed)
import cv2, torch
torch.set_num_threads(1)  # the caller's own choice: neither the allowed cores nor Ultralytics' pick
def state():
    return [torch.get_num_threads(), cv2.getNumThreads(), os.environ.get("OMP_NUM_THREADS")]
before, seen = state(), {}
from quorel_infer.model import QuorelModel
model = QuorelModel(sys.argv[1], device="cpu")  # the first import of Ultralytics happens here
seen["load"] = state()
model.models["bbox"].add_callback("on_predict_start", lambda p: seen.setdefault("predicting", torch.get_num_threads()))
model.predict(sys.argv[2])
seen["predict"] = state()
import ultralytics.utils.callbacks.base as callbacks
callbacks.default_callbacks["on_train_epoch_start"].append(
    lambda t: seen.setdefault("training", torch.get_num_threads()))
from fixtures.tiny_training import sample_dataset, tiny_training
img_dir, truth = sample_dataset(os.path.join(sys.argv[3], "ds"), num_images=4)
from quorel_engine.quorel_bb import train_bbox
with tiny_training(os.path.join(sys.argv[3], "run"), img_dir):
    train_bbox.train(images=truth, log_fn=lambda _: None)
seen["train"] = state()
print(json.dumps({"before": before, "allowed": len(allowed), **seen}))
'''


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
def test_threads_kept_and_training_on_the_allowed_cores(trained, dataset, run_py, tmp_path):
    # Ultralytics would leave torch at min(8, cpu_count - 1) threads after each device selection
    # and the wheel's OpenCV single-threaded after its import.
    import json
    run, truth, _ = trained
    image = os.path.join(dataset[0], truth[0]["name"])
    here = os.path.dirname(os.path.abspath(__file__))
    env = {"PYTHONPATH": os.pathsep.join(p for p in (here, os.environ.get("PYTHONPATH")) if p)}
    out = run_py("-c", THREADS_CHILD, str(run), image, str(tmp_path), env=env, check=True)
    got = json.loads(out.stdout.strip().splitlines()[-1])
    for step in ("load", "predict", "train"):
        assert got[step] == got["before"], step
    assert got["predicting"] == 1
    assert got["training"] == got["allowed"]
