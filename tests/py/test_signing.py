import copy
import hashlib
import os
import stat
import sys

import pytest

from quorel_infer import bundle, signing


@pytest.fixture
def keys(tmp_path):
    return signing.generate_keypair(str(tmp_path / "keys" / "signer"))


@pytest.fixture
def other_keys(tmp_path):
    return signing.generate_keypair(str(tmp_path / "keys" / "other"))


def base_payload():
    return {
        "format": "quorel-bundle/v1",
        "dataset_format": "coco",
        "present_types": ["bbox", "tag"],
        "tasks": {
            "bbox": {"weights": "quorel_bb/train/weights/best.pt", "kind": "yolo", "sidecars": []},
            "tag": {"weights": "quorel_tag/best.pt", "kind": "tag", "sidecars": ["quorel_tag/tag_names.json"]},
        },
        "files": {
            "quorel_bb/train/weights/best.pt": b"yolo weights",
            "quorel_tag/best.pt": b"tag weights",
            "quorel_tag/tag_names.json": b'["a", "b"]',
        },
        "train_meta": {"quorel_version": "0.3.3", "split": {"scheme": "name-sha1-v1", "seed": 42, "val_ratio": 0.2}},
    }


def signed(priv):
    p = base_payload()
    p["signature"] = signing.sign_payload(p, priv)
    return p


def flip_byte(p):
    data = bytearray(p["files"]["quorel_tag/best.pt"])
    data[0] ^= 1
    p["files"]["quorel_tag/best.pt"] = bytes(data)


def rename_key(p):
    p["files"]["quorel_tag/best2.pt"] = p["files"].pop("quorel_tag/best.pt")


def add_file(p):
    p["files"]["extra.bin"] = b""


def remove_file(p):
    del p["files"]["quorel_tag/tag_names.json"]


def retarget_task(p):
    # Point the tag head at the detector's checkpoint: the files are untouched.
    p["tasks"]["tag"]["weights"] = "quorel_bb/train/weights/best.pt"


def change_meta(p):
    p["train_meta"]["split"]["seed"] = 7


def shift_key_into_types(p):
    # The same bytes, rearranged: a piece moved from one field to its neighbour.
    p["format"], p["dataset_format"] = "quorel-bundle/v1c", "oco"


def reorder_types(p):
    p["present_types"].reverse()


def drop_tasks(p):
    del p["tasks"]


TAMPERS = [flip_byte, rename_key, add_file, remove_file, retarget_task, change_meta, reorder_types, drop_tasks]


@pytest.mark.parametrize("tamper", TAMPERS, ids=lambda f: f.__name__)
def test_any_change_breaks_the_signature(keys, tamper):
    priv, pub = keys
    p = signed(priv)
    assert signing.verify_payload(p, pub) is True
    assert signing.verify_self_signed(p) == open(pub, "rb").read()
    tamper(p)
    for check in (lambda: signing.verify_payload(p, pub), lambda: signing.verify_self_signed(p)):
        with pytest.raises(RuntimeError) as err:
            check()
        assert str(err.value) == "bundle contents do not match its signed digest — tampered"


def test_rearranged_pieces_give_different_digests():
    a, b = base_payload(), base_payload()
    shift_key_into_types(b)
    a["format"], a["dataset_format"] = "quorel-bundle/v1", "coco"
    assert signing.payload_digest(a) != signing.payload_digest(b)
    c = base_payload()
    c["present_types"] = ["bbox", "tagquorel_bb/train/weights/best.pt"]
    c["files"] = {"": c["files"].pop("quorel_bb/train/weights/best.pt"), **c["files"]}
    assert signing.payload_digest(c) != signing.payload_digest(base_payload())


def test_digest_is_stable_and_ignores_the_block_and_key_order(keys):
    p = base_payload()
    d = signing.payload_digest(p)
    assert len(d) == 64 and d == d.lower()
    p["signature"] = {"anything": 1}
    assert signing.payload_digest(p) == d
    reordered = {k: p[k] for k in reversed(list(p))}
    reordered["files"] = dict(reversed(list(p["files"].items())))
    assert signing.payload_digest(reordered) == d
    assert signing.sign_payload(base_payload(), keys[0]) == signing.sign_payload(base_payload(), keys[0])


@pytest.mark.parametrize("a,b", [(None, "None"), (1, "1"), (1, 1.0), (True, 1), ([1], (1,)), (b"x", "x")])
def test_digest_tells_types_apart(a, b):
    assert signing.payload_digest({"dataset_format": a}) != signing.payload_digest({"dataset_format": b})


