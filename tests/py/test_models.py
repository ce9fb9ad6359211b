"""quorel_infer.models: HRNetSegModel and TagClassifier as real nn.Modules whose attribute names
are the checkpoint format. Random initialisation only (pretrained false): nothing downloads."""

import copy
import io
import pickle
import cv2
import numpy as np
import pytest
import torch
from torch import nn

import quorel_infer.models as models

BACKBONE = "hrnet_w18_small"  # the smallest HRNet timm offers


@pytest.fixture(scope="module", autouse=True)
def one_thread():
    # Tiny CPU models run fastest (and steadiest on a busy machine) on one thread.
    saved = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(saved)


@pytest.fixture(scope="module")
def seg3():
    torch.manual_seed(0)
    return models.HRNetSegModel(backbone=BACKBONE, num_classes=3, pretrained=False)


@pytest.fixture(scope="module")
def tag4():
    torch.manual_seed(0)
    return models.TagClassifier(num_tags=4, pretrained=False)


def test_loading_the_module_imports_neither_timm_nor_torchvision(run_py):
    code = ("import sys, quorel_infer.models as m; "
            "print(sorted(k for k in ('timm', 'torchvision') if k in sys.modules), m.nn is sys.modules['torch.nn'], "
            "m.F is sys.modules['torch.nn.functional'])")
    out = run_py("-c", code, check=True).stdout
    assert out.split() == ["[]", "True", "True"]


def test_classes_are_nn_modules_of_this_module():
    for cls in (models.HRNetSegModel, models.TagClassifier):
        assert issubclass(cls, nn.Module)
        assert cls.__module__ == "quorel_infer.models"


# ---- HRNetSegModel ------------------------------------------------------------------------


def test_seg_state_dict_keys(seg3):
    keys = list(seg3.state_dict())
    enc = [k for k in keys if k.startswith("encoder.")]
    assert keys[:len(enc)] == enc  # encoder first
    assert keys[len(enc):] == ["fuse.0.weight", "fuse.1.weight", "fuse.1.bias", "fuse.1.running_mean",
                               "fuse.1.running_var", "fuse.1.num_batches_tracked", "classifier.weight",
                               "classifier.bias"]
    ch = seg3.encoder.feature_info.channels()
    sd = seg3.state_dict()
    assert sd["fuse.0.weight"].shape == (256, sum(ch[1:]), 1, 1)
    assert sd["classifier.weight"].shape == (3, 256, 1, 1) and sd["classifier.bias"].shape == (3,)
    assert seg3._skip_first is True and "_skip_first" not in seg3._buffers
    assert [type(m) for m in seg3.fuse] == [nn.Conv2d, nn.BatchNorm2d, nn.ReLU, nn.Dropout2d]
    assert seg3.fuse[2].inplace and seg3.fuse[3].p == 0.1


@pytest.mark.parametrize("classes,size", [(1, (64, 96)), (3, (96, 64))])
def test_seg_logits_at_input_size(seg3, classes, size):
    model = seg3 if classes == 3 else models.HRNetSegModel(backbone=BACKBONE, num_classes=1, pretrained=False)
    model.eval()
    with torch.no_grad():
        out = model(torch.randn(2, 3, *size))
    assert out.shape == (2, classes) + size


def test_seg_sizes_not_a_multiple_of_32():
    # HRNet's own branch fusion needs sides divisible by 32; any other timm feature backbone gets
    # its maps resized back to the input size whatever the side.
    model = models.HRNetSegModel(backbone="resnet10t", num_classes=2, pretrained=False).eval()
    with torch.no_grad():
        assert model(torch.randn(1, 3, 50, 70)).shape == (1, 2, 50, 70)


def test_seg_class_count_changes_only_the_classifier(seg3):
    other = models.HRNetSegModel(backbone=BACKBONE, num_classes=5, pretrained=False)
    a, b = seg3.state_dict(), other.state_dict()
    assert list(a) == list(b)
    differ = [k for k in a if a[k].shape != b[k].shape]
    assert differ == ["classifier.weight", "classifier.bias"]


def test_seg_checkpoint_round_trip_and_pickling(seg3):
    buf = io.BytesIO()
    torch.save({"state_dict": seg3.state_dict()}, buf)
    buf.seek(0)
    fresh = models.HRNetSegModel(backbone=BACKBONE, num_classes=3, pretrained=False)
    fresh.load_state_dict(torch.load(buf, weights_only=True)["state_dict"], strict=True)
    x = torch.randn(1, 3, 64, 64)
    seg3.eval(), fresh.eval()
    with torch.no_grad():
        assert torch.equal(seg3(x), fresh(x))
        clone = pickle.loads(pickle.dumps(seg3))
        assert type(clone) is models.HRNetSegModel and torch.equal(clone(x), seg3(x))


