#!/usr/bin/python3
"""Runs a network description (.net + .tables) with the integer model of
int_sim, call by call, and compares the result with the program's output.
The library's other drivers (compiled networks) run through int_ops; for a
compiled network's float input and outputs see int_ops/run_net.py.

  /usr/bin/python3 tools/quantise/run_description.py NET PICTURE.bmp [CELLS.bin]
  /usr/bin/python3 tools/quantise/run_description.py NET PICTURE.bmp --write CELLS.bin

The input tensor is made from PICTURE as the program makes it (the top-left
416 x 416 pixels of the left 512 columns and bottom 512 rows it keeps).  CELLS.bin, if given, is the program's output tensor (3549 x 85
bytes); the tool then reports whether the two agree bit for bit.  With
--write it stores the model's output tensor there instead, as the expected
output of the program's tests.
"""

import sys

import numpy as np

import int_sim
from int_ops.run_net import Network, Sets
from pictures import program_input


def extended_net(sets):
    """A Network whose calls use the given sets (no file of its own)."""
    net = Network.__new__(Network)
    net.sets = sets
    return net


def parse(path):
    lines = []
    for raw in open(path):
        raw = raw.split('#', 1)[0].split()
        if not raw:
            continue
        fields = dict(w.split('=', 1) for w in raw[1:] if '=' in w)
        words = [w for w in raw[1:] if '=' not in w]
        lines.append((raw[0], words, fields))
    return lines


def load_tables(lines, tables_path):
    blob = np.fromfile(tables_path, dtype=np.int8)
    tables, at = {}, 0
    for kw, words, f in lines:
        if kw == 'table':
            n, size = int(words[0]), int(f['bytes'])
            tables[n] = blob[at:at + size].astype(np.int64)
            at += size
    return tables


def conv_layer(table, f, depthwise, group_requant=False):
    """The layer of a conv or dw table.  With requant=group on its build line
    the table ends in four bytes per group of 8 output channels (acc_shift,
    acc_scale, bias_shift, bias_scale), which replace the trailer's in the
    group's final block: each channel gets its group's bytes."""
    k = int(f['k'])
    if depthwise:
        ci = co = int(f['c'])
        w = table[:k * k * co].reshape(co, 1, k, k)
    else:
        ci, co = int(f['cin']), int(f['cout'])
        w = table[:co * ci * k * k].reshape(co, ci, k, k)
    at = w.size
    b = table[at:at + co]
    t = table[at + co:at + co + 8]
    shifts = [int(t[0]), int(t[1]) & 0xFF, int(t[2]), int(t[3]) & 0xFF]
    if group_requant:
        groups = table[at + co + 8:].reshape(-1, 4)
        assert groups.shape[0] == (co + 7) // 8, 'four requantisation bytes per group'
        lanes = np.repeat(groups, 8, axis=0)[:co]
        shifts = [lanes[:, 0], lanes[:, 1] & 0xFF, lanes[:, 2], lanes[:, 3] & 0xFF]
    return dict(w=w, b=b, acc_shift=shifts[0], acc_scale=shifts[1],
                bias_shift=shifts[2], bias_scale=shifts[3],
                stride=int(f['step']), pad=int(f['pad']))


def run(net_path, tensor):
    lines = parse(net_path)
    tables = load_tables(lines, net_path[:-4] + '.tables')
    clamps, group_requant = {}, set()
    for kw, words, f in lines:
        if kw == 'build' and words[0] in ('conv', 'dw'):
            clamps[int(f['set'])] = (int(f['lo']), int(f['hi']))
            if f.get('requant') == 'group':
                group_requant.add(int(f['set']))
    env = {'input': tensor}
    extended = None
    out_name, out_exp = None, None
    for kw, words, f in lines:
        if kw == 'output':
            out_name, out_exp = f['in'], int(f.get('exponent', 2))
        if kw != 'call':
            continue
        op, n = words[0], int(f.get('set', 0))
        x = env[f['in']]
        t = tables.get(n)
        if op in ('conv', 'dw'):
            layer = conv_layer(t, f, op == 'dw', n in group_requant)
            layer['lo'], layer['hi'] = clamps[n]
            y = int_sim.conv(x, layer, depthwise=op == 'dw')
        elif op == 'add':
            y = int_sim.add(x, env[f['in2']], *(int(v) & 0xFF for v in t))
        elif op == 'cat':
            s0, s1, e = (int(v) & 0xFF for v in t)
            if f['mode'] == '1':
                y = int_sim.cat(x, env[f['in2']], s0, s1, e)
            else:
                y = int_sim.cat_host(x, env[f['in2']], s0, s1, e, axis=2)
        elif op == 'clip':
            y = int_sim.clip(x, float(f['lo']), float(f['hi']), int(t[0]) & 0xFF)
        elif op == 'max':
            y = int_sim.maxpool(x, int(f['k']), int(f['pad']))
        elif op == 'up':
            y = int_sim.upsample2(x)
        elif op == 'sig':
            y = int_sim.sigmoid(x, int(t[0]) & 0xFF)
        elif op == 'flat':
            c, h, w = x.shape
            y = x.reshape(c, 1, h * w)
        else:
            # The library's other drivers: the integer model of int_ops.
            if extended is None:
                extended = Sets(lines, tables)
            y = Network.call(extended_net(extended), op, f, env)
        env[f['out']] = y.astype(np.int16)
    cells = env[out_name][:, 0, :].T.astype(np.int8)   # (3549, 85)
    return cells, out_exp


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    net, picture = sys.argv[1], sys.argv[2]
    tensor = program_input(picture).astype(np.int16)
    cells, _ = run(net, tensor)
    if len(sys.argv) > 4 and sys.argv[3] == '--write':
        cells.tofile(sys.argv[4])
    elif len(sys.argv) > 3:
        prog = np.fromfile(sys.argv[3], dtype=np.int8).reshape(3549, 85)
        diff = np.argwhere(prog != cells)
        if diff.size == 0:
            print('bit-exact: all %d output values agree' % cells.size)
        else:
            print('%d of %d output values differ, first at cell %d value %d: program %d, model %d' %
                  (len(diff), cells.size, diff[0][0], diff[0][1], prog[tuple(diff[0])], cells[tuple(diff[0])]))
            sys.exit(1)


if __name__ == '__main__':
    main()
