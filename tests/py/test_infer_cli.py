import json
import os
import sys

import pytest

from fixtures import tiny_models as tm

from quorel_infer import cli, signing
import quorel_infer.model as qm

REFUSAL = (
    "refusing to load an unverified bundle: nothing shows who made a quorel_model.pt or that it is unchanged "
    "since (nothing in a bundle is executed, but a changed model predicts whatever it was changed to).\n"
    "  --verify-key <key>.pub   verify it was signed by a key you trust  (recommended)\n"
    "  --require-signature      require a valid signature (integrity only, not authenticity)\n"
    "  --allow-unsigned         load anyway, at your own risk")
WARNING = ("! --allow-unsigned: loading with NO verification. Nothing shows who made this bundle or that it is "
           "unchanged — only do this for bundles you trust.\n")


pytestmark = pytest.mark.usefixtures("few_torch_threads")


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    root = tmp_path_factory.mktemp("cli")
    run = root / "run"
    results = tm.build_run(run, ("keypoint", "tag"))
    signer = signing.generate_keypair(str(root / "signer"))
    other = signing.generate_keypair(str(root / "other"))
    signed = tm.bundle_run(run, results, sign_key=signer[0])
    os.rename(signed, root / "signed.pt")
    unsigned = tm.bundle_run(run, results)
    os.rename(unsigned, root / "unsigned.pt")
    imgs = root / "imgs"
    tm.write_images(imgs, names=("a.jpg", "b.png", "c.jpg"))
    (root / "empty").mkdir()
    return {"root": root, "run": str(run), "signed": str(root / "signed.pt"), "unsigned": str(root / "unsigned.pt"),
            "key": signer[1], "other_key": other[1], "imgs": str(imgs)}


def predict_args(s, *extra, model=None, source=None, out=None):
    return ["predict", "--model", model or s["signed"], "--source", source or s["imgs"],
            "--output", out or str(s["root"] / "out"), *extra]


def test_gate_refuses_without_a_trust_option(setup, monkeypatch, capsys):
    def must_not_load(*a, **k):
        raise AssertionError("the gate must refuse before loading")
    monkeypatch.setattr(qm, "QuorelModel", must_not_load)
    for extra in ([], ["--verify-key", ""]):
        with pytest.raises(SystemExit) as e:
            cli.main(predict_args(setup, *extra))
        assert e.value.code == REFUSAL
    # A folder is refused by the gate like a bundle file.
    with pytest.raises(SystemExit):
        cli.main(predict_args(setup, model=setup["run"]))


@pytest.mark.parametrize("extra, warned", [
    (["--allow-unsigned"], True),
    (["--require-signature"], False),
    (["--verify-key", "KEY"], False),
    (["--allow-unsigned", "--verify-key", "KEY"], False),
])
def test_predict_runs_and_prints_its_summary(setup, capsys, tmp_path, extra, warned):
    extra = [setup["key"] if a == "KEY" else a for a in extra]
    out = str(tmp_path / "out")
    assert cli.main(predict_args(setup, *extra, out=out)) == 0
    captured = capsys.readouterr()
    progress = "".join(l for l in captured.err.splitlines(True) if " images/s" in l)
    # The warning, the line saying what is loading (the wait is not silent), then the progress.
    assert captured.err == (WARNING if warned else "") + f"Loading the model {setup['signed']} ...\n" + progress
    doc = json.loads(open(os.path.join(out, "predictions_coco.json"), encoding="utf-8").read())
    n = len(doc["annotations"])
    assert n > 0 and any(a["shape_type"] == "tag" for a in doc["annotations"])
    assert captured.out == f"\n3 image(s), {n} detection(s) -> {out}\n"
    assert sorted(os.listdir(os.path.join(out, "annotated"))) == ["a.jpg", "b.jpg", "c.jpg"]


def test_predict_shows_progress_from_the_first_image(setup, tmp_path, monkeypatch, capsys):
    """Off a terminal: a line for the first image, then every _PROGRESS_EVERY seconds, and the
    last; the rate counts from the first image, not from the (here slow) model load."""
    import re
    import time

    load = qm.QuorelModel._load_all

    def slow_load(self, root):
        time.sleep(5)
        return load(self, root)

    monkeypatch.setattr(qm.QuorelModel, "_load_all", slow_load)
    for every, expected in [(0.0, ["1/3", "2/3", "3/3"]), (3600.0, ["1/3", "3/3"])]:
        monkeypatch.setattr(cli, "_PROGRESS_EVERY", every)
        assert cli.main(predict_args(setup, "--allow-unsigned", out=str(tmp_path / "out"))) == 0
        lines = [l for l in capsys.readouterr().err.splitlines()
                 if l != WARNING.strip() and not l.startswith("Loading the model ")]
        found = [re.fullmatch(r"(\d+/3) images, ([\d.]+) images/s", l) for l in lines]
        assert all(found) and [m.group(1) for m in found] == expected, lines
        # Counted from the 5 s load, the first rate would be at most 0.2 images per second.
        assert float(found[0].group(2)) > 0.25, lines