class PlainSeg(nn.Module):
    """The same layers written as an ordinary Python module, computed the straightforward way:
    every coarse map resized to the stride-4 size, all concatenated, then fused."""

    def __init__(self, backbone, num_classes):
        super().__init__()
        import timm
        self.encoder = timm.create_model(backbone, features_only=True, pretrained=False)
        ch = self.encoder.feature_info.channels()
        self.fuse = nn.Sequential(nn.Conv2d(sum(ch[1:]), 256, kernel_size=1, bias=False), nn.BatchNorm2d(256),
                                  nn.ReLU(inplace=True), nn.Dropout2d(0.1))
        self.classifier = nn.Conv2d(256, num_classes, kernel_size=1)

    def forward(self, x):
        used = self.encoder(x)[1:]
        size = used[0].shape[-2:]
        z = torch.cat([used[0]] + [nn.functional.interpolate(f, size=size, mode="bilinear", align_corners=False)
                                   for f in used[1:]], dim=1)
        z = self.classifier(self.fuse(z))
        return nn.functional.interpolate(z, size=x.shape[-2:], mode="bilinear", align_corners=False)


def _close(a, b, rel):
    """Equal up to rounding: the largest difference against the largest magnitude."""
    scale = max(float(a.abs().max()), float(b.abs().max()), 1e-30)
    return float((a - b).abs().max()) <= rel * scale


@pytest.fixture(scope="module")
def plain_and_ours():
    """Pairs of the plain module and ours holding the same random weights, per backbone."""
    made = {}

    def get(backbone):
        if backbone not in made:
            torch.manual_seed(1)
            plain = PlainSeg(backbone, 3)
            # Non-trivial batch-norm statistics, so evaluation mode does more than scale by one.
            with torch.no_grad():
                plain.fuse[1].running_mean.uniform_(-0.5, 0.5)
                plain.fuse[1].running_var.uniform_(0.5, 2.0)
            ours = models.HRNetSegModel(backbone=backbone, num_classes=3, pretrained=False)
            ours.load_state_dict(plain.state_dict(), strict=True)
            made[backbone] = plain, ours
        return made[backbone]

    return get


# The reduction of each map before resizing reorders sums only: the logits agree up to rounding.
# Sides that are not multiples of 32 (possible with other timm backbones than HRNet) give coarse
# maps that do not divide the stride-4 map evenly.
@pytest.mark.parametrize("backbone,size,mode", [
    (BACKBONE, (64, 96), "eval"),
    (BACKBONE, (96, 64), "train"),
    ("resnet10t", (50, 70), "train"),
    ("hrnet_w18", (64, 64), "eval"),
    ("hrnet_w18", (64, 128), "train"),
])
def test_seg_fused_forward_matches_the_plain_computation(plain_and_ours, backbone, size, mode):
    plain, ours = plain_and_ours(backbone)
    # Copies, as training mode moves the batch-norm statistics; in double precision, since an
    # untrained deep network amplifies float32 rounding in some gradients past any fixed bound
    # (how far depends on the machine's kernels), while reordered sums stay far below it here.
    plain, ours = copy.deepcopy(plain).double(), copy.deepcopy(ours).double()
    plain.train(mode == "train"), ours.train(mode == "train")
    torch.manual_seed(2)
    x = torch.randn(2, 3, *size, dtype=torch.float64)
    probe = torch.randn(2, 3, *size, dtype=torch.float64)
    outs, grads = [], []
    for model in (plain, ours):
        torch.manual_seed(3)  # the same dropout channels in both
        out = model(x)
        (out * probe).sum().backward()
        outs.append(out.detach())
        grads.append({k: p.grad for k, p in model.named_parameters()})
    assert outs[0].shape == outs[1].shape == (2, 3) + size
    assert _close(outs[0], outs[1], 1e-5), float((outs[0] - outs[1]).abs().max())
    assert not torch.equal(outs[0], torch.zeros_like(outs[0]))
    for k, g in grads[0].items():
        assert g is not None and grads[1][k] is not None, k
        assert _close(g, grads[1][k], 1e-4), (k, float((g - grads[1][k]).abs().max()))
    if mode == "train":
        for k in ("running_mean", "running_var"):
            assert _close(getattr(plain.fuse[1], k), getattr(ours.fuse[1], k), 1e-5), k
        assert int(ours.fuse[1].num_batches_tracked) == 1


