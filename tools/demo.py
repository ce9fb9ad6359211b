"""The README's demo. It makes the small sample dataset in all five formats and reads each back,
merges two CVAT files, then packs a small run folder into a signed model bundle and verifies,
lists and unpacks it the way a recipient would. Everything goes under ./demo_output."""
import os
import shutil
import subprocess
import sys

import torch

from quorel_infer import bundle, signing

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_sample_dataset import make_sample_dataset  # noqa: E402

OUT = os.path.abspath("demo_output")


def make_run_folder(run):
    """A run folder as a training run leaves it: per-head checkpoints with their class lists."""
    heads = {
        "keypoint": ("quorel_keypoint/best_seg.pt", "kp_classes.json", '["corner", "centre"]'),
        "polyline": ("quorel_polyline/best_seg.pt", "polyline_classes.json", '["crack"]'),
        "tag": ("quorel_tag/best.pt", "tag_names.json", '["day", "night"]'),
    }
    results = {}
    for head, (ckpt, sidecar, classes) in heads.items():
        path = os.path.join(run, ckpt)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        torch.save({"model_state": {"weight": torch.zeros(8, 8)}, "class_names": classes}, path)
        with open(os.path.join(os.path.dirname(path), sidecar), "w") as f:
            f.write(classes)
        results[head] = path
    return results


def datasets():
    from quorel_engine.quorel_data import loaders

    data = os.path.join(OUT, "dataset")
    truth = make_sample_dataset(data, num_images=8)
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


def main():
    shutil.rmtree(OUT, ignore_errors=True)
    datasets()
    run = os.path.join(OUT, "run")
    results = make_run_folder(run)

    print("== generating a signing key pair")
    priv, pub = signing.generate_keypair(os.path.join(OUT, "keys", "quorel_signing"))
    print(f"private key: {priv}\npublic key:  {pub}")

    print("== packing and signing the run folder")
    path = bundle.write_bundle(run, results, present_types=list(results), dataset_format="coco", sign_key=priv,
                               train_meta={"quorel_version": "0.3.3"})

    print("== verifying against the pinned public key")
    payload = bundle.load_bundle(path, verify_key=pub)
    print(f"verified: {len(payload['files'])} files, signed by the pinned key")

    print("== a tampered copy is refused")
    payload["files"]["quorel_tag/best.pt"] += b"\0"
    tampered = os.path.join(OUT, "tampered.pt")
    torch.save(payload, tampered)
    try:
        bundle.load_bundle(tampered, verify_key=pub)
        sys.exit("demo failed: a tampered bundle verified")
    except RuntimeError as err:
        print(f"refused: {err}")

    print("== listing and unpacking with the bundle command")
    command = os.path.join(os.path.dirname(sys.executable), "quorel-bundle")
    subprocess.run([command, path, "--list", "--unpack", "--into", os.path.join(OUT, "unpacked")], check=True)
    print("demo finished: see", OUT)


if __name__ == "__main__":
    main()
