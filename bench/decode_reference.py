"""Plain NumPy / OpenCV-Python / scikit-image decoders: polygons, keypoints, skeleton tracing,
chain stitching and polylines, written the straightforward way a user would without the C++ core.

It is the baseline of bench/decode_bench.py, which checks that quorel_infer.postprocess gives the
very same detections and times both."""

import cv2
import numpy as np

MIN_CHAIN_LEN = 5
DP_EPSILON = 1.5
POLYLINE_GAP_BRIDGE = 16.0
POLYLINE_MAX_TURN_DEG = 35.0
POLYLINE_TANGENT_PIXELS = 5
_NEIGHBOR_OFFSETS = [(-1, -1), (-1, 0), (-1, 1), (0, -1), (0, 1), (1, -1), (1, 0), (1, 1)]


# ---- polygons ------------------------------------------------------------------------------

def decode_polygons(probs, classes, orig_h, orig_w, thresh=0.5, min_area=100, eps_ratio=0.002):
    img_area = float(orig_h * orig_w)
    if img_area == 0:
        img_area = 1.0
    detections = []
    for c, name in enumerate(classes):
        prob_map = probs[c]
        mask = (prob_map > thresh).astype(np.uint8) * 255
        if mask.sum() == 0:
            continue
        contours, _ = cv2.findContours(mask, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)
        for contour in contours:
            if cv2.contourArea(contour) < min_area:
                continue
            epsilon = eps_ratio * cv2.arcLength(contour, closed=True)
            approx = cv2.approxPolyDP(contour, epsilon, closed=True)
            if len(approx) < 3:
                continue
            xs = np.clip(approx[:, 0, 0], 0, orig_w - 1).astype(np.int32)
            ys = np.clip(approx[:, 0, 1], 0, orig_h - 1).astype(np.int32)
            bx, by, bw, bh = cv2.boundingRect(contour)
            roi_prob = prob_map[by:by + bh, bx:bx + bw]
            roi_mask = np.zeros((bh, bw), np.uint8)
            cv2.fillPoly(roi_mask, [(contour - np.array([bx, by])).astype(np.int32)], 1)
            interior = roi_prob[roi_mask > 0]
            if interior.size:
                score = float(interior.mean())
            else:
                score = float(prob_map[ys, xs].mean())
            points = [(float(x), float(y)) for x, y in zip(xs, ys)]
            poly_area = float(cv2.contourArea(np.array(points, dtype=np.float32)))
            detections.append({"type": "polygon", "points": points, "score": score, "label": name,
                               "_diag_area_pct": 100.0 * poly_area / img_area, "_diag_n_vertices": len(points)})
    return detections


# ---- keypoints -----------------------------------------------------------------------------

def decode_keypoints(probs, classes, orig_h, orig_w, input_size, thresh=0.5, nms_min_dist=8):
    scale_x = float(orig_w) / float(input_size)
    scale_y = float(orig_h) / float(input_size)
    nms_sq = float(nms_min_dist) ** 2
    detections = []
    for c, name in enumerate(classes):
        prob_map = probs[c]
        mask = (prob_map > thresh).astype(np.uint8)
        if mask.sum() == 0:
            continue
        n_comp, labels, stats, _ = cv2.connectedComponentsWithStats(mask, connectivity=8)
        cands = []
        for comp_id in range(1, n_comp):
            bx = int(stats[comp_id, cv2.CC_STAT_LEFT])
            by = int(stats[comp_id, cv2.CC_STAT_TOP])
            bw = int(stats[comp_id, cv2.CC_STAT_WIDTH])
            bh = int(stats[comp_id, cv2.CC_STAT_HEIGHT])
            roi_lbl = labels[by:by + bh, bx:bx + bw]
            roi_prob = prob_map[by:by + bh, bx:bx + bw]
            ys, xs = np.where(roi_lbl == comp_id)
            if len(ys) == 0:
                continue
            comp_probs = roi_prob[ys, xs]
            i_max = int(np.argmax(comp_probs))
            cands.append((float(comp_probs[i_max]), float(xs[i_max] + bx), float(ys[i_max] + by)))
        cands.sort(key=lambda t: t[0], reverse=True)
        kept = []
        for score, x, y in cands:
            close = False
            for _, kx, ky in kept:
                dx = (x - kx) / scale_x
                dy = (y - ky) / scale_y
                if dx * dx + dy * dy < nms_sq:
                    close = True
                    break
            if not close:
                kept.append((score, x, y))
        for score, x, y in kept:
            detections.append({"type": "keypoint", "x": x, "y": y, "score": score, "label": name})
    return detections


