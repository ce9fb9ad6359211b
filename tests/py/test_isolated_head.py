"""An isolated head: the parent's snapshot and child command, the result-line protocol, the
child being stopped when the parent leaves early (Ctrl-C during `quorel train` included), and
the task runner's side."""
import glob
import json
import math
import os
import random
import signal
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

from quorel_engine import config as cfg
from quorel_engine import master_train as mt
from quorel_engine import _task_runner as tr

STUBS = str(Path(__file__).resolve().parent / "stub_trainers")

CVAT = """<annotations>
  <image id="0" name="a.jpg" width="64" height="48">
    <box label="car" xtl="1" ytl="2" xbr="20" ybr="30"/>
    <polygon label="roof" points="1,1;10,1;10,10"/>
    <polygon label="lake" points="2,2;12,2;12,12"/>
    <polyline label="road" points="0,0;30,30"/>
    <points label="eye" points="5,5"/>
    <tag label="sunny"/>
  </image>
  <image id="1" name="b.jpg" width="64" height="48">
    <box label="bus" xtl="1" ytl="2" xbr="20" ybr="30"/>
  </image>
</annotations>
"""


@pytest.fixture
def child_env(tmp_path, monkeypatch):
    """A run configuration and a private temporary folder; the child finds the stub trainers."""
    ds = tmp_path / "annoté.xml"  # non-ASCII text reaches the child intact
    ds.write_text(CVAT)
    out = tmp_path / "out"
    out.mkdir()
    snaps = tmp_path / "tmp"
    snaps.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(snaps))
    monkeypatch.setenv("PYTHONPATH", STUBS + os.pathsep + os.environ.get("PYTHONPATH", ""))
    monkeypatch.setenv("QUOREL_STUB", "ok")
    # The run's settings, derived folders included; every knob is put back afterwards.
    saved = dict(vars(cfg))
    cfg.apply_overrides(dataset=str(ds), images=str(tmp_path), save_dir=str(out), DATASET_FORMAT="",
                        RANDOM_SEED=7, NUM_WORKERS=3, PIXEL_MEAN=[0.5, 0.25, 0.125],
                        POLY_SEG_CLASSES=["road", "rail"], YOLO_AMP=False, DEVICE="cpu", POLYGON_USE_SEG="auto")
    yield {"out": out, "snaps": snaps}
    for key, value in saved.items():
        setattr(cfg, key, value)


def snapshots_left(env):
    return glob.glob(os.path.join(env["snaps"], "quorel_cfg_*"))


def test_snapshot_carries_every_plain_knob(monkeypatch, tmp_path):
    monkeypatch.setattr(cfg, "PIXEL_MEAN", (0.5, 0.5, 0.5))
    monkeypatch.setattr(cfg, "KP_SEG_CLASSES", ["eye", "nose"])
    monkeypatch.setattr(cfg, "TAG_NEG_RATIO", float("nan"))
    monkeypatch.setattr(cfg, "ODD_KNOB", {"not": "plain"}, raising=False)
    monkeypatch.setattr(cfg, "Mixed_Case", 1, raising=False)
    snap = mt._cfg_snapshot()
    assert list(snap) == sorted(snap)
    assert "_BASE_BUNDLE_DIR" in snap and "ODD_KNOB" not in snap and "Mixed_Case" not in snap
    assert not any(k.startswith("__") or callable(v) for k, v in snap.items())
    # List-valued knobs travel too (a tuple arrives as a list of the same values).
    assert snap["PIXEL_MEAN"] == [0.5, 0.5, 0.5] and snap["KP_SEG_CLASSES"] == ["eye", "nose"]
    assert snap["YOLO_AMP"] is cfg.YOLO_AMP and isinstance(snap["VAL_RATIO"], float)
    assert math.isnan(snap["TAG_NEG_RATIO"])


