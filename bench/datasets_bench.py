"""Dataset loading benchmark: detect_format + load_dataset on a large synthetic COCO file and a
large CVAT XML file, next to the plain-Python reader of bench/datasets_reference.py, each run in
its own child process so that its peak memory is its own. The two outputs are compared through
a digest of every record. Then the train/validation split over many names, next to a hashlib
version of the same rule. Prints figures; asserts nothing.

    python bench/datasets_bench.py                       # 100,000 images, 1,000,000 annotations, ~100 MB CVAT
    python bench/datasets_bench.py --images 2000 --annotations 20000 --cvat-mb 5 --names 100000
"""
import argparse
import hashlib
import json
import os
import random
import re
import resource
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


# ---- synthetic data -----------------------------------------------------------------------

def _f(rng, hi):
    return f"{rng.uniform(0, hi):.1f}"


def make_coco(path, n_images, n_annotations, seed=1):
    """Boxes, 16-point polygons (with their box) and keypoint triples, a third each."""
    rng = random.Random(seed)
    with open(path, "w", encoding="utf-8") as f:
        f.write('{"info": {"description": "synthetic"}, "categories": [')
        f.write(", ".join(f'{{"id": {i}, "name": "class_{i}", "supercategory": "thing"}}' for i in range(1, 21)))
        f.write('], "images": [')
        f.write(", ".join(f'{{"id": {i}, "file_name": "img_{i:06d}.jpg", "width": 1280, "height": 720}}'
                          for i in range(1, n_images + 1)))
        f.write('], "annotations": [')
        for a in range(n_annotations):
            if a:
                f.write(", ")
            img = 1 + a % n_images
            cat = 1 + rng.randrange(20)
            x, y = rng.uniform(0, 1100), rng.uniform(0, 600)
            w, h = rng.uniform(5, 150), rng.uniform(5, 100)
            kind = a % 3
            parts = [f'"id": {a + 1}', f'"image_id": {img}', f'"category_id": {cat}', '"iscrowd": 0']
            if kind == 1:
                ring = ", ".join(f"{x + rng.uniform(0, w):.1f}, {y + rng.uniform(0, h):.1f}" for _ in range(16))
                parts.append(f'"segmentation": [[{ring}]]')
                parts.append(f'"area": {w * h:.1f}')
            if kind == 2:
                kps = ", ".join(f"{_f(rng, 1280)}, {_f(rng, 720)}, {rng.choice((0, 1, 2))}" for _ in range(4))
                parts.append(f'"keypoints": [{kps}]')
                parts.append('"num_keypoints": 4')
            else:
                parts.append(f'"bbox": [{x:.1f}, {y:.1f}, {w:.1f}, {h:.1f}]')
            f.write("{" + ", ".join(parts) + "}")
        f.write("]}")


def make_cvat(path, target_mb, seed=2):
    rng = random.Random(seed)
    target = target_mb * 1024 * 1024
    with open(path, "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="utf-8"?>\n<annotations>\n  <version>1.1</version>\n'
                "  <meta><task><labels><label><name>car</name></label></labels></task></meta>\n")
        i = 0
        while f.tell() < target:
            f.write(f'  <image id="{i}" name="frames/img_{i:06d}.jpg" width="1920" height="1080">\n')
            for _ in range(4):
                x, y = rng.uniform(0, 1800), rng.uniform(0, 1000)
                f.write(f'    <box label="class_{rng.randrange(12)}" source="manual" occluded="0" '
                        f'xtl="{x:.2f}" ytl="{y:.2f}" xbr="{x + 50:.2f}" ybr="{y + 40:.2f}" z_order="0">\n'
                        f'      <attribute name="colour">red</attribute>\n    </box>\n')
            for tag in ("polygon", "polyline"):
                pts = ";".join(f"{rng.uniform(0, 1920):.2f},{rng.uniform(0, 1080):.2f}" for _ in range(16))
                f.write(f'    <{tag} label="class_{rng.randrange(12)}" occluded="0" points="{pts}" z_order="0"/>\n')
            pts = ";".join(f"{rng.uniform(0, 1920):.2f},{rng.uniform(0, 1080):.2f}" for _ in range(5))
            f.write(f'    <points label="joint" occluded="0" points="{pts}" z_order="0"/>\n')
            f.write(f'    <tag label="{"day" if i % 2 else "night"}" source="manual"/>\n  </image>\n')
            i += 1
        f.write("</annotations>\n")


# ---- one measured load, in a child process ------------------------------------------------

