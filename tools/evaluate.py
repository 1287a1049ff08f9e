#!/usr/bin/python3
"""The mAP of a run of `models` against YOLO-format labels.

  python3 tools/evaluate.py --labels DIR results.jsonl

results.jsonl holds the records of `models --json` (one JSON object a line:
the path, the picture's width and height, the region the network saw and
the boxes in the pixels of the network's input; with --fit, the record's
"scale" says the network saw the whole picture, and its boxes are in the
picture's own pixels, as the labels are then read).  The labels of picture
"a/b/name.bmp" are DIR/name.txt, one line "class cx cy w h" per object,
relative to the picture's width and height (a missing file: no objects).
Each label is mapped into the network's input (the region's top-left corner
is the origin) and clipped to the region; a label with less than a pixel of
width or height left inside is dropped, since the network never saw it.

Prints the AP per class at IoU 0.5 and averaged over IoU 0.5 to 0.95 (step
0.05), over the classes that have labels, then the last line
"mAP50=<value> mAP50_95=<value>".  APs are all-point interpolated (the area
under the precision envelope); a detection matches the unmatched label of
its class it overlaps most, greedily from the best score down.  Records of
pictures that could not be run are left out, with a note on standard error.

The quantiser's evaluation (tools/quantise/) uses the functions below.
"""

import argparse
import json
import os
import sys

import numpy as np

IOU_THRESHOLDS = tuple(0.5 + 0.05 * i for i in range(10))


def iou_one(a, b):
    """IoU of box a (x0, y0, x1, y1) with each row of b (n, 4)."""
    x0 = np.maximum(a[0], b[:, 0])
    y0 = np.maximum(a[1], b[:, 1])
    x1 = np.minimum(a[2], b[:, 2])
    y1 = np.minimum(a[3], b[:, 3])
    inter = np.clip(x1 - x0, 0, None) * np.clip(y1 - y0, 0, None)

    def area(r):
        return (r[..., 2] - r[..., 0]) * (r[..., 3] - r[..., 1])
    return inter / np.maximum(area(a) + area(b) - inter, 1e-9)


def read_labels(path, width, height, region=None):
    """YOLO-format labels as (class, x0, y0, x1, y1) in the pixels of a
    picture of width x height.  With region = (x, y, w, h), the boxes are
    moved to the region's origin and clipped to it, and those with less than
    a pixel of width or height inside are dropped.  A missing file has no
    labels."""
    out = []
    if not os.path.exists(path):
        return out
    with open(path) as f:
        for line in f:
            v = line.split()
            if len(v) != 5:
                continue
            k = int(v[0])
            cx, cy, w, h = (float(t) for t in v[1:])
            cx *= width
            w *= width
            cy *= height
            h *= height
            box = [cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2]
            if region is not None:
                rx, ry, rw, rh = region
                box = [min(max(box[0] - rx, 0), rw), min(max(box[1] - ry, 0), rh),
                       min(max(box[2] - rx, 0), rw), min(max(box[3] - ry, 0), rh)]
                if box[2] - box[0] < 1 or box[3] - box[1] < 1:
                    continue
            out.append((k, *box))
    return out


def class_ap(k, dets, truths, iou):
    """All-point AP of class k, or None if it has no labels."""
    gts = {p: np.array([t[1:] for t in ts if t[0] == k]).reshape(-1, 4)
           for p, ts in truths.items()}
    npos = sum(len(g) for g in gts.values())
    if npos == 0:
        return None
    used = {p: np.zeros(len(g), bool) for p, g in gts.items()}
    cand = sorted(((d[0], p, d[2:]) for p, ds in dets.items() for d in ds if d[1] == k),
                  key=lambda c: -c[0])
    tp = np.zeros(len(cand))
    for n, (_, p, box) in enumerate(cand):
        g = gts.get(p, np.zeros((0, 4)))
        if len(g):
            ov = iou_one(np.array(box), g)
            j = int(np.argmax(ov))
            if ov[j] >= iou and not used[p][j]:
                used[p][j] = True
                tp[n] = 1
    tpc = np.cumsum(tp)
    fpc = np.cumsum(1 - tp)
    rec = tpc / npos
    prec = tpc / np.maximum(tpc + fpc, 1e-9)
    mrec = np.concatenate([[0], rec, [1]])
    mpre = np.concatenate([[0], prec, [0]])
    for i in range(len(mpre) - 2, -1, -1):
        mpre[i] = max(mpre[i], mpre[i + 1])
    idx = np.nonzero(mrec[1:] != mrec[:-1])[0]
    return float(np.sum((mrec[idx + 1] - mrec[idx]) * mpre[idx + 1]))


def labelled_classes(truths):
    return sorted({t[0] for ts in truths.values() for t in ts})


