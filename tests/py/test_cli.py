import json
import math
import os
import sys
import types

import pytest

from fixtures import tiny_models as tm

from quorel_engine import cli, config as cfg
from quorel_infer import bundle, signing

BASE_REFUSAL = (
    "refusing to load an unverified --base-bundle: nothing shows who made it or that it is unchanged since "
    "(nothing in a bundle is executed, but the new heads would start from whatever it holds).\n"
    "  --base-verify-key <key>.pub   verify it was signed by a key you trust  (recommended)\n"
    "  --base-require-signature      require a valid signature (integrity only, not authenticity)\n"
    "  --base-allow-unsigned         load anyway, e.g. a bundle you trained yourself")
BASE_ONLY = "--base-verify-key / --base-require-signature / --base-allow-unsigned only apply with --base-bundle"
BASE_WARNING = ("! --base-allow-unsigned: loading the base bundle with NO verification — only do this for bundles "
                "you trust.\n")
NO_MODEL = "\nNo model produced (no trainable annotations found).\n"
LOOKED_FOR = "looked for .bmp, .jpeg, .jpg, .png, .tif, .tiff or .webp files (in any case), not in subfolders"
NO_CUDA = ("the device 'cuda' was asked for, but torch sees no CUDA device on this machine; ask for 'cpu', or "
           "leave the device unset to choose automatically")

pytestmark = pytest.mark.usefixtures("few_torch_threads")


@pytest.mark.parametrize("items, expected", [
    (["A=b=c", " K =5"], {"A": "b=c", "K": 5}),
    (["K="], {"K": ""}),
    (["K= cpu"], {"K": " cpu"}),
    (["a=TRUE", "b=false ", "c=True "], {"a": True, "b": False, "c": True}),
    (["K=1", "L=1.0", "M=1_000", "N=007", "O=-3"], {"K": 1, "L": 1.0, "M": 1000, "N": 7, "O": -3}),
    (["K=1e3", "L=.5", "M=5."], {"K": 1000.0, "L": 0.5, "M": 5.0}),
    (["K=0x10", "L=yes", "M=none", "N=on"], {"K": "0x10", "L": "yes", "M": "none", "N": "on"}),
    (["K=1", "K=2", "k=3"], {"K": 2, "k": 3}),
    (["=7"], {"": 7}),
])
def test_parse_set_types_values(items, expected):
    got = cli._parse_set(items)
    assert got == expected
    assert [type(v) for v in got.values()] == [type(v) for v in expected.values()]


def test_parse_set_reads_nan_and_refuses_an_item_without_equals():
    assert math.isnan(cli._parse_set(["K=nan"])["K"]) and cli._parse_set(["K=-Infinity"])["K"] == -math.inf
    for item, shown in [("FOO", "'FOO'"), ("it's", "\"it's\"")]:
        with pytest.raises(SystemExit) as e:
            cli._parse_set(["A=1", item, "B"])
        assert e.value.code == "--set expects KEY=VALUE, got: " + shown


@pytest.fixture
def pipeline(monkeypatch, tmp_path):
    """A stand-in training pipeline. Each run() applies its output folder as the real one does and
    calls `stub.body(save_dir)`, which may leave a summary behind, then returns `stub.result`."""
    stub = types.ModuleType("quorel_engine.master_train")
    stub.calls = []
    stub.result = None
    stub.body = lambda save_dir: None

    def run(**kw):
        stub.calls.append(kw)
        save_dir = os.path.abspath(kw["save_dir"] or cfg.SAVE_DIR)
        monkeypatch.setattr(cfg, "SAVE_DIR", save_dir)
        stub.body(save_dir)
        return stub.result

    stub.run = run
    monkeypatch.setitem(sys.modules, "quorel_engine.master_train", stub)
    monkeypatch.chdir(tmp_path)
    (tmp_path / "d.xml").write_text("<annotations/>")  # the paths train_args() names
    (tmp_path / "imgs").mkdir()
    (tmp_path / "b.pt").write_bytes(b"")  # the base bundle and key the trust tests name
    (tmp_path / "k.pub").write_bytes(bytes(32))
    return stub


def train_args(*extra):
    return ["train", "--dataset", "d.xml", "--images", "imgs", "--output", "out", *extra]


def test_train_passes_its_options_to_the_api(pipeline, capsys):
    pipeline.result = "out/quorel_v3.pt"
    open("k.key", "wb").write(bytes(32))
    code = cli.main(train_args("--epochs", "2", "--imgsz", "64", "--amp", "--no-amp", "--device", "cpu",
                               "--tasks", " bbox , tag ", "--set", "YOLO_LR=0.005", "--set", "num_workers=0",
                               "--id", "v3", "--sign-key", "k.key"))
    assert code == 0
    kw = pipeline.calls[0]
    assert (kw["dataset"], kw["images"], kw["save_dir"], kw["log_fn"]) == ("d.xml", "imgs", "out", None)
    assert (kw["sign_key"], kw["model_id"], kw["model_name"], kw["base_bundle"]) == ("k.key", "v3", None, None)
    assert kw["YOLO_EPOCHS"] == kw["TAG_EPOCHS"] == 2 and kw["INPUT_SIZE"] == kw["KP_SEG_INPUT_SIZE"] == 64
    assert kw["YOLO_AMP"] is False and kw["DEVICE"] == "cpu"
    assert kw["YOLO_LR"] == 0.005 and kw["num_workers"] == 0
    assert [kw[f"TRAIN_{h}"] for h in ("BBOX", "POLYGON", "KEYPOINT", "POLYLINE", "TAG")] == [
        True, False, False, False, True]
    assert capsys.readouterr().out == (
        "\nModel bundle -> out/quorel_v3.pt\nSigned. Recipients should verify with the matching .pub:\n"
        "  quorel predict --model out/quorel_v3.pt --verify-key <key>.pub ...\n")


