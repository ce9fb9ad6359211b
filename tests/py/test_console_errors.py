"""How every installed command ends on a refusal or an expected error: one message on stderr,
status 1, no traceback (unless QUOREL_DEBUG=1 asks for it)."""
import os
import subprocess
import sys

import pytest

BIN = os.path.dirname(sys.executable)

# (command line, the message line it must end with)
CASES = [
    (["quorel-bundle", "missing.pt"], "error: missing.pt: No such file or directory"),
    (["quorel-bundle", "empty.pt", "--list"], "error: empty.pt is not a Quorel bundle: it is an empty file"),
    (["quorel-infer", "verify", "empty.pt", "--key", "empty.pt"], "error: empty.pt is not a Quorel bundle: it is an empty file"),
    (["quorel-infer", "predict", "--model", "missing.pt", "--source", ".", "--allow-unsigned"],
     "error: model source not found: missing.pt"),
    (["quorel", "predict", "--model", "missing.pt", "--source", ".", "--allow-unsigned"],
     "error: model source not found: missing.pt"),
    (["quorel", "sign", "empty.pt", "--key", "empty.pt"], "error: empty.pt is not a Quorel bundle: it is an empty file"),
    (["quorel", "train", "--dataset", "missing", "--images", "."], "error: --dataset 'missing': no such file or folder"),
    (["quorel-merge-xml", "missing.xml", "other.xml", "--out", "o.xml"], "error: XML not found: missing.xml"),
    (["quorel-test-polyline-seg"], "error: Model not found: "),
    # Output targets that cannot be folders are refused before anything loads (the missing model
    # would be reported next).
    (["quorel", "predict", "--model", "missing.pt", "--source", ".", "--allow-unsigned", "--output", "/dev/null"],
     "error: --output /dev/null is not a folder"),
    (["quorel-infer", "predict", "--model", "missing.pt", "--source", ".", "--allow-unsigned", "--output",
      "empty.pt"], "error: --output empty.pt is not a folder"),
    (["quorel-master-test", "--images", ".", "--output", "/dev/null"], "error: --output /dev/null is not a folder"),
    (["quorel", "train", "--dataset", "empty.pt", "--images", ".", "--output", "/dev/null"],
     "error: --output /dev/null is not a folder"),
    # Files named on the command line, in plain words with their flag.
    (["quorel", "train", "--dataset", "empty.pt", "--images", ".", "--sign-key", "nokey"],
     "error: --sign-key nokey: no such file"),
    (["quorel", "predict", "--model", "missing.pt", "--source", ".", "--verify-key", "nokey"],
     "error: --verify-key nokey: no such file"),
    (["quorel", "keys", "generate", "--out", "empty.pt"],
     "error: --out empty.pt: refusing to overwrite an existing private key; move it away or choose another path"),
    (["quorel-master-test", "--images", ".", "--verify-key", "k.pub"],
     "error: --verify-key applies only to a bundle named by QUOREL_BUNDLE: "),
]


def run(args, cwd, **env):
    return subprocess.run([os.path.join(BIN, args[0]), *args[1:]], capture_output=True, text=True, cwd=cwd,
                          env={**os.environ, "QUOREL_DEBUG": "", **env}, timeout=300)


@pytest.mark.parametrize("args, message", CASES, ids=[" ".join(c[0][:2]) for c in CASES])
def test_an_expected_error_is_one_message(tmp_path, args, message):
    (tmp_path / "empty.pt").write_bytes(b"")
    proc = run(args, tmp_path)
    assert proc.returncode == 1, proc.stderr
    assert "Traceback" not in proc.stderr
    assert proc.stderr.splitlines()[-1].startswith(message), proc.stderr


def test_debug_keeps_the_traceback(tmp_path):
    proc = run(["quorel-bundle", "missing.pt"], tmp_path, QUOREL_DEBUG="1")
    assert proc.returncode == 1
    assert "Traceback" in proc.stderr and proc.stderr.splitlines()[-1].startswith("FileNotFoundError")


def test_python_callers_still_get_the_exception():
    from quorel_infer import bundle

    with pytest.raises(FileNotFoundError):
        bundle._cli(["/nonexistent/missing.pt"])


SCRIPTS = ["quorel", "quorel-infer", "quorel-bundle", "quorel-merge-xml", "quorel-master-test",
           "quorel-test-polyline-seg"]


@pytest.mark.parametrize("script", SCRIPTS)
def test_every_command_tells_its_version(tmp_path, script):
    import quorel_engine

    proc = run([script, "--version"], tmp_path)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, f"{script} {quorel_engine.__version__}\n", "")
