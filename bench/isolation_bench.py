"""What isolating one head in a child process costs, apart from the training itself.

The child is the real one (snapshot file, child command line, task runner, dataset reload,
seeding); the trainer is the test suite's stand-in, which trains nothing, so what is measured is
the overhead an isolated head adds. Printed next to references measured in the same run: a bare
interpreter start, an interpreter that only imports torch (the seeding does), and the same
stand-in head dispatched in this process. Also the opening of a base bundle (load, unpack,
SHA-256) next to a bare torch.load and a hashlib digest of the same file. Asserts nothing.

    python bench/isolation_bench.py [--repeat 3] [--images 200] [--mb 100]
"""
import argparse
import hashlib
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
STUBS = ROOT / "tests" / "py" / "stub_trainers"


def timed(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def write_dataset(folder, n):
    images = "\n".join(
        f'  <image id="{i}" name="img{i}.jpg" width="640" height="480">'
        f'<points label="eye" points="{i % 600},{i % 400}"/><box label="car" xtl="1" ytl="2" xbr="30" ybr="40"/>'
        f"</image>" for i in range(n))
    path = folder / "ann.xml"
    path.write_text(f"<annotations>\n{images}\n</annotations>\n")
    return path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--images", type=int, default=200)
    ap.add_argument("--mb", type=int, default=100)
    args = ap.parse_args()

    os.environ["PYTHONPATH"] = str(STUBS) + os.pathsep + os.environ.get("PYTHONPATH", "")
    os.environ["QUOREL_STUB"] = "ok"
    import torch
    from quorel_engine import _task_runner as tr
    from quorel_engine import config as cfg
    from quorel_engine import master_train as mt
    from quorel_engine.quorel_data.loaders import load_dataset
    from quorel_infer import bundle

    work = Path(tempfile.mkdtemp(prefix="quorel-bench-"))
    ds = write_dataset(work, args.images)
    cfg.apply_overrides(dataset=str(ds), images=str(work), save_dir=str(work / "out"), DEVICE="cpu")
    sys.path.insert(0, str(STUBS))
    import sitecustomize  # noqa: F401  (the stand-in trainers, for the in-process reference)

    quiet = lambda _: None  # noqa: E731

    def in_process():
        os.environ["QUOREL_STUB"] = "none"  # the same stand-in, without its protocol noise
        try:
            tr._dispatch("keypoint", load_dataset(str(ds), fmt="cvat", log_fn=quiet)[0])
        finally:
            os.environ["QUOREL_STUB"] = "ok"
    rows = [
        ("interpreter start (python -c pass)",
         timed(lambda: subprocess.run([sys.executable, "-c", "pass"], check=True), args.repeat)),
        ("interpreter + import torch",
         timed(lambda: subprocess.run([sys.executable, "-c", "import torch"], check=True), args.repeat)),
        (f"in process: load {args.images} images + dispatch",
         timed(in_process, args.repeat)),
        ("isolated head (whole child round trip)",
         timed(lambda: mt._run_task_subprocess("keypoint", quiet), args.repeat)),
    ]
    print(f"{'isolation, per head':<46} {'median s':>9}")
    for name, secs in rows:
        print(f"{name:<46} {secs:>9.3f}")
    print(f"{'  overhead over in-process dispatch':<46} {rows[3][1] - rows[2][1]:>9.3f}")

    run = work / "run"
    ckpt = run / "quorel_keypoint" / "best_seg.pt"
    ckpt.parent.mkdir(parents=True)
    ckpt.write_bytes(os.urandom(args.mb * 1_000_000))
    path = bundle.write_bundle(str(run), {"keypoint": str(ckpt)}, log_fn=quiet)

    def open_base():
        info = mt._open_base_bundle(path)
        import shutil
        shutil.rmtree(info["dir"])

    def sha():
        h = hashlib.sha256()
        with open(path, "rb") as f:
            while chunk := f.read(1 << 20):
                h.update(chunk)

    print(f"\n{'base bundle of ' + str(args.mb) + ' MB':<46} {'median s':>9}")
    for name, fn in [("_open_base_bundle (load + unpack + sha256)", open_base),
                     ("bare torch.load", lambda: torch.load(path, map_location="cpu", weights_only=True)),
                     ("hashlib sha256 of the file", sha)]:
        print(f"{name:<46} {timed(fn, args.repeat):>9.3f}")


if __name__ == "__main__":
    main()
