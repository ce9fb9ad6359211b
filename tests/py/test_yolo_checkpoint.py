"""A YOLO checkpoint from outside the run is read as data, checked and rebuilt by us: nothing in it
is unpickled or evaluated. Crafted checkpoints that would run code in a real unpickler (or in
Ultralytics' model parser) are refused at every entry point, unsigned and signed by a stranger
alike, and their code never runs; real heads predict exactly as Ultralytics does."""
import copy
import io
import json
import os
import pickle
import shutil
import struct
import sys
import zipfile

import numpy as np
import pytest
import torch

from fixtures import tiny_models as tm  # keeps Ultralytics offline, its settings in a temp folder
from quorel_infer import signing
from quorel_infer.model import QuorelModel, _load_yolo, _read_yolo_checkpoint

pytestmark = pytest.mark.usefixtures("few_torch_threads")

TASKS = "ultralytics.nn.tasks\n"
NOT_READ = "which is not part of a YOLO detection or segmentation network (only those are read)"


# ---- crafting ----------------------------------------------------------------------------------

def _global(module, name):
    return b"c" + f"{module}\n{name}\n".encode()


def _text(s):
    b = s.encode()
    return b"X" + struct.pack("<I", len(b)) + b


def _plain(value):
    """A plain value's opcodes, without protocol header and STOP."""
    return pickle.dumps(value, protocol=2)[2:-1]


def _archive(path, data_pkl, like=None):
    """A torch zip archive holding `data_pkl` (and the storages of the checkpoint `like`)."""
    buf = io.BytesIO()
    torch.save({}, buf) if like is None else None
    src = zipfile.ZipFile(like if like is not None else buf)
    prefix = src.namelist()[0].split("/")[0]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as out:
        for name in src.namelist():
            out.writestr(name, data_pkl if name.endswith("/data.pkl") else src.read(name))
    assert f"{prefix}/data.pkl" in zipfile.ZipFile(path).namelist()


def activation_expression(marker):
    return f"__import__('os').mkdir({str(marker)!r}) or nn.SiLU()"


def two_build(cls_module, cls_name, marker):
    """NEWOBJ of an allowed class, BUILD {'__setstate__': DetectionModel}, then BUILD <description>:
    a real unpickler looks __setstate__ up on the instance and so calls DetectionModel(description),
    whose parser evaluates the description's activation."""
    desc = {"nc": 1, "activation": activation_expression(marker),
            "backbone": [[-1, 1, "Conv", [16, 3, 2]]], "head": [[-1, 1, "Conv", [16, 3, 2]]]}
    return (b"\x80\x02}" + _text("model") + _global(cls_module, cls_name) + b")\x81"
            + b"}" + _text("__setstate__") + _global("ultralytics.nn.tasks", "DetectionModel") + b"s" + b"b"
            + _plain(desc) + b"b" + b"s.")


class CallsWith:
    def __init__(self, func, *args):
        self.func, self.args = func, args

    def __reduce__(self):
        return (self.func, self.args)


def _real(path, task="detect"):
    cfg, names = ("yolov8n-seg.yaml", tm.YOLO_POLY_NAMES) if task == "segment" else ("yolov8n.yaml", tm.BBOX_NAMES)
    tm._yolo_checkpoint(str(path), cfg, names, task)
    return str(path)


def _custom(path, layers, detect_from, set_after=None):
    """A small detection network of `layers` (its backbone) with a Detect on layer `detect_from`,
    saved as Ultralytics' trainer saves one; `set_after` then changes arguments of its description
    (layer index to arguments), which changes no weight."""
    from ultralytics.nn.tasks import DetectionModel
    torch.manual_seed(0)
    layers = copy.deepcopy(layers)  # the model keeps (and the changes below change) the description it is given
    model = DetectionModel({"nc": 2, "backbone": layers, "head": [[[detect_from], 1, "Detect", ["nc"]]]}, verbose=False)
    model.names = dict(tm.BBOX_NAMES)
    for i, args in (set_after or {}).items():
        model.yaml["backbone"][i][3] = args
    torch.save({"model": model.half(), "train_args": {"imgsz": tm.IMGSZ, "task": "detect"}, "epoch": -1}, str(path))
    return str(path)


UPSAMPLING = [[-1, 1, "Conv", [16, 3, 2]], [-1, 1, "nn.Upsample", [None, 2, "nearest"]], [-1, 1, "Conv", [16, 3, 2]]]
# Upsampled to a fixed size where a later layer joins it with an earlier one: it runs at one input
# size only.
FIXED_SIZE = [[-1, 1, "Conv", [16, 3, 2]], [-1, 1, "Conv", [16, 3, 2]], [-1, 1, "nn.Upsample", [None, 2, "nearest"]],
              [[-1, 0], 1, "Concat", [1]]]


