"""Plain-Python reading of COCO JSON and CVAT XML datasets, written with json and
xml.etree.ElementTree only: the yardstick that bench/datasets_bench.py measures the engine's
readers against. It follows the same rules (format detection by extension and content, the
COCO image/annotation rules and skip reasons, CVAT image elements and their shapes)."""
import glob
import json
import os
import xml.etree.ElementTree as ET


def _empty_image(img_id, name, width, height):
    return {"id": str(img_id), "name": name, "width": int(width), "height": int(height),
            "bboxes": [], "polygons": [], "polylines": [], "keypoints": [], "tags": []}


def _collect_labels(images):
    labels = set()
    for im in images:
        for key in ("bboxes", "polygons", "polylines", "keypoints", "tags"):
            for e in im[key]:
                labels.add(e["label"])
    return sorted(labels)


def _report_skipped(skipped, log_fn):
    for reason, count in sorted(skipped.items()):
        log_fn(f"  ! skipped {count} {reason}")


def _sniff_xml(path):
    try:
        for _event, elem in ET.iterparse(path, events=("start",)):
            return {"annotations": "cvat", "annotation": "voc"}.get(elem.tag)
    except ET.ParseError:
        return None
    return None


def _sniff_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except (UnicodeDecodeError, json.JSONDecodeError):
        return None
    if not isinstance(data, dict):
        return None
    if "shapes" in data:
        return "labelme"
    if "images" in data and "annotations" in data:
        return "coco"
    return None


def detect_format(path):
    if os.path.isfile(path):
        ext = os.path.splitext(path)[1].lower()
        if ext in (".yaml", ".yml"):
            return "yolo"
        if ext == ".xml" and (f := _sniff_xml(path)):
            return f
        if ext == ".json" and (f := _sniff_json(path)):
            return f
        raise ValueError(f"Unrecognized dataset file: {path}")
    raise ValueError(f"not handled by the reference: {path}")


def _parse_points(s):
    out = []
    s = s.strip()
    if not s:
        return out
    for piece in s.split(";"):
        piece = piece.strip()
        if not piece:
            continue
        parts = piece.split(",")
        if len(parts) != 2:
            continue
        try:
            out.append((float(parts[0]), float(parts[1])))
        except ValueError:
            continue
    return out


def parse_cvat_xml(xml_path):
    root = ET.parse(xml_path).getroot()
    labels = set()
    images = []
    for im in root.findall("image"):
        rec = {"id": im.get("id", "0"), "name": im.get("name", ""), "width": int(im.get("width", 0)),
               "height": int(im.get("height", 0)), "bboxes": [], "polygons": [], "polylines": [],
               "keypoints": [], "tags": []}
        for b in im.findall("box"):
            label = b.get("label", "")
            labels.add(label)
            rec["bboxes"].append({"label": label, "xtl": float(b.get("xtl", 0)), "ytl": float(b.get("ytl", 0)),
                                  "xbr": float(b.get("xbr", 0)), "ybr": float(b.get("ybr", 0))})
        for tag, key, need in (("polygon", "polygons", 3), ("polyline", "polylines", 2)):
            for el in im.findall(tag):
                label = el.get("label", "")
                labels.add(label)
                pts = _parse_points(el.get("points", ""))
                if len(pts) >= need:
                    rec[key].append({"label": label, "points": pts})
        for el in im.findall("points"):
            label = el.get("label", "")
            labels.add(label)
            for x, y in _parse_points(el.get("points", "")):
                rec["keypoints"].append({"label": label, "x": x, "y": y})
        for el in im.findall("tag"):
            label = el.get("label", "")
            labels.add(label)
            rec["tags"].append({"label": label})
        images.append(rec)
    return images, sorted(labels)


def _load_cvat(path, img_dir, log_fn):
    if os.path.isdir(path):
        for f in sorted(glob.glob(os.path.join(path, "*.xml"))):
            if _sniff_xml(f) == "cvat":
                return parse_cvat_xml(f)
        raise ValueError(f"CVAT: no CVAT .xml found in {path}")
    return parse_cvat_xml(path)


