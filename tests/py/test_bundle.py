import io
import os
import stat
import zipfile

import pytest
import torch

from quorel_infer import bundle, signing


def make_run(root, heads=("bbox", "keypoint", "tag")):
    """A run folder laid out as training leaves it, with small fake checkpoints."""
    layout = {
        "bbox": ("quorel_bb/train/weights/best.pt", None),
        "polygon": ("quorel_polygon/best_polygon_seg.pt", "polygon_classes.json"),
        "keypoint": ("quorel_keypoint/best_seg.pt", "kp_classes.json"),
        "polyline": ("quorel_polyline/best_seg.pt", "polyline_classes.json"),
        "tag": ("quorel_tag/best.pt", "tag_names.json"),
    }
    results = {}
    for head in heads:
        ckpt, sidecar = layout[head]
        path = root / ckpt
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(f"{head}-weights".encode() * 100)
        if sidecar:
            (path.parent / sidecar).write_text(f'["{head}-class"]')
        results[head] = str(path)
    return results


@pytest.fixture
def run_dir(tmp_path):
    root = tmp_path / "run"
    root.mkdir()
    return root


@pytest.fixture
def keys(tmp_path):
    return signing.generate_keypair(str(tmp_path / "keys" / "signer"))


def test_written_payload_layout(run_dir):
    results = make_run(run_dir)
    results["missing"] = str(run_dir / "nope" / "best.pt")
    results["empty"] = ""
    lines = []
    path = bundle.write_bundle(str(run_dir), results, present_types=("tag", "bbox"), dataset_format=None,
                               log_fn=lines.append, train_meta={"quorel_version": "0.3.3"})
    assert path == os.path.join(str(run_dir), "quorel_model.pt")
    p = bundle.load_bundle(path)
    assert list(p) == ["format", "dataset_format", "present_types", "tasks", "files", "train_meta"]
    assert p["dataset_format"] is None and p["present_types"] == ["tag", "bbox"]
    assert list(p["tasks"]) == ["bbox", "keypoint", "tag"]
    assert p["tasks"]["bbox"] == {"weights": "quorel_bb/train/weights/best.pt", "kind": "yolo", "sidecars": []}
    assert p["tasks"]["tag"]["sidecars"] == ["quorel_tag/tag_names.json"]
    assert list(p["files"]) == ["quorel_bb/train/weights/best.pt", "quorel_keypoint/best_seg.pt",
                                "quorel_keypoint/kp_classes.json", "quorel_tag/best.pt", "quorel_tag/tag_names.json"]
    assert p["files"]["quorel_tag/best.pt"] == (run_dir / "quorel_tag/best.pt").read_bytes()
    assert lines[0].startswith("  [bundle] wrote 5 file(s) (0.0 MB) → ")
    assert lines[1:] == ["    • bbox       yolo  quorel_bb/train/weights/best.pt",
                         "    • keypoint   seg   quorel_keypoint/best_seg.pt",
                         "    • tag        tag   quorel_tag/best.pt"]


def test_nothing_to_bundle(run_dir):
    for results in (None, {}, {"tag": None, "bbox": str(run_dir / "missing.pt")}):
        lines = []
        assert bundle.write_bundle(str(run_dir), results, log_fn=lines.append, bundle_name="a:b") is None
        assert lines == ["  [bundle] nothing to bundle — no checkpoints found."]
    assert os.listdir(run_dir) == []


def test_shared_checkpoint_stored_once_and_size_line(run_dir):
    ckpt = run_dir / "quorel_tag" / "best.pt"
    ckpt.parent.mkdir()
    ckpt.write_bytes(b"\0" * 26_200_000)
    (run_dir / "quorel_tag" / "other.bin").write_bytes(b"\0" * 26_200_000)
    lines = []
    path = bundle.write_bundle(str(run_dir), {"tag": str(ckpt), "again": str(ckpt),
                                              "x": str(run_dir / "quorel_tag" / "other.bin")},
                               log_fn=lines.append)
    p = bundle.load_bundle(path)
    assert len(p["files"]) == 2 and len(p["tasks"]) == 3
    assert "wrote 2 file(s) (52.4 MB)" in lines[0]
    assert lines[3] == "    • x          unknown quorel_tag/other.bin"


def test_outside_files_refused(tmp_path, run_dir):
    outside = tmp_path / "elsewhere.pt"
    outside.write_bytes(b"x")
    with pytest.raises(RuntimeError, match=r"cannot bundle .*elsewhere\.pt: it is not inside .*run \(bundle keys"):
        bundle.write_bundle(str(run_dir), {"tag": str(outside)})
    # A link inside the run folder that leads outside is refused the same way.
    (run_dir / "quorel_tag").mkdir()
    os.symlink(outside, run_dir / "quorel_tag" / "best.pt")
    with pytest.raises(RuntimeError, match="is not inside"):
        bundle.write_bundle(str(run_dir), {"tag": str(run_dir / "quorel_tag" / "best.pt")})
    assert sorted(os.listdir(run_dir)) == ["quorel_tag"]


