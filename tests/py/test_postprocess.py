"""quorel_infer.postprocess: preprocessing, probability maps and the four decoders, on small
synthetic maps with known answers."""

import threading

import cv2
import numpy as np
import pytest
import torch

import quorel_infer.postprocess as pp


def line_map(h, w, pixels, value=0.9):
    """A float32 map holding `value` at the (x, y) pixels, 0 elsewhere."""
    m = np.zeros((h, w), np.float32)
    for x, y in pixels:
        m[y, x] = value
    return m


def hline(x0, x1, y):
    return [(x, y) for x in range(x0, x1 + 1)]


def as_plain(chains):
    return [[(int(x), int(y)) for x, y in c] for c in chains]


# ---- module constants and defaults --------------------------------------------------------


def test_module_constants():
    assert pp.MIN_CHAIN_LEN == 5 and pp.DP_EPSILON == 1.5
    assert pp.POLYLINE_GAP_BRIDGE == 16.0 and pp.POLYLINE_MAX_TURN_DEG == 35.0
    assert pp.POLYLINE_TANGENT_PIXELS == 5
    assert pp._NEIGHBOR_OFFSETS == [(-1, -1), (-1, 0), (-1, 1), (0, -1), (0, 1), (1, -1), (1, 0), (1, 1)]
    assert pp._IMAGENET_MEAN.dtype == np.float32 and pp._IMAGENET_STD.dtype == np.float32
    np.testing.assert_array_equal(pp._IMAGENET_MEAN, np.array([0.485, 0.456, 0.406], np.float32))
    np.testing.assert_array_equal(pp._IMAGENET_STD, np.array([0.229, 0.224, 0.225], np.float32))


@pytest.fixture
def restore_constants():
    saved = {k: getattr(pp, k) for k in ("MIN_CHAIN_LEN", "DP_EPSILON", "POLYLINE_GAP_BRIDGE", "_NEIGHBOR_OFFSETS",
                                         "_SKELETONIZE_BACKEND", "simplify_chain")}
    yield
    for k, v in saved.items():
        setattr(pp, k, v)


def test_dp_epsilon_is_read_at_call_time(restore_constants):
    bump = [(0, 0), (5, 2), (10, 0)]
    assert pp.simplify_chain(bump) == [(0, 0), (5, 2), (10, 0)]
    pp.DP_EPSILON = 2.5
    assert pp.simplify_chain(bump) == [(0, 0), (10, 0)]


def test_min_chain_len_is_read_by_decode_but_not_by_the_trace_default(restore_constants):
    probs = line_map(10, 20, hline(3, 9, 5))[None]  # a 7-pixel line
    skel = (probs[0] > 0.5).astype(np.uint8) * 255
    assert len(pp.decode_polylines(probs, ["l"], 10, 20)) == 1
    pp.MIN_CHAIN_LEN = 8
    assert pp.decode_polylines(probs, ["l"], 10, 20) == []
    assert len(pp.trace_polylines(skel)) == 1  # default min_len stays 5
    short = (line_map(10, 20, hline(3, 6, 5)) > 0).astype(np.uint8)
    assert pp.trace_polylines(short) == []


def test_gap_bridge_default_is_fixed_at_load(restore_constants):
    probs = line_map(10, 40, hline(2, 11, 5) + hline(20, 29, 5))[None]  # gap of 9
    assert len(pp.decode_polylines(probs, ["l"], 10, 40)) == 1
    pp.POLYLINE_GAP_BRIDGE = 0.0
    assert len(pp.decode_polylines(probs, ["l"], 10, 40)) == 1
    assert len(pp.decode_polylines(probs, ["l"], 10, 40, gap_bridge=0.0)) == 2


def test_neighbor_offsets_are_read_at_call_time(restore_constants):
    ring = [(2, 0), (1, 1), (3, 1), (0, 2), (4, 2), (1, 3), (3, 3), (2, 4)]
    skel = (line_map(5, 5, ring) > 0).astype(np.uint8)
    pp._NEIGHBOR_OFFSETS = list(reversed(pp._NEIGHBOR_OFFSETS))
    assert as_plain(pp.trace_polylines(skel, min_len=0)) == [[(2, 0), (3, 1), (4, 2), (3, 3), (2, 4), (1, 3), (0, 2), (1, 1)]]