def _variant(real, path, mutate):
    """The real checkpoint with its (trusted, here loaded in full) model changed by `mutate`."""
    ckpt = torch.load(real, weights_only=False)
    mutate(ckpt["model"])
    torch.save(ckpt, str(path))
    return str(path)


def craft(kind, folder, marker, real):
    """(path, what the refusal says) of one crafted checkpoint."""
    path = os.path.join(str(folder), f"{kind}.pt")
    if kind == "two_build_model":
        _archive(path, two_build("ultralytics.nn.tasks", "DetectionModel", marker))
        return path, "BUILD sets the state of one object twice"
    if kind == "two_build_block":
        _archive(path, two_build("ultralytics.nn.modules.conv", "Conv", marker))
        return path, "BUILD sets the state of one object twice"
    if kind == "activation":
        _variant(real, path, lambda m: m.yaml.update(activation=activation_expression(marker)))
        return path, f"its model description is refused at 'activation': the activation '{activation_expression(marker)}'"
    if kind == "unknown_layer":
        _variant(real, path, lambda m: m.yaml["backbone"][0].__setitem__(2, "torch_safe_load"))
        return path, "refused at backbone layer 0: the module 'torch_safe_load' is not a known network block"
    if kind == "non_literal":
        _variant(real, path, lambda m: m.yaml["backbone"][0].__setitem__(3, [f"__import__('os').mkdir({str(marker)!r})"]))
        return path, "refused at backbone layer 0 (Conv): the argument '__import__('os')"
    if kind == "misfit":
        _variant(real, path, lambda m: m.yaml["backbone"][0].__setitem__(3, [32, 3, 2]))
        return path, "the tensor 'model.0.conv.weight' has shape [16, 3, 3, 3] where the network it describes has [8, 3, 3, 3]"
    if kind == "os_system":
        torch.save({"model": CallsWith(os.system, f"mkdir {marker}")}, path)
        return path, "it names posix.system, which is not a torch.nn or Ultralytics network class"
    if kind == "network_function":
        from ultralytics.nn import tasks
        torch.save({"model": CallsWith(tasks.torch_safe_load, str(marker))}, path)
        return path, f"it names ultralytics.nn.tasks.torch_safe_load, {NOT_READ}"
    if kind == "class_called":
        from ultralytics.nn import tasks
        torch.save({"model": CallsWith(tasks.DetectionModel, "yolov8n.yaml")}, path)
        return path, "the checkpoint calls ultralytics.nn.tasks.DetectionModel with arguments"
    if kind == "text":
        with open(path, "w") as f:
            f.write("not a checkpoint")
        return path, "it cannot be read as a checkpoint (it is not a zip archive)"
    raise AssertionError(kind)


KINDS = ["two_build_model", "two_build_block", "activation", "unknown_layer", "non_literal", "misfit", "os_system",
         "network_function", "class_called", "text"]


@pytest.fixture(scope="module")
def real_ckpt(tmp_path_factory):
    return _real(tmp_path_factory.mktemp("real") / "best.pt")


# ---- the reader ----------------------------------------------------------------------------------

@pytest.mark.parametrize("kind", KINDS)
def test_crafted_checkpoints_are_refused(kind, tmp_path, real_ckpt):
    marker = tmp_path / "code_ran"
    path, expected = craft(kind, tmp_path, marker, real_ckpt)
    for load in (_read_yolo_checkpoint, _load_yolo):
        if load is _read_yolo_checkpoint and kind == "misfit":
            continue  # well-formed data: it is the build that finds the weights do not fit
        with pytest.raises(RuntimeError) as e:
            load(path)
        assert str(e.value).startswith(f"refusing to load YOLO checkpoint {path!r}: "), str(e.value)
        assert expected in str(e.value)
    assert not marker.exists()


@pytest.mark.parametrize("kind, opens", [
    ("two_build_model", "torch.load(path, weights_only=False)"),
    ("two_build_block", "torch.load(path, weights_only=False)"),
    # what a warm start rebuilding the base network from its description did
    ("activation", "DetectionModel(cfg=torch.load(path, weights_only=False)['model'].yaml, verbose=False)"),
])
def test_the_crafted_code_is_real(kind, opens, tmp_path, real_ckpt, run_py):
    """What the reader refuses does run code when opened as Ultralytics and torch would."""
    marker = tmp_path / "code_ran"
    path, _ = craft(kind, tmp_path, marker, real_ckpt)
    run_py("-c", f"import sys, torch\nsys.path.insert(0, {os.path.dirname(__file__)!r})\nfrom fixtures import tiny_models\n"
                 f"from ultralytics.nn.tasks import DetectionModel\npath = {path!r}\ntry:\n    {opens}\n"
                 "except Exception:\n    pass\n")
    assert marker.exists()


