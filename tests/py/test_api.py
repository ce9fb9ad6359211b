import os
import sys
import types

import pytest

from fixtures import tiny_models as tm

from quorel_engine import api, config as cfg
from quorel_infer import signing

NO_MODEL = "No model loaded — pass a model path to Quorel(...) or call .train(...) first."

pytestmark = pytest.mark.usefixtures("few_torch_threads")


def clash(label, val, key, explicit):
    return (f"NOTE: {label}={val} does not override {key} — you set it explicitly to {explicit}; "
            "the explicit value wins.\n")


def batch_note(val, seg, knobs=("KP_SEG_BATCH_SIZE", "POLY_SEG_BATCH_SIZE")):
    return (f"NOTE: batch={val} is applied to the YOLO + tag heads only; the HRNet seg heads keep their default "
            f"(batch {seg}) to avoid OOM. Override per-head with "
            + ", ".join(f"--set {k}=N" for k in knobs) + ".\n")


SHORTCUTS = dict(epochs=None, batch=None, imgsz=None, amp=None, device=None, fmt=None, tasks=None)
EPOCHS = ["YOLO_EPOCHS", "POLY_SEG_EPOCHS", "KP_SEG_EPOCHS", "POLYGON_SEG_EPOCHS", "TAG_EPOCHS"]


