#!/usr/bin/python3
"""Writes every map's scale exponent and float tensor into an existing
network description, without quantising again.

  /usr/bin/python3 tools/quantise/annotate.py [--shared DIR] [--check]
      [model/description/yolox]

quantise.py writes `exponent=` and `float=` on every map line itself; this
tool gives them to a description quantised before it did, keeping its tables
byte for byte (a new calibration would not reproduce them).  The exponents
follow from the tables and the float weights alone:

  convolutions   m = acc_scale / 2^(acc_shift + 7) is the weight step times
                 2^(p_in - p_out), the weight step being max|w| / 127;
  adds, joins    their table's first byte is p_out - p_first_input;
  clamps         their one-byte table is p_out;
  sigmoids       p_out = 0, their one-byte table being p_in;
  the rest       keep the scale of their input.

A description with map gains (a .gains file beside it, gains.py) is read
with the float weights scaled by them, as the quantiser scaled them.

Every exponent that two of these give must agree, or the tool stops.  The
float tensor of a map is the ONNX tensor its operator stands for (see
graph.py).  --check only reports whether the description is up to date.
"""

import argparse
import math
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import needs  # noqa: E402

needs.modules('annotate', 'numpy', 'onnx')
import numpy as np  # noqa: E402

import float_net  # noqa: E402
import gains  # noqa: E402
import graph  # noqa: E402
from quantise import INPUT_EXPONENT  # noqa: E402


def signed(b):
    return b - 256 if b > 127 else b


def read_tables(net_lines, tables_path):
    blob = open(tables_path, 'rb').read()
    tables, at = {}, 0
    for line in net_lines:
        m = re.match(r'table (\d+) bytes=(\d+)', line)
        if m:
            n, length = int(m.group(1)), int(m.group(2))
            tables[n] = [signed(b) for b in blob[at:at + length]]
            at += length
    if at != len(blob):
        raise SystemExit('%s: %d bytes, the table lines ask for %d' % (tables_path, len(blob), at))
    return tables


def grouped_sets(net_lines):
    """The sets whose layers are requantised per group of 8 outputs."""
    return {int(m.group(1)) for m in (re.match(r'build \w+ set=(\d+) .*requant=group', l) for l in net_lines) if m}


def derive_exponents(ops, tables, grouped=()):
    """Exponent of every operator output, op n writing map d_<n>_.  For a
    layer of `grouped` the trailer holds its first group's bytes, whose
    weight step is the first 8 output channels' largest weight over 127."""
    p = {'images': INPUT_EXPONENT}

    def agree(n, name, value):
        if name in p and p[name] != value:
            raise SystemExit('map d_%d_: exponent %d from its table, %d from its input'
                             % (n, value, p[name]))
        p[name] = value

    for n, op in enumerate(ops, start=1):
        t = tables.get(n)
        p_in = p[op.ins[0]]
        if op.kind in ('conv', 'dw', 'pred'):
            w = op.attrs['w']
            step = float(np.abs(w[:8] if n in grouped else w).max()) / 127.0
            out_ch = w.shape[0]
            weights = out_ch * (1 if op.kind == 'dw' else w.shape[1]) * w.shape[2] * w.shape[3]
            acc_shift, acc_scale = t[weights + out_ch], t[weights + out_ch + 1] & 0xFF
            m = acc_scale / 2.0 ** (acc_shift + 7)
            agree(n, op.out, p_in + round(math.log2(step / m)))
        elif op.kind in ('add', 'cat', 'catw'):
            agree(n, op.out, p_in + t[0])
        elif op.kind == 'clip':
            if t[0] != p_in:
                raise SystemExit('map d_%d_: a clamp of exponent %d on a map of %d' % (n, t[0], p_in))
            agree(n, op.out, t[0])
        elif op.kind == 'sig':
            if t[0] != p_in:
                raise SystemExit('map d_%d_: a sigmoid table for exponent %d on a map of %d'
                                 % (n, t[0], p_in))
            agree(n, op.out, 0)
        else:
            agree(n, op.out, p_in)
    return p


def annotated(lines, ops, p):
    out, have_input = [], False
    for line in lines:
        m = re.match(r'map d_(\d+)_ ', line)
        if m:
            op = ops[int(m.group(1)) - 1]
            words = [w for w in line.split() if not w.startswith(('exponent=', 'float='))]
            meaning = ['exponent=%d' % p[op.out]] + (['float=%s' % op.float_ref] if op.float_ref else [])
            row = words[-1] == 'row'
            words = (words[:-1] if row else words) + meaning + (['row'] if row else [])
            line = ' '.join(words)
        elif line.startswith('input '):
            have_input = True
            line = 'input exponent=%d' % p['images']
        out.append(line)
    if not have_input:
        at = next(i for i, l in enumerate(out) if l.startswith('network ')) + 1
        out[at:at] = ['', 'input exponent=%d' % p['images']]
        if out[at + 2:at + 3] != ['']:
            out.insert(at + 2, '')
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument('description', nargs='?', default=os.path.join(here, '../../model/description/yolox'))
    ap.add_argument('--shared', default=os.path.join(here, '../../../shared'))
    ap.add_argument('--check', action='store_true')
    ap.add_argument('--model', metavar='FILE', default=None,
                    help='the float network (ONNX; default: the shared folder\'s)')
    args = ap.parse_args()
    net = float_net.FloatNet(needs.model('annotate', args.shared, args.model))
    ops, _ = graph.build_ops(net)
    path = args.description + '.net'
    lines = open(path).read().splitlines()
    # A quantisation with map gains scaled the float weights by them.
    if os.path.exists(args.description + '.gains'):
        ops, _ = gains.apply(ops, None, gains.from_file(ops, args.description + '.gains'))
    p = derive_exponents(ops, read_tables(lines, args.description + '.tables'), grouped_sets(lines))
    new = annotated(lines, ops, p)
    if args.check:
        print('up to date' if new == lines else 'stale: %s' % path)
        return 0 if new == lines else 1
    with open(path, 'w') as f:
        f.write('\n'.join(new) + '\n')
    print('wrote the exponents and float tensors of %d maps into %s' % (len(ops), path))
    return 0


if __name__ == '__main__':
    sys.exit(main())
