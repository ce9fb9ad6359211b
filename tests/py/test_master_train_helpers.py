"""The pipeline's helpers on their own: the Ultralytics note, the split check, the metrics
reader, the full-precision retry and the checkpoint salvage."""
import os
import sys
import time

import pytest

import quorel_engine.master_train as mt
from quorel_engine import config as cfg

DIVERGE = ("Ultralytics {v} is installed. From 8.4.91 on, YOLO training ({heads}) diverges on small datasets "
           "(measured on 8.4.108 and 8.4.150); quorel supports >=8.4.52,<8.4.91. Use ultralytics==8.4.90.")
CRASH = ("Ultralytics {v} is installed. 8.4.0-8.4.51 crash YOLO-seg polygon training on any batch with no "
         "assigned object. Use ultralytics==8.4.90.")


@pytest.mark.parametrize("plan, as_seg, version, expected", [
    (["bbox"], False, "8.4.91", DIVERGE.format(v="8.4.91", heads="bbox")),
    (["bbox", "polygon"], False, "8.5.0", DIVERGE.format(v="8.5.0", heads="bbox, polygon")),
    (["bbox", "polygon"], True, "9.0.0", DIVERGE.format(v="9.0.0", heads="bbox")),
    (["bbox", "polygon"], False, "8.4.100rc1", DIVERGE.format(v="8.4.100rc1", heads="bbox, polygon")),
    (["bbox", "polygon"], False, "8.4.90", None),
    (["bbox", "polygon"], False, "8.4.52", None),
    (["bbox", "polygon"], False, "8.4.90rc1", None),
    (["polygon"], False, "8.4.51", CRASH.format(v="8.4.51")),
    (["polygon"], False, "7.9.9", CRASH.format(v="7.9.9")),
    (["bbox", "polygon"], True, "8.4.51", None),
    (["polygon"], True, "9.0.0", None),
    (["bbox"], False, "8.4", None),
    (["bbox"], False, "v8.4.100", None),
    (["bbox"], False, "", None),
])
def test_ultralytics_note(plan, as_seg, version, expected):
    assert mt._ultralytics_note(plan, as_seg, version) == expected


def test_ultralytics_note_without_yolo_heads_or_package(monkeypatch):
    monkeypatch.delitem(sys.modules, "ultralytics", raising=False)
    assert mt._ultralytics_note(["keypoint", "polyline", "tag"], False) is None
    assert "ultralytics" not in sys.modules
    monkeypatch.setitem(sys.modules, "ultralytics", None)  # absent: the import fails
    assert mt._ultralytics_note(["bbox"], False) is None


OLD = "the base bundle was trained before quorel 0.3.2"
NOW = {"scheme": "name-sha1-v1", "seed": 42, "val_ratio": 0.2}


@pytest.mark.parametrize("trained_with, clean, parts", [
    (None, False, None),
    ({}, False, None),
    ({"quorel_version": "0.3.1"}, False, None),
    ({"split": {}}, False, None),
    ({"split": dict(NOW)}, True, None),
    ({"split": {**NOW, "seed": 42.0}}, True, None),
    ({"split": {**NOW, "val_ratio": 0.3}}, True, None),
    ({"split": {**NOW, "val_ratio": 0.1}}, False, "val_ratio 0.1 vs 0.2 now"),
    ({"split": {"scheme": "name-sha1-v1", "seed": 42}}, False, "val_ratio None vs 0.2 now"),
    ({"split": {"scheme": "old", "seed": 7, "val_ratio": 0.2}}, False,
     "scheme 'old' vs 'name-sha1-v1' now, seed 7 vs 42 now"),
    ({"split": {"scheme": "name-sha1-v1", "val_ratio": 0.2}}, False, "seed None vs 42 now"),
])
def test_split_check(trained_with, clean, parts):
    check = mt._split_check(trained_with)
    assert list(check) == ["clean_val", "base", "this_run", "note"]
    assert check["clean_val"] is clean and check["this_run"] == NOW
    if clean:
        assert check["note"] is None and check["base"] == trained_with["split"]
    elif parts is None:
        assert check["base"] is None and check["note"].startswith(OLD)
    else:
        assert check["note"] == (f"the base bundle used a different train/val split ({parts}), so this run's "
                                 "validation set can include images the base model trained on - its val metrics "
                                 "may read optimistic")


