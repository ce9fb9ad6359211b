"""The segmentation training sample in plain NumPy and OpenCV-Python: reading, stretching,
rasterising, augmenting and normalising as the engine's datasets do it. The engine's C++ path
is checked against it (tests) and timed next to it (bench/seg_dataset_bench.py)."""
import os

import cv2
import numpy as np

MEAN = np.array([0.485, 0.456, 0.406], dtype=np.float32)
STD = np.array([0.229, 0.224, 0.225], dtype=np.float32)


def disks(keypoints, class_idx, C, orig_w, orig_h, S, radius):
    m = np.zeros((C, S, S), np.uint8)
    for kp in keypoints:
        c = class_idx.get(kp["label"])
        if c is None:
            continue
        x = int(round(kp["x"] * S / orig_w))
        y = int(round(kp["y"] * S / orig_h))
        if 0 <= x < S and 0 <= y < S:
            cv2.circle(m[c], (x, y), radius, 1, -1, cv2.LINE_8)
    return m


def _grid_points(points, orig_w, orig_h, S):
    pts = np.array(points, dtype=np.float32)
    pts[:, 0] = pts[:, 0] * S / orig_w
    pts[:, 1] = pts[:, 1] * S / orig_h
    return pts.astype(np.int32)


def polygons(shapes, class_idx, C, orig_w, orig_h, S):
    m = np.zeros((C, S, S), np.uint8)
    for s in shapes:
        c = class_idx.get(s["label"])
        if c is not None:
            cv2.fillPoly(m[c], [_grid_points(s["points"], orig_w, orig_h, S)], 1)
    return m


def polylines(shapes, class_idx, C, orig_w, orig_h, S, thickness):
    m = np.zeros((C, S, S), np.uint8)
    for s in shapes:
        c = class_idx.get(s["label"])
        if c is not None:
            cv2.polylines(m[c], [_grid_points(s["points"], orig_w, orig_h, S)], False, 1, thickness, cv2.LINE_8)
    return m


def apply_aug(img, mask, S, aug):
    if aug.get("color_jitter") and np.random.rand() < 0.5:
        gain = np.random.uniform(0.7, 1.3, size=3).astype(np.float32)
        img = np.clip(img.astype(np.float32) * gain, 0, 255).astype(np.uint8)
    if aug.get("hflip") and np.random.rand() < 0.5:
        img = np.ascontiguousarray(img[:, ::-1])
        mask = np.ascontiguousarray(mask[:, :, ::-1])
    deg = aug.get("rotate_deg")
    if deg and np.random.rand() < 0.5:
        angle = float(np.random.uniform(-deg, deg))
        M = cv2.getRotationMatrix2D((S / 2, S / 2), angle, 1.0)
        img = cv2.warpAffine(img, M, (S, S), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_REFLECT_101)
        mask = np.stack([cv2.warpAffine(m, M, (S, S), flags=cv2.INTER_NEAREST, borderMode=cv2.BORDER_CONSTANT,
                                        borderValue=0) for m in mask], axis=0)
    sr = aug.get("scale_range")
    if sr and np.random.rand() < 0.3:
        scale = float(np.random.uniform(*sr))
        new_s = int(S * scale)
        img_r = cv2.resize(img, (new_s, new_s), interpolation=cv2.INTER_LINEAR)
        mask_r = np.stack([cv2.resize(m, (new_s, new_s), interpolation=cv2.INTER_NEAREST) for m in mask], axis=0)
        if new_s >= S:
            off = (new_s - S) // 2
            img, mask = img_r[off:off + S, off:off + S], mask_r[:, off:off + S, off:off + S]
        else:
            off = (S - new_s) // 2
            pad_img = np.zeros((S, S, 3), img.dtype)
            pad_mask = np.zeros((mask.shape[0], S, S), mask.dtype)
            pad_img[off:off + new_s, off:off + new_s] = img_r
            pad_mask[:, off:off + new_s, off:off + new_s] = mask_r
            img, mask = pad_img, pad_mask
    return img, mask


def masks(kind, anns, class_names, orig_w, orig_h, S, size=None):
    """The (C, S, S) uint8 masks of `anns`, `kind` being "keypoints", "polygons" or "polylines"."""
    class_idx = {n: i for i, n in enumerate(class_names)}
    C = len(class_names)
    if kind == "keypoints":
        return disks(anns, class_idx, C, orig_w, orig_h, S, size)
    if kind == "polygons":
        return polygons(anns, class_idx, C, orig_w, orig_h, S)
    return polylines(anns, class_idx, C, orig_w, orig_h, S, size)


def sample(record, img_dir, S, class_names, kind, size=None, augment=False, aug=None):
    """(image float32 (3, S, S), masks float32 (C, S, S)) as NumPy arrays."""
    path = os.path.join(img_dir, record["name"])
    img = cv2.imread(path)
    if img is None:
        raise FileNotFoundError(f"unreadable image: {path}")
    orig_h, orig_w = img.shape[:2]
    img = cv2.cvtColor(cv2.resize(img, (S, S), interpolation=cv2.INTER_AREA), cv2.COLOR_BGR2RGB)
    mask = masks(kind, record.get(kind, []), class_names, orig_w, orig_h, S, size)
    if augment:
        img, mask = apply_aug(img, mask, S, aug or {})
    img = (img.astype(np.float32) / 255.0 - MEAN) / STD
    return np.ascontiguousarray(img.transpose(2, 0, 1)), mask.astype(np.float32)