@pytest.mark.parametrize("extra, expected", [
    ([], {}),
    (["--amp"], {"YOLO_AMP": True}),
    (["--tasks", "bbox,"], {"TRAIN_BBOX": True, "TRAIN_TAG": False}),
])
def test_train_option_edges(pipeline, extra, expected):
    cli.main(train_args(*extra))
    kw = pipeline.calls[0]
    assert {k: kw[k] for k in expected} == expected
    if not expected:  # nothing beyond the run's own ten keywords
        assert len(kw) == 10


VALID_TASKS = "valid tasks: bbox, polygon, keypoint, polyline, tag"


@pytest.mark.parametrize("extra, shown", [
    (["--tasks", "bboxes"], ["'bboxes'", VALID_TASKS]),
    (["--tasks", "bbox,Tag,kp"], ["'Tag', 'kp'", VALID_TASKS]),
    # No head at all is refused too, never read as every head.
    (["--tasks", ""], ["--tasks: tasks names no head to train", VALID_TASKS]),
    (["--tasks", " , "], ["--tasks: tasks names no head to train", VALID_TASKS]),
    # A bundle name with a folder in it is refused, not cut to its last part.
    (["--model-name", "sub/x.pt"], ["--model-name sub/x.pt: give a file name only, without a folder"]),
    (["--model-name", "../escape.pt"], ["--model-name ../escape.pt: give a file name only"]),
    (["--model-name", "a\\b.pt"], ["--model-name a\\b.pt: give a file name only"]),
])
def test_train_usage_errors_name_the_option(pipeline, capsys, extra, shown):
    with pytest.raises(SystemExit) as e:
        cli.main(train_args(*extra))
    assert e.value.code == 2 and pipeline.calls == []
    err = capsys.readouterr().err
    assert all(text in err for text in shown), err


def test_train_notes_name_the_options_of_the_command(pipeline, capsys):
    cli.main(train_args("--tasks", "bbox,keypoint", "--epochs", "2", "--set", "YOLO_EPOCHS=5", "--imgsz", "128",
                        "--set", "KP_SEG_INPUT_SIZE=640", "--batch", "64", "--set", "TAG_PRETRAINED=false"))
    assert capsys.readouterr().err.splitlines() == [
        "NOTE: --set TAG_PRETRAINED=false is not used: this run does not train the tag head.",
        "NOTE: --epochs 2 does not override YOLO_EPOCHS — you set it explicitly to 5; the explicit value wins.",
        "NOTE: --batch 64 is applied to the YOLO + tag heads only; the HRNet seg heads keep their default "
        f"(batch {cfg.KP_SEG_BATCH_SIZE}) to avoid OOM. Override per-head with --set KP_SEG_BATCH_SIZE=N.",
        "NOTE: --imgsz 128 does not override KP_SEG_INPUT_SIZE — you set it explicitly to 640; "
        "the explicit value wins.",
    ]
    assert cfg._on_command_line is False  # the API's own callers read its keywords again


@pytest.mark.parametrize("extra, refusal, warning", [
    (["--base-verify-key", "k.pub"], BASE_ONLY, ""),
    (["--base-require-signature"], BASE_ONLY, ""),
    (["--base-allow-unsigned"], BASE_ONLY, ""),
    (["--base-bundle", "", "--base-allow-unsigned"], BASE_ONLY, ""),
    (["--base-bundle", "b.pt"], BASE_REFUSAL, ""),
    (["--base-bundle", "b.pt", "--base-verify-key", ""], BASE_REFUSAL, ""),
    (["--base-bundle", "b.pt", "--base-allow-unsigned"], None, BASE_WARNING),
    (["--base-bundle", "b.pt", "--base-allow-unsigned", "--base-verify-key", "k.pub"], None, ""),
    (["--base-bundle", "b.pt", "--base-require-signature"], None, ""),
])
def test_train_trust_gates(pipeline, capsys, extra, refusal, warning):
    if refusal is None:
        assert cli.main(train_args(*extra)) == 0
        kw = pipeline.calls[0]
        assert "base_allow_unsigned" not in kw and kw["base_bundle"] == "b.pt"
        # Only an explicit allowance lets the run unpickle an unverified base's YOLO checkpoints.
        assert kw.get("_BASE_BUNDLE_ALLOW_UNSIGNED", False) is ("--base-allow-unsigned" in extra)
    else:
        with pytest.raises(SystemExit) as e:
            cli.main(train_args(*extra))
        assert e.value.code == refusal and pipeline.calls == []
    assert capsys.readouterr().err == warning


