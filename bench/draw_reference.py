"""The drawing of one image's detections written plainly with the cv2 wheel: the baseline the
drawing benchmark times and the reference the drawing tests compare pixels against.

`text_areas`, when given, collects the rectangles (y0, y1, x0, x1) that hold label text, which
a caller may compare apart (OpenCV generations render text slightly differently)."""
import cv2
import numpy as np


def reference_annotate(image, preds, color_map, text_areas=None):
    col = lambda d: color_map.get(d["label"], (200, 200, 200))  # noqa: E731

    def text_area(x0, y0, x1, y1):
        if text_areas is not None:
            text_areas.append((max(y0 - 4, 0), y1 + 4, max(x0 - 4, 0), x1 + 30))

    def label(img, text_label, score, x, y, color):
        text = f"{text_label} {score * 100:.0f}%"
        (tw, th), _ = cv2.getTextSize(text, cv2.FONT_HERSHEY_SIMPLEX, 0.5, 1)
        y = max(y, th + 8)
        text_area(x, y - th - 6, x + tw + 4, y)
        cv2.rectangle(img, (x, y - th - 6), (x + tw + 4, y), color, -1)
        cv2.putText(img, text, (x + 2, y - 3), cv2.FONT_HERSHEY_SIMPLEX, 0.5, (0, 0, 0), 1, cv2.LINE_AA)

    out = image.copy()
    overlay = out.copy()
    for d in preds:
        if d["type"] == "polygon":
            cv2.fillPoly(overlay, [np.array(d["points"], dtype=np.int32)], col(d))
    out = cv2.addWeighted(overlay, 0.4, out, 0.6, 0)
    for d in preds:
        if d["type"] == "polygon":
            cv2.polylines(out, [np.array(d["points"], dtype=np.int32)], True, col(d), 1)
    for d in preds:
        if d["type"] == "bbox":
            x1, y1, x2, y2 = map(int, d["box"])
            cv2.rectangle(out, (x1, y1), (x2, y2), col(d), 2)
            label(out, d["label"], d["score"], x1, y1, col(d))
    for d in preds:
        if d["type"] == "polyline":
            pts = [(int(x), int(y)) for x, y in d["points"]]
            for a, b in zip(pts, pts[1:]):
                cv2.line(out, a, b, col(d), 2)
            for p in pts:
                cv2.circle(out, p, 3, col(d), -1)
            if pts:
                label(out, d["label"], d["score"], pts[0][0], pts[0][1], col(d))
    for d in preds:
        if d["type"] == "keypoint":
            c = (int(d["x"]), int(d["y"]))
            cv2.circle(out, c, 5, col(d), -1)
            cv2.circle(out, c, 6, (0, 0, 0), 1)
    y = 20
    for d in preds:
        if d["type"] == "tag":
            text = f"[TAG] {d['label']} {d['score'] * 100:.0f}%"
            (tw, th), _ = cv2.getTextSize(text, cv2.FONT_HERSHEY_SIMPLEX, 0.5, 1)
            cv2.rectangle(out, (8, y - th - 4), (8 + tw + 4, y + 2), col(d), -1)
            text_area(8, y - th - 4, 8 + tw + 4, y + 2)
            cv2.putText(out, text, (10, y), cv2.FONT_HERSHEY_SIMPLEX, 0.5, (0, 0, 0), 1, cv2.LINE_AA)
            y += th + 8
    for d in preds:
        if d["type"] == "polygon" and d["points"]:
            n = len(d["points"])
            label(out, d["label"], d["score"], int(sum(p[0] for p in d["points"]) / n),
                  int(sum(p[1] for p in d["points"]) / n), col(d))
    return out