def test_run_folder_through_link_gives_clean_keys(tmp_path):
    real = tmp_path / "real"
    results = make_run(real, heads=("tag",))
    os.symlink(real, tmp_path / "alias")
    path = bundle.write_bundle(str(tmp_path / "alias"), results, log_fn=lambda _: None)
    assert list(bundle.load_bundle(path)["files"]) == ["quorel_tag/best.pt", "quorel_tag/tag_names.json"]


@pytest.mark.parametrize("name,expected", [
    (None, "quorel_model.pt"), ("", "quorel_model.pt"), ("models/final", "final.pt"),
    ("models\\final", "final.pt"), ("final.PT", "final.PT"), ("v3.pth", "v3.pth.pt"),
    ("  my model  ", "my model.pt"), ("../../x.pt", "x.pt"),
])
def test_bundle_name_lands_in_run_folder(run_dir, name, expected):
    results = make_run(run_dir, heads=("tag",))
    path = bundle.write_bundle(str(run_dir), results, bundle_name=name, log_fn=lambda _: None)
    assert path == os.path.join(str(run_dir), expected) and os.path.isfile(path)


@pytest.mark.parametrize("name", ["a:b.pt", ".", "..", "/", "   "])
def test_bad_bundle_names(name):
    with pytest.raises(ValueError) as err:
        bundle._clean_bundle_name(name)
    assert str(err.value) == f"invalid model name {name!r}: give a plain filename like quorel_brelvin_v3.pt"


def test_failing_save_keeps_old_bundle_and_leaves_no_temporary(run_dir, monkeypatch):
    results = make_run(run_dir, heads=("tag",))
    path = bundle.write_bundle(str(run_dir), results, log_fn=lambda _: None)
    before = open(path, "rb").read()
    (run_dir / "quorel_tag" / "best.pt").write_bytes(b"new weights")

    def broken_save(obj, f):
        f.write(b"half a bundle")
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(torch, "save", broken_save)
    with pytest.raises(OSError, match="No space left"):
        bundle.write_bundle(str(run_dir), results, log_fn=lambda _: None)
    assert open(path, "rb").read() == before
    assert sorted(os.listdir(run_dir)) == ["quorel_model.pt", "quorel_tag"]


def test_read_only_run_folder_fails_cleanly(run_dir):
    if os.geteuid() == 0:
        pytest.skip("root ignores folder permissions")
    results = make_run(run_dir, heads=("tag",))
    run_dir.chmod(0o555)
    try:
        with pytest.raises(PermissionError):
            bundle.write_bundle(str(run_dir), results, log_fn=lambda _: None)
        assert sorted(os.listdir(run_dir)) == ["quorel_tag"]
    finally:
        run_dir.chmod(0o755)


def test_written_bundle_is_not_private(run_dir):
    path = bundle.write_bundle(str(run_dir), make_run(run_dir, heads=("tag",)), log_fn=lambda _: None)
    umask = os.umask(0)
    os.umask(umask)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o666 & ~umask


# ---- loading ---------------------------------------------------------------------------------

@pytest.fixture
def bundle_file(run_dir):
    return bundle.write_bundle(str(run_dir), make_run(run_dir, heads=("tag",)), log_fn=lambda _: None)


@pytest.mark.parametrize("version,allowed", [
    ("2.6.0+cu124", True), ("2.10.0", True), ("2.14.1", True),
    ("2.5.1", False), ("2.6", False), ("v2.6.0", False), ("", False),
])
def test_version_gate(monkeypatch, bundle_file, version, allowed):
    monkeypatch.delenv("QUOREL_ALLOW_UNSAFE_TORCH", raising=False)
    monkeypatch.setattr(torch, "__version__", version)
    if allowed:
        assert bundle.load_bundle(bundle_file)["format"] == "quorel-bundle/v1"
    else:
        with pytest.raises(RuntimeError) as err:
            bundle.load_bundle(bundle_file)
        assert str(err.value).startswith(f"quorel refuses to load a model bundle on torch {version}: ")


@pytest.mark.parametrize("flag,allowed", [("0", True), ("1", True), ("", False)])
def test_version_gate_switch(monkeypatch, bundle_file, flag, allowed):
    monkeypatch.setattr(torch, "__version__", "2.5.1")
    monkeypatch.setenv("QUOREL_ALLOW_UNSAFE_TORCH", flag)
    if allowed:
        bundle.load_bundle(bundle_file)
    else:
        with pytest.raises(RuntimeError, match="refuses to load"):
            bundle.load_bundle(bundle_file)