def test_forwarding_line_and_child_command():
    defaults = dict(DEVICE="cuda", POLYGON_USE_SEG="auto", YOLO_AMP=True, NUM_WORKERS=4, PROGRESS_EVENTS=True,
                    YOLO_EPOCHS=50, YOLO_BATCH_SIZE=8, INPUT_SIZE=640, POLYGON_SEG_EPOCHS=50,
                    POLYGON_SEG_BATCH_SIZE=4, POLYGON_SEG_INPUT_SIZE=640, POLY_SEG_BATCH_SIZE=4,
                    POLY_SEG_INPUT_SIZE=640, KP_SEG_BATCH_SIZE=4, KP_SEG_INPUT_SIZE=640, TAG_EPOCHS=40,
                    TAG_BATCH_SIZE=64, KP_SEG_EPOCHS=50)
    assert mt._forwarded_knobs(defaults) == (
        "DEVICE=cuda POLYGON_USE_SEG=auto YOLO_AMP=True NUM_WORKERS=4 PROGRESS_EVENTS=True YOLO_EPOCHS=50 "
        "YOLO_BATCH_SIZE=8 INPUT_SIZE=640 POLYGON_SEG_EPOCHS=50 POLYGON_SEG_BATCH_SIZE=4 "
        "POLYGON_SEG_INPUT_SIZE=640 POLY_SEG_BATCH_SIZE=4 POLY_SEG_INPUT_SIZE=640 KP_SEG_BATCH_SIZE=4 "
        "KP_SEG_INPUT_SIZE=640 TAG_EPOCHS=40 TAG_BATCH_SIZE=64")
    assert mt._forwarded_knobs({"DEVICE": ["a"], "YOLO_LR": 0.01, "INPUT_SIZE": 1e-05}) == "INPUT_SIZE=1e-05"
    assert mt._forwarded_knobs({}) == ""
    assert mt._child_cmd("bbox", "/t/c.json") == [
        sys.executable, "-c",
        "import sys; from quorel_engine._task_runner import main; sys.exit(main(sys.argv[1:]))",
        "bbox", "/t/c.json"]


def test_isolated_head_reports_its_checkpoint(child_env):
    lines = []
    path = mt._run_task_subprocess("keypoint", lines.append)
    assert path == str(child_env["out"] / "train_keypoint_seg" / "best.pt")
    assert lines[0] == "  (isolating keypoint in a subprocess for guaranteed GPU cleanup)"
    # The parent's values: NUM_WORKERS shows its own count, although the child uses none.
    assert lines[1].startswith("  (forwarding: DEVICE=cpu POLYGON_USE_SEG=auto YOLO_AMP=False NUM_WORKERS=3 ")
    assert lines[1].endswith(" TAG_BATCH_SIZE=64)")
    report = json.loads(next(l for l in lines if l.startswith("STUB "))[5:])
    # The child saw the parent's values (types kept), lists included, and no loader workers.
    assert report["module"] == "quorel_engine.quorel_keypoint.train_keypoint_seg"
    assert report["kw"] == ["classes"] and report["images"] == 2
    assert report["cfg"]["NUM_WORKERS"] == 0
    assert report["cfg"]["PIXEL_MEAN"] == [0.5, 0.25, 0.125]
    assert report["cfg"]["POLY_SEG_CLASSES"] == ["road", "rail"]
    assert report["types"]["YOLO_AMP"] == "bool" and report["types"]["TAG_NEG_RATIO"] == "float"
    assert report["random"] == random.Random(7).random()  # seeded with the run's RANDOM_SEED
    # Result lines are never logged; look-alikes that do not start the line are; every line of
    # the merged stream arrives, a carriage return ending one, bad bytes replaced.
    assert not any(l.startswith("__QUOREL_RESULT__") for l in lines)
    tail = lines[lines.index("  __QUOREL_RESULT__ not at the start"):]
    assert tail == ["  __QUOREL_RESULT__ not at the start", "bar 1", "bar 2", "bad \ufffd byte", "",
                    "on stderr"]
    assert snapshots_left(child_env) == []


def gone(pid):
    try:
        os.kill(pid, 0)  # a zombie (killed, never reaped) would still answer
    except ProcessLookupError:
        return True
    return False


