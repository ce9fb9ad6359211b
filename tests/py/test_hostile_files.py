"""Hostile checkpoints and bundles: shapes built to crash the reader, hang it or make it allocate far
more than the file holds. Each ends in one refusal in words that names the file, within seconds
and a loose memory bound, and the process survives; a real checkpoint still reads."""
import os
import struct
import subprocess
import sys
import textwrap
import zipfile
import zlib

import pytest

from fixtures import tiny_models as tm  # keeps Ultralytics offline, its settings in a temp folder

HERE = os.path.dirname(os.path.abspath(__file__))
VENV_BIN = os.path.dirname(sys.executable)


# ---- crafting ------------------------------------------------------------------------------------

def _text(s):
    b = s.encode() if isinstance(s, str) else s
    return b"X" + struct.pack("<I", len(b)) + b


def _put(k):
    return b"r" + struct.pack("<I", k)


def _get(k):
    return b"j" + struct.pack("<I", k)


FAR = 1 << 30  # memo keys far above the real pickle's own


def tuple_chain(n):
    """A list of n tuples, each holding the one before (t1 = (None,), t(k+1) = (t(k),)): a walk
    that skips what it has seen meets each at depth 2, yet the last nests n deep. 11 bytes a level."""
    out = [b"](N"]
    step = b"\x85%s%s"  # TUPLE1 wraps the top; the memo hands it back, so the list keeps each tuple
    out += [step % (_put(FAR + k), _get(FAR + k)) for k in range(n)]
    return b"".join(out) + b"e"


def _zip(members, aliases=()):
    """A stored zip of (name, bytes) members (a name may be bytes, a third item the CRC-32 the
    archive states); each alias is a further directory entry (name, index of the member whose
    bytes it names)."""
    body, cd, placed = [], [], []
    at = 0
    for member in members:
        name, data = member[:2]
        n = name.encode() if isinstance(name, str) else name
        crc = member[2] if len(member) > 2 else zlib.crc32(data)
        placed.append((at, crc, len(data)))
        head = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0, crc, len(data), len(data), len(n), 0) + n
        body += [head, data]
        cd.append((n, crc, len(data), at))
        at += len(head) + len(data)
    for name, m in aliases:
        off, crc, size = placed[m]
        cd.append((name.encode(), crc, size, off))
    central = b"".join(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 0, 0, 0, crc, size, size, len(n),
                                   0, 0, 0, 0, 0, off) + n for n, crc, size, off in cd)
    return b"".join(body) + central + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(cd), len(cd), len(central), at, 0)


def _members(path):
    z = zipfile.ZipFile(path)
    return [(i.filename, z.read(i.filename)) for i in z.infolist()]


def with_pickle(real, data_pkl):
    """The real checkpoint's archive with its data.pkl replaced."""
    return _zip([(n, data_pkl if n.endswith("/data.pkl") else d) for n, d in _members(real)])


def real_pickle(real):
    return next(d for n, d in _members(real) if n.endswith("/data.pkl"))


def set_on_root(real, key, value_ops):
    """The real pickle with root[key] = value added last (the top-level dict is what its STOP
    leaves on the stack: SETITEM before the STOP sets the key on it)."""
    pkl = real_pickle(real)
    assert pkl.endswith(b".")
    return pkl[:-1] + _text(key) + value_ops + b"s."


def shared_long_key(real, key_len, tensors):
    """The real pickle with one module whose parameters are `tensors` entries, all under
    one key of `key_len` bytes (the memo hands the same text back each time)."""
    pkl = real_pickle(real)
    return pkl[:-1] + _text("junk") + b"}" + _text("k" * key_len) + _put(FAR) + b"0(" + b"".join(
        _get(FAR) + b"N" for _ in range(tensors)) + b"u" + b"s."


def description_memo(pkl):
    """The memo key under which the real pickle keeps its model description (the dict stored
    under its first "yaml" key)."""
    import pickletools
    ops = list(pickletools.genops(pkl))
    for k, (op, arg, _pos) in enumerate(ops):
        if arg == "yaml" and ops[k + 2][0].name == "EMPTY_DICT":
            assert ops[k + 3][0].name in ("BINPUT", "LONG_BINPUT")
            return ops[k + 3][1]
    raise AssertionError("no description in the pickle")