# ---- preprocessing and probability maps -----------------------------------------------------


def numpy_preprocess(bgr, size):
    rgb = cv2.resize(cv2.cvtColor(bgr, cv2.COLOR_BGR2RGB), (size, size), interpolation=cv2.INTER_AREA)
    arr = (rgb.astype(np.float32) / 255.0 - pp._IMAGENET_MEAN) / pp._IMAGENET_STD
    return arr.transpose(2, 0, 1)


@pytest.mark.parametrize("shape,size", [((37, 53), 16), ((16, 16), 16), ((10, 7), 24), ((64, 48), 32)])
def test_preprocess_matches_the_cv2_numpy_steps(shape, size):
    bgr = np.random.default_rng(1).integers(0, 256, shape + (3,), dtype=np.uint8)
    t = pp.preprocess(bgr, size, "cpu")
    assert t.dtype == torch.float32 and tuple(t.shape) == (1, 3, size, size) and t.is_contiguous()
    np.testing.assert_array_equal(t[0].numpy(), numpy_preprocess(bgr, size))


def test_preprocess_of_black_and_of_other_layouts():
    t = pp.preprocess(np.zeros((9, 5, 3), np.uint8), 4, "cpu")
    expected = -pp._IMAGENET_MEAN / pp._IMAGENET_STD
    for c in range(3):
        assert torch.all(t[0, c] == float(expected[c]))
    # A non-contiguous view and a float image take the same steps.
    bgr = np.random.default_rng(2).integers(0, 256, (20, 30, 3), dtype=np.uint8)
    view = bgr[:, ::2]
    np.testing.assert_array_equal(pp.preprocess(view, 8, "cpu")[0].numpy(), numpy_preprocess(view, 8))
    assert pp.preprocess(bgr.astype(np.float32), 8, "cpu").shape == (1, 3, 8, 8)
    with pytest.raises(cv2.error):
        pp.preprocess(np.zeros((4, 4, 2), np.uint8), 8, "cpu")


class TinySeg(torch.nn.Module):
    def __init__(self, classes):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, classes, 1)
        self.bn = torch.nn.BatchNorm2d(classes)

    def forward(self, x):
        return self.bn(self.conv(x))


def test_seg_probs_shape_range_and_modes():
    torch.manual_seed(0)
    model = TinySeg(1).eval()
    bgr = np.random.default_rng(3).integers(0, 256, (30, 50, 3), dtype=np.uint8)
    probs = pp.seg_probs(model, bgr, 16, "cpu", 30, 50)
    assert isinstance(probs, np.ndarray) and probs.dtype == np.float32 and probs.shape == (1, 30, 50)
    assert probs.min() >= 0 and probs.max() <= 1
    assert not model.training and torch.is_grad_enabled()
    train = TinySeg(2).train()
    assert pp.seg_probs(train, bgr, 16, "cpu", 7, 9).shape == (2, 7, 9)
    assert train.training


def test_seg_probs_at_input_size_keeps_the_sigmoid_values():
    model = TinySeg(2).eval()
    bgr = np.random.default_rng(4).integers(0, 256, (16, 16, 3), dtype=np.uint8)
    with torch.no_grad():
        direct = torch.sigmoid(model(pp.preprocess(bgr, 16, "cpu")))[0].numpy()
    np.testing.assert_allclose(pp.seg_probs(model, bgr, 16, "cpu", 16, 16), direct, rtol=0, atol=1e-7)


def test_seg_probs_records_no_gradient():
    model = TinySeg(1).eval()
    seen = []
    model.register_forward_hook(lambda m, i, o: seen.append(o.requires_grad))
    pp.seg_probs(model, np.zeros((8, 8, 3), np.uint8), 8, "cpu", 8, 8)
    assert seen == [False]