def average_precision(dets, truths, iou=0.5):
    """dets: {picture: [(score, class, x0, y0, x1, y1)]}; truths: {picture:
    [(class, x0, y0, x1, y1)]}.  The mean AP at one IoU over the classes
    that have labels."""
    aps = [class_ap(k, dets, truths, iou) for k in labelled_classes(truths)]
    return float(np.mean(aps)) if aps else 0.0


def class_table(dets, truths):
    """[(class, labels, detections, AP50, AP50:95)] per labelled class."""
    rows = []
    for k in labelled_classes(truths):
        aps = [class_ap(k, dets, truths, t) for t in IOU_THRESHOLDS]
        labels = sum(1 for ts in truths.values() for t in ts if t[0] == k)
        found = sum(1 for ds in dets.values() for d in ds if d[1] == k)
        rows.append((k, labels, found, aps[0], float(np.mean(aps))))
    return rows


def mean_aps(rows):
    """(mAP50, mAP50_95) of a class table."""
    if not rows:
        return 0.0, 0.0
    return float(np.mean([r[3] for r in rows])), float(np.mean([r[4] for r in rows]))


def read_records(path):
    """The records of a run, one JSON object a line; exits with one line
    saying what is wrong when the file cannot be read or a line is not a
    record."""
    try:
        with (sys.stdin if path == '-' else open(path)) as f:
            lines = f.readlines()
    except OSError as e:
        sys.exit('evaluate.py: cannot read %s: %s' % (path, e.strerror))
    records = []
    for number, line in enumerate(lines, 1):
        if not line.strip():
            continue
        try:
            record = json.loads(line)
        except ValueError:
            record = None
        if not isinstance(record, dict) or 'path' not in record:
            sys.exit('evaluate.py: %s:%d: not a record of models --json' % (path, number))
        records.append(record)
    return records


def record_detections(record, whole=False):
    """The boxes of a record; with whole, in the picture's own pixels (a
    crop's boxes moved by its region's corner)."""
    dx = dy = 0
    if whole and 'scale' not in record:
        dx, dy = record['region']['x'], record['region']['y']
    return [(b['score'], b['class'], b['x0'] + dx, b['y0'] + dy, b['x1'] + dx, b['y1'] + dy)
            for b in record.get('boxes', [])]


def record_truths(record, labels_dir, whole=False):
    name = os.path.splitext(os.path.basename(record['path']))[0]
    if 'scale' in record or whole:
        # A --fit run saw the whole picture and gives its boxes in the
        # picture's own pixels.
        region = (0, 0, record['width'], record['height'])
    else:
        r = record['region']
        region = (r['x'], r['y'], r['width'], r['height'])
    return read_labels(os.path.join(labels_dir, name + '.txt'), record['width'],
                       record['height'], region)


def evaluate_records(records, labels_dir, whole=False):
    """The class table of a run's records and the number of failed ones;
    with whole, every label of each picture counts, seen or not."""
    dets, truths, failed = {}, {}, 0
    for i, rec in enumerate(records):
        if 'error' in rec:
            failed += 1
            continue
        key = (i, rec['path'])
        dets[key] = record_detections(rec, whole)
        truths[key] = record_truths(rec, labels_dir, whole)
    return class_table(dets, truths), failed


def class_names(records):
    names = {}
    for rec in records:
        for b in rec.get('boxes', []):
            names[b['class']] = b['name']
    return names


def print_table(rows, names, out=sys.stdout):
    out.write('%5s  %-16s %7s %7s %7s %9s\n' % ('class', 'name', 'labels', 'found', 'AP50',
                                                'AP50:95'))
    for k, labels, found, ap50, ap in rows:
        out.write('%5d  %-16s %7d %7d %7.3f %9.3f\n' % (k, names.get(k, ''), labels, found, ap50,
                                                        ap))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('--labels', required=True, help='folder of YOLO-format label files')
    ap.add_argument('results', help="records of models --json ('-': standard input)")
    ap.add_argument('--whole-pictures', action='store_true',
                    help='score a crop run on every label of each picture, not only those of '
                         'the region the network saw (a --fit run is always scored so)')
    args = ap.parse_args()
    if not os.path.isdir(args.labels):
        sys.exit('evaluate.py: no label folder %s' % args.labels)
    records = read_records(args.results)
    rows, failed = evaluate_records(records, args.labels, args.whole_pictures)
    if failed:
        sys.stderr.write('evaluate.py: %d of %d pictures failed and are left out\n'
                         % (failed, len(records)))
    print_table(rows, class_names(records))
    m50, m = mean_aps(rows)
    print('mAP50=%.4f mAP50_95=%.4f' % (m50, m))


if __name__ == '__main__':
    main()
