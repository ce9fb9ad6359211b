"""Segmentation and tag checkpoints are read by one checked loader: whatever a file states beyond
its weights (backbone, class names, input size, tag names, its zip layout) is held to limits and
refused in words naming the file, before a network larger than its stored weights is built.
Inference, the batch runner, the polyline tool and the warm start all go through it; real heads
load and predict as before."""
import json
import os
import re
import shutil
import subprocess
import sys
import zipfile

import pytest
import torch

from fixtures import tiny_models as tm
from quorel_infer import models
from quorel_infer.model import QuorelModel
import quorel_engine.master_test as mt
import quorel_engine.test_polyline_seg as tool

pytestmark = pytest.mark.usefixtures("few_torch_threads")

KP = tm.LAYOUT["keypoint"]
TAG = tm.LAYOUT["tag"]


@pytest.fixture(scope="module")
def real(tmp_path_factory):
    """A run folder with a tiny keypoint head and a tiny tag head."""
    root = tmp_path_factory.mktemp("real")
    tm.build_run(root, ("keypoint", "tag"))
    return root


def crafted_run(real, dest, head, mutate):
    """A copy of the real run whose `head` checkpoint ("seg": the keypoint head, or "tag") is
    changed by mutate(ckpt), which edits it in place or returns a replacement."""
    shutil.copytree(real, dest)
    path = dest / (KP if head == "seg" else TAG)
    ckpt = torch.load(path, weights_only=True)
    got = mutate(ckpt)
    torch.save(ckpt if got is None else got, path)
    return dest, str(path)


def refusal(path, fragment):
    return f"refusing to load checkpoint {path!r}: {fragment}"


def seg(**config):
    return lambda c: c["config"].update(config)


def weights(fn):
    def mutate(c):
        fn(c["state_dict"])
    return mutate


def _widen(sd):
    sd["fuse.0.weight"] = torch.zeros(256, 7, 1, 1)


SEG_CASES = [
    ("input_size 60000", seg(input_size=60000), "its input_size 60000 is above the limit of 4096 pixels"),
    ("input_size 0", seg(input_size=0), "its input_size 0 is below 1 pixel"),
    ("input_size -3", seg(input_size=-3), "its input_size -3 is below 1 pixel"),
    ("input_size text", seg(input_size="640"), "its input_size '640' is not a whole number of pixels"),
    ("input_size float", seg(input_size=64.5), "its input_size 64.5 is not a whole number of pixels"),
    ("input_size bool", seg(input_size=True), "its input_size True is not a whole number of pixels"),
    ("input_size list", seg(input_size=[64, 64]), "its input_size [64, 64] is not a whole number of pixels"),
    ("classes not rows", seg(classes=["eye", "nose", "ear"]),
     "its config names 3 classes, but its weights 'classifier.weight' have 2 rows, one per class"),
    ("classes not texts", seg(classes=["eye", 7]), "the class names in its config include 7, which is not a text"),
    ("classes not a list", seg(classes="eye,nose"), "the class names in its config are not a list of texts"),
    ("backbone path", seg(backbone="hf-hub:someone/model"), "its backbone 'hf-hub:someone/model' is not the name"),
    ("missing tensor", weights(lambda sd: sd.pop("fuse.0.weight")),
     "its weights lack the tensor 'fuse.0.weight' that the network it describes has"),
    ("extra tensor", weights(lambda sd: sd.update(extra=torch.zeros(1))),
     "its weights hold the tensor 'extra', which the network it describes has not"),
    ("other shape", weights(_widen), "the tensor 'fuse.0.weight' has shape [256, 7, 1, 1] where the network"),
    ("integer weights", weights(lambda sd: sd.update({"classifier.bias": torch.zeros(2, dtype=torch.int64)})),
     "the tensor 'classifier.bias' holds torch.int64 values where the network's holds torch.float32"),
    # A stride of 0 would let one stored row pass for any number of classes.
    ("expanded tensor", weights(lambda sd: sd.update({"classifier.weight": torch.zeros(1, 256, 1, 1).expand(2, -1, -1, -1)})),
     "the tensor 'classifier.weight' stores fewer values than its shape [2, 256, 1, 1] holds"),
    ("weights not a mapping", lambda c: c.update(state_dict=[1, 2]),
     "its weights are list, not a mapping of tensor names to tensors"),
    ("config not a mapping", lambda c: c.update(config=["classes"]), "its config is not a mapping"),
]