@pytest.mark.parametrize("extra, message", [
    # Usage errors come first, before any trust gate or path check.
    (["--base-bundle", "b.pt", "--set", "BAD"], "--set expects KEY=VALUE, got: 'BAD'"),
    (["--set", "TAG_LR"], "--set expects KEY=VALUE, got: 'TAG_LR'"),
    (["--set", "YOLO_EPOCHS=abc"], "--set YOLO_EPOCHS=abc: YOLO_EPOCHS takes a whole number"),
    (["--set", "yolo_epochs=0"], "--set YOLO_EPOCHS=0: YOLO_EPOCHS must be at least 1"),
    (["--set", "TAG_BATCH_SIZE=2.5"], "--set TAG_BATCH_SIZE=2.5: TAG_BATCH_SIZE takes a whole number"),
    (["--set", "TAG_LR=fast"], "--set TAG_LR=fast: TAG_LR takes a number"),
    (["--set", "TAG_PRETRAINED=maybe"], "--set TAG_PRETRAINED=maybe: TAG_PRETRAINED takes true or false"),
    (["--set", "NUM_WORKERS=-1"], "--set NUM_WORKERS=-1: NUM_WORKERS must be 0 or more"),
    (["--set", "=5"], "--set expects KEY=VALUE, got: '=5'"),
    (["--set", " =5"], "--set expects KEY=VALUE, got: ' =5'"),
    # Values no learning rate, momentum or weight decay can take.
    (["--set", "TAG_LR=-0.1"], "--set TAG_LR=-0.1: TAG_LR is a learning rate: it must be above 0"),
    (["--set", "yolo_lr=0"], "--set YOLO_LR=0: YOLO_LR is a learning rate: it must be above 0"),
    (["--set", "KP_SEG_LR=nan"], "--set KP_SEG_LR=nan: KP_SEG_LR is a learning rate: it must be above 0"),
    (["--set", "POLY_SEG_LR=inf"], "--set POLY_SEG_LR=inf: POLY_SEG_LR is a learning rate: it must be above 0"),
    (["--set", "TAG_WEIGHT_DECAY=-1e-4"],
     "--set TAG_WEIGHT_DECAY=-0.0001: TAG_WEIGHT_DECAY is a weight decay: it must be 0 or more"),
    (["--tasks", ","], "--tasks: tasks names no head to train (valid tasks: bbox, polygon, keypoint, polyline, tag)"),
    (["--format", "pascal"],
     "argument --format: invalid choice: 'pascal' (choose from 'cvat', 'coco', 'yolo', 'voc', 'labelme')"),
    (["--epochs", "0"], "--epochs must be at least 1, got 0"),
    (["--batch", "-2"], "--batch must be at least 1, got -2"),
])
def test_bad_train_options_are_usage_errors(pipeline, capsys, extra, message):
    with pytest.raises(SystemExit) as e:
        cli.main(train_args(*extra))
    assert e.value.code == 2 and pipeline.calls == []
    assert capsys.readouterr().err.splitlines()[-1] == "quorel train: error: " + message


def test_values_their_settings_take_pass(pipeline):
    cli.main(train_args("--set", "TAG_LR=1", "--set", "TAG_WEIGHT_DECAY=0", "--set", "TAG_PRETRAINED=0",
                        "--set", "YOLO_MOSAIC=0.5",
                        "--set", "DEVICE=0", "--set", "NOT_A_KEY=x", "--set", "POLYGON_USE_SEG=true"))
    kw = pipeline.calls[0]
    assert (kw["TAG_LR"], kw["TAG_PRETRAINED"], kw["YOLO_MOSAIC"], kw["NOT_A_KEY"]) == (1, 0, 0.5, "x")


@pytest.mark.parametrize("make, args, lines", [
    (lambda p: None, ["--dataset", "nope.xml", "--images", "nodir"],
     ["error: --dataset 'nope.xml': no such file or folder", "error: --images 'nodir': no such folder"]),
    (lambda p: os.mkfifo(p / "fifo"), ["--dataset", "fifo", "--images", "imgs"],
     ["error: --dataset 'fifo' is not a regular file or folder"]),
    (lambda p: None, ["--dataset", "d.xml", "--images", "d.xml"], ["error: --images 'd.xml' is not a folder"]),
    # What the end of the run needs is checked before it starts.
    (lambda p: None, ["--dataset", "d.xml", "--images", "imgs", "--output", "/dev/null", "--sign-key", "nokey"],
     ["error: --output /dev/null is not a folder", "error: --sign-key nokey: no such file"]),
    (lambda p: os.mkfifo(p / "fifo"), ["--dataset", "d.xml", "--images", "imgs", "--output", "fifo/run"],
     ["error: --output fifo/run cannot be made: {cwd}/fifo is not a folder"]),
    (lambda p: None, ["--dataset", "d.xml", "--images", "imgs", "--sign-key", "imgs"],
     ["error: --sign-key imgs is a folder, not a key file"]),
    (lambda p: None, ["--dataset", "d.xml", "--images", "imgs", "--base-bundle", "old.pt", "--base-verify-key",
                      "nokey.pub"],
     ["error: --base-bundle old.pt: no such file", "error: --base-verify-key nokey.pub: no such file"]),
])
def test_bad_paths_name_their_flag(pipeline, capsys, tmp_path, make, args, lines):
    make(tmp_path)
    lines = [line.format(cwd=os.getcwd()) for line in lines]
    with pytest.raises(SystemExit) as e:
        cli.main(["train", *args])
    err = capsys.readouterr().err.splitlines()
    assert pipeline.calls == [] and err == lines[:-1] and e.value.code == lines[-1]


def test_a_set_key_naming_a_train_keyword_fails_before_training(pipeline):
    with pytest.raises(TypeError, match="'dataset'"):
        cli.main(train_args("--set", "dataset=x"))
    assert pipeline.calls == []


def summary(**fields):
    base = {"heads": ["bbox", "tag"], "results": {}, "failures": {}, "bundle": None, "bundle_error": None}
    return {**base, **fields}