@pytest.mark.parametrize("shortcuts, explicit, expected, notes", [
    pytest.param({}, {}, [], "", id="nothing"),
    pytest.param({"imgsz": 1280}, {"KP_SEG_INPUT_SIZE": 1024},
                 [("KP_SEG_INPUT_SIZE", 1024), ("INPUT_SIZE", 1280), ("POLYGON_SEG_INPUT_SIZE", 1280),
                  ("POLY_SEG_INPUT_SIZE", 1280)],
                 clash("imgsz", 1280, "KP_SEG_INPUT_SIZE", 1024), id="explicit-key-wins"),
    pytest.param({"imgsz": 1280}, {"kp_seg_input_size": 1024},
                 [("kp_seg_input_size", 1024), ("INPUT_SIZE", 1280), ("POLYGON_SEG_INPUT_SIZE", 1280),
                  ("POLY_SEG_INPUT_SIZE", 1280)],
                 clash("imgsz", 1280, "KP_SEG_INPUT_SIZE", 1024), id="explicit-key-any-case"),
    # A setting of the HRNet polygon head while the polygon head goes to YOLO is said to be unused,
    # instead of "the explicit value wins".
    pytest.param({"imgsz": 1280}, {"POLYGON_SEG_INPUT_SIZE": 1024},
                 [("POLYGON_SEG_INPUT_SIZE", 1024), ("INPUT_SIZE", 1280), ("POLY_SEG_INPUT_SIZE", 1280),
                  ("KP_SEG_INPUT_SIZE", 1280)],
                 "NOTE: POLYGON_SEG_INPUT_SIZE=1024 is not used: the polygon head trains as YOLO segmentation in "
                 "this run (POLYGON_USE_SEG=auto picks YOLO without a CUDA GPU); set POLYGON_USE_SEG=true to train "
                 "it with the POLYGON_SEG_* settings.\n", id="hrnet-polygon-setting-unused"),
    pytest.param({"tasks": ["bbox"]}, {"KP_SEG_LR": 0.001, "TAG_LR": 0.001, "YOLO_BBOX_MODEL_SIZE": "yolov8n.yaml"},
                 [("KP_SEG_LR", 0.001), ("TAG_LR", 0.001), ("YOLO_BBOX_MODEL_SIZE", "yolov8n.yaml"),
                  ("TRAIN_BBOX", True), ("TRAIN_POLYGON", False), ("TRAIN_KEYPOINT", False),
                  ("TRAIN_POLYLINE", False), ("TRAIN_TAG", False)],
                 "NOTE: KP_SEG_LR=0.001 is not used: this run does not train the keypoint head.\n"
                 "NOTE: TAG_LR=0.001 is not used: this run does not train the tag head.\n", id="untrained-heads"),
    pytest.param({}, {"POLYGON_USE_SEG": True, "YOLO_POLYGON_MODEL_SIZE": "yolov8n-seg.yaml",
                      "POLYGON_SEG_LR": 0.001},
                 [("POLYGON_USE_SEG", True), ("YOLO_POLYGON_MODEL_SIZE", "yolov8n-seg.yaml"),
                  ("POLYGON_SEG_LR", 0.001)],
                 "NOTE: YOLO_POLYGON_MODEL_SIZE=yolov8n-seg.yaml is not used: the polygon head trains as the HRNet "
                 "segmentation head in this run (POLYGON_USE_SEG=True).\n", id="yolo-polygon-setting-unused"),
    pytest.param({"epochs": 10}, {"YOLO_EPOCHS": None}, [(k, 10) for k in EPOCHS], "", id="none-is-not-set"),
    pytest.param({"epochs": 0}, {}, [(k, 0) for k in EPOCHS], "", id="zero-applies"),
    pytest.param({"batch": 16}, {}, [("YOLO_BATCH_SIZE", 16), ("TAG_BATCH_SIZE", 16)], batch_note(16, 4),
                 id="batch-skips-seg-heads"),
    pytest.param({"batch": 4}, {}, [("YOLO_BATCH_SIZE", 4), ("TAG_BATCH_SIZE", 4)], "", id="small-batch-no-note"),
    pytest.param({"batch": 16}, {"TAG_BATCH_SIZE": 32}, [("TAG_BATCH_SIZE", 32), ("YOLO_BATCH_SIZE", 16)],
                 clash("batch", 16, "TAG_BATCH_SIZE", 32) + batch_note(16, 4), id="batch-clash-then-note"),
    pytest.param({"batch": 16}, {k: 16 for k in ("POLY_SEG_BATCH_SIZE", "KP_SEG_BATCH_SIZE",
                                                 "POLYGON_SEG_BATCH_SIZE")},
                 [("POLY_SEG_BATCH_SIZE", 16), ("KP_SEG_BATCH_SIZE", 16), ("POLYGON_SEG_BATCH_SIZE", 16),
                  ("YOLO_BATCH_SIZE", 16), ("TAG_BATCH_SIZE", 16)],
                 "NOTE: POLYGON_SEG_BATCH_SIZE=16 is not used: the polygon head trains as YOLO segmentation in this "
                 "run (POLYGON_USE_SEG=auto picks YOLO without a CUDA GPU); set POLYGON_USE_SEG=true to train it "
                 "with the POLYGON_SEG_* settings.\n" + batch_note(16, 4), id="batch-note-reads-configured-seg-sizes"),
    pytest.param({"tasks": ["tag", "bbox", "BBOX", "nope"]}, {},
                 [("TRAIN_BBOX", True), ("TRAIN_POLYGON", False), ("TRAIN_KEYPOINT", False),
                  ("TRAIN_POLYLINE", False), ("TRAIN_TAG", True)], "", id="tasks"),
    pytest.param({"tasks": ["bbox"]}, {"TRAIN_TAG": True},
                 [("TRAIN_TAG", True), ("TRAIN_BBOX", True), ("TRAIN_POLYGON", False), ("TRAIN_KEYPOINT", False),
                  ("TRAIN_POLYLINE", False)], "", id="explicit-task-flag-wins"),
    pytest.param({"tasks": []}, {}, [(f"TRAIN_{h}", False) for h in ("BBOX", "POLYGON", "KEYPOINT", "POLYLINE",
                                                                       "TAG")], "", id="no-tasks"),
    pytest.param({"device": "cuda", "amp": True, "fmt": "coco"},
                 {"DEVICE": "cpu", "yolo_amp": False, "DATASET_FORMAT": "voc"},
                 [("DEVICE", "cpu"), ("yolo_amp", False), ("DATASET_FORMAT", "voc")], "", id="silent-yield"),
    pytest.param({"device": "cpu", "amp": False, "fmt": ""}, {},
                 [("YOLO_AMP", False), ("DEVICE", "cpu"), ("DATASET_FORMAT", "")], "", id="falsy-values-apply"),
])
def test_build_overrides(capsys, monkeypatch, shortcuts, explicit, expected, notes):
    for key in api._SEG_BATCH_KEYS:  # the configured sizes, whatever earlier runs applied
        monkeypatch.setattr(cfg, key, 4)
    # Every head switched on; the polygon head goes to YOLO (no GPU here).
    for head in ("BBOX", "POLYGON", "KEYPOINT", "POLYLINE", "TAG"):
        monkeypatch.setattr(cfg, "TRAIN_" + head, True)
    monkeypatch.setattr(cfg, "POLYGON_USE_SEG", "auto")
    given = dict(explicit)
    out = api._build_overrides(**{**SHORTCUTS, **shortcuts}, overrides=given)
    assert list(out.items()) == expected
    assert capsys.readouterr().err == notes
    assert given == explicit  # the caller's mapping is not modified