def overlapping(real, copies, same_name=False):
    """The real checkpoint's archive with `copies` more directory entries naming its largest member
    (under names of their own, which its local header contradicts, or under its own name)."""
    members = _members(real)
    big = max(range(len(members)), key=lambda i: len(members[i][1]))
    prefix = members[0][0].split("/")[0]
    names = [members[big][0] if same_name else f"{prefix}/data/x{k}" for k in range(copies)]
    return _zip(members, [(name, big) for name in names])


def crafted(kind, real):
    """(file bytes, what the refusal says) of one hostile checkpoint."""
    if kind == "deep chain":  # 1,000,000 levels, 8 MB
        return with_pickle(real, set_on_root(real, "train_args", tuple_chain(1_000_000))), \
            "its training arguments nests deeper than 32 levels"
    if kind == "overlapping members":
        return overlapping(real, 60_000), "its archive is damaged: member "
    if kind == "many tiny values":  # 15 MB of None, just under the size limit
        return with_pickle(real, real_pickle(real)[:-1] + b"N" * (15 << 20) + b"."), "the pickle leaves 15728641 values"
    if kind == "oversized pickle":
        return with_pickle(real, real_pickle(real)[:-1] + b"N" * (40 << 20) + b"."), \
            "more than the 16777216 (16 MiB) a checkpoint's pickle may hold"
    if kind == "long key in the description":  # one 500 KB key, 2,000 entries
        pkl = real_pickle(real)
        entries = _text("k" * 512_000) + _put(FAR) + b"N" + (_get(FAR) + b"N") * 1999
        return with_pickle(real, pkl[:-1] + _get(description_memo(pkl)) + b"(" + entries + b"u0."), \
            "its model description has a key of 512000 bytes, more than 256"
    if kind == "unhashable key":
        return with_pickle(real, set_on_root(real, "train_args", b"}]K\x01s")), \
            "its training arguments has a key that is a list"
    if kind == "set holding a list":
        return with_pickle(real, set_on_root(real, "train_args", b"}" + _text("s") + b"\x8f(]\x90s")), \
            "its training arguments has a set member that is a list"
    if kind == "NUL in a global's name":
        return with_pickle(real, set_on_root(real, "junk", b"ctorch.nn.modules\0x\nConv2d\n")), \
            "it names a global with a malformed name 'torch.nn.modules\\x00x.Conv2d'"
    raise AssertionError(kind)


@pytest.fixture(scope="module")
def real_ckpt(tmp_path_factory):
    path = tmp_path_factory.mktemp("real") / "best.pt"
    tm._yolo_checkpoint(str(path), "yolov8n.yaml", tm.BBOX_NAMES, "detect")
    return str(path)


@pytest.fixture(scope="module")
def tag_run(tmp_path_factory):
    """A run folder with a real tag head, to which each case adds its box head."""
    run = tmp_path_factory.mktemp("run")
    return run, tm.build_run(run, ("tag",))


def bundle_with(tag_run, folder, data):
    """An unsigned bundle whose box head is `data` (beside the real tag head)."""
    import shutil
    run, results = tag_run
    own = folder / "run"
    shutil.copytree(run, own)
    bbox = own / tm.LAYOUT["bbox"]
    bbox.parent.mkdir(parents=True, exist_ok=True)
    bbox.write_bytes(data)
    heads = {k: str(own / os.path.relpath(v, run)) for k, v in results.items()}
    heads["bbox"] = str(bbox)
    return tm.bundle_run(own, heads), own


