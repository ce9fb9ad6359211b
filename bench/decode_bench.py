"""Decoder benchmark: quorel_infer.postprocess against the plain NumPy / OpenCV-Python /
scikit-image reference in bench/decode_reference.py.

For fixed-seed synthetic 8-class probability maps (thick dashed, crossing lines for polylines;
small bright blobs for keypoints; large regions with holes for polygons) it checks that both give
identical detections, then prints seconds and peak memory (resident-set growth, sampled) of every
decoder, of thinning, tracing and stitching on their own, and the throughput of 4 concurrent
decode_* threads against one. Single calls are timed with the process held to one CPU, so that
neither side gains from threads (OpenCV's own pool included); the concurrent section frees it.

Dense maps (a polyline head that marks almost every pixel: all of it, or 60% at random) come
last: ours at 640x480 and 1920x1080 against the figure each must stay under, the reference on
a small dense map, where it still finishes, with the identity check, and the stitching time on
the full-HD maps (the decoder with bridging against the decoder without).

    python bench/decode_bench.py                # 1024x1024 and 4000x3000, then the dense maps
    python bench/decode_bench.py --sizes 512x512 --repeat 1
"""

import argparse
import os
import sys
import threading
import time

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import decode_reference as ref  # noqa: E402

import quorel_infer.postprocess as pp  # noqa: E402

CLASSES = [f"class_{i}" for i in range(8)]
PAGE = os.sysconf("SC_PAGE_SIZE")
ALL_CPUS = os.sched_getaffinity(0)
# Dense-map stitching (1920x1080, decode minus decode with gap_bridge 0): the target, and what the
# search took before consumed ends were dropped from its probes, measured on the 15-core
# development machine under load (the figures printed below vary by tens of percent with load).
STITCH_TARGET = 1.0
STITCH_BEFORE = {1.0: 0.5, 0.6: 2.5}


# ---- synthetic maps ----------------------------------------------------------------------------

def _noise(rng, h, w):
    return (rng.random((h, w), dtype=np.float32) * np.float32(0.4)).astype(np.float32)


def polyline_maps(h, w, seed=1):
    """Dashed, crossing lines of width 5-7: about 25k skeleton pixels and 2.5k fragments per class
    at 4000x3000, scaled with the area."""
    rng = np.random.default_rng(seed)
    scale = h * w / 12e6
    probs = np.empty((len(CLASSES), h, w), np.float32)
    for c in range(len(CLASSES)):
        m = np.zeros((h, w), np.uint8)
        for _ in range(max(2, int(110 * scale))):
            x0, y0 = rng.uniform(0, w), rng.uniform(0, h)
            ang, length = rng.uniform(0, np.pi), rng.uniform(120, 360)
            dx, dy = np.cos(ang), np.sin(ang)
            t, dash, gap = 0.0, rng.uniform(8, 16), rng.uniform(2, 9)
            thick = int(rng.integers(5, 8))
            while t < length:
                a = (int(x0 + dx * t), int(y0 + dy * t))
                b = (int(x0 + dx * min(t + dash, length)), int(y0 + dy * min(t + dash, length)))
                cv2.line(m, a, b, 255, thick)
                t += dash + gap
        p = _noise(rng, h, w)
        on = m > 0
        p[on] = rng.uniform(0.55, 1.0, int(on.sum())).astype(np.float32)
        probs[c] = p
    return probs


def keypoint_maps(h, w, seed=2):
    """About 5k blobs over the 8 classes at 4000x3000 (scaled with the area), some close enough to
    be suppressed."""
    rng = np.random.default_rng(seed)
    per_class = max(8, int(5000 / len(CLASSES) * h * w / 12e6))
    probs = np.empty((len(CLASSES), h, w), np.float32)
    yy, xx = np.mgrid[-8:9, -8:9]
    for c in range(len(CLASSES)):
        p = _noise(rng, h, w)
        for _ in range(per_class):
            cx, cy, r = int(rng.integers(10, w - 10)), int(rng.integers(10, h - 10)), rng.uniform(2.5, 6)
            blob = np.exp(-(xx ** 2 + yy ** 2) / (2 * (r / 2) ** 2)) * rng.uniform(0.7, 1.0)
            blob = (blob + rng.random(blob.shape) * 0.01).astype(np.float32)
            win = p[cy - 8:cy + 9, cx - 8:cx + 9]
            np.maximum(win, blob, out=win)
        probs[c] = p
    return probs