@pytest.mark.parametrize("shortcuts, explicit, configured, knobs", [
    pytest.param({}, {"POLYGON_USE_SEG": "true"}, {},
                 ("POLYGON_SEG_BATCH_SIZE", "KP_SEG_BATCH_SIZE", "POLY_SEG_BATCH_SIZE"), id="polygon-on-hrnet"),
    pytest.param({"tasks": ["bbox", "keypoint"]}, {}, {}, ("KP_SEG_BATCH_SIZE",), id="tasks-pick-heads"),
    pytest.param({"tasks": ["polygon"]}, {"POLYGON_USE_SEG": True}, {}, ("POLYGON_SEG_BATCH_SIZE",),
                 id="only-hrnet-polygon"),
    pytest.param({"tasks": ["bbox", "polygon", "tag"]}, {}, {}, (), id="no-hrnet-head-no-note"),
    pytest.param({}, {"TRAIN_KEYPOINT": False}, {}, ("POLY_SEG_BATCH_SIZE",), id="explicit-switch-off"),
    pytest.param({}, {}, {"TRAIN_POLYLINE": False}, ("KP_SEG_BATCH_SIZE",), id="configured-switch-off"),
    pytest.param({}, {}, {"POLYGON_SEG_BATCH_SIZE": 2}, ("KP_SEG_BATCH_SIZE", "POLY_SEG_BATCH_SIZE"),
                 id="untrained-head-size-not-counted"),
])
def test_batch_note_names_the_knobs_of_the_heads_that_train(capsys, monkeypatch, shortcuts, explicit, configured,
                                                            knobs):
    for head in ("BBOX", "POLYGON", "KEYPOINT", "POLYLINE", "TAG"):
        monkeypatch.setattr(cfg, "TRAIN_" + head, True)
    monkeypatch.setattr(cfg, "POLYGON_USE_SEG", "auto")
    for key in api._SEG_BATCH_KEYS:
        monkeypatch.setattr(cfg, key, 4)
    for key, value in configured.items():
        monkeypatch.setattr(cfg, key, value)
    api._build_overrides(**{**SHORTCUTS, "batch": 16, **shortcuts}, overrides=dict(explicit))
    assert capsys.readouterr().err == (batch_note(16, 4, knobs) if knobs else "")


def test_build_overrides_errors():
    with pytest.raises(TypeError):
        api._build_overrides(**{**SHORTCUTS, "batch": "16"}, overrides={})
    with pytest.raises(TypeError):
        api._build_overrides(**{**SHORTCUTS, "tasks": 5}, overrides={})
    with pytest.raises(TypeError):  # every parameter is keyword-only and required
        api._build_overrides(None, None, None, None, None, None, None, {})


@pytest.fixture
def pipeline(monkeypatch):
    """A stand-in training pipeline: records each run() call and returns what the test sets."""
    calls = []
    stub = types.ModuleType("quorel_engine.master_train")
    stub.result = None
    stub.error = None

    def run(**kw):
        calls.append(kw)
        if stub.error:
            raise stub.error
        return stub.result

    stub.run = run
    stub.calls = calls
    monkeypatch.setitem(sys.modules, "quorel_engine.master_train", stub)
    return stub


