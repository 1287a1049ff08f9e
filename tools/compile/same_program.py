#!/usr/bin/python3
"""Whether two descriptions of the shipped network compute the same: the
weight tables of their convolutions, in order, byte for byte, and their
output tensors on pictures bit for bit (the integer model of
tools/quantise/run_description.py, which the program matches bit for bit).

  /usr/bin/python3 tools/compile/same_program.py A.net B.net PICTURE...

Status 0 when everything agrees, 1 with the first difference otherwise.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, '..', 'quantise')]

import numpy as np  # noqa: E402

import run_description  # noqa: E402
from pictures import program_input  # noqa: E402


def conv_tables(net):
    lines = run_description.parse(net)
    tables = run_description.load_tables(lines, net[:-4] + '.tables')
    sets = [(words[0], int(f['set']), f) for kw, words, f in lines if kw == 'build' and words[0] in ('conv', 'dw')]
    return [(kind, {k: v for k, v in f.items() if k not in ('set', 'table')}, tables[int(f['table'])])
            for kind, _, f in sets]


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    a, b, pics = sys.argv[1], sys.argv[2], sys.argv[3:]
    ta, tb = conv_tables(a), conv_tables(b)
    if len(ta) != len(tb):
        print('%d convolutions against %d' % (len(ta), len(tb)))
        sys.exit(1)
    for n, (x, y) in enumerate(zip(ta, tb)):
        if x[0] != y[0] or x[1] != y[1] or not np.array_equal(x[2], y[2]):
            print('convolution %d differs: %s %s / %s %s' % (n + 1, x[0], x[1], y[0], y[1]))
            sys.exit(1)
    print('%d convolution tables and build lines identical' % len(ta))
    for pic in pics:
        tensor = program_input(pic).astype(np.int16)
        ca, ea = run_description.run(a, tensor)
        cb, eb = run_description.run(b, tensor)
        if ea != eb or not np.array_equal(ca, cb):
            print('%s: outputs differ (%d values, exponents %d / %d)' % (pic, int((ca != cb).sum()), ea, eb))
            sys.exit(1)
        print('%s: all %d output values agree' % (os.path.basename(pic), ca.size))


if __name__ == '__main__':
    main()
