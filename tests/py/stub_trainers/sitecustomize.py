"""Stand-in head trainers for isolated-head tests.

A child interpreter started with this folder on PYTHONPATH and QUOREL_STUB set finds every
trainer module already in sys.modules, so it trains nothing and instead does what QUOREL_STUB
asks: report what it was given, return no checkpoint, fail, or hang until it is killed. The
value is one mode for every trainer, or a mode per trainer ("train_bbox=fail,train_tag=none").
"""
import json
import os
import random
import sys
import time
import types

TRAINERS = (
    "quorel_engine.quorel_bb.train_bbox",
    "quorel_engine.quorel_polygon.train_polygon",
    "quorel_engine.quorel_polygon_seg.train_polygon_seg",
    "quorel_engine.quorel_keypoint.train_keypoint_seg",
    "quorel_engine.quorel_polyline.train_polyline_seg",
    "quorel_engine.quorel_tag.train_tag",
)


def mode_for(short):
    value = os.environ.get("QUOREL_STUB", "ok")
    if "=" not in value:
        return value
    modes = dict(item.split("=", 1) for item in value.split(","))
    return modes.get(short, "ok")


def make_train(module_name):
    def train(images, log_fn=print, **kw):
        from quorel_engine import config as cfg

        short = module_name.rsplit(".", 1)[1]
        mode = mode_for(short)
        folder = os.path.join(cfg.SAVE_DIR, short)
        os.makedirs(folder, exist_ok=True)
        ckpt = os.path.join(folder, "best.pt")
        if mode == "hang":
            with open(os.path.join(cfg.SAVE_DIR, short + ".pid"), "w") as f:
                f.write(str(os.getpid()))
            log_fn("ready")
            time.sleep(120)
        if mode == "fail":
            with open(ckpt, "wb") as f:
                f.write(b"weights")
            print("__QUOREL_RESULT__ " + ckpt, flush=True)  # named, but the child then fails
            raise RuntimeError("stub trainer failed on purpose")
        if mode == "amp_fails":
            # A YOLO head that fails under mixed precision only, at the trainer's own path.
            if cfg.YOLO_AMP:
                raise RuntimeError("NaN validation loss under AMP")
            ckpt = os.path.join(cfg.BBOX_SAVE_DIR, "train", "weights", "best.pt")
            os.makedirs(os.path.dirname(ckpt), exist_ok=True)
            with open(ckpt, "wb") as f:
                f.write(b"weights")
            return ckpt
        if mode == "none":
            return None
        if mode == "missing":
            return os.path.join(folder, "never_written.pt")
        with open(ckpt, "wb") as f:
            f.write(b"weights")
        seen = {k: getattr(cfg, k) for k in ("NUM_WORKERS", "PIXEL_MEAN", "POLY_SEG_CLASSES", "YOLO_AMP",
                                              "VAL_RATIO", "TAG_NEG_RATIO", "DEVICE", "_BASE_BUNDLE_DIR")}
        report = {"module": module_name, "kw": sorted(kw), "images": len(images), "cfg": seen,
                  "types": {k: type(v).__name__ for k, v in seen.items()}, "random": random.random()}
        log_fn("STUB " + json.dumps(report))
        # Protocol noise: a decoy result line (a later one wins), an indented look-alike (not a
        # result line), a progress bar redrawn with carriage returns, bytes that are not UTF-8,
        # an empty line and a line on the error stream.
        print("__QUOREL_RESULT__ " + os.path.join(folder, "decoy.pt"), flush=True)
        log_fn("  __QUOREL_RESULT__ not at the start")
        sys.stdout.write("bar 1\rbar 2\r\n")
        sys.stdout.flush()
        sys.stdout.buffer.write(b"bad \xff byte\n")
        sys.stdout.buffer.flush()
        log_fn("")
        print("on stderr", file=sys.stderr, flush=True)
        return ckpt

    return train


if os.environ.get("QUOREL_STUB"):
    for name in TRAINERS:
        mod = types.ModuleType(name)
        mod.train = make_train(name)
        sys.modules[name] = mod
