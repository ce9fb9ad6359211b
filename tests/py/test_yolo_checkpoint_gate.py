"""A YOLO checkpoint is a pickle that Ultralytics opens with code execution allowed: every entry
point checks it first. A crafted bundle whose box head would run a shell command is refused
everywhere, unsigned and signed by a stranger alike, and the command never runs."""
import json
import os
import shutil
import sys

import pytest
import torch

from fixtures import tiny_models as tm  # keeps Ultralytics offline, its settings in a temp folder
from quorel_infer import signing
from quorel_infer.model import QuorelModel, _check_yolo_checkpoint

pytestmark = pytest.mark.usefixtures("few_torch_threads")


class RunsCommand:
    """Pickles as a call of os.system: loading the file with full unpickling runs `cmd`."""

    def __init__(self, cmd):
        self.cmd = cmd

    def __reduce__(self):
        return (os.system, (self.cmd,))


class CallsWith:
    """Pickles as a call of `func` with `args` (an allowed class or a function beside them)."""

    def __init__(self, func, *args):
        self.func, self.args = func, args

    def __reduce__(self):
        return (self.func, self.args)


@pytest.fixture(scope="module")
def crafted(tmp_path_factory):
    """One run folder (a box head that runs `touch <marker>`, a real tag head), bundled unsigned
    and signed by a key nobody trusts."""
    root = tmp_path_factory.mktemp("crafted")
    marker = root / "code_ran"
    run = root / "run"
    results = tm.build_run(run, ("tag",))
    bbox = run / tm.LAYOUT["bbox"]
    bbox.parent.mkdir(parents=True)
    torch.save({"model": RunsCommand(f"touch {marker}"), "train_args": {"imgsz": 64}, "epoch": -1}, bbox)
    results["bbox"] = str(bbox)
    unsigned = str(root / "unsigned.pt")
    shutil.move(tm.bundle_run(run, results), unsigned)
    priv, _pub = signing.generate_keypair(str(root / "keys" / "stranger"))
    signed = str(root / "signed.pt")
    shutil.move(tm.bundle_run(run, results, sign_key=priv), signed)
    return {"root": root, "marker": marker, "unsigned": unsigned, "signed": signed}


@pytest.fixture
def no_marker(crafted):
    yield crafted
    assert not crafted["marker"].exists(), "the crafted checkpoint ran its command"


@pytest.mark.parametrize("bundle, kwargs", [
    ("unsigned", {}),
    ("signed", {"require_signature": True}),
])
def test_model_refuses_the_crafted_bundle(no_marker, bundle, kwargs):
    with pytest.raises(RuntimeError) as e:
        QuorelModel(no_marker[bundle], device="cpu", **kwargs)
    msg = str(e.value)
    assert msg.startswith("refusing to load YOLO checkpoint ") and "best.pt" in msg
    assert "it names posix.system, which is not a torch.nn or Ultralytics network class" in msg


def test_commands_refuse_the_crafted_bundle(no_marker, tmp_path, run_py):
    images = tmp_path / "imgs"
    tm.write_images(images, names=("a.png",))
    signed = no_marker["signed"]
    cases = {
        "quorel predict": (["-m", "quorel_engine.cli", "predict", "--model", signed, "--source", str(images),
                            "--output", str(tmp_path / "pred"), "--device", "cpu", "--require-signature"], {}),
        "quorel-master-test": (["-m", "quorel_engine.master_test", "--images", str(images),
                                "--output", str(tmp_path / "mt"), "--require-signature"],
                               {"QUOREL_BUNDLE": signed, "DEVICE": "cpu", "SAVE_DIR": str(tmp_path / "sd")}),
    }
    for name, (args, env) in cases.items():
        proc = run_py(*args, env=env)
        assert proc.returncode == 1, (name, proc.stdout, proc.stderr)
        assert "refusing to load YOLO checkpoint" in proc.stderr and "posix.system" in proc.stderr, name
    assert not (tmp_path / "pred").exists()


