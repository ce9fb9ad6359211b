"""Segmentation and tag head initialisers: fresh networks, or base weights carried over by name."""
import json
import os

import pytest
import torch

from quorel_engine import config as cfg
from quorel_engine import warm_start as ws
from quorel_infer import models

BB = "mobilenetv3_small_050"  # the fastest backbone timm builds; the round trip uses hrnet_w18_small


@pytest.fixture(autouse=True)
def _threads(few_torch_threads):
    yield


@pytest.fixture
def base(tmp_path, monkeypatch):
    root = tmp_path / "base"
    root.mkdir()
    monkeypatch.setattr(cfg, "_BASE_BUNDLE_DIR", str(root))
    monkeypatch.setattr(cfg, "BASE_BUNDLE_STRICT", False)
    return root


def save(root, rel, obj):
    path = os.path.join(str(root), rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    torch.save(obj, path)
    return path


def seg_net(nc, backbone=BB, seed=5):
    torch.manual_seed(seed)
    net = models.HRNetSegModel(backbone=backbone, num_classes=nc, pretrained=False)
    with torch.no_grad():
        net.classifier.weight.uniform_(1.0, 2.0)
        net.classifier.bias.uniform_(1.0, 2.0)
    return net


def seg_ckpt(classes, backbone=BB, **extra):
    net = seg_net(len(classes), backbone)
    ckpt = {"state_dict": net.state_dict(),
            "config": {"backbone": backbone, "num_classes": len(classes), "classes": list(classes), "input_size": 64},
            "epoch": 3, "best_miou": 0.123456}
    ckpt.update(extra)
    return ckpt


def init_kp(tmp_path, classes, logs, head="keypoint"):
    return ws.init_seg(head, backbone=BB, classes=classes, pretrained=False, save_dir=str(tmp_path / head),
                       log_fn=logs.append)


def test_segmentation_weights_follow_class_names(base, tmp_path):
    old = seg_ckpt(["a", "b"])
    save(base, "quorel_keypoint/best_seg.pt", old)
    classes = ["b", "c"]
    logs = []
    torch.manual_seed(11)
    net = init_kp(tmp_path, classes, logs)
    torch.manual_seed(11)
    untouched = models.HRNetSegModel(backbone=BB, num_classes=2, pretrained=False)
    w, b = net.classifier.weight, net.classifier.bias
    assert torch.equal(w[0], old["state_dict"]["classifier.weight"][1]) and torch.equal(b[0], old["state_dict"]["classifier.bias"][1])
    assert torch.equal(w[1], untouched.classifier.weight[1]) and torch.equal(b[1], untouched.classifier.bias[1])
    assert torch.equal(net.fuse[0].weight, old["state_dict"]["fuse.0.weight"])
    assert classes == ["b", "c"] and next(net.parameters()).device.type == "cpu"
    rec = ws.read_record(str(tmp_path / "keypoint"))
    assert rec["source"] == "quorel_keypoint/best_seg.pt" and rec["architecture"] == BB
    assert rec["classes"] == {"kept": ["b"], "added": ["c"], "removed": ["a"]}
    assert rec["base_checkpoint"] == {"epoch": 3, "mIoU": 0.1235}
    assert rec["tensors"]["class_remapped"] == 2 and rec["tensors"]["reset"] == 0
    assert rec["class_weights_carried"] is True
    assert logs[0] == f"  Warm start   : keypoint <- base bundle quorel_keypoint/best_seg.pt ({BB})"


class Loads(object):
    def __reduce__(self):
        return (os.getcwd, ())


@pytest.mark.parametrize("ckpt, reason", [
    (seg_ckpt(["a"], backbone="resnet18"),
     f"the base bundle's keypoint model is resnet18 but this run is configured for {BB}"),
    ({"state_dict": {}, "config": {"classes": ["a"]}},
     f"the base bundle's keypoint model is None but this run is configured for {BB}"),
    ({"state_dict": {}}, "its checkpoint could not be used (KeyError: 'config')"),
    ({"state_dict": {"classifier.weight": torch.zeros(1, 256, 1, 1)}, "config": {"classes": ["a"], "backbone": BB}},
     "its architecture differs from this run's ("),
    # Plain data only: a pickled object is refused, never run.
    ({"state_dict": Loads(), "config": {"classes": ["a"], "backbone": BB}},
     "its checkpoint could not be used (RuntimeError: refusing to load checkpoint "),
    # Its class names are held against its classifier's rows before anything is carried over.
    ({"state_dict": seg_net(2).state_dict(), "config": {"classes": ["a", "b", "c"], "backbone": BB}},
     "its checkpoint could not be used (RuntimeError: refusing to load checkpoint "),
])
def test_unusable_segmentation_checkpoint_starts_fresh_or_raises_when_strict(base, tmp_path, monkeypatch, ckpt, reason):
    save(base, "quorel_keypoint/best_seg.pt", ckpt)
    logs = []
    net = init_kp(tmp_path, ["a", "b"], logs)
    assert isinstance(net, models.HRNetSegModel) and net.classifier.weight.shape[0] == 2
    rec = ws.read_record(str(tmp_path / "keypoint"))
    assert rec["init"] == "scratch" and rec["reason"].startswith(reason)
    assert logs == ["  Warm start   : NO - keypoint trains from scratch: " + rec["reason"]]

    monkeypatch.setattr(cfg, "BASE_BUNDLE_STRICT", True)
    with pytest.raises(RuntimeError, match="^keypoint: can't warm-start from the base bundle \u2014 "):
        init_kp(tmp_path / "strict", ["a", "b"], logs)
    assert not (tmp_path / "strict").exists()


def test_polygon_trained_as_yolo_seg_in_the_base(base, tmp_path, monkeypatch):
    save(base, "quorel_polygon/train/weights/best.pt", {"model": None})
    logs = []
    net = init_kp(tmp_path, ["a"], logs, head="polygon")
    assert isinstance(net, models.HRNetSegModel)
    assert ws.read_record(str(tmp_path / "polygon"))["reason"] == (
        "the base bundle's polygon model is YOLO-seg (trained on CPU, or with POLYGON_USE_SEG=false) but this run "
        "trains polygon as HRNet seg - set POLYGON_USE_SEG=false to warm-start it")
    monkeypatch.setattr(cfg, "BASE_BUNDLE_STRICT", True)
    with pytest.raises(RuntimeError):
        init_kp(tmp_path / "strict", ["a"], logs, head="polygon")
    # A head the base bundle does not hold never raises, strict or not.
    assert isinstance(init_kp(tmp_path, ["a"], logs, head="polyline"), models.HRNetSegModel)
    assert ws.read_record(str(tmp_path / "polyline"))["reason"] == "the base bundle has no polyline model"


def test_only_a_fresh_model_asks_for_pretrained_weights(base, tmp_path, monkeypatch):
    asked = []
    real = models.HRNetSegModel

    def recording(backbone, num_classes, pretrained):
        asked.append(pretrained)
        return real(backbone=backbone, num_classes=num_classes, pretrained=False)

    monkeypatch.setattr(models, "HRNetSegModel", recording)
    # The stand-in downloads nothing, so the check for an offline machine is not needed.
    from quorel_engine import downloads
    monkeypatch.setattr(downloads, "require_backbone", lambda backbone: None)
    ws.init_seg("keypoint", backbone=BB, classes=["a"], pretrained=True, save_dir=str(tmp_path / "k"),
                log_fn=lambda _: None)
    assert asked == [True]  # no base checkpoint: the fresh model
    save(base, "quorel_keypoint/best_seg.pt", seg_ckpt(["a"]))
    asked.clear()
    ws.init_seg("keypoint", backbone=BB, classes=["a", "b"], pretrained=True, save_dir=str(tmp_path / "k"),
                log_fn=lambda _: None)
    assert asked and not any(asked)


def tag_ckpt(names, seed=9):
    torch.manual_seed(seed)
    net = models.TagClassifier(num_tags=len(names), pretrained=False)
    with torch.no_grad():
        net.head[-1].bias.copy_(torch.arange(len(names), dtype=torch.float32) + 1.0)
    return net.state_dict()


def init_tag(tmp_path, names, logs):
    return ws.init_tag(tag_names=names, pretrained=False, save_dir=str(tmp_path / "tag"), log_fn=logs.append)


@pytest.mark.parametrize("form", ["full", "bare", "empty_names"])
def test_tag_names_from_the_checkpoint_or_the_file_beside_it(base, tmp_path, form):
    sd = tag_ckpt(["rainy", "sunny"])
    ckpt = {"full": {"model_state_dict": sd, "tag_names": ["rainy", "sunny"], "epoch": 7, "val_f1": 0.66666},
            "bare": sd,
            "empty_names": {"model_state_dict": sd, "tag_names": []}}[form]
    save(base, ws._TAG_REL, ckpt)
    if form != "full":
        (base / ws._TAG_NAMES_REL).write_text(json.dumps(["rainy", "sunny"]), encoding="utf-8")
    logs = []
    net = init_tag(tmp_path, ["sunny", "foggy"], logs)
    assert torch.equal(net.head[-1].bias[0], sd["head.4.bias"][1])
    rec = ws.read_record(str(tmp_path / "tag"))
    assert rec["architecture"] == "efficientnet_b0" and rec["source"] == "quorel_tag/best.pt"
    assert rec["classes"] == {"kept": ["sunny"], "added": ["foggy"], "removed": ["rainy"]}
    assert rec["base_checkpoint"] == ({"epoch": 7, "f1": 0.6667} if form == "full" else {"epoch": None, "f1": None})


@pytest.mark.parametrize("names, fragment", [
    (["rainy", "sunny", "windy"], "tag_names.json names 3 classes, but its weights 'head.4.weight' have 2 rows"),
    (None, f"above the limit of {16 << 20} for a list of tag names"),
])
def test_base_tag_names_are_checked(base, tmp_path, names, fragment):
    save(base, ws._TAG_REL, tag_ckpt(["rainy", "sunny"]))
    path = base / ws._TAG_NAMES_REL
    if names is None:  # 17 MB, never read: its size is refused first
        with open(path, "wb") as f:
            f.write(b"[")
            f.seek(17 << 20)
            f.write(b"]")
    else:
        path.write_text(json.dumps(names), encoding="utf-8")
    net = init_tag(tmp_path, ["sunny"], [])
    assert isinstance(net, models.TagClassifier) and net.head[-1].weight.shape[0] == 1
    rec = ws.read_record(str(tmp_path / "tag"))
    assert rec["init"] == "scratch" and rec["reason"].startswith("its checkpoint could not be used (RuntimeError: ")
    assert fragment in rec["reason"], rec["reason"]


def test_tag_checkpoint_without_any_names(base, tmp_path):
    save(base, ws._TAG_REL, tag_ckpt(["a"]))
    net = init_tag(tmp_path, ["a"], [])
    assert isinstance(net, models.TagClassifier)
    reason = ws.read_record(str(tmp_path / "tag"))["reason"]
    assert reason.startswith("its checkpoint could not be used (FileNotFoundError: [Errno 2] No such file")
    assert ws._TAG_NAMES_REL in reason