# One child for a table of cases: it loads each file in turn, printing the refusal and how far its
# peak memory has grown above what it held before the first case (a peak only grows, so each
# case's figure bounds its own). A crash ends the child and fails every case it had not printed.
CHILD = textwrap.dedent("""
    import json, sys
    sys.path.insert(0, {here!r})
    from fixtures import tiny_models
    from fixtures.memory import peak_bytes
    from quorel_infer.model import QuorelModel, _read_yolo_checkpoint
    from quorel_infer.bundle import load_bundle
    import torch, ultralytics.nn.tasks
    before = peak_bytes()
    calls = {{"QuorelModel": QuorelModel, "_read_yolo_checkpoint": _read_yolo_checkpoint, "load_bundle": load_bundle}}
    for call, path in json.loads(sys.argv[1]):
        try:
            eval(call, calls, {{"path": path}})
            message = "loaded"
        except Exception as e:
            message = type(e).__name__ + ": " + str(e).replace("\\n", " ")
        grew = peak_bytes() - before
        print(json.dumps([message, grew]), flush=True)
""")


def run_children(cases):
    """(message, bytes the peak grew) for each (call, path) case, all in one child process."""
    import json
    proc = subprocess.run([sys.executable, "-c", CHILD.format(here=HERE), json.dumps(cases)],
                          capture_output=True, text=True, timeout=300)
    results = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("[")]
    assert proc.returncode == 0 and len(results) == len(cases), \
        f"exit {proc.returncode} after {len(results)} of {len(cases)} cases\n{proc.stdout}\n{proc.stderr[-3000:]}"
    return [tuple(r) for r in results]


def run_child(call, path):
    return run_children([(call, path)])[0]


GB = 1 << 30
KINDS = ["deep chain", "overlapping members", "many tiny values", "oversized pickle", "long key in the description",
         "unhashable key", "set holding a list", "NUL in a global's name"]


@pytest.fixture(scope="module")
def read_refusals(tmp_path_factory, real_ckpt):
    """kind -> (path, what the refusal should say, (message, growth)) for every kind, read by one child."""
    folder = tmp_path_factory.mktemp("hostile")
    cases = {}
    for kind in KINDS:
        data, says = crafted(kind, real_ckpt)
        path = folder / (kind.replace(" ", "_").replace("'", "") + ".pt")
        path.write_bytes(data)
        cases[kind] = (str(path), says)
    results = run_children([("_read_yolo_checkpoint(path)", path) for path, _ in cases.values()])
    return {kind: (*cases[kind], got) for kind, got in zip(cases, results)}


@pytest.mark.parametrize("kind", KINDS)
def test_hostile_checkpoints_are_refused_in_words(kind, read_refusals):
    path, says, (message, grew) = read_refusals[kind]
    assert message.startswith(f"RuntimeError: refusing to load YOLO checkpoint {path!r}: "), message
    assert says in message, message
    assert grew < 1.5 * GB, grew


BUNDLED = ["deep chain", "overlapping members", "many tiny values"]


@pytest.fixture(scope="module")
def model_refusals(tmp_path_factory, real_ckpt, tag_run):
    """kind -> (what the refusal should say, (message, growth)) for bundles holding each kind."""
    cases = {}
    for kind in BUNDLED:
        data, says = crafted(kind, real_ckpt)
        bundle, _ = bundle_with(tag_run, tmp_path_factory.mktemp("bundled"), data)
        cases[kind] = (bundle, says)
    results = run_children([("QuorelModel(path, device='cpu')", bundle) for bundle, _ in cases.values()])
    return {kind: (cases[kind][1], got) for kind, got in zip(cases, results)}


@pytest.mark.parametrize("kind", BUNDLED)
def test_bundles_holding_them_are_refused_by_the_model(kind, model_refusals):
    says, (message, grew) = model_refusals[kind]
    assert message.startswith("RuntimeError: refusing to load YOLO checkpoint ") and "best.pt" in message, message
    assert says in message, message
    assert grew < 1.5 * GB, grew


def test_a_bundle_whose_members_overlap_is_damaged(tmp_path, real_ckpt, tag_run):
    """Directory entries of the bundle itself all naming its largest member."""
    bundle, _ = bundle_with(tag_run, tmp_path, open(real_ckpt, "rb").read())
    hostile = tmp_path / "overlapping.pt"
    hostile.write_bytes(overlapping(bundle, 60_000, same_name=True))
    message, grew = run_child("QuorelModel(path, device='cpu')", str(hostile))
    assert str(hostile) in message and "overlaps member" in message, message
    assert grew < 1.5 * GB, grew
    env = dict(os.environ, PATH=VENV_BIN + os.pathsep + os.environ.get("PATH", ""))
    proc = subprocess.run(["quorel-bundle", str(hostile), "--list"], capture_output=True, text=True, env=env, timeout=60)
    assert proc.returncode == 1, (proc.returncode, proc.stderr[-3000:])
    lines = proc.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("error: ") and str(hostile) in lines[0], proc.stderr[-3000:]
    assert "overlaps member" in lines[0], lines[0]


