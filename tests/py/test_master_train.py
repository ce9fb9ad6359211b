"""The training pipeline driven end to end with stand-in trainers: plan, events, run log,
failures, retry and salvage, summary, bundle, and how a run ends."""
import importlib.util
import json
import os
import sys
import time
import types
from pathlib import Path

import pytest

import quorel_engine.master_train as mt
from quorel_engine import config as cfg
from quorel_infer.bundle import load_bundle

from pipeline_stubs import BOX_CSV, Trainers, write_yolo_run

# The real trainers, kept before the stand-ins take their place in sys.modules.
from quorel_engine.quorel_keypoint import train_keypoint_seg as REAL_KP  # noqa: E402
from quorel_engine.quorel_tag import train_tag as REAL_TAG  # noqa: E402

TOOL = Path(__file__).resolve().parents[2] / "tools" / "make_sample_dataset.py"
SUMMARY_KEYS = ["dataset_path", "dataset_format", "present_types", "heads", "skipped_types", "disabled_types",
                "results", "metrics", "failures", "salvaged", "partial", "interrupted", "base_bundle", "head_init",
                "total_time", "bundle", "bundle_error", "warnings", "previous_bundle"]
ALL = ["bbox", "polygon", "keypoint", "polyline", "tag"]


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    spec = importlib.util.spec_from_file_location("make_sample_dataset", TOOL)
    gen = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(gen)
    root = tmp_path_factory.mktemp("sample")
    gen.make_sample_dataset(str(root), num_images=3, image_size=(64, 64))
    return str(root / "cvat" / "annotations.xml"), str(root / "images")


@pytest.fixture
def trainers(monkeypatch, tmp_path):
    saved = {k: v for k, v in vars(cfg).items() if k.isupper() or k == "_BASE_BUNDLE_DIR"}
    for var in ("QUOREL_MODEL_NAME", "QUOREL_MODEL_ID"):
        monkeypatch.delenv(var, raising=False)
    # The naming, guard and base-bundle routines come from another binding file; plain stand-ins
    # keep these tests independent of it.
    if not hasattr(mt, "_resolve_bundle_name"):
        monkeypatch.setattr(mt, "_resolve_bundle_name",
                            lambda model_name=None, model_id=None: model_name or None, raising=False)
    if not hasattr(mt, "_refuse_overwriting_base"):
        monkeypatch.setattr(mt, "_refuse_overwriting_base", lambda *a: None, raising=False)
    if not hasattr(mt, "_open_base_bundle"):
        monkeypatch.setattr(mt, "_open_base_bundle", lambda path, *a: None, raising=False)
    t = Trainers(monkeypatch, cfg)
    # The version note reads the installed Ultralytics; a stand-in keeps the real one unloaded.
    monkeypatch.setitem(sys.modules, "ultralytics", types.SimpleNamespace(__version__="8.4.60"))
    for k, v in {"POLYGON_USE_SEG": False, "TASK_SUBPROCESS": False, "YOLO_AMP": True, "PROGRESS_EVENTS": True,
                 "DATASET_FORMAT": ""}.items():
        setattr(cfg, k, v)
    yield t
    for k in [k for k in vars(cfg) if k.isupper() and k not in saved]:
        delattr(cfg, k)
    for k, v in saved.items():
        setattr(cfg, k, v)


def train(sample, out, **kw):
    lines = []
    result = mt.run(sample[0], sample[1], save_dir=str(out), log_fn=lines.append, **kw)
    return result, lines


def events(lines):
    return [l for l in lines if l.startswith("QUOREL_")]


def summary_of(out):
    return json.loads((Path(out) / "training_summary.json").read_text())


def run_state():
    return [getattr(mt, v) for v in ("_log_file", "_log_fn", "_sign_key", "_bundle_name", "_base_meta")]


def test_whole_run_writes_log_summary_and_bundle(sample, trainers, tmp_path, capsys):
    out = tmp_path / "out"
    out.mkdir()
    (out / "master_train_log.txt").write_text("left by an earlier run\n")
    result = mt.run(sample[0], sample[1], save_dir=str(out))
    printed = capsys.readouterr().out
    assert result == str(out / "quorel_model.pt")
    # The run log holds exactly the printed lines, emptied first.
    assert (out / "master_train_log.txt").read_text(encoding="utf-8") == printed
    lines = printed.split("\n")
    assert "  quorel \u2014 Sequential Training Pipeline" in lines
    assert "  Labels found   : ['car', 'day', 'eye', 'leaf', 'night', 'person', 'rock', 'wire']" in lines
    assert events(lines) == [
        "QUOREL_PLAN heads=bbox,polygon,keypoint,polyline,tag",
        *[e for i, t in enumerate(ALL, 1) for e in (f"QUOREL_HEAD_START head={t} index={i} total=5",
                                                    f"QUOREL_HEAD_END head={t} status=ok")]]
    assert "  [2/5] POLYGON MODEL \u2014 YOLO-seg" in lines
    assert trainers.heads_called() == ["bbox", "polygon_yolo", "keypoint", "polyline", "tag"]
    # Segmentation heads get their classes by keyword; the others images and log_fn only.
    assert [c[1] for c in trainers.calls] == [["images", "log_fn"]] * 2 + [["classes", "images", "log_fn"]] * 2 + \
        [["images", "log_fn"]]
    assert trainers.records_cleared == [cfg.BBOX_SAVE_DIR, cfg.POLYGON_SAVE_DIR, cfg.KEYPOINT_SAVE_DIR,
                                        cfg.POLYLINE_SAVE_DIR, cfg.TAG_SAVE_DIR]

    s = summary_of(out)
    assert list(s) == SUMMARY_KEYS
    assert s["heads"] == ALL and sorted(s["present_types"]) == sorted(ALL)
    assert s["skipped_types"] == s["disabled_types"] == [] and s["failures"] == s["salvaged"] == {}
    assert s["partial"] is False and s["base_bundle"] is None and s["bundle_error"] is None
    assert s["interrupted"] is None and s["warnings"] == {}
    assert s["bundle"] == result and s["dataset_format"] == "cvat"
    assert s["head_init"] == {t: {"init": "scratch"} for t in ALL}
    assert s["metrics"] == {
        "bbox": {"mAP50": 0.5, "mAP50_95": 0.125, "precision": 0.5, "recall": 0.25},
        "polygon": {"mAP50": 0.5, "mAP50_95": 0.125, "precision": 0.5, "recall": 0.25, "mask_mAP50": 0.25,
                    "mask_mAP50_95": 0.0625, "mask_precision": 0.75, "mask_recall": 0.5},
        "keypoint": {"mIoU": 0.5}, "polyline": {"mIoU": 0.5}, "tag": {"f1": 0.75, "val_loss": 0.3333}}
    assert (out / "training_summary.json").read_bytes().isascii()

    payload = load_bundle(result)
    assert payload["dataset_format"] == "cvat"
    assert payload["train_meta"] == {"quorel_version": "0.3.3",
                                     "split": {"scheme": "name-sha1-v1", "seed": 42, "val_ratio": 0.2}}
    assert run_state() == [None] * 5 and cfg._BASE_BUNDLE_DIR == ""


