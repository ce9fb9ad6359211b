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
