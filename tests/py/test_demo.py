"""The demo's comparison of a bundle's boxes and tags with the sample's ground truth."""
import importlib.util
import re
from pathlib import Path

import pytest


TOOLS = Path(__file__).resolve().parents[2] / "tools"
_spec = importlib.util.spec_from_file_location("demo", TOOLS / "demo.py")
demo = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(demo)

pytestmark = pytest.mark.usefixtures("few_torch_threads")


def rec(boxes, tags):
    return {"bboxes": [{"label": l, "xtl": a, "ytl": b, "xbr": c, "ybr": d} for l, (a, b, c, d) in boxes],
            "tags": [{"label": t} for t in tags]}


def box(label, xyxy, score=0.9):
    return {"type": "bbox", "label": label, "score": score, "box": list(xyxy)}


def tag(label):
    return {"type": "tag", "label": label, "score": 0.9}


CAR = ("car", (10, 10, 30, 30))


@pytest.mark.parametrize("truth, dets, found, false, tags_right", [
    pytest.param([rec([CAR], ["day"])], [[box("car", (11, 11, 31, 31)), tag("day")]], 1, 0, 1, id="right"),
    pytest.param([rec([CAR], ["day"])], [[box("person", (10, 10, 30, 30))]], 0, 1, 0, id="wrong-label-no-tag"),
    # 20x20 against 20x30 overlapping by 20x10: IoU 0.2
    pytest.param([rec([CAR], [])], [[box("car", (10, 20, 30, 50))]], 0, 1, 1, id="iou-below-half"),
    pytest.param([rec([CAR], ["day"])], [[box("car", (10, 10, 30, 30), 0.5), box("car", (10, 10, 30, 31), 0.8),
                                          tag("day"), tag("night")]], 1, 1, 0, id="duplicate-and-extra-tag"),
    pytest.param([rec([CAR, ("car", (50, 50, 70, 70))], ["night"]), rec([], ["day"])],
                 [[box("car", (50, 50, 70, 70)), tag("night")], [tag("day")]], 1, 0, 2, id="missed-box"),
])
def test_compare_counts(truth, dets, found, false, tags_right):
    want = sum(len(r["bboxes"]) for r in truth)
    assert demo.compare(truth, dets) == (
        f"held-out check on {len(truth)} images: boxes {found}/{want} found (IoU >= 0.5, right label), "
        f"{false} false; tags right on {tags_right}/{len(truth)} images")


def test_held_out_check_runs_a_bundle_on_new_sample_images(tmp_path, run_py):
    """A tiny bundle (offline stand-in heads) goes through the demo's own check, in a fresh
    interpreter: loading YOLO heads changes process-wide state that other tests rely on."""
    script = f"""
import importlib.util, sys
sys.path.insert(0, {str(Path(__file__).parent)!r})
from fixtures import tiny_models as tm
from quorel_infer import signing
spec = importlib.util.spec_from_file_location("demo", {str(TOOLS / "demo.py")!r})
demo = importlib.util.module_from_spec(spec)
spec.loader.exec_module(demo)
results = tm.build_run({str(tmp_path / "run")!r}, ("bbox", "tag"))
priv, pub = signing.generate_keypair({str(tmp_path / "keys" / "k")!r})
bundle = tm.bundle_run({str(tmp_path / "run")!r}, results, sign_key=priv)
demo.OUT, demo.HELD_OUT_IMAGES = {str(tmp_path / "demo")!r}, 3
demo.held_out_check(bundle, pub)
"""
    proc = run_py("-c", script)
    assert proc.returncode == 0, proc.stderr
    line = proc.stdout.strip().splitlines()[-1]
    m = re.fullmatch(r"held-out check on 3 images: boxes (\d+)/(\d+) found \(IoU >= 0\.5, right label\), "
                     r"(\d+) false; tags right on (\d+)/3 images", line)
    assert m, line
    assert int(m.group(2)) >= 3  # every held-out image has at least one box
    # The stand-in tag head knows neither "day" nor "night".
    assert m.group(4) == "0"