@pytest.mark.parametrize("written, stale, code, message", [
    (None, False, 0, None),  # stopped before training: nothing to train
    (summary(heads=[]), False, 0, None),  # nothing planned
    (summary(heads=["tag"], results={"tag": None}), False, 0, None),  # the tag trainer found nothing to train
    (summary(failures={"bbox": "RuntimeError: x", "tag": "OSError: y"}), True, 0, None),  # an earlier run's
    (summary(failures={"bbox": "RuntimeError: x", "tag": "OSError: y"}), False, 1,
     "every head that was to train failed (bbox, tag)"),
    (summary(results={"tag": "out/quorel_tag/best.pt"}, bundle_error="RuntimeError: cannot bundle"), False, 1,
     "the bundle could not be written (RuntimeError: cannot bundle)"),
    ("{not json", False, 1, "training summary could not be read"),
])
def test_train_without_a_bundle(pipeline, capsys, written, stale, code, message):
    def body(save_dir):
        if written is None:
            return
        os.makedirs(save_dir, exist_ok=True)
        path = os.path.join(save_dir, "training_summary.json")
        with open(path, "w") as f:
            f.write(written if isinstance(written, str) else json.dumps(written))
        if stale:
            os.utime(path, (1e9, 1e9))

    pipeline.body = body
    assert cli.main(train_args()) == code
    captured = capsys.readouterr()
    if message is None:
        assert captured.out == NO_MODEL and captured.err == ""
    else:
        assert captured.out == ""
        assert captured.err.startswith("\nNo model produced: ") and message in captured.err
        assert os.path.join(os.path.abspath("out"), "training_summary.json") in captured.err


@pytest.mark.parametrize("recorded, tail", [
    (None, "interrupted before the run was summed up; no bundle written"),
    ({"interrupted": {"head": "keypoint", "not_started": ["tag"]}, "results": {"bbox": "b.pt"},
      "bundle": "OUT/quorel_model.pt", "bundle_error": None},
     "interrupted: the keypoint head was stopped; the finished heads (bbox) are bundled in OUT/quorel_model.pt"),
    ({"interrupted": {"head": "bbox", "not_started": ["tag"]}, "results": {}, "bundle": None, "bundle_error": None},
     "interrupted: the bbox head was stopped; no head had finished, no bundle written"),
    ({"interrupted": {"head": None, "not_started": ["tag"]}, "results": {"bbox": "b.pt", "keypoint": "k.pt"},
      "bundle": None, "bundle_error": "OSError: disk full"},
     "interrupted: stopped between heads; the finished heads (bbox, keypoint) could not be bundled "
     "(OSError: disk full)"),
])
def test_an_interrupted_train_ends_with_one_line_and_status_130(pipeline, capsys, recorded, tail):
    def body(save_dir):
        pipeline._last_summary = recorded
        raise KeyboardInterrupt

    pipeline.body = body
    assert cli.main(train_args()) == 130
    captured = capsys.readouterr()
    summary_path = os.path.join(os.path.abspath("out"), "training_summary.json")
    want = tail if recorded is None else tail + "; see " + summary_path
    assert captured.out == "" and captured.err == want + "\n"


@pytest.fixture(scope="module")
def bundles(tmp_path_factory):
    root = tmp_path_factory.mktemp("qcli")
    run = root / "run"
    results = tm.build_run(run, ("keypoint", "tag"))
    unsigned = tm.bundle_run(run, results)
    os.rename(unsigned, root / "unsigned.pt")
    imgs = root / "imgs"
    tm.write_images(imgs, names=("a.jpg", "b.png"))
    (root / "empty").mkdir()
    return {"root": root, "run": str(run), "unsigned": str(root / "unsigned.pt"), "imgs": str(imgs)}


def keys(tmp_path, name, capsys):
    out = str(tmp_path / "keys" / name)
    assert cli.main(["keys", "generate", "--out", out]) == 0
    assert capsys.readouterr().out == (f"private key -> {out}   (keep secret; never distribute)\n"
                                       f"public  key -> {out}.pub    (give to anyone who runs your models)\n")
    return out, out + ".pub"


def test_keys_sign_verify(bundles, tmp_path, capsys):
    alice, alice_pub = keys(tmp_path, "alice", capsys)
    bob, bob_pub = keys(tmp_path, "bob", capsys)
    model = str(tmp_path / "m.pt")
    with open(bundles["unsigned"], "rb") as src, open(model, "wb") as dst:
        dst.write(src.read())
    os.chmod(model, 0o640)

    with pytest.raises(RuntimeError):  # an unsigned bundle does not verify
        cli.main(["verify", model, "--key", alice_pub])
    capsys.readouterr()

    assert cli.main(["sign", model, "--key", alice]) == 0
    captured = capsys.readouterr()
    assert captured.out == f"signed -> {model}\n"
    assert captured.err.startswith("! Signing vouches for EVERY byte embedded in this bundle")
    assert os.stat(model).st_mode & 0o777 == 0o640  # signed in place, permissions kept
    assert cli.main(["verify", model, "--key", alice_pub]) == 0
    assert capsys.readouterr().out == f"OK: {model} is signed by {alice_pub}\n"
    # The block is the signing module's own, current digest scheme included.
    payload = bundle.load_bundle(model)
    block = payload.pop("signature")
    assert block == signing.sign_payload(payload, alice)

    # Signing again with another key replaces the block; --out leaves the source alone.
    resigned = str(tmp_path / "out" / "m2.pt")
    os.makedirs(os.path.dirname(resigned))
    assert cli.main(["sign", model, "--key", bob, "--out", resigned]) == 0
    assert cli.main(["verify", resigned, "--key", bob_pub]) == 0
    with pytest.raises(RuntimeError, match="different key"):
        cli.main(["verify", resigned, "--key", alice_pub])
    assert cli.main(["verify", model, "--key", alice_pub]) == 0
    assert sorted(os.listdir(tmp_path)) == ["keys", "m.pt", "out"]


