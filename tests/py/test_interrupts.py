"""Ctrl-C in the prediction commands, sent as a terminal sends it (SIGINT to the whole process
group) partway through a folder: one line on stderr, status 130, and the exports of the images
done so far written and readable."""
import json
import os
import re
import signal
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest

from fixtures import tiny_models as tm

BIN = os.path.dirname(sys.executable)
N_IMAGES = 12

# Each image takes a moment longer (a sleep, which the interrupt cuts short like any work), so
# the interrupt lands partway through however fast the machine is.
SLOW_PREDICT = """
import importlib, sys, time
import quorel_infer.model as qm
one = qm.QuorelModel._predict_one
def slow(self, bgr, p):
    time.sleep(0.3)
    return one(self, bgr, p)
qm.QuorelModel._predict_one = slow
cli = importlib.import_module(sys.argv[1])
cli._PROGRESS_EVERY = 0.0
sys.argv = sys.argv[1:]
sys.exit(cli._console_main())
"""

SLOW_BATCH = """
import sys, time
import quorel_engine.master_test as mt
tags = mt.run_tags
def slow(*a, **k):
    time.sleep(0.3)
    return tags(*a, **k)
mt.run_tags = slow
sys.argv = sys.argv[1:]
sys.exit(mt._console_main())
"""


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    root = tmp_path_factory.mktemp("interrupts")
    results = tm.build_run(root / "run", ("tag",))
    bundle = tm.bundle_run(root / "run", results)
    images = root / "imgs"
    tm.write_images(images, names=[f"img{i:02d}.png" for i in range(N_IMAGES)])
    return {"bundle": bundle, "images": str(images)}


def interrupt_when(args, ready, stream, env=None):
    """Runs the command in its own process group, reads `stream` ("out" or "err") line by line
    until `ready(line)`, then sends SIGINT to the group; returns (status, stdout, stderr)."""
    proc = subprocess.Popen([sys.executable, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env={**os.environ, "QUOREL_DEBUG": "", "PYTHONUNBUFFERED": "1", **(env or {})},
                            start_new_session=True)
    seen = []
    try:
        pipe = proc.stdout if stream == "out" else proc.stderr
        for line in pipe:
            seen.append(line)
            if ready(line):
                break
        assert proc.poll() is None, "".join(seen)
        os.killpg(proc.pid, signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
    if stream == "out":
        out = "".join(seen) + out
    else:
        err = "".join(seen) + err
    return proc.returncode, out, err


def exported_images(out):
    """The image names in the COCO and CVAT exports, which must agree."""
    coco = json.loads((out / "predictions_coco.json").read_text(encoding="utf-8"))
    cvat = ET.parse(out / "predictions_cvat.xml").getroot()
    names = sorted(i["file_name"] for i in coco["images"])
    assert sorted(i.get("name") for i in cvat.iter("image")) == names
    return names


@pytest.mark.parametrize("module", ["quorel_engine.cli", "quorel_infer.cli"])
def test_ctrl_c_in_predict_saves_the_images_done(setup, tmp_path, module):
    out = tmp_path / "out"
    status, stdout, stderr = interrupt_when(
        ["-c", SLOW_PREDICT, module, "predict", "--model", setup["bundle"], "--source", setup["images"],
         "--output", str(out), "--allow-unsigned", "--device", "cpu"],
        lambda line: line.startswith(f"3/{N_IMAGES} images"), "err")
    assert status == 130, stderr
    assert "Traceback" not in stderr and stdout == ""
    last = stderr.splitlines()[-1]
    m = re.fullmatch(rf"interrupted: (\d+) of {N_IMAGES} images done; their exports are in {re.escape(str(out))}",
                     last)
    assert m, stderr
    done = int(m.group(1))
    assert 3 <= done < N_IMAGES
    # The images before the interrupt, in order, each drawn and exported.
    names = [f"img{i:02d}.png" for i in range(done)]
    assert exported_images(out) == names
    assert sorted(os.listdir(out / "annotated")) == [n.replace(".png", ".jpg") for n in names]


def test_ctrl_c_in_the_batch_runner_exports_the_images_done(setup, tmp_path):
    out = tmp_path / "out"
    count_lines = []

    def ready(line):
        if line.startswith("  img"):
            count_lines.append(line)
        return len(count_lines) == 3

    status, stdout, stderr = interrupt_when(
        ["-c", SLOW_BATCH, "quorel-master-test", "--images", setup["images"], "--output", str(out),
         "--allow-unsigned"],
        ready, "out", env={"QUOREL_BUNDLE": setup["bundle"], "DEVICE": "cpu", "SAVE_DIR": str(tmp_path / "sd")})
    assert status == 130, stderr
    assert "Traceback" not in stderr and "Traceback" not in stdout
    lines = stderr.splitlines()
    assert lines[0].startswith("! --allow-unsigned") and len(lines) == 2, stderr
    m = re.fullmatch(rf"interrupted: (\d+) of {N_IMAGES} images done; their exports are in {re.escape(str(out))}",
                     lines[1])
    assert m, stderr
    done = int(m.group(1))
    assert 3 <= done < N_IMAGES
    names = [f"img{i:02d}.png" for i in range(done)]
    assert exported_images(out) == names
    assert sorted(os.listdir(out / "annotated")) == names
    stats = (out / "per_image_stats.csv").read_text(encoding="utf-8").splitlines()
    assert [row.split(",")[0] for row in stats[1:]] == names
    # Neither the console nor the report passes the stopped run off as complete.
    printed = stdout.splitlines()
    assert "  Inference Interrupted" in printed and "  Inference Complete" not in printed
    assert f"  Images processed : {done} of {N_IMAGES} (interrupted)" in printed
    report = (out / "summary_report.txt").read_text(encoding="utf-8").splitlines()
    assert f"    Images processed : {done} of {N_IMAGES} (interrupted)" in report
    assert f"  Status       : interrupted after {done} of {N_IMAGES} images; the rest were not run" in report


def test_ctrl_c_while_loading_is_one_line(setup, tmp_path):
    # Interrupted before any image: the console's own line, status 130, nothing written.
    code = ("import sys\n"
            "import quorel_infer.model as qm\n"
            "def load(self, root):\n"
            "    raise KeyboardInterrupt\n"
            "qm.QuorelModel._load_all = load\n"
            "import quorel_infer.cli as cli\n"
            "sys.argv = sys.argv[1:]\n"
            "sys.exit(cli._console_main())\n")
    out = tmp_path / "out"
    proc = subprocess.run([sys.executable, "-c", code, "quorel-infer", "predict", "--model", setup["bundle"],
                           "--source", setup["images"], "--output", str(out), "--allow-unsigned"],
                          capture_output=True, text=True, env={**os.environ, "QUOREL_DEBUG": ""}, timeout=120)
    assert proc.returncode == 130
    assert proc.stderr.splitlines()[-1] == "interrupted" and "Traceback" not in proc.stderr
    assert not out.exists()