def test_a_flipped_bit_is_damage(tmp_path, real_ckpt):
    data = bytearray(open(real_ckpt, "rb").read())
    z = zipfile.ZipFile(real_ckpt)
    info = next(i for i in z.infolist() if i.filename.endswith("/data/0"))
    name_len, extra_len = struct.unpack("<HH", data[info.header_offset + 26:info.header_offset + 30])
    data[info.header_offset + 30 + name_len + extra_len + 3] ^= 0x10
    bad = tmp_path / "flipped.pt"
    bad.write_bytes(bytes(data))
    with pytest.raises(RuntimeError, match=r"its archive is damaged: member '.*/data/0' does not match its CRC-32"):
        _read_yolo_checkpoint(str(bad))


def _saved_during_training(real, path, task):
    """The real checkpoint as Ultralytics' trainer saves one while it trains (epochN.pt, or last.pt
    before the run ends): the EMA network in half precision, carrying its arguments as Ultralytics'
    namespace and its loss, beside the optimizer's state with numpy learning rates."""
    from copy import deepcopy
    from ultralytics.cfg import get_cfg
    model = torch.load(real, weights_only=False)["model"]
    model.args = get_cfg(overrides={"imgsz": tm.IMGSZ, "task": task})
    model.criterion = model.init_criterion()
    optimizer = torch.optim.AdamW(model.parameters())
    for group in optimizer.param_groups:
        group["lr"] = np.float64(0.001)
    torch.save({"epoch": 0, "best_fitness": None, "model": None, "ema": deepcopy(model).half(), "updates": 1,
                "optimizer": optimizer.state_dict(), "scaler": {}, "train_args": vars(model.args),
                "train_metrics": {"fitness": np.float64(0.0)}, "version": "8.4.90"}, str(path))
    return str(path)


@pytest.mark.parametrize("saved", ["finished", "during training"])
@pytest.mark.parametrize("task", ["detect", "segment"])
def test_real_heads_predict_exactly_as_ultralytics(task, saved, tmp_path):
    from ultralytics import YOLO
    path = _real(tmp_path / "best.pt", task)
    if saved == "during training":
        path = _saved_during_training(path, tmp_path / "epoch0.pt", task)
    ours, theirs = _load_yolo(path), YOLO(path)
    assert ours.overrides == theirs.overrides and ours.overrides["imgsz"] == tm.IMGSZ
    assert ours.names == theirs.names
    for a, b in ((ours.model, theirs.model), (ours.model.model[-1], theirs.model.model[-1])):
        torch.testing.assert_close(a.stride, b.stride)
    assert [m.training for m in ours.model.modules()] == [m.training for m in theirs.model.modules()]
    img = np.random.default_rng(5).integers(0, 255, (80, 112, 3), dtype=np.uint8)
    a, b = ours.predict(img, verbose=False)[0], theirs.predict(img, verbose=False)[0]
    assert len(a.boxes) > 0
    torch.testing.assert_close(a.boxes.data, b.boxes.data)
    if task == "segment":
        torch.testing.assert_close(a.masks.data, b.masks.data)


def test_activation_of_a_checked_description_stays_its_own(tmp_path, real_ckpt):
    """Ultralytics sets a description's activation on its Conv class for the whole process: a
    checkpoint built with nn.ReLU() leaves the default as it was."""
    from ultralytics.nn.modules.conv import Conv
    before = type(Conv.default_act)
    path = _variant(real_ckpt, tmp_path / "relu.pt", lambda m: m.yaml.update(activation="nn.ReLU()"))
    model = _load_yolo(path)
    assert type(Conv.default_act) is before
    assert any(isinstance(m, torch.nn.ReLU) for m in model.model.modules())


# ---- every entry point -----------------------------------------------------------------------

@pytest.fixture(scope="module")
def crafted(tmp_path_factory):
    """Bundles whose box head is the two-BUILD gadget (beside a real tag head): unsigned, and
    signed by a key nobody trusts; and the run folder they came from."""
    root = tmp_path_factory.mktemp("crafted")
    marker = root / "code_ran"
    run = root / "run"
    results = tm.build_run(run, ("tag",))
    bbox = run / tm.LAYOUT["bbox"]
    bbox.parent.mkdir(parents=True)
    _archive(str(bbox), two_build("ultralytics.nn.tasks", "DetectionModel", marker))
    results["bbox"] = str(bbox)
    unsigned = str(root / "unsigned.pt")
    shutil.move(tm.bundle_run(run, results), unsigned)
    priv, _pub = signing.generate_keypair(str(root / "keys" / "stranger"))
    signed = str(root / "signed.pt")
    shutil.move(tm.bundle_run(run, results, sign_key=priv), signed)
    return {"root": root, "marker": marker, "run": str(run), "unsigned": unsigned, "signed": signed}


@pytest.fixture
def no_marker(crafted):
    yield crafted
    assert not crafted["marker"].exists(), "the crafted checkpoint ran its code"