def test_a_failed_sign_leaves_the_bundle_as_it_was(bundles, tmp_path, monkeypatch, capsys):
    import torch

    signer, _ = keys(tmp_path, "k", capsys)
    model = str(tmp_path / "m.pt")
    with open(bundles["unsigned"], "rb") as src, open(model, "wb") as dst:
        dst.write(src.read())
    before = open(model, "rb").read()

    def broken_save(obj, f, *a, **k):
        f.write(b"half a bundle")
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(torch, "save", broken_save)
    with pytest.raises(OSError, match="No space left"):
        cli.main(["sign", model, "--key", signer])
    assert open(model, "rb").read() == before
    assert sorted(os.listdir(tmp_path)) == ["keys", "m.pt"]  # no partial file left behind


def test_predict(bundles, tmp_path, monkeypatch, capsys):
    signer, pub = keys(tmp_path, "k", capsys)
    model = str(tmp_path / "m.pt")
    cli.main(["sign", bundles["unsigned"], "--key", signer, "--out", model])
    capsys.readouterr()
    out = str(tmp_path / "pred")
    assert cli.main(["predict", "--model", model, "--source", bundles["imgs"], "--output", out,
                     "--device", "cpu", "--verify-key", pub]) == 0
    doc = json.load(open(os.path.join(out, "predictions_coco.json")))
    assert capsys.readouterr().out == f"\n2 image(s), {len(doc['annotations'])} detection(s) -> {out}\n"
    assert len(doc["annotations"]) > 0 and sorted(os.listdir(os.path.join(out, "annotated"))) == ["a.jpg", "b.jpg"]

    # A source without images (the default output folder): nothing is written, status 1.
    monkeypatch.chdir(tmp_path)
    assert cli.main(["predict", "--model", bundles["unsigned"], "--source", str(bundles["root"] / "empty"),
                     "--allow-unsigned"]) == 1
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err.startswith("! --allow-unsigned: loading with NO verification.")
    assert captured.err.endswith(f"error: no image to predict in {bundles['root'] / 'empty'}: {LOOKED_FOR}\n")
    assert not os.path.exists(tmp_path / "quorel_predictions")

    with pytest.raises(SystemExit) as e:  # the gate, before anything is loaded
        cli.main(["predict", "--model", bundles["unsigned"], "--source", "x"])
    assert e.value.code.startswith("refusing to load an unverified bundle")
    with pytest.raises(FileNotFoundError) as e:  # but a model that is not there is named first
        cli.main(["predict", "--model", "nowhere.pt", "--source", "x"])
    assert str(e.value) == "--model nowhere.pt: no such file or folder"
    with pytest.raises(RuntimeError) as e:
        cli.main(["predict", "--model", bundles["run"], "--source", bundles["imgs"], "--verify-key", pub])
    assert str(e.value) == (f"--verify-key applies only to a bundle file: {bundles['run']} is an unpacked folder, "
                            "which carries no signature")


@pytest.mark.parametrize("every, tty, expected", [
    (0.0, False, [r"1/3 images, [\d.]+ images/s", r"2/3 images, [\d.]+ images/s", r"3/3 images, [\d.]+ images/s"]),
    # Off a terminal a line only now and then: the first, then after `every` seconds, and the last.
    (3600.0, False, [r"1/3 images, [\d.]+ images/s", r"3/3 images, [\d.]+ images/s"]),
    # On a terminal a bar redrawn in place, ended by a line feed.
    (3600.0, True, [r"\r\[#{10}\.{20}\] 1/3 images, [\d.]+ images/s\r\[#{20}\.{10}\] 2/3 images, [\d.]+ images/s"
                    r"\r\[#{30}\] 3/3 images, [\d.]+ images/s"]),
])
def test_predict_shows_progress_on_stderr(bundles, tmp_path, monkeypatch, capsys, every, tty, expected):
    import io
    import re

    class Stream(io.StringIO):
        def isatty(self):
            return tty

    src = tmp_path / "src"
    tm.write_images(src, names=("a.jpg", "b.jpg"))
    (src / "broken.png").write_bytes(b"junk")  # a skipped file counts as done too
    (src / "notes.txt").write_text("no image")
    err = Stream()
    monkeypatch.setattr(sys, "stderr", err)
    monkeypatch.setattr(cli, "_PROGRESS_EVERY", every)
    assert cli.main(["predict", "--model", bundles["unsigned"], "--source", str(src), "--output",
                     str(tmp_path / "out"), "--allow-unsigned"]) == 0
    lines = [l for l in err.getvalue().split("\n") if "images/s" in l]
    assert len(lines) == len(expected) and all(re.fullmatch(e, l) for e, l in zip(expected, lines)), lines


def test_predict_rate_counts_from_the_first_image(bundles, tmp_path, monkeypatch, capsys):
    # The model loads when predict is first asked for; its load is not part of the first rate.
    import re
    import time

    import quorel_infer.model as qm

    load = qm.QuorelModel._load_all

    def slow_load(self, root):
        time.sleep(5)
        return load(self, root)

    monkeypatch.setattr(qm.QuorelModel, "_load_all", slow_load)
    assert cli.main(["predict", "--model", bundles["unsigned"], "--source", bundles["imgs"], "--output",
                     str(tmp_path / "out"), "--allow-unsigned"]) == 0
    first = re.search(r"^1/2 images, ([\d.]+) images/s$", capsys.readouterr().err, re.M)
    # Counted from the 5 s load, it would be at most 0.2 images per second.
    assert first and float(first.group(1)) > 0.25