def test_train_from_the_crafted_base_bundle_runs_nothing(no_marker, tmp_path, run_py):
    """Under strict warm start the refused head fails (no bundle, exit 1); the command never runs."""
    data = tmp_path / "data"
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools"))
    try:
        from make_sample_dataset import make_sample_dataset
    finally:
        sys.path.pop(0)
    make_sample_dataset(str(data), num_images=4, image_size=(64, 64))
    out = tmp_path / "run"
    proc = run_py("-m", "quorel_engine.cli", "train", "--dataset", str(data / "cvat" / "annotations.xml"),
                  "--images", str(data / "images"), "--output", str(out), "--tasks", "bbox", "--device", "cpu",
                  "--epochs", "1", "--imgsz", "64", "--set", "YOLO_BBOX_MODEL_SIZE=yolov8n.yaml",
                  "--set", "BASE_BUNDLE_STRICT=true", "--set", "TASK_SUBPROCESS=false",
                  "--base-bundle", no_marker["signed"], "--base-require-signature")
    assert proc.returncode == 1, proc.stdout + proc.stderr
    summary = json.loads((out / "training_summary.json").read_text())
    assert "posix.system" in summary["failures"]["bbox"]
    assert not (out / "quorel_model.pt").exists()


def test_warm_start_starts_the_head_fresh(no_marker, tmp_path, monkeypatch):
    from quorel_engine import config as cfg
    from quorel_engine import warm_start as ws
    from quorel_infer import bundle
    base = tmp_path / "base"
    bundle.unpack_bundle(no_marker["signed"], str(base), require_signature=True)
    monkeypatch.setattr(cfg, "_BASE_BUNDLE_DIR", str(base))
    monkeypatch.setattr(cfg, "_BASE_BUNDLE_VERIFIED", "signature")
    monkeypatch.setattr(cfg, "BASE_BUNDLE_STRICT", False)
    logs = []
    got = ws.init_yolo("bbox", label_names=["car"], default_model="yolov8n.yaml", knob="YOLO_BBOX_MODEL_SIZE",
                       save_dir=str(tmp_path / "bbox"), log_fn=logs.append)
    assert got == "yolov8n.yaml"
    rec = ws.read_record(str(tmp_path / "bbox"))
    assert rec["init"] == "scratch" and "posix.system" in rec["reason"]


def test_gate_cases(tmp_path):
    from ultralytics.nn import tasks
    real = tmp_path / "real.pt"
    tm._yolo_checkpoint(str(real), "yolov8n-seg.yaml", tm.YOLO_POLY_NAMES, "segment")
    _check_yolo_checkpoint(str(real))  # the layers and model classes of a real checkpoint pass

    marker = tmp_path / "loaded"
    evil = tmp_path / "evil.pt"
    torch.save({"model": CallsWith(tasks.torch_safe_load, str(marker))}, str(evil))
    text = tmp_path / "text.pt"
    text.write_text("not a checkpoint")
    cases = [
        # a function under ultralytics.nn (it unpickles any file) is not a network class
        (evil, "it names ultralytics.nn.tasks.torch_safe_load, which is not a torch.nn or Ultralytics network"),
        (text, "it cannot be read as a checkpoint"),
    ]
    # An allowed class called with arguments of the file's choosing, instead of rebuilt from state.
    called = tmp_path / "called.pt"
    torch.save({"model": CallsWith(tasks.DetectionModel, "yolov8n.yaml")}, str(called))
    cases.append((called, "the checkpoint calls ultralytics.nn.tasks.DetectionModel with arguments"))
    for path, expected in cases:
        with pytest.raises(RuntimeError) as e:
            _check_yolo_checkpoint(str(path))
        assert str(e.value).startswith(f"refusing to load YOLO checkpoint {str(path)!r}: "), path
        assert expected in str(e.value), path
    assert not marker.exists()