def test_failed_children_raise(child_env, monkeypatch):
    # One child per case, all at once (each call has its own snapshot and pipe).
    monkeypatch.setenv("QUOREL_STUB", "train_bbox=fail,train_tag=none,train_polyline_seg=missing,"
                                      "train_keypoint_seg=hang")

    def leaving_log(lines):
        def log(line):
            lines.append(line)
            if line == "ready":
                raise OSError("log target went away")
        return log

    cases = {
        # Exit status first: this child named a checkpoint, then failed.
        "bbox": (RuntimeError, "bbox subprocess exited 1"),
        "tag": (RuntimeError, "tag subprocess produced no checkpoint"),  # an empty result line
        "polyline": (RuntimeError, "polyline subprocess produced no checkpoint"),  # a path that is not there
        "keypoint": (OSError, "log target went away"),  # the child is stopped, not left running
    }
    logs = {task: [] for task in cases}
    errors = {}

    def attempt(task):
        try:
            mt._run_task_subprocess(task, leaving_log(logs[task]))
        except Exception as e:
            errors[task] = e

    threads = [threading.Thread(target=attempt, args=(t,)) for t in cases]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for task, (exc, message) in cases.items():
        assert type(errors[task]) is exc and str(errors[task]) == message, (task, errors.get(task))
    assert "RuntimeError: stub trainer failed on purpose" in logs["bbox"]  # the traceback reached the log
    assert gone(int((child_env["out"] / "train_keypoint_seg.pid").read_text()))
    assert snapshots_left(child_env) == []


def test_interrupt_kills_and_reaps_the_child(child_env, monkeypatch):
    """A SIGINT sent to the process from another thread, as a terminal sends it, that a thread
    other than the waiting one takes: torch's threads are started first, then the main thread
    blocks the signal, so one of them must take it."""
    import torch

    monkeypatch.setenv("QUOREL_STUB", "hang")
    pid_file = child_env["out"] / "train_bbox.pid"
    threads = torch.get_num_threads()
    torch.set_num_threads(2)
    torch.ones(1 << 22).add_(1)  # a parallel loop: torch's worker threads exist from here on
    assert len(os.listdir("/proc/self/task")) > 1
    # Should the wait never see the interrupt, the child is ended by force after a while, so
    # the test fails instead of hanging.
    fired = []

    def watchdog():
        fired.append(True)
        os.kill(int(pid_file.read_text()), signal.SIGKILL)

    def log(line):
        if line == "ready":
            threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
            guard.start()

    guard = threading.Timer(30, watchdog)
    old_mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        with pytest.raises(KeyboardInterrupt):
            mt._run_task_subprocess("bbox", log)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old_mask)
        guard.cancel()
        torch.set_num_threads(threads)
    assert not fired
    assert gone(int(pid_file.read_text()))
    assert snapshots_left(child_env) == []


