"""Train/validation split of many image names: seconds for quorel_engine.splits.stable_split next
to a plain hashlib version of the same rules, and whether the two assign every name alike.

    python bench/split_bench.py [--n 1000000] [--ratio 0.2] [--seed 42]
"""
import argparse
import hashlib
import random
import re
import time

from quorel_engine.splits import stable_split

_ABS = re.compile(r"^[A-Za-z]:/")


def reference_split(names, ratio, seed):
    if len(names) <= 1:
        return [], list(names)
    keys = []
    for n in names:
        s = str(n).replace("\\", "/")
        keys.append(s.rsplit("/", 1)[-1] if s.startswith("/") or _ABS.match(s) else s)
    prefix = f"{seed}\0"
    u = [int.from_bytes(hashlib.sha1((prefix + k).encode("utf-8")).digest()[:8], "big") / 2.0 ** 64
         for k in keys]
    is_val = [x < ratio for x in u]
    if not any(is_val) or all(is_val):
        to_val = not any(is_val)
        pick = u.index(min(u) if to_val else max(u))
        moved = [to_val if k == keys[pick] else v for k, v in zip(keys, is_val)]
        if any(moved) and not all(moved):
            is_val = moved
        else:
            is_val[pick] = to_val
    return ([n for n, v in zip(names, is_val) if not v], [n for n, v in zip(names, is_val) if v])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--ratio", type=float, default=0.2)
    ap.add_argument("--seed", type=int, default=42)
    args = ap.parse_args()

    rng = random.Random(0)
    names = []
    styles = ["img_{1:07d}.jpg", "set{0}/frames/f_{1:07d}.png", "C:\\data\\cam{0}\\{1:07d}.jpg",
              "/mnt/ds/{0}/{1:07d}.jpeg", "sub\\dir{0}\\x_{1:07d}.bmp"]
    for i in range(args.n):
        names.append(rng.choice(styles).format(rng.randrange(50), i))
    items = [{"name": n} for n in names]
    name_of = lambda r: r["name"]  # noqa: E731

    t0 = time.perf_counter()
    train, val = stable_split(items, name_of, args.ratio, args.seed)
    t_core = time.perf_counter() - t0

    t0 = time.perf_counter()
    ref_train, ref_val = reference_split([name_of(r) for r in items], args.ratio, args.seed)
    t_ref = time.perf_counter() - t0

    same = [name_of(r) for r in train] == ref_train and [name_of(r) for r in val] == ref_val
    print(f"names              : {args.n}")
    print(f"stable_split       : {t_core:.3f} s  ({len(train)} train / {len(val)} val)")
    print(f"hashlib reference  : {t_ref:.3f} s")
    print(f"speed-up           : {t_ref / t_core:.1f}x")
    print(f"identical sides    : {same}")


if __name__ == "__main__":
    main()
