#!/usr/bin/python3
"""mAP at IoU 0.5 of the float network on the evaluation pictures.

  /usr/bin/python3 tools/quantise/float_map.py [SHARED_DIR] [--model FILE]

SHARED_DIR holds pictures/eval (and the float network, unless --model names
another ONNX file of the same inputs and outputs).
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import needs  # noqa: E402

needs.modules('float_map', 'numpy', 'PIL', 'onnx')
from PIL import Image  # noqa: E402

import detections  # noqa: E402
import evaluate  # noqa: E402
import float_net  # noqa: E402
import pictures  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('shared', nargs='?',
                    default=os.path.join(os.path.dirname(os.path.abspath(__file__)), '../../../shared'))
    ap.add_argument('--model', metavar='FILE', default=None,
                    help='the float network (ONNX; default: the shared folder\'s)')
    args = ap.parse_args()
    shared = args.shared
    model_file = needs.model('float_map', shared, args.model)
    needs.shared('float_map', shared, 'pictures/eval/images', 'pictures/eval/labels')
    net = float_net.FloatNet(model_file)
    img_dir = os.path.join(shared, 'pictures/eval/images')
    lab_dir = os.path.join(shared, 'pictures/eval/labels')
    dets, truths = {}, {}
    t0 = time.time()
    for name in sorted(os.listdir(img_dir)):
        path = os.path.join(img_dir, name)
        w, h = Image.open(path).size
        rgb, scale = pictures.letterbox(path)
        out, _ = net.run(pictures.float_input(rgb))
        dets[name] = detections.decode(out)
        truths[name] = evaluate.read_labels(
            os.path.join(lab_dir, os.path.splitext(name)[0] + '.txt'), w * scale, h * scale)
    print('float mAP50 = %.3f over %d pictures (%.1f s)' %
          (evaluate.average_precision(dets, truths), len(dets), time.time() - t0))


if __name__ == '__main__':
    main()