def _commands(tmp_path, bundle, run):
    images = tmp_path / "imgs"
    tm.write_images(images, names=("a.png",))
    env = dict(os.environ, PATH=VENV_BIN + os.pathsep + os.environ.get("PATH", ""))
    return {
        "quorel predict": (["quorel", "predict", "--model", bundle, "--source", str(images), "--output",
                            str(tmp_path / "pred"), "--device", "cpu", "--allow-unsigned"], env),
        "quorel-master-test": (["quorel-master-test", "--images", str(images), "--output", str(tmp_path / "mt")],
                               dict(env, QUOREL_BUNDLE="", DEVICE="cpu", SAVE_DIR=str(run))),
    }


@pytest.mark.parametrize("kind", ["deep chain", "many tiny values"])
def test_commands_refuse_them_in_one_line(kind, tmp_path, real_ckpt, tag_run):
    data, says = crafted(kind, real_ckpt)
    bundle, run = bundle_with(tag_run, tmp_path, data)
    for name, (args, env) in _commands(tmp_path, bundle, run).items():
        proc = subprocess.run(args, capture_output=True, text=True, env=env, timeout=180)
        assert proc.returncode == 1, (name, proc.returncode, proc.stderr[-3000:])
        errors = [line for line in proc.stderr.splitlines() if line.startswith("error: ")]
        assert len(errors) == 1 and says in errors[0] and "best.pt" in errors[0], (name, proc.stderr[-3000:])
        assert "Traceback" not in proc.stderr, (name, proc.stderr[-3000:])
    assert not (tmp_path / "pred").exists()


def test_the_real_checkpoint_still_reads(real_ckpt):
    from quorel_infer.model import _read_yolo_checkpoint
    rec = _read_yolo_checkpoint(real_ckpt)
    assert rec["model_class"] == "DetectionModel"
    assert len(rec["state_dict"]) > 300 and rec["yaml"]["backbone"]
    assert rec["train_args"]["imgsz"] == tm.IMGSZ


# ---- hostile bundles: the payload and the archive around it -------------------------------------

def _tensor_on(key):
    """torch's rebuild of a one-element float32 tensor on stored member `key` (no stored file)."""
    return (b"ctorch._utils\n_rebuild_tensor_v2\n((" + _text("storage") + b"ctorch\nFloatStorage\n" + _text(key) +
            _text("cpu") + b"K\x01tQK\x00K\x01\x85K\x01\x85\x89ccollections\nOrderedDict\n)RtR")


def _shared_lists(levels):
    """A list holding the one before twice, `levels` deep: a few bytes a level, 2^levels values."""
    ops = [b"N" + _put(FAR) + b"0"]
    ops += [b"(" + _get(FAR + k) * 2 + b"l" + _put(FAR + k + 1) + b"0" for k in range(levels)]
    return b"".join(ops) + _get(FAR + levels)


def _eocd(data):
    return data.rfind(b"PK\x05\x06")


