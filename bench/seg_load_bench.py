"""Loading segmentation and tag heads through the checked loader (sized on the meta device,
compared with the stored tensors, made from them) next to the plain way (build the network on the
CPU, load_state_dict), for a few backbones; and the refusal of files describing huge networks
(a giant backbone, many classes) next to an interpreter that only imports the packages.
Each step runs in its own interpreter so its time and peak memory (max RSS) are its own. Prints
a table; asserts nothing.

    python bench/seg_load_bench.py [--backbones hrnet_w18_small,hrnet_w18] [--repeat 3]
"""
import argparse
import os
import subprocess
import sys
import tempfile

STEP = r'''
import resource, sys, time
import torch
from quorel_infer import models
step, path = sys.argv[1], sys.argv[2]
import timm, torchvision.models  # imported by both ways alike, outside the timing
t = time.perf_counter()
if step == "checked seg":
    models._load_seg_checkpoint(path, "cpu")
elif step == "plain seg":
    ckpt = torch.load(path, map_location="cpu", weights_only=True)
    c = ckpt["config"]
    net = models.HRNetSegModel(c["backbone"], len(c["classes"]), False)
    net.load_state_dict(ckpt["state_dict"])
    net.eval()
elif step == "checked tag":
    models._load_tag_checkpoint(path, 2, "cpu")
elif step == "plain tag":
    ckpt = torch.load(path, map_location="cpu", weights_only=True)
    net = models.TagClassifier(2, pretrained=False)
    net.load_state_dict(ckpt["model_state_dict"])
    net.eval()
elif step == "refuse":
    try:
        models._load_seg_checkpoint(path, "cpu")
        raise SystemExit("loaded")
    except RuntimeError:
        pass
elif step == "imports only":
    pass
print(f"{time.perf_counter() - t:.3f} {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024}")
'''

MAKE = r'''
import sys, torch
from quorel_infer import models
kind, path, backbone, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
if kind == "tag":
    net = models.TagClassifier(2, pretrained=False)
    torch.save({"model_state_dict": net.state_dict(), "input_size": 64}, path)
else:
    net = models.HRNetSegModel(backbone, 2, False)
    classes = ["a", "b"] if kind in ("seg", "giant") else [f"c{i}" for i in range(n)]
    torch.save({"state_dict": net.state_dict(),
                "config": {"backbone": backbone if kind != "giant" else "vit_gigantic_patch14_clip_224",
                           "classes": classes, "input_size": 64}}, path)
'''


def run(code, *args):
    out = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, check=True)
    return out.stdout.split()


def best(step, path, repeat):
    runs = [tuple(map(float, run(STEP, step, path))) for _ in range(repeat)]
    return min(r[0] for r in runs), max(r[1] for r in runs)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--backbones", default="hrnet_w18_small,hrnet_w18")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    rows = []
    with tempfile.TemporaryDirectory() as work:
        for bb in args.backbones.split(","):
            p = os.path.join(work, f"{bb}.pt")
            run(MAKE, "seg", p, bb, "2")
            mb = os.path.getsize(p) / 2**20
            for step in ("checked seg", "plain seg"):
                rows.append((f"{step} ({bb}, {mb:.0f} MB file)",) + best(step, p, args.repeat))
        p = os.path.join(work, "tag.pt")
        run(MAKE, "tag", p, "-", "0")
        for step in ("checked tag", "plain tag"):
            rows.append((f"{step} (efficientnet_b0)",) + best(step, p, args.repeat))
        base = args.backbones.split(",")[0]
        for kind, n, label in (("giant", "0", "refuse giant backbone"),
                               ("many", "500000", "refuse 500,000 classes (not the rows)"),
                               ("many", "6000000", "refuse 6,000,000 classes (description > 16 MB)")):
            p = os.path.join(work, f"{kind}{n}.pt")
            run(MAKE, kind, p, base, n)
            rows.append((label,) + best("refuse", p, args.repeat))
        rows.append(("imports only (reference)",) + best("imports only", "-", args.repeat))
    print(f"{'step':<48} {'seconds':>8} {'max RSS MB':>11}")
    for label, secs, rss in rows:
        print(f"{label:<48} {secs:>8.3f} {rss:>11.0f}")


if __name__ == "__main__":
    main()