def test_gate_runs_before_the_file_is_opened(monkeypatch, tmp_path):
    monkeypatch.delenv("QUOREL_ALLOW_UNSAFE_TORCH", raising=False)
    monkeypatch.setattr(torch, "__version__", "2.5.1")
    with pytest.raises(RuntimeError, match="refuses to load"):
        bundle.load_bundle(str(tmp_path / "missing.pt"))


@pytest.mark.parametrize("content", [["a list"], {"files": {}}, {"format": "quorel-bundle/v2"}, {"format": None}])
def test_format_check(tmp_path, content):
    path = tmp_path / "x.pt"
    torch.save(content, path)
    with pytest.raises(RuntimeError) as err:
        bundle.load_bundle(str(path))
    assert str(err.value) == f"{path} is not a Quorel bundle (expected format 'quorel-bundle/v1')."


def test_code_in_a_bundle_is_never_run(tmp_path):
    class Evil:
        def __reduce__(self):
            return (os.system, ("touch " + str(tmp_path / "pwned"),))

    path = tmp_path / "evil.pt"
    torch.save({"format": "quorel-bundle/v1", "files": {}, "x": Evil()}, path)
    with pytest.raises(Exception):
        bundle.load_bundle(str(path))
    assert not (tmp_path / "pwned").exists()


def test_signing_module_loaded_only_past_the_format_check(run_py, tmp_path):
    code = (
        "import sys, torch\n"
        "from quorel_infer import bundle\n"
        "import os\n"
        "os.makedirs('r/quorel_tag')\n"
        "open('r/quorel_tag/best.pt','wb').write(b'x')\n"
        "p = bundle.write_bundle('r', {'tag': 'r/quorel_tag/best.pt'}, log_fn=lambda _: None)\n"
        "print('after write', 'quorel_infer.signing' in sys.modules)\n"
        "torch.save([1], 'bad.pt')\n"
        "try: bundle.load_bundle('bad.pt')\n"
        "except RuntimeError: pass\n"
        "print('after refused load', 'quorel_infer.signing' in sys.modules)\n"
        "bundle.load_bundle(p)\n"
        "print('after load', 'quorel_infer.signing' in sys.modules)\n"
    )
    out = run_py("-c", code, check=True).stdout.splitlines()
    assert out == ["after write False", "after refused load False", "after load True"]


# ---- unpacking -------------------------------------------------------------------------------

UNSAFE_KEYS = ["../x", "a/../../x", "/etc/passwd", "\\\\server\\share\\x", "a\\b", "C:/x", "x:y", "", ".",
               "./.", "//"]


@pytest.mark.parametrize("key", UNSAFE_KEYS)
def test_unsafe_keys_refused_and_nothing_written(tmp_path, key):
    target = tmp_path / "target"
    payload = {"files": {"quorel_tag/best.pt": b"ok", key: b"evil"}}
    with pytest.raises(RuntimeError) as err:
        bundle.unpack_payload(payload, str(target))
    assert str(err.value) == f"unsafe path in bundle: {key!r}"
    # Every key is judged before the first write: the good key was not written either.
    assert not target.exists()
    assert sorted(os.listdir(tmp_path)) == []


def test_link_out_of_target_refused(tmp_path):
    target, outside = tmp_path / "target", tmp_path / "outside"
    target.mkdir()
    outside.mkdir()
    os.symlink(outside, target / "quorel_tag")
    with pytest.raises(RuntimeError) as err:
        bundle.unpack_payload({"files": {"a.json": b"1", "quorel_tag/best.pt": b"x"}}, str(target))
    assert str(err.value) == "bundle path escapes target dir: 'quorel_tag/best.pt'"
    assert os.listdir(outside) == [] and sorted(os.listdir(target)) == ["quorel_tag"]


def test_linked_file_inside_target_pointing_out_is_not_followed(tmp_path):
    target, outside = tmp_path / "target", tmp_path / "outside.pt"
    target.mkdir()
    outside.write_bytes(b"precious")
    os.symlink(outside, target / "best.pt")
    with pytest.raises(RuntimeError, match="escapes target dir"):
        bundle.unpack_payload({"files": {"best.pt": b"overwritten"}}, str(target))
    assert outside.read_bytes() == b"precious"