REFUSAL = "BUILD sets the state of one object twice"


@pytest.mark.parametrize("bundle, kwargs", [("unsigned", {}), ("signed", {"require_signature": True})])
def test_model_refuses_the_crafted_bundle(no_marker, bundle, kwargs):
    with pytest.raises(RuntimeError) as e:
        QuorelModel(no_marker[bundle], device="cpu", **kwargs)
    assert str(e.value).startswith("refusing to load YOLO checkpoint ") and "best.pt" in str(e.value)
    assert REFUSAL in str(e.value)


def test_engine_api_refuses_the_crafted_bundle(no_marker, tmp_path):
    from quorel_engine import Quorel
    images = tm.write_images(tmp_path / "imgs", names=("a.png",))
    with pytest.raises(RuntimeError, match=REFUSAL):
        Quorel(no_marker["unsigned"], device="cpu").predict(images[0])


def test_commands_refuse_the_crafted_bundle(no_marker, tmp_path, run_py):
    images = tmp_path / "imgs"
    tm.write_images(images, names=("a.png",))
    signed = no_marker["signed"]
    mt = ["-m", "quorel_engine.master_test", "--images", str(images), "--output", str(tmp_path / "mt")]
    cases = {
        "quorel predict": (["-m", "quorel_engine.cli", "predict", "--model", signed, "--source", str(images),
                            "--output", str(tmp_path / "pred"), "--device", "cpu", "--require-signature"], {}),
        "quorel predict unsigned": (["-m", "quorel_engine.cli", "predict", "--model", no_marker["unsigned"],
                                     "--source", str(images), "--output", str(tmp_path / "pred"), "--device", "cpu",
                                     "--allow-unsigned"], {}),
        "quorel-infer predict": (["-m", "quorel_infer.cli", "predict", "--model", signed, "--source", str(images),
                                  "--output", str(tmp_path / "pred"), "--device", "cpu", "--require-signature"], {}),
        "quorel-master-test bundle": (mt + ["--require-signature"],
                                      {"QUOREL_BUNDLE": signed, "DEVICE": "cpu", "SAVE_DIR": str(tmp_path / "sd")}),
        "quorel-master-test run folder": (mt, {"QUOREL_BUNDLE": "", "DEVICE": "cpu", "SAVE_DIR": no_marker["run"]}),
    }
    for name, (args, env) in cases.items():
        proc = run_py(*args, env=env)
        assert proc.returncode == 1, (name, proc.stdout, proc.stderr)
        assert "refusing to load YOLO checkpoint" in proc.stderr and REFUSAL in proc.stderr, (name, proc.stderr)
    assert not (tmp_path / "pred").exists()


def test_train_from_the_crafted_base_bundle_runs_nothing(no_marker, tmp_path, run_py):
    """Under strict warm start the refused head fails (no bundle, exit 1); the code never runs."""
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
    assert REFUSAL in summary["failures"]["bbox"]
    assert not (out / "quorel_model.pt").exists()


@pytest.mark.parametrize("kind", ["two_build_model", "activation"])
def test_warm_start_starts_the_head_fresh(kind, tmp_path, monkeypatch, real_ckpt):
    from quorel_engine import config as cfg
    from quorel_engine import warm_start as ws
    marker = tmp_path / "code_ran"
    base = tmp_path / "base"
    dest = base / tm.LAYOUT["bbox"]
    dest.parent.mkdir(parents=True)
    path, expected = craft(kind, tmp_path, marker, real_ckpt)
    shutil.copy(path, dest)
    monkeypatch.setattr(cfg, "_BASE_BUNDLE_DIR", str(base))
    monkeypatch.setattr(cfg, "_BASE_BUNDLE_VERIFIED", "signature")
    monkeypatch.setattr(cfg, "BASE_BUNDLE_STRICT", False)
    got = ws.init_yolo("bbox", label_names=["car"], default_model="yolov8n.yaml", knob="YOLO_BBOX_MODEL_SIZE",
                       save_dir=str(tmp_path / "bbox"), log_fn=lambda _m: None)
    assert got == "yolov8n.yaml"
    rec = ws.read_record(str(tmp_path / "bbox"))
    assert rec["init"] == "scratch" and expected in rec["reason"]
    assert not marker.exists()


# ---- backbone names that would reach the network or the disk -----------------------------------