# ---- tags ---------------------------------------------------------------------------------


def logit(p):
    return float(np.log(p / (1 - p)))


@pytest.mark.parametrize("logits,names,thresh,labels", [
    (torch.tensor([[2.0, -2.0, 0.5]]), ["a", "b", "c"], 0.5, ["a", "c"]),
    (torch.tensor([2.0, -2.0, 0.5]), ["a", "b", "c"], 0.5, ["a", "c"]),
    (torch.tensor([[0.0, 0.0]]), ["a", "b"], (0.9, 0.1), ["b"]),
    (torch.tensor([[0.0, 0.0]]), ["a", "b"], np.array([0.9, 0.1]), ["b"]),
    (torch.tensor([[3.0]]), ["only"], 0.5, ["only"]),
    (torch.tensor(3.0), ["only"], 0.5, ["only"]),
    (torch.tensor([[1.0, 2.0]]), [], None, []),
    (torch.tensor([[0.0]]), ["eq"], 0.5, []),
])
def test_decode_tags(logits, names, thresh, labels):
    out = pp.decode_tags(logits, names, thresh)
    assert [d["label"] for d in out] == labels
    for d in out:
        assert list(d) == ["type", "label", "score"] and d["type"] == "tag" and type(d["score"]) is float


def test_decode_tags_score_is_the_probability_and_grad_is_fine():
    logits = torch.tensor([[1.3]], requires_grad=True)
    (d,) = pp.decode_tags(logits, ["t"], 0.1)
    assert d["score"] == float(torch.sigmoid(logits).detach().numpy()[0, 0])
    with pytest.raises(IndexError):
        pp.decode_tags(torch.tensor([[1.0, 1.0]]), ["a", "b"], [0.1])


# ---- thresholds: equality is background in every decoder --------------------------------------

T = 0.3
AT = np.float32(T)
ABOVE = np.nextafter(AT, np.float32(1))


def blob_map(value):
    m = np.zeros((40, 40), np.float32)
    m[10:30, 10:30] = value
    return m[None]


def stroke_map(value):
    m = np.zeros((40, 40), np.float32)
    m[20, 5:35] = value
    return m[None]


@pytest.mark.parametrize("decode,make", [
    (lambda p, t: pp.decode_polygons(p, ["c"], 40, 40, thresh=t), blob_map),
    (lambda p, t: pp.decode_keypoints(p, ["c"], 40, 40, 40, thresh=t), blob_map),
    (lambda p, t: pp.decode_polylines(p, ["c"], 40, 40, thresh=t), stroke_map),
], ids=["polygons", "keypoints", "polylines"])
def test_threshold_equality_is_background(decode, make):
    assert decode(make(AT), T) == []
    assert len(decode(make(ABOVE), T)) == 1
    # A NumPy float64 threshold compares in float64, as NumPy does: float32(0.3) > 0.3.
    assert len(decode(make(AT), np.float64(T))) == 1
    exact = np.where(make(1.0) > 0, 0.9, 0.0)  # float64 map holding exactly 0.9
    assert decode(exact, 0.9) == []
    assert len(decode(exact, 0.8999999999)) == 1


# ---- polygons -----------------------------------------------------------------------------


def test_polygon_record_and_score_exactness():
    rng = np.random.default_rng(5)
    m = np.zeros((60, 80), np.float32)
    m[10:40, 20:70] = rng.uniform(0.6, 1.0, (30, 50)).astype(np.float32)
    (d,) = pp.decode_polygons(m[None], ["box"], 60, 80)
    assert list(d) == ["type", "points", "score", "label", "_diag_area_pct", "_diag_n_vertices"]
    assert d["points"] == [(20.0, 10.0), (20.0, 39.0), (69.0, 39.0), (69.0, 10.0)]
    assert all(type(v) is float for p in d["points"] for v in p)
    assert d["score"] == float(m[10:40, 20:70].mean())
    assert d["_diag_area_pct"] == 100.0 * 49 * 29 / (60 * 80) and d["_diag_n_vertices"] == 4


