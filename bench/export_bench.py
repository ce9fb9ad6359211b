"""CVAT XML and COCO JSON export of a large run (10,000 images x 100 detections by default), by
quorel_infer.export next to the plain-Python writers of bench/export_reference.py (ElementTree +
minidom, json). Each writer runs in its own interpreter, so its peak memory (max RSS above the
interpreter's own) is its own; the documents' bytes are compared by digest. Prints a table.

    python bench/export_bench.py [--images 10000] [--dets 100]
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

STEP = r'''
import hashlib, random, resource, sys, time
sys.path.insert(0, sys.argv[4])
n_images, n_dets, which = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rng = random.Random(0)
labels = [f"class_{i:02d}" for i in range(20)] + ["a & b", "caf\u00e9"]

def pts(n):
    return [(rng.uniform(0, 1920), rng.uniform(0, 1080)) for _ in range(n)]

preds, meta = {}, {}
for i in range(n_images):
    dets = []
    for k in range(n_dets):
        kind = k % 10
        lab, sc = rng.choice(labels), rng.random()
        if kind < 3:
            x, y = rng.uniform(0, 1800), rng.uniform(0, 1000)
            dets.append({"type": "bbox", "box": [x, y, x + rng.uniform(1, 100), y + rng.uniform(1, 80)], "score": sc, "label": lab})
        elif kind < 5:
            dets.append({"type": "polygon", "points": [(float(int(x)), float(int(y))) for x, y in pts(12)], "score": sc,
                         "label": lab, "_diag_area_pct": 1.0, "_diag_n_vertices": 12})
        elif kind < 6:
            dets.append({"type": "polyline", "points": [(float(int(x)), float(int(y))) for x, y in pts(8)], "score": sc, "label": lab})
        elif kind < 9:
            dets.append({"type": "keypoint", "x": float(int(rng.uniform(0, 1920))), "y": float(int(rng.uniform(0, 1080))), "score": sc, "label": lab})
        else:
            dets.append({"type": "tag", "label": lab, "score": sc})
    preds[f"img_{i:05d}.jpg"] = dets
    meta[f"img_{i:05d}.jpg"] = {"width": 1920, "height": 1080}
names = labels[:20]
if which == "ours":
    from quorel_infer import export
else:
    import export_reference as ref
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
if which == "ours":
    t = time.perf_counter(); xml = export.to_cvat(preds, meta).encode("utf-8"); t_xml = time.perf_counter() - t
    t = time.perf_counter(); _, js = export._coco_document(preds, meta, names); t_js = time.perf_counter() - t
else:
    t = time.perf_counter(); xml = ref.to_cvat(preds, meta).encode("utf-8"); t_xml = time.perf_counter() - t
    t = time.perf_counter(); js = ref.coco_text(ref.to_coco(preds, meta, names)).encode("utf-8"); t_js = time.perf_counter() - t
peak = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base) / 1024
print(t_xml, t_js, peak, hashlib.sha256(xml).hexdigest(), hashlib.sha256(js).hexdigest(), len(xml), len(js))
'''


def run(which, images, dets):
    out = subprocess.run([sys.executable, "-c", STEP, str(images), str(dets), which, HERE],
                         capture_output=True, text=True)
    if out.returncode != 0:
        return None, out.stderr.strip().splitlines()[-1:]
    f = out.stdout.split()
    return (float(f[0]), float(f[1]), float(f[2]), f[3], f[4], int(f[5]), int(f[6])), None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--images", type=int, default=10000)
    ap.add_argument("--dets", type=int, default=100)
    args = ap.parse_args()
    print(f"export of {args.images} images x {args.dets} detections")
    ours, err = run("ours", args.images, args.dets)
    if err:
        print("quorel_infer.export failed:", err)
        return
    ref, err = run("reference", args.images, args.dets)
    print(f"{'writer':<28}{'CVAT s':>10}{'COCO s':>10}{'peak MB':>10}{'XML MB':>9}{'JSON MB':>9}")
    print(f"{'quorel_infer.export':<28}{ours[0]:>10.2f}{ours[1]:>10.2f}{ours[2]:>10.0f}{ours[5] / 1e6:>9.1f}{ours[6] / 1e6:>9.1f}")
    if err:
        print("reference failed:", err)
        return
    print(f"{'ElementTree+minidom / json':<28}{ref[0]:>10.2f}{ref[1]:>10.2f}{ref[2]:>10.0f}{ref[5] / 1e6:>9.1f}{ref[6] / 1e6:>9.1f}")
    print(f"speed-up: CVAT {ref[0] / ours[0]:.1f}x, COCO {ref[1] / ours[1]:.1f}x; "
          f"identical bytes: CVAT {ours[3] == ref[3]}, COCO {ours[4] == ref[4]}")


if __name__ == "__main__":
    main()