def test_split_follows_the_configuration(monkeypatch):
    monkeypatch.setattr(cfg, "RANDOM_SEED", "7")
    monkeypatch.setattr(cfg, "VAL_RATIO", 0.0)
    assert mt._split_now() == {"scheme": "name-sha1-v1", "seed": 7, "val_ratio": 0.0}
    assert mt._split_check({"split": {"scheme": "name-sha1-v1", "seed": 7}})["clean_val"] is True
    monkeypatch.setattr(cfg, "RANDOM_SEED", "seven")
    with pytest.raises(ValueError):
        mt._split_now()


# ---- metrics ---------------------------------------------------------------------------------

def yolo_run(tmp_path, name, csv_text):
    weights = tmp_path / name / "train" / "weights"
    weights.mkdir(parents=True)
    (weights / "best.pt").write_bytes(b"opaque")
    if csv_text is not None:
        (weights.parent / "results.csv").write_text(csv_text, encoding="utf-8")
    return str(weights / "best.pt")


BOX_HEAD = " epoch, metrics/precision(B),metrics/recall(B),metrics/mAP50(B),metrics/mAP50-95(B)\n"


@pytest.mark.parametrize("csv_text, expected", [
    # The best row by mAP50-95; the earlier of two equal rows; blanks around numbers.
    (BOX_HEAD + "1,0.1,0.2,0.3,0.4\n2, 0.123456 ,0.5,0.6,0.7\n3,0.9,0.9,0.9,0.7\n",
     {"mAP50": 0.6, "mAP50_95": 0.7, "precision": 0.1235, "recall": 0.5}),
    # Scores that are not numbers count as 0.0: the first row wins.
    (BOX_HEAD + "1,0.1,0.2,0.3,\n\n2,0.5,0.5,0.5,x\n", {"mAP50": 0.3, "precision": 0.1, "recall": 0.2}),
    # A NaN first row stays the best.
    (BOX_HEAD + "1,0.1,0.2,0.3,nan\n2,0.5,0.5,0.5,0.9\n",
     {"mAP50": 0.3, "precision": 0.1, "recall": 0.2, "mAP50_95": float("nan")}),
    # A missing column leaves its key out; a segmentation table gives the mask keys too.
    ("epoch,metrics/mAP50(B),metrics/mAP50-95(B),metrics/mAP50(M),metrics/mAP50-95(M),metrics/recall(M)\n"
     "1,0.5,0.1,0.2,0.3,0.4\n2,0.5,0.3,0.2,0.0,1\n",
     {"mAP50": 0.5, "mAP50_95": 0.1, "mask_mAP50": 0.2, "mask_mAP50_95": 0.3, "mask_recall": 0.4}),
    (BOX_HEAD, None),                     # header only
    (None, None),                         # no table at all
    # Cells beyond the header reached by a search end the reading of that table.
    ("epoch,metrics/mAP50-95(B)\n1,0.5,extra\n", None),
])
def test_yolo_metrics_from_the_results_table(tmp_path, csv_text, expected):
    got = mt._collect_metrics({"bbox": yolo_run(tmp_path, "bb", csv_text)})
    if expected is None:
        assert got == {}
        return
    rec = got["bbox"]
    assert [k for k in rec] == [k for k in ["mAP50", "mAP50_95", "precision", "recall", "mask_mAP50",
                                            "mask_mAP50_95", "mask_precision", "mask_recall"] if k in expected]
    for k, v in expected.items():
        assert (rec[k] != rec[k] and v != v) or rec[k] == v, k