def test_polygon_hole_and_blob_in_the_hole_count_in_the_score():
    m = np.zeros((50, 50), np.float32)
    m[5:45, 5:45] = 0.9
    m[15:35, 15:35] = 0.1   # hole
    m[22:28, 22:28] = 0.8   # a region inside the hole
    out = pp.decode_polygons(m[None], ["c"], 50, 50, min_area=1)
    assert len(out) == 1
    assert out[0]["score"] == float(m[5:45, 5:45].mean())


@pytest.mark.parametrize("area_px,min_area,kept", [(11, 100, True), (11, 101, False), (1, 1, False)])
def test_polygon_min_area_boundary(area_px, min_area, kept):
    # An 11 x 11 pixel square has contour area 100; a single pixel has area 0.
    m = np.zeros((30, 30), np.float32)
    m[5:5 + area_px, 5:5 + area_px] = 0.9
    assert bool(pp.decode_polygons(m[None], ["c"], 30, 30, min_area=min_area)) is kept


def test_polygon_sliver_clipping_and_zero_size():
    sliver = np.zeros((20, 40), np.float32)
    sliver[10, 2:38] = 0.9
    assert pp.decode_polygons(sliver[None], ["c"], 20, 40, min_area=0) == []
    m = np.zeros((40, 40), np.float32)
    m[5:30, 5:30] = 0.9
    (d,) = pp.decode_polygons(m[None], ["c"], 20, 10)
    assert max(x for x, _ in d["points"]) == 9.0 and max(y for _, y in d["points"]) == 19.0


@pytest.mark.parametrize("orig_h, orig_w", [(0, 40), (40, 0), (-1, 40), (-(2**63), 40), (40, -(2**63))])
@pytest.mark.parametrize("decode", [pp.decode_polygons, pp.decode_polylines])
def test_sizes_below_one_are_refused(decode, orig_h, orig_w):
    # Refused before any map is read: also with no foreground and no classes.
    m = np.zeros((40, 40), np.float32)
    m[5:30, 5:30] = 0.9
    for probs, classes in ((m[None], ["c"]), (np.zeros((1, 40, 40), np.float32), ["c"]), (m[:0], [])):
        with pytest.raises(ValueError, match="orig_h and orig_w must be at least 1"):
            decode(probs, classes, orig_h, orig_w)


def test_polygon_classes_and_channels():
    m = np.zeros((2, 30, 30), np.float32)
    m[:, 5:20, 5:20] = 0.9
    assert pp.decode_polygons(m, [], 30, 30) == []
    assert [d["label"] for d in pp.decode_polygons(m, ["a", "b"], 30, 30)] == ["a", "b"]
    assert [d["label"] for d in pp.decode_polygons(m, ["a"], 30, 30)] == ["a"]
    with pytest.raises(IndexError):
        pp.decode_polygons(m, ["a", "b", "c"], 30, 30)


# ---- keypoints ----------------------------------------------------------------------------


def peaks(h, w, pts):
    m = np.zeros((h, w), np.float32)
    for x, y, v in pts:
        m[y, x] = v
    return m[None]


@pytest.mark.parametrize("offset,both_kept", [((15, 0), False), ((16, 0), True), ((0, 8), True), ((0, 7), False),
                                              ((10, 5), False)])
def test_keypoint_suppression_on_the_grid(offset, both_kept):
    # 1280 x 640 image, input size 640: one grid unit is 2 px across and 1 px down.
    probs = peaks(640, 1280, [(100, 100, 0.9), (100 + offset[0], 100 + offset[1], 0.8)])
    out = pp.decode_keypoints(probs, ["k"], 640, 1280, 640)
    assert len(out) == (2 if both_kept else 1) and out[0]["x"] == 100.0


def test_keypoint_chain_of_suppression_keeps_c():
    probs = peaks(100, 100, [(10, 10, 0.9), (16, 10, 0.8), (22, 10, 0.7)])
    out = pp.decode_keypoints(probs, ["k"], 100, 100, 100)
    assert [(d["x"], d["score"]) for d in out] == [(10.0, float(np.float32(0.9))), (22.0, float(np.float32(0.7)))]