@pytest.mark.parametrize("backbone", ["hf-hub:someone/model", "local-dir:/tmp", "not_a_timm_model", 7])
def test_segmentation_backbone_names_are_plain_timm_models(backbone, tmp_path, run_py):
    run = tmp_path / "run"
    results = tm.build_run(run, ("keypoint",))
    ckpt = torch.load(results["keypoint"], weights_only=True)
    ckpt["config"]["backbone"] = backbone
    torch.save(ckpt, results["keypoint"])
    expected = f"its backbone {backbone!r} is not the name of a model the installed timm provides"
    with pytest.raises(RuntimeError, match="^refusing to load checkpoint .*" + expected):
        QuorelModel(str(run), device="cpu")
    images = tmp_path / "imgs"
    tm.write_images(images, names=("a.png",))
    proc = run_py("-m", "quorel_engine.master_test", "--images", str(images), "--output", str(tmp_path / "mt"),
                  env={"QUOREL_BUNDLE": "", "DEVICE": "cpu", "SAVE_DIR": str(run), "HF_HUB_OFFLINE": "1"})
    assert proc.returncode == 1 and expected in proc.stderr, proc.stderr


# ---- what a file states: class names never imported, sizes bounded, networks sized first -------

def text_model_pickle():
    """A checkpoint whose model only names Ultralytics' text encoder: importing its module to see
    what the name is runs Ultralytics' requirement check (a package install)."""
    return (b"\x80\x02}" + _text("model") + _global("ultralytics.nn.text_model", "TextModel") + b")\x81}b"
            + b"s.")


def _train_args_variant(real, path, **args):
    ckpt = torch.load(real, weights_only=False)
    ckpt["train_args"].update(args)
    torch.save(ckpt, str(path))
    return str(path)


# Width 4 with up to 8192 channels: the yolov8n description at this scale is a network of many
# gigabytes, while the file holds the small one's tensors.
WIDE_SCALE = {"n": [1.0, 4.0, 8192]}


def stated(kind, folder, real):
    """(path, what the refusal says) of a checkpoint whose own statements are out of bounds."""
    path = os.path.join(str(folder), f"{kind}.pt")
    if kind == "text_model":
        _archive(path, text_model_pickle())
        return path, f"it names ultralytics.nn.text_model.TextModel, {NOT_READ}"
    if kind == "wide":
        _variant(real, path, lambda m: m.yaml.update(scales=WIDE_SCALE, scale="n"))
        return path, ("the tensor 'model.0.conv.weight' has shape [16, 3, 3, 3] where the network it describes has "
                      "[256, 3, 3, 3]")
    if kind == "stride":
        _variant(real, path, lambda m: setattr(m, "stride", torch.tensor([8.0, 16.0, 64.0])))
        return path, "its stride [8.0, 16.0, 64.0] is not the one its description builds ([8.0, 16.0, 32.0])"
    if kind == "misfit_layers":
        # Upsampling by 4 where the layer it joins is only twice as large: every tensor still fits
        # the weights, but the network cannot run.
        def upsample_by_4(m):
            layer = next(layer for layer in m.yaml["head"] if layer[2] == "nn.Upsample")
            layer[3] = [None, 4, "nearest"]
        _variant(real, path, upsample_by_4)
        return path, "the network it describes cannot be built ("
    if kind == "upsample_16":
        _custom(path, UPSAMPLING, 2, {1: [None, 16, "nearest"]})
        return path, (f"its feature maps at its input size {tm.IMGSZ}x{tm.IMGSZ} would hold more than "
                      f"{512 * tm.IMGSZ * tm.IMGSZ} values (512 per input pixel) by its layer 1 (Upsample)")
    if kind == "upsample_8192":
        _custom(path, UPSAMPLING, 2, {1: [None, 8192, "nearest"]})
        return path, "would hold more than 2097152 values (512 per input pixel) by its layer 1 (Upsample)"
    if kind == "fixed_size_upsample":
        _custom(path, FIXED_SIZE, 3, {2: [128]})
        return path, ("its layer 2 (Upsample) upsamples to the fixed size 128, so the network runs at one input "
                      "size only; only scale factors are read")
    if kind in ("imgsz_8192", "imgsz_60000"):
        size = int(kind.split("_")[1])
        _train_args_variant(real, path, imgsz=size)
        return path, f"its training arguments' imgsz {size} is larger than the 4096 pixels an input side may have"
    if kind == "imgsz_pair":
        _train_args_variant(real, path, imgsz=[64, 60000])
        return path, "its training arguments' imgsz [64, 60000] is larger than the 4096 pixels"
    if kind == "imgsz_negative":
        _train_args_variant(real, path, imgsz=-64)
        return path, "its training arguments' imgsz -64 is not a valid input size (below 1 pixel)"
    if kind == "imgsz_text":
        _train_args_variant(real, path, imgsz="64")
        return path, "its training arguments' imgsz '64' is not a valid input size (a whole number of pixels)"
    if kind == "surrogate":
        _variant(real, path, lambda m: setattr(m, "names", {0: "car", 1: "per\udcffson"}))
        return path, "its class name 1 ('per\\udcffson') cannot be written as UTF-8"
    if kind == "names_over_nc":
        _variant(real, path, lambda m: setattr(m, "names", {0: "car", 1: "person", 2: "bike"}))
        return path, "its class names number 3, but its network has 2 class outputs"
    if kind == "names_gap":
        _variant(real, path, lambda m: setattr(m, "names", {0: "car", 5: "person"}))
        return path, "its class names have the index 5, but its network has 2 class outputs"
    raise AssertionError(kind)