def test_checkpoint_metrics(tmp_path):
    import torch

    seg, tag, odd = tmp_path / "seg.pt", tmp_path / "tag.pt", tmp_path / "odd.pt"
    torch.save({"best_miou": 0.123456, "epoch": 3}, seg)
    torch.save({"val_loss": 0.5, "val_f1": 2 / 3}, tag)
    torch.save({"best_miou": "high"}, odd)
    got = mt._collect_metrics({"polygon": str(seg), "tag": str(tag), "keypoint": str(odd),
                               "polyline": str(tmp_path / "missing" / "x.pt"), "bbox": None})
    assert got == {"polygon": {"mIoU": 0.1235}, "tag": {"f1": 0.6667, "val_loss": 0.5}}
    assert list(got["tag"]) == ["f1", "val_loss"]
    assert mt._collect_metrics({}) == {} and mt._collect_metrics(None) == {}


# ---- retry and salvage -----------------------------------------------------------------------

class Attempts:
    def __init__(self, *outcomes):
        self.outcomes = list(outcomes)
        self.amp = []

    def __call__(self, images, log_fn, **kw):
        self.amp.append(getattr(cfg, "YOLO_AMP", "absent"))
        out = self.outcomes.pop(0)
        if isinstance(out, BaseException):
            raise out
        return out


def _raised_from(error, cause):
    error.__cause__ = cause
    return error


@pytest.mark.parametrize("amp, outcomes, result, amp_seen", [
    (True, ["best.pt"], "best.pt", [True]),
    ("yes", [RuntimeError("nan"), "fp32.pt"], "fp32.pt", ["yes", False]),
    ("absent", [RuntimeError("nan"), "fp32.pt"], "fp32.pt", ["absent", False]),
    (True, [RuntimeError("loss is inf"), RuntimeError("second")], RuntimeError("second"), [True, False]),
    (True, [ValueError("fp16 overflow"), "fp32.pt"], "fp32.pt", [True, False]),
    (False, [RuntimeError("nan")], RuntimeError("nan"), [False]),
    (0, [RuntimeError("nan")], RuntimeError("nan"), [0]),
    # Failures that full precision would not change are not retried.
    (True, [FileNotFoundError("yolov8s.pt does not exist (download failed)")],
     FileNotFoundError("yolov8s.pt does not exist"), [True]),
    (True, [RuntimeError("Dataset 'data.yaml' images not found, finance")], RuntimeError("images not found"), [True]),
    (True, [_raised_from(RuntimeError("head failed"), RuntimeError("NaN in the validation loss")), "fp32.pt"],
     "fp32.pt", [True, False]),
    (True, [KeyboardInterrupt()], KeyboardInterrupt(), [True]),
])
def test_full_precision_retry(monkeypatch, amp, outcomes, result, amp_seen):
    if amp == "absent":
        monkeypatch.delattr(cfg, "YOLO_AMP")
    else:
        monkeypatch.setattr(cfg, "YOLO_AMP", amp)
    lines = []
    fn = Attempts(*outcomes)
    if isinstance(result, BaseException):
        with pytest.raises(type(result), match=str(result) or None):
            mt._train_yolo_with_fp32_fallback(fn, [], lines.append)
    else:
        assert mt._train_yolo_with_fp32_fallback(fn, [], lines.append) == result
    assert fn.amp == amp_seen
    retried = len(amp_seen) == 2
    # Restored, whatever happened; an absent knob counted as on and comes back as True.
    assert getattr(cfg, "YOLO_AMP", "absent") == (True if amp == "absent" and retried else amp)
    assert lines == ([f"  AMP (fp16) training failed: {outcomes[0]}",
                      "  Retrying once in fp32 (amp=False) \u2014 the standard fix for the AMP NaN val-loss on "
                      "newer GPUs..."] if retried else [])


def test_salvage_takes_only_this_runs_checkpoint(tmp_path):
    best = tmp_path / "train" / "weights" / "best.pt"
    assert mt._salvage_yolo_best(str(tmp_path), time.time()) is None
    best.parent.mkdir(parents=True)
    best.write_bytes(b"x")
    start = 1_700_000_000.0
    os.utime(best, (start, start))
    assert mt._salvage_yolo_best(str(tmp_path), start) == str(best)
    assert mt._salvage_yolo_best(str(tmp_path), start + 0.5) is None
    mt._free_gpu()  # no GPU here: only the garbage collection runs