def test_keypoint_record_ties_and_blobs():
    m = np.zeros((40, 40), np.float32)
    m[5:8, 5:8] = 0.6
    m[6, 7] = m[6, 6] = m[7, 5] = 0.95        # tie: the upper row, then the left column wins
    m[20, 20] = m[21, 21] = 0.7               # diagonal pixels: one blob
    (a, b) = pp.decode_keypoints(m[None], ["k"], 40, 40, 40, nms_min_dist=0)
    assert list(a) == ["type", "x", "y", "score", "label"]
    assert (a["x"], a["y"]) == (6.0, 6.0) and (b["x"], b["y"]) == (20.0, 20.0)
    assert all(type(v) is float for v in (a["x"], a["y"], a["score"]))
    # Equal scores closer than the distance: the lower label (first in raster order) survives.
    tie = peaks(40, 40, [(10, 10, 0.8), (12, 11, 0.8)])
    assert [(d["x"], d["y"]) for d in pp.decode_keypoints(tie, ["k"], 40, 40, 40)] == [(10.0, 10.0)]


def test_keypoint_blob_inside_a_hole_has_its_own_point():
    m = np.zeros((40, 40), np.float32)
    m[5:35, 5:35] = 0.7
    m[10:30, 10:30] = 0.0
    m[20, 20] = 0.99
    out = pp.decode_keypoints(m[None], ["k"], 40, 40, 40, nms_min_dist=0)
    assert [(d["x"], d["y"], d["score"]) for d in out] == [(20.0, 20.0, float(np.float32(0.99))),
                                                            (5.0, 5.0, float(np.float32(0.7)))]


def test_keypoint_classes_never_suppress_each_other():
    probs = np.concatenate([peaks(20, 20, [(5, 5, 0.9)]), peaks(20, 20, [(5, 5, 0.8)])])
    assert [d["label"] for d in pp.decode_keypoints(probs, ["a", "b"], 20, 20, 20)] == ["a", "b"]
    assert pp.decode_keypoints(probs, [], 20, 20, 20) == []


def test_keypoint_zero_sizes_raise_as_python_divides():
    probs = peaks(20, 20, [(5, 5, 0.9), (15, 15, 0.8)])
    with pytest.raises(ZeroDivisionError):
        pp.decode_keypoints(probs, [], 20, 20, 0)
    with pytest.raises(ZeroDivisionError):
        pp.decode_keypoints(probs, ["k"], 20, 0, 20)
    one = peaks(20, 20, [(5, 5, 0.9)])
    assert len(pp.decode_keypoints(one, ["k"], 20, 0, 20)) == 1


# ---- skeleton, tracing, stitching, simplification ----------------------------------------------


def test_skeletonize_backend_and_result():
    m = np.zeros((30, 60), np.uint8)
    m[10:17, 5:55] = 255
    skel = pp.skeletonize(m)
    assert pp._SKELETONIZE_BACKEND == "ximgproc"
    assert skel.dtype == np.uint8 and skel.shape == m.shape and set(np.unique(skel)) == {0, 255}
    assert 30 < (skel > 0).sum() < 60


def test_skeletonize_skimage_backend(restore_constants):
    m = np.zeros((30, 60), np.uint8)
    m[10:17, 5:55] = 255
    pp._SKELETONIZE_BACKEND = "skimage"
    skel = pp.skeletonize(m)
    assert skel.dtype == np.uint8 and set(np.unique(skel)) == {0, 255}
    assert len(pp.decode_polylines((m / 255.0).astype(np.float32)[None], ["l"], 30, 60)) == 1


Y = [(5, 5), (5, 6), (5, 7), (5, 8), (5, 9), (4, 4), (3, 3), (2, 2), (6, 4), (7, 3), (8, 2)]
T_SHAPE = [(1, 2), (2, 2), (3, 2), (4, 2), (5, 2), (3, 0), (3, 1)]