def test_predict_names_the_files_it_could_not_read(bundles, tmp_path, capsys):
    bad = tmp_path / "bad"
    huge, thin = tm.write_unusable_images(bad)
    (bad / "broken.jpg").write_bytes(b"junk")

    def predict(out):
        code = cli.main(["predict", "--model", bundles["unsigned"], "--source", str(bad), "--output",
                         str(tmp_path / out), "--allow-unsigned"])
        return code, capsys.readouterr()

    # No head of this bundle limits the shape: the strip runs, the two undecodable files are named.
    code, captured = predict("out1")
    assert code == 0 and captured.out.startswith("\n1 image(s), ")
    assert f"  ! skipped {bad / 'broken.jpg'}: not a readable image\n" in captured.err
    assert f"  ! skipped {huge}: not a readable image\n" in captured.err
    os.remove(thin)
    code, captured = predict("out2")
    assert code == 1 and captured.out == ""
    assert captured.err.endswith(f"  ! skipped {huge}: not a readable image\n"
                                 f"error: no image could be read from {bad}\n")
    assert not (tmp_path / "out2").exists()


def test_a_folder_without_images_leaves_the_earlier_exports(bundles, tmp_path, capsys):
    """A folder of JSON files predicted into itself: the earlier exports stay as they were."""
    out = tmp_path / "pred"
    assert cli.main(["predict", "--model", bundles["unsigned"], "--source", bundles["imgs"], "--output", str(out),
                     "--allow-unsigned"]) == 0
    before = {name: (out / name).read_bytes() for name in ("predictions_coco.json", "predictions_cvat.xml")}
    capsys.readouterr()
    assert cli.main(["predict", "--model", bundles["unsigned"], "--source", str(out), "--output", str(out),
                     "--allow-unsigned"]) == 1
    assert capsys.readouterr().err.endswith(f"error: no image to predict in {out}: {LOOKED_FOR}\n")
    assert {name: (out / name).read_bytes() for name in before} == before


def test_predict_never_writes_over_its_source_images(bundles, tmp_path, capsys):
    x = tmp_path / "x"
    tm.write_images(x / "annotated", names=("a.jpg",))
    photo = x / "annotated" / "a.jpg"
    before = photo.read_bytes()
    os.symlink(x, tmp_path / "via")
    for out in (x, tmp_path / "via"):  # the same folder, and the same folder through a link
        with pytest.raises(RuntimeError) as e:
            cli.main(["predict", "--model", bundles["unsigned"], "--source", str(x / "annotated"), "--output", str(out),
                      "--allow-unsigned"])
        assert str(e.value) == (f"refusing to write {out / 'annotated' / 'a.jpg'} over the source image {photo}; "
                                "choose an output folder apart from the source images")
    assert photo.read_bytes() == before and os.listdir(x) == ["annotated"]


def test_sign_refuses_an_out_that_is_not_a_regular_file(bundles, tmp_path, capsys, not_a_regular_file):
    signer, _ = keys(tmp_path, "k", capsys)
    target = not_a_regular_file.path
    with pytest.raises(RuntimeError) as e:
        cli.main(["sign", bundles["unsigned"], "--key", signer, "--out", str(target)])
    assert str(e.value) == f"refusing to replace {target}: it exists and is not a regular file"
    assert not_a_regular_file.unchanged() and sorted(os.listdir(tmp_path)) == ["keys", "target"]


def test_a_public_key_never_signs_and_a_private_key_never_verifies(bundles, tmp_path, capsys):
    alice, alice_pub = keys(tmp_path, "alice", capsys)
    bob, _ = keys(tmp_path, "bob", capsys)
    model = tmp_path / "m.pt"
    model.write_bytes(open(bundles["unsigned"], "rb").read())
    unsigned = model.read_bytes()
    with pytest.raises(RuntimeError) as e:
        cli.main(["sign", str(model), "--key", alice_pub])
    assert str(e.value) == (f"refusing to sign with {alice_pub}: it is a public key (a .pub file); sign with the "
                            "private key of the pair")
    assert model.read_bytes() == unsigned

    assert cli.main(["sign", str(model), "--key", alice]) == 0
    signed = model.read_bytes()
    # The public key under another name is still known: it is the key the bundle is signed with.
    renamed = tmp_path / "alice_key"
    renamed.write_bytes(open(alice_pub, "rb").read())
    with pytest.raises(RuntimeError) as e:
        cli.main(["sign", str(model), "--key", str(renamed)])
    assert str(e.value) == (f"refusing to sign with {renamed}: it is the public key this bundle is signed with; "
                            "sign with the private key of the pair")
    assert model.read_bytes() == signed

    # A private key pinned for verification: the signer's own, or another whose .pub lies beside it.
    for key in (alice, bob):
        with pytest.raises(RuntimeError) as e:
            cli.main(["verify", str(model), "--key", key])
        assert str(e.value) == (f"{model}: {key} is a private key, not a public key — verify with the public key "
                                "of the pair (the .pub file) and keep the private key secret; refusing to load")
    capsys.readouterr()


@pytest.mark.parametrize("extra, error, message", [
    (["--sign-key", "keys/k.pub"], RuntimeError,
     "refusing to sign with keys/k.pub: it is a public key (a .pub file); sign with the private key of the pair"),
    (["--sign-key", "keys/missing"], SystemExit, "error: --sign-key keys/missing: no such file"),
    (["--device", "cuda"], RuntimeError, NO_CUDA),
    (["--set", "DEVICE=cuda:0"], RuntimeError, NO_CUDA.replace("'cuda'", "'cuda:0'")),
])
def test_train_refuses_a_key_or_device_it_cannot_use_before_it_trains(tmp_path, monkeypatch, capsys, extra, error,
                                                                       message):
    import torch

    if "cuda" in message and torch.cuda.is_available():
        pytest.skip("this machine has CUDA")
    monkeypatch.chdir(tmp_path)
    keys(tmp_path, "k", capsys)
    (tmp_path / "d.xml").write_text("<annotations/>")
    (tmp_path / "imgs").mkdir()
    # A run that started would make its output folder.
    with pytest.raises(error) as e:
        cli.main(train_args(*extra))
    assert message in str(e.value)
    assert sorted(os.listdir(tmp_path)) == ["d.xml", "imgs", "keys"]


