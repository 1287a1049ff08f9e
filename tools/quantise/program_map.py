"""mAP at IoU 0.5 of the program itself (the int8 network on the emulator)
on the evaluation pictures, beside the float network on the same inputs.

  /usr/bin/python3 tools/quantise/program_map.py MODELS_BINARY [--shared DIR] [--jobs N]

Each picture is letterboxed to 416 x 416 (longer side 416, top left, the rest
114), written as a 24-bit BMP and given to `models --boxes --conf 0.001`;
the printed box lines are the detections (at most 100 a picture, as COCO
counts them).
"""

import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import needs  # noqa: E402

needs.modules('program_map', 'numpy', 'PIL', 'onnx')
from PIL import Image  # noqa: E402

import detections  # noqa: E402
import float_net  # noqa: E402
import pictures  # noqa: E402

BOX = re.compile(r'^box class=(\d+) score=([0-9.]+) x0=(-?\d+) y0=(-?\d+) x1=(-?\d+) y1=(-?\d+)')


def run_program(binary, bmp, workdir):
    out = subprocess.run([binary, '--boxes', '--conf', '0.001', bmp], cwd=workdir,
                         capture_output=True, text=True, check=True).stdout
    dets = []
    for line in out.splitlines():
        m = BOX.match(line)
        if m:
            k, s, x0, y0, x1, y1 = m.groups()
            dets.append((float(s), int(k), float(x0), float(y0), float(x1), float(y1)))
    return dets


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument('binary')
    ap.add_argument('--shared', default=os.path.join(here, '../../../shared'))
    ap.add_argument('--jobs', type=int, default=os.cpu_count())
    args = ap.parse_args()
    binary = os.path.abspath(args.binary)
    if not os.access(binary, os.X_OK):
        sys.exit('program_map: %s is not a built program (cmake --build build)' % args.binary)
    needs.shared('program_map', args.shared, 'models/yolox_nano_lite_relu.onnx',
                 'pictures/eval/images', 'pictures/eval/labels')
    img_dir = os.path.join(args.shared, 'pictures/eval/images')
    lab_dir = os.path.join(args.shared, 'pictures/eval/labels')
    names = sorted(os.listdir(img_dir))
    net = float_net.FloatNet(os.path.join(args.shared, 'models/yolox_nano_lite_relu.onnx'))
    fdets, truths, jobs = {}, {}, {}
    with tempfile.TemporaryDirectory() as tmp, \
            concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for i, name in enumerate(names):
            path = os.path.join(img_dir, name)
            w, h = Image.open(path).size
            rgb, scale = pictures.letterbox(path)
            work = os.path.join(tmp, str(i))
            os.mkdir(work)
            bmp = os.path.join(work, 'in.bmp')
            Image.fromarray(rgb).save(bmp)
            jobs[name] = pool.submit(run_program, binary, bmp, work)
            fout, _ = net.run(pictures.float_input(rgb))
            fdets[name] = detections.decode(fout)[:100]
            truths[name] = detections.read_labels(
                os.path.join(lab_dir, os.path.splitext(name)[0] + '.txt'), w, h, scale)
        qdets = {name: job.result() for name, job in jobs.items()}
    fm = detections.average_precision(fdets, truths)
    qm = detections.average_precision(qdets, truths)
    print('mAP50 over %d pictures: float %.3f, program (int8 on the emulator) %.3f (%.1f %%)'
          % (len(names), fm, qm, 100 * qm / max(fm, 1e-9)))


if __name__ == '__main__':
    main()
