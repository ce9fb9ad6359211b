"""quorel_infer.models: HRNetSegModel and TagClassifier as real nn.Modules whose attribute names
are the checkpoint format. Random initialisation only (pretrained false): nothing downloads."""

import io
import pickle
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
    """The same layers written as an ordinary Python module."""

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


def test_plain_python_state_dict_loads_and_computes_the_same(seg3):
    torch.manual_seed(1)
    plain = PlainSeg(BACKBONE, 3).eval()
    ours = models.HRNetSegModel(backbone=BACKBONE, num_classes=3, pretrained=False)
    ours.load_state_dict(plain.state_dict(), strict=True)
    ours.eval()
    x = torch.randn(1, 3, 64, 96)
    with torch.no_grad():
        assert torch.equal(ours(x), plain(x))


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
