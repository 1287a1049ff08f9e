"""Standard YOLOX decoding and per-class NMS.  The mAP and the labels are
tools/evaluate.py's."""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
from evaluate import iou_one  # noqa: E402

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