def test_train_hands_the_run_its_arguments_and_merged_overrides(pipeline):
    log = [].append
    pipeline.result = "/runs/quorel_x.pt"
    q = api.Quorel(device="cuda")
    got = q.train("data.xml", "imgs", output="runs", epochs=2, device="cpu", format="cvat", tasks=["bbox"],
                  log=log, sign_key="k", model_id="x", base_bundle="b.pt", base_verify_key="b.pub",
                  YOLO_EPOCHS=5, yolo_lr=0.01)
    assert got == "/runs/quorel_x.pt"
    kw = pipeline.calls[0]
    assert kw == {"dataset": "data.xml", "images": "imgs", "save_dir": "runs", "log_fn": log, "sign_key": "k",
                  "model_name": None, "model_id": "x", "base_bundle": "b.pt", "base_verify_key": "b.pub",
                  "base_require_signature": False, "YOLO_EPOCHS": 5, "yolo_lr": 0.01,
                  "POLY_SEG_EPOCHS": 2, "KP_SEG_EPOCHS": 2, "POLYGON_SEG_EPOCHS": 2, "TAG_EPOCHS": 2,
                  "DEVICE": "cpu", "DATASET_FORMAT": "cvat", "TRAIN_BBOX": True, "TRAIN_POLYGON": False,
                  "TRAIN_KEYPOINT": False, "TRAIN_POLYLINE": False, "TRAIN_TAG": False,
                  "_TASKS_ASKED": "bbox"}
    # The training device is not the inference device; the object adopts the bundle.
    assert q.device == "cuda" and q.model_source == "/runs/quorel_x.pt" and q._m is None


SWITCHES = ("TRAIN_BBOX", "TRAIN_POLYGON", "TRAIN_KEYPOINT", "TRAIN_POLYLINE", "TRAIN_TAG")
VALID = "(valid tasks: bbox, polygon, keypoint, polyline, tag)"


@pytest.mark.parametrize("tasks, heads", [
    ("tag", {"TAG"}),
    ("bbox,tag", {"BBOX", "TAG"}),  # the command line's spelling
    (" bbox , tag ,", {"BBOX", "TAG"}),
    (["polygon", "keypoint", "polygon"], {"POLYGON", "KEYPOINT"}),
    (("polyline",), {"POLYLINE"}),
])
def test_train_reads_tasks_as_the_command_does(pipeline, tasks, heads):
    api.Quorel().train("d.xml", "imgs", tasks=tasks)
    kw = pipeline.calls[0]
    assert {k for k in SWITCHES if kw[k]} == {"TRAIN_" + h for h in heads}


def test_train_without_tasks_leaves_the_heads_to_the_configuration(pipeline):
    api.Quorel().train("d.xml", "imgs", tasks=None)
    assert not any(k in pipeline.calls[0] for k in SWITCHES)


@pytest.mark.parametrize("tasks, error, message", [
    (["box"], ValueError, "unknown task 'box' " + VALID),
    ("bbox,Tag,kp", ValueError, "unknown tasks 'Tag', 'kp' " + VALID),
    # An empty list in any spelling is refused, never read as every head.
    ([], ValueError, "tasks names no head to train " + VALID),
    ("", ValueError, "tasks names no head to train " + VALID),
    ("  ", ValueError, "tasks names no head to train " + VALID),
    (",", ValueError, "tasks names no head to train " + VALID),
    (5, TypeError, "tasks must be a comma-separated text or a list of head names, not int"),
    (b"bbox", TypeError, "tasks must be a comma-separated text or a list of head names, not bytes"),
    (["bbox", 1], TypeError, "tasks must name heads as text, not int 1"),
])
def test_train_refuses_tasks_that_would_train_nothing(pipeline, tasks, error, message):
    with pytest.raises(error) as e:
        api.Quorel().train("d.xml", "imgs", tasks=tasks)
    assert str(e.value) == message and pipeline.calls == []


@pytest.mark.parametrize("name", ["save_dir", "log_fn"])
def test_train_refuses_a_run_keyword_among_overrides(pipeline, name):
    q = api.Quorel("old.pt")
    with pytest.raises(TypeError, match=name):
        q.train("d", "i", **{name: "x"})
    assert pipeline.calls == [] and q.model_source == "old.pt"


