"""Start-up cost of the command lines and the packages: every command's --help and the package
imports in a fresh interpreter, next to a bare `import torch` and `import quorel_infer.model` (what
every command paid before it could print its help, when the packages loaded their public classes
at import) and an empty interpreter, measured alternately in the same run. Prints a table;
asserts nothing.

    python bench/import_bench.py [--repeat 5]
"""
import argparse
import statistics
import subprocess
import sys
import time

CASES = [
    ("empty interpreter", ["-c", "pass"]),
    ("import torch (reference)", ["-c", "import torch"]),
    ("import quorel_infer.model (before)", ["-c", "import quorel_infer.model"]),
    ("import quorel_infer", ["-c", "import quorel_infer"]),
    ("import quorel_engine", ["-c", "import quorel_engine"]),
    ("from quorel_engine import Quorel", ["-c", "from quorel_engine import Quorel"]),
    ("quorel --help", ["-m", "quorel_engine.cli", "--help"]),
    ("quorel-merge-xml --help", ["-m", "quorel_engine.merge_xml_annotations", "--help"]),
    ("quorel-master-test --help", ["-m", "quorel_engine.master_test", "--help"]),
    ("quorel-infer --help", ["-m", "quorel_infer.cli", "--help"]),
    ("quorel-bundle --help", ["-m", "quorel_infer.bundle", "--help"]),
]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    times = {name: [] for name, _ in CASES}
    for _ in range(args.repeat):  # interleaved, so a busy moment hits every case alike
        for name, argv in CASES:
            t = time.perf_counter()
            subprocess.run([sys.executable, *argv], check=True, stdout=subprocess.DEVNULL)
            times[name].append(time.perf_counter() - t)
    ref = statistics.median(times["import torch (reference)"])
    print(f"{'case':<36} {'median s':>9} {'min s':>7} {'x torch':>8}")
    for name, _ in CASES:
        med = statistics.median(times[name])
        print(f"{name:<36} {med:9.3f} {min(times[name]):7.3f} {med / ref:8.2f}")


if __name__ == "__main__":
    main()
