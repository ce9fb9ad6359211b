import hashlib
import math
import random
import re
from decimal import Decimal
from fractions import Fraction

import pytest

from quorel_engine import splits
from quorel_engine.splits import stable_split


def ref_key(name):
    s = str(name).replace("\\", "/")
    return s.rsplit("/", 1)[-1] if s.startswith("/") or re.match(r"^[A-Za-z]:/", s) else s


def ref_unit(key, seed):
    digest = hashlib.sha1(f"{seed}\0{key}".encode("utf-8")).digest()
    return float(int.from_bytes(digest[:8], "big")) / 2.0 ** 64


def ref_split(names, ratio, seed):
    """The split written out plainly with hashlib, as the reference."""
    if len(names) <= 1:
        return [], list(names)
    keys = [ref_key(n) for n in names]
    u = [ref_unit(k, seed) for k in keys]
    is_val = [x < ratio for x in u]
    if any(is_val) and not all(is_val):
        pass
    else:
        to_val = not any(is_val)
        best = min(u) if to_val else max(u)
        pick = u.index(best)
        moved = [to_val if k == keys[pick] else v for k, v in zip(keys, is_val)]
        if any(moved) and not all(moved):
            is_val = moved
        else:
            is_val[pick] = to_val
    return [n for n, v in zip(names, is_val) if not v], [n for n, v in zip(names, is_val) if v]


def names_split(names, ratio=0.2, seed=42):
    return stable_split(names, lambda n: n, ratio, seed)


def test_scheme():
    assert splits.SPLIT_SCHEME == "name-sha1-v1"


@pytest.mark.parametrize("names, ratio, train, val", [
    (["img_001.jpg", "img_002.jpg", "img_003.jpg"], 0.2, ["img_003.jpg"], ["img_001.jpg", "img_002.jpg"]),
    (["a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"], 0.2, ["a.jpg", "b.jpg", "c.jpg", "e.jpg"], ["d.jpg"]),
    (["a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"], 1.0, ["c.jpg"], ["a.jpg", "b.jpg", "d.jpg", "e.jpg"]),
    (["a.jpg", "/other/a.jpg", "b.jpg"], 0.2, ["b.jpg"], ["a.jpg", "/other/a.jpg"]),
    (["a.jpg", "/mnt/a.jpg"], 0.2, ["/mnt/a.jpg"], ["a.jpg"]),
])
def test_worked_table(names, ratio, train, val):
    assert names_split(names, ratio) == (train, val)


@pytest.mark.parametrize("name, key", [
    ("sub\\a.jpg", "sub/a.jpg"),
    ("sub/a.jpg", "sub/a.jpg"),
    ("/data/set/a.jpg", "a.jpg"),
    ("C:\\data\\a.jpg", "a.jpg"),
    ("c:/x/a.jpg", "a.jpg"),
    ("\\\\server\\share\\a.jpg", "a.jpg"),
    ("C:a.jpg", "C:a.jpg"),
    ("/data/dir/", ""),
    ("x/../A.JPG ", "x/../A.JPG "),
    ("é/ü.png", "é/ü.png"),
    (7, "7"),
])
def test_split_key(name, key):
    assert splits._split_key(name) == key


def test_unit_values():
    assert f"{splits._unit('a.jpg', 42):.5f}" == "0.30857"
    assert b"42\x00a.jpg".hex(" ") == "34 32 00 61 2e 6a 70 67"
    for key, seed in [("a.jpg", 42), ("ü/x.png", -3), ("", 0), ("b.jpg", "s")]:
        assert splits._unit(key, seed) == ref_unit(key, seed)


def test_matches_the_hashlib_reference():
    rng = random.Random(5)
    parts = ["a", "B", "img", "ü", "文件", " ", ".", "..", "x_1"]
    for trial in range(60):
        n = rng.choice([2, 3, 5, 40])
        names = []
        for _ in range(n):
            name = "/".join(rng.choice(parts) + str(rng.randrange(4)) for _ in range(rng.randrange(1, 3)))
            names.append(rng.choice(["", "/root/", "C:\\", "d:/", "sub\\"]) + name + ".jpg")
        ratio = rng.choice([0.2, 0.5, 0.0, 1.0, 1.5, -1, 0.95])
        seed = rng.choice([42, 0, -7, 10 ** 30])
        assert names_split(names, ratio, seed) == ref_split(names, ratio, seed), (names, ratio, seed)