def child(impl, path):
    if impl == "engine":
        from quorel_engine.quorel_data import loaders as mod
    else:
        sys.path.insert(0, HERE)
        import datasets_reference as mod
    base_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    t0 = time.perf_counter()
    fmt = mod.detect_format(path)
    images, labels = mod.load_dataset(path, fmt=fmt, log_fn=lambda m: None)
    seconds = time.perf_counter() - t0
    peak_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    h = hashlib.sha256()
    for rec in images:
        h.update(repr(rec).encode())
    h.update(repr(labels).encode())
    print(json.dumps({"format": fmt, "seconds": seconds, "peak_mb": peak_kb / 1024,
                      "startup_mb": base_kb / 1024, "images": len(images), "digest": h.hexdigest()}))


def measure(impl, path):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", impl, path],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


# ---- the split ----------------------------------------------------------------------------

_ABS = re.compile(r"^[A-Za-z]:/")


def reference_split(names, val_ratio, seed):
    prefix = str(seed).encode() + b"\0"
    keys, units = [], []
    for name in names:
        k = str(name).replace("\\", "/")
        if k.startswith("/") or _ABS.match(k):
            k = k.rsplit("/", 1)[-1]
        keys.append(k)
        d = hashlib.sha1(prefix + k.encode("utf-8")).digest()
        units.append(float(int.from_bytes(d[:8], "big")) / 18446744073709551616.0)
    return [u < val_ratio for u in units]


def bench_split(n):
    try:
        from quorel_engine import splits
    except ImportError as e:
        print(f"split: skipped ({e})")
        return
    rng = random.Random(3)
    forms = ["img_{:07d}.jpg", "sub\\dir\\img_{:07d}.jpg", "/data/set/img_{:07d}.jpg", "C:\\x\\img_{:07d}.jpg",
             "rel/img_{:07d}.jpg"]
    names = [rng.choice(forms).format(i) for i in range(n)]
    t0 = time.perf_counter()
    train, val = splits.stable_split(names, lambda s: s, 0.2, 42)
    t_engine = time.perf_counter() - t0
    t0 = time.perf_counter()
    is_val = reference_split(names, 0.2, 42)
    t_ref = time.perf_counter() - t0
    want_val = [nm for nm, v in zip(names, is_val) if v]
    want_train = [nm for nm, v in zip(names, is_val) if not v]
    same = train == want_train and val == want_val
    print(f"split of {n:,} names: engine {t_engine:.2f} s, hashlib reference {t_ref:.2f} s "
          f"({t_ref / t_engine:.1f}x); {len(val):,} validation; assignments identical: {same}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--images", type=int, default=100_000)
    ap.add_argument("--annotations", type=int, default=1_000_000)
    ap.add_argument("--cvat-mb", type=int, default=100)
    ap.add_argument("--names", type=int, default=1_000_000)
    ap.add_argument("--workdir", default=None, help="where the synthetic files go (default: a temporary folder)")
    ap.add_argument("--child", nargs=2, metavar=("IMPL", "PATH"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(*args.child)
        return
    work = args.workdir or tempfile.mkdtemp(prefix="quorel_bench_")
    os.makedirs(work, exist_ok=True)
    coco = os.path.join(work, f"coco_{args.images}_{args.annotations}.json")
    cvat = os.path.join(work, f"cvat_{args.cvat_mb}mb.xml")
    if not os.path.exists(coco):
        t0 = time.perf_counter()
        make_coco(coco, args.images, args.annotations)
        print(f"wrote {coco} ({os.path.getsize(coco) / 2**20:.0f} MB) in {time.perf_counter() - t0:.0f} s")
    if not os.path.exists(cvat):
        make_cvat(cvat, args.cvat_mb)
        print(f"wrote {cvat} ({os.path.getsize(cvat) / 2**20:.0f} MB)")
    for label, path in (("COCO", coco), ("CVAT", cvat)):
        eng = measure("engine", path)
        ref = measure("reference", path)
        print(f"{label} {os.path.getsize(path) / 2**20:.0f} MB, {eng['images']:,} images:")
        print(f"  engine     {eng['seconds']:7.2f} s   peak {eng['peak_mb']:7.0f} MB (start {eng['startup_mb']:.0f} MB)")
        print(f"  reference  {ref['seconds']:7.2f} s   peak {ref['peak_mb']:7.0f} MB (start {ref['startup_mb']:.0f} MB)")
        print(f"  speed-up {ref['seconds'] / eng['seconds']:.1f}x, peak memory ratio "
              f"{eng['peak_mb'] / ref['peak_mb']:.2f}, outputs equal: {eng['digest'] == ref['digest']}")
    bench_split(args.names)
    if not args.workdir:
        for p in (coco, cvat):
            os.remove(p)
        os.rmdir(work)


if __name__ == "__main__":
    main()
