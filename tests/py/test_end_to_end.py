"""The whole job through the `quorel` command: train on the sample dataset with tiny settings
(every head in its own child process, then two heads in this process), sign, verify, predict, and
continue training from the first bundle. Three short runs on the CPU; nothing is downloaded."""
import importlib.util
import json
import os
import shutil
from pathlib import Path

import pytest

from fixtures import tiny_models  # noqa: F401  (keeps Ultralytics offline, its settings in a temp folder)

_pipeline = pytest.importorskip("quorel_engine.master_train")
if not all(hasattr(_pipeline, f) for f in ("_resolve_bundle_name", "_open_base_bundle", "_run_task_subprocess")):
    pytest.skip("the pipeline's bundle naming, base-bundle opening and child process are not built",
                allow_module_level=True)

from quorel_engine import cli, config as cfg  # noqa: E402
from quorel_infer.model import QuorelModel  # noqa: E402

TOOL = Path(__file__).resolve().parents[2] / "tools" / "make_sample_dataset.py"
spec = importlib.util.spec_from_file_location("make_sample_dataset", TOOL)
gen = importlib.util.module_from_spec(spec)
spec.loader.exec_module(gen)

CLASSES = {"bbox": gen.BOX_CLASSES, "polygon": gen.POLYGON_CLASSES, "keypoint": gen.KEYPOINT_CLASSES,
           "polyline": gen.POLYLINE_CLASSES, "tag": gen.TAG_CLASSES}

TINY = ["--epochs", "1", "--imgsz", "64", "--batch", "4", "--device", "cpu",
        "--set", "YOLO_BBOX_MODEL_SIZE=yolov8n.yaml", "--set", "YOLO_POLYGON_MODEL_SIZE=yolov8n-seg.yaml",
        "--set", "POLYGON_USE_SEG=false",
        "--set", "KP_SEG_BACKBONE=hrnet_w18_small", "--set", "KP_SEG_PRETRAINED=false",
        "--set", "POLY_SEG_BACKBONE=hrnet_w18_small", "--set", "POLY_SEG_PRETRAINED=false",
        "--set", "TAG_PRETRAINED=false", "--set", "NUM_WORKERS=0"]

pytestmark = pytest.mark.usefixtures("few_torch_threads")


@pytest.fixture(scope="module")
def job(tmp_path_factory):
    """The sample dataset, a key pair and the three training runs; the configuration is put back
    afterwards, since a run's settings stay in force for the rest of the process."""
    saved = {k: v for k, v in vars(cfg).items() if k.isupper()}
    root = tmp_path_factory.mktemp("job")
    data = root / "data"
    gen.make_sample_dataset(str(data), num_images=12)
    key = str(root / "keys" / "signer")
    assert cli.main(["keys", "generate", "--out", key]) == 0
    dataset = ["--dataset", str(data / "cvat" / "annotations.xml"), "--images", str(data / "images")]

    def train(name, *extra):
        out = root / name
        code = cli.main(["train", *dataset, "--output", str(out), *TINY, *extra])
        summary = json.loads((out / "training_summary.json").read_text())
        return code, out, summary

    runs = {"isolated": train("isolated", "--sign-key", key, "--set", "TASK_SUBPROCESS=true")}
    runs["in_process"] = train("in_process", "--tasks", "keypoint,tag", "--set", "TASK_SUBPROCESS=false")
    first_bundle = str(runs["isolated"][1] / "quorel_model.pt")
    runs["warm"] = train("warm", "--tasks", "keypoint,polyline", "--set", "TASK_SUBPROCESS=false",
                         "--base-bundle", first_bundle, "--base-verify-key", key + ".pub")
    yield {"root": root, "data": data, "key": key, "pub": key + ".pub", "runs": runs}
    for k in [k for k in vars(cfg) if k.isupper() and k not in saved]:
        delattr(cfg, k)
    for k, v in saved.items():
        setattr(cfg, k, v)


@pytest.mark.parametrize("run, heads, tasks", [
    ("isolated", ["bbox", "polygon", "keypoint", "polyline", "tag"],
     ["bbox", "keypoint_seg", "polygon", "polyline_seg", "tag"]),
    ("in_process", ["keypoint", "tag"], ["keypoint_seg", "tag"]),
    ("warm", ["keypoint", "polyline"], ["keypoint_seg", "polyline_seg"]),
])
def test_every_run_writes_a_bundle_of_its_heads(job, run, heads, tasks):
    code, out, summary = job["runs"][run]
    assert code == 0
    assert summary["heads"] == heads and summary["failures"] == {} and summary["salvaged"] == {}
    assert summary["bundle"] == str(out / "quorel_model.pt") and summary["bundle_error"] is None
    log = (out / "master_train_log.txt").read_text(encoding="utf-8")
    assert "QUOREL_PLAN heads=" + ",".join(heads) in log
    for h in heads:
        assert f"QUOREL_HEAD_END head={h} status=ok" in log
    model = QuorelModel(summary["bundle"], device="cpu")
    assert model.tasks() == tasks


def test_warm_start_continues_from_the_first_bundle(job):
    _, _, summary = job["runs"]["warm"]
    assert summary["base_bundle"] is not None
    assert {h: summary["head_init"][h]["init"] != "scratch" for h in ("keypoint", "polyline")} == {
        "keypoint": True, "polyline": True}


def test_signed_bundle_verifies_and_predicts(job, tmp_path, capsys):
    bundle = str(job["runs"]["isolated"][1] / "quorel_model.pt")
    assert cli.main(["verify", bundle, "--key", job["pub"]]) == 0
    unsigned = str(job["runs"]["in_process"][1] / "quorel_model.pt")
    with pytest.raises(RuntimeError):
        cli.main(["verify", unsigned, "--key", job["pub"]])

    images = tmp_path / "few"
    images.mkdir()
    for name in sorted(os.listdir(job["data"] / "images"))[:3]:
        shutil.copy(job["data"] / "images" / name, images)
    out = str(tmp_path / "pred")
    assert cli.main(["predict", "--model", bundle, "--source", str(images), "--output", out, "--device", "cpu",
                     "--verify-key", job["pub"]]) == 0
    assert capsys.readouterr().out.splitlines()[-1].startswith("3 image(s), ")
    assert len(os.listdir(os.path.join(out, "annotated"))) == 3
    assert os.path.isfile(os.path.join(out, "predictions_cvat.xml"))
    coco = json.loads(Path(out, "predictions_coco.json").read_text())
    assert len(coco["images"]) == 3
    # Whatever two tiny epochs detect is of the dataset's own kinds and classes.
    names = {c["id"]: c["name"] for c in coco["categories"]}
    for a in coco["annotations"]:
        assert names[a["category_id"]] in CLASSES[a["shape_type"]]