def test_log_callback_gets_every_line_and_no_run_log_is_touched(sample, trainers, tmp_path, capsys):
    out = tmp_path / "out"
    out.mkdir()
    (out / "master_train_log.txt").write_text("old")
    sys.modules["ultralytics"].__version__ = "8.4.95"
    result, lines = train(sample, out, TRAIN_POLYGON=False, train_keypoint=0, dataset_format="CVAT")
    assert "  NOTE: Ultralytics 8.4.95 is installed. From 8.4.91 on, YOLO training (bbox) diverges on small " \
        "datasets (measured on 8.4.108 and 8.4.150); quorel supports >=8.4.52,<8.4.91. Use ultralytics==8.4.90." \
        in lines
    assert capsys.readouterr().out == ""
    assert (out / "master_train_log.txt").read_text() == "old"
    assert lines[0] == "\n" + "\u2550" * 55 and not any(l.endswith("\n") and l.strip() for l in lines[:3])
    # Switched-off heads: listed as disabled and skipped, never imported or run.
    assert "\n  Disabled    : ['keypoint', 'polygon']" in lines
    assert "  Will train  : ['bbox', 'polyline', 'tag']" in lines
    assert "  Will skip   : ['keypoint', 'polygon']" in lines
    assert "\n  [2/5] POLYGON \u2014 disabled in config" in lines
    # Each title keeps its place among the five; the line after it says its place in this run.
    titles = [i for i, l in enumerate(lines) if " MODEL" in l and l.startswith("  [")]
    assert [lines[i] for i in titles] == [
        "  [1/5] BBOX MODEL", "  [4/5] POLYLINE MODEL \u2014 Segmentation (HRNet)", "  [5/5] TAG MODEL"]
    assert [lines[i + 2] for i in titles] == [f"  (head {k} of the 3 this run trains)" for k in (1, 2, 3)]
    assert "QUOREL_HEAD_START head=polyline index=2 total=3" in lines
    assert trainers.heads_called() == ["bbox", "polyline", "tag"]
    assert sorted(load_bundle(result)["files"]) == ["quorel_bb/train/weights/best.pt",
                                                    "quorel_polyline/best_seg.pt", "quorel_tag/best.pt"]
    assert summary_of(out)["disabled_types"] == ["keypoint", "polygon"]
    # A forced format is reported, recorded and bundled exactly as given.
    assert "  Format         : CVAT" in lines
    assert summary_of(out)["dataset_format"] == load_bundle(result)["dataset_format"] == "CVAT"


def test_failed_and_salvaged_heads_leave_a_partial_bundle(sample, trainers, tmp_path):
    def bbox_fails_after_checkpoint(t):
        write_yolo_run(cfg.BBOX_SAVE_DIR, BOX_CSV)
        raise RuntimeError("val loss is NaN")

    def keypoint_fails(t):
        raise ValueError("too few images")

    trainers.behave.update(bbox=bbox_fails_after_checkpoint, keypoint=keypoint_fails, tag=lambda t: None)
    result, lines = train(sample, tmp_path / "out")
    best = os.path.join(cfg.BBOX_SAVE_DIR, "train", "weights", "best.pt")
    # bbox: one full-precision retry (YOLO_AMP off during it, on again after), then salvage.
    assert [c[2] for c in trainers.calls if c[0] == "bbox"] == [True, False] and cfg.YOLO_AMP is True
    assert "  AMP (fp16) training failed: val loss is NaN" in lines
    assert "  Recovered best-so-far checkpoint -> bundling it: " + best in lines
    assert "  FAILED: too few images" in lines
    # A trainer that returns no checkpoint has failed, as it would in a child process.
    assert "  FAILED: tag trainer produced no checkpoint" in lines
    assert "QUOREL_HEAD_END head=bbox status=salvaged" in lines
    assert "QUOREL_HEAD_END head=keypoint status=failed" in lines
    assert "QUOREL_HEAD_END head=tag status=failed" in lines
    s = summary_of(tmp_path / "out")
    assert s["salvaged"] == {"bbox": "val loss is NaN"}
    assert s["failures"] == {"keypoint": "too few images", "tag": "tag trainer produced no checkpoint"}
    assert s["results"]["bbox"] == best and list(s["results"]) == ["bbox", "polygon", "polyline"]
    assert s["partial"] is True and s["bundle"] == result
    assert "\n  Failed:" in lines
    assert "    \u2717  keypoint               : too few images" in lines


