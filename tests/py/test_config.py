import importlib
import os
import sys
import types

import pytest

import quorel_engine

KNOBS = """
CVAT_XML DATASET_PATH DATASET_FORMAT IMG_DIR SAVE_DIR DATA_DIR YOLO_BBOX_DIR YOLO_POLYGON_DIR
BBOX_SAVE_DIR POLYGON_SAVE_DIR KEYPOINT_SAVE_DIR POLYLINE_SAVE_DIR TAG_SAVE_DIR MASTER_LOG
TRAIN_BBOX TRAIN_POLYGON TRAIN_KEYPOINT TRAIN_POLYLINE TRAIN_TAG DEVICE INPUT_SIZE VAL_RATIO
RANDOM_SEED NUM_WORKERS TASK_SUBPROCESS PROGRESS_EVENTS PIXEL_MEAN PIXEL_STD POLYGON_USE_SEG
_BASE_BUNDLE_DIR BASE_BUNDLE_STRICT _BASE_BUNDLE_VERIFIED _BASE_BUNDLE_ALLOW_UNSIGNED _TASKS_ASKED
YOLO_BBOX_MODEL_SIZE YOLO_POLYGON_MODEL_SIZE YOLO_EPOCHS YOLO_BATCH_SIZE YOLO_LR YOLO_PATIENCE
YOLO_AMP YOLO_SCORE_THRESH YOLO_NMS_THRESH YOLO_AUGMENT YOLO_OPTIMIZER YOLO_MOSAIC YOLO_RETINA_MASKS
POLYGON_SEG_MIN_AREA POLYGON_SEG_EPSILON_RATIO POLY_SEG_MASK_THICKNESS KP_SEG_DISK_RADIUS
KP_SEG_NMS_MIN_DIST
TAG_BACKBONE TAG_PRETRAINED TAG_EPOCHS TAG_BATCH_SIZE TAG_LR TAG_WEIGHT_DECAY TAG_SCORE_THRESH
TAG_CHECKPOINT_EVERY TAG_NEG_RATIO TAG_POS_WEIGHT_MAX TAG_PER_CLASS_THRESH
""".split() + [p + s for p in ("POLYGON_SEG_", "POLY_SEG_", "KP_SEG_") for s in (
    "BACKBONE PRETRAINED INPUT_SIZE EPOCHS BATCH_SIZE LR WEIGHT_DECAY WARMUP_ITERS BCE_WEIGHT "
    "DICE_WEIGHT THRESH CHECKPOINT_EVERY CLASSES").split()]

ENV_VARS = """
CVAT_XML DATASET_PATH DATASET_FORMAT IMG_DIR SAVE_DIR TRAIN_BBOX TRAIN_POLYGON TRAIN_KEYPOINT
TRAIN_POLYLINE TRAIN_TAG DEVICE INPUT_SIZE NUM_WORKERS QUOREL_TASK_SUBPROCESS QUOREL_PROGRESS
YOLO_EPOCHS YOLO_BATCH_SIZE YOLO_AMP POLYGON_USE_SEG POLYGON_SEG_INPUT_SIZE POLYGON_SEG_EPOCHS
POLYGON_SEG_BATCH_SIZE POLY_SEG_INPUT_SIZE POLY_SEG_EPOCHS POLY_SEG_BATCH_SIZE KP_SEG_INPUT_SIZE
KP_SEG_EPOCHS KP_SEG_BATCH_SIZE TAG_EPOCHS TAG_BATCH_SIZE TAG_CHECKPOINT_EVERY TAG_NEG_RATIO
TAG_POS_WEIGHT_MAX TAG_PER_CLASS_THRESH QUOREL_BASE_BUNDLE_STRICT
""".split()