def test_plain_python_state_dict_loads_and_computes_the_same(plain_and_ours):
    # A checkpoint written from the plain module loads strictly and predicts the same up to rounding.
    plain, ours = plain_and_ours(BACKBONE)
    buf = io.BytesIO()
    torch.save({"state_dict": plain.state_dict()}, buf)
    buf.seek(0)
    fresh = models.HRNetSegModel(backbone=BACKBONE, num_classes=3, pretrained=False)
    fresh.load_state_dict(torch.load(buf, weights_only=True)["state_dict"], strict=True)
    assert list(fresh.state_dict()) == list(plain.state_dict())
    plain.eval(), fresh.eval()
    x = torch.randn(1, 3, 64, 96)
    with torch.no_grad():
        assert _close(fresh(x), plain(x), 1e-5)


def _images():
    rng = np.random.default_rng(5)
    shapes = np.full((90, 120, 3), 40, np.uint8)
    cv2.circle(shapes, (40, 45), 20, (200, 180, 30), -1)
    cv2.line(shapes, (0, 80), (119, 10), (20, 220, 240), 5)
    ramp = np.repeat(np.linspace(0, 255, 120, dtype=np.float32)[None, :, None], 90, 0).repeat(3, 2)
    return [("noise", rng.integers(0, 256, (90, 120, 3), dtype=np.uint8)),
            ("flat", np.full((90, 120, 3), 128, np.uint8)),
            ("ramp", ramp.astype(np.uint8)),
            ("shapes", shapes)]


PROB_TOL = 1e-5  # rounding of the reordered sums, carried through the sigmoid and the resize


def _keyed(dets):
    """Each detection with its score taken out, to compare geometry exactly and scores apart."""
    return [{k: v for k, v in d.items() if k != "score"} for d in dets], [d["score"] for d in dets]


# The threshold is put at each class's median logit, so that half the pixels lie above it and many
# lie close to it: where a rounding-level change could move a pixel across, the decoders must give
# the same detections, or the pixels that moved must lie within rounding of the threshold.
@pytest.mark.parametrize("name,bgr", _images(), ids=[n for n, _ in _images()])
def test_seg_fused_forward_gives_the_same_detections(plain_and_ours, name, bgr):
    import quorel_infer.postprocess as pp
    plain, ours = plain_and_ours(BACKBONE)
    plain.eval(), ours.eval()
    h, w = bgr.shape[:2]
    saved = plain.classifier.bias.detach().clone()
    try:
        with torch.no_grad():
            logits = plain(pp.preprocess(bgr, 64, "cpu"))[0]
            centred = saved - logits.flatten(1).median(dim=1).values
            plain.classifier.bias.copy_(centred)
            ours.classifier.bias.copy_(centred)
        old = pp.seg_probs(plain, bgr, 64, "cpu", h, w)
        new = pp.seg_probs(ours, bgr, 64, "cpu", h, w)
    finally:
        with torch.no_grad():
            plain.classifier.bias.copy_(saved)
            ours.classifier.bias.copy_(saved)
    assert float(np.abs(old - new).max()) <= PROB_TOL
    assert (np.abs(old - 0.5) < 1e-2).sum() > 100, "no pixel near the threshold: the case tests nothing"
    moved = (old > 0.5) != (new > 0.5)
    # A pixel that crossed was at the threshold in both maps.
    assert np.all(np.abs(old[moved] - 0.5) <= PROB_TOL), name
    if moved.any():
        return  # a documented at-the-threshold difference: the masks differ by those pixels alone
    classes = ["a", "b", "c"]
    # Polygons and polylines follow the mask alone, so their geometry is exact.
    for decode in (lambda p: pp.decode_polygons(p, classes, h, w, min_area=4),
                   lambda p: pp.decode_polylines(p, classes, h, w)):
        (geo_old, s_old), (geo_new, s_new) = _keyed(decode(old)), _keyed(decode(new))
        assert geo_old == geo_new, name
        assert geo_old, "nothing detected: the case tests nothing"
        np.testing.assert_allclose(s_new, s_old, rtol=0, atol=PROB_TOL)
    # A keypoint is its blob's top pixel: where two pixels tie within rounding, either may win.
    kp_old, kp_new = (pp.decode_keypoints(p, classes, h, w, 64) for p in (old, new))
    assert len(kp_old) == len(kp_new) and kp_old, name
    for a, b in zip(kp_old, kp_new):
        assert a["label"] == b["label"] and abs(a["score"] - b["score"]) <= PROB_TOL
        if (a["x"], a["y"]) != (b["x"], b["y"]):
            c = classes.index(a["label"])
            at_b = old[c, int(b["y"]), int(b["x"])]
            assert abs(at_b - a["score"]) <= PROB_TOL, (name, a, b)  # a documented tie


