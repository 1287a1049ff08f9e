#!/usr/bin/python3
"""The quantisation debugger: every map of a `models --dump DIR` pass against
the float network's tensor that it stands for.

  /usr/bin/python3 tools/quantise/compare_float.py DIR PICTURE
      [--shared DIR] [--threshold DB] [--gains FILE | --no-gains] [--worst N]

Runs the float network on the same 416 x 416 input as the program (the
picture's top-left 416 x 416 pixels of the part the program keeps, with each
sample's lowest bit dropped as the program's halving drops it) and prints,
for every dumped map that has a float tensor, the signal-to-noise ratio in dB
of the int8 map times its scale against the float tensor, and the largest
error, worst first.  The first map in graph order whose ratio is below the
threshold (default 20 dB) is marked: where the precision is lost first.

A quantisation with map gains (gains.py) writes them beside its description
(model/description/yolox.gains for the shipped network, read by default):
one unit of such a map stands for its scale divided by its gain, per channel
where the gain is one per channel.  --worst N prints only the N worst maps.
"""

import argparse
import json
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import needs  # noqa: E402

needs.modules('compare_float', 'numpy', 'PIL', 'onnx')
import numpy as np  # noqa: E402

import float_net  # noqa: E402
from pictures import program_input  # noqa: E402

def snr_db(reference, approx):
    noise = float(np.sum((approx - reference) ** 2))
    signal = float(np.sum(reference ** 2))
    if noise == 0.0:
        return math.inf
    if signal == 0.0:
        return -math.inf
    return 10.0 * math.log10(signal / noise)


def compare(manifest, folder, env, gains=None):
    gains = gains or {}
    rows = []
    for layer in manifest['layers']:
        name, scale = layer.get('float'), layer.get('scale')
        if name is None or scale is None or name not in env:
            continue
        q = np.load(os.path.join(folder, layer['file'])).astype(np.float64) * scale
        f = env[name].astype(np.float64)
        if f.size != q.size:
            raise SystemExit('%s: %s has %d values, its float tensor %s %d'
                             % (layer['file'], layer['map'], q.size, name, f.size))
        f = f.reshape(q.shape)
        g = gains.get(layer['map'])
        if g is not None:
            g = np.asarray(g, dtype=np.float64)
            if g.ndim == 1:
                if g.size != q.shape[0]:
                    raise SystemExit('compare_float: the gains of %s are for %d channels, the map has %d: '
                                     'the gains file is not this network\'s' % (layer['map'], g.size, q.shape[0]))
                g = g.reshape((-1,) + (1,) * (q.ndim - 1))
            q = q / g
        rows.append(dict(index=layer['index'], map=layer['map'], driver=layer['driver'],
                         float=name, snr=snr_db(f, q), err=float(np.abs(q - f).max()), scale=scale))
    return rows


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('dump', help='the folder models --dump wrote')
    ap.add_argument('picture', help='the picture of that pass')
    ap.add_argument('--shared', default=os.path.join(here, '../../../shared'),
                    help='the folder holding models/yolox_nano_lite_relu.onnx')
    ap.add_argument('--threshold', type=float, default=20.0, help='dB (default 20)')
    ap.add_argument('--model', metavar='FILE', default=None,
                    help='the float network (ONNX; default: the shared folder\'s)')
    shipped = os.path.join(here, '../../model/description/yolox.gains')
    ap.add_argument('--gains', default=shipped,
                    help="the quantisation's map gains (default: the shipped network's, if any)")
    ap.add_argument('--no-gains', action='store_true', help='every map of gain 1')
    ap.add_argument('--worst', type=int, default=None, help='print only the N worst maps')
    args = ap.parse_args()
    gains = {}
    if not args.no_gains and os.path.exists(args.gains):
        try:
            with open(args.gains) as f:
                gains = json.load(f)
        except (OSError, ValueError) as e:
            sys.exit('compare_float: cannot read the gains file %s (%s)' % (args.gains, e))
    elif not args.no_gains and args.gains != shipped:
        sys.exit('compare_float: no gains file %s' % args.gains)
    model_file = needs.model('compare_float', args.shared, args.model)

    try:
        with open(os.path.join(args.dump, 'manifest.json')) as f:
            manifest = json.load(f)
    except (OSError, ValueError) as e:
        sys.exit('compare_float: %s holds no readable manifest.json (%s): '
                 'write it with models --dump' % (args.dump, e))
    try:
        tensor = program_input(args.picture)
    except (OSError, ValueError) as e:
        sys.exit('compare_float: cannot read the picture %s: %s' % (args.picture, e))
    dumped = np.load(os.path.join(args.dump, manifest['input']['file']))
    if not np.array_equal(dumped, tensor):
        # Ranked against another input, every map would look broken.
        print("warning: %s is not the input of this dump; the float network runs on the dump's "
              "own input" % args.picture, file=sys.stderr)
        tensor = dumped
    net = float_net.FloatNet(model_file)
    # The float network takes B, G, R samples of 0 to 255.
    samples = tensor.astype(np.float32)[::-1] * 2.0
    _, env = net.run(samples, keep=True)

    rows = compare(manifest, args.dump, env, gains)
    first = next((r for r in rows if r['snr'] < args.threshold), None)
    print('%d maps against the float network, worst first; threshold %.1f dB'
          % (len(rows), args.threshold))
    print('%5s %-8s %-22s %-12s %8s %10s %9s' % ('call', 'map', 'driver', 'float', 'snr_db',
                                                  'max_err', 'unit'))
    for r in sorted(rows, key=lambda r: (r['snr'], r['index']))[:args.worst]:
        mark = '  <- first below the threshold' if r is first else ''
        print('%5d %-8s %-22s %-12s %8.2f %10.4f %9.5f%s'
              % (r['index'], r['map'], r['driver'], r['float'], r['snr'], r['err'], r['scale'], mark))
    if first is None:
        print('every map stays at or above %.1f dB' % args.threshold)
    else:
        print('first below %.1f dB in graph order: call %d (%s, %s)'
              % (args.threshold, first['index'], first['map'], first['driver']))
    return 0


if __name__ == '__main__':
    sys.exit(main())