@pytest.mark.parametrize("command", ["quorel", "quorel-infer"])
def test_predict_on_a_device_that_is_not_there_is_one_error(bundles, tmp_path, command):
    import torch

    from quorel_infer import cli as infer_cli

    if torch.cuda.is_available():
        pytest.skip("this machine has CUDA")
    main = cli.main if command == "quorel" else infer_cli.main
    out = tmp_path / "pred"
    with pytest.raises(RuntimeError) as e:
        main(["predict", "--model", bundles["unsigned"], "--source", bundles["imgs"], "--output", str(out),
              "--device", "cuda", "--allow-unsigned"])
    assert str(e.value) == NO_CUDA
    assert not out.exists()


def test_command_entry_points(run_py, tmp_path):
    """`python -m quorel_engine.cli` and the installed `quorel` script, with their exit statuses."""
    script = os.path.join(os.path.dirname(sys.executable), "quorel")
    usage = run_py("-m", "quorel_engine.cli", "keys")
    assert usage.returncode == 2 and "usage: quorel keys" in usage.stderr
    import subprocess
    (tmp_path / "m.pt").write_bytes(b"")
    refused = subprocess.run([script, "predict", "--model", "m.pt", "--source", "."], capture_output=True,
                             text=True, cwd=tmp_path, timeout=300)
    assert refused.returncode == 1 and refused.stderr.startswith("refusing to load an unverified bundle")
    helped = subprocess.run([script, "--help"], capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert helped.returncode == 0
    assert "Universal auto-annotator — train on your dataset and detect." in helped.stdout
    for command in ("train", "predict", "keys", "sign", "verify"):
        assert command in helped.stdout


def test_sign_on_a_full_disk_names_the_target_and_the_cause(tmp_path, capsys):
    """The signed copy cannot be written whole (the file-size limit stands in for a full disk):
    the command says which file and why, and leaves neither it nor a temporary behind."""
    import resource
    import subprocess

    signer, _ = keys(tmp_path, "k", capsys)
    run = tmp_path / "run"
    (run / "quorel_tag").mkdir(parents=True)
    (run / "quorel_tag" / "best.pt").write_bytes(os.urandom(200_000))
    model = bundle.write_bundle(str(run), {"tag": str(run / "quorel_tag" / "best.pt")}, log_fn=lambda s: None)
    out = tmp_path / "out"
    out.mkdir()
    target = str(out / "signed.pt")
    proc = subprocess.run(
        [os.path.join(os.path.dirname(sys.executable), "quorel"), "sign", model, "--key", signer, "--out", target],
        capture_output=True, text=True, timeout=300,
        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (100_000, 100_000)))
    assert proc.returncode == 1 and "Traceback" not in proc.stderr
    assert proc.stderr.splitlines()[-1] == f"error: {target}: File too large"
    assert os.listdir(out) == []


def test_train_help_suggests_only_settings_that_act(capsys):
    with pytest.raises(SystemExit):
        cli.main(["train", "--help"])
    text = " ".join(capsys.readouterr().out.split())
    # The box head's optimizer=auto ignores lr0: the help says where YOLO_LR applies.
    assert "e.g. --set YOLO_LR" not in text
    assert "YOLO_LR reaches the YOLO polygon head only" in text


def test_keys_generate_never_overwrites_and_says_so_in_plain_words(tmp_path, capsys):
    priv, pub = keys(tmp_path, "k", capsys)
    before = open(priv, "rb").read(), open(pub, "rb").read()
    for remove, named, which in [(None, priv, "private"), (priv, pub, "public")]:
        if remove:
            os.remove(remove)
        with pytest.raises(SystemExit) as e:
            cli.main(["keys", "generate", "--out", priv])
        assert e.value.code == (f"error: --out {named}: refusing to overwrite an existing {which} key; move it away "
                                "or choose another path")
    assert open(pub, "rb").read() == before[1] and not os.path.exists(priv)


@pytest.mark.parametrize("command", ["quorel", "quorel-infer"])
@pytest.mark.parametrize("kind", ["device", "file", "named pipe", "below a file"])
def test_predict_refuses_an_output_that_cannot_be_a_folder_before_loading(bundles, tmp_path, monkeypatch, command,
                                                                          kind):
    from quorel_infer import cli as infer_cli
    import quorel_infer.model as qm

    def must_not_load(*a, **k):
        raise AssertionError("the output must be refused before the model loads")

    monkeypatch.setattr(cli, "Quorel", must_not_load)
    monkeypatch.setattr(qm, "QuorelModel", must_not_load)
    (tmp_path / "file").write_text("x")
    os.mkfifo(tmp_path / "fifo")
    target = {"device": "/dev/null", "file": str(tmp_path / "file"), "named pipe": str(tmp_path / "fifo"),
              "below a file": str(tmp_path / "file" / "out")}[kind]
    main = cli.main if command == "quorel" else infer_cli.main
    with pytest.raises(NotADirectoryError) as e:
        main(["predict", "--model", bundles["unsigned"], "--source", bundles["imgs"], "--output", target,
              "--allow-unsigned"])
    why = f"cannot be made: {tmp_path / 'file'} is not a folder" if kind == "below a file" else "is not a folder"
    assert str(e.value) == f"--output {target} {why}"