@pytest.mark.parametrize("h,w,pixels,min_len,expected", [
    (12, 12, Y, 0, [[(2, 2), (3, 3), (4, 4), (5, 5)], [(8, 2), (7, 3), (6, 4)], [(5, 9), (5, 8), (5, 7), (5, 6)]]),
    (12, 12, Y, 5, []),
    (4, 7, T_SHAPE, 0, [[(3, 0), (3, 1)], [(1, 2), (2, 2)], [(5, 2), (4, 2)], [(3, 2)]]),
    (3, 3, [(0, 0), (1, 0), (0, 1), (1, 1)], 0, [[(0, 0), (1, 0)], [(0, 1), (1, 1)]]),
    (4, 5, [(0, 0), (4, 3)], 0, [[(0, 0)], [(4, 3)]]),
    (4, 6, hline(0, 5, 0), 5, [hline(0, 5, 0)]),
], ids=["y", "y_default_len", "t", "block", "corners", "top_row"])
def test_trace_polylines(h, w, pixels, min_len, expected):
    skel = (line_map(h, w, pixels) > 0).astype(np.uint8) * 255
    before = skel.copy()
    chains = pp.trace_polylines(skel, min_len=min_len)
    assert as_plain(chains) == expected
    np.testing.assert_array_equal(skel, before)
    for c in chains:
        assert all(type(v) is np.int64 for p in c for v in p)


def test_trace_polylines_other_inputs():
    skel = line_map(6, 8, hline(1, 6, 3)) > 0  # boolean
    assert as_plain(pp.trace_polylines(skel)) == [hline(1, 6, 3)]
    assert as_plain(pp.trace_polylines(skel.astype(np.float64)[:, ::1])) == [hline(1, 6, 3)]
    with pytest.raises(ValueError):
        pp.trace_polylines(np.zeros((2, 3, 4), np.uint8))


def vline(x, y0, y1):
    step = 1 if y1 >= y0 else -1
    return [(x, y) for y in range(y0, y1 + step, step)]


def run(x0, x1, y):
    step = 1 if x1 >= x0 else -1
    return [(x, y) for x in range(x0, x1 + step, step)]


A = run(0, 9, 0)
SQUARE = [run(2, 22, 0), vline(24, 1, 20), run(22, 2, 22), vline(0, 20, 1)]


@pytest.mark.parametrize("chains,gap,deg,expected", [
    ([A, run(13, 20, 0)], 16, 35.0, [A + run(13, 20, 0)]),
    ([A, run(25, 34, 0)], 16, 35.0, [A + run(25, 34, 0)]),
    ([A, run(25, 34, 1)], 16, 35.0, [A, run(25, 34, 1)]),
    ([A, vline(11, 0, 9)], 16, 35.0, [A, vline(11, 0, 9)]),
    ([A, run(11, 20, 0), run(11, 20, 1)], 16, 35.0, [A + run(11, 20, 0), run(11, 20, 1)]),
    ([A, run(20, 12, 0)], 16, 35.0, [A + run(12, 20, 0)]),
    ([run(12, 20, 0), run(9, 0, 0)], 16, 35.0, [run(20, 12, 0) + run(9, 0, 0)]),
    ([A, vline(9, 0, 9)], 16, 35.0, [A + vline(9, 0, 9)]),
    ([A, [(10, 0)]], 16, 35.0, [A, [(10, 0)]]),
    (SQUARE, 16, 35.0, SQUARE),
    ([A, vline(9, 0, 9), run(10, 19, 0)], 1e-300, 35.0, [A + vline(9, 0, 9), run(10, 19, 0)]),
], ids=["collinear", "gap_16", "gap_sqrt257", "perpendicular", "best_aligned", "tail_tail", "head_head",
        "coincident", "single_pixel", "square_35", "tiny_gap"])
def test_stitch_chains(chains, gap, deg, expected):
    assert pp.stitch_chains(chains, gap, deg) == expected


def test_stitch_square_at_90_degrees_stays_open():
    (path,) = pp.stitch_chains(SQUARE, 16, 90.0)
    assert len(path) == 82 and path[0] == (22, 0) and path[-1] == (24, 1)