def test_small_inputs_and_name_of_calls():
    calls = []

    def name_of(item):
        calls.append(item)
        return item["name"]

    assert stable_split([], name_of, 0.2, 42) == ([], [])
    one = {"name": "a.jpg"}
    train, val = stable_split(iter([one]), name_of, 5.0, 42)
    assert train == [] and val == [one] and val[0] is one and calls == []

    items = [{"name": n} for n in ["b.jpg", "a.jpg", "c.jpg"]]
    train, val = stable_split((i for i in items), name_of, 0.5, 42)
    assert calls == items  # once each, in input order
    assert train + val != [] and all(any(x is i for x in train + val) for i in items)


@pytest.mark.parametrize("ratio, val", [
    (0, ["d.jpg", "/x/d.jpg"]),
    (-1.0, ["d.jpg", "/x/d.jpg"]),
    (float("nan"), ["d.jpg", "/x/d.jpg"]),
    (Fraction(1, 5), ["d.jpg", "/x/d.jpg"]),
    (Decimal("0.31"), ["a.jpg", "d.jpg", "/x/d.jpg"]),
    (True, ["a.jpg", "d.jpg", "/x/d.jpg", "e.jpg"]),
    (10 ** 400, ["a.jpg", "d.jpg", "/x/d.jpg", "e.jpg"]),
    (-10 ** 400, ["d.jpg", "/x/d.jpg"]),
])
def test_ratio_kinds(ratio, val):
    # Values: a.jpg .3086, c.jpg .9591, d.jpg .2837, e.jpg .5223.
    assert names_split(["a.jpg", "d.jpg", "c.jpg", "/x/d.jpg", "e.jpg"], ratio)[1] == val


def test_comparison_is_strict():
    u = splits._unit("a.jpg", 42)
    assert names_split(["a.jpg", "d.jpg", "c.jpg"], u)[1] == ["d.jpg"]
    assert names_split(["a.jpg", "d.jpg", "c.jpg"], math.nextafter(u, 1))[1] == ["a.jpg", "d.jpg"]


def test_repair_with_one_shared_key():
    # Every item has key a.jpg: only the earliest changes side.
    names = ["/p/a.jpg", "a.jpg", "C:\\q\\a.jpg"]
    assert names_split(names, 0.0) == (["a.jpg", "C:\\q\\a.jpg"], ["/p/a.jpg"])
    assert names_split(names, 1.0) == (["/p/a.jpg"], ["a.jpg", "C:\\q\\a.jpg"])


def test_side_does_not_depend_on_other_items():
    base = [f"set/img_{i:04d}.png" for i in range(300)]
    train, val = names_split(base, 0.2, 42)
    more = base + [f"new/{i}.png" for i in range(100)]
    random.Random(1).shuffle(more)
    train2, val2 = names_split(more, 0.2, 42)
    assert set(val) == set(val2) & set(base) and set(train) == set(train2) & set(base)
    assert [n for n in more if n in set(val2)] == val2  # input order kept


def test_errors_pass_through():
    def boom(item):
        raise LookupError("no name")

    with pytest.raises(LookupError):
        stable_split([1, 2], boom, 0.2, 42)
    with pytest.raises(TypeError):
        stable_split(5, str, 0.2, 42)
    with pytest.raises(TypeError):
        names_split(["a.jpg", "b.jpg"], "0.2")
    with pytest.raises(UnicodeEncodeError) as info:
        names_split(["a.jpg", "x\ud800.jpg"])
    with pytest.raises(UnicodeEncodeError) as ref:
        ("42\0" + "x\ud800.jpg").encode("utf-8")
    assert str(info.value) == str(ref.value)
    with pytest.raises(UnicodeEncodeError):
        names_split(["a.jpg", "b.jpg"], 0.2, "\udcff")
    # A surrogate in a folder that the key drops does no harm.
    assert names_split(["/\ud800/a.jpg", "b.jpg"], 0.2) == ref_split(["/\ud800/a.jpg", "b.jpg"], 0.2, 42)
    assert splits._split_key("/\ud800/x\ud801") == "x\ud801"