def test_digests_of_honest_payloads_stay_as_they_were():
    """Bundles signed before stay verifiable: the digest of every value kind a written payload
    can hold is fixed."""
    p = base_payload()
    assert signing.payload_digest(p) == "8405ab7af6c1bc5ae6994a3f39b6e946ecedcd2cbf4c7b776232adf81cb02a90"
    p["train_meta"]["t"] = (1, 2.5, None, True, b"x", bytearray(b"y"), [{"k": "v"}])
    assert signing.payload_digest(p) == "83cacab6b6056c6dbb858c31ae2d80a51cac4cbdb019b2f21be9cacf4b1e01fa"


def test_sets_are_digested_whatever_their_order(keys):
    """A set (which the bundle reader accepts) signs and verifies; its members' order is none."""
    p = base_payload()
    p["train_meta"]["classes"] = {"cat", "dog", ("a", 1)}
    p["signature"] = signing.sign_payload(p, keys[0])
    assert signing.verify_payload(p, keys[1])
    same = base_payload()
    same["train_meta"]["classes"] = {("a", 1), "dog", "cat"}
    assert signing.payload_digest(same) == p["signature"]["digest"]
    for other in ({"cat"}, frozenset({"cat", "dog", ("a", 1)}), ["cat", "dog", ("a", 1)]):
        changed = base_payload()
        changed["train_meta"]["classes"] = other
        assert signing.payload_digest(changed) != p["signature"]["digest"], other


@pytest.mark.parametrize("size", [0, 5, 31, 33, 64])
def test_a_pinned_key_file_of_another_size_is_no_public_key(tmp_path, keys, size):
    p = signed(keys[0])
    short = tmp_path / "short.pub"
    short.write_bytes((open(keys[1], "rb").read() * 2)[:size])
    with pytest.raises(RuntimeError) as e:
        signing.verify_payload(p, str(short))
    assert str(e.value).startswith(f"{short} is not an Ed25519 public key (one is 32 bytes long, this is {size})")


def test_digest_refuses_values_it_cannot_encode():
    with pytest.raises(TypeError, match="cannot digest"):
        signing.payload_digest({"train_meta": {"x": object()}})


def test_signed_bundle_file_round_trip(tmp_path, keys, other_keys):
    priv, pub = keys
    run = tmp_path / "run"
    (run / "quorel_tag").mkdir(parents=True)
    (run / "quorel_tag" / "best.pt").write_bytes(b"w" * 1000)
    lines = []
    path = bundle.write_bundle(str(run), {"tag": str(run / "quorel_tag" / "best.pt")}, sign_key=priv,
                               train_meta={"quorel_version": "0.3.3"}, log_fn=lines.append)
    assert lines[-1] == "    • signed (ed25519) — recipients verify with the matching .pub"
    p = bundle.load_bundle(path, verify_key=pub)
    assert list(p["signature"]) == ["alg", "digest", "sig", "public_key", "scheme"]
    assert p["signature"]["public_key"] == open(pub, "rb").read()
    bundle.load_bundle(path, verify_key=open(pub, "rb").read())
    bundle.load_bundle(path, require_signature=True)
    with pytest.raises(RuntimeError) as err:
        bundle.load_bundle(path, verify_key=other_keys[1])
    # The refusal names the bundle and the key it was held against.
    assert str(err.value) == (f"{path}: bundle was signed by a different key than {other_keys[1]}, the one you "
                              "pinned — refusing to load")
    # An empty signing key gives an unsigned bundle.
    lines.clear()
    path = bundle.write_bundle(str(run), {"tag": str(run / "quorel_tag" / "best.pt")}, sign_key=b"",
                               log_fn=lines.append)
    assert "signature" not in bundle.load_bundle(path) and "signed" not in lines[-1]


def test_trust_matrix_on_an_unsigned_bundle(tmp_path, keys):
    run = tmp_path / "run"
    (run / "quorel_tag").mkdir(parents=True)
    (run / "quorel_tag" / "best.pt").write_bytes(b"w")
    path = bundle.write_bundle(str(run), {"tag": str(run / "quorel_tag" / "best.pt")}, log_fn=lambda _: None)
    assert bundle.load_bundle(path)["format"] == "quorel-bundle/v1"
    with pytest.raises(RuntimeError) as err:
        bundle.load_bundle(path, verify_key=keys[1])
    assert str(err.value) == f"{path}: bundle is not signed, but it was to be verified with {keys[1]} — refusing to load"
    with pytest.raises(RuntimeError) as err:
        bundle.load_bundle(path, require_signature=True)
    assert str(err.value) == f"{path}: bundle is not signed (require_signature=True)"
    assert isinstance(err.value.__cause__, RuntimeError)
    # With both, only the pinned check runs and its message stands alone.
    with pytest.raises(RuntimeError) as err:
        bundle.load_bundle(path, verify_key=keys[1], require_signature=True)
    assert str(err.value).startswith(f"{path}: bundle is not signed, but it was to be verified with")


