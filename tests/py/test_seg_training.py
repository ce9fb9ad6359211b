"""Tiny real training runs of the three HRNet segmentation heads on the CPU, their outputs, the
inference side loading them, and the run's failure, zero-epoch and worker paths."""
import csv
import importlib.util
import io
import json
import os
import re
import warnings
from pathlib import Path

import numpy as np
import pytest
import torch

from quorel_engine import config as cfg
from quorel_engine import training_utils as tu
from quorel_engine.quorel_keypoint import train_keypoint_seg
from quorel_engine.quorel_polygon_seg import train_polygon_seg
from quorel_engine.quorel_polyline import train_polyline_seg

TOOL = Path(__file__).resolve().parents[2] / "tools" / "make_sample_dataset.py"
_spec = importlib.util.spec_from_file_location("make_sample_dataset", TOOL)
gen = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(gen)

HEADS = {  # head: (trainer, folder, best, sidecar, log, periodic prefix, classes, extra config)
    "polygon": (train_polygon_seg, "quorel_polygon", "best_polygon_seg.pt", "polygon_classes.json",
                "train_log_polygon_seg.csv", "polygon_seg_ep", ["leaf", "rock"], {}),
    "keypoint": (train_keypoint_seg, "quorel_keypoint", "best_seg.pt", "kp_classes.json",
                 "train_log_kp_seg.csv", "kp_seg_ep", ["eye", "nose"], {"disk_radius": 6}),
    "polyline": (train_polyline_seg, "quorel_polyline", "best_seg.pt", "polyline_classes.json",
                 "train_log_seg.csv", "seg_ep", ["crack", "wire"], {"mask_thickness": 5}),
}
EPOCHS = 2


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    root = tmp_path_factory.mktemp("segdata")
    truth = gen.make_sample_dataset(str(root), num_images=6, image_size=(96, 64), seed=0)
    return truth, str(root / "images")


@pytest.fixture(scope="module")
def restore_config():
    saved = dict(vars(cfg))
    yield
    for k in [k for k in vars(cfg) if k.isupper() and k not in saved]:
        delattr(cfg, k)
    for k, v in saved.items():
        if k.isupper():
            setattr(cfg, k, v)


@pytest.fixture(scope="module")
def trained(sample, tmp_path_factory, few_torch_threads, restore_config):
    """The three heads trained once, for two epochs at 64 pixels, into one run folder."""
    images, img_dir = sample
    run = tmp_path_factory.mktemp("segrun")
    knobs = {}
    for prefix in ("POLYGON_SEG_", "KP_SEG_", "POLY_SEG_"):
        knobs.update({prefix + "INPUT_SIZE": 64, prefix + "EPOCHS": EPOCHS, prefix + "BATCH_SIZE": 2,
                      prefix + "BACKBONE": "hrnet_w18_small", prefix + "PRETRAINED": False,
                      prefix + "CHECKPOINT_EVERY": 1, prefix + "LR": 1e-3})
    cfg.apply_overrides(images=img_dir, save_dir=str(run), DEVICE="cpu", NUM_WORKERS=0, **knobs)
    np.random.seed(0)
    torch.manual_seed(0)
    out = {}
    # A progress line inside an epoch after every batch but the last (normally every 30 s).
    from quorel_engine import training_utils
    every = training_utils.EPOCH_PROGRESS_EVERY
    training_utils.EPOCH_PROGRESS_EVERY = 1e-9
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            for head, (trainer, *_rest, classes, _extra) in HEADS.items():
                lines = []
                out[head] = (trainer.train(images=images, log_fn=lines.append, classes=list(classes)), lines)
    finally:
        training_utils.EPOCH_PROGRESS_EVERY = every
    out["warnings"] = [str(w.message) for w in caught]
    return str(run), out


def test_cpu_loaders_pin_no_memory(trained):
    # Pinned memory serves copies to a GPU only; on the CPU torch would warn about it.
    assert not [w for w in trained[1]["warnings"] if "pin_memory" in w]