def hostile_bundle(kind, members, folder, pkl):
    """(file bytes, what the refusal says) of one crafted bundle made from a real one's members."""
    def with_pkl(new):
        return _zip([(n, new if n.endswith("/data.pkl") else d) for n, d in members])

    def on_root(key, ops):
        return with_pkl(pkl[:-1] + _text(key) + ops + b"s.")

    real = _zip(members)
    not_bundle = "is not a Quorel bundle (expected format 'quorel-bundle/v1')."
    too_many = "the pickle holds more than 262144 values"
    # Within the budget of values, the format is judged before anything is made of them.
    if kind == "empty lists as the payload":
        return with_pkl(b"\x80\x02(" + b"]" * 200_000 + b"l."), not_bundle
    if kind == "a call chain as the payload":
        return with_pkl(b"\x80\x02N" + b")R" * 200_000 + b"."), not_bundle
    if kind == "an oversized payload":
        return with_pkl(b"\x80\x02(" + b"]" * (16 << 20) + b"l."), too_many
    if kind == "a call chain past the budget":
        return with_pkl(b"\x80\x02N" + b")R" * 500_000 + b"."), too_many
    if kind == "a frame past the payload's end":
        return with_pkl(b"\x80\x04\x95" + struct.pack("<Q", 1 << 20) + pkl[2:]), "a frame runs past its end"
    if kind == "a text that is not UTF-8":
        return on_root("dataset_format", _text(b"\xff\xfe")), "its 'dataset_format' holds a text that is not UTF-8"
    if kind == "a list as a dict key":
        return on_root("train_meta", b"}]K\x01s"), "its 'train_meta' has a key that is a list"
    if kind == "a set holding a list":
        return on_root("train_meta", b"}" + _text("s") + b"\x8f(]\x90s"), "its 'train_meta' has a set member that is a list"
    if kind == "a list holding itself":
        return on_root("train_meta", b"]" + _put(FAR) + _get(FAR) + b"a"), "its 'train_meta' nests deeper than 63 levels"
    if kind == "a deep chain":  # 50,000 levels, 550 KB
        return on_root("train_meta", tuple_chain(50_000)), "its 'train_meta' nests deeper than 63 levels"
    if kind == "a tensor":
        key = next(n for n, _ in members if "/data/" in n).rsplit("/", 1)[1]
        return on_root("train_meta", _tensor_on(key)), "its 'train_meta' holds a tensor"
    if kind == "a list shared 2^30 times":
        return on_root("present_types", _shared_lists(30)), "its 'present_types' holds more than 262144 values"
    if kind == "a damaged member named in bytes that are no UTF-8":
        return _zip(members + [(folder.encode() + b"/data/\xff\x00", b"abc", 1)]), \
            f"member '{folder}/data/\\xff\\x00' does not match its CRC-32"
    if kind == "another name in a local header":
        data = bytearray(real)
        data[30 + len(folder) + 1] ^= 0x20  # the first member's name, in its local header only
        return bytes(data), "has another name in its local header"
    if kind == "a gap before the end record":
        at = _eocd(real)
        return real[:at] + b"\0" * 4 + real[at:], "does not end where its end record begins"
    if kind == "no entries stated":
        at = _eocd(real)
        return real[:at + 8] + b"\0\0\0\0" + real[at + 12:], "holds more than the 0 entries its end record states"
    raise AssertionError(kind)


HOSTILE_BUNDLES = ["empty lists as the payload", "a call chain as the payload", "an oversized payload",
                   "a call chain past the budget",
                   "a frame past the payload's end", "a text that is not UTF-8", "a list as a dict key",
                   "a set holding a list", "a list holding itself", "a deep chain", "a tensor",
                   "a list shared 2^30 times", "a damaged member named in bytes that are no UTF-8",
                   "another name in a local header", "a gap before the end record", "no entries stated"]


@pytest.fixture(scope="module")
def tiny_bundle(tmp_path_factory, tag_run):
    """A real bundle of the tag head: its path, members, archive folder and payload pickle."""
    import shutil
    run, results = tag_run
    own = tmp_path_factory.mktemp("tiny") / "run"
    shutil.copytree(run, own)
    path = tm.bundle_run(own, {k: str(own / os.path.relpath(v, run)) for k, v in results.items()})
    members = _members(path)
    pkl_name, pkl = next((n, d) for n, d in members if n.endswith("/data.pkl"))
    return path, members, pkl_name.split("/")[0], pkl


