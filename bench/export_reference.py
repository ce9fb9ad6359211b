"""Plain-Python writers of the CVAT XML and COCO JSON documents (ElementTree, minidom, json).

They produce the same bytes as quorel_infer.export for ordinary inputs and serve as the yardstick
of the export benchmark and as the independent reference of the export tests.
"""
import json
import xml.etree.ElementTree as ET
from xml.dom import minidom

import cv2
import numpy as np


def label_color(name):
    """A class name's colour: hue, saturation and value from the FNV-1a hash of its UTF-8 bytes."""
    h = 2166136261
    for c in name.encode("utf-8", "surrogatepass"):
        h = ((h ^ c) * 16777619) & 0xFFFFFFFF
    hue = (h % 3600) / 600.0
    sat, val = 0.55 + ((h >> 12) % 40) / 100.0, 0.75 + ((h >> 20) % 25) / 100.0
    sector, f = int(hue) % 6, hue - int(hue)
    p, q, t = val * (1 - sat), val * (1 - sat * f), val * (1 - sat * (1 - f))
    rgb = [(val, t, p), (q, val, p), (p, val, t), (p, q, val), (t, p, val), (val, p, q)][sector]
    return "#" + "".join(f"{int(c * 255 + 0.5):02x}" for c in rgb)


def build_cvat_tree(all_image_preds, images_meta, class_names=()):
    root = ET.Element("annotations")
    ET.SubElement(root, "version").text = "1.1"
    task = ET.SubElement(ET.SubElement(root, "meta"), "task")
    ET.SubElement(task, "name").text = "quorel predictions"
    ET.SubElement(task, "size").text = str(len(all_image_preds))
    ET.SubElement(task, "mode").text = "annotation"
    labels = ET.SubElement(task, "labels")
    for name in sorted({*class_names, *(d["label"] for dets in all_image_preds.values() for d in dets)}):
        lab = ET.SubElement(labels, "label")
        ET.SubElement(lab, "name").text = name
        ET.SubElement(lab, "color").text = label_color(name)
        ET.SubElement(lab, "type").text = "any"
        attr = ET.SubElement(ET.SubElement(lab, "attributes"), "attribute")
        for k, v in (("name", "score"), ("mutable", "true"), ("input_type", "number"),
                     ("default_value", "0"), ("values", "0;1;0.0001")):
            ET.SubElement(attr, k).text = v
    for i, (name, dets) in enumerate(all_image_preds.items()):
        meta = images_meta.get(name, {})
        img = ET.SubElement(root, "image", id=str(i), name=name, width=str(meta.get("width", 0)),
                            height=str(meta.get("height", 0)))
        for d in dets:
            t, label, score = d["type"], d["label"], str(round(d["score"], 4))
            if t == "bbox":
                x1, y1, x2, y2 = d["box"]
                el = ET.SubElement(img, "box", label=label, xtl=f"{x1:.2f}", ytl=f"{y1:.2f}",
                                   xbr=f"{x2:.2f}", ybr=f"{y2:.2f}", occluded="0")
            elif t in ("polygon", "polyline"):
                pts = ";".join(f"{p[0]:.2f},{p[1]:.2f}" for p in d["points"])
                el = ET.SubElement(img, t, label=label, points=pts, occluded="0")
            elif t == "keypoint":
                el = ET.SubElement(img, "points", label=label, points=f"{d['x']:.2f},{d['y']:.2f}",
                                   occluded="0")
            elif t == "tag":
                el = ET.SubElement(img, "tag", label=label)
            else:
                continue
            ET.SubElement(el, "attribute", name="score").text = score
    return root


def to_cvat(all_image_preds, images_meta, class_names=()):
    raw = ET.tostring(build_cvat_tree(all_image_preds, images_meta, class_names), encoding="unicode")
    return minidom.parseString(raw).toprettyxml(indent="  ")


def to_coco(all_image_preds, images_meta, class_names):
    cat = {}
    for i, n in enumerate(class_names):
        cat[n] = i + 1
    categories = [{"id": i + 1, "name": n} for i, n in enumerate(class_names)]
    for dets in all_image_preds.values():
        for d in dets:
            if d["label"] not in cat:
                cat[d["label"]] = len(categories) + 1
                categories.append({"id": len(categories) + 1, "name": d["label"]})
    out = {"info": {"description": "quorel predictions"}, "categories": categories,
           "images": [], "annotations": []}
    ann_id = 1
    for img_id, (name, dets) in enumerate(all_image_preds.items(), 1):
        meta = images_meta.get(name, {})
        out["images"].append({"id": img_id, "file_name": name, "width": meta.get("width", 0),
                              "height": meta.get("height", 0)})
        for d in dets:
            t = d["type"]
            a = {"id": ann_id, "image_id": img_id, "category_id": cat[d["label"]],
                 "score": round(d["score"], 4), "shape_type": t, "iscrowd": 0}
            if t == "bbox":
                x1, y1, x2, y2 = d["box"]
                a.update(bbox=[x1, y1, x2 - x1, y2 - y1], area=(x2 - x1) * (y2 - y1), segmentation=[])
            elif t in ("polygon", "polyline"):
                xs = [p[0] for p in d["points"]]
                ys = [p[1] for p in d["points"]]
                w, h = max(xs) - min(xs), max(ys) - min(ys)
                a["segmentation"] = [[v for p in d["points"] for v in p]]
                a["bbox"] = [min(xs), min(ys), w, h]
                if t == "polygon":
                    arr = np.array(d["points"], dtype=np.float32)
                    a["area"] = float(abs(cv2.contourArea(arr)))
                else:
                    a["area"] = w * h
            elif t == "keypoint":
                a.update(keypoints=[d["x"], d["y"], 2], num_keypoints=1, bbox=[d["x"], d["y"], 0, 0],
                         segmentation=[], area=0)
            elif t == "tag":
                a.update(bbox=[0, 0, 0, 0], segmentation=[], area=0)
            out["annotations"].append(a)
            ann_id += 1
    return out


def coco_text(doc):
    return json.dumps(doc, indent=2, ensure_ascii=False)