@pytest.fixture
def fresh_config(monkeypatch, tmp_path):
    """Imports quorel_engine.config anew under a clean environment (restored afterwards)."""
    for var in ENV_VARS:
        monkeypatch.delenv(var, raising=False)
    monkeypatch.chdir(tmp_path)

    def load(**env):
        for k, v in env.items():
            monkeypatch.setenv(k, v)
        monkeypatch.delitem(sys.modules, "quorel_engine.config", raising=False)
        monkeypatch.delattr(quorel_engine, "config", raising=False)
        return importlib.import_module("quorel_engine.config")

    return load


def test_the_knob_set_is_exact(fresh_config):
    cfg = fresh_config()
    assert len(KNOBS) == len(set(KNOBS)) == 102
    settings = {k for k in vars(cfg) if k.lstrip("_").isupper() and not k.startswith("__")}
    assert settings == set(KNOBS)
    # Each head's class list is a list of its own.
    lists = [cfg.POLYGON_SEG_CLASSES, cfg.POLY_SEG_CLASSES, cfg.KP_SEG_CLASSES]
    assert all(l == [] for l in lists) and len({id(l) for l in lists}) == 3


@pytest.mark.parametrize("env, workers", [({}, 1), ({"NUM_WORKERS": "3"}, 3)])
def test_loader_workers_default_to_at_most_the_allowed_cores(run_py, env, workers):
    # On one allowed core the default asks for one worker; an explicit count stays as it is.
    snippet = "import os; os.sched_setaffinity(0, {0}); from quorel_engine import config; print(config.NUM_WORKERS)"
    proc = run_py("-c", snippet, env=env, check=True)
    assert proc.stdout.strip() == str(workers)


def test_defaults(fresh_config, tmp_path):
    cfg = fresh_config()
    out = os.path.join(str(tmp_path), "mp_output")
    expected = {
        "CVAT_XML": "", "DATASET_PATH": "", "DATASET_FORMAT": "", "IMG_DIR": "",
        "SAVE_DIR": out, "DATA_DIR": os.path.join(out, "data"),
        "YOLO_BBOX_DIR": os.path.join(out, "data", "yolo_bbox"),
        "YOLO_POLYGON_DIR": os.path.join(out, "data", "yolo_polygon"),
        "BBOX_SAVE_DIR": os.path.join(out, "quorel_bb"), "TAG_SAVE_DIR": os.path.join(out, "quorel_tag"),
        "MASTER_LOG": os.path.join(out, "master_train_log.txt"),
        "TRAIN_TAG": True, "DEVICE": "cuda", "INPUT_SIZE": 640, "VAL_RATIO": 0.2, "RANDOM_SEED": 42,
        "NUM_WORKERS": min(4, len(os.sched_getaffinity(0))), "TASK_SUBPROCESS": False, "PROGRESS_EVENTS": True,
        "PIXEL_MEAN": [0.485, 0.456, 0.406], "PIXEL_STD": [0.229, 0.224, 0.225],
        "POLYGON_USE_SEG": "auto", "_BASE_BUNDLE_DIR": "", "BASE_BUNDLE_STRICT": False,
        "_BASE_BUNDLE_VERIFIED": "", "_BASE_BUNDLE_ALLOW_UNSIGNED": False, "_TASKS_ASKED": "",
        "YOLO_BBOX_MODEL_SIZE": "yolov8s.pt", "YOLO_POLYGON_MODEL_SIZE": "yolov8s-seg.pt",
        "YOLO_EPOCHS": 50, "YOLO_BATCH_SIZE": 8, "YOLO_LR": 0.01, "YOLO_PATIENCE": 20, "YOLO_AMP": True,
        "YOLO_SCORE_THRESH": 0.25, "YOLO_NMS_THRESH": 0.45, "YOLO_OPTIMIZER": "AdamW",
        "POLYGON_SEG_BACKBONE": "hrnet_w18", "POLYGON_SEG_BATCH_SIZE": 4, "POLYGON_SEG_LR": 0.0001,
        "POLYGON_SEG_WARMUP_ITERS": 500, "POLYGON_SEG_CHECKPOINT_EVERY": 20, "POLYGON_SEG_MIN_AREA": 100,
        "POLYGON_SEG_EPSILON_RATIO": 0.002, "POLY_SEG_MASK_THICKNESS": 5, "KP_SEG_DISK_RADIUS": 6,
        "KP_SEG_NMS_MIN_DIST": 8, "KP_SEG_THRESH": 0.5,
        "TAG_BACKBONE": "efficientnet_b0", "TAG_EPOCHS": 40, "TAG_BATCH_SIZE": 64,
        "TAG_CHECKPOINT_EVERY": 10, "TAG_NEG_RATIO": 0.3, "TAG_POS_WEIGHT_MAX": 10.0,
        "TAG_PER_CLASS_THRESH": False, "TAG_SCORE_THRESH": 0.5,
    }
    for key, value in expected.items():
        assert getattr(cfg, key) == value, key
        assert type(getattr(cfg, key)) is type(value), key
    assert type(cfg.YOLO_MOSAIC) is int and cfg.YOLO_MOSAIC == 1