def test_unpack_layout_and_overwrite(tmp_path):
    target = tmp_path / "t"
    (target / "quorel_tag").mkdir(parents=True)
    (target / "quorel_tag" / "best.pt").write_bytes(b"old")
    (target / "keep.txt").write_text("mine")
    rel = os.path.relpath(target)
    out = bundle.unpack_payload({"files": {"./quorel_tag//best.pt/": b"new", "a/b/c.json": b"[]"}}, rel)
    assert out == rel
    assert (target / "quorel_tag" / "best.pt").read_bytes() == b"new"
    assert (target / "a/b/c.json").read_bytes() == b"[]" and (target / "keep.txt").read_text() == "mine"


def test_target_itself_a_link(tmp_path):
    (tmp_path / "real").mkdir()
    os.symlink(tmp_path / "real", tmp_path / "link")
    bundle.unpack_payload({"files": {"x/y.pt": b"1"}}, str(tmp_path / "link"))
    assert (tmp_path / "real" / "x" / "y.pt").read_bytes() == b"1"


def test_empty_files_creates_target_only(tmp_path):
    assert bundle.unpack_payload({"files": {}}, str(tmp_path / "t")) == str(tmp_path / "t")
    assert os.listdir(tmp_path / "t") == []


@pytest.mark.parametrize("files,error", [({1: b"x"}, TypeError), ({"a": "text"}, TypeError)])
def test_malformed_files_entry_writes_nothing(tmp_path, files, error):
    with pytest.raises(error):
        bundle.unpack_payload({"files": {"ok.pt": b"1", **files}}, str(tmp_path / "t"))
    assert not (tmp_path / "t").exists()


def test_failed_verification_creates_nothing(tmp_path, bundle_file, keys):
    target = tmp_path / "never"
    with pytest.raises(RuntimeError, match="not signed"):
        bundle.unpack_bundle(bundle_file, str(target), verify_key=keys[1])
    with pytest.raises(RuntimeError, match="not signed"):
        bundle.unpack_bundle(bundle_file, str(target), require_signature=True)
    assert not target.exists()


# ---- command line ----------------------------------------------------------------------------

def test_cli_lists(run_py, run_dir):
    results = make_run(run_dir, heads=("bbox", "keypoint", "tag"))
    path = bundle.write_bundle(str(run_dir), results, present_types=["bbox", "tag"], dataset_format="cvat",
                               log_fn=lambda _: None)
    out = run_py("-m", "quorel_infer.bundle", path, check=True).stdout.splitlines()
    assert out == [
        "format         : quorel-bundle/v1",
        "dataset_format : cvat",
        "present_types  : ['bbox', 'tag']",
        "tasks:",
        "  bbox       yolo  quorel_bb/train/weights/best.pt",
        "  keypoint   seg   quorel_keypoint/best_seg.pt  (+ quorel_keypoint/kp_classes.json)",
        "  tag        tag   quorel_tag/best.pt  (+ quorel_tag/tag_names.json)",
        "files          : 5 (0.0 MB)",
    ]
    assert sorted(os.listdir(run_dir)) == ["quorel_bb", "quorel_keypoint", "quorel_model.pt", "quorel_tag"]


@pytest.mark.parametrize("args,expect_list,into", [
    (["--unpack"], False, None),
    (["--unpack", "--into", "out"], False, "out"),
    (["--unpack", "--into", ""], False, None),
    (["--list", "--unpack"], True, None),
])
def test_cli_unpack(tmp_path, monkeypatch, capsys, args, expect_list, into):
    run = tmp_path / "run1"
    run.mkdir()
    bundle.write_bundle(str(run), make_run(run, heads=("tag",)), log_fn=lambda _: None)
    monkeypatch.chdir(tmp_path)
    assert bundle._cli(["run1/quorel_model.pt", *args]) is None
    out = capsys.readouterr().out.splitlines()
    assert (out[0] == "format         : quorel-bundle/v1") == expect_list
    folder = into if into is not None else str(run / "unpacked")
    assert out[-1] == f"unpacked → {folder}"
    assert (tmp_path / folder / "quorel_tag" / "best.pt").exists()


@pytest.mark.parametrize("args, said", [
    ([], "usage:"),
    # A folder to unpack into without --unpack would only list, leaving the folder unmade.
    (["b.pt", "--into", "out"], "error: --into out needs --unpack"),
    (["b.pt", "--list", "--into", "out"], "error: --into out needs --unpack"),
])
def test_cli_usage_errors(tmp_path, monkeypatch, capsys, args, said):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit) as exit_:
        bundle._cli(args)
    assert exit_.value.code == 2 and said in capsys.readouterr().err
    assert list(tmp_path.iterdir()) == []


def test_cli_refused_torch_prints_nothing(run_py, bundle_file):
    code = ("import torch; torch.__version__ = '2.5.1'\n"
            "import sys; from quorel_infer import bundle; bundle._cli([sys.argv[1]])")
    proc = run_py("-c", code, bundle_file, env={"QUOREL_ALLOW_UNSAFE_TORCH": ""})
    assert proc.returncode != 0 and proc.stdout == "" and "refuses to load a model bundle on torch 2.5.1" in proc.stderr