@pytest.mark.parametrize("case", ["older_checkpoint", "import_error"])
def test_yolo_head_fails_without_salvage(sample, trainers, tmp_path, monkeypatch, case):
    out = tmp_path / "out"
    if case == "older_checkpoint":
        # An earlier run's best.pt in the reused train folder is not this run's.
        cfg.apply_overrides(save_dir=str(out))
        old = write_yolo_run(cfg.BBOX_SAVE_DIR, BOX_CSV)
        os.utime(old, (time.time() - 3600,) * 2)
        trainers.behave["bbox"] = lambda t: (_ for _ in ()).throw(RuntimeError("boom: loss is NaN"))
    else:
        monkeypatch.setitem(sys.modules, "quorel_engine.quorel_bb.train_bbox", None)
    result, lines = train(sample, out)
    s = summary_of(out)
    assert "bbox" in s["failures"] and "bbox" not in s["results"] and s["salvaged"] == {}
    assert "QUOREL_HEAD_END head=bbox status=failed" in lines
    assert trainers.heads_called()[-1] == "tag" and result == str(out / "quorel_model.pt")
    retried = any(l.startswith("  AMP (fp16) training failed") for l in lines)
    assert retried == (case == "older_checkpoint")


def test_every_head_failing_leaves_no_model_and_no_stale_bundle_is_returned(sample, trainers, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (out / "quorel_model.pt").write_bytes(b"an earlier run's bundle")
    for head in ("bbox", "polygon_yolo", "keypoint", "polyline", "tag"):
        trainers.behave[head] = lambda t: (_ for _ in ()).throw(RuntimeError("no luck"))
    cfg.YOLO_AMP = False
    result, lines = train(sample, out)
    assert result is None
    assert "\n  No model produced: every head that was to train failed (bbox, polygon, keypoint, polyline, tag)." \
        in lines
    s = summary_of(out)
    assert s["bundle"] is None and s["bundle_error"] is None and len(s["failures"]) == 5
    assert run_state() == [None] * 5
    # Nothing took its place, so the earlier bundle was not moved aside.
    assert (out / "quorel_model.pt").read_bytes() == b"an earlier run's bundle" and s["previous_bundle"] is None
    assert not (out / "quorel_model.previous.pt").exists()


def test_api_names_heads_left_out_by_tasks_and_raises_when_every_head_fails(sample, trainers, tmp_path):
    from quorel_engine import Quorel

    lines = []
    bundle = Quorel().train(sample[0], sample[1], output=str(tmp_path / "a"), tasks="tag,keypoint,bbox",
                            TRAIN_KEYPOINT=False, log=lines.append)
    assert bundle == str(tmp_path / "a" / "quorel_model.pt")
    assert [l for l in lines if " MODEL" in l and l.startswith("  [")] == ["  [1/5] BBOX MODEL", "  [5/5] TAG MODEL"]
    assert "  (head 2 of the 2 this run trains)" in lines
    # Left out by `tasks`: said so; asked for but switched off by a setting: disabled only.
    assert "\n  [2/5] POLYGON \u2014 disabled in config (not asked for: tasks tag,keypoint,bbox)" in lines
    assert "\n  [3/5] KEYPOINT \u2014 disabled in config" in lines
    assert cfg._TASKS_ASKED == ""  # the next run starts without it

    for head in ("bbox", "tag"):
        trainers.behave[head] = lambda t: (_ for _ in ()).throw(RuntimeError("no luck"))
    q = Quorel("old.pt")
    out = tmp_path / "b"
    with pytest.raises(RuntimeError) as e:
        q.train(sample[0], sample[1], output=str(out), tasks=["bbox", "tag"], log=[].append)
    assert str(e.value) == ("No model produced: every head that was to train failed (bbox, tag); "
                            f"see {out / 'training_summary.json'} and the run log.")
    assert q.model_source == "old.pt"


def test_bundle_write_failure_is_recorded_and_no_stale_bundle_returned(sample, trainers, tmp_path, monkeypatch):
    import quorel_infer.bundle as bundle

    def broken(*a, **kw):
        raise OSError("disk full")

    monkeypatch.setattr(bundle, "write_bundle", broken)
    out = tmp_path / "out"
    out.mkdir()
    (out / "quorel_model.pt").write_bytes(b"an earlier run's bundle")
    result, lines = train(sample, out)
    assert result is None
    assert "  [bundle] skipped: OSError: disk full" in lines
    s = summary_of(out)
    assert s["bundle"] is None and s["bundle_error"] == "OSError: disk full"


@pytest.mark.parametrize("name", [None, "run7.pt"])
def test_a_new_run_keeps_one_earlier_bundle(sample, trainers, tmp_path, name):
    out = tmp_path / "out"
    kw = {"model_name": name} if name else {}
    first, lines = train(sample, out, **kw)
    assert summary_of(out)["previous_bundle"] is None and not any("earlier bundle" in l for l in lines)
    prev = out / ("run7.previous.pt" if name else "quorel_model.previous.pt")
    for generation in (b"generation 1", b"generation 2"):
        Path(first).write_bytes(generation)
        result, lines = train(sample, out, **kw)
        assert result == first and load_bundle(result)["files"]
        assert prev.read_bytes() == generation  # the one before it went
        assert f"  [bundle] earlier bundle kept \u2192 {prev}" in lines
        s = summary_of(out)
        assert list(s) == SUMMARY_KEYS and s["previous_bundle"] == str(prev)
    assert sorted(p.name for p in out.glob("*.pt")) == sorted([prev.name, Path(first).name])


def test_nothing_to_train_returns_none_even_with_a_stale_bundle(sample, trainers, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (out / "quorel_model.pt").write_bytes(b"stale")
    ds = tmp_path / "empty.xml"
    ds.write_text('<?xml version="1.0"?><annotations><image id="0" name="a.png" width="64" height="64"/>'
                  "</annotations>")
    lines = []
    assert mt.run(str(ds), sample[1], save_dir=str(out), log_fn=lines.append) is None
    assert "\n  ERROR: No annotations found in the dataset." in lines
    assert not (out / "training_summary.json").exists() and not events(lines)
    # All present heads switched off: the run completes without a model, and that is no error.
    result, lines = train(sample, out, **{f"TRAIN_{t.upper()}": False for t in ALL})
    assert result is None and "QUOREL_PLAN heads=" in lines and "    None" in lines
    assert summary_of(out)["bundle"] is None


@pytest.mark.parametrize("interrupted_head", ["keypoint", "bbox"])
def test_interrupt_bundles_the_finished_heads_and_records_the_rest(sample, trainers, tmp_path, monkeypatch,
                                                                   interrupted_head):
    base = tmp_path / "base"
    base.mkdir()
    monkeypatch.setattr(mt, "_open_base_bundle", lambda path, *a: {"dir": str(base), "meta": {
        "path": str(path), "sha256": "0" * 64, "verified": "none", "heads": [], "trained_with": None}})

    def interrupted(t):
        raise KeyboardInterrupt

    def fails(t):
        raise RuntimeError("polygon broke")

    trainers.behave[interrupted_head] = interrupted
    trainers.behave["polygon_yolo"] = fails
    out = tmp_path / "out"
    lines = []
    with pytest.raises(KeyboardInterrupt):
        mt.run(sample[0], sample[1], save_dir=str(out), log_fn=lines.append, base_bundle="b.pt", YOLO_AMP=False)
    done = ALL[:ALL.index(interrupted_head)]
    assert trainers.heads_called() == [{"polygon": "polygon_yolo"}.get(h, h) for h in done + [interrupted_head]]
    assert f"QUOREL_HEAD_END head={interrupted_head} status=interrupted" in lines
    not_started = ALL[ALL.index(interrupted_head) + 1:]
    assert not any(f"head={t} " in l for t in not_started for l in events(lines))
    s = summary_of(out)
    assert list(s) == SUMMARY_KEYS and s["partial"] is True
    assert s["interrupted"] == {"head": interrupted_head, "not_started": not_started}
    # The heads that finished are bundled as a run of only those heads would bundle them; a
    # head that failed before the interrupt stays a failure.
    assert list(s["results"]) == [h for h in done if h != "polygon"]
    assert list(s["failures"]) == [h for h in done if h == "polygon"]
    if s["results"]:
        assert s["bundle"] == str(out / "quorel_model.pt")
        assert list(load_bundle(s["bundle"])["tasks"]) == ["bbox"]
    else:
        assert s["bundle"] is None and not (out / "quorel_model.pt").exists()
        assert not any(l.startswith("\n  No model produced") for l in lines)
    block = lines[lines.index("\n  Interrupted:"):]
    assert block[1] == "    ✗  " + interrupted_head.ljust(22) + " : stopped before it finished"
    assert block[2] == "    ✗  " + "not started".ljust(22) + " : " + ", ".join(not_started)
    assert run_state() == [None] * 5 and cfg._BASE_BUNDLE_DIR == "" and not base.exists()


def test_base_bundle_is_reported_seen_by_the_heads_and_removed(sample, trainers, tmp_path, monkeypatch):
    base = tmp_path / "quorel_base_x"
    base.mkdir()
    meta = {"path": "/abs/base.pt", "sha256": "ab" * 32, "verified": "none", "heads": ["bbox", "tag"],
            "trained_with": {"quorel_version": "0.3.3", "split": {"scheme": "name-sha1-v1", "seed": 7,
                                                                  "val_ratio": 0.1}}}
    monkeypatch.setattr(mt, "_open_base_bundle", lambda path, *a: {"dir": str(base), "meta": meta})
    seen = []
    trainers.behave["tag"] = lambda t: seen.append((cfg._BASE_BUNDLE_DIR, cfg._BASE_BUNDLE_VERIFIED,
                                                    cfg._BASE_BUNDLE_ALLOW_UNSIGNED)) or t.default("tag")
    result, lines = train(sample, tmp_path / "out", base_bundle="base.pt", _base_bundle_dir="/elsewhere",
                          _base_bundle_allow_unsigned=True)
    # The heads see how the base was checked; the run leaves none of it behind.
    assert seen == [(str(base), "none", True)] and not base.exists() and cfg._BASE_BUNDLE_DIR == ""
    assert cfg._BASE_BUNDLE_VERIFIED == "" and cfg._BASE_BUNDLE_ALLOW_UNSIGNED is False
    assert "               sha256 abababababababab... | verified: none | heads: bbox, tag" in lines
    assert any(l.startswith("               (not signature-verified") for l in lines)
    assert "  NOTE: the base bundle used a different train/val split (seed 7 vs 42 now, val_ratio 0.1 vs 0.2 now)" \
        ", so this run's validation set can include images the base model trained on - its val metrics may " \
        "read optimistic" in lines
    assert "\n  Initialisation (base bundle):" in lines
    assert "    tag        scratch - no warm-start record: the head failed before its model was built" in lines
    s = summary_of(tmp_path / "out")
    assert s["base_bundle"]["split"]["clean_val"] is False and s["base_bundle"]["heads"] == ["bbox", "tag"]
    assert result is not None


def test_summary_that_cannot_be_written_does_not_cost_the_bundle(sample, trainers, tmp_path, monkeypatch):
    base = tmp_path / "b"
    base.mkdir()
    meta = {"path": "/abs/base.pt", "sha256": "0" * 64, "verified": "signature", "heads": [],
            "trained_with": {"split": {"scheme": "name-sha1-v1", "seed": 42, "val_ratio": 0.2}},
            "odd": object()}
    monkeypatch.setattr(mt, "_open_base_bundle", lambda path, *a: {"dir": str(base), "meta": meta})
    out = tmp_path / "out"
    out.mkdir()
    (out / "training_summary.json").write_text('{"from": "an earlier run"}')
    result, lines = train(sample, out, base_bundle="base.pt")
    assert result == str(out / "quorel_model.pt") and load_bundle(result)["files"]
    assert any(l.startswith("  [summary] could not write ") and "TypeError" in l for l in lines)
    assert not (out / "training_summary.json").exists()
    assert "               sha256 0000000000000000... | verified: signature | heads: none" in lines


def test_save_dir_override_moves_every_derived_path(sample, trainers, tmp_path, monkeypatch):
    guarded = []
    monkeypatch.setattr(mt, "_refuse_overwriting_base", lambda base, save_dir, name: guarded.append(save_dir))
    out = tmp_path / "via_override"
    result, lines = train(sample, tmp_path / "ignored", SAVE_DIR=str(out), model_name="run7.pt")
    assert guarded == [str(out)]
    assert cfg.SAVE_DIR == str(out) and cfg.BBOX_SAVE_DIR == str(out / "quorel_bb")
    assert cfg.MASTER_LOG == str(out / "master_train_log.txt") and cfg.DATA_DIR == str(out / "data")
    assert result == str(out / "run7.pt") and Path(result).is_file()
    assert not (tmp_path / "ignored").exists()


def test_default_needing_a_download_names_the_knob(sample, trainers, tmp_path):
    import urllib.error

    def offline_tag(t):
        try:
            raise urllib.error.URLError("[Errno -3] Temporary failure in name resolution")
        except urllib.error.URLError as e:
            raise RuntimeError("could not load pretrained weights") from e

    def offline_bbox(t):
        raise ConnectionError("Download failure for yolov8s.pt. Environment is not online.")

    trainers.behave.update(tag=offline_tag, bbox=offline_bbox)
    result, lines = train(sample, tmp_path / "out")
    s = summary_of(tmp_path / "out")
    assert s["failures"]["tag"].startswith("could not load pretrained weights \u2014 the default TAG_PRETRAINED=True"
                                           " needs a download that failed; set TAG_PRETRAINED to False")
    assert "set YOLO_BBOX_MODEL_SIZE to a model config such as 'yolov8n.yaml'" in s["failures"]["bbox"]
    assert list(s["results"]) == ["polygon", "keypoint", "polyline"] and result is not None

    # Under the command line, the advice is the option to pass.
    from quorel_engine import cli
    out = tmp_path / "cli"
    cli.main(["train", "--dataset", sample[0], "--images", sample[1], "--output", str(out)])
    s = summary_of(out)
    assert s["failures"]["tag"].endswith("needs a download that failed; pass --set TAG_PRETRAINED=false to train "
                                         "from scratch")
    assert s["failures"]["bbox"].endswith("needs a download that failed; pass --set YOLO_BBOX_MODEL_SIZE=yolov8n.yaml "
                                          "(a model config), or --set YOLO_BBOX_MODEL_SIZE=<a local weights file>")
    assert cfg._on_command_line is False


def test_isolated_heads_go_through_the_child_runner_per_attempt(sample, trainers, tmp_path, monkeypatch):
    attempts = []

    def child(task, log):
        attempts.append((task, cfg.YOLO_AMP))
        log(f"  child output for {task}")
        if task == "bbox" and cfg.YOLO_AMP:
            # As the child runner raises it: the child's own last line is the cause.
            raise RuntimeError("bbox subprocess exited 1") from RuntimeError("RuntimeError: NaN val loss under AMP")
        return trainers.default({"polygon": "polygon_yolo"}.get(task, task))

    monkeypatch.setattr(mt, "_run_task_subprocess", child, raising=False)
    result, lines = train(sample, tmp_path / "out", TASK_SUBPROCESS=True)
    assert attempts == [("bbox", True), ("bbox", False), ("polygon", True), ("keypoint", True),
                        ("polyline", True), ("tag", True)]
    assert trainers.calls == [] and cfg.YOLO_AMP is True
    assert "  child output for tag" in lines
    assert summary_of(tmp_path / "out")["failures"] == {} and result is not None


CVAT_ONE_BOX = ('<annotations>\n<image id="0" name="a.jpg" width="4" height="4">\n'
                '<box label="x" xtl="0" ytl="0" xbr="1" ybr="1"/>\n</image>\n</annotations>\n')


@pytest.mark.parametrize("name, content, fmt, message", [
    ("t.xml", CVAT_ONE_BOX[:-30], "", "{p} is not well-formed XML: Error parsing element attribute: line 3, column 43"),
    ("n.xml", CVAT_ONE_BOX.replace("label", "la\0bel", 1), "",
     "{p} is not well-formed XML: Error parsing element attribute: line 3, column 8"),
    ("c.json", '{"images": {}, "annotations": []}', "", "{p}: COCO: 'images' is not a list"),
    ("c.json", '{"images": [], "annotations": "x"}', "", "{p}: COCO: 'annotations' is not a list"),
    ("a.xml", CVAT_ONE_BOX, "coco",
     "{p} is not COCO JSON (it looks like CVAT XML): Expecting value: line 1 column 1 (char 0)"),
    ("odd.xml", "<x/>", "coco", "{p} is not COCO JSON: Expecting value: line 1 column 1 (char 0)"),
])
def test_a_dataset_that_does_not_parse_is_one_line_naming_it(trainers, tmp_path, name, content, fmt, message):
    p = tmp_path / name
    p.write_text(content)
    with pytest.raises(ValueError) as e:
        mt.run(str(p), str(tmp_path), save_dir=str(tmp_path / "out"), log_fn=lambda line: None, DATASET_FORMAT=fmt)
    assert str(e.value) == message.format(p=p) and trainers.calls == []


@pytest.mark.parametrize("dataset, images, expected", [
    ("", "missing_dir", ["  ERROR: Dataset not found        : '' (set DATASET_PATH or CVAT_XML)",
                         "  ERROR: Images folder not found  : 'missing_dir' (set IMG_DIR)"]),
    ("nope.xml", ".", ["  ERROR: Dataset not found        : 'nope.xml' (set DATASET_PATH or CVAT_XML)"]),
    (".", "missing", ["  ERROR: Images folder not found  : 'missing' (set IMG_DIR)"]),
])
def test_validate_paths(trainers, monkeypatch, tmp_path, dataset, images, expected):
    monkeypatch.chdir(tmp_path)
    lines = []
    monkeypatch.setattr(mt, "_log_fn", lines.append)
    monkeypatch.setattr(cfg, "DATASET_PATH", dataset)
    monkeypatch.setattr(cfg, "IMG_DIR", images)
    with pytest.raises(FileNotFoundError, match="^Fix the above path errors before running.$"):
        mt.validate_paths()
    assert lines == expected


def test_bad_seed_fails_before_the_run_log_and_still_cleans_up(sample, trainers, tmp_path, monkeypatch):
    base = tmp_path / "base"
    base.mkdir()
    monkeypatch.setattr(mt, "_open_base_bundle", lambda path, *a: {"dir": str(base), "meta": {}})
    out = tmp_path / "out"
    with pytest.raises(ValueError):
        mt.run(sample[0], sample[1], save_dir=str(out), base_bundle="b.pt", random_seed="seven")
    assert not (out / "master_train_log.txt").exists() and not base.exists()
    assert run_state() == [None] * 5 and cfg._BASE_BUNDLE_DIR == ""


def test_log_outside_a_run_and_on_an_ascii_console(trainers, tmp_path, monkeypatch, capsys):
    import io

    mt.log()
    assert capsys.readouterr().out == "\n"
    raw = io.BytesIO()
    monkeypatch.setattr(sys, "stdout", io.TextIOWrapper(raw, encoding="ascii", errors="strict"))
    path = tmp_path / "log.txt"
    f = open(path, "w", encoding="utf-8")
    monkeypatch.setattr(mt, "_log_file", f)
    mt.log("done \u2192 ok")
    sys.stdout.flush()
    f.close()
    assert raw.getvalue() == b"done ? ok\n"
    assert path.read_text(encoding="utf-8") == "done \u2192 ok\n"


def test_set_seed_repeats_every_generator():
    import random

    import numpy as np
    import torch

    def draw():
        return random.random(), float(np.random.rand()), float(torch.rand(1))

    mt._set_seed(7)
    first = draw()
    mt._set_seed(7)
    assert draw() == first


def test_train_task_holds_in_process_heads_to_a_checkpoint_on_disk(trainers, tmp_path, monkeypatch):
    ckpt = tmp_path / "best.pt"
    ckpt.write_bytes(b"x")
    assert mt._train_task("tag", [], print, lambda: ckpt) == str(ckpt)
    for returned, message in [(None, "tag trainer produced no checkpoint"),
                              ("", "tag trainer produced no checkpoint (nothing at '')"),
                              (str(tmp_path / "gone.pt"), f"tag trainer produced no checkpoint (nothing at "
                                                          f"'{tmp_path / 'gone.pt'}')")]:
        with pytest.raises(RuntimeError) as err:
            mt._train_task("tag", [], print, lambda: returned)
        assert str(err.value) == message
    # Isolated: only the task and the log go to the child runner; the in-process trainer never runs.
    monkeypatch.setattr(cfg, "TASK_SUBPROCESS", True)
    monkeypatch.setattr(mt, "_run_task_subprocess", lambda task, log: f"{task} via child", raising=False)
    assert mt._train_task("bbox", [], print, lambda: pytest.fail("ran in process")) == "bbox via child"


def test_isolated_head_failing_for_a_download_names_the_knob(sample, trainers, tmp_path, monkeypatch):
    def child(task, log):
        if task == "keypoint":
            log("urllib.error.URLError: <urlopen error [Errno -3] Temporary failure in name resolution>")
            raise RuntimeError("keypoint subprocess exited 1")
        return trainers.default({"polygon": "polygon_yolo"}.get(task, task))

    monkeypatch.setattr(mt, "_run_task_subprocess", child, raising=False)
    result, lines = train(sample, tmp_path / "out", TASK_SUBPROCESS=True)
    assert summary_of(tmp_path / "out")["failures"] == {"keypoint": (
        "keypoint subprocess exited 1 \u2014 the default KP_SEG_PRETRAINED=True needs a download that failed; set "
        "KP_SEG_PRETRAINED to False to train from scratch")}
    assert result is not None


def test_module_as_a_program_reads_the_environment(run_py, tmp_path):
    env = {"SAVE_DIR": str(tmp_path / "out"), "DATASET_PATH": "", "CVAT_XML": "", "IMG_DIR": str(tmp_path)}
    proc = run_py("-m", "quorel_engine.master_train", env=env)
    assert proc.returncode == 1 and "FileNotFoundError: Fix the above path errors before running." in proc.stderr
    log = (tmp_path / "out" / "master_train_log.txt").read_text(encoding="utf-8")
    assert log == proc.stdout and log.endswith(
        "\n--- Step 1: Validating paths ---\n"
        "  ERROR: Dataset not found        : '' (set DATASET_PATH or CVAT_XML)\n")


@pytest.mark.parametrize("kw", [{"model_name": "a:b"}, {"model_id": "run 7"}])
def test_bad_bundle_name_changes_nothing(sample, trainers, tmp_path, kw):
    before = cfg.SAVE_DIR
    with pytest.raises(ValueError):
        mt.run(sample[0], sample[1], save_dir=str(tmp_path / "out"), log_fn=print, **kw)
    assert cfg.SAVE_DIR == before and not (tmp_path / "out").exists()


@pytest.mark.parametrize("error, failure", [
    (OSError(28, "No space left on device"), "[Errno 28] No space left on device (while writing under {out})"),
    # Not a write: nothing about the run folder is added, and no fp32 retry either.
    (ConnectionError("Connection refused"), "Connection refused \u2014 the default YOLO_BBOX_MODEL_SIZE='yolov8s.pt' "
     "needs a download that failed; set YOLO_BBOX_MODEL_SIZE to a model config such as 'yolov8n.yaml', or a local "
     "weights file"),
    (OSError(13, "Permission denied"), "[Errno 13] Permission denied"),
])
def test_a_full_disk_in_a_head_names_the_folder_and_the_run_goes_on(sample, trainers, tmp_path, error, failure):
    """A library's write that fails for lack of space often names no file: the failure names the
    run folder it was writing under, the head is recorded as failed and the others still train."""
    def full(t):
        raise error

    trainers.behave["bbox"] = full
    out = tmp_path / "out"
    result, lines = train(sample, out)
    s = summary_of(out)
    assert s["failures"] == {"bbox": failure.format(out=out)}
    assert result is not None and "tag" in s["results"]
    assert [c[2] for c in trainers.calls if c[0] == "bbox"] == [True]


def test_no_model_from_failed_heads_is_a_failure_even_without_a_summary_file(sample, trainers, tmp_path, capsys):
    """The summary cannot be written (here its name is taken by a folder, as a full disk would
    refuse it): the command still knows the heads failed, says so and exits 1."""
    from quorel_engine import cli

    out = tmp_path / "out"
    (out / "training_summary.json").mkdir(parents=True)
    for head in ("bbox", "polygon_yolo", "keypoint", "polyline", "tag"):
        trainers.behave[head] = lambda t: (_ for _ in ()).throw(OSError(28, "No space left on device"))
    assert cli.main(["train", "--dataset", sample[0], "--images", sample[1], "--output", str(out)]) == 1
    err = capsys.readouterr().err
    assert "No model produced: every head that was to train failed (bbox, polygon, keypoint, polyline, tag); " \
           f"{out / 'training_summary.json'} could not be written, see the run log." in err
    assert mt._last_summary["failures"]["tag"].startswith("[Errno 28] No space left on device")


def test_heads_that_learned_nothing_are_bundled_with_a_warning(trainers, tmp_path):
    """Real keypoint and tag runs on stand-in networks that ignore the image (mIoU 0.0, one tag
    set for every image); the other heads' stand-ins report usable results."""
    from pipeline_stubs import constant_networks
    from quorel_engine.quorel_data import loaders

    seg, tag = constant_networks()
    ws = sys.modules["quorel_engine.warm_start"]
    ws.init_seg = lambda head, backbone, classes, pretrained, save_dir, log_fn: seg(len(classes))
    ws.init_tag = lambda tag_names, pretrained, save_dir, log_fn: tag(len(tag_names))
    spec = importlib.util.spec_from_file_location("make_sample_dataset", TOOL)
    gen = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(gen)
    gen.make_sample_dataset(str(tmp_path / "data"), num_images=10, image_size=(64, 64))
    sample = (str(tmp_path / "data" / "cvat" / "annotations.xml"), str(tmp_path / "data" / "images"))
    images, _labels = loaders.load_dataset(sample[0], img_dir=sample[1], log_fn=lambda m: None)
    quiet = lambda m: None  # noqa: E731

    def real(module, call):
        def run(_t):  # the real module in place while it trains: its parts look themselves up by name
            stub = sys.modules[module.__name__]
            sys.modules[module.__name__] = module
            try:
                return call()
            finally:
                sys.modules[module.__name__] = stub
        return run

    # A box head whose every epoch found nothing (mAP50 0.0), as its results table says.
    trainers.behave["bbox"] = lambda t: write_yolo_run(cfg.BBOX_SAVE_DIR, BOX_CSV.replace("0.5,0.125", "0.0,0.0"))
    trainers.behave["keypoint"] = real(REAL_KP, lambda: REAL_KP.train(images, quiet, ["eye", "nose"]))
    trainers.behave["tag"] = real(REAL_TAG, lambda: REAL_TAG.train(images=images, log_fn=quiet))
    result, lines = train(sample, tmp_path / "out", KP_SEG_INPUT_SIZE=32, KP_SEG_EPOCHS=2, KP_SEG_BATCH_SIZE=2,
                          KP_SEG_LR=1e-3, TAG_EPOCHS=2, TAG_BATCH_SIZE=4, TAG_LR=1e-3, INPUT_SIZE=32,
                          DEVICE="cpu", NUM_WORKERS=0)
    s = summary_of(tmp_path / "out")
    assert result and os.path.isfile(result) and s["bundle"] == result
    assert list(s) == SUMMARY_KEYS and s["failures"] == {}
    assert set(s["results"]) == set(ALL)  # bundled all the same
    assert list(s["warnings"]) == ["bbox", "keypoint", "tag"]
    kp, tg = s["warnings"]["keypoint"], s["warnings"]["tag"]
    assert s["warnings"]["bbox"] == ("learned nothing: best validation mAP50 0.0000 is below 0.01; check "
                                     "YOLO_EPOCHS (50), YOLO_BATCH_SIZE (8), YOLO_BBOX_MODEL_SIZE (yolov8s.pt)")
    assert kp.startswith("learned nothing: best validation mIoU 0.0000 is below 0.1; check KP_SEG_LR (0.001), "
                         "KP_SEG_EPOCHS (2), KP_SEG_PRETRAINED (")
    assert kp.endswith(", and KP_SEG_DISK_RADIUS (6) against KP_SEG_INPUT_SIZE (32)")
    assert tg.startswith("learned nothing: the best epoch predicted the same tags for all ")
    assert tg.endswith("; check TAG_LR (0.001), TAG_EPOCHS (2), TAG_PRETRAINED (True)")
    block = lines[lines.index("\n  Warnings:"):]
    assert block[2:4] == ["    !  " + "keypoint".ljust(22) + " : " + kp, "    !  " + "tag".ljust(22) + " : " + tg]


@pytest.mark.parametrize("report, warned", [
    pytest.param({"val_images": 6, "best_distinct_tag_sets": 1, "f1_by_epoch": [0.2, 0.5]}, True, id="one-tag-set"),
    pytest.param({"val_images": 6, "best_distinct_tag_sets": 2, "f1_by_epoch": [0.4, 0.4, 0.4]}, True,
                 id="flat-f1"),
    pytest.param({"val_images": 6, "best_distinct_tag_sets": 2, "f1_by_epoch": [0.4, 0.6]}, False, id="learning"),
    pytest.param({"val_images": 6, "best_distinct_tag_sets": 2, "f1_by_epoch": [1.0, 1.0]}, False,
                 id="perfect-from-the-start"),
    pytest.param({"val_images": 1, "best_distinct_tag_sets": 1, "f1_by_epoch": [0.5]}, False,
                 id="one-image-one-epoch"),
])
def test_tag_warning_rules(tmp_path, report, warned):
    folder = tmp_path / "quorel_tag"
    folder.mkdir()
    (folder / "val_summary.json").write_text(json.dumps({"best_epoch": 1, **report}))
    got = mt._learning_warnings({"tag": str(folder / "best.pt")}, {"tag": {"f1": 0.5}})
    assert ("tag" in got) == warned


@pytest.mark.parametrize("head, rec, warning", [
    # Segmentation heads: useless below an mIoU of 0.1; "nothing" at zero, "little" above it.
    ("keypoint", {"mIoU": 0.0}, "learned nothing: best validation mIoU 0.0000 is below 0.1"),
    ("polyline", {"mIoU": 0.046}, "learned little: best validation mIoU 0.0460 is below 0.1"),
    ("polygon", {"mIoU": 0.0999}, "learned little: best validation mIoU 0.0999 is below 0.1"),
    ("polyline", {"mIoU": 0.1}, None),
    ("keypoint", {"mIoU": float("nan")}, None),
    # YOLO heads: below a best mAP50 of 0.01 (boxes for the box head, masks for the polygon head).
    ("bbox", {"mAP50": 0.0, "mAP50_95": 0.0}, "learned nothing: best validation mAP50 0.0000 is below 0.01"),
    ("bbox", {"mAP50": 0.0042}, "learned little: best validation mAP50 0.0042 is below 0.01"),
    ("bbox", {"mAP50": 0.01}, None),
    ("polygon", {"mAP50": 0.5, "mask_mAP50": 0.0}, "learned nothing: best validation mask mAP50 0.0000 is below 0.01"),
    ("polygon", {"mAP50": 0.0, "mask_mAP50": 0.25}, None),
    ("tag", {"f1": 0.0}, None),  # the tag head is judged by its validation report, not a score
])
def test_learning_warning_lines(head, rec, warning):
    got = mt._learning_warnings({head: "/nowhere/best.pt"}, {head: rec})
    if warning is None:
        assert got == {}
        return
    knobs = {"bbox": "YOLO_EPOCHS (", "polygon": "YOLO_LR (" if "mAP50" in warning else "POLYGON_SEG_LR (",
             "keypoint": "KP_SEG_LR (", "polyline": "POLY_SEG_LR ("}[head]
    assert list(got) == [head] and got[head].startswith(warning + "; check " + knobs)
