#!/usr/bin/python3
"""Runs a network description (model/description/FORMAT.md, compiled
networks included) call by call through the integer model of ops.py, as the
interpreter runs it on the emulator.

  /usr/bin/python3 tools/quantise/int_ops/run_net.py OUT IN.npy RESULT.npy

OUT is a compiled network folder (network.net, network.tables,
network.json) or a .net file with its .tables beside it.  IN.npy is the
float32 input of the ONNX input's shape; RESULT.npy receives the first
output (float32, each value times its map's unit, in the output's shape),
RESULT_1.npy ... the others, as `models --network` writes them.

From Python: Network(path).run(tensor) returns the float outputs in ONNX
order; .maps holds every map of the last run (int arrays C x H x W).
"""

import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import int_sim  # noqa: E402
from int_ops import ops, tables  # noqa: E402
from int_ops.engine import signed8  # noqa: E402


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


def _standin_bytes(n, size, trailer=None):
    state = (n * 2654435761 + 12345) & 0xFFFFFFFF
    out = []
    for _ in range(size):
        state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
        out.append((state >> 24) % 15 - 7)
    if trailer:
        out[-8:] = trailer
    return out


def load_tables(lines, tables_path):
    standin = any(kw == 'tables=standin' or f.get('tables') == 'standin' for kw, _, f in lines)
    blob = None if standin or not os.path.exists(tables_path) else np.fromfile(tables_path, dtype=np.int8)
    found, at = {}, 0
    for kw, words, f in lines:
        if kw != 'table':
            continue
        n, size = int(words[0]), int(f['bytes'])
        if 'values' in f:
            found[n] = np.array([int(v) for v in f['values'].split(',')], dtype=np.int64)
        elif blob is None:
            tr = [int(v) for v in f['trailer'].split(',')] if 'trailer' in f else None
            found[n] = np.array(_standin_bytes(n, size, tr), dtype=np.int64)
        else:
            found[n] = blob[at:at + size].astype(np.int64)
            at += size
    return found


def _int(f, *names, default=None):
    for n in names:
        if n in f:
            return int(f[n])
    if default is None:
        raise KeyError(names[0])
    return default


_LUTS = {'sigmoid': 'sigmoid', 'sigmoid_lut': 'sigmoid', 'silu_lut': 'silu', 'gelu_lut': 'gelu',
         'softmax_lut': 'softmax'}


class Sets:
    """The parameter sets of a description, as the model needs them."""

    def __init__(self, lines, tabs):
        self.builds, self.tabs = {}, tabs
        for kw, words, f in lines:
            if kw == 'build':
                self.builds[int(f['set'])] = (words[0], f)
            elif kw == 'point':
                self.builds[int(f['set'])] = ('point', f)
        self._cache = {}

    def table(self, f):
        return self.tabs[int(f['table'])] if 'table' in f else None

    def get(self, n):
        n = int(n)
        if n not in self._cache:
            self._cache[n] = self._make(*self.builds[n])
        return self._cache[n]

    def _make(self, kind, f):
        t = self.table(f)
        group = f.get('requant') == 'group'
        if kind in ('conv', 'conv2d'):
            return ops.conv_layer(t, _int(f, 'k', 'kernel'), _int(f, 'cin', 'in_channels'),
                                  _int(f, 'cout', 'out_channels'), _int(f, 'out_mult', default=64),
                                  _int(f, 'add_mult', default=0), _int(f, 'hi', default=127),
                                  _int(f, 'lo', default=-128), group)
        if kind in ('dw', 'depthwiseconv2d'):
            return ops.depthwise_layer(t, _int(f, 'k', 'kernel'), _int(f, 'cin', 'in_channels'),
                                       _int(f, 'cout', 'out_channels'),
                                       _int(f, 'out_mult', default=64),
                                       _int(f, 'add_mult', default=0), _int(f, 'hi', default=127),
                                       _int(f, 'lo', default=-128), group)
        if kind == 'convtranspose2d':
            return ops.transpose_layer(t, _int(f, 'kernel'), _int(f, 'in_channels'),
                                       _int(f, 'out_channels'), _int(f, 'out_mult', default=64),
                                       _int(f, 'add_mult', default=0), _int(f, 'hi', default=127),
                                       _int(f, 'lo', default=-128))
        if kind in ('add', 'add_swap', 'sub'):
            return tables.add_block(t, _int(f, 'hi', default=127), _int(f, 'lo', default=-128),
                                    swap=kind == 'add_swap', subtract=kind == 'sub')
        if kind in _LUTS:
            return getattr(tables, _LUTS[kind] + '_lut')(int(t[0]))
        if kind == 'relu_lut':
            return tables.relu_lut()
        if kind == 'prelu_lut':
            return tables.prelu_lut(*t[:4])
        if kind == 'leakyrelu_lut':
            return tables.leakyrelu_lut(int(t[0]), float(np.float32(f['slope'])))
        if kind == 'clip_lut':
            return tables.clip_lut(_int(f, 'hi'), _int(f, 'lo'))
        # avgpool2d, linear, batchnorm2d, layernorm, cat and pointed tables are
        # read by their calls.
        return (kind, f, t)