def polygon_maps(h, w, seed=3):
    """Large regions with holes, some holes holding a region of their own."""
    rng = np.random.default_rng(seed)
    s = min(h, w) / 3000
    probs = np.empty((len(CLASSES), h, w), np.float32)
    for c in range(len(CLASSES)):
        m = np.zeros((h, w), np.uint8)
        for _ in range(12):
            cx, cy = int(rng.integers(0, w)), int(rng.integers(0, h))
            ax, ay = int(rng.uniform(80, 450) * s) + 3, int(rng.uniform(80, 450) * s) + 3
            cv2.ellipse(m, (cx, cy), (ax, ay), rng.uniform(0, 180), 0, 360, 255, -1)
            for _ in range(int(rng.integers(0, 4))):
                hx, hy = cx + int(rng.uniform(-0.5, 0.5) * ax), cy + int(rng.uniform(-0.5, 0.5) * ay)
                hr = int(rng.uniform(0.1, 0.3) * min(ax, ay)) + 1
                cv2.circle(m, (hx, hy), hr, 0, -1)
                if rng.random() < 0.5:
                    cv2.circle(m, (hx, hy), max(1, hr // 3), 255, -1)
        p = _noise(rng, h, w)
        on = m > 0
        p[on] = rng.uniform(0.55, 1.0, int(on.sum())).astype(np.float32)
        probs[c] = p
    return probs


# ---- measuring ----------------------------------------------------------------------------

def _rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


class Peak:
    """Samples the resident set size every millisecond while the block runs."""

    def __enter__(self):
        self.base = self.peak = _rss()
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()
        return self

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, _rss())
            time.sleep(0.001)

    def __exit__(self, *exc):
        self._stop.set()
        self._t.join()
        self.peak = max(self.peak, _rss())
        self.mb = (self.peak - self.base) / 2 ** 20


def measure(fn, repeat):
    best, mem, out = float("inf"), 0.0, None
    for _ in range(repeat):
        with Peak() as pk:
            t0 = time.perf_counter()
            out = fn()
            dt = time.perf_counter() - t0
        best, mem = min(best, dt), max(mem, pk.mb)
    return out, best, mem


def concurrent(fn, threads=4):
    """Wall time of `threads` calls of fn running at once."""
    ts = [threading.Thread(target=fn) for _ in range(threads)]
    t0 = time.perf_counter()
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return time.perf_counter() - t0


def plain_chains(chains):
    return [[(int(x), int(y)) for x, y in c] for c in chains]


def row(name, t_ref, m_ref, t_ours, m_ours, same):
    speed = t_ref / t_ours if t_ours > 0 else float("inf")
    print(f"  {name:<22} ref {t_ref:8.3f} s {m_ref:8.1f} MB | ours {t_ours:8.3f} s {m_ours:8.1f} MB | "
          f"x{speed:7.1f} | identical: {same}")


def dense_map(h, w, on, seed=4):
    """One class marked everywhere (on=1) or on a random fraction `on` of the pixels."""
    if on >= 1:
        return np.full((1, h, w), 0.9, np.float32)
    rng = np.random.default_rng(seed)
    return np.where(rng.random((1, h, w)) < on, np.float32(0.9), np.float32(0.1)).astype(np.float32)


def dense_section(repeat):
    print("\n== dense polyline maps, 1 class ==")
    for (w, h), on in [((48, 32), 1.0), ((64, 48), 0.6)]:
        m = dense_map(h, w, on)
        r, tr, mr = measure(lambda: ref.decode_polylines(m, ["a"], h, w, skeleton_fn=pp.skeletonize), 1)
        o, to, mo = measure(lambda: pp.decode_polylines(m, ["a"], h, w), repeat)
        row(f"{int(on * 100)}% {w}x{h} ({len(o)})", tr, mr, to, mo, r == o)
    for (w, h), on, target in [((640, 480), 1.0, None), ((640, 480), 0.6, None),
                               ((1920, 1080), 1.0, 1.0), ((1920, 1080), 0.6, 0.5)]:
        m = dense_map(h, w, on)
        o, to, mo = measure(lambda: pp.decode_polylines(m, ["a"], h, w), repeat)
        goal = f"target {target:.1f} s" if target else "no target"
        print(f"  {int(on * 100):>3}% {w}x{h:<5} ({len(o):>6} lines) ours {to:8.3f} s {mo:8.1f} MB | {goal}")
    # Stitching alone on the dense full-HD maps: the decoder with and without bridging (gap_bridge
    # 0 skips stitching and nothing else), the difference being the stitching time.
    for on in (1.0, 0.6):
        w, h = 1920, 1080
        m = dense_map(h, w, on)
        _, t_all, _ = measure(lambda: pp.decode_polylines(m, ["a"], h, w), repeat)
        _, t_none, _ = measure(lambda: pp.decode_polylines(m, ["a"], h, w, gap_bridge=0), repeat)
        print(f"  stitch {int(on * 100):>3}% {w}x{h}: {t_all - t_none:6.3f} s (decode {t_all:.3f} s, with "
              f"gap_bridge 0 {t_none:.3f} s) | target {STITCH_TARGET:.1f} s; {STITCH_BEFORE[on]:.1f} s recorded before "
              f"the live-end bitmap")


def bench_size(h, w, repeat, threads):
    print(f"\n== {w}x{h}, {len(CLASSES)} classes ==")
    t0 = time.perf_counter()
    lines, blobs, regions = polyline_maps(h, w), keypoint_maps(h, w), polygon_maps(h, w)
    print(f"  maps generated in {time.perf_counter() - t0:.1f} s")

    # Polygons.
    r, tr, mr = measure(lambda: ref.decode_polygons(regions, CLASSES, h, w), repeat)
    o, to, mo = measure(lambda: pp.decode_polygons(regions, CLASSES, h, w), repeat)
    row(f"polygons ({len(o)})", tr, mr, to, mo, r == o)
    _, tb, _ = measure(lambda: [np.greater(regions[c], 0.5) for c in range(len(CLASSES))], repeat)
    print(f"    reading the maps once (a floor both sides pay): {tb:.3f} s")

    # Keypoints.
    r, tr, mr = measure(lambda: ref.decode_keypoints(blobs, CLASSES, h, w, 640), repeat)
    o, to, mo = measure(lambda: pp.decode_keypoints(blobs, CLASSES, h, w, 640), repeat)
    row(f"keypoints ({len(o)})", tr, mr, to, mo, r == o)

    # Polylines, step by step on class 0 .. 7 together.
    masks = [(lines[c] > 0.5).astype(np.uint8) * 255 for c in range(len(CLASSES))]
    rs, tr, mr = measure(lambda: [ref.skeletonize(m) for m in masks], repeat)
    os_, to, mo = measure(lambda: [pp.skeletonize(m) for m in masks], repeat)
    row("  thinning", tr, mr, to, mo, "n/a (skimage vs Zhang-Suen)")
    skel_px = sum(int((s > 0).sum()) for s in os_)

    rt, tr, mr = measure(lambda: [ref.trace_polylines(s, min_len=0) for s in os_], repeat)
    ot, to, mo = measure(lambda: [pp.trace_polylines(s, min_len=0) for s in os_], repeat)
    n_frag = sum(len(c) for c in ot)
    row(f"  trace ({skel_px} px) *", tr, mr, to, mo, [plain_chains(c) for c in rt] == [plain_chains(c) for c in ot])

    rst, tr, mr = measure(lambda: [ref.stitch_chains(c, 16.0) for c in rt], repeat)
    ost, to, mo = measure(lambda: [pp.stitch_chains(c, 16.0) for c in ot], repeat)
    row(f"  stitch ({n_frag} fr) *", tr, mr, to, mo,
        [plain_chains(c) for c in rst] == [plain_chains(c) for c in ost])

    print("    * through the Python face: building the chains as Python lists dominates; inside")
    print("      decode_polylines tracing and stitching stay in C++.")

    # Full decoders: the reference with the thinning it would use here (scikit-image when the cv2
    # wheel lacks ximgproc) against ours; identity on the same skeletons, both ways.
    r, tr, mr = measure(lambda: ref.decode_polylines(lines, CLASSES, h, w), repeat)
    o, to, mo = measure(lambda: pp.decode_polylines(lines, CLASSES, h, w), repeat)
    same_zs = ref.decode_polylines(lines, CLASSES, h, w, skeleton_fn=pp.skeletonize) == o
    saved = pp._SKELETONIZE_BACKEND
    try:
        pp._SKELETONIZE_BACKEND = "skimage"
        same_sk = pp.decode_polylines(lines, CLASSES, h, w) == r
    finally:
        pp._SKELETONIZE_BACKEND = saved
    row(f"polylines ({len(o)})", tr, mr, to, mo, f"zhang-suen {same_zs}, skimage {same_sk}")

    with all_cpus():
        thread_section(h, w, repeat, threads, (regions, blobs, lines))


class all_cpus:
    """Lifts the one-CPU hold for the block (the concurrency figures need every core)."""

    def __enter__(self):
        self.held = os.sched_getaffinity(0)
        os.sched_setaffinity(0, ALL_CPUS)

    def __exit__(self, *exc):
        os.sched_setaffinity(0, self.held)


def thread_section(h, w, repeat, threads, maps):
    """`threads` concurrent calls against one call. A call spreads its classes over the cores, so
    with one class per call the figure isolates what releasing the GIL gives."""
    regions, blobs, lines = maps
    for k in (1, len(CLASSES)):
        names = CLASSES[:k]
        print(f"  {threads} concurrent calls vs one, {k} class{'es' if k > 1 else ''} per call:")
        for name, fn in [("polygons", lambda: pp.decode_polygons(regions[:k], names, h, w)),
                         ("keypoints", lambda: pp.decode_keypoints(blobs[:k], names, h, w, 640)),
                         ("polylines", lambda: pp.decode_polylines(lines[:k], names, h, w))]:
            _, one, _ = measure(fn, repeat)
            many = min(concurrent(fn, threads) for _ in range(repeat))
            print(f"    {name:<10} 1 call {one:7.3f} s | {threads} calls at once {many:7.3f} s | "
                  f"throughput x{threads * one / many:5.2f}")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="1024x1024,4000x3000", help="comma-separated WxH list")
    ap.add_argument("--repeat", type=int, default=2, help="runs per measurement (best time is kept)")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--no-dense", action="store_true", help="leave out the dense-map section")
    args = ap.parse_args(argv)
    cpu = max(ALL_CPUS)
    os.sched_setaffinity(0, {cpu})
    print(f"numpy {np.__version__}, cv2 {cv2.__version__} (ximgproc: {hasattr(cv2, 'ximgproc')}), "
          f"cores {os.cpu_count()}, load {os.getloadavg()[0]:.1f}; single calls held to CPU {cpu}")
    for size in args.sizes.split(","):
        w, h = (int(v) for v in size.lower().split("x"))
        bench_size(h, w, args.repeat, args.threads)
    if not args.no_dense:
        dense_section(args.repeat)


if __name__ == "__main__":
    main()