def test_verification_still_applies_with_allow_unsigned(setup):
    with pytest.raises(RuntimeError, match="different key"):
        cli.main(predict_args(setup, "--allow-unsigned", "--verify-key", setup["other_key"]))
    with pytest.raises(RuntimeError) as e:
        cli.main(predict_args(setup, "--require-signature", model=setup["unsigned"]))
    assert str(e.value) == f"{setup['unsigned']}: bundle is not signed (--require-signature)"


def test_folder_model(setup, tmp_path, capsys):
    assert cli.main(predict_args(setup, "--allow-unsigned", model=setup["run"], out=str(tmp_path / "o"))) == 0
    for extra in (["--require-signature"], ["--verify-key", setup["key"]]):
        with pytest.raises(RuntimeError, match="^--(verify-key|require-signature) applies only to a bundle file: "
                                               ".* is an unpacked folder, which carries no signature$"):
            cli.main(predict_args(setup, *extra, model=setup["run"]))


def test_empty_source_folder(setup, tmp_path, capsys):
    out = str(tmp_path / "o")
    empty = str(setup["root"] / "empty")
    assert cli.main(predict_args(setup, "--require-signature", source=empty, out=out)) == 1
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err == (f"Loading the model {setup['signed']} ...\n"
                            f"error: no image to predict in {empty}: looked for .bmp, .jpeg, .jpg, .png, .tif, .tiff "
                            "or .webp files (in any case), not in subfolders\n")
    assert not os.path.exists(out)


def test_errors_propagate(setup):
    with pytest.raises(FileNotFoundError, match=r"^--model .*nope\.pt: no such file or folder$"):
        cli.main(predict_args(setup, "--allow-unsigned", model=str(setup["root"] / "nope.pt")))
    with pytest.raises(FileNotFoundError, match="predict source not found"):
        cli.main(predict_args(setup, "--require-signature", source=str(setup["root"] / "nope")))


def test_verify(setup, capsys):
    assert cli.main(["verify", setup["signed"], "--key", setup["key"]]) == 0
    assert capsys.readouterr().out == f"OK: {setup['signed']} is signed by {setup['key']}\n"
    with pytest.raises(RuntimeError) as e:
        cli.main(["verify", setup["unsigned"], "--key", setup["key"]])
    assert str(e.value) == (f"{setup['unsigned']}: bundle is not signed, but it was to be verified with "
                            f"{setup['key']} — refusing to load")
    with pytest.raises(RuntimeError) as e:
        cli.main(["verify", setup["signed"], "--key", setup["other_key"]])
    assert str(e.value) == (f"{setup['signed']}: bundle was signed by a different key than {setup['other_key']}, "
                            "the one you pinned — refusing to load")
    missing = str(setup["root"] / "missing.pub")
    with pytest.raises(FileNotFoundError) as e:
        cli.main(["verify", setup["signed"], "--key", missing])
    assert str(e.value) == f"--key {missing}: no such file"


@pytest.mark.parametrize("argv", [[], ["predict", "--model", "m.pt"], ["bogus"], ["verify", "m.pt"],
                                  ["predict", "--model", "m.pt", "--source", "s", "--bogus"]])
def test_command_line_errors_exit_2(argv, capsys):
    with pytest.raises(SystemExit) as e:
        cli.main(argv)
    assert e.value.code == 2
    assert "usage: quorel-infer" in capsys.readouterr().err


def test_help(capsys):
    for argv in (["--help"], ["predict", "-h"], ["verify", "--help"]):
        with pytest.raises(SystemExit) as e:
            cli.main(argv)
        assert e.value.code in (0, None)
    out = capsys.readouterr().out
    assert "(detection only)" not in out and '"cuda" or "cpu"' in out
    text = " ".join(out.split())
    assert "every head its bundle holds (boxes, polygons, keypoints, polylines, tags)" in text
    assert "(default: quorel_predictions)" in text
    assert "--verify-key PATH" in out and "--key PATH" in out


def test_exit_statuses_as_a_program(setup, run_py, tmp_path):
    env = {"OMP_NUM_THREADS": "1"}
    proc = run_py("-m", "quorel_infer.cli", "predict", "--model", setup["signed"], "--source", setup["imgs"], env=env)
    assert (proc.returncode, proc.stderr, proc.stdout) == (1, REFUSAL + "\n", "")
    assert not os.path.exists(tmp_path / "quorel_predictions")
    proc = run_py("-m", "quorel_infer.cli", "verify", setup["unsigned"], "--key", setup["key"], env=env)
    # A refusal is one message, without a traceback.
    assert (proc.returncode, proc.stderr) == (
        1, f"error: {setup['unsigned']}: bundle is not signed, but it was to be verified with {setup['key']} — "
           "refusing to load\n")