@pytest.mark.parametrize("head", list(HEADS))
def test_best_checkpoint_layout(trained, head):
    run, out = trained
    _t, folder, best, _s, _l, prefix, classes, extra = HEADS[head]
    path, lines = out[head]
    assert path == os.path.join(run, folder, best) and os.path.isfile(path)
    ck = torch.load(path, weights_only=True)
    assert list(ck) == ["state_dict", "config", "best_miou", "epoch"]
    assert ck["config"] == {"backbone": "hrnet_w18_small", "num_classes": 2, "classes": classes, "input_size": 64,
                            **extra}
    assert list(ck["config"]) == ["backbone", "num_classes", "classes", "input_size", *extra]
    assert isinstance(ck["best_miou"], float) and 0.0 <= ck["best_miou"] <= 1.0 and ck["epoch"] in (1, 2)
    assert {k.split(".")[0] for k in ck["state_dict"]} == {"encoder", "fuse", "classifier"}
    assert ck["state_dict"]["classifier.weight"].shape[0] == 2
    for ep in (1, 2):  # periodic checkpoints after every epoch (CHECKPOINT_EVERY 1)
        p = torch.load(os.path.join(run, folder, f"{prefix}{ep:04d}.pt"), weights_only=True)
        assert list(p) == ["state_dict", "epoch", "mIoU"] and p["epoch"] == ep
    assert not [f for f in os.listdir(os.path.join(run, folder)) if f.endswith(".partial")]


CSV_ROW = re.compile(r"^(\d+),(\d+\.\d{4},){5}((\d+\.\d{4}|nan),){2}\d\.\d{2}e[-+]\d{2},\d+\.\d$")


@pytest.mark.parametrize("head", list(HEADS))
def test_sidecar_training_log_and_progress(trained, head):
    run, out = trained
    _t, folder, _b, sidecar, log_name, _p, classes, _e = HEADS[head]
    _path, lines = out[head]
    with open(os.path.join(run, folder, sidecar), "rb") as f:
        assert f.read() == ('[\n  "%s",\n  "%s"\n]' % tuple(classes)).encode()
    with open(os.path.join(run, folder, log_name), "rb") as f:
        raw = f.read().decode("utf-8")
    rows = raw.split("\r\n")
    assert rows[-1] == "" and len(rows) == 2 + EPOCHS
    assert rows[0] == ("epoch,train_loss,train_bce,train_dice,val_loss,val_mIoU,"
                       f"val_iou_{classes[0]},val_iou_{classes[1]},lr,elapsed_s")
    for ep, row in enumerate(rows[1:-1], 1):
        assert CSV_ROW.match(row) and row.startswith(f"{ep},"), row
    assert rows[-2].split(",")[-2] == "0.00e+00"  # the cosine has reached zero
    events = [l for l in lines if l.startswith("QUOREL_")]
    assert events == [f"QUOREL_EPOCH head={head} epoch={ep} total={EPOCHS}" for ep in (1, 2)]
    epoch_lines = [l for l in lines if l.startswith("  Epoch ")]
    assert [l[:13] for l in epoch_lines] == ["  Epoch   1/2", "  Epoch   2/2"]
    assert f" | per-class {classes[0]}=" in epoch_lines[0]
    assert all(re.search(r" \| lr \S+ \| \d+\.\ds$", l) for l in epoch_lines), epoch_lines  # the epoch's time
    # Inside each epoch, before its line: how far it has come, never the last batch.
    for ep, epoch_line in enumerate(epoch_lines, 1):
        start = lines.index(epoch_lines[ep - 2]) + 1 if ep > 1 else 0
        inside = lines[start:lines.index(epoch_line)]
        found = [re.fullmatch(rf"  epoch {ep}/2: (\d+)/(\d+) batches, \d+ s", l) for l in inside if "batches" in l]
        assert found and all(found), inside
        assert [int(m.group(1)) for m in found] == list(range(1, int(found[0].group(2))))
    assert lines[:3] == ["\n" + "-" * 50, "  " + HEADS_TITLES[head], "-" * 50]
    assert "  Best ckpt    : " + _path in lines


# The banners name the configured backbone (hrnet_w18_small here).
HEADS_TITLES = {"polygon": "POLYGON MODEL - hrnet_w18_small per-class segmentation",
                "keypoint": "KEYPOINT MODEL - hrnet_w18_small per-class disk segmentation",
                "polyline": "POLYLINE MODEL - hrnet_w18_small segmentation"}


def test_trained_heads_load_and_predict_from_the_folder_and_a_bundle(trained, sample, tmp_path):
    from quorel_infer import bundle
    from quorel_infer.model import QuorelModel
    run, out = trained
    images, img_dir = sample
    path = bundle.write_bundle(run, {h: out[h][0] for h in HEADS}, log_fn=lambda _m: None)
    for source in (run, path):
        model = QuorelModel(source, device="cpu")
        assert model.tasks() == ["keypoint_seg", "polygon_seg", "polyline_seg"]
        # Thresholds at zero: every head marks pixels, whatever two epochs taught it.
        res = model.predict(os.path.join(img_dir, images[0]["name"]), poly_thresh=0.0, poly_min_area=0,
                            kp_thresh=0.0, polyline_thresh=0.0)
        dets = res[0]
        found = {d["type"] for d in dets}
        assert {"polygon", "keypoint"} <= found <= {"polygon", "keypoint", "polyline"}
        for d in dets:
            assert d["label"] in HEADS[d["type"]][6]


