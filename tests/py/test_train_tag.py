"""The tag head: samples, thresholds, the dataset's pixels against torchvision, and tiny runs."""
import json
import os
import random
import re

import numpy as np
import pytest
import torch
from PIL import Image

from fixtures.tiny_training import sample_dataset, tiny_training
from quorel_engine.quorel_tag import train_tag as tt

pytestmark = pytest.mark.usefixtures("few_torch_threads")


def rec(name, *tags):
    return {"name": name, "tags": [{"label": t} for t in tags]}


# ---- vocabulary and samples ------------------------------------------------------------------

def test_vocabulary_is_sorted_by_code_point():
    assert tt.get_tag_names_from_xml([rec("1", "b"), rec("2", "a"), rec("3", "b", "B")]) == ["B", "a", "b"]
    assert tt.get_tag_names_from_xml([rec("1")]) == []


@pytest.mark.parametrize("n_pos, n_neg, kept", [(1, 10, 0), (5, 10, 2), (15, 10, 4), (25, 10, 8), (15, 3, 3)])
def test_negatives_kept_per_positive(n_pos, n_neg, kept):
    images = [rec(f"p{i}", "a") for i in range(n_pos)] + [rec(f"n{i}") for i in range(n_neg)]
    pos, neg = tt.build_tag_samples(images, ["a"], 0.3, 42)
    assert [p[0] for p in pos] == [f"p{i}" for i in range(n_pos)]
    want = random.Random(42).sample([f"n{i}" for i in range(n_neg)], kept) if kept else []
    assert [n[0] for n in neg] == want
    assert all(torch.equal(n[1], torch.zeros(1)) for n in neg)


def test_labels_are_multi_hot_float32_and_owned():
    images = [rec("x", "b", "b", "z"), {"name": "y", "tags": None}, {"name": "w"}, rec("v", "z")]
    pos, neg = tt.build_tag_samples(images, ["a", "b"], 10.0, 1)
    assert [p[0] for p in pos] == ["x"]
    label = pos[0][1]
    assert label.dtype == torch.float32 and label.tolist() == [0.0, 1.0]
    assert sorted(n[0] for n in neg) == ["v", "w", "y"]
    assert len({id(s[1]) for s in pos + neg}) == 4
    again = tt.build_tag_samples(images, ["a", "b"], 10.0, 1)
    assert [n[0] for n in again[1]] == [n[0] for n in neg]
    assert tt.build_tag_samples(images, ["a", "b"], 0, 1)[1] == []


# ---- per-tag thresholds ----------------------------------------------------------------------

def reference_thresholds(logits, labels):
    probs = torch.sigmoid(logits)
    out = []
    for c in range(probs.shape[1]):
        p, y = probs[:, c], labels[:, c]
        best_t, best_f1 = 0.5, 0.0
        for t in torch.linspace(0.05, 0.95, 19):
            pred = (p > t).float()
            tp, fp, fn = (pred * y).sum(), (pred * (1 - y)).sum(), ((1 - pred) * y).sum()
            prec, rec_ = tp / max(tp + fp, 1e-6), tp / max(tp + fn, 1e-6)
            f1 = 2 * prec * rec_ / max(prec + rec_, 1e-6)
            if float(f1) > best_f1:
                best_f1, best_t = float(f1), float(t)
        out.append(round(best_t, 3))
    return out


def test_thresholds_pick_the_lowest_best_grid_value():
    logit = lambda p: float(np.log(p / (1 - p)))
    logits = torch.tensor([[logit(0.97), logit(0.3), logit(0.6)],
                           [logit(0.96), logit(0.2), logit(0.12)],
                           [logit(0.01), logit(0.4), logit(0.11)]])
    labels = torch.tensor([[1.0, 0.0, 1.0], [1.0, 0.0, 0.0], [0.0, 0.0, 0.0]])
    got = tt._per_class_thresholds(logits, labels)
    # Perfect from 0.05 up: the lowest wins; no positive: 0.5; the third separates above 0.12.
    assert got == [0.05, 0.5, 0.15]
    assert tt._per_class_thresholds(torch.zeros(0, 2), torch.zeros(0, 2)) == [0.5, 0.5]


