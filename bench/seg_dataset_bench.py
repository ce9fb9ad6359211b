"""Segmentation training samples: the engine's dataset fetch (C++ core, GIL released) next to
the same steps in plain NumPy / OpenCV-Python, and the data loader's throughput next to the
training step of the tiny test network.

    python bench/seg_dataset_bench.py [--reps 15]

Per-sample: S = 640 from 1280 x 960 JPEGs, 200 shapes, C in {1, 8, 32} classes, augmentation
off (both sides then do exactly the same work) and on (the polygon preset, seeded alike). The
"masks" column says whether the two sides drew the same masks (pixels that differ, in parts
per million: the cv2 wheel and the system OpenCV round a few slanted polygon edges apart).
"""
import argparse
import importlib.util
import os
import sys
import tempfile
import time
from pathlib import Path

import cv2
import numpy as np
import torch

HERE = Path(__file__).resolve().parent
spec = importlib.util.spec_from_file_location("seg_sample_reference", HERE / "seg_sample_reference.py")
ref = importlib.util.module_from_spec(spec)
spec.loader.exec_module(ref)

from quorel_engine import training_utils as tu  # noqa: E402
from quorel_engine.quorel_keypoint.train_keypoint_seg import KeypointSegDataset  # noqa: E402
from quorel_engine.quorel_polygon_seg.train_polygon_seg import PolygonSegDataset  # noqa: E402
from quorel_engine.quorel_polyline.train_polyline_seg import PolylineSegDataset  # noqa: E402

W, H, S, SHAPES = 1280, 960, 640, 200