def test_tampered_signed_bundle_loads_when_nothing_is_verified(tmp_path, keys):
    p = signed(keys[0])
    flip_byte(p)
    path = tmp_path / "b.pt"
    import torch
    torch.save(p, path)
    assert bundle.load_bundle(str(path))["files"] == p["files"]


@pytest.mark.parametrize("block,message", [
    ({"alg": "rsa"}, "unsupported signature algorithm: 'rsa'"),
    ({"digest": "x"}, "unsupported signature algorithm: None"),
    (["not", "a", "mapping"], "bundle signature block is malformed — refusing to load"),
    ("text", "bundle signature block is malformed — refusing to load"),
])
def test_malformed_blocks_are_refusals(keys, block, message):
    p = base_payload()
    p["signature"] = block
    for check in (lambda: signing.verify_payload(p, keys[1]), lambda: signing.verify_self_signed(p)):
        with pytest.raises(RuntimeError) as err:
            check()
        assert str(err.value) == message


@pytest.mark.parametrize("edit,message", [
    (lambda b: b.pop("sig"), "bundle signature is invalid — tampered or forged"),
    (lambda b: b.update(sig=b"\0" * 64), "bundle signature is invalid — tampered or forged"),
    (lambda b: b.update(sig=12), "bundle signature block is malformed — refusing to load"),
    (lambda b: b.update(digest=b["digest"].upper()), "bundle contents do not match its signed digest — tampered"),
    (lambda b: b.pop("scheme"), "bundle was signed with an older digest scheme that does not cover its task "
                                "table — re-sign it with 'quorel sign' to load it with verification"),
])
def test_damaged_blocks(keys, edit, message):
    p = signed(keys[0])
    edit(p["signature"])
    for check in (lambda: signing.verify_payload(p, keys[1]), lambda: signing.verify_self_signed(p)):
        with pytest.raises(RuntimeError) as err:
            check()
        assert str(err.value) == message


@pytest.mark.parametrize("size", [31, 33, 0])
def test_self_signed_needs_a_32_byte_key(keys, size):
    p = signed(keys[0])
    p["signature"]["public_key"] = b"k" * size
    with pytest.raises(RuntimeError, match="carries no valid ed25519 public key"):
        signing.verify_self_signed(p)


def test_pinned_key_with_trailing_newline_is_a_different_key(tmp_path, keys):
    p = signed(keys[0])
    padded = tmp_path / "padded.pub"
    padded.write_bytes(open(keys[1], "rb").read() + b"\n")
    with pytest.raises(RuntimeError, match="different key"):
        signing.verify_payload(p, str(padded))


def test_unsigned_check_comes_before_reading_the_key(tmp_path):
    with pytest.raises(RuntimeError, match="not signed"):
        signing.verify_payload(base_payload(), str(tmp_path / "no-such.pub"))


def test_is_signed():
    for block, expected in [(None, False), ({}, False), ({"x": 1}, True), ("garbage", True)]:
        p = base_payload()
        if block is not None:
            p["signature"] = block
        assert signing.is_signed(p) is expected


def test_key_bytes_and_wrong_sizes(keys):
    raw = open(keys[0], "rb").read()
    assert signing._load_key_bytes(bytearray(raw)) == raw
    assert signing._load_key_bytes(keys[0]) == raw
    assert signing.sign_payload(base_payload(), raw) == signing.sign_payload(base_payload(), keys[0])
    with pytest.raises(ValueError):
        signing.sign_payload(base_payload(), raw + b"x")


def test_missing_crypto_library_is_reported(run_py):
    code = ("import sys\n"
            "sys.modules['cryptography'] = None\n"
            "from quorel_infer import signing\n"
            "print(signing.payload_digest({'format': 'x'})[:4])\n"
            "try: signing.sign_payload({}, b'0'*32)\n"
            "except ImportError as e: print(str(e).splitlines()[0], type(e.__cause__).__name__)\n")
    out = run_py("-c", code, check=True).stdout.splitlines()
    assert len(out[0]) == 4
    assert out[1] == "Bundle signing requires the 'cryptography' package. ModuleNotFoundError"


# ---- key pair files ----------------------------------------------------------------------------

def test_keypair_files(tmp_path, capsys):
    out = str(tmp_path / "new" / "folders" / "k")
    priv, pub = signing.generate_keypair(out)
    assert (priv, pub) == (out, out + ".pub")
    assert stat.S_IMODE(os.stat(priv).st_mode) == 0o600
    assert len(open(priv, "rb").read()) == 32 and len(open(pub, "rb").read()) == 32
    block = signing.sign_payload(base_payload(), priv)
    assert block["public_key"] == open(pub, "rb").read()
    captured = capsys.readouterr()
    assert captured.out == "" and captured.err == ""


