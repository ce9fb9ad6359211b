"""Time until an offline `quorel train` has failed its pretrained heads (box with yolov8s.pt,
keypoint with a pretrained timm backbone, tag with torchvision's pretrained weights), next to the
same run with the up-front download check switched off, so the libraries find out for
themselves through their retry loops. "Offline" is every proxy variable pointing at a closed
local port (connections are refused at once) and empty weight caches; nothing leaves the
machine. Prints a table; asserts nothing.

    python bench/offline_download_bench.py
"""
import os
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "tools")

RUN = r'''
import sys, time
from quorel_engine import downloads
if sys.argv[1] == "unchecked":
    downloads.require = lambda url: None
    downloads.require_backbone = lambda backbone: None
    downloads.require_tag_weights = lambda: None
import quorel_engine.cli as cli
sys.argv = ["quorel"] + sys.argv[2:]
code = cli._console_main()
sys.exit(code)
'''


def main():
    sys.path.insert(0, TOOLS)
    from make_sample_dataset import make_sample_dataset

    work = tempfile.mkdtemp(prefix="quorel-offline-bench-")
    make_sample_dataset(os.path.join(work, "data"), num_images=4, image_size=(64, 64), seed=0)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    proxy = f"http://127.0.0.1:{port}"
    env = {**os.environ, "HF_HUB_CACHE": os.path.join(work, "hf"), "TORCH_HOME": os.path.join(work, "torch"),
           "YOLO_CONFIG_DIR": os.path.join(work, "ultralytics"), "QUOREL_DEBUG": ""}
    for var in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
        env[var] = proxy
    for var in ("no_proxy", "NO_PROXY"):
        env.pop(var, None)
    print(f"{'run':<34}{'seconds':>9}  failed heads")
    for mode, title in (("checked", "download check (this build)"), ("unchecked", "libraries' own retries")):
        out = os.path.join(work, "out-" + mode)
        args = ["train", "--dataset", os.path.join(work, "data", "cvat", "annotations.xml"), "--images",
                os.path.join(work, "data", "images"), "--output", out, "--tasks", "bbox,keypoint,tag",
                "--device", "cpu", "--epochs", "1", "--imgsz", "64", "--set", "NUM_WORKERS=0"]
        t = time.perf_counter()
        proc = subprocess.run([sys.executable, "-c", RUN, mode, *args], capture_output=True, text=True, env=env,
                              cwd=work)
        seconds = time.perf_counter() - t
        failed = sum(1 for line in proc.stdout.splitlines() if line.startswith("  FAILED: "))
        print(f"{title:<34}{seconds:>9.1f}  {failed}")


if __name__ == "__main__":
    main()
