"""Bundle write/sign, load/verify and unpack of three heads (400 MB by default), next to a bare
torch.save / torch.load of the same bytes; load_bundle next to torch.load of the very same
bundle file (best of a few alternating runs each, the page cache warm for both); the listing
(which reads no stored file into memory); and the bundle's size and load time next to a bundle
of the same content pickled with its files as bytes objects (how bundles were written before
their files were stored raw). Each step runs in its own interpreter so its peak memory (max RSS)
is its own. Prints tables; asserts nothing.

    python bench/bundle_bench.py [--mb 400] [--repeat 3]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

STEP = r'''
import json, os, resource, sys, time, threading, hashlib
import torch
from quorel_infer import bundle, signing
step, work = sys.argv[1], sys.argv[2]
run = os.path.join(work, "run")
results = {"polygon": os.path.join(run, "quorel_polygon/best_polygon_seg.pt"),
           "keypoint": os.path.join(run, "quorel_keypoint/best_seg.pt"),
           "tag": os.path.join(run, "quorel_tag/best.pt")}
key, pub = os.path.join(work, "k"), os.path.join(work, "k.pub")
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t = time.perf_counter()
extra = {}
if step == "write":
    bundle.write_bundle(run, results, log_fn=lambda _: None, bundle_name="unsigned.pt")
elif step == "load":
    bundle.load_bundle(os.path.join(run, "unsigned.pt"))
elif step == "torch.load":
    torch.load(os.path.join(run, "unsigned.pt"), map_location="cpu", weights_only=True)
elif step == "list":
    import contextlib, io
    with contextlib.redirect_stdout(io.StringIO()):
        bundle._cli([os.path.join(run, "unsigned.pt"), "--list"])
elif step == "write+sign":
    bundle.write_bundle(run, results, sign_key=key, log_fn=lambda _: None)
elif step == "load+verify":
    bundle.load_bundle(os.path.join(run, "quorel_model.pt"), verify_key=pub)
elif step == "unpack":
    bundle.unpack_bundle(os.path.join(run, "quorel_model.pt"), os.path.join(work, "out"), verify_key=pub)
elif step == "bare save":
    files = {k: open(p, "rb").read() for k, p in results.items()}
    t = time.perf_counter()
    torch.save({"files": files}, os.path.join(work, "bare.pt"))
elif step == "bytes write":
    files = {k: open(os.path.join(run, k), "rb").read() for k in ("quorel_polygon/best_polygon_seg.pt",
             "quorel_keypoint/best_seg.pt", "quorel_tag/best.pt")}
    t = time.perf_counter()
    torch.save({"format": bundle.BUNDLE_FORMAT, "dataset_format": None, "present_types": [], "tasks": {},
                "files": files}, os.path.join(run, "as_bytes.pt"))
elif step == "bytes load":
    bundle.load_bundle(os.path.join(run, "as_bytes.pt"))
elif step == "bare load":
    torch.load(os.path.join(work, "bare.pt"), map_location="cpu", weights_only=True)
elif step == "digest":
    p = bundle.load_bundle(os.path.join(run, "quorel_model.pt"))
    n = sum(len(v) for v in p["files"].values())
    t = time.perf_counter(); signing.payload_digest(p); d = time.perf_counter() - t
    t = time.perf_counter()
    for v in p["files"].values(): hashlib.sha256(v).digest()
    h = time.perf_counter() - t
    th = [threading.Thread(target=signing.payload_digest, args=(p,)) for _ in range(2)]
    t = time.perf_counter()
    for x in th: x.start()
    for x in th: x.join()
    two = time.perf_counter() - t
    extra = {"digest_mb_s": n / d / 1e6, "hashlib_mb_s": n / h / 1e6, "two_threads_vs_one": two / d}
    t = time.perf_counter()
secs = time.perf_counter() - t
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"secs": secs, "peak_mb": peak / 1024, "import_mb": base / 1024, **extra}))
'''


def run_step(step, work):
    out = subprocess.run([sys.executable, "-c", STEP, step, work], capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=400)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    from quorel_infer import signing

    with tempfile.TemporaryDirectory() as work:
        sizes = {"quorel_polygon/best_polygon_seg.pt": 0.5, "quorel_keypoint/best_seg.pt": 0.3, "quorel_tag/best.pt": 0.2}
        for rel, share in sizes.items():
            path = os.path.join(work, "run", rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(os.urandom(int(args.mb * 1e6 * share)))
        signing.generate_keypair(os.path.join(work, "k"))
        rows = {s: run_step(s, work) for s in ["bare save", "bare load", "write", "load", "write+sign", "load+verify",
                                     "unpack", "digest", "bytes write", "bytes load"]}
        same_file = {"load": [], "torch.load": [], "list": []}
        for _ in range(args.repeat):
            for step in same_file:
                same_file[step].append(run_step(step, work))
        stored = sum(os.path.getsize(os.path.join(work, "run", rel)) for rel in sizes)
        on_disk = {name: os.path.getsize(os.path.join(work, "run", name)) for name in ("unsigned.pt", "as_bytes.pt")}

    print(f"bundle of three heads, {args.mb} MB in all")
    print(f"{'step':<14}{'seconds':>10}{'peak MB':>10}")
    for step, r in rows.items():
        if step not in ("digest", "bytes write", "bytes load"):
            print(f"{step:<14}{r['secs']:>10.2f}{r['peak_mb'] - r['import_mb']:>10.0f}")
    bare = rows["bare save"]["secs"] + rows["bare load"]["secs"]
    ours = rows["write+sign"]["secs"] + rows["load+verify"]["secs"]
    d = rows["digest"]
    plain = rows["write"]["secs"] + rows["load"]["secs"]
    print(f"signed round trip vs bare round trip: {ours:.2f}s vs {bare:.2f}s (+{(ours / bare - 1) * 100:.0f}%; "
          f"the writer also flushes the bundle to disk before renaming it into place)")
    print(f"signing and verification alone add {ours - plain:.2f}s, {(ours - plain) / bare * 100:.0f}% of the bare round trip")
    best = {step: min(r["secs"] for r in runs) for step, runs in same_file.items()}
    peak = {step: min(r["peak_mb"] - r["import_mb"] for r in runs) for step, runs in same_file.items()}
    print(f"\nthe same bundle file, best of {args.repeat}: load_bundle {best['load']:.2f}s ({peak['load']:.0f} MB), "
          f"torch.load {best['torch.load']:.2f}s ({peak['torch.load']:.0f} MB): "
          f"{best['load'] / best['torch.load']:.2f}x torch.load")
    print(f"listing it (quorel-bundle --list, every member CRC-checked): {best['list']:.2f}s, {peak['list']:.0f} MB")
    print(f"\n{'bundle file':<34}{'MB':>9}{'vs files':>10}{'load s':>9}")
    for label, name, step in (("files stored raw (now)", "unsigned.pt", "load"),
                              ("files as bytes objects (before)", "as_bytes.pt", "bytes load")):
        print(f"{label:<34}{on_disk[name] / 1e6:>9.1f}{(on_disk[name] / stored - 1) * 100:>+9.2f}%"
              f"{rows[step]['secs']:>9.2f}")
    print(f"(the files themselves: {stored / 1e6:.1f} MB)")
    print(f"digest {d['digest_mb_s']:.0f} MB/s, hashlib.sha256 {d['hashlib_mb_s']:.0f} MB/s; "
          f"two digests in two threads take {d['two_threads_vs_one']:.2f}x the time of one")


if __name__ == "__main__":
    main()
