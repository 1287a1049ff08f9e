#!/usr/bin/python3
"""mAP50 of a YOLOX-style network compiled with --picture-input, from the
compiler's integer model, beside its float network's, on the evaluation
pictures (letterboxed as the quantiser does, samples halved as the
program's input tensor holds them; mAP at IoU 0.5 as tools/evaluate.py).

  /usr/bin/python3 tools/compile/map_compiled.py MODEL.onnx --calib DIR --eval DIR [--limit N]

The network is compiled in memory exactly as tools/compile_network.py
--picture-input --no-fuse compiles it (fusion does not change the result).
"""

import argparse
import os
import sys
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, '..', 'quantise'), os.path.join(HERE, '..')]

import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402

import compile_network  # noqa: E402
import detections  # noqa: E402
import evaluate  # noqa: E402
import pictures  # noqa: E402
import quant  # noqa: E402
import quantise  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('model')
    ap.add_argument('--calib', required=True)
    ap.add_argument('--eval', required=True, help='folder with images/ and labels/')
    ap.add_argument('--limit', type=int, default=None)
    args = ap.parse_args()
    t0 = time.time()
    b = compile_network.build(types.SimpleNamespace(model=args.model, calib=args.calib, no_fuse=True,
                                                    picture_input=True, seed=0, correct=32, limit=None))
    g = b['graph']
    (name, out_map, form, shape, layout), = b['outputs']
    print('compiled in %.0f s' % (time.time() - t0), flush=True)
    img_dir, lab_dir = os.path.join(args.eval, 'images'), os.path.join(args.eval, 'labels')
    names = sorted(os.listdir(img_dir))[:args.limit]
    fdets, qdets, truths = {}, {}, {}
    for n in names:
        path = os.path.join(img_dir, n)
        w, h = Image.open(path).size
        rgb, scale = pictures.letterbox(path)
        env = g.run(pictures.float_input(rgb)[None])
        fdets[n] = detections.decode(env[name].reshape(-1, 85))
        x = pictures.program_tensor(rgb).transpose(2, 0, 1).astype(np.int16)
        cells = quant.simulate(b['ops'], b['q'], b['p'], g.input_name, x, [out_map])[out_map]
        qdets[n] = detections.decode(cells[:, 0, :].T.astype(np.float64) * quantise.unit(b['p'][out_map]))
        truths[n] = evaluate.read_labels(os.path.join(lab_dir, os.path.splitext(n)[0] + '.txt'),
                                         w * scale, h * scale)
    fm = evaluate.average_precision(fdets, truths)
    qm = evaluate.average_precision(qdets, truths)
    print('%s on %d pictures: mAP50 float %.3f, compiled int8 %.3f (%.1f %%) (%.0f s)'
          % (os.path.basename(args.model), len(names), fm, qm, 100 * qm / max(fm, 1e-9), time.time() - t0))


if __name__ == '__main__':
    main()