@pytest.fixture(scope="module")
def hostile_bundles(tmp_path_factory, tiny_bundle):
    """kind -> (path, what the refusal says, (message, growth) from load_bundle, the same from QuorelModel)."""
    _, members, folder, pkl = tiny_bundle
    out = tmp_path_factory.mktemp("hostile_bundles")
    cases = {}
    for kind in HOSTILE_BUNDLES:
        data, says = hostile_bundle(kind, members, folder, pkl)
        path = out / (kind.replace(" ", "_").replace("'", "").replace("^", "") + ".pt")
        path.write_bytes(data)
        cases[kind] = (str(path), says)
    loaded = run_children([("load_bundle(path)", path) for path, _ in cases.values()])
    modelled = run_children([("QuorelModel(path, device='cpu')", path) for path, _ in cases.values()])
    return {kind: (*cases[kind], a, b) for kind, a, b in zip(cases, loaded, modelled)}


@pytest.mark.parametrize("kind", HOSTILE_BUNDLES)
def test_hostile_bundles_are_refused_in_words(kind, hostile_bundles, tiny_bundle):
    path, says, *results = hostile_bundles[kind]
    size = os.path.getsize(path)
    for message, grew in results:
        assert message.startswith(f"RuntimeError: {path}"), message
        assert says in message, message
        # The payload pickle makes at most 262,144 values: what the reader builds stays small.
        assert grew < 256 * (1 << 20) + 4 * size, (message, grew)
    env = dict(os.environ, PATH=VENV_BIN + os.pathsep + os.environ.get("PATH", ""))
    proc = subprocess.run(["quorel-bundle", path, "--list"], capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 1, (proc.returncode, proc.stderr[-3000:])
    lines = proc.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"error: {path}") and says in lines[0], proc.stderr[-3000:]


def test_the_tiny_bundle_itself_loads(tiny_bundle):
    """The bundle every hostile one is made from is sound, and its payload pickle a few KB."""
    from quorel_infer.bundle import load_bundle
    path, _members_, _folder, pkl = tiny_bundle
    assert "tag" in load_bundle(path)["tasks"]
    assert len(pkl) < 4096, len(pkl)


@pytest.mark.parametrize("kind", ["a text that is not UTF-8", "a list as a dict key", "a set holding a list",
                                  "a tensor", "another name in a local header"])
def test_predicting_commands_refuse_hostile_bundles_in_one_line(kind, hostile_bundles, tmp_path):
    path, says, *_ = hostile_bundles[kind]
    images = tmp_path / "imgs"
    tm.write_images(images, names=("a.png",))
    env = dict(os.environ, PATH=VENV_BIN + os.pathsep + os.environ.get("PATH", ""))
    commands = {
        "quorel predict": (["quorel", "predict", "--model", path, "--source", str(images), "--output",
                            str(tmp_path / "pred"), "--device", "cpu", "--allow-unsigned"], env),
        "quorel-master-test": (["quorel-master-test", "--images", str(images), "--output", str(tmp_path / "mt"),
                                "--allow-unsigned"],
                               dict(env, QUOREL_BUNDLE=path, DEVICE="cpu", SAVE_DIR=str(tmp_path / "sd"))),
    }
    for name, (args, env) in commands.items():
        proc = subprocess.run(args, capture_output=True, text=True, env=env, timeout=180)
        assert proc.returncode == 1, (name, proc.returncode, proc.stderr[-3000:])
        errors = [line for line in proc.stderr.splitlines() if line.startswith("error: ")]
        assert len(errors) == 1 and path in errors[0] and says in errors[0], (name, proc.stderr[-3000:])
        assert "Traceback" not in proc.stderr, (name, proc.stderr[-3000:])
    assert not (tmp_path / "pred").exists()


def test_a_payload_holding_its_files_as_bytes_loads(tiny_bundle, tmp_path):
    """torch.save of a payload as load_bundle gives it (its files as bytes, in the pickle itself)
    makes a pickle as large as the files; it loads as the bundle it was saved from."""
    import torch
    from quorel_infer.bundle import load_bundle
    payload = load_bundle(tiny_bundle[0])
    payload["files"]["quorel_tag/extra.bin"] = os.urandom(3 << 20)
    resaved = tmp_path / "resaved.pt"
    torch.save(payload, str(resaved))
    assert zipfile.ZipFile(resaved).getinfo("resaved/data.pkl").file_size > 3 << 20
    again = load_bundle(str(resaved))
    assert again["files"] == payload["files"] and again["tasks"] == payload["tasks"]