def test_thresholds_match_the_float32_computation():
    g = torch.Generator().manual_seed(5)
    logits = torch.randn(200, 6, generator=g) * 2
    labels = (torch.rand(200, 6, generator=g) < torch.linspace(0.02, 0.6, 6)).float()
    got = tt._per_class_thresholds(logits, labels)
    assert got == reference_thresholds(logits, labels)
    assert all(t in {round(0.05 * k, 3) for k in range(1, 20)} for t in got)


# ---- the dataset -------------------------------------------------------------------------------

def make_image(path, size, mode="RGB", seed=0):
    rng = np.random.default_rng(seed)
    h, w = size[1], size[0]
    arr = rng.integers(0, 256, (h, w, 4 if mode == "RGBA" else 3), dtype=np.uint8)
    arr[h // 3: h // 2, :, :3] = 255  # some flat structure for the resize to smooth
    img = Image.fromarray(arr, "RGBA" if mode == "RGBA" else "RGB")
    if mode == "L":
        img = img.convert("L")
    img.save(path)
    return str(path)


@pytest.fixture
def images(tmp_path):
    return {
        "wide": make_image(tmp_path / "wide.png", (100, 50)),
        "small": make_image(tmp_path / "small.png", (30, 21), seed=1),
        "grey": make_image(tmp_path / "grey.png", (70, 90), "L", seed=2),
        "alpha": make_image(tmp_path / "alpha.png", (64, 64), "RGBA", seed=3),
    }


def reference(ds, path, augment):
    pipeline = ds.train_tf if augment else ds.val_tf
    return pipeline(Image.open(path).convert("RGB"))


@pytest.mark.parametrize("augment", [False, True])
def test_items_match_the_torchvision_pipeline(tmp_path, images, augment):
    samples = [(os.path.basename(p), torch.tensor([1.0, 0.0])) for p in images.values()]
    ds = tt.TagDataset(samples, str(tmp_path), 64, ["a", "b"], augment=augment)
    assert len(ds) == 4
    for k, (name, label) in enumerate(samples):
        for seed in range(3 if augment else 1):
            torch.manual_seed(seed)
            img, got_label = ds[k]
            torch.manual_seed(seed)
            want = reference(ds, os.path.join(str(tmp_path), name), augment)
            assert got_label is label
            assert img.dtype == torch.float32 and img.shape == (3, 64, 64)
            assert torch.equal(img, want), (name, seed, (img - want).abs().max())


def test_dataset_reads_grey_alpha_absolute_and_switches_pipelines(tmp_path, images):
    ds = tt.TagDataset([(images["grey"], torch.zeros(1)), ("alpha.png", torch.zeros(1))], "/nonexistent", 48,
                       ["a"], augment=False)
    grey = ds[0][0]
    mean = torch.tensor(tt.cfg.PIXEL_MEAN).view(3, 1, 1)
    std = torch.tensor(tt.cfg.PIXEL_STD).view(3, 1, 1)
    raw = grey * std + mean
    assert torch.allclose(raw[0], raw[1], atol=1e-5) and torch.allclose(raw[1], raw[2], atol=1e-5)
    assert torch.equal(ds[0][0], ds[0][0])
    ds.img_dir = str(tmp_path)
    assert ds[1][0].shape == (3, 48, 48)
    ds.augment = True
    torch.manual_seed(0)
    a = ds[0][0]
    torch.manual_seed(0)
    assert torch.equal(a, reference(ds, images["grey"], True))


def test_other_pipelines_and_undecodable_files_go_through_pillow(tmp_path, images):
    import torchvision.transforms as T
    import ultralytics  # noqa: F401  (it wraps Image.open with a plugin installer; Pillow's own is used)
    (tmp_path / "broken.png").write_bytes(b"not an image")
    ds = tt.TagDataset([("wide.png", torch.zeros(1)), ("broken.png", torch.zeros(1)), ("gone.png", torch.zeros(1))],
                       str(tmp_path), 32, ["a"], augment=False)
    ds.val_tf = T.Compose([T.Grayscale(3), T.Resize((16, 16)), T.ToTensor()])
    assert torch.equal(ds[0][0], ds.val_tf(Image.open(images["wide"]).convert("RGB")))
    with pytest.raises(Image.UnidentifiedImageError):
        ds[1]
    with pytest.raises(FileNotFoundError):
        ds[2]
    assert len(tt.TagDataset([], "", 8, [])) == 0


def test_forked_loader_workers_give_the_same_batches(tmp_path, images):
    samples = [(os.path.basename(p), torch.tensor([float(i)])) for i, p in enumerate(images.values())]
    ds = tt.TagDataset(samples, str(tmp_path), 32, ["a"], augment=False)
    one = list(torch.utils.data.DataLoader(ds, batch_size=2, num_workers=0))
    two = list(torch.utils.data.DataLoader(ds, batch_size=2, num_workers=2, multiprocessing_context="fork"))
    assert all(torch.equal(a[0], b[0]) and torch.equal(a[1], b[1]) for a, b in zip(one, two))


# ---- training runs ---------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def tagged(tmp_path_factory):
    img_dir, truth = sample_dataset(tmp_path_factory.mktemp("tag_ds"), num_images=8)
    records = [dict(r) for r in truth]
    records[6]["tags"] = records[7]["tags"] = []  # background images
    records[0]["tags"] = records[0]["tags"] + [{"label": "rare"}]
    return img_dir, records


@pytest.fixture(scope="module")
def tag_run(tmp_path_factory, tagged, few_torch_threads):
    img_dir, records = tagged
    run = tmp_path_factory.mktemp("tag_run")
    seen = []
    real = tt.F

    class Recording:
        def __getattr__(self, name):
            return getattr(real, name)

        @staticmethod
        def binary_cross_entropy_with_logits(logits, labels, **kw):
            seen.append((labels.detach().clone(), kw["pos_weight"].detach().clone()))
            return real.binary_cross_entropy_with_logits(logits, labels, **kw)

    logs = []
    tt.F = Recording()
    try:
        with tiny_training(run, img_dir, TAG_EPOCHS=2, TAG_BATCH_SIZE=64, TAG_CHECKPOINT_EVERY=2,
                           TAG_POS_WEIGHT_MAX=3.0, DEVICE="cuda"):
            torch.manual_seed(0)
            path = tt.train(images=records, log_fn=logs.append)
    finally:
        tt.F = real
    return run, path, logs, seen


def test_tag_run_outputs_and_inference(tag_run, tagged):
    from quorel_infer.model import QuorelModel
    run, path, logs, _seen = tag_run
    folder = run / "quorel_tag"
    assert path == str(folder / "best.pt")
    best = torch.load(path, weights_only=True)
    assert list(best) == ["epoch", "model_state_dict", "tag_names", "input_size", "val_loss", "val_f1"]
    assert best["tag_names"] == ["day", "night", "rare"] and best["input_size"] == 64
    assert best["epoch"] in (1, 2) and 0.0 <= best["val_f1"] <= 1.0
    periodic = torch.load(folder / "checkpoint_ep2.pt", weights_only=True)
    assert list(periodic) == ["epoch", "model_state_dict", "tag_names", "input_size"] and periodic["epoch"] == 2
    assert not (folder / "checkpoint_ep1.pt").exists()
    assert (folder / "tag_names.json").read_bytes() == b'["day", "night", "rare"]'
    rows = (folder / "train_log.csv").read_bytes().split(b"\r\n")
    assert rows[0] == b"epoch,train_loss,val_loss,val_f1,epoch_time" and rows[-1] == b""
    assert [r.split(b",")[0] for r in rows[1:-1]] == [b"1", b"2"]
    assert rows[best["epoch"]].split(b",")[3] == f"{best['val_f1']:.4f}".encode()

    model = QuorelModel(str(run), device="cpu")
    assert model.tasks() == ["tag"]
    res = model.predict(os.path.join(tagged[0], tagged[1][0]["name"]), tag_thresh=0.0)
    dets = [d for r in res for d in r.detections] if isinstance(res, list) else res.detections
    assert dets and {d["type"] for d in dets} == {"tag"} and {d["label"] for d in dets} <= {"day", "night", "rare"}


def test_tag_run_log_and_weights(tag_run):
    _run, path, logs, seen = tag_run
    assert logs[:5] == ["\n" + "─" * 50, "  TAG MODEL — EfficientNet-B0 Multi-label", "─" * 50,
                        "  Tags found  : ['day', 'night', 'rare']",
                        "  Samples       : 6 tagged + 2 background (negatives)"]
    # A short run logs every epoch (a long one its first, every tenth and its last).
    assert [m.split("|")[0] for m in logs if m.startswith("  Epoch")] == ["  Epoch    1/2 ", "  Epoch    2/2 "]
    assert re.fullmatch(r"\n  Tag training complete \| Time: \d+:\d\d:\d\d", logs[-3])
    assert logs[-2:] == [f"  Best model → {path}", f"  Tag names  → {os.path.join(os.path.dirname(path), 'tag_names.json')}"]
    # One training batch holds the whole training split: its label matrix gives the weights.
    labels, weight = seen[0]
    n, p = labels.shape[0], labels.sum(0)
    assert torch.allclose(weight, ((n - p) / p.clamp(min=1.0)).clamp(1.0, 3.0))
    assert weight[2] == 3.0  # the rare tag, capped


def test_tag_run_reports_what_validation_saw(tag_run):
    run, path, _logs, _seen = tag_run
    best = torch.load(path, weights_only=True)
    report = json.loads((run / "quorel_tag" / "val_summary.json").read_text())
    assert list(report) == ["best_epoch", "val_images", "best_distinct_tag_sets", "f1_by_epoch"]
    assert report["best_epoch"] == best["epoch"] and len(report["f1_by_epoch"]) == 2
    assert report["f1_by_epoch"][best["epoch"] - 1] == pytest.approx(best["val_f1"])
    assert 1 <= report["best_distinct_tag_sets"] <= report["val_images"]


def test_a_network_that_ignores_the_image_is_reported_as_predicting_one_tag_set(tmp_path, tagged, monkeypatch):
    from pipeline_stubs import constant_networks
    import quorel_engine.warm_start as ws

    _seg, constant_tag = constant_networks()
    monkeypatch.setattr(ws, "init_tag", lambda tag_names, pretrained, save_dir, log_fn: constant_tag(len(tag_names)))
    img_dir, records = tagged
    with tiny_training(tmp_path, img_dir, TAG_EPOCHS=2, TAG_LR=1e-3) as cfg:
        folder = cfg.TAG_SAVE_DIR
        os.makedirs(folder)
        with open(os.path.join(folder, "val_summary.json"), "w") as f:
            f.write("an earlier run's")
        tt.train(images=records, log_fn=lambda m: None)
    report = json.loads(open(os.path.join(folder, "val_summary.json")).read())
    assert report["best_distinct_tag_sets"] == 1 and report["val_images"] >= 2
    # Every tag for every image: the F1 never moves.
    assert len(set(report["f1_by_epoch"])) == 1


def test_tag_run_skips_without_tags_and_refuses_an_empty_training_split(tmp_path, tagged):
    img_dir, records = tagged
    logs = []
    with tiny_training(tmp_path / "a", img_dir) as cfg:
        assert tt.train(images=[rec("x.png")], log_fn=logs.append) is None
        assert logs[3:] == ["  Tags found  : []", "  No tags found — skipping tag model."]
        assert os.listdir(cfg.TAG_SAVE_DIR) == []
    with tiny_training(tmp_path / "b", img_dir) as cfg:
        with pytest.raises(RuntimeError, match=r"ZERO iterations: 0 train image\(s\) with batch_size=4"):
            tt.train(images=records[:1], log_fn=lambda m: None)
        assert not os.path.exists(os.path.join(cfg.TAG_SAVE_DIR, "tag_names.json"))


def test_no_epoch_leaves_no_stale_best(tmp_path, tagged):
    img_dir, records = tagged
    with tiny_training(tmp_path, img_dir, TAG_EPOCHS=0) as cfg:
        os.makedirs(cfg.TAG_SAVE_DIR)
        stale = os.path.join(cfg.TAG_SAVE_DIR, "best.pt")
        with open(stale, "wb") as f:
            f.write(b"an earlier run")
        assert tt.train(images=records, log_fn=lambda m: None) == stale
        assert not os.path.exists(stale)
        assert json.load(open(os.path.join(cfg.TAG_SAVE_DIR, "tag_names.json"))) == ["day", "night", "rare"]
