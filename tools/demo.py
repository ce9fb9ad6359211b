"""The README's demo: the real job on a small sample dataset, with settings tiny enough for a CPU.

It makes the sample dataset in all five formats and reads each back, merges two CVAT files, then
runs the `quorel` command the way a user does: generates a signing key pair, trains all five
heads on the sample (64-pixel inputs, 2 epochs, networks built from their configurations,
nothing downloaded), signs the bundle, verifies it against the pinned public key, shows that a
tampered copy is refused, predicts on a few images (drawn images, CVAT XML and COCO JSON), and
lists and unpacks the bundle. Everything goes under ./demo_output."""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_sample_dataset import make_sample_dataset  # noqa: E402

OUT = os.path.abspath("demo_output")


def datasets():
    from quorel_engine.quorel_data import loaders

    data = os.path.join(OUT, "dataset")
    truth = make_sample_dataset(data, num_images=12)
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


# Tiny training: small inputs, few epochs, YOLO built from its configuration and the backbones
# without pretrained weights, so nothing is downloaded and a CPU finishes in a few minutes.
TINY = ["--epochs", "2", "--imgsz", "64", "--batch", "4", "--device", "cpu",
        "--set", "YOLO_BBOX_MODEL_SIZE=yolov8n.yaml", "--set", "YOLO_POLYGON_MODEL_SIZE=yolov8n-seg.yaml",
        "--set", "POLYGON_USE_SEG=false",
        "--set", "KP_SEG_BACKBONE=hrnet_w18_small", "--set", "KP_SEG_PRETRAINED=false",
        "--set", "POLY_SEG_BACKBONE=hrnet_w18_small", "--set", "POLY_SEG_PRETRAINED=false",
        "--set", "POLYGON_SEG_BACKBONE=hrnet_w18_small", "--set", "POLYGON_SEG_PRETRAINED=false",
        "--set", "TAG_PRETRAINED=false", "--set", "NUM_WORKERS=0"]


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

    print("== training every head on the sample dataset (tiny settings, CPU)")
    run = os.path.join(OUT, "run")
    quorel("train", "--dataset", os.path.join(data, "cvat", "annotations.xml"),
           "--images", os.path.join(data, "images"), "--output", run, *TINY)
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

    print("== listing and unpacking with the bundle command")
    command = os.path.join(os.path.dirname(sys.executable), "quorel-bundle")
    subprocess.run([command, model, "--list", "--unpack", "--into", os.path.join(OUT, "unpacked")], check=True)
    print("demo finished: see", OUT)


if __name__ == "__main__":
    main()