# ---- files that are no bundle, or a damaged one ----------------------------------------------

def _damaged_files(root, good):
    """name -> (bytes of the file, phrase the refusal must hold)."""
    data = open(good, "rb").read()
    flipped = bytearray(data)
    for k in range(40, len(flipped), 97):
        flipped[k] ^= 0xFF

    # One bit inside a stored file: the archive still reads, only the member's CRC-32 tells.
    import struct
    import zipfile
    member = max(zipfile.ZipFile(good).infolist(), key=lambda i: i.file_size)
    name_len, extra_len = struct.unpack("<HH", data[member.header_offset + 26:member.header_offset + 30])
    one_bit = bytearray(data)
    one_bit[member.header_offset + 30 + name_len + extra_len + member.file_size // 2] ^= 0x04

    def saved(payload):
        path = root / "tmp.pt"
        torch.save(payload, str(path))
        return path.read_bytes()

    def rezipped(rename=None, extra=()):
        """The bundle's members written again, some renamed, some added, every zip record sound."""
        out = io.BytesIO()
        with zipfile.ZipFile(good) as src, zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as dst:
            for name in src.namelist():
                dst.writestr((rename or {}).get(name, name), src.read(name))
            for name, content in extra:
                dst.writestr(name, content)
        return out.getvalue()

    folder = zipfile.ZipFile(good).namelist()[0].split("/")[0]
    random_zip = io.BytesIO()
    with zipfile.ZipFile(random_zip, "w") as z:
        z.writestr("notes.txt", "not a model")
    legacy = root / "legacy.pt"
    torch.save({"format": bundle.BUNDLE_FORMAT, "files": {}}, str(legacy), _use_new_zipfile_serialization=False)

    shared = torch.zeros(100_000, dtype=torch.uint8)
    fmt = bundle.BUNDLE_FORMAT
    return {
        "random_zip": (random_zip.getvalue(), "is not a Quorel bundle: it is a zip archive but no torch archive"),
        "older_torch_file": (legacy.read_bytes(), "is not a Quorel bundle: it is an older torch file"),
        "renamed_pickle": (rezipped({f"{folder}/data.pkl": f"{folder}/data.pkx"}),
                           "is a damaged bundle: its payload member <folder>/data.pkl is missing"),
        "renamed_storage": (rezipped({f"{folder}/data/0": f"{folder}/data/zero"}),
                            f"is a damaged bundle: its stored data member '{folder}/data/0' is missing"),
        "renamed_version": (rezipped({f"{folder}/version": f"{folder}/versions"}),
                            f"is a damaged bundle: its version record '{folder}/version' is missing"),
        "two_pickles": (rezipped(extra=[(f"{folder}/inner/data.pkl", b"")]), "it holds 2 payload members"),
        "stray_member": (rezipped(extra=[("elsewhere/x", b"")]),
                         f"member 'elsewhere/x' lies outside the archive's folder '{folder}/'"),
        "many_files": (saved({"format": fmt, "files": {str(k): b"" for k in range(10_001)}}),
                       "it states 10001 files, more than the 10000 a bundle may hold"),
        "many_tasks": (saved({"format": fmt, "files": {}, "tasks": {str(k): {} for k in range(1001)}}),
                       "it states 1001 tasks, more than the 1000"),
        "long_key": (saved({"format": fmt, "files": {"a" * 5000: b"x"}}), "a file key is longer than 4096 characters"),
        "storage_size": (_with_storage_size(good, 10 ** 12), "bytes, not the 1000000000000 its tensor states"),
        # Two views of one stored tensor would make two copies of its bytes: each view of it asks
        # for the archive's bytes again.
        "views_of_one_storage": (saved({"format": fmt, "files": {"a": shared, "b": shared[:]}}),
                                 "its stored files take more bytes than the archive holds"),
        "empty": (b"", "is not a Quorel bundle: it is an empty file"),
        "text": (b"hello, I am text\n", "is not a Quorel bundle: it is not a torch archive"),
        "truncated": (data[: len(data) // 2], "is a damaged bundle: the archive is truncated"),
        "flipped": (bytes(flipped), "is a damaged bundle"),
        "one_bit": (bytes(one_bit), f"is a damaged bundle: member {member.filename!r} does not match its CRC-32"),
        "bad_pickle": (_with_bad_pickle(good), "is a damaged bundle: corrupt data in member "),
        "no_files": (saved({"format": fmt}), "it has no 'files'"),
        "files_list": (saved({"format": fmt, "files": [b"x"]}), "'files' is not a mapping but list"),
        "int_key": (saved({"format": fmt, "files": {1: b"x"}}), "a file key is not text but int"),
        "dotdot_key": (saved({"format": fmt, "files": {"../x": b"x"}}), "unsafe path in bundle: '../x'"),
        "text_content": (saved({"format": fmt, "files": {"a": "x"}}), "file 'a' holds str, not bytes"),
        "no_kind": (saved({"format": fmt, "files": {"a/best.pt": b"x"}, "tasks": {"tag": {"weights": "a/best.pt"}}}),
                    "task 'tag' has no text 'kind'"),
        "tasks_list": (saved({"format": fmt, "files": {}, "tasks": ["tag"]}), "'tasks' is not a mapping but list"),
        "signature_text": (saved({"format": fmt, "files": {}, "signature": "x"}), "'signature' is not a mapping"),
    }


def _with_storage_size(path, numel):
    """The bundle with the first stored file's stated size changed in the pickle, every zip
    record intact."""
    import pickletools

    out = io.BytesIO()
    with zipfile.ZipFile(path) as src, zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as dst:
        for name in src.namelist():
            data = src.read(name)
            if name.endswith("/data.pkl"):
                # The storage id is a tuple ending in its element count: that count becomes a
                # LONG1 of eight bytes.
                ops = list(pickletools.genops(data))
                pid = next(i for i, (op, _, _) in enumerate(ops) if op.name == "BINPERSID")
                tup = max(i for i in range(pid) if ops[i][0].name == "TUPLE")
                start, end = ops[tup - 1][2], ops[tup][2]
                data = data[:start] + b"\x8a\x08" + numel.to_bytes(8, "little") + data[end:]
            dst.writestr(name, data)
    return out.getvalue()


def _with_bad_pickle(path):
    """The bundle rewritten with bytes of its pickled payload overwritten, every zip record intact."""
    out = io.BytesIO()
    with zipfile.ZipFile(path) as src, zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as dst:
        for name in src.namelist():
            data = src.read(name)
            dst.writestr(name, data[:5] + b"\xff\xfe\xfd" + data[8:] if name.endswith("/data.pkl") else data)
    return out.getvalue()


def test_unreadable_bundles_are_refused_by_path_and_reason(run_dir, tmp_path, keys, capsys):
    """Every reader (load, unpack, the listing, pinned verification, signing) refuses with one
    RuntimeError that names the file and says what is wrong with it, and writes nothing."""
    from quorel_engine import cli

    good = bundle.write_bundle(str(run_dir), make_run(run_dir, heads=("tag",)), log_fn=lambda s: None)
    cases = _damaged_files(tmp_path, good)
    for name, (content, phrase) in cases.items():
        path = str(tmp_path / f"{name}.pt")
        open(path, "wb").write(content)
        before = content
        calls = [
            lambda: bundle.load_bundle(path),
            lambda: bundle.load_bundle(path, verify_key=keys[1]),
            lambda: bundle.load_bundle(path, require_signature=True),
            lambda: bundle.unpack_bundle(path, str(tmp_path / "out")),
            lambda: bundle._cli([path, "--list"]),
            lambda: cli.main(["verify", path, "--key", keys[1]]),
            lambda: cli.main(["sign", path, "--key", keys[0], "--out", str(tmp_path / "signed.pt")]),
        ]
        for call in calls:
            with pytest.raises(RuntimeError) as e:
                call()
            assert str(e.value).startswith(path + " is "), (name, str(e.value))
            assert phrase in str(e.value), (name, str(e.value))
            assert "enforce fail" not in str(e.value) and "\n" not in str(e.value), (name, str(e.value))
        assert open(path, "rb").read() == before
        assert not (tmp_path / "out").exists() and not (tmp_path / "signed.pt").exists()
    assert capsys.readouterr().out == ""


def test_a_device_is_no_bundle(tmp_path):
    # /dev/zero would read forever.
    with pytest.raises(RuntimeError, match="^/dev/zero is not a Quorel bundle: not a regular file"):
        bundle.load_bundle("/dev/zero")
    with pytest.raises(FileNotFoundError):
        bundle.load_bundle(str(tmp_path / "missing.pt"))
    with pytest.raises(IsADirectoryError):
        bundle.load_bundle(str(tmp_path))


def test_refusals_leave_no_file_open(tmp_path):
    (tmp_path / "empty.pt").write_bytes(b"")
    (tmp_path / "text.pt").write_bytes(b"no zip at all")
    open_before = len(os.listdir("/proc/self/fd"))
    for _ in range(20):
        for path, error in (("/dev/zero", RuntimeError), (str(tmp_path), IsADirectoryError),
                            (str(tmp_path / "empty.pt"), RuntimeError), (str(tmp_path / "text.pt"), RuntimeError)):
            with pytest.raises(error):
                bundle.load_bundle(path)
    assert len(os.listdir("/proc/self/fd")) == open_before


def test_file_objects_are_checked_like_paths(run_dir, tmp_path, keys):
    good = bundle.write_bundle(str(run_dir), make_run(run_dir, heads=("keypoint", "tag")), sign_key=keys[0],
                               log_fn=lambda _: None)
    with open(good, "rb") as f:
        p = bundle.load_bundle(f, verify_key=keys[1])
    assert p["files"] == bundle.load_bundle(good)["files"]
    cases = _damaged_files(tmp_path, good)
    for name in ("one_bit", "renamed_storage", "random_zip", "empty"):
        content, phrase = cases[name]
        with pytest.raises(RuntimeError) as e:
            bundle.load_bundle(io.BytesIO(content))
        assert phrase in str(e.value), (name, str(e.value))
    with pytest.raises(TypeError, match="binary file object"):
        bundle.load_bundle(io.StringIO("text"))


LISTING_SNIPPET = (
    "import runpy, sys\n"
    "sys.argv = ['quorel-bundle', *sys.argv[1:]]\n"
    "try:\n"
    "    runpy.run_module('quorel_infer.bundle', run_name='__main__')\n"
    "except SystemExit as e:\n"
    "    if e.code:\n"
    "        print('exit', e.code)\n"
    "print('torch loaded:', 'torch' in sys.modules)\n"
)


@pytest.mark.parametrize("args", [[], ["--list"]])
def test_listing_needs_no_torch(run_py, run_dir, keys, args):
    results = make_run(run_dir, heads=("polygon", "tag"))
    path = bundle.write_bundle(str(run_dir), results, present_types=["polygon"], dataset_format="coco",
                               sign_key=keys[0], log_fn=lambda _: None)
    out = run_py("-c", LISTING_SNIPPET, path, *args, check=True).stdout.splitlines()
    assert out == [
        "format         : quorel-bundle/v1",
        "dataset_format : coco",
        "present_types  : ['polygon']",
        "tasks:",
        "  polygon    seg   quorel_polygon/best_polygon_seg.pt  (+ quorel_polygon/polygon_classes.json)",
        "  tag        tag   quorel_tag/best.pt  (+ quorel_tag/tag_names.json)",
        "files          : 4 (0.0 MB)",
        "torch loaded: False",
    ]


def test_listing_refuses_a_damaged_bundle_without_torch(run_py, bundle_file, tmp_path):
    cases = _damaged_files(tmp_path, bundle_file)
    for name in ("one_bit", "renamed_pickle", "storage_size"):
        content, phrase = cases[name]
        path = tmp_path / f"{name}.pt"
        path.write_bytes(content)
        proc = run_py("-c", LISTING_SNIPPET, str(path))
        assert proc.stdout.splitlines() == ["exit 1", "torch loaded: False"], (name, proc.stdout, proc.stderr)
        assert proc.stderr.startswith(f"error: {path} is ") and phrase in proc.stderr, (name, proc.stderr)


# ---- how the files are stored --------------------------------------------------------------

def test_files_stored_as_they_are(run_dir, keys):
    # Random bytes and bytes above 0x7f (the worst case for text-encoded pickles), plus an empty
    # sidecar: the bundle stays within 1% of what it stores and loads back byte for byte.
    contents = {"quorel_polygon/best_polygon_seg.pt": os.urandom(600_000),
                "quorel_polygon/polygon_classes.json": b"",
                "quorel_tag/best.pt": bytes(range(128, 256)) * 3000,
                "quorel_tag/tag_names.json": '["ä", "ø"]'.encode()}
    for rel, data in contents.items():
        (run_dir / rel).parent.mkdir(parents=True, exist_ok=True)
        (run_dir / rel).write_bytes(data)
    results = {"polygon": str(run_dir / "quorel_polygon/best_polygon_seg.pt"), "tag": str(run_dir / "quorel_tag/best.pt")}
    path = bundle.write_bundle(str(run_dir), results, present_types=["polygon", "tag"], sign_key=keys[0],
                               log_fn=lambda _: None)
    assert os.path.getsize(path) <= 1.01 * sum(len(v) for v in contents.values())
    p = bundle.load_bundle(path, verify_key=keys[1])
    assert list(p["files"]) == list(contents)
    assert all(type(p["files"][k]) is bytes and p["files"][k] == v for k, v in contents.items())
    out = bundle.unpack_bundle(path, str(run_dir / "out"), verify_key=keys[1])
    assert (run_dir / "out" / "quorel_tag/best.pt").read_bytes() == contents["quorel_tag/best.pt"]
    assert out == str(run_dir / "out")


def test_bundles_with_bytes_in_the_pickle_still_load_and_verify(tmp_path, run_dir, keys, capsys):
    # Earlier bundles pickled each file as a bytes object. One is made here the way they were;
    # it loads and verifies, and a bundle of the same content written now has the same digest.
    results = make_run(run_dir, heads=("keypoint", "tag"))
    new_path = bundle.write_bundle(str(run_dir), results, present_types=["tag"], dataset_format="cvat",
                                   sign_key=keys[0], log_fn=lambda _: None)
    new = bundle.load_bundle(new_path, verify_key=keys[1])
    old = {"format": "quorel-bundle/v1", "dataset_format": "cvat", "present_types": ["tag"],
           "tasks": new["tasks"], "files": {k: bytes(v) for k, v in new["files"].items()}}
    old["signature"] = signing.sign_payload(old, keys[0])
    old_path = tmp_path / "old.pt"
    torch.save(old, old_path, pickle_protocol=2)
    loaded = bundle.load_bundle(str(old_path), verify_key=keys[1])
    assert loaded["files"] == old["files"]
    assert signing.payload_digest(loaded) == signing.payload_digest(new) == new["signature"]["digest"]
    assert old["signature"] == new["signature"]
    bundle.unpack_bundle(str(old_path), str(tmp_path / "out"), require_signature=True)
    assert (tmp_path / "out/quorel_tag/best.pt").read_bytes() == (run_dir / "quorel_tag/best.pt").read_bytes()
    # Its listing counts the same stored bytes as the new bundle's.
    old_lines, new_lines = [], []
    for p, lines in ((old_path, old_lines), (new_path, new_lines)):
        bundle._cli([str(p), "--list"])
        lines.extend(capsys.readouterr().out.splitlines())
    assert old_lines == new_lines and new_lines[-1] == "files          : 4 (0.0 MB)"


@pytest.mark.parametrize("entry,expected", [
    (torch.arange(10, dtype=torch.uint8)[::2], b"\x00\x02\x04\x06\x08"),  # a strided view: its elements
    (torch.zeros(0, dtype=torch.uint8), b""),
    # Only flat byte tensors are files; no other tensor is any value of a bundle.
    (torch.ones(4, dtype=torch.float32), "its 'files' holds a tensor, which a bundle holds only as a stored file"),
    (torch.zeros(2, 2, dtype=torch.uint8), "its 'files' holds a tensor, which a bundle holds only as a stored file"),
])
def test_tensor_entries_on_load(tmp_path, entry, expected):
    path = tmp_path / "b.pt"
    torch.save({"format": "quorel-bundle/v1", "files": {"a.bin": entry}}, path)
    if isinstance(expected, str):
        with pytest.raises(RuntimeError, match="is a damaged bundle: .*" + expected):
            bundle.load_bundle(str(path))
    else:
        p = bundle.load_bundle(str(path))
        assert type(p["files"]["a.bin"]) is bytes and p["files"]["a.bin"] == expected


# ---- two keys, one file --------------------------------------------------------------------------

def test_two_names_for_one_file_are_refused_everywhere(tmp_path, run_py, run_dir, keys):
    """A payload holding a file under its key and under "./" + its key: the listing would show two
    files, unpacking would write one over the other and loading would use the second."""
    results = make_run(run_dir, heads=("bbox", "tag"))
    payload = bundle.load_bundle(bundle.write_bundle(str(run_dir), results, log_fn=lambda _: None))
    key = "quorel_bb/train/weights/best.pt"
    payload["files"]["./" + key] = b"other weights"
    twice = tmp_path / "twice.pt"
    torch.save(payload, twice)
    says = f"its file keys {key!r} and {'./' + key!r} name the same file"

    with pytest.raises(RuntimeError) as e:
        bundle.load_bundle(str(twice))
    assert str(e.value) == f"{twice} is a damaged bundle: {says}"
    for args in ([str(twice), "--list"], [str(twice), "--unpack", "--into", str(tmp_path / "cli")]):
        proc = run_py("-m", "quorel_infer.bundle", *args)
        assert proc.returncode == 1 and proc.stderr.strip() == f"error: {twice} is a damaged bundle: {says}", proc.stderr
    with pytest.raises(RuntimeError, match="name the same file"):
        bundle.unpack_payload(payload, str(tmp_path / "out"))
    with pytest.raises(RuntimeError, match="refusing to sign a bundle payload: " + says.replace(".", r"\.")):
        signing.sign_payload(payload, keys[0])
    assert not (tmp_path / "out").exists() and not (tmp_path / "cli").exists()
