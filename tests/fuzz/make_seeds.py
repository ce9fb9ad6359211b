#!/usr/bin/env python3
"""Writes small valid seed inputs for every fuzz driver: <out>/<driver>/<name>.

    python3 tests/fuzz/make_seeds.py build/fuzz/seeds

Standard library only. Each seed is a minimal file of the driver's kind (an image header, a
dataset file, a CVAT document, a bundle key, a zip archive, a pickle of plain data) or, for the drivers that read their parameters from
the bytes (decode, stitch, export), a short byte string of the layout they read.
"""

import io
import json
import os
import pickle
import struct
import sys
import zipfile
import zlib


def png(w, h):
    ihdr = struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)
    chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IEND", b"")


def jpeg(w, h):
    app0 = b"\xff\xe0" + struct.pack(">H", 16) + b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"
    sof = b"\xff\xc0" + struct.pack(">HBHHB", 11, 8, h, w, 1) + b"\x01\x11\x00"
    return b"\xff\xd8" + app0 + b"\xff\xff" + sof + b"\xff\xd9"


def tiff(w, h):
    entry = lambda tag, v: struct.pack("<HHII", tag, 4, 1, v)
    return b"II*\x00" + struct.pack("<I", 8) + struct.pack("<H", 2) + entry(256, w) + entry(257, h) + b"\0" * 4


def bmp(w, h):
    return b"BM" + b"\0" * 12 + struct.pack("<Iii", 40, w, h) + b"\0" * 28


def gif(w, h):
    return b"GIF89a" + struct.pack("<HH", w, h) + b"\0" * 8


def webp(w, h):
    vp8l = b"VP8L" + struct.pack("<I", 5) + b"\x2f" + struct.pack("<I", (w - 1) | ((h - 1) << 14))
    return b"RIFF" + struct.pack("<I", 4 + len(vp8l)) + b"WEBP" + vp8l


CVAT = b"""<?xml version="1.0" encoding="utf-8"?>
<annotations>
  <version>1.1</version>
  <meta><task><labels><label><name>car</name></label><label><name>road</name></label></labels></task></meta>
  <image id="0" name="a.jpg" width="64" height="48">
    <box label="car" xtl="1" ytl="2" xbr="30.5" ybr="20" occluded="0"/>
    <polygon label="car" points="1,1;10,1;10,10"/>
    <polyline label="road" points="0,0;5,5;9,2"/>
    <points label="car" points="3,4"/>
    <tag label="car"/>
  </image>
  <image id="1" name="b.jpg" width="8" height="8"/>
</annotations>
"""

VOC = b"""<annotation><filename>a.jpg</filename><size><width>64</width><height>48</height></size>
<object><name>car</name><bndbox><xmin>1</xmin><ymin>2</ymin><xmax>30</xmax><ymax>20</ymax></bndbox></object>
</annotation>
"""

COCO = {
    "images": [{"id": 1, "file_name": "a.jpg", "width": 64, "height": 48, "tags": ["sunny"]}],
    "categories": [{"id": 1, "name": "car"}, {"id": 2, "name": "person", "keypoints": ["nose", "eye"]}],
    "annotations": [
        {"id": 1, "image_id": 1, "category_id": 1, "bbox": [1, 2, 29.5, 18]},
        {"id": 2, "image_id": 1, "category_id": 1, "segmentation": [[1, 1, 10, 1, 10, 10]]},
        {"id": 3, "image_id": 1, "category_id": 2, "keypoints": [3, 4, 2, 5, 6, 1]},
        {"id": 4, "image_id": 1, "category_id": 1, "shape_type": "polyline", "segmentation": [[0, 0, 5, 5]]},
        {"id": 5, "image_id": 1, "category_id": 1, "iscrowd": 1, "segmentation": {"counts": [1], "size": [2, 2]}},
    ],
}

LABELME = {
    "imagePath": "a.jpg", "imageWidth": 64, "imageHeight": 48, "flags": {"day": True, "night": False},
    "shapes": [
        {"label": "car", "shape_type": "rectangle", "points": [[1, 2], [30, 20]]},
        {"label": "car", "shape_type": "polygon", "points": [[1, 1], [10, 1], [10, 10]]},
        {"label": "road", "shape_type": "linestrip", "points": [[0, 0], [5, 5]]},
        {"label": "car", "shape_type": "point", "points": [[3, 4]]},
    ],
}