def seg_loaders(path):
    """Each caller's load of one segmentation checkpoint."""
    return {
        "QuorelModel": lambda: QuorelModel(str(os.path.dirname(os.path.dirname(path))), device="cpu"),
        "master_test": lambda: mt.load_keypoint_seg(path, "cpu"),
        "polyline tool": lambda: tool.load_seg_model(path, "cpu"),
    }


@pytest.mark.parametrize("name, mutate, fragment", SEG_CASES, ids=[c[0] for c in SEG_CASES])
def test_segmentation_checkpoint_refusals(real, tmp_path, name, mutate, fragment):
    root, path = crafted_run(real, tmp_path / "run", "seg", mutate)
    for caller, load in seg_loaders(path).items():
        with pytest.raises(RuntimeError) as e:
            load()
        assert str(e.value).startswith(refusal(path, fragment)), (caller, str(e.value))


def test_each_caller_keeps_its_message_for_a_file_that_is_no_segmentation_checkpoint(real, tmp_path):
    _, path = crafted_run(real, tmp_path / "run", "seg", lambda c: {"config": c["config"]})
    expected = {
        "QuorelModel": refusal(path, "it holds no 'config' and 'state_dict', as a segmentation checkpoint does"),
        "master_test": f"Keypoint-seg checkpoint at {path} is missing 'config' or 'state_dict' \u2014 was it saved "
                       "by train_keypoint_seg?",
        "polyline tool": f"Checkpoint at {path} is missing 'config' or 'state_dict' keys \u2014 was it saved by "
                         "train_polyline_seg?",
    }
    for caller, load in seg_loaders(path).items():
        with pytest.raises(RuntimeError) as e:
            load()
        assert str(e.value) == expected[caller], caller


# ---- the file itself ---------------------------------------------------------------------------

def _rewrite(path, rename=None, only=None):
    """The zip at `path` rewritten member by member, names changed by `rename`."""
    src = zipfile.ZipFile(path)
    members = [(n, src.read(n)) for n in src.namelist()]
    src.close()
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as out:
        for n, data in (only or members):
            out.writestr(rename(n) if rename else n, data)


def _rename(suffix, to):
    return lambda path: _rewrite(path, rename=lambda n: n[:-len(suffix)] + to if n.endswith(suffix) else n)


def _random_zip(path):
    _rewrite(path, only=[("notes.txt", b"hello")])


def _not_a_zip(path):
    with open(path, "wb") as f:
        f.write(b"\x80\x02}q\x00." + bytes(range(256)))


class Runs:
    def __reduce__(self):
        return (os.getcwd, ())


def _pickled_code(path):
    torch.save({"config": Runs(), "state_dict": {}}, path)


def _huge_number(path):
    torch.save({"config": {"input_size": 10 ** 5000}, "state_dict": {}}, path)


FILE_CASES = [
    ("renamed pickle", _rename("/data.pkl", "/data.pkx"), "it has no member '"),
    ("renamed storage", _rename("/data/0", "/data/0x"), "torch cannot read its archive ("),
    ("random zip renamed .pt", _random_zip, "its member 'notes.txt' is not inside a folder"),
    ("not a zip", _not_a_zip, "it is not a zip archive, as torch checkpoints are"),
    ("pickled code", _pickled_code, "it holds more than plain data ("),
    ("huge number", _huge_number, "it holds a whole number over 255 bytes long, too large to be read"),
]