@pytest.mark.parametrize("env, knob, value", [
    ({"TRAIN_TAG": " Yes "}, "TRAIN_TAG", True),
    ({"TRAIN_TAG": "2"}, "TRAIN_TAG", False),
    ({"TRAIN_TAG": "y"}, "TRAIN_TAG", False),
    ({"TRAIN_TAG": ""}, "TRAIN_TAG", False),
    ({"YOLO_AMP": "off"}, "YOLO_AMP", False),
    ({"QUOREL_TASK_SUBPROCESS": "ON"}, "TASK_SUBPROCESS", True),
    ({"QUOREL_PROGRESS": "0"}, "PROGRESS_EVENTS", False),
    ({"QUOREL_BASE_BUNDLE_STRICT": "true"}, "BASE_BUNDLE_STRICT", True),
    ({"TAG_PER_CLASS_THRESH": "1"}, "TAG_PER_CLASS_THRESH", True),
    ({"YOLO_EPOCHS": " 30 "}, "YOLO_EPOCHS", 30),
    ({"YOLO_EPOCHS": "30.0"}, "YOLO_EPOCHS", 50),
    ({"YOLO_EPOCHS": "thirty"}, "YOLO_EPOCHS", 50),
    ({"YOLO_EPOCHS": ""}, "YOLO_EPOCHS", 50),
    ({"NUM_WORKERS": "-1_0"}, "NUM_WORKERS", -10),
    ({"KP_SEG_INPUT_SIZE": "512"}, "KP_SEG_INPUT_SIZE", 512),
    ({"POLY_SEG_BATCH_SIZE": "+2"}, "POLY_SEG_BATCH_SIZE", 2),
    ({"TAG_CHECKPOINT_EVERY": "5"}, "TAG_CHECKPOINT_EVERY", 5),
    ({"TAG_NEG_RATIO": "0.5"}, "TAG_NEG_RATIO", 0.5),
    ({"TAG_POS_WEIGHT_MAX": " 1e1 "}, "TAG_POS_WEIGHT_MAX", 10.0),
    ({"DEVICE": ""}, "DEVICE", ""),
    ({"IMG_DIR": " imgs "}, "IMG_DIR", " imgs "),
    ({"POLYGON_USE_SEG": "OFF"}, "POLYGON_USE_SEG", "OFF"),
    ({"CVAT_XML": "a.xml"}, "DATASET_PATH", "a.xml"),
    ({"CVAT_XML": "a.xml", "DATASET_PATH": ""}, "DATASET_PATH", "a.xml"),
    ({"CVAT_XML": "a.xml", "DATASET_PATH": "b.json"}, "DATASET_PATH", "b.json"),
])
def test_environment_values(fresh_config, env, knob, value):
    cfg = fresh_config(**env)
    assert getattr(cfg, knob) == value
    assert type(getattr(cfg, knob)) is type(value)


