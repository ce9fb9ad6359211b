import pytest

from quorel_engine import progress


@pytest.fixture
def lines(monkeypatch):
    monkeypatch.setattr(progress.cfg, "PROGRESS_EVENTS", True)
    out = []
    return out


@pytest.mark.parametrize("event, fields, expected", [
    ("PLAN", {"heads": "bbox,tag"}, "QUOREL_PLAN heads=bbox,tag"),
    ("HEAD_START", {"head": "bbox", "index": 1, "total": 2}, "QUOREL_HEAD_START head=bbox index=1 total=2"),
    ("HEAD_START", {"total": 2, "index": 1, "head": "bbox"}, "QUOREL_HEAD_START total=2 index=1 head=bbox"),
    ("EPOCH", {"head": "bbox", "epoch": 3, "total": 50}, "QUOREL_EPOCH head=bbox epoch=3 total=50"),
    ("HEAD_END", {"head": "tag", "status": "salvaged"}, "QUOREL_HEAD_END head=tag status=salvaged"),
    ("DONE", {}, "QUOREL_DONE"),
    ("epoch", {"head": "x"}, "QUOREL_epoch head=x"),
    ("E", {"note": "two words  "}, "QUOREL_E note=two words"),
    ("E", {"a": "", "b": ""}, "QUOREL_E a= b="),
    ("E", {"ok": True, "n": -4, "r": 0.5, "eq": "a=b"}, "QUOREL_E ok=True n=-4 r=0.5 eq=a=b"),
])
def test_event_lines(lines, event, fields, expected):
    assert progress.emit(lines.append, event, **fields) is None
    assert lines == [expected]


def test_nothing_is_written_when_off_or_without_callback(lines, monkeypatch):
    progress.emit(None, "PLAN", heads="bbox")
    monkeypatch.setattr(progress.cfg, "PROGRESS_EVENTS", False)
    assert progress.enabled() is False
    progress.emit(lines.append, "PLAN", heads="bbox")
    assert lines == []
    # The knob is read at every call, for its truth value.
    for value, on in [(1, True), ("", False), ([0], True), (None, False)]:
        progress.cfg.PROGRESS_EVENTS = value
        assert progress.enabled() is on
    progress.cfg.PROGRESS_EVENTS = "no"
    progress.emit(lines.append, "PLAN", heads="bbox")
    assert lines == ["QUOREL_PLAN heads=bbox"]


def test_enabled_without_the_knob(monkeypatch):
    monkeypatch.delattr(progress.cfg, "PROGRESS_EVENTS")
    assert progress.enabled() is True


def test_environment_switch(run_py):
    code = ("from quorel_engine import progress\n"
            "progress.emit(print, 'PLAN', heads='bbox')\n"
            "print(progress.enabled())\n")
    assert run_py("-c", code, env={"QUOREL_PROGRESS": "0"}, check=True).stdout == "False\n"
    assert run_py("-c", code, env={"QUOREL_PROGRESS": " yes "}, check=True).stdout == \
        "QUOREL_PLAN heads=bbox\nTrue\n"


class BadFormat:
    def __format__(self, spec):
        raise ValueError("cannot format")


def test_failures_are_swallowed(lines):
    def failing(line):
        lines.append(line)
        raise OSError("log closed")

    assert progress.emit(failing, "PLAN", heads="bbox") is None
    assert lines == ["QUOREL_PLAN heads=bbox"]
    progress.emit(lines.append, "EPOCH", head="bbox", epoch=BadFormat())
    assert lines == ["QUOREL_PLAN heads=bbox"]


def test_interrupts_pass_through(lines):
    def interrupted(line):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        progress.emit(interrupted, "PLAN", heads="bbox")


@pytest.mark.parametrize("all_types, selected, expected", [
    (["bbox", "polygon", "keypoint", "polyline", "tag"], ["tag", "bbox"], ["bbox", "tag"]),
    (["bbox", "polygon", "keypoint", "polyline", "tag"], {"tag", "mask", "tag"}, ["tag"]),
    (["bbox", "polygon"], [], []),
    (("a", "b", "a"), ("a",), ["a", "a"]),
])
def test_ordered(all_types, selected, expected):
    result = progress.ordered(all_types, selected)
    assert result == expected and type(result) is list


def test_ordered_needs_hashable_selection():
    with pytest.raises(TypeError):
        progress.ordered(["bbox"], [["bbox"]])


def test_import_fails_with_the_configuration(run_py):
    code = ("import sys\n"
            "for _ in range(2):\n"
            "    try:\n"
            "        from quorel_engine import progress\n"
            "    except ValueError as e:\n"
            "        print(type(e).__name__, sorted(m for m in sys.modules if m.startswith('quorel_engine.')\n"
            "                                         and m != 'quorel_engine.api'))\n")
    out = run_py("-c", code, env={"TAG_POS_WEIGHT_MAX": "ten"}, check=True).stdout
    assert out == "ValueError []\n" * 2