def make_images(folder, n, rng):
    yy, xx = np.mgrid[0:H, 0:W]
    names = []
    for i in range(n):
        img = np.stack([(xx * 255 // W), (yy * 255 // H), ((xx + yy) % 256)], axis=-1).astype(np.uint8)
        for _ in range(40):
            c = tuple(int(v) for v in rng.integers(0, 256, 3))
            cv2.circle(img, (int(rng.integers(0, W)), int(rng.integers(0, H))), int(rng.integers(5, 80)), c, -1)
        name = f"img_{i}.jpg"
        cv2.imwrite(os.path.join(folder, name), img, [cv2.IMWRITE_JPEG_QUALITY, 90])
        names.append(name)
    return names


def make_record(name, classes, rng):
    polys, lines, points = [], [], []
    for _ in range(SHAPES):
        label = classes[int(rng.integers(0, len(classes)))]
        cx, cy, r = rng.uniform(0, W), rng.uniform(0, H), rng.uniform(5, 60)
        ang = np.sort(rng.uniform(0, 2 * np.pi, int(rng.integers(3, 9))))
        pts = [(float(cx + r * np.cos(a)), float(cy + r * np.sin(a))) for a in ang]
        polys.append({"label": label, "points": pts})
        lines.append({"label": label, "points": pts})
        points.append({"label": label, "x": float(cx), "y": float(cy)})
    return {"id": name, "name": name, "width": W, "height": H, "bboxes": [], "polygons": polys,
            "polylines": lines, "keypoints": points, "tags": []}


DATASETS = {
    "polygons": lambda recs, d, cls, aug: PolygonSegDataset(recs, d, S, cls, aug),
    "polylines": lambda recs, d, cls, aug: PolylineSegDataset(recs, d, S, cls, 5, aug),
    "keypoints": lambda recs, d, cls, aug: KeypointSegDataset(recs, d, S, cls, 6, aug),
}
PRESETS = {"polygons": tu.AUG_POLYGON, "polylines": tu.AUG_LINES, "keypoints": tu.AUG_POINTS}
SIZES = {"polygons": None, "polylines": 5, "keypoints": 6}


def best_of(fn, reps):
    times = []
    for _ in range(reps):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times), float(np.median(times))


def paired(a, b, reps):
    """Medians of a and b, timed alternately so a busy machine slows both alike."""
    ta, tb = [], []
    for _ in range(reps):
        for fn, out in ((a, ta), (b, tb)):
            t = time.perf_counter()
            fn()
            out.append(time.perf_counter() - t)
    return float(np.median(ta)), float(np.median(tb))


def breakdown(folder, names, reps, rng):
    """Where a fetch spends its time (C = 8 polygons, augmentation off)."""
    classes = [f"c{i:02d}" for i in range(8)]
    rec = make_record(names[0], classes, rng)
    path = os.path.join(folder, names[0])
    ds = DATASETS["polygons"]([rec], folder, classes, False)
    img = cv2.imread(path)
    small = cv2.cvtColor(cv2.resize(img, (S, S), interpolation=cv2.INTER_AREA), cv2.COLOR_BGR2RGB)
    steps = [
        ("read (cv2 wheel)", lambda: cv2.imread(path)),
        ("stretch, INTER_AREA (cv2 wheel)", lambda: cv2.resize(img, (S, S), interpolation=cv2.INTER_AREA)),
        ("rasterise, engine", lambda: ds._rasterize_masks(rec["polygons"], W, H, S)),
        ("rasterise, NumPy/cv2", lambda: ref.masks("polygons", rec["polygons"], classes, W, H, S)),
        ("normalise + channel-first, NumPy", lambda: np.ascontiguousarray(
            ((small.astype(np.float32) / 255.0 - ref.MEAN) / ref.STD).transpose(2, 0, 1))),
        ("whole fetch, engine", lambda: ds[0]),
        ("whole fetch, NumPy/cv2", lambda: ref.sample(rec, folder, S, classes, "polygons")),
    ]
    print("Where the time goes (C=8 polygons, augmentation off; median ms)")
    for label, fn in steps:
        print(f"  {label:34s} {1e3 * best_of(fn, reps)[1]:7.2f}")
    print()


def per_sample(folder, names, reps, rng):
    print(f"Per-sample fetch, S={S}, {W}x{H} JPEG, {SHAPES} shapes (median ms; speed-up of the median)")
    path = os.path.join(folder, names[0])
    floor = best_of(lambda: cv2.resize(cv2.imread(path), (S, S), interpolation=cv2.INTER_AREA), reps)[1]
    print(f"(reading and stretching alone, which both sides must do: {1e3 * floor:.2f} ms)")
    print(f"{'kind':10s} {'C':>3s} {'aug':>4s} {'engine':>8s} {'NumPy/cv2':>10s} {'x faster':>9s}  masks")
    for kind in ("polygons", "polylines", "keypoints"):
        for C in (1, 8, 32):
            classes = [f"c{i:02d}" for i in range(C)]
            recs = [make_record(n, classes, rng) for n in names]
            for augment in (False, True):
                ds = DATASETS[kind](recs, folder, classes, augment)
                i = [0]

                def engine():
                    ds[i[0] % len(ds)]
                    i[0] += 1

                def plain():
                    ref.sample(recs[i[0] % len(recs)], folder, S, classes, kind, SIZES[kind], augment, PRESETS[kind])
                    i[0] += 1

                # Same seed, same draws: the two sides augment alike.
                np.random.seed(1)
                _, a_mask = ds[0]
                np.random.seed(1)
                _, b_mask = ref.sample(recs[0], folder, S, classes, kind, SIZES[kind], augment, PRESETS[kind])
                ppm = 1e6 * float((a_mask.numpy() != b_mask).mean())
                same = "identical" if ppm == 0 else f"{ppm:.0f} ppm differ"
                e, p = paired(engine, plain, reps)
                print(f"{kind:10s} {C:3d} {'on' if augment else 'off':>4s} {1e3 * e:8.2f} {1e3 * p:10.2f} "
                      f"{p / e:9.2f}  {same}")


def loader_vs_step(tmpdir):
    sys.path.insert(0, str(HERE.parent / "tools"))
    import make_sample_dataset as gen
    truth = gen.make_sample_dataset(os.path.join(tmpdir, "tiny"), num_images=32, image_size=(160, 120), seed=0)
    img_dir = os.path.join(tmpdir, "tiny", "images")
    ds = PolygonSegDataset(truth, img_dir, 64, ["leaf", "rock"], True)
    batch = 2
    print(f"\nData loader vs training step: tiny model (hrnet_w18_small, S=64, batch {batch}, CPU, "
          f"{torch.get_num_threads()} torch threads)")
    model = tu.HRNetSegModel(backbone="hrnet_w18_small", num_classes=2, pretrained=False)
    opt = torch.optim.AdamW(model.parameters(), lr=1e-4)
    x, y = next(iter(torch.utils.data.DataLoader(ds, batch_size=batch)))

    def step():
        opt.zero_grad(set_to_none=True)
        loss = tu.bce_dice_loss(model(x), y, 1.0, 1.0)[0]
        loss.backward()
        opt.step()

    step()
    t_step = best_of(step, 10)[1]
    print(f"  training step            : {1e3 * t_step:8.2f} ms per batch")
    for workers in (0, 2):
        dl = torch.utils.data.DataLoader(ds, batch_size=batch, shuffle=True, num_workers=workers,
                                         persistent_workers=workers > 0)
        for _ in dl:  # start the workers
            break
        t = time.perf_counter()
        n = 0
        for _ in range(3):
            for _b in dl:
                n += 1
        per_batch = (time.perf_counter() - t) / n
        print(f"  loader, {workers} workers        : {1e3 * per_batch:8.2f} ms per batch "
              f"({step_ratio(t_step, per_batch)})")


def step_ratio(t_step, t_batch):
    return f"{t_step / t_batch:.1f}x faster than the step" if t_batch < t_step else \
        f"BOTTLENECK: {t_batch / t_step:.1f}x slower than the step"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=15)
    args = ap.parse_args()
    torch.set_num_threads(2)
    rng = np.random.default_rng(0)
    with tempfile.TemporaryDirectory() as tmp:
        names = make_images(tmp, 4, rng)
        breakdown(tmp, names, args.reps, rng)
        per_sample(tmp, names, args.reps, rng)
        loader_vs_step(tmp)


if __name__ == "__main__":
    main()