@pytest.mark.parametrize("save_dir, expected", [
    ("", "mp_output"),
    ("rel/out", "rel/out"),
    ("/abs/run/", "/abs/run"),
    ("/abs/./x/../run", "/abs/run"),
])
def test_save_dir_from_environment(fresh_config, tmp_path, save_dir, expected):
    cfg = fresh_config(SAVE_DIR=save_dir)
    want = os.path.join(str(tmp_path), expected)
    assert cfg.SAVE_DIR == want
    assert cfg.DATA_DIR == want + "/data"
    assert cfg.POLYLINE_SAVE_DIR == want + "/quorel_polyline"


def test_environment_is_read_once(fresh_config, monkeypatch):
    cfg = fresh_config(YOLO_EPOCHS="7")
    monkeypatch.setenv("YOLO_EPOCHS", "9")
    assert importlib.import_module("quorel_engine.config") is cfg
    assert cfg.YOLO_EPOCHS == 7


def test_bad_float_fails_every_import_until_fixed(fresh_config, monkeypatch):
    with pytest.raises(ValueError):
        fresh_config(TAG_NEG_RATIO="lots")
    # Nothing half-built is left behind: the next import runs the module again and fails again.
    assert "quorel_engine.config" not in sys.modules
    assert not hasattr(quorel_engine, "config")
    with pytest.raises(ValueError):
        importlib.import_module("quorel_engine.config")
    with pytest.raises(ValueError):
        fresh_config(TAG_NEG_RATIO="0.4", TAG_POS_WEIGHT_MAX="x")
    cfg = fresh_config(TAG_POS_WEIGHT_MAX="3")
    assert (cfg.TAG_NEG_RATIO, cfg.TAG_POS_WEIGHT_MAX) == (0.4, 3.0)
    from quorel_engine import config
    assert config is cfg


def test_env_parsers(fresh_config, monkeypatch):
    cfg = fresh_config()
    marker = object()
    monkeypatch.delenv("QUOREL_X", raising=False)
    assert cfg._env_bool("QUOREL_X", marker) is marker
    assert cfg._env_int("QUOREL_X", marker) is marker
    for text, b, i in [("\tTRUE\n", True, marker), (" 12 ", False, 12), ("1", True, 1),
                       ("5.0", False, marker), ("", False, marker), ("no", False, marker)]:
        monkeypatch.setenv("QUOREL_X", text)
        assert cfg._env_bool("QUOREL_X", None) is b, text
        got = cfg._env_int("QUOREL_X", marker)
        assert (got is marker) if i is marker else got == i, text


@pytest.fixture
def fake_torch(monkeypatch):
    def install(cuda):
        torch = types.ModuleType("torch")
        torch.cuda = types.SimpleNamespace(is_available=cuda)
        monkeypatch.setitem(sys.modules, "torch", torch)
    return install


def _raise():
    raise RuntimeError("driver broken")


@pytest.mark.parametrize("value, device, cuda, expected", [
    ("OFF", "cuda", lambda: True, False),
    (" on ", "cpu", lambda: False, True),
    (0, "cuda", lambda: True, False),
    (1, "cpu", lambda: False, True),
    (True, "cpu", lambda: False, True),
    (False, "cuda", lambda: True, False),
    ("auto", "cuda", lambda: True, True),
    ("auto", "cuda:1", lambda: True, True),
    ("auto", "cpu", lambda: True, False),
    ("auto", "CPU", lambda: True, True),
    ("auto", "cuda", lambda: False, False),
    ("", "cuda", lambda: True, True),
    (None, "cuda", lambda: True, True),
    ("auto", "cuda", _raise, False),
])
def test_use_polygon_seg(fresh_config, fake_torch, value, device, cuda, expected):
    cfg = fresh_config()
    fake_torch(cuda)
    cfg.POLYGON_USE_SEG = value
    cfg.DEVICE = device
    assert cfg.use_polygon_seg() is expected


