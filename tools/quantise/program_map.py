#!/usr/bin/python3
"""mAP of the program itself (the int8 network on the emulator) on the
evaluation pictures, beside the float network on the same inputs.

  /usr/bin/python3 tools/quantise/program_map.py MODELS_BINARY [--shared DIR] [--jobs N]

Each picture is letterboxed to 416 x 416 (longer side 416, top left, the rest
114) and written as a 24-bit BMP, with its labels moved into that picture;
one run of `models --conf 0.001 --json` takes them all (at most 100 boxes a
picture, as COCO counts them), and tools/evaluate.py scores its records.
The float network's detections, limited alike, are scored against the same
labels.
"""

import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
import needs  # noqa: E402

needs.modules('program_map', 'numpy', 'PIL', 'onnx')
from PIL import Image  # noqa: E402

import detections  # noqa: E402
import evaluate  # noqa: E402
import float_net  # noqa: E402
import pictures  # noqa: E402


def letterboxed_labels(src, dst, width, height, scale):
    """The YOLO labels of a picture, relative to its letterboxed copy."""
    f = pictures.SIDE
    with open(src) as i, open(dst, 'w') as o:
        for line in i:
            v = line.split()
            if len(v) != 5:
                continue
            cx, cy, w, h = (float(t) for t in v[1:])
            o.write('%s %.9g %.9g %.9g %.9g\n' % (v[0], cx * width * scale / f,
                                                  cy * height * scale / f,
                                                  w * width * scale / f, h * height * scale / f))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument('binary')
    ap.add_argument('--shared', default=os.path.join(here, '../../../shared'))
    ap.add_argument('--jobs', type=int, default=os.cpu_count())
    ap.add_argument('--model', metavar='FILE', default=None,
                    help='the float network (ONNX; default: the shared folder\'s)')
    args = ap.parse_args()
    binary = os.path.abspath(args.binary)
    if not os.access(binary, os.X_OK):
        sys.exit('program_map: %s is not a built program (cmake --build build)' % args.binary)
    model_file = needs.model('program_map', args.shared, args.model)
    needs.shared('program_map', args.shared, 'pictures/eval/images', 'pictures/eval/labels')
    img_dir = os.path.join(args.shared, 'pictures/eval/images')
    lab_dir = os.path.join(args.shared, 'pictures/eval/labels')
    names = sorted(os.listdir(img_dir))
    net = float_net.FloatNet(model_file)
    fdets = {}
    with tempfile.TemporaryDirectory() as tmp:
        labels = os.path.join(tmp, 'labels')
        os.mkdir(labels)
        bmps = []
        for name in names:
            path = os.path.join(img_dir, name)
            stem = os.path.splitext(name)[0]
            w, h = Image.open(path).size
            rgb, scale = pictures.letterbox(path)
            bmp = os.path.join(tmp, stem + '.bmp')
            Image.fromarray(rgb).save(bmp)
            bmps.append(bmp)
            letterboxed_labels(os.path.join(lab_dir, stem + '.txt'),
                               os.path.join(labels, stem + '.txt'), w, h, scale)
            fout, _ = net.run(pictures.float_input(rgb))
            fdets[bmp] = detections.decode(fout)[:100]
        records_path = os.path.join(tmp, 'records.jsonl')
        subprocess.run([binary, '--conf', '0.001', '--jobs', str(args.jobs), '--json',
                        records_path, '--list', '-'], input='\n'.join(bmps) + '\n',
                       cwd=tmp, stdout=subprocess.DEVNULL, text=True, check=True)
        records = evaluate.read_records(records_path)
        qdets = {r['path']: evaluate.record_detections(r) for r in records}
        truths = {r['path']: evaluate.record_truths(r, labels) for r in records}
    fm, fm95 = evaluate.mean_aps(evaluate.class_table(fdets, truths))
    qm, qm95 = evaluate.mean_aps(evaluate.class_table(qdets, truths))
    print('over %d pictures: mAP50 float %.3f, program (int8 on the emulator) %.3f (%.1f %%); '
          'mAP50:95 float %.3f, program %.3f (%.1f %%)'
          % (len(names), fm, qm, 100 * qm / max(fm, 1e-9), fm95, qm95, 100 * qm95 / max(fm95, 1e-9)))


if __name__ == '__main__':
    main()
