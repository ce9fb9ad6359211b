"""Reference for bench/warm_start_bench.py: the class-aware weight transfer written as a plain
Python loop over the state dict (same probes, same checks, same copies, one row at a time)."""


def shapes(module):
    return {k: tuple(v.shape) for k, v in module.state_dict().items()}


def class_axes(build):
    a = shapes(build(200))
    b = shapes(build(201))
    axes, other = {}, set()
    for k, s in a.items():
        if k not in b or s == b[k]:
            continue
        t = b[k]
        diff = [i for i in range(len(s)) if s[i] != t[i]] if len(s) == len(t) else []
        if len(diff) == 1 and s[diff[0]] == 200 and t[diff[0]] == 201:
            axes[k] = diff[0]
        else:
            other.add(k)
    return axes, other


def transfer(new_model, old_state, old_classes, new_classes, build):
    new_sd = new_model.state_dict()
    axes, other = class_axes(build)
    same = list(old_classes) == list(new_classes)
    dependent = set(axes) | other
    if len(old_classes) != len(new_classes):
        skel = shapes(build(len(old_classes)))
        dependent |= {k for k, s in skel.items() if k in new_sd and tuple(new_sd[k].shape) != s}
    bad = [k for k, v in new_sd.items()
           if k not in dependent and (k not in old_state or tuple(old_state[k].shape) != tuple(v.shape))]
    if bad:
        raise ValueError(f"{len(bad)} of {len(new_sd)} tensors differ, e.g. {bad[0]!r}")
    index = {name: i for i, name in enumerate(old_classes)}
    pairs = [(j, index[n]) for j, n in enumerate(new_classes) if n in index]
    merged = {}
    counts = dict(transferred=0, class_remapped=0, reset=0, class_reset=0)
    for k, fresh in new_sd.items():
        old = old_state.get(k)
        ax = axes.get(k)
        if (ax is not None and old is not None and old.dim() == fresh.dim() and old.shape[ax] == len(old_classes)
                and all(old.shape[d] == fresh.shape[d] for d in range(fresh.dim()) if d != ax)):
            t = fresh.detach().clone()
            src = old.detach().to(t.dtype)
            for j, i in pairs:
                t.select(ax, j).copy_(src.select(ax, i))
            merged[k] = t
            counts["class_remapped"] += 1
        elif ax is None and old is not None and tuple(old.shape) == tuple(fresh.shape) and (same or k not in other):
            merged[k] = old.detach().to(fresh.dtype)
            counts["transferred"] += 1
        else:
            merged[k] = fresh
            counts["reset"] += 1
            counts["class_reset"] += ax is not None
    new_model.load_state_dict(merged, strict=True)
    return counts