def _rings(seg, need):
    out = []
    for ring in seg:
        if not isinstance(ring, list):
            continue
        pts = [(float(ring[i]), float(ring[i + 1])) for i in range(0, len(ring) - 1, 2)]
        if len(pts) >= need:
            out.append(pts)
    return out


def _coco_annotation(ann, images_by_id, cats, skipped):
    rec = images_by_id.get(ann.get("image_id"))
    if rec is None:
        skipped["annotations with unknown image_id"] += 1
        return
    cid = ann.get("category_id")
    if cid is None:
        skipped["annotations without category_id"] += 1
        return
    cat = cats.get(cid)
    cname = str(cat["name"]) if cat is not None and "name" in cat else str(cid)
    if ann.get("iscrowd"):
        skipped["iscrowd (RLE) annotations"] += 1
        return
    shape_type = ann.get("shape_type")
    seg = ann.get("segmentation")
    if shape_type == "tag":
        rec["tags"].append({"label": cname})
        return
    if shape_type == "polyline" and isinstance(seg, list):
        for pts in _rings(seg, 2):
            rec["polylines"].append({"label": cname, "points": pts})
        return
    kps, bbox = ann.get("keypoints"), ann.get("bbox")
    had_geometry = bool(kps or seg or bbox)
    emitted = False
    if kps:
        names = (cat or {}).get("keypoints") or []
        for i in range(0, len(kps) - 2, 3):
            x, y, v = kps[i:i + 3]
            if not v or float(v) <= 0:
                continue
            pos = i // 3
            label = names[pos] if pos < len(names) else cname
            rec["keypoints"].append({"label": str(label), "x": float(x), "y": float(y)})
            emitted = True
    if isinstance(seg, list) and seg:
        for pts in _rings(seg, 3):
            rec["polygons"].append({"label": cname, "points": pts})
            emitted = True
    elif isinstance(seg, dict):
        skipped["RLE segmentations (bbox used instead when present)"] += 1
    if bbox and len(bbox) == 4:
        x, y, w, h = (float(v) for v in bbox)
        if w > 0 and h > 0:
            rec["bboxes"].append({"label": cname, "xtl": x, "ytl": y, "xbr": x + w, "ybr": y + h})
            return
    if not emitted:
        if had_geometry:
            skipped["annotations with unusable geometry"] += 1
        else:
            rec["tags"].append({"label": cname})


def _load_coco(path, img_dir, log_fn):
    from collections import defaultdict
    if os.path.isdir(path):
        for f in sorted(glob.glob(os.path.join(path, "*.json"))):
            if _sniff_json(f) == "coco":
                path = f
                break
        else:
            raise ValueError(f"COCO: no COCO .json found in {path}")
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    cats = {c.get("id"): c for c in data.get("categories", [])}
    images_by_id, images = {}, []
    skipped = defaultdict(int)
    for img in data.get("images", []):
        if not img.get("file_name"):
            skipped["image entries without file_name"] += 1
            continue
        iid = img.get("id")
        if iid in images_by_id:
            skipped["image entries with duplicate id (first kept)"] += 1
            continue
        w, h = img.get("width") or 0, img.get("height") or 0
        rec = _empty_image(iid if "id" in img else len(images), img["file_name"], w, h)
        for t in img.get("tags") or []:
            label = t if isinstance(t, str) else str(t.get("label", ""))
            if label:
                rec["tags"].append({"label": label})
        images_by_id[iid] = rec
        images.append(rec)
    for ann in data.get("annotations", []):
        try:
            _coco_annotation(ann, images_by_id, cats, skipped)
        except (TypeError, ValueError):
            skipped["annotations with non-numeric values"] += 1
    _report_skipped(skipped, log_fn)
    return images, _collect_labels(images)


_LOADERS = {"cvat": _load_cvat, "coco": _load_coco}


def load_dataset(path, img_dir=None, fmt=None, log_fn=print):
    fmt = (fmt or "").strip().lower() or detect_format(path)
    return _LOADERS[fmt](path, img_dir, log_fn)