STATED = ["text_model", "wide", "stride", "misfit_layers", "upsample_16", "upsample_8192", "fixed_size_upsample", "imgsz_8192", "imgsz_60000", "imgsz_pair", "imgsz_negative", "imgsz_text",
          "surrogate", "names_over_nc", "names_gap"]


def _run_with(folder, path):
    """A run folder whose box head is the checkpoint at `path`."""
    run = folder / "run"
    dest = run / tm.LAYOUT["bbox"]
    dest.parent.mkdir(parents=True)
    shutil.copy(path, dest)
    return run, str(dest)


@pytest.mark.parametrize("kind", STATED)
def test_what_a_file_states_is_bounded(kind, tmp_path, real_ckpt):
    path, expected = stated(kind, tmp_path, real_ckpt)
    with pytest.raises(RuntimeError) as e:
        _load_yolo(path)
    assert str(e.value).startswith(f"refusing to load YOLO checkpoint {path!r}: "), str(e.value)
    assert expected in str(e.value)
    run, dest = _run_with(tmp_path, path)
    with pytest.raises(RuntimeError) as e:
        QuorelModel(str(run), device="cpu")
    assert str(e.value).startswith(f"refusing to load YOLO checkpoint {dest!r}: ") and expected in str(e.value)
    assert "\n" not in str(e.value)


def test_sizes_within_bounds_still_load(tmp_path, real_ckpt):
    for size in (4096, [64, 96], 32):  # at 32 the deepest maps are 1x1
        model = _load_yolo(_train_args_variant(real_ckpt, tmp_path / "sized.pt", imgsz=size))
        assert model.overrides["imgsz"] == size


def test_an_honest_upsampling_network_loads_and_predicts_as_ultralytics(tmp_path):
    from ultralytics import YOLO
    path = _custom(tmp_path / "up2.pt", UPSAMPLING, 2)
    ours = _load_yolo(path)
    # The pass that sized its maps left nothing behind: the head still makes its anchors for the
    # images it is given.
    image = np.full((48, 80, 3), 127, np.uint8)
    got = ours.predict(image, conf=0.0, verbose=False, device="cpu")[0].boxes
    want = YOLO(path).predict(image, conf=0.0, verbose=False, device="cpu")[0].boxes
    assert torch.equal(got.cls, want.cls) and torch.allclose(got.xyxy, want.xyxy) and len(got) > 0


def test_the_wide_description_is_refused_before_it_is_built(tmp_path, real_ckpt, run_py):
    """What the description asks for is many gigabytes; the refusal allocates none of it."""
    from ultralytics.nn.tasks import DetectionModel

    class StridesOnCpu(torch.overrides.TorchFunctionMode):
        def __torch_function__(self, func, types, args=(), kwargs=None):
            kwargs = dict(kwargs or {})
            if func is torch.tensor:
                kwargs.setdefault("device", "cpu")
            return func(*args, **kwargs)

    cfg = dict(torch.load(real_ckpt, weights_only=False)["model"].yaml, scales=WIDE_SCALE, scale="n")
    with torch.device("meta"), StridesOnCpu():
        wide = DetectionModel(cfg, nc=2, verbose=False)
    asked = sum(p.numel() * 4 for p in wide.parameters())
    assert asked > 4e9
    path, expected = stated("wide", tmp_path, real_ckpt)
    proc = run_py("-c", f"import sys\nsys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})\nfrom fixtures.memory import peak_bytes\n"
                        "from quorel_infer.model import _load_yolo\nimport ultralytics.nn.tasks\nbase = peak_bytes()\n"
                        f"try:\n    _load_yolo({path!r})\nexcept RuntimeError as e:\n    print(e)\n"
                        "print(peak_bytes() - base)\n", check=True)
    message, grew = proc.stdout.strip().splitlines()
    assert expected in message
    assert int(grew) < 1e9, f"peak memory grew by {int(grew) / 1e9:.1f} GB"


# ---- nothing imported, installed or looked up --------------------------------------------------

def _stand_in_installers(folder):
    """A folder of `pip`, `pip3` and `uv` commands that only leave a marker; put first on PATH."""
    bin_dir = folder / "bin"
    bin_dir.mkdir()
    for name in ("pip", "pip3", "uv"):
        tool = bin_dir / name
        tool.write_text(f"#!/bin/sh\ntouch {folder / ('ran_' + name)}\n")
        tool.chmod(0o755)
    return bin_dir