# ---- skeleton and tracing ------------------------------------------------------------------

def skeletonize(mask_uint8):
    if hasattr(cv2, "ximgproc"):
        return cv2.ximgproc.thinning(mask_uint8, cv2.ximgproc.THINNING_ZHANGSUEN)
    from skimage.morphology import skeletonize as sk
    return sk(mask_uint8 > 0).astype(np.uint8) * 255


def trace_polylines(skel_uint8, min_len=MIN_CHAIN_LEN):
    skel = (skel_uint8 > 0).astype(np.uint8)
    H, W = skel.shape
    ys, xs = np.nonzero(skel)
    if len(ys) == 0:
        return []
    kernel = np.array([[1, 1, 1], [1, 0, 1], [1, 1, 1]], dtype=np.uint8)
    neigh = cv2.filter2D(skel, ddepth=cv2.CV_8U, kernel=kernel, borderType=cv2.BORDER_CONSTANT)
    degree = (neigh * skel).astype(np.int8)
    visited = np.zeros_like(skel, dtype=bool)
    chains = []

    def neighbors(y, x):
        for dy, dx in _NEIGHBOR_OFFSETS:
            ny, nx = y + dy, x + dx
            if 0 <= ny < H and 0 <= nx < W and skel[ny, nx]:
                yield ny, nx

    def walk(sy, sx):
        chain = [(sx, sy)]
        visited[sy, sx] = True
        cy, cx = sy, sx
        while True:
            nxt = None
            for ny, nx in neighbors(cy, cx):
                if visited[ny, nx]:
                    continue
                nxt = (ny, nx)
                if degree[ny, nx] >= 3:
                    visited[ny, nx] = True
                    chain.append((nx, ny))
                    return chain
                break
            if nxt is None:
                return chain
            visited[nxt] = True
            chain.append((nxt[1], nxt[0]))
            cy, cx = nxt

    ey, ex = np.where(degree == 1)
    for y, x in zip(ey, ex):
        if visited[y, x]:
            continue
        chain = walk(y, x)
        if len(chain) >= min_len:
            chains.append(chain)
    ly, lx = np.where((skel == 1) & ~visited)
    for y, x in zip(ly, lx):
        if visited[y, x]:
            continue
        chain = walk(y, x)
        if len(chain) >= min_len:
            chains.append(chain)
    return chains


# ---- stitching ------------------------------------------------------------------------------

def _endpoint_tangent(chain, at_tail, k=POLYLINE_TANGENT_PIXELS):
    n = len(chain)
    if n < 2:
        return (0.0, 0.0)
    if at_tail:
        end, ref = chain[-1], chain[max(0, n - 1 - k)]
    else:
        end, ref = chain[0], chain[min(n - 1, k)]
    dx = float(end[0] - ref[0])
    dy = float(end[1] - ref[1])
    norm = (dx * dx + dy * dy) ** 0.5
    if norm == 0:
        return (0.0, 0.0)
    return (dx / norm, dy / norm)