@pytest.mark.parametrize("name, craft, fragment", FILE_CASES, ids=[c[0] for c in FILE_CASES])
def test_files_torch_cannot_read_are_refused_in_words(real, tmp_path, name, craft, fragment):
    for head, rel in (("seg", KP), ("tag", TAG)):
        root = tmp_path / head
        shutil.copytree(real, root)
        os.remove(root / (TAG if head == "seg" else KP))
        path = str(root / rel)
        craft(path)
        loaders = seg_loaders(path) if head == "seg" else {
            "QuorelModel": lambda: QuorelModel(str(root), device="cpu"),
            "master_test": lambda: mt.load_tag_model(path, 2, "cpu")}
        for caller, load in loaders.items():
            with pytest.raises(RuntimeError) as e:
                load()
            msg = str(e.value)
            assert msg.startswith(refusal(path, fragment)), (caller, msg)
            assert "enforce fail" not in msg and "inline_container" not in msg and "\n" not in msg, msg


def test_a_pipe_or_device_is_refused_before_it_is_read(real, tmp_path, not_a_regular_file):
    """Reading either could block or run forever (a link to /dev/zero never ends)."""
    target = str(not_a_regular_file.path)
    with pytest.raises(RuntimeError, match=f"^{re.escape(refusal(target, 'it is not a regular file'))}$"):
        models._load_seg_checkpoint(target, "cpu")
    root = tmp_path / "run"
    shutil.copytree(real, root)
    names = root / "quorel_tag" / "tag_names.json"
    names.unlink()
    os.symlink(target, names)
    with pytest.raises(RuntimeError, match=f"^refusing to load tag names {re.escape(repr(str(names)))}: it is not a "
                                           "regular file$"):
        QuorelModel(str(root), device="cpu")


# ---- the tag head ------------------------------------------------------------------------------

def tag(**fields):
    return lambda c: c.update(fields)


TAG_CASES = [
    ("input_size 60000", tag(input_size=60000), None, "its input_size 60000 is above the limit of 4096 pixels"),
    ("input_size -1", tag(input_size=-1), None, "its input_size -1 is below 1 pixel"),
    ("input_size text", tag(input_size="640"), None, "its input_size '640' is not a whole number of pixels"),
    ("names not rows", None, '["sunny", "rainy", "windy"]',
     "tag_names.json names 3 classes, but its weights 'head.4.weight' have 2 rows, one per class"),
]


@pytest.mark.parametrize("name, mutate, names, fragment", TAG_CASES, ids=[c[0] for c in TAG_CASES])
def test_tag_checkpoint_refusals(real, tmp_path, name, mutate, names, fragment):
    root, path = crafted_run(real, tmp_path / "run", "tag", mutate or (lambda c: None))
    os.remove(root / KP)
    if names is not None:
        (root / "quorel_tag" / "tag_names.json").write_text(names)
    for caller, load in {"QuorelModel": lambda: QuorelModel(str(root), device="cpu"),
                         "master_test": lambda: mt.load_tag_model(path, len(json.loads(names or "[1, 2]")), "cpu")
                         }.items():
        with pytest.raises(RuntimeError) as e:
            load()
        assert str(e.value).startswith(refusal(path, fragment)), (caller, str(e.value))


def _sparse(path):
    with open(path, "wb") as f:
        f.write(b"[")
        f.seek(17 << 20)
        f.write(b"]")


@pytest.mark.parametrize("write, fragment", [
    (lambda p: p.write_text('{"sunny": 0}'), "it holds no list of names"),
    (lambda p: p.write_text('["sunny", 2]'), "it lists 2, which is not a name"),
    (lambda p: p.write_text('["sunny", '), "it is not UTF-8 JSON (JSONDecodeError: "),
    (lambda p: p.write_bytes(b'["\xff"]'), "it is not UTF-8 JSON (UnicodeDecodeError: "),
    # Bounded before it is read: the bytes between the brackets are never looked at.
    (_sparse, f"the file has {(17 << 20) + 1} bytes, above the limit of {16 << 20} for a list of tag names"),
])
def test_tag_names_are_a_bounded_list_of_texts(real, tmp_path, write, fragment):
    root = tmp_path / "run"
    shutil.copytree(real, root)
    names = root / "quorel_tag" / "tag_names.json"
    write(names)
    expected = f"refusing to load tag names {str(names)!r}: {fragment}"
    with pytest.raises(RuntimeError) as e:
        QuorelModel(str(root), device="cpu")
    assert str(e.value).startswith(expected), str(e.value)
    with pytest.raises(RuntimeError) as e:
        models._read_tag_names(str(names))
    assert str(e.value).startswith(expected)


