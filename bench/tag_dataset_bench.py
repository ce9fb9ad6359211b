"""TagDataset.__getitem__ (quorel_engine.quorel_tag.train_tag) next to the same torchvision
pipeline applied to the Pillow image (the instance's own train_tf / val_tf), on photo-sized JPEG
and PNG files, at the default 640-pixel input. Both sides draw the same random numbers (torch is
reseeded per item), so their tensors are compared too. Prints milliseconds per item.

    python bench/tag_dataset_bench.py [--images 32] [--size 640] [--repeat 3]
"""
import argparse
import os
import sys
import tempfile
import time

import numpy as np
import torch
from PIL import Image


def make_images(folder, n, rng):
    names = []
    for i in range(n):
        h, w = (480, 640) if i % 2 else (720, 1280)
        y, x = np.mgrid[0:h, 0:w]
        arr = np.stack([(x * 255 // w), (y * 255 // h), ((x + y) % 256)], -1).astype(np.uint8)
        arr = (arr + rng.integers(0, 40, arr.shape)).clip(0, 255).astype(np.uint8)
        name = f"img_{i:03d}.{'jpg' if i % 4 < 3 else 'png'}"
        Image.fromarray(arr).save(os.path.join(folder, name), quality=90)
        names.append(name)
    return names


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--images", type=int, default=32)
    ap.add_argument("--size", type=int, default=640)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    torch.set_num_threads(1)
    from quorel_engine.quorel_tag.train_tag import TagDataset

    with tempfile.TemporaryDirectory(prefix="quorel_tag_bench_") as tmp:
        names = make_images(tmp, args.images, np.random.default_rng(0))
        samples = [(n, torch.zeros(3)) for n in names]
        print(f"{args.images} images (1280x720 and 640x480, 3/4 JPEG), input {args.size}")
        print(f"{'pipeline':<9} {'quorel ms':>10} {'pillow ms':>10} {'speed-up':>9}  same tensors")
        for augment in (False, True):
            ds = TagDataset(samples, tmp, args.size, ["a", "b", "c"], augment=augment)
            pipe = ds.train_tf if augment else ds.val_tf
            best_q = best_p = float("inf")
            same = True
            for _ in range(args.repeat):
                t_q = t_p = 0.0
                for i, name in enumerate(names):
                    torch.manual_seed(i)
                    t = time.perf_counter()
                    ours = ds[i][0]
                    t_q += time.perf_counter() - t
                    torch.manual_seed(i)
                    t = time.perf_counter()
                    ref = pipe(Image.open(os.path.join(tmp, name)).convert("RGB"))
                    t_p += time.perf_counter() - t
                    # JPEG decoders may differ by a level; PNG must match exactly.
                    tol = 0 if name.endswith(".png") else 0.1
                    same = same and (ours - ref).abs().max().item() <= tol
                best_q, best_p = min(best_q, t_q), min(best_p, t_p)
            n = len(names)
            print(f"{'train' if augment else 'val':<9} {best_q / n * 1e3:>10.2f} {best_p / n * 1e3:>10.2f} "
                  f"{best_p / best_q:>8.1f}x  {'yes' if same else 'NO'}")


if __name__ == "__main__":
    sys.exit(main())