def stitch_chains(chains, gap_bridge, max_turn_deg=POLYLINE_MAX_TURN_DEG):
    n = len(chains)
    if gap_bridge <= 0 or n < 2:
        return chains
    pts = np.zeros((2 * n, 2), np.float64)
    tan = np.zeros((2 * n, 2), np.float64)
    joinable = []
    for i, ch in enumerate(chains):
        pts[2 * i] = ch[0]
        pts[2 * i + 1] = ch[-1]
        tan[2 * i] = _endpoint_tangent(ch, at_tail=False)
        tan[2 * i + 1] = _endpoint_tangent(ch, at_tail=True)
        if len(ch) >= 2:
            joinable.extend((2 * i, 2 * i + 1))
    cos_gate = float(np.cos(np.radians(max_turn_deg)))
    cell = float(gap_bridge)
    grid = {}
    for e in joinable:
        key = (int(pts[e, 0] // cell), int(pts[e, 1] // cell))
        grid.setdefault(key, []).append(e)
    gap2 = cell * cell
    cands = []
    for a in joinable:
        ax, ay = pts[a]
        acx, acy = int(ax // cell), int(ay // cell)
        for gx in range(acx - 1, acx + 2):
            for gy in range(acy - 1, acy + 2):
                for b in grid.get((gx, gy), ()):
                    if b <= a or a // 2 == b // 2:
                        continue
                    dx = pts[b, 0] - ax
                    dy = pts[b, 1] - ay
                    d2 = dx * dx + dy * dy
                    if d2 > gap2:
                        continue
                    cn = d2 ** 0.5
                    if cn == 0:
                        ca = cb = 1.0
                    else:
                        ux, uy = dx / cn, dy / cn
                        ca = tan[a, 0] * ux + tan[a, 1] * uy
                        cb = tan[b, 0] * -ux + tan[b, 1] * -uy
                    if ca < cos_gate or cb < cos_gate:
                        continue
                    cands.append((float((2.0 - ca) - cb), float(cn), a, b))
    cands.sort()
    parent = list(range(n))

    def find(x):
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = parent[x]
        return x

    consumed = [False] * (2 * n)
    join_of = {}
    for _, _, a, b in cands:
        if consumed[a] or consumed[b]:
            continue
        ra, rb = find(a // 2), find(b // 2)
        if ra == rb:
            continue
        consumed[a] = consumed[b] = True
        join_of[a] = b
        join_of[b] = a
        parent[ra] = rb
    used = [False] * n
    out = []
    for start in range(2 * n):
        if start in join_of or used[start // 2]:
            continue
        path = []
        cur = start
        while True:
            i = cur // 2
            if used[i]:
                break
            used[i] = True
            if cur % 2 == 0:
                path.extend(chains[i])
                other = 2 * i + 1
            else:
                path.extend(reversed(chains[i]))
                other = 2 * i
            if other in join_of:
                cur = join_of[other]
            else:
                break
        out.append(path)
    for i in range(n):
        if not used[i]:
            out.append(list(chains[i]))
    return out


# ---- polylines -----------------------------------------------------------------------------

def simplify_chain(chain):
    if len(chain) < 3:
        return chain
    pts = np.array(chain, dtype=np.int32).reshape(-1, 1, 2)
    approx = cv2.approxPolyDP(pts, DP_EPSILON, closed=False)
    return [(int(p[0][0]), int(p[0][1])) for p in approx]


def decode_polylines(probs, classes, orig_h, orig_w, thresh=0.5, gap_bridge=POLYLINE_GAP_BRIDGE, skeleton_fn=None):
    thin = skeleton_fn or skeletonize
    detections = []
    for c, name in enumerate(classes):
        prob_map = probs[c]
        mask = (prob_map > thresh).astype(np.uint8) * 255
        if mask.sum() == 0:
            continue
        raw = trace_polylines(thin(mask), min_len=0)
        paths = stitch_chains(raw, gap_bridge)
        for path in paths:
            if len(path) < MIN_CHAIN_LEN:
                continue
            simp = simplify_chain(path)
            if len(simp) < 2:
                continue
            xs = np.clip(np.array([p[0] for p in simp]), 0, orig_w - 1).astype(np.int32)
            ys = np.clip(np.array([p[1] for p in simp]), 0, orig_h - 1).astype(np.int32)
            score = float(prob_map[ys, xs].mean())
            points = [(float(x), float(y)) for x, y in simp]
            detections.append({"type": "polyline", "points": points, "score": score, "label": name})
    return detections