def test_use_polygon_seg_without_torch(fresh_config, monkeypatch):
    cfg = fresh_config()
    monkeypatch.setitem(sys.modules, "torch", None)  # import torch raises ImportError
    assert cfg.use_polygon_seg() is False


def test_apply_overrides_recomputes_derived_folders(fresh_config, tmp_path):
    cfg = fresh_config()
    cfg.apply_overrides(save_dir="out")
    w = str(tmp_path)
    assert cfg.SAVE_DIR == f"{w}/out"
    assert cfg.DATA_DIR == f"{w}/out/data"
    assert cfg.YOLO_POLYGON_DIR == f"{w}/out/data/yolo_polygon"
    assert cfg.TAG_SAVE_DIR == f"{w}/out/quorel_tag"
    assert cfg.MASTER_LOG == f"{w}/out/master_train_log.txt"

    # Explicit keys come after the folders, so a derived override wins.
    cfg.apply_overrides("d.json", "imgs", "other", MASTER_LOG="/logs/run.txt", dataset_path=None)
    assert cfg.MASTER_LOG == "/logs/run.txt"
    assert cfg.KEYPOINT_SAVE_DIR == f"{w}/other/quorel_keypoint"
    assert (cfg.DATASET_PATH, cfg.IMG_DIR) == ("d.json", "imgs")

    # SAVE_DIR as a plain key changes that knob alone, unresolved.
    cfg.apply_overrides(SAVE_DIR="rel")
    assert cfg.SAVE_DIR == "rel" and cfg.DATA_DIR == f"{w}/other/data"

    # Empty texts are values too.
    cfg.apply_overrides(dataset="", save_dir="")
    assert cfg.DATASET_PATH == "" and cfg.SAVE_DIR == w and cfg.BBOX_SAVE_DIR == f"{w}/quorel_bb"
    assert cfg.IMG_DIR == "imgs"  # not named in this call: keeps the earlier value


def test_apply_overrides_keys(fresh_config, capsys, tmp_path):
    cfg = fresh_config()
    before = dict(vars(cfg))
    cfg.apply_overrides(yolo_epochs="10", Tag_Lr=0.5, _base_bundle_dir=str(tmp_path),
                        yolo_epoc=3, nothing_at_all=None, TRAIN_TAG=None, use_polygon_seg=True)
    assert cfg.YOLO_EPOCHS == "10" and cfg.TAG_LR == 0.5 and cfg._BASE_BUNDLE_DIR == str(tmp_path)
    assert cfg.TRAIN_TAG is True  # None is skipped
    assert callable(cfg.use_polygon_seg)  # functions are no settings
    err = capsys.readouterr().err.splitlines()
    tail = " (from --set / override) - ignored; it matches no quorel setting. Check for a typo."
    assert err == ["WARNING: unknown config key 'yolo_epoc'" + tail + " Closest known keys: YOLO_EPOCHS.",
                   "WARNING: unknown config key 'use_polygon_seg'" + tail +
                   " Closest known keys: POLYGON_USE_SEG, POLYGON_SEG_LR."]
    changed = {k for k in vars(cfg) if vars(cfg)[k] is not before.get(k)}
    assert changed == {"YOLO_EPOCHS", "TAG_LR", "_BASE_BUNDLE_DIR"}
    assert cfg.apply_overrides() is None


def test_readers_see_assigned_values(fresh_config, fake_torch):
    cfg = fresh_config()
    fake_torch(lambda: True)
    cfg.apply_overrides(polygon_use_seg="auto", device="cpu")
    assert cfg.use_polygon_seg() is False
    cfg.DEVICE = "cuda"
    assert cfg.use_polygon_seg() is True


def test_every_knob_is_a_valid_key(fresh_config, capsys):
    cfg = fresh_config()
    marker = object()
    cfg.apply_overrides(**{k: marker for k in KNOBS})
    assert capsys.readouterr().err == ""
    assert all(getattr(cfg, k) is marker for k in KNOBS)
