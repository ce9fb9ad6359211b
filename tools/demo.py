"""The README's demo: packs a small run folder into a signed model bundle, then verifies,
lists and unpacks it the way a recipient would. Everything goes under ./demo_output."""
import os
import shutil
import subprocess
import sys

import torch

from quorel_infer import bundle, signing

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


def main():
    shutil.rmtree(OUT, ignore_errors=True)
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
    subprocess.run([sys.executable, "-m", "quorel_infer.bundle", path, "--list", "--unpack",
                    "--into", os.path.join(OUT, "unpacked")], check=True)
    print("demo finished: see", OUT)


if __name__ == "__main__":
    main()