# ---- what a refused file would have cost -------------------------------------------------------

# One child reads every heavy case in turn; a crash or the kernel's OOM killer ends it and fails
# the cases it had not reported. Its peak memory only grows, so each case's growth above what the
# process held before the first bounds that case's own.
CHILD = r"""
import sys
sys.path.insert(0, sys.argv.pop(1))
from fixtures.memory import peak_bytes
from quorel_infer.model import QuorelModel
import timm, torchvision  # what every load imports anyway, before the baseline
base = peak_bytes()
for root in sys.argv[1:]:
    try:
        QuorelModel(root, device="cpu")
        print("LOADED", flush=True)
    except RuntimeError as e:
        print("REFUSED", str(e).replace("\n", " "), flush=True)
    print("GREW_MB", (peak_bytes() - base) // 2**20, flush=True)
"""

MANY = 500_000


def _giant_backbone(c):
    c["config"]["backbone"] = "vit_gigantic_patch14_clip_224"


def _many_classes(c):
    c["config"]["classes"] = [f"c{i}" for i in range(MANY)]


HEAVY = [
    # Built for real, this backbone alone takes 8 GB; on the meta device it takes nothing.
    ("giant backbone", "seg", _giant_backbone, None, "that the network it describes has"),
    # A classifier for these classes would take 500 MB; the classes are held against its rows first.
    ("many classes", "seg", _many_classes, None, f"its config names {MANY} classes, but its weights"),
    # Beyond what a description holds (17 MB of names): refused before it is unpickled.
    ("huge description", "seg", lambda c: c["config"].update(classes=[f"c{i}" for i in range(2 * MANY)]), None,
     f"above the limit of {16 << 20} for what a checkpoint holds beside its tensors"),
    ("many tag names", "tag", lambda c: None, [f"t{i}" for i in range(MANY)],
     f"tag_names.json names {MANY} classes, but its weights 'head.4.weight' have 2 rows"),
]


@pytest.fixture(scope="module")
def heavy_refusals(real, tmp_path_factory):
    """name -> (checkpoint path, the child's two lines for it), all cases read by one child."""
    roots, paths = [], {}
    for name, head, mutate, names, _ in HEAVY:
        root, path = crafted_run(real, tmp_path_factory.mktemp("heavy") / "run", head, mutate)
        if names is not None:
            (root / "quorel_tag" / "tag_names.json").write_text(json.dumps(names))
        roots.append(str(root))
        paths[name] = path
    proc = subprocess.run([sys.executable, "-c", CHILD, os.path.dirname(os.path.abspath(__file__)), *roots], capture_output=True, text=True, timeout=600)
    lines = proc.stdout.splitlines()
    assert proc.returncode == 0 and len(lines) == 2 * len(HEAVY), proc.stdout + proc.stderr[-3000:]
    return {name: (paths[name], lines[2 * k:2 * k + 2]) for k, (name, *_) in enumerate(HEAVY)}


@pytest.mark.parametrize("name, fragment", [(c[0], c[4]) for c in HEAVY], ids=[c[0] for c in HEAVY])
def test_a_file_describing_a_huge_network_is_refused_without_building_it(heavy_refusals, name, fragment):
    path, lines = heavy_refusals[name]
    assert lines[0].startswith("REFUSED " + refusal(path, "")) and fragment in lines[0], lines
    assert int(lines[1].split()[1]) < 1500, lines[1]  # MB


def test_batch_runner_command_refuses_in_one_line(real, tmp_path, run_py):
    root, path = crafted_run(real, tmp_path / "run", "seg", seg(input_size=60000))
    images = tmp_path / "imgs"
    tm.write_images(images, names=("a.png",))
    proc = run_py("-m", "quorel_engine.master_test", "--images", str(images), "--output", str(tmp_path / "mt"),
                  env={"QUOREL_BUNDLE": "", "DEVICE": "cpu", "SAVE_DIR": str(root), "HF_HUB_OFFLINE": "1"})
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert proc.stderr == "error: " + refusal(path, "its input_size 60000 is above the limit of 4096 pixels") + "\n"
    assert "Traceback" not in proc.stdout + proc.stderr


