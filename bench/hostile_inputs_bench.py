"""Inputs whose cost once grew faster than their size: each through the public Python face, with
a reference measured in the same run next to it. Every case runs in its own child process, so
its peak memory (resident set) is its own. Prints figures; asserts nothing.

- LabelMe flags: one file whose `flags` object has 200,000 keys (3 MB), load_dataset against
  json.load of the same file plus the flag loop in Python.
- COCO shared name: a 1 MB category name on 20,000 annotations (2 MB), load_dataset against
  the plain-Python reader of bench/datasets_reference.py (which shares the one str).
- Merge attributes: one element with 100,000 attributes (1 MB), quorel-merge-xml's module
  against bench/merge_xml_reference.py.
- Keypoints: a peak on every other pixel of every other row (an untrained head's map), at
  4000 x 3000 with the default distance and at 1000 x 1000 with distance 0, decode_keypoints
  against the plain decoder of bench/decode_reference.py on a map it still finishes
  (300 x 225), and ours on that map.
- JPEG fill: 20 MB of fill bytes before the frame header, the size probe (load_dataset of a COCO
  entry without a size) against Pillow's Image.open(...).size on the same file.
- Stitch gap: 3,000 chains with gap_bridge 1e9 (every end reaches every other), stitch_chains
  against the same chains with the default gap of 16.

    python bench/hostile_inputs_bench.py
    python bench/hostile_inputs_bench.py --only keypoints
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


# ---- the inputs ---------------------------------------------------------------------------

def labelme_flags(work, keys=200000):
    path = os.path.join(work, "flags.json")
    with open(path, "w") as f:
        f.write('{"imagePath": "a.jpg", "imageWidth": 4, "imageHeight": 3, "shapes": [], "flags": {')
        f.write(", ".join(f'"flag_{k}": {"true" if k % 3 else "false"}' for k in range(keys)))
        f.write("}}")
    return path


def coco_shared_name(work, name_mb=1, annotations=20000):
    path = os.path.join(work, "coco.json")
    name = "n" * (name_mb << 20)
    with open(path, "w") as f:
        f.write('{"images": [{"id": 1, "file_name": "a.jpg", "width": 9, "height": 9}], ')
        f.write('"categories": [{"id": 1, "name": "' + name + '"}], "annotations": [')
        f.write(", ".join('{"image_id": 1, "category_id": 1, "bbox": [1, 1, 2, 2]}' for _ in range(annotations)))
        f.write("]}")
    return path


def merge_attributes(work, attributes=100000):
    path = os.path.join(work, "attrs.xml")
    with open(path, "w") as f:
        f.write('<annotations><meta><task><labels><label><name>x</name></label></labels></task></meta>')
        f.write('<image id="0" name="a.jpg" width="4" height="3"><box label="x"')
        f.write("".join(f' a{k}="v"' for k in range(attributes)))
        f.write("/></image></annotations>\n")
    with open(os.path.join(work, "other.xml"), "w") as f:  # the merge takes two inputs or more
        f.write('<annotations><image id="0" name="b.jpg" width="4" height="3"/></annotations>\n')
    return path


def jpeg_fill(work, fill_mb=20):
    folder = os.path.join(work, "jpeg")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "a.jpg"), "wb") as f:
        f.write(b"\xff\xd8" + b"\xff" * (fill_mb << 20))
        f.write(b"\xc0\x00\x11\x08\x01\xe0\x02\x80\x03" + b"\x01\x11\x00\x02\x11\x01\x03\x11\x01" + b"\xff\xd9")
    path = os.path.join(folder, "coco.json")
    with open(path, "w") as f:
        json.dump({"images": [{"id": 1, "file_name": "a.jpg"}], "categories": [], "annotations": []}, f)
    return path


# ---- one measured run, in a child process -------------------------------------------------

def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def peak_map(h, w):
    import numpy as np
    m = np.zeros((1, h, w), np.float32)
    m[0, ::2, ::2] = np.float32(0.9)
    return m


def chains(n):
    """n straight 6-pixel chains in a row of columns, some of them continuing each other."""
    out = []
    for i in range(n):
        x0, y = (i % 60) * 9, (i // 60) * 4
        out.append([(x0 + k, y) for k in range(6)])
    return out


def child(case, impl, path):
    if case == "labelme":
        if impl == "ours":
            from quorel_engine.quorel_data import loaders
            sec, (images, _) = timed(lambda: loaders.load_dataset(path, fmt="labelme", log_fn=lambda m: None))
            n = len(images[0]["tags"])
        else:
            def ref():
                with open(path, encoding="utf-8") as f:
                    d = json.load(f)
                return [k for k, v in d["flags"].items() if v]
            sec, tags = timed(ref)
            n = len(tags)
        return {"seconds": sec, "result": f"{n} tags"}
    if case == "coco":
        if impl == "ours":
            from quorel_engine.quorel_data import loaders as mod
        else:
            sys.path.insert(0, HERE)
            import datasets_reference as mod
        sec, (images, _) = timed(lambda: mod.load_dataset(path, fmt="coco", log_fn=lambda m: None))
        return {"seconds": sec, "result": f"{len(images[0]['bboxes'])} boxes"}
    if case == "merge":
        out = path + f".{impl}.xml"
        cmd = [sys.executable, "-m", "quorel_engine.merge_xml_annotations"] if impl == "ours" else \
            [sys.executable, os.path.join(HERE, "merge_xml_reference.py")]
        other = os.path.join(os.path.dirname(path), "other.xml")
        sec, proc = timed(lambda: subprocess.run(cmd + [path, other, "--out", out], capture_output=True))
        usage = resource.getrusage(resource.RUSAGE_CHILDREN)
        return {"seconds": sec, "result": f"exit {proc.returncode}, {os.path.getsize(out) if os.path.exists(out) else 0} bytes",
                "child_peak_mb": usage.ru_maxrss / 1024}
    if case.startswith("keypoints"):
        _, h, w, nms = case.split(":")
        probs = peak_map(int(h), int(w))
        if impl == "ours":
            import quorel_infer.postprocess as mod
        else:
            sys.path.insert(0, HERE)
            import decode_reference as mod
        size = max(int(h), int(w))
        sec, dets = timed(lambda: mod.decode_keypoints(probs, ["k"], int(h), int(w), size, nms_min_dist=float(nms)))
        return {"seconds": sec, "result": f"{int(probs[0].astype(bool).sum())} peaks, {len(dets)} kept"}
    if case == "jpeg":
        if impl == "ours":
            from quorel_engine.quorel_data import loaders
            sec, (images, _) = timed(lambda: loaders.load_dataset(path, img_dir=os.path.dirname(path), fmt="coco",
                                                                  log_fn=lambda m: None))
            wh = (images[0]["width"], images[0]["height"])
        else:
            from PIL import Image
            sec, wh = timed(lambda: Image.open(os.path.join(os.path.dirname(path), "a.jpg")).size)
        return {"seconds": sec, "result": f"size {wh[0]} x {wh[1]}"}
    if case.startswith("stitch"):
        _, n, gap = case.split(":")
        import quorel_infer.postprocess as pp
        cs = chains(int(n))
        sec, paths = timed(lambda: pp.stitch_chains(cs, float(gap)))
        return {"seconds": sec, "result": f"{len(cs)} chains -> {len(paths)} paths"}
    raise SystemExit(f"unknown case {case}")


def measure(case, impl, path=""):
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", case, impl, path],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        return {"error": proc.stderr.strip().splitlines()[-1] if proc.stderr.strip() else f"exit {proc.returncode}"}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def show(label, r):
    if "error" in r:
        print(f"  {label:34s} failed: {r['error']}")
        return
    peak = r.get("child_peak_mb", r["peak_mb"])
    print(f"  {label:34s} {r['seconds']:8.3f} s   peak {peak:7.0f} MB   {r['result']}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--only", choices=["labelme", "coco", "merge", "keypoints", "jpeg", "stitch"])
    ap.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        out = child(*args.child)
        out["peak_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        print(json.dumps(out))
        return
    # case: (input maker or None, heading, [(label, measured case, implementation), ...])
    cases = {
        "labelme": (labelme_flags, "LabelMe flags ({mb:.1f} MB, 200,000 keys)",
                    [("load_dataset", "labelme", "ours"), ("reference: json.load + flag loop", "labelme", "ref")]),
        "coco": (coco_shared_name, "COCO, a 1 MB name on 20,000 annotations ({mb:.1f} MB)",
                 [("load_dataset", "coco", "ours"), ("reference: plain-Python reader", "coco", "ref")]),
        "merge": (merge_attributes, "merge, one element of 100,000 attributes ({mb:.1f} MB)",
                  [("merge_xml_annotations", "merge", "ours"), ("reference: merge_xml_reference.py", "merge", "ref")]),
        "keypoints": (None, "keypoints, a peak on every other pixel of every other row",
                      [("4000 x 3000, distance 8", "keypoints:3000:4000:8", "ours"),
                       ("1000 x 1000, distance 0", "keypoints:1000:1000:0", "ours"),
                       ("300 x 225, distance 8", "keypoints:225:300:8", "ours"),
                       ("reference: 300 x 225, distance 8", "keypoints:225:300:8", "ref")]),
        "jpeg": (jpeg_fill, "JPEG with 20 MB of fill bytes before its frame header",
                 [("size probe (load_dataset)", "jpeg", "ours"), ("reference: Pillow Image.open().size", "jpeg", "ref")]),
        "stitch": (None, "stitch_chains, 3,000 chains",
                   [("gap_bridge 1e9 (every end in reach)", "stitch:3000:1e9", "ours"),
                    ("reference: gap_bridge 16", "stitch:3000:16", "ours")]),
    }
    with tempfile.TemporaryDirectory(prefix="hostile_bench_") as work:
        for name in [args.only] if args.only else list(cases):
            make, heading, runs = cases[name]
            path = make(work) if make else ""
            print(heading.format(mb=os.path.getsize(path) / 1e6 if path else 0))
            for label, case, impl in runs:
                show(label, measure(case, impl, path))

if __name__ == "__main__":
    main()