def _own_env(tmp_path, **extra):
    """The environment of a child process as a user starts it: none of Ultralytics' switches set."""
    env = {k: v for k, v in os.environ.items() if k not in ("YOLO_OFFLINE", "YOLO_AUTOINSTALL")}
    env["PATH"] = os.pathsep.join([str(_stand_in_installers(tmp_path)), os.path.dirname(sys.executable),
                                   env.get("PATH", "")])
    env.update(extra)
    return env


def test_a_named_class_is_never_imported(tmp_path, real_ckpt):
    import subprocess
    path, expected = stated("text_model", tmp_path, real_ckpt)
    run, dest = _run_with(tmp_path, path)
    env = _own_env(tmp_path)
    model = ("import json, sys\nfrom quorel_infer.model import QuorelModel\n"
             f"try:\n    QuorelModel({str(run)!r}, device='cpu')\nexcept RuntimeError as e:\n    print(e)\n"
             "print(json.dumps(sorted(m for m in sys.modules if m.startswith('ultralytics.nn.text'))))\n")
    proc = subprocess.run([sys.executable, "-c", model], capture_output=True, text=True, env=env, cwd=tmp_path,
                          timeout=120)
    message, imported = proc.stdout.strip().splitlines()
    assert expected in message and dest in message, proc.stdout + proc.stderr
    assert json.loads(imported) == []
    images = tmp_path / "imgs"
    tm.write_images(images, names=("a.png",))
    proc = subprocess.run([sys.executable, "-X", "importtime", "-m", "quorel_engine.cli", "predict", "--model",
                           str(run), "--source", str(images), "--output", str(tmp_path / "pred"), "--device", "cpu",
                           "--allow-unsigned"],
                          capture_output=True, text=True, env=env, cwd=tmp_path, timeout=120)
    assert proc.returncode == 1
    imported = [line.rsplit("|", 1)[-1].strip() for line in proc.stderr.splitlines() if line.startswith("import time:")]
    assert "torch" in imported  # the recorder sees what is imported
    assert not [m for m in imported if m.startswith("ultralytics.nn.text")]
    errors = [line for line in proc.stderr.splitlines() if line.startswith("error: ")]
    assert len(errors) == 1 and errors[0].startswith("error: refusing to load YOLO checkpoint"), proc.stderr
    assert expected in errors[0] and "Traceback" not in proc.stderr
    assert not list(tmp_path.glob("ran_*"))


DNS_RECORDER = """
import json, socket, sys
calls = []
def recorded(real):
    def call(host, *args, **kwargs):
        calls.append(str(host))
        return real(host, *args, **kwargs)
    return call
socket.getaddrinfo = recorded(socket.getaddrinfo)
socket.gethostbyname = recorded(socket.gethostbyname)
"""


@pytest.mark.parametrize("what, code, looks_up", [
    # the recorder works: Ultralytics imported on its own probes two public names
    ("ultralytics alone", "import ultralytics.utils", True),
    ("our load and predict", "import numpy as np\nfrom quorel_infer.model import QuorelModel\n"
                             "m = QuorelModel(RUN, device='cpu')\n"
                             "r = m.predict(np.full((48, 64, 3), 90, np.uint8))\n"
                             "assert {d['type'] for d in r.detections} >= {'bbox', 'polygon'}", False),
])
def test_loading_and_predicting_look_nothing_up(what, code, looks_up, tmp_path):
    import subprocess
    run = tmp_path / "run"
    tm.build_run(run, ("bbox", "polygon_yolo"))
    script = DNS_RECORDER + f"RUN = {str(run)!r}\n" + code + "\nprint(json.dumps(calls))\n"
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=_own_env(tmp_path),
                          cwd=tmp_path, timeout=120)
    assert proc.returncode == 0, proc.stderr
    calls = json.loads(proc.stdout.strip().splitlines()[-1])
    assert bool(calls) == looks_up, (what, calls)
    assert not list(tmp_path.glob("ran_*"))


@pytest.fixture(scope="module")
def stated_bundles(tmp_path_factory, real_ckpt):
    """Bundles whose box head is a checkpoint that names Ultralytics' text encoder, describes a
    network far larger than its tensors, or one whose feature maps would be."""
    root = tmp_path_factory.mktemp("stated")
    out = {}
    for kind in ("text_model", "wide", "upsample_16"):
        path, expected = stated(kind, root, real_ckpt)
        run = root / f"run_{kind}"
        results = tm.build_run(run, ("tag",))
        bbox = run / tm.LAYOUT["bbox"]
        bbox.parent.mkdir(parents=True)
        shutil.copy(path, bbox)
        results["bbox"] = str(bbox)
        bundle = str(root / f"{kind}.pt")
        shutil.move(tm.bundle_run(run, results), bundle)
        out[kind] = (bundle, expected)
    return out


