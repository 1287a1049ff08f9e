"""Standard YOLOX decoding, per-class NMS and mAP at IoU 0.5."""

import numpy as np

GRIDS = ((52, 8), (26, 16), (13, 32))


def decode(cells, conf=0.001, iou=0.45):
    """cells: (3549, 85) float (box dx, dy, log w, log h, obj, 80 classes).
    Returns a list of (score, class, x0, y0, x1, y1), best first."""
    boxes = []
    i = 0
    for n, s in GRIDS:
        c = cells[i:i + n * n].reshape(n, n, 85)
        ys, xs = np.mgrid[0:n, 0:n]
        cx = (xs + c[..., 0]) * s
        cy = (ys + c[..., 1]) * s
        w = np.exp(np.clip(c[..., 2], -10, 10)) * s
        h = np.exp(np.clip(c[..., 3], -10, 10)) * s
        scores = c[..., 4:5] * c[..., 5:]
        boxes.append(np.stack([cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2], -1).reshape(-1, 4))
        boxes[-1] = (boxes[-1], scores.reshape(-1, 80))
        i += n * n
    xyxy = np.concatenate([b for b, _ in boxes])
    sc = np.concatenate([s for _, s in boxes])
    out = []
    for k in range(80):
        keep = np.nonzero(sc[:, k] >= conf)[0]
        if keep.size == 0:
            continue
        order = keep[np.argsort(-sc[keep, k], kind='stable')]
        while order.size:
            j = order[0]
            out.append((float(sc[j, k]), k, *map(float, xyxy[j])))
            if order.size == 1:
                break
            rest = order[1:]
            ov = iou_one(xyxy[j], xyxy[rest])
            order = rest[ov <= iou]
    out.sort(key=lambda d: -d[0])
    return out


def iou_one(a, b):
    x0 = np.maximum(a[0], b[:, 0]); y0 = np.maximum(a[1], b[:, 1])
    x1 = np.minimum(a[2], b[:, 2]); y1 = np.minimum(a[3], b[:, 3])
    inter = np.clip(x1 - x0, 0, None) * np.clip(y1 - y0, 0, None)
    area = lambda r: (r[..., 2] - r[..., 0]) * (r[..., 3] - r[..., 1])
    return inter / np.maximum(area(a) + area(b) - inter, 1e-9)


def read_labels(path, width, height, scale):
    """YOLO-format labels (class, centre x, centre y, w, h relative to the
    original picture) as (class, x0, y0, x1, y1) in the pixels of the
    letterboxed 416 x 416 input."""
    out = []
    with open(path) as f:
        for line in f:
            v = line.split()
            if len(v) != 5:
                continue
            k = int(v[0])
            cx, cy, w, h = (float(t) for t in v[1:])
            cx *= width * scale; w *= width * scale
            cy *= height * scale; h *= height * scale
            out.append((k, cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2))
    return out


def average_precision(dets, truths, iou=0.5):
    """dets: {picture: [(score, cls, box...)]}; truths: {picture: [(cls, box...)]}.
    mAP over the classes present in the truths, VOC-style all-point AP."""
    aps = []
    classes = sorted({t[0] for ts in truths.values() for t in ts})
    for k in classes:
        gts = {p: np.array([t[1:] for t in ts if t[0] == k]).reshape(-1, 4) for p, ts in truths.items()}
        used = {p: np.zeros(len(g), bool) for p, g in gts.items()}
        npos = sum(len(g) for g in gts.values())
        cand = sorted(((d[0], p, d[2:]) for p, ds in dets.items() for d in ds if d[1] == k),
                      key=lambda c: -c[0])
        tp = np.zeros(len(cand)); fp = np.zeros(len(cand))
        for n, (_, p, box) in enumerate(cand):
            g = gts.get(p, np.zeros((0, 4)))
            if len(g):
                ov = iou_one(np.array(box), g)
                j = int(np.argmax(ov))
                if ov[j] >= iou and not used[p][j]:
                    used[p][j] = True
                    tp[n] = 1
                    continue
            fp[n] = 1
        if npos == 0:
            continue
        tpc = np.cumsum(tp); fpc = np.cumsum(fp)
        rec = tpc / npos
        prec = tpc / np.maximum(tpc + fpc, 1e-9)
        mrec = np.concatenate([[0], rec, [1]]); mpre = np.concatenate([[0], prec, [0]])
        for i in range(len(mpre) - 2, -1, -1):
            mpre[i] = max(mpre[i], mpre[i + 1])
        idx = np.nonzero(mrec[1:] != mrec[:-1])[0]
        aps.append(float(np.sum((mrec[idx + 1] - mrec[idx]) * mpre[idx + 1])))
    return float(np.mean(aps)) if aps else 0.0
