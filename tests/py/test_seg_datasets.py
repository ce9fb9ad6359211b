"""Segmentation training samples: rasterisers, the dataset base, paired augmentation, and the
loss, IoU and learning-rate schedule, checked against plain NumPy / OpenCV-Python forms."""
import importlib.util
import math
import os
import pathlib

import cv2
import numpy as np
import pytest
import torch

from quorel_engine import training_utils as tu
from quorel_engine.quorel_keypoint.train_keypoint_seg import KeypointSegDataset
from quorel_engine.quorel_polygon_seg.train_polygon_seg import PolygonSegDataset
from quorel_engine.quorel_polyline.train_polyline_seg import PolylineSegDataset


def _load_reference():
    path = pathlib.Path(__file__).resolve().parents[2] / "bench" / "seg_sample_reference.py"
    spec = importlib.util.spec_from_file_location("seg_sample_reference", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


ref = _load_reference()
S = 64


def assert_same_masks(got, want):
    """Equal, except where the two OpenCV builds in the process (ours and the cv2 wheel) round a
    slanted polygon edge or a nearest-neighbour warp differently: such pixels must lie on a
    0/1 boundary of the reference."""
    assert got.shape == want.shape and got.dtype == want.dtype
    kernel = np.ones((3, 3), np.uint8)
    for g, w in zip(got.reshape(-1, *got.shape[-2:]), want.reshape(-1, *want.shape[-2:])):
        edge = cv2.dilate(w, kernel) != cv2.erode(w, kernel)
        diff = g != w
        assert not (diff & ~edge).any(), "masks differ away from a shape's edge"
        assert diff.sum() <= max(2, 0.05 * edge.sum())


def rec(name, **lists):
    r = {"id": name, "name": name, "width": 0, "height": 0,
         "bboxes": [], "polygons": [], "polylines": [], "keypoints": [], "tags": []}
    r.update(lists)
    return r


def dataset(kind, images, img_dir="", classes=("a", "b"), size=3, augment=False, **kw):
    if kind == "keypoints":
        return KeypointSegDataset(images, img_dir, S, list(classes), size, augment, **kw)
    if kind == "polygons":
        return PolygonSegDataset(images, img_dir, S, list(classes), augment, **kw)
    return PolylineSegDataset(images, img_dir, S, list(classes), size, augment, **kw)


# Boundary cases on a 64 x 64 grid from a 128 x 96 source (x halves, y scales by 2/3).
RASTER_CASES = [
    ("keypoints", [{"label": "a", "x": 127.0, "y": 12.0},     # 63.5 rounds to 64: dropped
                   {"label": "a", "x": 125.0, "y": 48.0},     # 62.5 rounds to 62: drawn
                   {"label": "b", "x": -1.0, "y": 3.0},       # -0.5 rounds to 0: clipped disk
                   {"label": "b", "x": -1.2, "y": 30.0},      # -0.6 rounds to -1: dropped
                   {"label": "A", "x": 10.0, "y": 10.0}]),    # other letter case: not a class
    ("polygons", [{"label": "a", "points": [(21.8, 10.0), (128.0, 10.0), (128.0, 96.0)]},  # 10.9 -> 10, x = S
                  {"label": "b", "points": [(-1.4, -1.0), (30.0, 0.0), (10.0, 40.0)]},      # -0.7 -> 0
                  {"label": "b", "points": [(-90.0, -90.0), (-50.0, -90.0), (-50.0, -50.0)]}]),  # outside
    ("polylines", [{"label": "a", "points": [(20.0, 15.0), (20.0, 75.0), (100.0, 75.0), (100.0, 15.0)]},  # a U
                   {"label": "b", "points": [(0.0, 0.0), (127.9, 95.9)]}]),
]


@pytest.mark.parametrize("kind,anns", RASTER_CASES, ids=[c[0] for c in RASTER_CASES])
def test_rasterisers_match_the_plain_opencv_drawing(kind, anns):
    ds = dataset(kind, [], size=3)
    got = ds._rasterize_masks(anns, 128, 96, S)
    want = ref.masks(kind, anns, ["a", "b"], 128, 96, S, 3)
    assert got.dtype == np.uint8 and got.shape == (2, S, S)
    assert_same_masks(got, want)
    assert set(np.unique(got)) <= {0, 1}
    if kind == "keypoints":
        assert got[0, 32, 62] == 1 and got[0, 32, 58] == 0   # the 62.5 disk, radius 3 around 62
        assert got[0, 8, 63] == 0                            # dropped whole, though its disk reached in
        assert got[1, 2, 0] == 1 and got[1, 20, 0] == 0
    if kind == "polygons":
        assert got[0, 40, S - 1] == 1                        # filled up to the last column
    if kind == "polylines":
        assert got[0, 7, 30] == 0 and got[0, 50, 30] == 1    # open: the top of the U stays empty


def test_rasteriser_entries_and_classes():
    # A repeated class name: only its later channel is drawn; overlaps stay 1.
    ds = dataset("polygons", [], classes=("a", "b", "a"))
    square = [(0.0, 0.0), (20.0, 0.0), (20.0, 20.0), (0.0, 20.0)]
    m = ds._rasterize_masks([{"label": "a", "points": square}, {"label": "a", "points": square},
                             {"label": "b", "points": square}], S, S, S)
    assert m.shape == (3, S, S)
    assert m[0].sum() == 0 and m[2].max() == 1 and m[1].max() == 1 and (m[2] == m[1]).all()
    assert not dataset("keypoints", []) ._rasterize_masks([], 10, 10, S).any()
    with pytest.raises(KeyError):
        dataset("keypoints", [])._rasterize_masks([{"label": "a", "y": 1.0}], 10, 10, S)
    # An unlisted entry is skipped before its geometry is read.
    assert not dataset("keypoints", [])._rasterize_masks([{"label": "z"}], 10, 10, S).any()


@pytest.fixture(scope="module")
def img_dir(tmp_path_factory):
    d = tmp_path_factory.mktemp("segimgs")
    rng = np.random.default_rng(0)
    cv2.imwrite(str(d / "colour.png"), rng.integers(0, 256, (96, 128, 3), dtype=np.uint8))
    cv2.imwrite(str(d / "grey.png"), rng.integers(0, 256, (40, 50), dtype=np.uint8))
    cv2.imwrite(str(d / "rgba.png"), rng.integers(0, 256, (30, 30, 4), dtype=np.uint8))
    (d / "empty.png").write_bytes(b"")
    (d / "folder.png").mkdir()
    return str(d)


def test_dataset_keeps_records_with_a_listed_label():
    images = [rec("1", polygons=[{"label": "a", "points": [(0, 0), (1, 0), (1, 1)]}]),
              rec("2", polygons=[{"label": "A", "points": [(0, 0), (1, 0), (1, 1)]}]),
              rec("3"), {"name": "4"},
              rec("5", polygons=[{"label": "zz", "points": []}, {"label": "b", "points": [(0, 0), (1, 0), (1, 1)]}])]
    ds = dataset("polygons", images)
    assert [r["name"] for r in ds.samples] == ["1", "5"] and len(ds) == 2
    assert ds.samples[0] is images[0]
    assert ds.class_idx == {"a": 0, "b": 1} and ds.aug is tu.AUG_POLYGON
    assert len(dataset("polygons", images, classes=())) == 0
    assert len(tu.SegDatasetBase(images, "", S, ["a"], False, None)) == 0
    assert dataset("keypoints", []).aug is tu.AUG_POINTS and dataset("polylines", []).aug is tu.AUG_LINES
    assert dataset("polygons", [], aug=None).aug == {}


def test_fetch_matches_the_plain_pipeline(img_dir):
    anns = [{"label": "b", "points": [(10.0, 10.0), (100.0, 20.0), (60.0, 90.0)]}]
    r = rec("colour.png", polygons=anns, width=999, height=999)  # the file's own size counts
    img_t, mask_t = dataset("polygons", [r], img_dir)[0]
    want_img, want_mask = ref.sample(r, img_dir, S, ["a", "b"], "polygons")
    assert img_t.dtype == torch.float32 and img_t.shape == (3, S, S) and img_t.is_contiguous()
    assert mask_t.dtype == torch.float32 and set(mask_t.unique().tolist()) == {0.0, 1.0}
    assert_same_masks(mask_t.numpy(), want_mask)
    # Two OpenCV builds may round the area average differently by one grey level at most.
    np.testing.assert_allclose(img_t.numpy(), want_img, atol=1.01 / 255 / 0.224)


@pytest.mark.parametrize("name", ["grey.png", "rgba.png"])
def test_grey_and_four_channel_files_decode_to_rgb(img_dir, name):
    r = rec(name, keypoints=[{"label": "a", "x": 5.0, "y": 5.0}])
    img_t, mask_t = dataset("keypoints", [r], img_dir)[0]
    assert img_t.shape == (3, S, S) and mask_t.shape == (2, S, S) and mask_t[0].sum() > 0


@pytest.mark.parametrize("name", ["missing.png", "empty.png", "folder.png", "sub\\colour.png"])
def test_unreadable_images_fail_the_fetch(img_dir, name):
    ds = dataset("keypoints", [rec(name, keypoints=[{"label": "a", "x": 1.0, "y": 1.0}])], img_dir)
    with pytest.raises(FileNotFoundError) as e:
        ds[0]
    assert str(e.value) == "unreadable image: " + os.path.join(img_dir, name)


def test_base_fetch_needs_a_rasteriser_and_augments_only_when_asked(img_dir, monkeypatch):
    class Bare(tu.SegDatasetBase):
        ann_key = "keypoints"
    r = rec("colour.png", keypoints=[{"label": "a", "x": 1.0, "y": 1.0}])
    with pytest.raises(NotImplementedError):
        Bare([r], img_dir, S, ["a"], False, None)[0]
    calls = []
    monkeypatch.setattr(tu, "_apply_aug", lambda img, mask, s, aug: calls.append(aug) or (img, mask))
    dataset("keypoints", [r], img_dir, augment=False)[0]
    assert calls == []
    dataset("keypoints", [r], img_dir, augment=True, aug=None)[0]
    assert calls == [{}]


def _seeded(fn, seed):
    np.random.seed(seed)
    out = fn()
    return out, np.random.get_state()[1].copy(), np.random.get_state()[2]


def test_augmentation_follows_the_seeded_draw_order_and_leaves_inputs_alone():
    yy, xx = np.mgrid[0:S, 0:S]
    img = np.stack([xx * 4, yy * 4, (xx + yy) * 2], axis=-1).astype(np.uint8)
    cv2.circle(img, (20, 30), 9, (250, 10, 90), -1)
    mask = np.zeros((2, S, S), np.uint8)
    cv2.rectangle(mask[0], (5, 5), (40, 25), 1, -1)
    cv2.circle(mask[1], (45, 40), 12, 1, -1)
    img0, mask0 = img.copy(), mask.copy()
    seen = set()
    for preset in (tu.AUG_POLYGON, tu.AUG_POINTS):
        for seed in range(24):
            (gi, gm), gkey, gpos = _seeded(lambda: tu._apply_aug(img, mask, S, preset), seed)
            (wi, wm), wkey, wpos = _seeded(lambda: ref.apply_aug(img, mask, S, preset), seed)
            assert gpos == wpos and (gkey == wkey).all(), "same number of draws, in the same order"
            assert_same_masks(gm, wm)
            assert gi.dtype == np.uint8 and gm.dtype == np.uint8 and gi.shape == img.shape and gm.shape == mask.shape
            diff = np.abs(gi.astype(int) - wi.astype(int))
            # The bilinear warps of two OpenCV builds weigh neighbours with different fixed-point
            # precision; on pure noise that moves a few levels at most.
            assert diff.mean() < 0.1 and diff.max() <= 8
            seen.add(gi is img)
    assert (img == img0).all() and (mask == mask0).all()
    assert seen == {True, False}  # some seeds ran no step (the inputs come back), others did


def test_empty_or_inactive_settings_draw_nothing():
    img = np.zeros((S, S, 3), np.uint8)
    mask = np.zeros((1, S, S), np.uint8)
    for aug in ({}, {"color_jitter": False, "hflip": 0, "rotate_deg": 0, "scale_range": ()}):
        (oi, om), key, pos = _seeded(lambda: tu._apply_aug(img, mask, S, aug), 3)
        np.random.seed(3)
        assert oi is img and om is mask and pos == np.random.get_state()[2]
    # AUG_POINTS takes exactly two draws when neither gate passes: find such a seed.
    for seed in range(100):
        np.random.seed(seed)
        if np.random.rand() >= 0.5 and np.random.rand() >= 0.5:
            np.random.seed(seed)
            oi, om = tu._apply_aug(img, mask, S, tu.AUG_POINTS)
            after = np.random.rand()
            np.random.seed(seed)
            np.random.rand(), np.random.rand()
            assert oi is img and om is mask and after == np.random.rand()
            break


SCHEDULE = [  # total_iters, warmup_iters, {step: multiplier}
    (1000, 500, {0: 0.033333, 1: 0.066667, 29: 1.0, 30: 1.0, 515: 0.5, 999: 0.0000026, 1000: 0.0, 1485: 0.5,
                 1970: 1.0}),
    (50000, 500, {0: 0.002, 499: 1.0, 500: 1.0, 50000: 0.0}),
    (20, 500, {0: 1.0, 1: 1.0, 10: 0.54129, 19: 0.006819, 20: 0.0}),
    (1, 500, {0: 1.0, 1: 1.0, 2: 0.0}),
    (0, 500, {0: 1.0, 1: 1.0, 2: 0.0}),
    (-5, 0, {0: 1.0, 2: 0.0}),
]


@pytest.mark.parametrize("total,warmup,values", SCHEDULE)
def test_warmup_cosine_worked_values(total, warmup, values):
    f = tu.make_warmup_cosine(total, warmup)
    for step, want in values.items():
        assert f(step) == pytest.approx(want, abs=5e-7), step


def test_loss_and_iou_counts():
    logits = torch.full((2, 2, 4, 4), 3.0, requires_grad=True)
    targets = torch.zeros(2, 2, 4, 4)
    targets[:, 0] = 1.0  # class 1 has no target pixel
    loss, bce, dice = tu.bce_dice_loss(logits, targets, 0.5, 2.0)
    assert loss.dtype == torch.float32 and loss.requires_grad and not bce.requires_grad and not dice.requires_grad
    p = 1 / (1 + math.exp(-3))
    dice_c0 = (2 * 32 * p + 1e-6) / (32 * p + 32 + 1e-6)
    dice_c1 = 1e-6 / (32 * p + 1e-6)  # an empty class still counts in the mean
    assert dice.item() == pytest.approx(1 - (dice_c0 + dice_c1) / 2, rel=1e-5)
    assert loss.item() == pytest.approx(0.5 * bce.item() + 2.0 * dice.item(), rel=1e-6)
    loss.backward()
    assert logits.grad is not None
    # Half-precision logits give the float32 result.
    l16 = tu.bce_dice_loss(logits.detach().half(), targets, 0.5, 2.0)[0]
    assert l16.dtype == torch.float32 and l16.item() == pytest.approx(loss.item(), rel=1e-3)

    probs = torch.tensor([0.5, 0.6, 0.2, 0.9]).reshape(1, 1, 2, 2).repeat(1, 2, 1, 1)
    tgt = torch.tensor([1.0, 1.0, 0.0, 0.0]).reshape(1, 1, 2, 2).repeat(1, 2, 1, 1)
    tgt[:, 1] = 0.0
    probs[:, 1] = 0.1  # class 1: neither predicted nor present
    inter, union = tu.iou_stats(probs, tgt, 0.5)  # 0.5 itself is not above the threshold
    assert inter.tolist() == [1.0, 0.0] and union.tolist() == [3.0, 0.0]
    assert tu.compute_iou(probs, tgt, 0.5).tolist() == pytest.approx([1 / 3, 1.0], rel=1e-5)