def test_ctrl_c_during_train_bundles_the_finished_heads_and_exits_130(child_env, tmp_path):
    """`quorel train` with the keypoint head isolated and hanging, interrupted as a terminal does
    (SIGINT to the whole process group, the child included)."""
    import subprocess

    out = child_env["out"]
    env = dict(os.environ, QUOREL_STUB="train_keypoint_seg=hang")
    proc = subprocess.Popen(
        [sys.executable, "-m", "quorel_engine.cli", "train", "--dataset", cfg.DATASET_PATH, "--images",
         str(tmp_path), "--output", str(out), "--tasks", "bbox,keypoint,tag", "--device", "cpu",
         "--set", "TASK_SUBPROCESS=true"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, start_new_session=True)
    pid_file = out / "train_keypoint_seg.pid"
    try:
        for _ in range(1200):
            if pid_file.exists() and pid_file.read_text():
                break
            assert proc.poll() is None, proc.communicate()
            time.sleep(0.1)
        os.killpg(proc.pid, signal.SIGINT)
        stdout, stderr = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
    summary = json.loads((out / "training_summary.json").read_text())
    assert proc.returncode == 130, stderr
    assert stderr.splitlines() == [
        f"interrupted: the keypoint head was stopped; the finished heads (bbox) are bundled in "
        f"{out / 'quorel_model.pt'}; see {out / 'training_summary.json'}"]
    assert "Traceback" not in stdout
    assert gone(int(pid_file.read_text()))
    assert summary["interrupted"] == {"head": "keypoint", "not_started": ["tag"]}
    assert list(summary["results"]) == ["bbox"] and summary["bundle"] == str(out / "quorel_model.pt")
    assert (out / "quorel_model.pt").is_file()


def test_pipeline_retry_reaches_the_child_in_full_precision(child_env, monkeypatch):
    # The retry's temporary YOLO_AMP=False is part of the snapshot of the second child.
    import types
    monkeypatch.setenv("QUOREL_STUB", "train_bbox=amp_fails")
    monkeypatch.setitem(sys.modules, "ultralytics", types.SimpleNamespace(__version__="8.4.60"))
    lines = []
    result = mt.run(log_fn=lines.append, TRAIN_POLYGON=False, TRAIN_KEYPOINT=False, TRAIN_POLYLINE=False,
                    TRAIN_TAG=False, TASK_SUBPROCESS=True, YOLO_AMP=True)
    assert [l for l in lines if l.startswith("  (isolating")] == [
        "  (isolating bbox in a subprocess for guaranteed GPU cleanup)"] * 2
    forwarding = [l for l in lines if l.startswith("  (forwarding:")]
    assert [" YOLO_AMP=True " in forwarding[0], " YOLO_AMP=False " in forwarding[1]] == [True, True]
    assert "RuntimeError: NaN validation loss under AMP" in lines
    assert result == str(child_env["out"] / "quorel_model.pt") and os.path.isfile(result)
    assert cfg.YOLO_AMP is True
    summary = json.loads((child_env["out"] / "training_summary.json").read_text())
    assert summary["failures"] == {} and summary["salvaged"] == {}
    assert snapshots_left(child_env) == []


def test_snapshot_removed_when_it_cannot_be_built(child_env, monkeypatch):
    def broken():
        raise RuntimeError("snapshot failed")

    monkeypatch.setattr(mt, "_cfg_snapshot", broken)
    with pytest.raises(RuntimeError, match="snapshot failed"):
        mt._run_task_subprocess("bbox", print)
    assert snapshots_left(child_env) == []


@pytest.mark.parametrize("task, use_seg, module, kw", [
    ("bbox", "auto", "quorel_engine.quorel_bb.train_bbox", {}),
    ("polygon", True, "quorel_engine.quorel_polygon_seg.train_polygon_seg", {"classes": ["lake", "roof"]}),
    ("polygon", "off", "quorel_engine.quorel_polygon.train_polygon", {}),
    ("keypoint", "auto", "quorel_engine.quorel_keypoint.train_keypoint_seg", {"classes": ["eye"]}),
    ("polyline", "auto", "quorel_engine.quorel_polyline.train_polyline_seg", {"classes": ["road"]}),
    ("tag", "auto", "quorel_engine.quorel_tag.train_tag", {}),
])
def test_dispatch_routes_each_head_to_its_trainer(child_env, monkeypatch, task, use_seg, module, kw):
    import types

    from quorel_engine.quorel_data.loaders import load_dataset

    calls = []
    for name in ("quorel_engine.quorel_bb.train_bbox", "quorel_engine.quorel_polygon.train_polygon",
                 "quorel_engine.quorel_polygon_seg.train_polygon_seg",
                 "quorel_engine.quorel_keypoint.train_keypoint_seg",
                 "quorel_engine.quorel_polyline.train_polyline_seg", "quorel_engine.quorel_tag.train_tag"):
        stub = types.ModuleType(name)
        stub.train = lambda images, log_fn=print, _n=name, **k: calls.append((_n, k)) or f"/ckpt/{_n}"
        monkeypatch.setitem(sys.modules, name, stub)
    monkeypatch.setattr(cfg, "POLYGON_USE_SEG", use_seg)
    images, _ = load_dataset(cfg.DATASET_PATH, fmt="cvat", log_fn=print)
    assert tr._dispatch(task, images) == f"/ckpt/{module}"
    assert calls == [(module, kw)]
    for other in ("box", "Polygon"):
        with pytest.raises(ValueError, match=f"^unknown task: '{other}'$"):
            tr._dispatch(other, images)


def test_task_runner_as_a_program(child_env, run_py):
    # Too few arguments end the child with an error and status 1; the module also runs with -m.
    proc = run_py("-m", "quorel_engine._task_runner", "bbox")
    assert proc.returncode == 1 and "IndexError" in proc.stderr
