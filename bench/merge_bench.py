"""Merge benchmark: the CVAT XML merge command against the plain-Python merge of the same steps.

Writes N synthetic CVAT for Images files of about M MB each (disjoint image names, shared labels,
boxes, polygons, points and tags with attribute children, exported-style indentation), then runs

  - `python -m quorel_engine.merge_xml_annotations` (the C++ merge), and
  - `python bench/merge_xml_reference.py` (xml.etree.ElementTree + minidom),

each in its own process, and prints wall-clock seconds, peak resident memory and whether both
wrote the same bytes. Prints figures only; asserts nothing. The Python merge holds about 36 times
the input size in memory (some 18 GB for the default 500 MB): on a smaller machine pass
--skip-reference, or compare at a smaller --mb.

    python bench/merge_bench.py                 # 10 files of about 50 MB
    python bench/merge_bench.py --files 3 --mb 5
"""
import argparse
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent

LABELS = ["car", "person", "tree", "road", "sign", "bike", "bus", "dog"]


def label_block(rng, names):
    out = []
    for name in names:
        out.append(f"""        <label>
          <name>{name}</name>
          <color>#{rng.randrange(1 << 24):06x}</color>
          <type>any</type>
          <attributes>
            <attribute>
              <name>occluded_by</name>
              <mutable>False</mutable>
              <input_type>select</input_type>
              <default_value>none</default_value>
              <values>none
car
tree</values>
            </attribute>
          </attributes>
        </label>
""")
    return "".join(out)


def image_block(rng, idx, name):
    w, h = rng.choice([(1920, 1080), (1280, 720), (640, 480)])
    parts = [f'  <image id="{idx}" name="{name}" subset="default" task_id="1" width="{w}" height="{h}">\n']
    for _ in range(rng.randint(3, 9)):
        kind = rng.random()
        label = rng.choice(LABELS)
        if kind < 0.45:
            x, y = rng.uniform(0, w - 50), rng.uniform(0, h - 50)
            parts.append(f'    <box label="{label}" source="manual" occluded="0" xtl="{x:.2f}" ytl="{y:.2f}" '
                         f'xbr="{x + rng.uniform(5, 50):.2f}" ybr="{y + rng.uniform(5, 50):.2f}" z_order="0">\n'
                         f'      <attribute name="occluded_by">none</attribute>\n    </box>\n')
        elif kind < 0.8:
            pts = ";".join(f"{rng.uniform(0, w):.2f},{rng.uniform(0, h):.2f}" for _ in range(rng.randint(4, 16)))
            parts.append(f'    <polygon label="{label}" source="manual" occluded="0" points="{pts}" z_order="0">\n'
                         f'    </polygon>\n')
        elif kind < 0.95:
            pts = ";".join(f"{rng.uniform(0, w):.2f},{rng.uniform(0, h):.2f}" for _ in range(rng.randint(1, 5)))
            parts.append(f'    <points label="{label}" source="manual" occluded="0" points="{pts}" z_order="0"/>\n')
        else:
            parts.append(f'    <tag label="{label}" source="manual"/>\n')
    parts.append("  </image>\n")
    return "".join(parts)


def write_input(path, file_idx, target_bytes, seed):
    rng = random.Random(seed * 1000 + file_idx)
    labels = LABELS[: 4 + file_idx % 5]
    with open(path, "w", encoding="utf-8") as f:
        head = ('<?xml version="1.0" encoding="utf-8"?>\n<annotations>\n  <version>1.1</version>\n  <meta>\n'
                '    <task>\n      <id>1</id>\n      <name>export</name>\n      <labels>\n'
                + label_block(rng, labels) + "      </labels>\n    </task>\n  </meta>\n")
        f.write(head)
        written, idx, chunk = len(head), 0, []
        while written < target_bytes:
            block = image_block(rng, idx, f"batch{file_idx:02d}/frame_{idx:07d}.jpg")
            chunk.append(block)
            written += len(block)
            idx += 1
            if len(chunk) >= 2000:
                f.write("".join(chunk))
                chunk.clear()
        f.write("".join(chunk))
        f.write("</annotations>\n")
    return idx


def run_measured(cmd, env):
    """Runs `cmd`, returning (seconds, peak resident MB, exit status)."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        print(f"    (exit {proc.returncode}) {err.strip()[-500:]}")
    return seconds, usage.ru_maxrss / 1024.0, proc.returncode


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--files", type=int, default=10)
    ap.add_argument("--mb", type=float, default=50.0, help="approximate size of each input file")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--workdir", default=None, help="folder for the inputs and outputs (a temporary one by default)")
    ap.add_argument("--skip-reference", action="store_true", help="run only the C++ merge")
    args = ap.parse_args()

    work = Path(args.workdir) if args.workdir else Path(tempfile.mkdtemp(prefix="merge_bench_"))
    work.mkdir(parents=True, exist_ok=True)
    try:
        t0 = time.perf_counter()
        inputs, n_images = [], 0
        for i in range(args.files):
            p = work / f"part_{i:02d}.xml"
            n_images += write_input(p, i, int(args.mb * 1e6), args.seed)
            inputs.append(str(p))
        total_mb = sum(os.path.getsize(p) for p in inputs) / 1e6
        print(f"inputs: {args.files} files, {total_mb:.1f} MB, {n_images} images "
              f"(written in {time.perf_counter() - t0:.1f} s)")

        env = dict(os.environ)
        ours_out, ref_out = work / "merged_cpp.xml", work / "merged_reference.xml"
        cpp = run_measured([sys.executable, "-m", "quorel_engine.merge_xml_annotations", *inputs,
                            "--out", str(ours_out)], env)
        print(f"C++ merge      : {cpp[0]:8.2f} s   peak {cpp[1]:8.0f} MB")
        if args.skip_reference:
            return
        ref = run_measured([sys.executable, str(HERE / "merge_xml_reference.py"), *inputs,
                            "--out", str(ref_out)], env)
        print(f"Python merge   : {ref[0]:8.2f} s   peak {ref[1]:8.0f} MB")
        if cpp[2] == 0 and ref[2] == 0:
            same = digest(ours_out) == digest(ref_out)
            print(f"same bytes     : {'yes' if same else 'NO'} ({os.path.getsize(ours_out) / 1e6:.1f} MB written)")
            print(f"speed-up       : {ref[0] / cpp[0]:.1f}x faster")
            print(f"peak memory    : {cpp[1] / ref[1]:.2f} of the Python merge's")
    finally:
        if not args.workdir:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