def test_seg_never_switches_its_mode_and_trains(seg3):
    model = models.HRNetSegModel(backbone=BACKBONE, num_classes=2, pretrained=False)
    assert model.training
    out = model(torch.randn(2, 3, 64, 64))
    assert model.training
    out.mean().backward()
    assert model.classifier.weight.grad is not None and model.fuse[0].weight.grad is not None


def test_seg_errors_propagate():
    with pytest.raises(RuntimeError):
        models.HRNetSegModel(backbone="no_such_backbone", num_classes=2, pretrained=False)
    with pytest.raises(TypeError):
        models.HRNetSegModel(BACKBONE, 2)


# ---- TagClassifier ------------------------------------------------------------------------


def test_tag_keys_and_head(tag4):
    keys = list(tag4.state_dict())
    assert not any(k.startswith("backbone.classifier") for k in keys)
    assert [k for k in keys if not k.startswith("backbone.")] == ["head.1.weight", "head.1.bias", "head.4.weight",
                                                                   "head.4.bias"]
    assert isinstance(tag4.backbone.classifier, nn.Identity)
    assert [type(m) for m in tag4.head] == [nn.Dropout, nn.Linear, nn.ReLU, nn.Dropout, nn.Linear]
    assert tag4.head[0].p == 0.3 and tag4.head[3].p == 0.2 and tag4.head[1].in_features == 1280


def test_tag_logits_shape_and_class_count():
    one = models.TagClassifier(num_tags=1, pretrained=False).eval()
    with torch.no_grad():
        assert one(torch.randn(2, 3, 32, 32)).shape == (2, 1)
    three = models.TagClassifier(num_tags=3, pretrained=False)
    a, b = one.state_dict(), three.state_dict()
    assert [k for k in a if a[k].shape != b[k].shape] == ["head.4.weight", "head.4.bias"]


def test_tag_pretrained_false_asks_for_no_weights(monkeypatch):
    import torchvision.models as tvm
    seen = []
    real = tvm.efficientnet_b0

    def spy(**kw):
        seen.append(kw)
        return real(**kw)

    monkeypatch.setattr(tvm, "efficientnet_b0", spy)
    models.TagClassifier(num_tags=2, pretrained=False)
    models.TagClassifier(num_tags=2, pretrained=0)
    assert seen == [{"weights": None}, {"weights": None}]


class PlainTag(nn.Module):
    def __init__(self, num_tags):
        super().__init__()
        from torchvision import models as tvm
        base = tvm.efficientnet_b0(weights=None)
        in_feat = base.classifier[1].in_features
        base.classifier = nn.Identity()
        self.backbone = base
        self.head = nn.Sequential(nn.Dropout(0.3), nn.Linear(in_feat, 256), nn.ReLU(inplace=True), nn.Dropout(0.2),
                                  nn.Linear(256, num_tags))

    def forward(self, x):
        return self.head(self.backbone(x))


def test_tag_plain_state_dict_round_trip_and_pickling(tag4):
    plain = PlainTag(4).eval()
    ours = models.TagClassifier(num_tags=4, pretrained=False)
    ours.load_state_dict(plain.state_dict(), strict=True)
    ours.eval()
    x = torch.randn(1, 3, 32, 32)
    with torch.no_grad():
        assert torch.equal(ours(x), plain(x))
        clone = pickle.loads(pickle.dumps(ours))
        assert type(clone) is models.TagClassifier and torch.equal(clone(x), ours(x))
    fresh = models.TagClassifier(num_tags=4, pretrained=False)
    fresh.load_state_dict(tag4.state_dict(), strict=True)


def test_whole_model_pickle_loads_in_a_fresh_process(tmp_path, run_py):
    # Unpickling finds the class through the package's lazy submodule finder.
    model = models.TagClassifier(num_tags=2, pretrained=False)
    torch.save(model, tmp_path / "whole.pt")
    code = ("import torch; m = torch.load('whole.pt', weights_only=False); "
            "print(type(m).__module__, type(m).__name__, m.head[4].out_features)")
    out = run_py("-c", code, check=True, cwd=tmp_path).stdout.split()
    assert out == ["quorel_infer.models", "TagClassifier", "2"]
