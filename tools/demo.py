"""The README's demo: the real job on a small sample dataset, with settings small enough for a CPU.

It makes the sample dataset in all five formats and reads each back, merges two CVAT files, then
runs the `quorel` command the way a user does: generates a signing key pair, trains all five
heads on the sample (networks built from their configurations, nothing pretrained, nothing
downloaded; the box and tag heads long enough to learn the sample), signs the bundle, verifies
it against the pinned public key, shows that a tampered copy is refused, predicts on a few
images (drawn images, CVAT XML and COCO JSON), compares the bundle's boxes and tags with the
ground truth of sample images it never trained on, and lists and unpacks the bundle. Everything
goes under ./demo_output."""
import os
import resource
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_sample_dataset import make_sample_dataset  # noqa: E402

OUT = os.path.abspath("demo_output")


# The sample: images to train on, and held-out images (another seed) to check the bundle on.
TRAIN_IMAGES, HELD_OUT_IMAGES, IMAGE_SIZE = 128, 12, (160, 120)


def datasets():
    from quorel_engine.quorel_data import loaders

    data = os.path.join(OUT, "dataset")
    truth = make_sample_dataset(data, num_images=TRAIN_IMAGES, image_size=IMAGE_SIZE)
    print(f"== sample dataset: {len(truth)} images in {data}")
    for fmt, folder, images in [("cvat", "cvat", "images"), ("coco", "coco", "images"), ("yolo", "yolo", "yolo/images"),
                                ("voc", "voc", "images"), ("labelme", "labelme", "images")]:
        path = os.path.join(data, folder)
        detected = loaders.detect_format(path)
        records, labels = loaders.load_dataset(path, img_dir=os.path.join(data, images), log_fn=lambda _: None)
        counts = {k: sum(len(r[k]) for r in records) for k in ("bboxes", "polygons", "keypoints", "polylines", "tags")}
        print(f"{fmt:<8} detected as {detected:<8} {len(records)} images, {len(labels)} labels, "
              + ", ".join(f"{v} {k}" for k, v in counts.items()))

    print("== merging two CVAT files")
    from xml.etree import ElementTree

    src = os.path.join(data, "cvat", "annotations.xml")
    tree = ElementTree.parse(src)
    root = tree.getroot()
    half = [e for e in root.findall("image")][len(truth) // 2:]
    for e in half:
        root.remove(e)
    first = os.path.join(OUT, "merge", "first.xml")
    os.makedirs(os.path.dirname(first))
    tree.write(first)
    second_tree = ElementTree.parse(src)
    for e in second_tree.getroot().findall("image")[:len(truth) // 2]:
        second_tree.getroot().remove(e)
    second = os.path.join(OUT, "merge", "second.xml")
    second_tree.write(second)
    subprocess.run([sys.executable, "-m", "quorel_engine.merge_xml_annotations", first, second,
                    "--out", os.path.join(OUT, "merge", "merged.xml"),
                    "--images-dir", os.path.join(data, "images")], check=True)
    return data


# Training from scratch on the CPU: YOLO built from its configuration and every backbone without
# pretrained weights, so nothing is downloaded. The box and tag heads get enough steps (the tag
# head a small batch and a learning rate fit for a short run from scratch) to learn the sample;
# the polygon, keypoint and polyline heads train one epoch on 32-pixel inputs, only to show their
# outputs. Sizes picked by measuring on two cores: the training step takes about a minute and a half.
SMALL = ["--imgsz", "128", "--device", "cpu",
         "--set", "YOLO_BBOX_MODEL_SIZE=yolov8n.yaml", "--set", "YOLO_EPOCHS=16", "--set", "YOLO_BATCH_SIZE=8",
         "--set", "TAG_EPOCHS=4", "--set", "TAG_BATCH_SIZE=4", "--set", "TAG_LR=0.001",
         "--set", "TAG_PRETRAINED=false",
         "--set", "POLYGON_USE_SEG=true", "--set", "NUM_WORKERS=0",
         *[item for prefix in ("POLYGON_SEG_", "KP_SEG_", "POLY_SEG_")
           for item in ("--set", f"{prefix}BACKBONE=hrnet_w18_small", "--set", f"{prefix}PRETRAINED=false",
                        "--set", f"{prefix}INPUT_SIZE=32", "--set", f"{prefix}EPOCHS=1",
                        "--set", f"{prefix}BATCH_SIZE=16",
                        "--set", f"{prefix}LR=0.001")],
         "--set", "KP_SEG_DISK_RADIUS=1"]


def _iou(a, b):
    ix = max(0.0, min(a[2], b[2]) - max(a[0], b[0]))
    iy = max(0.0, min(a[3], b[3]) - max(a[1], b[1]))
    inter = ix * iy
    union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / union if union > 0 else 0.0


def compare(truth, predictions):
    """One line comparing a bundle's boxes and tags with the ground truth of the same images.

    `truth` holds the sample's records, `predictions` the detection lists of those images in the
    same order. A predicted box is right when it has a ground-truth box of its label, not yet
    matched, with IoU >= 0.5 (the highest-scoring boxes match first); an image's tags are right
    when the predicted tag set is exactly its ground truth."""
    found = false_boxes = want = tags_right = 0
    for rec, dets in zip(truth, predictions):
        gt = [(b["label"], (b["xtl"], b["ytl"], b["xbr"], b["ybr"])) for b in rec["bboxes"]]
        want += len(gt)
        free = list(range(len(gt)))
        for d in sorted((d for d in dets if d["type"] == "bbox"), key=lambda d: -d["score"]):
            ious = [(_iou(d["box"], gt[i][1]), i) for i in free if gt[i][0] == d["label"]]
            best = max(ious, default=(0.0, None))
            if best[0] >= 0.5:
                free.remove(best[1])
                found += 1
            else:
                false_boxes += 1
        predicted = {d["label"] for d in dets if d["type"] == "tag"}
        tags_right += predicted == {t["label"] for t in rec["tags"]}
    return (f"held-out check on {len(truth)} images: boxes {found}/{want} found (IoU >= 0.5, right label), "
            f"{false_boxes} false; tags right on {tags_right}/{len(truth)} images")


def held_out_check(model, pub, seed=1000):
    """Predicts on sample images the bundle never trained on and prints the comparison."""
    from quorel_infer import QuorelModel

    folder = os.path.join(OUT, "held_out")
    truth = make_sample_dataset(folder, num_images=HELD_OUT_IMAGES, image_size=IMAGE_SIZE, seed=seed)
    net = QuorelModel(model, verify_key=pub, device="cpu")
    results = net.predict([os.path.join(folder, "images", r["name"]) for r in truth])
    line = compare(truth, list(results))
    print(line)
    return line


def _child_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def quorel(*args, check=True, **kw):
    """Runs the installed `quorel` command, as a user would."""
    command = os.path.join(os.path.dirname(sys.executable), "quorel")
    print("$ quorel " + " ".join(args), flush=True)
    return subprocess.run([command, *args], check=check, **kw)


def main():
    shutil.rmtree(OUT, ignore_errors=True)
    # Ultralytics stays offline and keeps its settings inside the demo folder.
    os.environ.setdefault("YOLO_OFFLINE", "true")
    os.environ.setdefault("YOLO_CONFIG_DIR", os.path.join(OUT, "ultralytics"))
    os.makedirs(os.environ["YOLO_CONFIG_DIR"], exist_ok=True)
    data = datasets()

    print("== generating a signing key pair")
    key = os.path.join(OUT, "keys", "quorel_signing")
    quorel("keys", "generate", "--out", key)

    print("== training every head on the sample dataset (from scratch, CPU)")
    run = os.path.join(OUT, "run")
    started, cpu_before = time.monotonic(), _child_cpu_seconds()
    quorel("train", "--dataset", os.path.join(data, "cvat", "annotations.xml"),
           "--images", os.path.join(data, "images"), "--output", run, *SMALL)
    # The processor time says what the step costs on an idle machine, whatever else runs here.
    print(f"training took {time.monotonic() - started:.0f} s ({_child_cpu_seconds() - cpu_before:.0f} "
          "processor-seconds)")
    model = os.path.join(run, "quorel_model.pt")
    if not os.path.isfile(model):
        sys.exit("demo failed: training wrote no bundle")

    print("== signing the bundle, and verifying it against the pinned public key")
    quorel("sign", model, "--key", key)
    quorel("verify", model, "--key", key + ".pub")

    print("== a tampered copy is refused")
    import torch

    from quorel_infer import bundle

    payload = bundle.load_bundle(model)
    first = sorted(payload["files"])[0]
    payload["files"][first] += b"\0"
    tampered = os.path.join(OUT, "tampered.pt")
    torch.save(payload, tampered)
    refused = quorel("verify", tampered, "--key", key + ".pub", check=False, capture_output=True, text=True)
    if refused.returncode == 0:
        sys.exit("demo failed: a tampered bundle verified")
    print("refused:", refused.stderr.strip().splitlines()[-1])

    print("== predicting on a few images")
    few = os.path.join(OUT, "predict_images")
    os.makedirs(few)
    for name in sorted(os.listdir(os.path.join(data, "images")))[:3]:
        shutil.copy(os.path.join(data, "images", name), few)
    predictions = os.path.join(OUT, "predictions")
    quorel("predict", "--model", model, "--source", few, "--output", predictions, "--device", "cpu",
           "--verify-key", key + ".pub")
    print("drawn images:", ", ".join(sorted(os.listdir(os.path.join(predictions, "annotated")))))
    print("exports:     ", ", ".join(sorted(f for f in os.listdir(predictions) if f.startswith("predictions_"))))

    print("== the bundle on sample images it never trained on")
    held_out_check(model, key + ".pub")

    print("== listing and unpacking with the bundle command")
    command = os.path.join(os.path.dirname(sys.executable), "quorel-bundle")
    subprocess.run([command, model, "--list", "--unpack", "--into", os.path.join(OUT, "unpacked")], check=True)
    print("demo finished: see", OUT)


if __name__ == "__main__":
    main()
