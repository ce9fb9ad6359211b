"""Opening the base bundle of a warm start: refused before anything is written, unpacked into a
private folder that is removed again when the opening fails, and described by its record."""
import glob
import hashlib
import os
import stat
import tempfile

import pytest
import torch

from quorel_engine import master_train as mt
from quorel_infer import bundle, signing

LAYOUT = {
    "bbox": "quorel_bb/train/weights/best.pt",
    "keypoint": "quorel_keypoint/best_seg.pt",
    "tag": "quorel_tag/best.pt",
}
TRAIN_META = {"quorel_version": "0.3.3", "split": {"scheme": "name-sha1-v1", "seed": 42, "val_ratio": 0.2}}


@pytest.fixture
def tmpdir_watch(tmp_path, monkeypatch):
    """A private system temporary folder, so the test sees every folder an opening leaves."""
    folder = tmp_path / "systmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return lambda: glob.glob(str(folder / "quorel_base_*"))


def make_bundle(root, sign_key=None, big=False, train_meta=TRAIN_META, name=None):
    results = {}
    for head, rel in LAYOUT.items():
        path = root / "run" / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(os.urandom(1_500_000) if big and head == "bbox" else head.encode() * 50)
        results[head] = str(path)
    return bundle.write_bundle(str(root / "run"), results, log_fn=lambda _: None, sign_key=sign_key,
                               train_meta=train_meta, bundle_name=name)


def raw_bundle(path, files):
    torch.save({"format": bundle.BUNDLE_FORMAT, "dataset_format": None, "present_types": [], "tasks": {},
                "files": files}, str(path))
    return str(path)


@pytest.fixture
def keys(tmp_path):
    return signing.generate_keypair(str(tmp_path / "keys" / "signer"))


def test_no_base_bundle(tmpdir_watch):
    assert mt._open_base_bundle(None) is None
    assert mt._open_base_bundle("") is None
    assert tmpdir_watch() == []


def test_opened_bundle_and_its_record(tmp_path, tmpdir_watch, monkeypatch):
    path = make_bundle(tmp_path, big=True)
    os.symlink(path, tmp_path / "alias.pt")
    monkeypatch.chdir(tmp_path)
    info = mt._open_base_bundle("./alias.pt")
    assert list(info) == ["dir", "meta"]
    meta = info["meta"]
    assert list(meta) == ["path", "sha256", "verified", "heads", "trained_with"]
    # The link's own absolute path, not its target's.
    assert meta["path"] == str(tmp_path / "alias.pt")
    with open(path, "rb") as f:
        data = f.read()
    assert len(data) > 1 << 20 and meta["sha256"] == hashlib.sha256(data).hexdigest()
    assert meta["verified"] == "none"
    assert meta["heads"] == ["bbox", "keypoint", "tag"]
    assert meta["trained_with"] == TRAIN_META
    # The files are unpacked in the per-task layout into a folder private to this user.
    folder = info["dir"]
    assert tmpdir_watch() == [folder]
    assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700
    for rel in LAYOUT.values():
        assert open(os.path.join(folder, rel), "rb").read() == open(tmp_path / "run" / rel, "rb").read()


def test_bundle_without_metadata_or_checkpoints(tmp_path, tmpdir_watch):
    path = raw_bundle(tmp_path / "b.pt", {"notes/readme.txt": b"hello"})
    meta = mt._open_base_bundle(path)["meta"]
    assert meta["heads"] == [] and meta["trained_with"] is None
    assert meta["sha256"] == hashlib.sha256(open(path, "rb").read()).hexdigest()


@pytest.mark.parametrize("pin, require, label", [
    (True, True, "pinned_key"),
    (True, False, "pinned_key"),
    (False, True, "signature"),
    (False, False, "none"),
])
def test_verification_label(tmp_path, tmpdir_watch, keys, pin, require, label):
    priv, pub = keys
    path = make_bundle(tmp_path, sign_key=priv)
    info = mt._open_base_bundle(path, verify_key=pub if pin else None, require_signature=require)
    assert info["meta"]["verified"] == label


def test_refusals_leave_no_folder(tmp_path, tmpdir_watch, keys):
    _, pub = keys
    unsigned = make_bundle(tmp_path)
    other_priv, _ = signing.generate_keypair(str(tmp_path / "keys" / "other"))
    signed_by_other = make_bundle(tmp_path, sign_key=other_priv, name="other.pt")
    cases = [
        (str(tmp_path / "run"), {}, ValueError,
         "base_bundle must be a quorel bundle FILE (quorel_*.pt), not a directory: " + repr(str(tmp_path / "run"))),
        (str(tmp_path / "nope.pt"), {}, FileNotFoundError, "base_bundle not found: " + repr(str(tmp_path / "nope.pt"))),
        (unsigned, {"verify_key": pub}, RuntimeError, unsigned + ": bundle is not signed, but it was to be verified with"),
        (unsigned, {"require_signature": True}, RuntimeError, unsigned + ": "),
        (signed_by_other, {"verify_key": pub}, RuntimeError, signed_by_other + ": bundle was signed by a different key"),
    ]
    for path, kw, exc, message in cases:
        with pytest.raises(exc) as err:
            mt._open_base_bundle(path, **kw)
        assert str(err.value).startswith(message), str(err.value)
    assert tmpdir_watch() == []


def test_failed_unpacking_removes_the_folder(tmp_path, tmpdir_watch, monkeypatch):
    escaping = raw_bundle(tmp_path / "evil.pt", {"quorel_tag/best.pt": b"x", "../../escaped.pt": b"x"})
    with pytest.raises(RuntimeError, match=r"evil\.pt is a damaged bundle: unsafe path in bundle: '\.\./\.\./escaped\.pt'$"):
        mt._open_base_bundle(escaping)
    assert tmpdir_watch() == []
    assert not glob.glob(str(tmp_path / "**" / "escaped.pt"), recursive=True)

    # An interrupt half way through the unpacking is cleaned up the same way.
    good = make_bundle(tmp_path)
    real_unpack = bundle.unpack_payload

    def interrupted(payload, into_dir):
        real_unpack(payload, into_dir)
        raise KeyboardInterrupt

    monkeypatch.setattr(bundle, "unpack_payload", interrupted)
    with pytest.raises(KeyboardInterrupt):
        mt._open_base_bundle(good)
    assert tmpdir_watch() == []