# ---- the run itself, on a smaller network -----------------------------------------------

def _run(images, img_dir, save_dir, **over):
    def make_dataset(imgs, augment):
        return train_polygon_seg.PolygonSegDataset(imgs, img_dir, 32, ["leaf", "rock"], augment)

    kw = dict(ann_key="polygons", classes=["leaf", "rock"], make_dataset=make_dataset, save_dir=str(save_dir),
              log_fn=print, title="T", name="Tiny", device_pref="cpu", backbone="mobilenetv3_small_050",
              pretrained=False, input_size=32, epochs=1, batch_size=2, lr=1e-3, weight_decay=0.0, warmup_iters=5,
              bce_w=1.0, dice_w=1.0, save_every=0, val_thresh=0.5, num_workers=0, ckpt_config_extra={},
              best_name="best.pt", sidecar_name="classes.json", csv_name="log.csv", periodic_prefix="p_ep")
    kw.update(over)
    return tu.train_seg_model(images, **kw)


def _csv_rows(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.reader(f))


def test_zero_epochs_leaves_no_stale_best_checkpoint(sample, tmp_path, few_torch_threads):
    images, img_dir = sample
    (tmp_path / "best.pt").write_bytes(b"an older run's model")
    lines = []
    got = _run(images, img_dir, tmp_path, epochs=0, log_fn=lines.append)
    assert got == str(tmp_path / "best.pt") and not os.path.exists(got)
    assert len(_csv_rows(tmp_path / "log.csv")) == 1
    assert "  Best mIoU    : -1.0000" in lines


def test_an_empty_training_set_is_refused_before_the_loaders(sample, tmp_path):
    """A dataset that leaves no training sample (files that vanished, say) stops with the run's
    own message, not the shuffling loader's."""
    images, img_dir = sample

    def make_dataset(imgs, augment):
        return [] if augment else train_polygon_seg.PolygonSegDataset(imgs, img_dir, 32, ["leaf", "rock"], False)

    with pytest.raises(RuntimeError) as e:
        _run(images, img_dir, tmp_path, make_dataset=make_dataset, log_fn=lambda _m: None)
    assert str(e.value) == ("Training would run ZERO iterations: 0 train image(s) with batch_size=2. Add images or "
                            "lower the head's batch size (e.g. --set POLYGON_SEG_BATCH_SIZE=2).")


class FailingAfter:
    """A dataset that fails the fetch number `n` (counted over the whole run)."""

    def __init__(self, inner, n):
        self.inner, self.n, self.count = inner, n, 0

    def __len__(self):
        return len(self.inner)

    def __getitem__(self, i):
        self.count += 1
        if self.count == self.n:
            raise RuntimeError("disk gone")
        return self.inner[i]


def test_failure_in_epoch_3_keeps_the_log_and_checkpoints_of_epochs_1_and_2(sample, tmp_path, few_torch_threads):
    images, img_dir = sample
    holder = {}

    def make_dataset(imgs, augment):
        ds = train_polygon_seg.PolygonSegDataset(imgs, img_dir, 32, ["leaf", "rock"], augment)
        if augment:
            holder["train"] = ds = FailingAfter(ds, 2 * len(ds) + 1)  # the first fetch of epoch 3
        return ds

    with pytest.raises(RuntimeError, match="disk gone"):
        _run(images, img_dir, tmp_path, epochs=5, save_every=2, make_dataset=make_dataset)
    rows = _csv_rows(tmp_path / "log.csv")
    assert [r[0] for r in rows] == ["epoch", "1", "2"]
    assert torch.load(tmp_path / "best.pt", weights_only=True)["epoch"] in (1, 2)
    assert torch.load(tmp_path / "p_ep0002.pt", weights_only=True)["epoch"] == 2
    assert not [f for f in os.listdir(tmp_path) if f.endswith(".partial")]
    open_files = {os.path.realpath(os.path.join("/proc/self/fd", fd)) for fd in os.listdir("/proc/self/fd")
                  if os.path.exists(os.path.join("/proc/self/fd", fd))}
    assert str(tmp_path / "log.csv") not in open_files


