"""A real warm start: a signed bundle of tiny heads, verified, unpacked, and every head started from it."""
import os

import pytest
import torch

from fixtures import tiny_models as tm  # sets the offline switches before Ultralytics loads
from quorel_engine import config as cfg
from quorel_engine import warm_start as ws
from quorel_infer import bundle, models, signing

BACKBONE = "hrnet_w18_small"
SEG_HEADS = {"polygon": ("quorel_polygon/best_polygon_seg.pt", ["field", "pond"]),
             "keypoint": ("quorel_keypoint/best_seg.pt", ["eye", "nose"]),
             "polyline": ("quorel_polyline/best_seg.pt", ["river", "road"])}


@pytest.fixture(scope="module")
def opened_base(tmp_path_factory):
    torch.set_num_threads(2)
    run = tmp_path_factory.mktemp("base_run")
    results = {"bbox": os.path.join(str(run), tm.LAYOUT["bbox"]), "tag": os.path.join(str(run), tm.LAYOUT["tag"])}
    tm._yolo_checkpoint(results["bbox"], "yolov8n.yaml", tm.BBOX_NAMES, "detect")
    tm._tag_checkpoint(results["tag"], tm.TAG_NAMES)
    for i, (head, (rel, classes)) in enumerate(SEG_HEADS.items()):
        torch.manual_seed(i)
        net = models.HRNetSegModel(backbone=BACKBONE, num_classes=len(classes), pretrained=False)
        path = os.path.join(str(run), rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        torch.save({"state_dict": net.state_dict(), "epoch": 2, "best_miou": 0.5,
                    "config": {"backbone": BACKBONE, "num_classes": len(classes), "classes": classes,
                               "input_size": 64}}, path)
        results[head] = path
    priv, pub = signing.generate_keypair(str(tmp_path_factory.mktemp("keys") / "signer"))
    path = bundle.write_bundle(str(run), results, log_fn=lambda _m: None, sign_key=priv)
    folder = tmp_path_factory.mktemp("unpacked")
    bundle.unpack_payload(bundle.load_bundle(path, verify_key=pub), str(folder))
    return folder


def test_every_head_starts_from_the_verified_base(opened_base, tmp_path, monkeypatch):
    monkeypatch.setattr(cfg, "_BASE_BUNDLE_DIR", str(opened_base))
    monkeypatch.setattr(cfg, "_BASE_BUNDLE_VERIFIED", "pinned_key")
    monkeypatch.setattr(cfg, "BASE_BUNDLE_STRICT", True)  # nothing may fall back to a fresh start
    assert ws.heads_in(str(opened_base)) == ["bbox", "polygon", "keypoint", "polyline", "tag"]
    dirs = {h: str(tmp_path / h) for h in ws._HEADS}
    logs = []

    yolo_init = ws.init_yolo("bbox", label_names=["person", "truck"], default_model="yolov8n.yaml",
                             knob="YOLO_BBOX_MODEL_SIZE", save_dir=dirs["bbox"], log_fn=logs.append)
    from ultralytics import YOLO
    assert YOLO(yolo_init).names == {0: "person", 1: "truck"}

    for head, (rel, classes) in SEG_HEADS.items():
        run_classes = [classes[1], "new"]
        net = ws.init_seg(head, backbone=BACKBONE, classes=run_classes, pretrained=False, save_dir=dirs[head],
                          log_fn=logs.append)
        old = torch.load(os.path.join(str(opened_base), rel), map_location="cpu", weights_only=True)["state_dict"]
        assert torch.equal(net.classifier.weight[0], old["classifier.weight"][1])
        assert torch.equal(net.encoder.conv1.weight, old["encoder.conv1.weight"])

    tag = ws.init_tag(tag_names=["rainy", "sunny"], pretrained=False, save_dir=dirs["tag"], log_fn=logs.append)
    old_tag = torch.load(os.path.join(str(opened_base), tm.LAYOUT["tag"]), weights_only=True)["model_state_dict"]
    # The base's order is sunny, rainy: the rows are swapped into this run's order.
    assert torch.equal(tag.head[-1].bias, old_tag["head.4.bias"].flip(0))

    summary = ws.summarize(list(ws._HEADS), dirs, True)
    assert {h: r["init"] for h, r in summary.items()} == {h: "base_bundle" for h in ws._HEADS}
    assert summary["tag"]["classes"] == {"kept": ["rainy", "sunny"], "added": [], "removed": []}
    assert summary["keypoint"]["base_checkpoint"] == {"epoch": 2, "mIoU": 0.5}
    assert sum(line.startswith("  Warm start   : ") for line in logs) == 5
