"""HRNetSegModel benchmark: the fused forward (each map reduced to 256 channels at its own
resolution, then resized and summed) against the plain order (every map resized, concatenated,
then reduced), on the same module and weights.

For each backbone and input side it prints the forward time (evaluation mode, no gradient, batch
1) and the training-step time (training mode, batch 2: forward, BCE loss, backward, SGD step) of
both orders, their ratio, and the largest difference of the logits (absolute and relative to the
largest logit). Best of `--repeat` runs after one warm-up; random weights (pretrained off, no
download).

    python bench/hrnet_fuse_bench.py                                  # w18_small 256/512, w18 256/512
    python bench/hrnet_fuse_bench.py --cases hrnet_w18:1024 --repeat 2
"""

import argparse
import os
import time

import torch
import torch.nn.functional as F

import quorel_infer.models as models

DEFAULT_CASES = "hrnet_w18_small:256,hrnet_w18_small:512,hrnet_w18:256,hrnet_w18:512"


def plain_forward(model, x):
    """The plain order: coarse maps resized to the stride-4 size, concatenated, then fused."""
    used = model.encoder(x)[1:]
    size = used[0].shape[-2:]
    z = torch.cat([used[0]] + [F.interpolate(f, size=size, mode="bilinear", align_corners=False)
                               for f in used[1:]], dim=1)
    z = model.classifier(model.fuse(z))
    return F.interpolate(z, size=x.shape[-2:], mode="bilinear", align_corners=False)


def fused_forward(model, x):
    return model(x)


def best_of(fn, repeat):
    fn()  # warm-up: allocator and kernel selection
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def forward_time(model, forward, x, repeat):
    model.eval()

    def run():
        with torch.no_grad():
            forward(model, x)

    return best_of(run, repeat)


def step_time(model, forward, x, target, repeat):
    model.train()
    opt = torch.optim.SGD(model.parameters(), lr=1e-4)
    state = {k: v.clone() for k, v in model.state_dict().items()}

    def run():
        opt.zero_grad(set_to_none=True)
        loss = F.binary_cross_entropy_with_logits(forward(model, x), target)
        loss.backward()
        opt.step()

    t = best_of(run, repeat)
    model.load_state_dict(state)  # both orders start from the same weights and statistics
    return t


def bench_case(backbone, side, repeat):
    torch.manual_seed(0)
    model = models.HRNetSegModel(backbone=backbone, num_classes=3, pretrained=False)
    x1 = torch.randn(1, 3, side, side)
    x2 = torch.randn(2, 3, side, side)
    target = (torch.rand(2, 3, side, side) > 0.5).float()

    model.eval()
    with torch.no_grad():
        a, b = plain_forward(model, x1), fused_forward(model, x1)
    diff = float((a - b).abs().max())
    rel = diff / max(float(a.abs().max()), 1e-30)

    fp = forward_time(model, plain_forward, x1, repeat)
    ff = forward_time(model, fused_forward, x1, repeat)
    sp = step_time(model, plain_forward, x2, target, repeat)
    sf = step_time(model, fused_forward, x2, target, repeat)
    print(f"  {backbone:<16} {side:>5} | forward plain {fp:7.3f} s fused {ff:7.3f} s x{fp / ff:5.2f} | "
          f"train step plain {sp:7.3f} s fused {sf:7.3f} s x{sp / sf:5.2f} | "
          f"max diff {diff:.2e} ({rel:.1e} rel)", flush=True)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cases", default=DEFAULT_CASES, help="comma-separated backbone:side list")
    ap.add_argument("--repeat", type=int, default=3, help="timed runs per figure (best kept)")
    ap.add_argument("--threads", type=int, default=min(2, len(os.sched_getaffinity(0))),
                    help="torch threads (default: 2, as on the CI machine)")
    args = ap.parse_args(argv)
    torch.set_num_threads(args.threads)
    print(f"torch {torch.__version__}, {torch.get_num_threads()} threads, cores allowed "
          f"{len(os.sched_getaffinity(0))}, load {os.getloadavg()[0]:.1f}")
    print("targets: train step x2.5 (hrnet_w18_small, 256), x1.2 (hrnet_w18, 512)")
    for case in args.cases.split(","):
        backbone, side = case.rsplit(":", 1)
        bench_case(backbone, int(side), args.repeat)


if __name__ == "__main__":
    main()