def test_a_failed_checkpoint_write_keeps_the_previous_file(sample, tmp_path, monkeypatch, few_torch_threads):
    images, img_dir = sample
    (tmp_path / "p_ep0001.pt").write_bytes(b"last good")
    real_save = torch.save

    def failing_save(obj, f, *a, **k):
        if "p_ep0001" in str(f):
            with open(f, "wb") as out:
                out.write(b"half a checkpo")
            raise OSError(28, "No space left on device")
        return real_save(obj, f, *a, **k)

    monkeypatch.setattr(torch, "save", failing_save)
    with pytest.raises(OSError, match="No space left"):
        _run(images, img_dir, tmp_path, epochs=1, save_every=1)
    assert (tmp_path / "p_ep0001.pt").read_bytes() == b"last good"
    assert not [f for f in os.listdir(tmp_path) if f.endswith(".partial")]
    assert len(_csv_rows(tmp_path / "log.csv")) == 2


def test_forked_workers_after_opencv_ran_in_the_parent(sample, tmp_path, run_py):
    """Two data-loader workers forked after the parent used OpenCV's thread pool."""
    images, img_dir = sample
    (tmp_path / "images.json").write_text(json.dumps(images))
    script = f"""
import json, sys, torch
torch.set_num_threads(2)
sys.path.insert(0, {str(Path(__file__).parent)!r})
from test_seg_training import _run
from quorel_engine.quorel_polygon_seg.train_polygon_seg import PolygonSegDataset
images = json.load(open({str(tmp_path / 'images.json')!r}))
PolygonSegDataset(images, {img_dir!r}, 640, ["leaf"], True)[0]   # resize and warp in the parent
path = _run(images, {img_dir!r}, {str(tmp_path / 'out')!r}, num_workers=2, log_fn=lambda m: None)
print("OK", torch.load(path, weights_only=True)["epoch"])
"""
    proc = run_py("-c", script)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip().endswith("OK 1")


def test_trainers_refuse_before_touching_the_disk(tmp_path, monkeypatch):
    monkeypatch.setattr(cfg, "KEYPOINT_SAVE_DIR", str(tmp_path / "kp"))
    monkeypatch.setattr(cfg, "KP_SEG_CLASSES", [])
    for classes in (None, []):
        with pytest.raises(RuntimeError) as e:
            train_keypoint_seg.train([], classes=classes)
        assert str(e.value) == "No keypoint classes \u2014 pass classes=... or set cfg.KP_SEG_CLASSES."
    monkeypatch.setattr(cfg, "KP_SEG_BATCH_SIZE", "2.5")
    with pytest.raises(ValueError):
        train_keypoint_seg.train([], classes=("eye",))
    assert not (tmp_path / "kp").exists()
    # Too few eligible images: refused after the banner, with only the folder made.
    monkeypatch.setattr(cfg, "KP_SEG_BATCH_SIZE", 2)
    with pytest.raises(RuntimeError) as e:
        train_keypoint_seg.train([{"name": "a", "keypoints": [{"label": "eye", "x": 1, "y": 1}]}], lambda m: None,
                                 ["eye"])
    assert str(e.value) == "Not enough images with target keypoints classes (1). Need >= 2."
    assert os.listdir(tmp_path / "kp") == []


def test_equal_miou_keeps_the_epoch_with_the_lower_validation_loss(sample, tmp_path, monkeypatch,
                                                                   few_torch_threads):
    """A network that never predicts a pixel scores mIoU 0.0 in every epoch while its loss falls:
    the best checkpoint follows the loss, so it holds the last epoch, not the first."""
    from pipeline_stubs import constant_networks

    seg, _tag = constant_networks()
    monkeypatch.setattr(tu, "HRNetSegModel", lambda backbone, num_classes, pretrained: seg(num_classes))
    images, img_dir = sample
    lines = []
    path = _run(images, img_dir, tmp_path, epochs=3, lr=1e-2, warmup_iters=1, log_fn=lines.append)
    rows = _csv_rows(tmp_path / "log.csv")[1:]
    assert [r[5] for r in rows] == ["0.0000"] * 3
    losses = [float(r[4]) for r in rows]
    assert losses == sorted(losses, reverse=True) and losses[0] > losses[-1]
    ck = torch.load(path, weights_only=True)
    assert ck["epoch"] == 3 and ck["best_miou"] == 0.0
    assert sum(l.startswith("    + best mIoU 0.0000 -> ") for l in lines) == 3
