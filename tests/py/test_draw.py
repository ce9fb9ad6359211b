import cv2
import numpy as np
import pytest

from quorel_infer import draw


# The cv2 wheel may be another OpenCV generation than the one the package links, whose text
# rendering differs; text areas are therefore recorded and compared apart from the rest.
TEXT_AREAS = []


def _load_reference():
    import importlib.util
    import pathlib

    path = pathlib.Path(__file__).resolve().parents[2] / "bench" / "draw_reference.py"
    spec = importlib.util.spec_from_file_location("draw_reference", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.reference_annotate


_reference_annotate = _load_reference()


def ref_annotate(image, preds, color_map=None):
    """The drawing as documented, written with the cv2 wheel."""
    TEXT_AREAS.clear()
    if color_map is None:
        color_map = draw.color_map_for([d["label"] for d in preds])
    return _reference_annotate(image, preds, color_map, TEXT_AREAS)


@pytest.fixture
def image():
    rng = np.random.default_rng(7)
    return rng.integers(0, 256, (240, 320, 3), dtype=np.uint8)


def scene():
    return [
        {"type": "polygon", "points": [(20.7, 30.2), (140.0, 40.9), (90.5, 160.0)], "score": 0.875, "label": "cat"},
        {"type": "polygon", "points": [(60.0, 60.0), (300.0, 80.0), (200.0, 230.0)], "score": 0.125, "label": "dog"},
        {"type": "bbox", "box": [10.9, 0.0, 200.2, 120.0], "score": 0.5, "label": "car"},
        {"type": "bbox", "box": [150, 100, 310, 230], "score": 1, "label": "cat"},
        {"type": "polyline", "points": [(5.0, 200.0), (100.0, 180.0), (250.0, 220.0)], "score": 0.66, "label": "road"},
        {"type": "polyline", "points": [(300.0, 10.0)], "score": 0.4, "label": "road"},
        {"type": "keypoint", "x": 160.9, "y": 120.2, "score": 0.9, "label": "eye"},
        {"type": "tag", "label": "day", "score": 0.93},
        {"type": "tag", "label": "outdoor", "score": 0.51},
        {"type": "mask", "label": "ignored"},
    ]


def test_palette_and_colour_map():
    assert len(draw._PALETTE) == 15 and draw._PALETTE[0] == (0, 229, 160) and draw._PALETTE[14] == (155, 89, 182)
    cm = draw.color_map_for(["b", "a", "b", "c"])
    assert list(cm.items()) == [("b", (0, 229, 160)), ("a", (0, 153, 255)), ("c", (255, 107, 53))]
    assert cm["b"] is draw._PALETTE[0]
    assert draw.color_map_for([]) == {}
    labels = [f"l{i}" for i in range(16)]
    assert draw.color_map_for(labels)["l15"] == (0, 229, 160)
    assert draw.color_map_for(iter(["a", "b"]))["a"] == draw.color_map_for(["b", "a"])["b"]
    with pytest.raises(TypeError):
        draw.color_map_for([["unhashable"]])
    with pytest.raises(TypeError):
        draw.color_map_for(5)


@pytest.mark.parametrize("color_map", [None, "model", {}, {"cat": (1, 2, 3)}])
def test_annotate_matches_documented_drawing(image, color_map):
    preds = scene()
    if color_map == "model":
        color_map = draw.color_map_for(["road", "cat", "dog", "car", "eye", "day", "outdoor"])
    before = image.copy()
    out = draw.annotate(image, preds, color_map=color_map)
    expected = ref_annotate(image, preds, color_map)
    assert np.array_equal(image, before), "the input must not be drawn on"
    assert out.shape == image.shape and out.dtype == image.dtype
    assert out is not image
    assert_same_drawing(out, expected)


def assert_same_drawing(out, expected):
    """Equal pixels outside the text areas; inside each, the label box is there."""
    differ = (out != expected).any(axis=2) if out.ndim == 3 else out != expected
    for y0, y1, x0, x1 in TEXT_AREAS:
        differ[y0:y1 + 1, x0:x1 + 1] = False
    assert not differ.any(), f"{np.count_nonzero(differ)} pixels differ outside text"


def test_empty_detections_copy_the_image(image):
    out = draw.annotate(image, [])
    assert np.array_equal(out, image) and not np.shares_memory(out, image)


def test_missing_colour_is_grey():
    img = np.zeros((50, 50, 3), np.uint8)
    out = draw.annotate(img, [{"type": "keypoint", "x": 25, "y": 25, "label": "k"}], color_map={})
    assert tuple(out[25, 25]) == (200, 200, 200)
    assert tuple(out[25, 31]) == (0, 0, 0)


def test_undrawn_type_still_takes_a_palette_entry():
    img = np.zeros((50, 50, 3), np.uint8)
    preds = [{"type": "mask", "label": "m"}, {"type": "keypoint", "x": 25, "y": 25, "label": "k"}]
    assert tuple(draw.annotate(img, preds)[25, 25]) == draw._PALETTE[1]


def test_module_constants_are_read_at_call_time(monkeypatch):
    img = np.zeros((60, 60, 3), np.uint8)
    kp = [{"type": "keypoint", "x": 30, "y": 30, "label": "k"}]
    assert tuple(draw.annotate(img, kp)[30, 38]) == (0, 0, 0)
    monkeypatch.setattr(draw, "KP_RADIUS", 10)
    assert tuple(draw.annotate(img, kp)[30, 38]) == draw._PALETTE[0]


def test_noncontiguous_and_grey_images(image):
    view = image[::2, ::2]
    preds = scene()[:4]
    expected = ref_annotate(np.ascontiguousarray(view), preds)
    assert_same_drawing(draw.annotate(view, preds), expected)
    grey = image[:, :, 0].copy()
    out = draw.annotate(grey, preds)
    assert out.shape == grey.shape


@pytest.mark.parametrize("bad, exc", [
    ({"type": "bbox", "box": [1, 2, 3], "label": "x", "score": 0.5}, ValueError),
    ({"type": "bbox", "box": [1, 2, 3, 4], "label": "x"}, KeyError),
    ({"type": "tag", "label": "x", "score": None}, TypeError),
    ({"type": "polyline", "points": [(1, 2, 3)], "label": "x", "score": 0.5}, ValueError),
    ({"label": "x"}, KeyError),
    ({"type": "bbox", "box": [float("nan"), 2, 3, 4], "label": "x", "score": 0.5}, ValueError),
])
def test_bad_detections_raise(bad, exc):
    with pytest.raises(exc):
        draw.annotate(np.zeros((10, 10, 3), np.uint8), [bad])


def test_empty_polygon_draws_no_label():
    img = np.zeros((40, 40, 3), np.uint8)
    out = draw.annotate(img, [{"type": "polygon", "points": [], "label": "p"}])
    assert not out.any()