class Network:
    def __init__(self, path):
        if os.path.isdir(path):
            self.net = os.path.join(path, 'network.net')
            tabs = os.path.join(path, 'network.tables')
        else:
            self.net, tabs = path, path[:-4] + '.tables'
        self.lines = parse(self.net)
        self.sets = Sets(self.lines, load_tables(self.lines, tabs))
        self.maps = {}

    def input_line(self):
        for kw, _, f in self.lines:
            if kw == 'input':
                return f
        return {}

    def quantise_input(self, tensor):
        p = int(self.input_line().get('exponent', 7))
        t = np.asarray(tensor, dtype=np.float32)
        t = t.reshape(t.shape[-3:]) if t.ndim == 4 else t
        q = np.rint(t.astype(np.float64) * 2.0 ** (7 - p))
        return np.clip(q, -128, 127).astype(np.int64)

    def run(self, tensor=None, int_input=None):
        """Runs the calls on the float input tensor (or an int input map) and
        returns the outputs as float arrays in their shapes."""
        x = self.quantise_input(tensor) if int_input is None else np.asarray(int_input, np.int64)
        env = {'input': x}
        outs = []
        for kw, words, f in self.lines:
            if kw == 'call':
                env[f['out']] = np.asarray(self.call(words[0], f, env), dtype=np.int64)
            elif kw == 'output':
                outs.append(f)
        self.maps = env
        return [self.output(f, env) for f in outs]

    def int_outputs(self):
        return [self.maps[f['in']] for kw, _, f in self.lines if kw == 'output']

    @staticmethod
    def output(f, env):
        y = env[f['in']]
        unit = 2.0 ** (int(f.get('exponent', 7)) - 7)
        if 'shape' not in f:
            return (y[:, 0, :].T * unit).astype(np.float32)
        shape = [int(d) for d in f['shape'].split('x')]
        flat = y.reshape(-1) if f.get('layout', 'chw') == 'chw' else y.transpose(1, 2, 0).reshape(-1)
        return (flat * unit).astype(np.float32).reshape(shape)

    def call(self, op, f, env):
        x = env[f['in']]
        x2 = env.get(f.get('in2'))
        S = self.sets.get
        n = lambda *names, default=None: _int(f, *names, default=default)  # noqa: E731
        if op in ('conv', 'conv2d'):
            return ops.conv2d(x, S(f['set']), n('step'), n('pad'))
        if op in ('dw', 'depthwiseconv2d'):
            return ops.depthwiseconv2d(x, S(f['set']), n('step'), n('pad'))
        if op in ('add', 'add_clip'):
            return ops.add(x, x2, S(f['set']))
        if op == 'clip':
            _, _, t = S(f['set'])
            return int_sim.clip(x, float(f['lo']), float(f['hi']), int(t[0]) & 0xFF)
        if op == 'cat':
            _, _, t = S(f['set'])
            s0, s1, e = (int(v) & 0xFF for v in t[:3])
            if f['mode'] == '1':
                return int_sim.cat(x, x2, s0, s1, e)
            return int_sim.cat_host(x, x2, s0, s1, e, axis=2)
        if op in ('max', 'maxpool2d'):
            return ops.maxpool2d(x, n('k', 'kernel'), n('step', default=1), n('pad'))
        if op in ('up', 'upsample'):
            return ops.upsample(x, n('factor', default=2))
        if op in ('sig', 'sigmoid', 'lut'):
            table = S(f['lut'] if 'lut' in f else f['set'])
            if isinstance(table, tuple):        # a pointed 256-byte table
                table = signed8(table[2][:256])
            return ops.lut(x, table)
        if op in ('flat', 'reshape'):
            return ops.reshape(x, n('form', default=3), n('new_width', default=x.shape[0]))
        if op == 'transpose':
            return ops.transpose(x)
        if op == 'conv2d_add':
            return ops.conv2d_add(x, x2, S(f['set']), n('step'), n('pad'))
        if op in ('conv2d_lut', 'conv2d_lut_add'):
            table = self._lut(f)
            if op == 'conv2d_lut':
                return ops.conv2d_lut(x, S(f['set']), table, n('step'), n('pad'))
            return ops.conv2d_lut_add(x, x2, S(f['set']), table, S(f['addset']), n('step'), n('pad'))
        if op == 'conv2d_lut_maxpool2d':
            return ops.conv2d_lut_maxpool2d(x, S(f['set']), self._lut(f), n('pad'), n('pool'),
                                            n('pool_step'), n('pool_pad'))
        if op == 'conv2d_add_clip':
            return ops.conv2d_add_clip(x, x2, S(f['set']), S(f['addset']))
        if op in ('conv2dx2', 'conv2dx2_add', 'conv2dx2_add_clip'):
            y = ops.conv2dx2(x, S(f['set']), S(f['set2'])) if op != 'conv2dx2_add' else \
                ops.conv2dx2_add(x, x2, S(f['set']), S(f['set2']))
            return ops.add_run(y, x2, S(f['addset'])) if op.endswith('clip') else y
        if op in ('conv2dx3', 'conv2dx3_add', 'conv2dx3_add_clip'):
            L = [S(f['set']), S(f['set2']), S(f['set3'])]
            if op == 'conv2dx3_add':
                return ops.conv2dx3_add(x, x2, *L)
            y = ops.conv2dx3(x, *L)
            return ops.add_run(y, x2, S(f['addset'])) if op.endswith('clip') else y
        if op == 'conv2d_conv2dx3':
            return ops.conv2d_conv2dx3(x, S(f['set']), S(f['set2']), S(f['set3']), S(f['set4']))
        if op == 'convtranspose2d':
            return ops.convtranspose2d(x, S(f['set']), n('step'), n('pad'))
        if op == 'convtranspose2d_conv2d':
            return ops.convtranspose2d_conv2d(x, S(f['set']), S(f['set2']), n('step'))
        if op in ('depthwiseconv2d_conv2d', 'depthwiseconv2d_conv2d_add_clip'):
            y = ops.depthwiseconv2d_conv2d(x, S(f['set']), S(f['set2']))
            return ops.add_run(y, x2, S(f['addset'])) if op.endswith('clip') else y
        if op in ('conv2d_depthwiseconv2d_conv2d', 'conv2d_depthwiseconv2d_conv2d_add_clip'):
            y = ops.conv2d_depthwiseconv2d_conv2d(x, S(f['set']), S(f['set2']), S(f['set3']))
            return ops.add_run(y, x2, S(f['addset'])) if op.endswith('clip') else y
        if op == 'avgpool2d':
            _, b, _ = S(f['set'])
            return ops.avgpool2d(x, n('kernel'), n('step'), n('pad'), _int(b, 'out_mult', default=64),
                                 _int(b, 'add_mult', default=0), _int(b, 'hi', default=127),
                                 _int(b, 'lo', default=-128))
        if op == 'linear':
            _, b, t = S(f['set'])
            return ops.linear(x, t, _int(b, 'cin'), _int(b, 'cout'))
        if op == 'batchnorm2d':
            _, b, t = S(f['set'])
            return ops.batchnorm2d(x, t, _int(b, 'channels'))
        if op == 'layernorm':
            _, b, t = S(f['set'])
            return ops.layernorm(x, t, _int(b, 'elements'))
        if op == 'softmax':
            return ops.softmax(x, self._lut(f), n('n'))
        if op in ('matmul_qk', 'matmul_av'):
            _, _, t = S(f['set'])
            fn = ops.matmul_qk if op == 'matmul_qk' else ops.matmul_av
            return fn(x, x2, int(t[0]) & 0xFF)
        if op == 'move':
            return x.copy()
        if op == 'split':
            return x[n('first'):n('last') + 1]
        raise NotImplementedError(op)

    def _lut(self, f):
        table = self.sets.get(f['lut'])
        if isinstance(table, tuple):
            table = signed8(table[2][:256])
        return table


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    net = Network(sys.argv[1])
    outs = net.run(np.load(sys.argv[2]))
    base = sys.argv[3][:-4] if sys.argv[3].endswith('.npy') else sys.argv[3]
    for i, y in enumerate(outs):
        np.save(base + ('' if i == 0 else '_%d' % i) + '.npy', y)


if __name__ == '__main__':
    main()