def test_stitch_pass_through_and_object_identity():
    chains = [A, run(13, 20, 0)]
    assert pp.stitch_chains(chains, 0) is chains
    assert pp.stitch_chains(chains, -3.0) is chains
    single = [A]
    assert pp.stitch_chains(single, 16) is single
    traced = pp.trace_polylines((line_map(4, 30, run(0, 9, 1) + run(14, 25, 1)) > 0).astype(np.uint8))
    (path,) = pp.stitch_chains(traced, 16)
    assert path[0] is traced[0][0] and path[-1] is traced[1][-1]
    with pytest.raises(ValueError):
        pp.stitch_chains(chains, float("nan"))


@pytest.mark.parametrize("bad", [float("nan"), float("inf"), -float("inf")])
def test_stitch_refuses_non_finite_coordinates_and_gaps(bad):
    chains = [A, run(13, 20, 0)]
    for broken in ([A, run(13, 19, 0) + [(bad, 0.0)]], [[(0.0, bad)] + A[1:], run(13, 20, 0)]):
        with pytest.raises(ValueError, match="chain coordinates must be finite"):
            pp.stitch_chains(broken, 16)
    if bad > 0:
        with pytest.raises(ValueError, match="gap_bridge must be finite"):
            pp.stitch_chains(chains, bad)
        m = line_map(4, 30, run(0, 9, 1) + run(14, 25, 1))
        with pytest.raises(ValueError, match="gap_bridge must be finite"):
            pp.decode_polylines(m[None], ["l"], 4, 30, gap_bridge=bad)


def test_endpoint_tangent():
    chain = run(0, 9, 0)
    assert pp._endpoint_tangent(chain, True) == (1.0, 0.0)
    assert pp._endpoint_tangent(chain, False) == (-1.0, 0.0)
    assert pp._endpoint_tangent([(3, 3)], True) == (0.0, 0.0)
    assert pp._endpoint_tangent([(3, 3), (3, 3)], False) == (0.0, 0.0)
    dx, dy = pp._endpoint_tangent([(0, 0), (1, 1), (2, 1), (3, 2)], True, k=2)
    assert (dx, dy) == pytest.approx((2 / 5 ** 0.5, 1 / 5 ** 0.5))


def test_simplify_chain():
    two = [(np.int64(0), np.int64(0)), (np.int64(1), np.int64(1))]
    assert pp.simplify_chain(two) is two
    out = pp.simplify_chain([(np.int64(0), np.int64(0)), (np.int64(1), np.int64(0)), (np.int64(2), np.int64(0))])
    assert out == [(0, 0), (2, 0)] and all(type(v) is int for p in out for v in p)


# ---- polylines ----------------------------------------------------------------------------


def test_polyline_record_straight_line():
    m = np.zeros((20, 50), np.float32)
    m[8, 3:45] = np.linspace(0.6, 0.9, 42, dtype=np.float32)
    (d,) = pp.decode_polylines(m[None], ["road"], 20, 50)
    assert list(d) == ["type", "points", "score", "label"]
    assert d["points"] == [(3.0, 8.0), (44.0, 8.0)]
    assert d["score"] == float(np.array([m[8, 3], m[8, 44]], np.float32).mean())


@pytest.mark.parametrize("pixels,count", [
    (hline(5, 9, 5), 1),                        # exactly MIN_CHAIN_LEN pixels
    (hline(5, 8, 5), 0),                        # one short
    (hline(2, 4, 5) + hline(8, 10, 5), 1),      # two 3-pixel fragments stitched into 6
    (hline(2, 11, 5) + hline(27, 36, 5), 1),    # a gap of exactly 16
    (hline(2, 11, 5) + hline(27, 36, 6), 2),    # sqrt(257): not bridged
])
def test_polyline_lengths_and_gaps(pixels, count):
    assert len(pp.decode_polylines(line_map(12, 44, pixels)[None], ["l"], 12, 44)) == count


