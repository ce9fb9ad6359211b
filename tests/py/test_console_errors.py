"""How every installed command ends on a refusal or an expected error: one message on stderr,
status 1, no traceback (unless QUOREL_DEBUG=1 asks for it)."""
import os
import subprocess
import sys

import pytest

BIN = os.path.dirname(sys.executable)

# (command line, the message line it must end with, environment). The words of each message
# are those a user acts on: the flag or variable and the path it named, never a temporary's name.
CASES = [
    (["quorel-bundle", "missing.pt"], "error: missing.pt: No such file or directory", {}),
    (["quorel-bundle", "empty.pt", "--list"], "error: empty.pt is not a Quorel bundle: it is an empty file", {}),
    (["quorel-infer", "verify", "empty.pt", "--key", "empty.pt"], "error: empty.pt is not a Quorel bundle: it is an empty file",
     {}),
    # A missing model is named first, trust option or not.
    (["quorel-infer", "predict", "--model", "missing.pt", "--source", ".", "--allow-unsigned"],
     "error: --model missing.pt: no such file or folder", {}),
    (["quorel", "predict", "--model", "missing.pt", "--source", ".", "--allow-unsigned"],
     "error: --model missing.pt: no such file or folder", {}),
    (["quorel", "predict", "--model", "missing.pt", "--source", "."], "error: --model missing.pt: no such file or folder",
     {}),
    (["quorel-infer", "predict", "--model", "missing.pt", "--source", "."],
     "error: --model missing.pt: no such file or folder", {}),
    (["quorel", "sign", "empty.pt", "--key", "empty.pt"],
     "error: empty.pt is not an Ed25519 private key (one is 32 bytes long, this is 0)", {}),
    (["quorel", "sign", "empty.pt", "--key", "key32", "--out", "empty.pt/x.pt"],
     "error: --out empty.pt/x.pt: its folder empty.pt is not a folder", {}),
    (["quorel", "sign", "empty.pt", "--key", "key31"],
     "error: key31 is not an Ed25519 private key (one is 32 bytes long, this is 31)", {}),
    (["quorel", "train", "--dataset", "missing", "--images", "."], "error: --dataset 'missing': no such file or folder", {}),
    # A .json that does not parse says where, without --format as with it.
    (["quorel", "train", "--dataset", "cut.json", "--images", ".", "--output", "sub/run"],
     "cut.json: it is not valid JSON: Unterminated string starting at: line 3 column 18 (char 42)", {}),
    (["quorel-merge-xml", "missing.xml", "other.xml", "--out", "o.xml"], "error: XML not found: missing.xml", {}),
    (["quorel-test-polyline-seg"], "error: Model not found: ", {}),
    # Output targets that cannot be folders, or cannot be made, are refused before anything loads.
    (["quorel", "predict", "--model", "empty.pt", "--source", ".", "--allow-unsigned", "--output", "/dev/null"],
     "error: --output /dev/null is not a folder", {}),
    (["quorel-infer", "predict", "--model", "empty.pt", "--source", ".", "--allow-unsigned", "--output",
      "empty.pt"], "error: --output empty.pt is not a folder", {}),
    (["quorel", "predict", "--model", "empty.pt", "--source", ".", "--allow-unsigned", "--output", "/sys/qpred"],
     "error: --output /sys/qpred cannot be made: Operation not permitted", {}),
    (["quorel-master-test", "--images", ".", "--output", "/dev/null"], "error: --output /dev/null is not a folder", {}),
    (["quorel", "train", "--dataset", "empty.pt", "--images", ".", "--output", "/dev/null"],
     "error: --output /dev/null is not a folder", {}),
    # Files named on the command line, in plain words with their flag.
    (["quorel", "train", "--dataset", "empty.pt", "--images", ".", "--sign-key", "nokey"],
     "error: --sign-key nokey: no such file", {}),
    (["quorel", "predict", "--model", "empty.pt", "--source", ".", "--verify-key", "nokey"],
     "error: --verify-key nokey: no such file", {}),
    (["quorel", "keys", "generate", "--out", "empty.pt"],
     "error: --out empty.pt: refusing to overwrite an existing private key; move it away or choose another path", {}),
    (["quorel", "keys", "generate", "--out", "/dev/null"],
     "error: --out /dev/null: is a device, not a file a private key can be written to; choose a new file name", {}),
    (["quorel", "keys", "generate", "--out", "sub"],
     "error: --out sub: is a folder, not a file a private key can be written to; choose a new file name", {}),
    (["quorel", "keys", "generate", "--out", "/sys/qk"],
     "error: --out /sys/qk: cannot be written in /sys: Permission denied", {}),
    (["quorel-master-test", "--images", ".", "--verify-key", "k.pub"],
     "error: --verify-key applies only to a bundle named by QUOREL_BUNDLE: ", {}),
    (["quorel-master-test", "--images", ".", "--allow-unsigned"],
     "error: --allow-unsigned applies only to a bundle named by QUOREL_BUNDLE: ", {}),
    (["quorel-master-test", "--images", ".", "--allow-unsigned"], "error: QUOREL_BUNDLE nope.pt: no such file",
     {"QUOREL_BUNDLE": "nope.pt"}),
]


def run(args, cwd, **env):
    return subprocess.run([os.path.join(BIN, args[0]), *args[1:]], capture_output=True, text=True, cwd=cwd,
                          env={**os.environ, "QUOREL_DEBUG": "", **env}, timeout=300)


@pytest.mark.parametrize("args, message, env", CASES, ids=[" ".join(c[0][:3]) for c in CASES])
def test_an_expected_error_is_one_message(tmp_path, args, message, env):
    (tmp_path / "empty.pt").write_bytes(b"")
    (tmp_path / "key31").write_bytes(b"k" * 31)
    (tmp_path / "key32").write_bytes(b"k" * 32)
    (tmp_path / "sub").mkdir()
    (tmp_path / "cut.json").write_text('{"images": [\n  {"id": 1,\n    "file_name": "a.jpg')  # cut short
    before = sorted(os.listdir(tmp_path))
    proc = run(args, tmp_path, **env)
    assert proc.returncode == 1, proc.stderr
    assert "Traceback" not in proc.stderr and ".partial" not in proc.stderr
    assert proc.stderr.splitlines()[-1].startswith(message), proc.stderr
    assert sorted(os.listdir(tmp_path)) == before  # a run that stopped at its start left nothing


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