@pytest.mark.parametrize("kind", ["text_model", "wide", "upsample_16"])
def test_commands_refuse_what_a_bundle_states(kind, stated_bundles, tmp_path, run_py):
    bundle, expected = stated_bundles[kind]
    images = tmp_path / "imgs"
    tm.write_images(images, names=("a.png",))
    cases = {
        "quorel predict": (["-m", "quorel_engine.cli", "predict", "--model", bundle, "--source", str(images),
                            "--output", str(tmp_path / "pred"), "--device", "cpu", "--allow-unsigned"], {}),
        "quorel-master-test": (["-m", "quorel_engine.master_test", "--images", str(images), "--output",
                                str(tmp_path / "mt"), "--allow-unsigned"],
                               {"QUOREL_BUNDLE": bundle, "DEVICE": "cpu", "SAVE_DIR": str(tmp_path / "sd")}),
    }
    for name, (args, env) in cases.items():
        proc = run_py(*args, env=env)
        assert proc.returncode == 1, (name, proc.stdout, proc.stderr)
        assert "refusing to load YOLO checkpoint" in proc.stderr and "best.pt" in proc.stderr, (name, proc.stderr)
        assert expected in proc.stderr and "Traceback" not in proc.stderr, (name, proc.stderr)
    assert not (tmp_path / "pred").exists()
    # The refusal names the bundle and the member, never the unpacked copy.
    with pytest.raises(RuntimeError) as e:
        QuorelModel(bundle, device="cpu")
    assert str(e.value).startswith(f"refusing to load YOLO checkpoint '{bundle}: quorel_bb/train/weights/best.pt': ")
    assert expected in str(e.value) and "quorel_model_" not in str(e.value)


# Calls whose shapes the meta build works out itself (torch's own rules for them are Python, and
# some import its compiler or sympy the first time): each against torch on real tensors.
F = torch.nn.functional
SHAPE_CASES = {
    "max_pool2d SPPF": lambda x: F.max_pool2d(x, 5, 1, 2),
    "max_pool2d by name": lambda x: F.max_pool2d(x, kernel_size=3, stride=2, padding=1),
    "max_pool2d ceil": lambda x: F.max_pool2d(x, kernel_size=2, stride=1, padding=0, ceil_mode=True),
    "max_pool2d ceil stride 2": lambda x: F.max_pool2d(x, 3, 2, 0, 1, True),
    "max_pool2d no stride": lambda x: F.max_pool2d(x, (2, 3)),
    "max_pool2d dilated": lambda x: F.max_pool2d(x, 3, 1, 1, 2),
    "slice times a number": lambda x: x.split([3, 5], dim=2)[0] * 0.5,
    "slice plus a number": lambda x: x.split([3, 5], dim=2)[1] + 1,
    "sum of slices": lambda x: x.split([4, 4], dim=2)[0] + x.split([4, 4], dim=2)[1],
    "transposed matmul": lambda x: x.split([4, 4], dim=2)[0].transpose(-2, -1) @ x.split([4, 4], dim=2)[1],
    "upsample by 2": lambda x: torch.nn.Upsample(None, 2, "nearest")(x),
    "upsample by 1.5": lambda x: F.interpolate(x, scale_factor=1.5, mode="nearest"),
    "upsample by a pair": lambda x: F.interpolate(x, scale_factor=(2.0, 0.5), mode="nearest"),
    "transposed conv (Proto)": lambda x: torch.nn.ConvTranspose2d(3, 4, 2, 2, 0, bias=True)(x),
    "transposed conv padded": lambda x: torch.nn.ConvTranspose2d(3, 6, 3, 2, 1, output_padding=1, groups=3)(x),
    "batch norm evaluating": lambda x: torch.nn.BatchNorm2d(3).eval()(x),
    "batch norm training": lambda x: torch.nn.BatchNorm2d(3)(x),
    "batch norm without statistics": lambda x: torch.nn.BatchNorm2d(3, track_running_stats=False)(x),
    "arange": lambda x: torch.arange(7, device=x.device),
    "arange by name": lambda x: torch.arange(end=5, dtype=torch.float32, device=x.device) + 0.5,
    "arange with step": lambda x: torch.arange(1, 10, 3, device=x.device),
    "float arange": lambda x: torch.arange(0, 1, 0.3, device=x.device),
}


def test_meta_shape_rules_agree_with_torch():
    from quorel_infer.models import _build_from_weights
    got = {}

    def build():
        x = torch.empty(2, 3, 8, 9)  # made on the meta device in the build
        for name, fn in SHAPE_CASES.items():
            out = fn(x)
            got[name] = (out.device.type, tuple(out.shape), out.dtype, out.is_contiguous())
        return torch.nn.Module()

    _build_from_weights(build, {}, "shapes")
    x = torch.zeros(2, 3, 8, 9)
    for name, fn in SHAPE_CASES.items():
        out = fn(x)
        assert got[name] == ("meta", tuple(out.shape), out.dtype, out.is_contiguous()), name