def test_train_that_raises_leaves_the_object_as_it_was(pipeline):
    q = api.Quorel("old.pt")
    sentinel = object()
    q._m = sentinel
    pipeline.error = FileNotFoundError("Fix the above path errors before running.")
    with pytest.raises(FileNotFoundError):
        q.train("d", "i")
    assert q.model_source == "old.pt" and q._m is sentinel


@pytest.fixture(scope="module")
def bundles(tmp_path_factory):
    root = tmp_path_factory.mktemp("api")
    run = root / "run"
    results = tm.build_run(run, ("keypoint", "tag"))
    priv, pub = signing.generate_keypair(str(root / "signer"))
    signed = tm.bundle_run(run, results, sign_key=priv)
    os.rename(signed, root / "signed.pt")
    imgs = root / "imgs"
    tm.write_images(imgs, names=("a.jpg", "b.png"))
    return {"signed": str(root / "signed.pt"), "run": str(run), "pub": pub, "imgs": str(imgs)}


def test_model_is_built_once_on_first_use(bundles, monkeypatch):
    built = []
    real = api.QuorelModel

    def counting(*a, **kw):
        built.append((a, kw))
        return real(*a, **kw)

    monkeypatch.setattr(api, "QuorelModel", counting)
    q = api.Quorel.load(bundles["signed"], device="cpu", verify_key=bundles["pub"], poly_min_area=50)
    assert built == []  # creating the object loads nothing
    res = q.predict(bundles["imgs"], tag_thresh=0.5)
    assert len(res) == 2 and all(any(d["type"] == "tag" for d in dets) for dets in res)
    assert q.tasks == ["keypoint_seg", "tag"]
    q.predict(bundles["imgs"])
    assert built == [((bundles["signed"],), {"verify_key": bundles["pub"], "poly_min_area": 50, "device": "cpu"})]
    with pytest.raises(TypeError, match="predict\\(\\) got unexpected keyword"):
        q.predict(bundles["imgs"], nope=1)


def test_load_builds_the_class_it_is_called_on():
    class Mine(api.Quorel):
        pass

    q = Mine.load("m.pt", device="cpu", yolo_conf=0.5)
    assert type(q) is Mine
    assert (q.model_source, q.device, q._infer_kwargs, q._m) == ("m.pt", "cpu", {"yolo_conf": 0.5}, None)


@pytest.mark.parametrize("model, kwargs, error", [
    (None, {}, RuntimeError),
    ("", {}, RuntimeError),
    ("does/not/exist.pt", {}, FileNotFoundError),
    ("SIGNED", {"no_such_option": 1}, TypeError),
    ("RUN", {"require_signature": True}, RuntimeError),  # an unpacked folder carries no signature
])
def test_model_errors_surface_at_first_use_and_retry(bundles, model, kwargs, error):
    model = {"SIGNED": bundles["signed"], "RUN": bundles["run"]}.get(model, model)
    q = api.Quorel(model, **kwargs)
    for _ in range(2):  # a failed build leaves no model behind: the next call tries again
        with pytest.raises(error) as e:
            q.predict(bundles["imgs"])
        assert q._m is None
    if error is RuntimeError and not kwargs:
        assert str(e.value) == NO_MODEL
        with pytest.raises(RuntimeError, match="No model loaded"):
            q.tasks


def test_train_without_a_bundle_forgets_the_old_model(bundles, pipeline):
    q = api.Quorel(bundles["signed"], device="cpu")
    assert q.tasks  # built
    pipeline.result = None
    assert q.train("d", "i") is None
    assert q.model_source is None and q._m is None
    with pytest.raises(RuntimeError, match="No model loaded"):
        q.predict(bundles["imgs"])
    # A later run that writes a bundle makes it the model, loaded with the object's settings.
    pipeline.result = bundles["signed"]
    q.train("d", "i")
    assert q.tasks == ["keypoint_seg", "tag"] and str(q._m.device) == "cpu"