# ---- real heads --------------------------------------------------------------------------------

def test_real_heads_load_as_a_copying_load_does(real):
    """The checked build gives the network a plain build and load_state_dict give: same tensors,
    same dtypes, same outputs, in eval mode, on the device asked for."""
    ckpt = torch.load(real / KP, weights_only=True)
    plain = models.HRNetSegModel(tm.SEG_BACKBONE, len(tm.KP_CLASSES), False)
    plain.load_state_dict(ckpt["state_dict"])
    plain.eval()
    net, classes, size, config = models._load_seg_checkpoint(str(real / KP), torch.device("cpu"))
    assert (classes, size, config["backbone"]) == (tm.KP_CLASSES, tm.IMGSZ, tm.SEG_BACKBONE)
    assert not net.training and type(net) is models.HRNetSegModel
    got, want = net.state_dict(), plain.state_dict()
    assert list(got) == list(want)
    assert all(got[k].dtype == want[k].dtype and torch.equal(got[k], want[k]) for k in want)
    assert all(t.device.type == "cpu" for t in list(net.parameters()) + list(net.buffers()))
    x = torch.randn(1, 3, 64, 64)
    with torch.no_grad():
        assert torch.equal(net(x), plain(x))

    tag_net, tag_size, thresholds = models._load_tag_checkpoint(str(real / TAG), len(tm.TAG_NAMES), "cpu")
    plain = models.TagClassifier(len(tm.TAG_NAMES), pretrained=False)
    plain.load_state_dict(torch.load(real / TAG, weights_only=True)["model_state_dict"])
    plain.eval()
    with torch.no_grad():
        assert torch.equal(tag_net(x), plain(x))
    assert (tag_size, thresholds, tag_net.training) == (tm.IMGSZ, None, False)


class Anchored(torch.nn.Module):
    """Weights, a persistent buffer, one left out of the state dict and a plain tensor attribute:
    the last two are computed, never stored."""

    def __init__(self):
        super().__init__()
        self.lin = torch.nn.Linear(3, 2)
        self.register_buffer("scale", torch.ones(2))
        self.register_buffer("grid", torch.arange(4.0), persistent=False)
        self.stride = torch.tensor([8.0, 16.0])


def test_build_from_weights_materialises_what_no_file_stores():
    stored = {"lin.weight": torch.arange(6, dtype=torch.float64).reshape(2, 3), "lin.bias": torch.zeros(2),
              "scale": torch.full((2,), 3.0)}
    net = models._build_from_weights(Anchored, stored, "/x/net.pt", "network")
    assert torch.equal(net.grid, torch.arange(4.0)) and torch.equal(net.stride, torch.tensor([8.0, 16.0]))
    # Stored float64 is cast to the network's float32, as a copying load would.
    assert net.lin.weight.dtype == torch.float32 and torch.equal(net.lin.weight, stored["lin.weight"].float())
    assert torch.equal(net.scale, stored["scale"]) and isinstance(net.lin.weight, torch.nn.Parameter)
    assert not any(t.is_meta for t in list(net.parameters()) + list(net.buffers()))
    with pytest.raises(RuntimeError, match=r"^refusing to load network '/x/net.pt': its weights lack the tensor "
                                           r"'scale' that the network it describes has$"):
        models._build_from_weights(Anchored, {k: stored[k] for k in ("lin.weight", "lin.bias")}, "/x/net.pt", "network")


def test_a_network_the_libraries_cannot_build_is_refused_in_words():
    def build():
        raise ValueError("no such layer")

    with pytest.raises(RuntimeError, match=r"^refusing to load network '/x/net.pt': the network it describes cannot be "
                                           r"built \(ValueError: no such layer\)$"):
        models._build_from_weights(build, {}, "/x/net.pt", "network")


def _meta(*shape, dtype=torch.float32):
    return torch.empty(shape, device="meta", dtype=dtype)