@pytest.mark.parametrize("command", ["quorel", "quorel-infer"])
def test_predict_makes_its_output_folder_before_loading(bundles, tmp_path, monkeypatch, capsys, command):
    from quorel_infer import cli as infer_cli
    import quorel_infer.model as qm

    def must_not_load(*a, **k):
        raise AssertionError("the output folder must be made before the model loads")

    try:  # a folder that cannot be made, even by root
        os.mkdir("/sys/qpred")
        os.rmdir("/sys/qpred")
        pytest.skip("/sys takes new folders here")
    except PermissionError:
        pass
    monkeypatch.setattr(cli, "Quorel", must_not_load)
    monkeypatch.setattr(qm, "QuorelModel", must_not_load)
    main = cli.main if command == "quorel" else infer_cli.main
    with pytest.raises(PermissionError) as e:
        main(["predict", "--model", bundles["unsigned"], "--source", bundles["imgs"], "--output", "/sys/qpred",
              "--allow-unsigned"])
    assert e.value.strerror == "--output /sys/qpred cannot be made: Operation not permitted"
    assert "Loading the model" not in capsys.readouterr().err


def test_predict_says_it_is_loading_and_what_an_earlier_run_left(bundles, tmp_path, capsys):
    out = tmp_path / "pred"
    one = tmp_path / "one"
    tm.write_images(one, names=("c.png",))

    def predict(source):
        assert cli.main(["predict", "--model", bundles["unsigned"], "--source", source, "--output", str(out),
                         "--allow-unsigned"]) == 0
        return capsys.readouterr().err.splitlines()

    err = predict(bundles["imgs"])
    assert f"Loading the model {bundles['unsigned']} ..." in err and not any("WARNING" in line for line in err)
    # The same images again: every drawn image is this run's.
    assert not any("WARNING" in line for line in predict(bundles["imgs"]))
    # Another source: the drawn images of the earlier run are told, not silently mixed in.
    assert predict(str(one))[-1] == (
        f"WARNING: {out / 'annotated'} still holds 2 drawn image(s) of an earlier run (a.jpg, b.jpg), which this "
        "run's exports do not cover; remove them or choose a new --output")
    assert sorted(os.listdir(out / "annotated")) == ["a.jpg", "b.jpg", "c.jpg"]


def test_sign_makes_the_folder_of_its_target_as_keys_generate_does(bundles, tmp_path, capsys):
    signer, pub = keys(tmp_path, "deep/er/k", capsys)
    target = tmp_path / "new" / "dir" / "m.pt"
    assert cli.main(["sign", bundles["unsigned"], "--key", signer, "--out", str(target)]) == 0
    assert cli.main(["verify", str(target), "--key", pub]) == 0
    # A signing that fails takes the folders it made away again.
    (tmp_path / "bad.pt").write_bytes(b"not a bundle")
    with pytest.raises(RuntimeError):
        cli.main(["sign", str(tmp_path / "bad.pt"), "--key", signer, "--out", str(tmp_path / "other" / "m.pt")])
    assert not (tmp_path / "other").exists()


@pytest.mark.parametrize("command", ["quorel", "quorel-infer"])
def test_predict_trust_refusals_name_the_bundle_the_key_and_the_flag(bundles, tmp_path, capsys, command):
    from quorel_infer import cli as infer_cli

    main = cli.main if command == "quorel" else infer_cli.main
    signer, _ = keys(tmp_path, "signer", capsys)
    _, other = keys(tmp_path, "other", capsys)
    signed = str(tmp_path / "signed.pt")
    cli.main(["sign", bundles["unsigned"], "--key", signer, "--out", signed])
    unsigned = bundles["unsigned"]
    cases = [
        (unsigned, ["--require-signature"], f"{unsigned}: bundle is not signed (--require-signature)"),
        (unsigned, ["--verify-key", other],
         f"{unsigned}: bundle is not signed, but it was to be verified with {other} — refusing to load"),
        (signed, ["--verify-key", other],
         f"{signed}: bundle was signed by a different key than {other}, the one you pinned — refusing to load"),
        (bundles["run"], ["--require-signature", "--verify-key", other],
         f"--verify-key and --require-signature apply only to a bundle file: {bundles['run']} is an unpacked folder, "
         "which carries no signature"),
    ]
    for model, extra, message in cases:
        with pytest.raises(RuntimeError) as e:
            main(["predict", "--model", model, "--source", bundles["imgs"], "--output", str(tmp_path / "o"), *extra])
        assert str(e.value) == message
    assert not os.path.exists(tmp_path / "o")


def test_predict_help_shows_its_default_output_folder(capsys):
    with pytest.raises(SystemExit):
        cli.main(["predict", "--help"])
    assert "(default: quorel_predictions)" in " ".join(capsys.readouterr().out.split())


def test_a_refused_base_bundle_is_named_by_its_train_flag(pipeline):
    def body(save_dir):
        raise RuntimeError("b.pt: bundle is not signed (require_signature=True)")

    pipeline.body = body
    with pytest.raises(RuntimeError) as e:
        cli.main(train_args("--base-bundle", "b.pt", "--base-require-signature"))
    assert str(e.value) == "b.pt: bundle is not signed (--base-require-signature)"
    # Other errors pass as they are.
    pipeline.body = lambda save_dir: (_ for _ in ()).throw(ValueError("bad dataset"))
    with pytest.raises(ValueError, match="^bad dataset$"):
        cli.main(train_args())