def test_polyline_scores_clip_but_points_do_not():
    m = line_map(20, 40, hline(5, 35, 10))
    (d,) = pp.decode_polylines(m[None], ["l"], 20, 30)
    assert d["points"][-1] == (35.0, 10.0)
    assert d["score"] == float(np.array([m[10, 5], m[10, 29]], np.float32).mean())


def test_polyline_uses_replaced_module_tools(restore_constants):
    m = line_map(12, 44, hline(2, 11, 5) + hline(20, 37, 5))[None]
    expected = pp.decode_polylines(m, ["l"], 12, 44)
    calls = []
    original = pp.simplify_chain

    def counting(chain):
        calls.append(len(chain))
        return original(chain)

    pp.simplify_chain = counting
    assert pp.decode_polylines(m, ["l"], 12, 44) == expected
    assert calls == [28]


def test_decoders_run_concurrently_with_identical_results():
    rng = np.random.default_rng(9)
    probs = np.zeros((3, 200, 300), np.float32)
    for c in range(3):
        for _ in range(15):
            x0, y0, x1, y1 = (int(v) for v in rng.integers(0, 300, 4))
            cv2.line(probs[c], (x0, y0 % 200), (x1, y1 % 200), float(rng.uniform(0.6, 1.0)), 3)
    names = ["a", "b", "c"]
    jobs = [lambda: pp.decode_polylines(probs, names, 200, 300), lambda: pp.decode_polygons(probs, names, 200, 300),
            lambda: pp.decode_keypoints(probs, names, 200, 300, 320)]
    expected = [j() for j in jobs]
    results = {}

    def work(i):
        results[i] = [j() for j in jobs]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(results[i] == expected for i in range(4))


def _reference_decoders():
    """The plain NumPy / OpenCV-Python decoders of bench/, written without the C++ core."""
    import importlib.util
    from pathlib import Path
    path = Path(__file__).resolve().parents[2] / "bench" / "decode_reference.py"
    spec = importlib.util.spec_from_file_location("decode_reference", path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


@pytest.mark.parametrize("h,w,on", [(24, 32, 1.0), (30, 40, 0.6), (30, 40, 0.9), (26, 70, 0.3)])
def test_dense_polyline_maps_decode_as_the_plain_decoder_does(h, w, on):
    # An untrained head marks (nearly) every pixel: the skeleton is then mostly chain ends,
    # hundreds in reach of each other. Two threshold forms: a Python number and a NumPy scalar.
    ref = _reference_decoders()
    rng = np.random.default_rng(int(on * 10))
    m = np.where(rng.random((2, h, w)) < on, 0.9, 0.2).astype(np.float32)
    expected = ref.decode_polylines(m, ["a", "b"], h, w, skeleton_fn=pp.skeletonize)
    assert expected
    assert pp.decode_polylines(m, ["a", "b"], h, w) == expected
    assert pp.decode_polylines(m, ["a", "b"], h, w, thresh=np.float32(0.5)) == expected


def test_polygons_of_many_classes_through_one_buffer_match_the_plain_decoder():
    ref = _reference_decoders()
    rng = np.random.default_rng(2)
    probs = (rng.random((4, 90, 120)) * 0.4).astype(np.float32)
    for c in range(4):
        for _ in range(6):
            center = (int(rng.integers(-10, 130)), int(rng.integers(-10, 100)))
            cv2.ellipse(probs[c], center, (int(rng.integers(8, 40)), int(rng.integers(8, 30))), float(rng.uniform(0, 180)),
                        0, 360, float(rng.uniform(0.6, 1.0)), -1)
            cv2.circle(probs[c], center, int(rng.integers(2, 7)), 0.1, -1)
    names = ["a", "b", "c", "d"]
    expected = ref.decode_polygons(probs, names, 90, 120)
    assert len(expected) > 8
    assert pp.decode_polygons(probs, names, 90, 120) == expected
    # A different size next reuses nothing stale.
    assert pp.decode_polygons(probs[:, :50, :60].copy(), names, 50, 60) == ref.decode_polygons(
        probs[:, :50, :60].copy(), names, 50, 60)