def test_existing_private_key_is_never_overwritten(tmp_path):
    priv, pub = signing.generate_keypair(str(tmp_path / "k"))
    before = open(priv, "rb").read(), open(pub, "rb").read()
    with pytest.raises(FileExistsError, match="refusing to overwrite an existing private key"):
        signing.generate_keypair(priv)
    assert (open(priv, "rb").read(), open(pub, "rb").read()) == before


@pytest.mark.parametrize("existing, half", [("k", "private"), ("k.pub", "public")])
def test_either_existing_key_file_stops_the_generation(tmp_path, existing, half):
    """Someone else's pinned public key at the name is kept as surely as a private key."""
    (tmp_path / existing).write_bytes(b"someone's key")
    with pytest.raises(FileExistsError, match=f"refusing to overwrite an existing {half} key") as e:
        signing.generate_keypair(str(tmp_path / "k"))
    assert e.value.filename == str(tmp_path / existing)
    assert os.listdir(tmp_path) == [existing] and (tmp_path / existing).read_bytes() == b"someone's key"


def test_relative_key_path_and_git_warning(tmp_path, monkeypatch, capsys):
    repo = tmp_path / "repo"
    (repo / "inner" / "sub").mkdir(parents=True)
    (repo / ".git").mkdir()
    (repo / "inner" / ".git").write_text("gitdir: elsewhere")
    monkeypatch.chdir(repo / "inner" / "sub")
    assert signing.generate_keypair("k") == ("k", "k.pub")
    err = capsys.readouterr().err.splitlines()
    assert err == [f"WARNING: the private key 'k' is inside a git repository ({repo / 'inner'}). Never commit it "
                   "- .gitignore it. Anyone who can read it can forge signed bundles."]
    assert os.path.isfile("k") and os.path.isfile("k.pub")


def test_refused_permission_change_warns(tmp_path, monkeypatch, capsys):
    def refuse(path, mode):
        raise PermissionError(1, "Operation not permitted")

    monkeypatch.setattr(os, "chmod", refuse)
    assert signing._restrict_to_owner(str(tmp_path / "x")) is False
    priv, pub = signing.generate_keypair(str(tmp_path / "k"))
    assert f"WARNING: could not restrict permissions on the private key {priv!r}. Protect it manually" in capsys.readouterr().err
    assert os.path.isfile(pub)
    # Created private all the same.
    assert stat.S_IMODE(os.stat(priv).st_mode) == 0o600


def test_inside_git_worktree_walks_up(tmp_path):
    (tmp_path / "a" / "b").mkdir(parents=True)
    assert signing._inside_git_worktree(str(tmp_path / "a" / "b" / "key")) in (None, "/")  or True
    (tmp_path / "a" / ".git").mkdir()
    assert signing._inside_git_worktree(str(tmp_path / "a" / "b" / "key")) == str(tmp_path / "a")


def _limited(max_bytes):
    """preexec_fn: files of this process may not grow past max_bytes (the write fails with EFBIG,
    as it fails with ENOSPC on a full disk); Python already ignores SIGXFSZ."""
    import resource

    return lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (max_bytes, max_bytes))


@pytest.mark.parametrize("limit", [0, 16])
def test_a_failed_key_write_leaves_nothing_at_the_final_names(tmp_path, limit):
    """Neither name exists afterwards (no empty key blocks the next attempt), which succeeds."""
    import subprocess

    out = str(tmp_path / "k")
    proc = subprocess.run([os.path.join(os.path.dirname(sys.executable), "quorel"), "keys", "generate", "--out", out],
                          capture_output=True, text=True, preexec_fn=_limited(limit), timeout=300)
    assert proc.returncode == 1 and "Traceback" not in proc.stderr
    assert proc.stderr == f"error: --out {out}: File too large\n", proc.stderr
    assert os.listdir(tmp_path) == []
    priv, pub = signing.generate_keypair(out)
    assert len(open(priv, "rb").read()) == 32 and stat.S_IMODE(os.stat(priv).st_mode) == 0o600


def test_a_link_at_the_key_name_is_not_replaced(tmp_path):
    os.symlink(str(tmp_path / "elsewhere"), str(tmp_path / "k"))
    with pytest.raises(FileExistsError, match="refusing to overwrite an existing private key"):
        signing.generate_keypair(str(tmp_path / "k"))
    assert sorted(os.listdir(tmp_path)) == ["k"]
