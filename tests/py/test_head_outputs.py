"""What a head gives and what its checkpoint states are held to before they reach drawing and the
exports: detections whose numbers are not finite are dropped (and said once a run), tag thresholds
are checked when the head loads, and a model's class list is made in one pass."""
import io
import json
import math
import os

import numpy as np
import pytest
import torch

from fixtures import tiny_models as tm  # sets the offline switches before Ultralytics loads

from quorel_infer.model import QuorelModel

pytestmark = pytest.mark.usefixtures("few_torch_threads")


def _diverged_box_head(path):
    """The tiny box head whose box regression gives NaN: its class scores stay high."""
    tm._yolo_checkpoint(str(path), "yolov8n.yaml", tm.BBOX_NAMES, "detect")
    ckpt = torch.load(str(path), weights_only=False)
    with torch.no_grad():
        for seq in ckpt["model"].model[-1].cv2:
            seq[-1].bias.fill_(float("nan"))
    torch.save(ckpt, str(path))


@pytest.fixture(scope="module")
def diverged(tmp_path_factory):
    """A bundle of the diverged box head and a tag head, and a folder of two images."""
    root = tmp_path_factory.mktemp("diverged")
    run = root / "run"
    results = tm.build_run(run, ("tag",))
    bbox = run / tm.LAYOUT["bbox"]
    _diverged_box_head(bbox)
    results["bbox"] = str(bbox)
    bundle = str(root / "diverged.pt")
    os.replace(tm.bundle_run(run, results), bundle)
    images = root / "imgs"
    tm.write_images(images, names=("a.png", "b.jpg"))
    return bundle, str(images)


def test_detections_that_are_not_numbers_are_dropped_once_a_call(diverged, tmp_path):
    bundle, images = diverged
    model = QuorelModel(bundle, device="cpu")
    with pytest.warns(RuntimeWarning, match=r"dropped \d+ detection\(s\) whose coordinates or score are not finite") as w:
        results = model.predict(images)
    assert len([x for x in w if "not finite" in str(x.message)]) == 1
    assert results.dropped > 0
    for dets in results:
        assert [d["type"] for d in dets] == ["tag"]  # the boxes are gone, the tags stay
    results.save(str(tmp_path / "out"))
    assert sorted(os.listdir(tmp_path / "out" / "annotated")) == ["a.jpg", "b.jpg"]
    coco = json.loads((tmp_path / "out" / "predictions_coco.json").read_text())
    assert coco["annotations"] == [] or all(math.isfinite(v) for a in coco["annotations"] for v in a.get("bbox", []))


def test_commands_save_and_say_once_what_they_dropped(diverged, tmp_path, run_py):
    bundle, images = diverged
    cases = {
        "quorel predict": (["-m", "quorel_engine.cli", "predict", "--model", bundle, "--source", images,
                            "--output", str(tmp_path / "pred"), "--device", "cpu", "--allow-unsigned"], {},
                           tmp_path / "pred"),
        "quorel-infer predict": (["-m", "quorel_infer.cli", "predict", "--model", bundle, "--source", images,
                                  "--output", str(tmp_path / "ipred"), "--device", "cpu", "--allow-unsigned"], {},
                                 tmp_path / "ipred"),
        "quorel-master-test": (["-m", "quorel_engine.master_test", "--images", images, "--output",
                                str(tmp_path / "mt"), "--allow-unsigned"],
                               {"QUOREL_BUNDLE": bundle, "DEVICE": "cpu", "SAVE_DIR": str(tmp_path / "sd")},
                               tmp_path / "mt"),
    }
    for name, (args, env, out) in cases.items():
        proc = run_py(*args, env=env)
        assert proc.returncode == 0, (name, proc.stderr)
        said = [line for line in proc.stderr.splitlines() if "not finite numbers" in line]
        assert len(said) == 1 and said[0].startswith("WARNING: dropped "), (name, proc.stderr)
        assert "Traceback" not in proc.stderr and "RuntimeWarning" not in proc.stderr, (name, proc.stderr)
        assert len(os.listdir(out / "annotated")) == 2, name
        assert "NaN" not in (out / "predictions_coco.json").read_text(), name