F = torch.nn.functional
W = _meta(8, 4, 3, 3)
CH4 = _meta(4)
# Operations a forward pass on meta tensors makes, in the plain case the build works out itself
# and in cases it leaves to torch (other arguments, mismatches that torch refuses).
META_OPS = {
    "conv": lambda: F.conv2d(_meta(2, 4, 16, 12), W),
    "conv_all_args": lambda: torch.conv2d(_meta(1, 4, 17, 9), W, _meta(8), (2, 3), (1, 2), (2, 1), 1),
    "conv_groups": lambda: torch.conv2d(_meta(1, 4, 8, 8), _meta(6, 2, 1, 1), None, 1, 0, 1, 2),
    "conv_padding_text": lambda: F.conv2d(_meta(1, 4, 8, 8), W, padding="same"),
    "conv_channels_misfit": lambda: F.conv2d(_meta(1, 5, 8, 8), W),
    "conv_kernel_too_large": lambda: F.conv2d(_meta(1, 4, 2, 8), W),
    "conv_groups_misfit": lambda: torch.conv2d(_meta(1, 4, 8, 8), _meta(5, 2, 1, 1), None, 1, 0, 1, 2),
    "conv_bias_misfit": lambda: F.conv2d(_meta(1, 4, 8, 8), W, _meta(7)),
    "conv_half_input": lambda: F.conv2d(_meta(1, 4, 8, 8, dtype=torch.float16), W),
    "conv_channels_last": lambda: F.conv2d(_meta(1, 4, 8, 8).to(memory_format=torch.channels_last), W),
    "batch_norm": lambda: F.batch_norm(_meta(2, 4, 5, 5), CH4, CH4, CH4, CH4, False, 0.1, 1e-5),
    "batch_norm_by_module": lambda: torch.nn.BatchNorm2d(4, device="meta").eval()(_meta(2, 4, 5, 5)),
    "batch_norm_channels_misfit": lambda: F.batch_norm(_meta(2, 3, 5, 5), CH4, CH4, training=False),
    "batch_norm_training": lambda: F.batch_norm(_meta(2, 4, 5, 5), CH4, CH4, training=True),
    "cat": lambda: torch.cat([_meta(1, 2, 4, 4), _meta(1, 3, 4, 4)], 1),
    "cat_negative_dim": lambda: torch.cat((_meta(1, 2, 4), _meta(1, 2, 5)), dim=-1),
    "cat_misfit": lambda: torch.cat([_meta(1, 2, 4, 4), _meta(1, 3, 4, 5)], 1),
    "cat_dim_out_of_range": lambda: torch.cat([_meta(1, 2), _meta(1, 2)], 2),
    "cat_mixed_dtypes": lambda: torch.cat([_meta(1, 2), _meta(1, 2, dtype=torch.float16)], 1),
    "add": lambda: _meta(1, 3, 4, 4) + _meta(1, 3, 4, 4),
    "add_broadcast": lambda: _meta(1, 3, 4, 4) + _meta(3, 1, 1),
    "add_misfit": lambda: _meta(1, 3, 4, 4) + _meta(1, 2, 4, 4),
    "silu": lambda: F.silu(_meta(1, 3, 4, 4)),
    "silu_in_place": lambda: torch.nn.SiLU(inplace=True)(_meta(1, 3, 4, 4)),
    "silu_in_place_by_position": lambda: F.silu(_meta(1, 3, 4, 4), True),
    "zeros_ones": lambda: (torch.zeros(2, 3), torch.ones((4,), dtype=torch.float64)),
}


def _outcome(op):
    try:
        out = op()
    except Exception as e:  # noqa: BLE001 - the error itself is what is compared
        return type(e), str(e)
    outs = out if isinstance(out, tuple) else (out,)
    return [(tuple(t.shape), t.dtype, t.device.type, t.is_contiguous()) for t in outs]


@pytest.mark.parametrize("name", META_OPS)
def test_a_meta_forward_pass_during_a_build_has_torchs_shapes_and_errors(name):
    seen = {}

    def build():
        seen["ours"] = _outcome(META_OPS[name])
        return torch.nn.Identity()

    models._build_from_weights(build, {}, "/x/net.pt", "network")
    with torch.device("meta"):
        expected = _outcome(META_OPS[name])
    assert seen["ours"] == expected