def decode_seeds():
    """decode: kind, threshold, two sizes, map size and depth, pixels, parameters."""
    out = {}
    for kind in range(3):
        h = w = 12
        pixels = bytes(230 if (x - 6) ** 2 + (y - 6) ** 2 < 16 or (x == y) else 10
                       for y in range(h) for x in range(w))
        params = bytes([28, 21, 25, 30, 22]) + struct.pack("<Q", 5) + bytes([25, 35])
        out[f"kind{kind}"] = bytes([kind, 128, 12, 12, h, w, kind & 1]) + pixels + params
    return out


def stitch_seeds():
    """stitch: gap, turn, pixel ends flag, chain count, then per chain n and four points."""
    chains = [(10, (0, 0), (9, 0), (5, 0), (4, 0)), (8, (12, 0), (19, 0), (17, 0), (14, 0)),
              (6, (12, 3), (12, 8), (12, 5), (12, 6)), (5, (30, 30), (34, 34), (33, 33), (31, 31))]
    body = b"".join(bytes([n, *a, *b, *c, *d]) for n, a, b, c, d in chains)
    return {"pixels": bytes([52, 26, 1, len(chains) - 2]) + body,
            "floats": bytes([52, 26, 0, len(chains) - 2]) + body}


def export_seeds():
    """export: images, then per image a name, two numbers, detections."""
    name = b"\x05a.jpg"
    num = lambda v: bytes([1, v & 0xFF])
    det = lambda t: bytes([t, 3]) + b"car" + bytes([3, 100]) + num(1) + num(2) + num(30) + num(20) + bytes([2]) + \
        num(1) + num(1) + num(9) + num(3) + num(5) + num(6)
    img = name + num(64) + num(48) + bytes([5]) + b"".join(det(t) for t in range(5))
    return {"all_types": bytes([0]) + img + b"\x03car"}


def zip_of(members):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        for name, data in members.items():
            z.writestr(name, data)
    return buf.getvalue()


def archive_seeds():
    """zip, pickle and checkpoint inputs: plain data pickled at several protocols, stored zips."""
    value = {"names": {0: "car", 1: "road"}, "epoch": 3, "lr": 0.01, "flags": (True, None, b"\x00\xff"),
             "list": [1, 2.5, "x" * 40, -(2**70)], "set": {1, 2}, "frozen": frozenset({"a"})}
    pickles = {f"p{proto}": pickle.dumps(value, protocol=proto) for proto in (0, 2, 4, 5)}
    members = {"ckpt/data.pkl": pickles["p2"], "ckpt/version": b"3\n", "ckpt/data/0": bytes(16)}
    return pickles, {"stored.zip": zip_of(members), "empty.zip": zip_of({})}, {"ckpt.zip": zip_of(members)}


def seeds():
    yield "image_size", {"a.png": png(640, 480), "a.jpg": jpeg(64, 48), "a.tif": tiff(7, 9), "a.bmp": bmp(33, -21),
                         "a.gif": gif(7, 9), "a.webp": webp(16, 12)}
    yield "json", {"coco.json": json.dumps(COCO).encode(), "dialect.json": b'{"a": [1, 2.5, -0, NaN, -Infinity, '
                   b'123456789012345678901234567890], "a": {"dup": 1, "dup": [true, null, "\\u00e9"]}}'}
    yield "coco", {"a.json": json.dumps(COCO).encode()}
    yield "labelme", {"a.json": json.dumps(LABELME).encode()}
    yield "cvat", {"a.xml": CVAT}
    yield "voc", {"a.xml": VOC}
    yield "yolo", {"boxes.txt": b"0 0.5 0.5 0.2 0.2\n1 0.1 0.1 0.3 0.1 0.3 0.3\n",
                   "keypoints.txt": b"1 0.5 0.5 0.2 0.2 0.4 0.4 2 0.6 0.6 1\n"}
    yield "merge", {"a.xml": CVAT}
    yield "bundle_keys", {"seg": b"heads/seg/best.pt", "yolo": b"box/weights/best.pt", "up": b"../x", "abs": b"/etc/x",
                          "dot": b"a/./b/../c"}
    yield "decode", decode_seeds()
    yield "stitch", stitch_seeds()
    yield "export", export_seeds()
    pickles, zips, checkpoints = archive_seeds()
    yield "pickle", pickles
    yield "zip", zips
    yield "yolo_checkpoint", checkpoints


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "build/fuzz/seeds"
    for driver, files in seeds():
        d = os.path.join(out, driver)
        os.makedirs(d, exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
    print(f"seeds written to {out}")


if __name__ == "__main__":
    main()