@pytest.mark.parametrize("thresholds, says", [
    ([0.5], "its thresholds number 1, but it has 2 tag names"),
    ("abc", "its thresholds are a str, not a list of numbers"),
    ({"sunny": 0.1, "rainy": 0.2}, "its thresholds are a dict, not a list of numbers"),
    ([float("nan"), 0.5], "its thresholds hold nan for tag 0, not a number from 0 to 1"),
    ([0.5, 1.5], "its thresholds hold 1.5 for tag 1, not a number from 0 to 1"),
    ([0.5, float("-inf")], "its thresholds hold -inf for tag 1"),
    ([True, 0.5], "its thresholds hold True for tag 0"),
    ([0.5, "0.5"], "its thresholds hold '0.5' for tag 1"),
])
def test_tag_thresholds_are_checked_when_the_head_loads(thresholds, says, tmp_path):
    run = tmp_path / "run"
    tm.build_run(run, ("tag",), tag_thresholds=thresholds)
    with pytest.raises(RuntimeError) as e:
        QuorelModel(str(run), device="cpu")
    assert str(e.value).startswith("refusing to load checkpoint ") and says in str(e.value), str(e.value)


def test_honest_tag_thresholds_decide_each_tag(tmp_path):
    run = tmp_path / "run"
    tm.build_run(run, ("tag",), tag_thresholds=[0.99, 0])  # sunny scores 0.95, rainy 0.05
    model = QuorelModel(str(run), device="cpu")
    assert model.models["tag"][3] == [0.99, 0.0]
    dets = model.predict(np.full((48, 64, 3), 100, np.uint8)).detections
    assert [d["label"] for d in dets] == ["rainy"]


def test_class_names_of_many_classes_in_one_pass(tmp_path):
    run = tmp_path / "run"
    tm.build_run(run, ("keypoint",))
    model = QuorelModel(str(run), device="cpu")
    net, _, size = model.models["keypoint_seg"]
    # 200,000 names with repeats: a scan of the list per name would take hours.
    names = [f"class {i % 150_000}" for i in range(200_000)]
    model.models["keypoint_seg"] = (net, names, size)
    assert model.class_names() == names[:150_000]


def test_refusals_inside_a_bundle_name_the_bundle_and_its_member(tmp_path):
    run = tmp_path / "run"
    results = tm.build_run(run, ("bbox", "tag"), tag_thresholds=[0.5])
    bundle = str(tmp_path / "model.pt")
    os.replace(tm.bundle_run(run, results), bundle)
    expected = "its thresholds number 1, but it has 2 tag names"
    with pytest.raises(RuntimeError) as e:
        QuorelModel(bundle, device="cpu")
    assert str(e.value) == f"refusing to load checkpoint '{bundle}: quorel_tag/best.pt': {expected}"
    # A bundle given as a file object loads as its file does, and is named by it.
    with open(bundle, "rb") as f, pytest.raises(RuntimeError) as e:
        QuorelModel(f, device="cpu")
    assert str(e.value) == f"refusing to load checkpoint '{bundle}: quorel_tag/best.pt': {expected}"
    with pytest.raises(RuntimeError) as e:
        QuorelModel(io.BytesIO(open(bundle, "rb").read()), device="cpu")
    assert str(e.value) == f"refusing to load checkpoint 'the bundle file object: quorel_tag/best.pt': {expected}"


def test_a_bundle_file_object_loads(tmp_path):
    run = tmp_path / "run"
    results = tm.build_run(run, ("bbox", "tag"))
    bundle = tm.bundle_run(run, results)
    model = QuorelModel(io.BytesIO(open(bundle, "rb").read()), device="cpu")
    assert model.tasks() == ["bbox", "tag"]
    assert [d["type"] for d in model.predict(np.full((48, 64, 3), 100, np.uint8)).detections][-1] == "tag"
