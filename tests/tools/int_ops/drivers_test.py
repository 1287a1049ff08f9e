"""The integer model of tools/quantise/int_ops/ against the C++ drivers, bit
for bit, on seeded random layers: every case builds its parameter sets with
the library's builders, runs one driver through kvra_driver_probe and
compares the whole output map with the model's.

  /usr/bin/python3 tests/tools/int_ops/drivers_test.py PROBE [OP...]

Status 0 when every case agrees, 1 with the first differing value of each
failing case otherwise.
"""

import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', '..', 'tools', 'quantise'))

from int_ops import ops, tables  # noqa: E402


class Probe:
    """One request to kvra_driver_probe."""

    def __init__(self, probe, folder):
        self.probe, self.folder, self.lines, self.n = probe, folder, [], 0

    def _file(self, data):
        self.n += 1
        path = os.path.join(self.folder, 'f%d.bin' % self.n)
        (np.asarray(data, dtype=np.int64) & 0xFF).astype(np.uint8).tofile(path)
        return path

    def map(self, name, x):
        c, h, w = x.shape
        self.lines.append('map %s %d %d %d %s' % (name, c, h, w, self._file(x.reshape(-1))))
        return '@' + name

    def set(self, n, builder, blocks, table, *ints, block_bytes=768):
        path = '-' if table is None else self._file(table)
        self.lines.append('set %d %s %d %d %s %s' % (n, builder, blocks, block_bytes, path,
                                                      ' '.join(str(int(v)) for v in ints)))
        return '#%d' % n

    def lut(self, n, builder, param, slope=None):
        self.lines.append('lut %d %s %s%s' % (n, builder, self._file(param),
                                              '' if slope is None else ' %r' % slope))
        return '#%d' % n

    def point(self, n, data):
        self.lines.append('point %d %s' % (n, self._file(data)))
        return '#%d' % n

    def call(self, driver, shape, *args):
        c, h, w = shape
        self.lines.append('call %s %d %d %d %s' % (driver, c, w, h, ' '.join(str(a) for a in args)))
        req = os.path.join(self.folder, 'request.txt')
        out = os.path.join(self.folder, 'out.bin')
        with open(req, 'w') as f:
            f.write('\n'.join(self.lines) + '\n')
        run = subprocess.run([self.probe, req, out], capture_output=True, text=True)
        if run.returncode != 0 or run.stdout or run.stderr:
            raise RuntimeError('probe: %s%s' % (run.stdout, run.stderr))
        raw = np.fromfile(out, dtype=np.int8)
        size = raw[:8].view(np.int32)
        return raw[8:].astype(np.int64).reshape(c, h, w), (int(size[0]), int(size[1]))


# --- Random layers -------------------------------------------------------------

def rand_map(rng, c, h, w, lo=-128, hi=127):
    x = rng.integers(lo, hi + 1, size=(c, h, w))
    pick = rng.integers(0, 16, size=x.shape)
    x = np.where(pick == 0, lo, np.where(pick == 1, hi, np.where(pick == 2, 0, x)))
    return x


def trailer(rng, fan_in):
    """Requantisation bytes that keep most outputs inside int8: the weight
    sum's spread grows with the fan-in."""
    acc_shift = int(np.clip(5 + np.log2(max(fan_in, 1)) / 2 + rng.integers(0, 3), 5, 12))
    return [acc_shift, int(rng.integers(64, 256)), int(rng.integers(8, 12)),
            int(rng.integers(0, 256)), 64, 0, 127, -128]


def conv_table(rng, k, ci, co):
    w = rng.integers(-40, 41, size=co * ci * k * k)
    return np.concatenate([w, rng.integers(-128, 128, size=co), trailer(rng, ci * k * k)])


def dw_table(rng, k, co):
    w = rng.integers(-60, 61, size=co * k * k)
    return np.concatenate([w, rng.integers(-128, 128, size=co), trailer(rng, k * k)])


def conv_blocks(k, ci, co):
    t = (ci + 23) // 24 if k == 1 else (ci + 7) // 8
    return (co + 7) // 8 * t * {1: 1, 2: 1, 3: 1, 5: 4, 7: 9}[k]


def clamps(rng):
    return [int(rng.integers(40, 128)), int(rng.integers(-128, 1))]


class Case:
    def __init__(self, probe, folder, rng):
        self.p = Probe(probe, folder)
        self.rng = rng
        self.sets = 0

    def conv(self, k, ci, co, out_mult=64, add_mult=0, hi=None, lo=None):
        if hi is None:
            hi, lo = clamps(self.rng)
        t = conv_table(self.rng, k, ci, co)
        self.sets += 1
        tok = self.p.set(self.sets, 'conv2d', conv_blocks(k, ci, co), t, k, ci, co, out_mult,
                         add_mult, hi, lo)
        return tok, ops.conv_layer(t, k, ci, co, out_mult, add_mult, hi, lo)

    def dw(self, k, ci, co, hi=None, lo=None):
        if hi is None:
            hi, lo = clamps(self.rng)
        t = dw_table(self.rng, k, co)
        self.sets += 1
        blocks = (co + 7) // 8 * {1: 1, 2: 1, 3: 1, 5: 4, 7: 9}[k]
        tok = self.p.set(self.sets, 'depthwiseconv2d', blocks, t, k, ci, co, 64, 0, hi, lo)
        return tok, ops.depthwise_layer(t, k, ci, co, 64, 0, hi, lo)

    def add_block(self, hi=127, lo=-128):
        t = [int(self.rng.integers(0, 3)), int(self.rng.integers(0, 3)), int(self.rng.integers(5, 9))]
        self.sets += 1
        return self.p.set(self.sets, 'add', 1, t, hi, lo), tables.add_block(t, hi, lo)

    def table(self):
        """A random activation table from one of the builders."""
        kind = ['sigmoid', 'silu', 'softmax', 'leakyrelu', 'gelu'][int(self.rng.integers(0, 5))]
        p = int(self.rng.integers(2, 7))
        self.sets += 1
        if kind == 'leakyrelu':
            slope = float(np.float32(self.rng.choice([0.01, 0.1, 0.2, -0.3])))
            d = int(self.rng.integers(0, 2))
            return self.p.lut(self.sets, kind, [d], slope), tables.leakyrelu_lut(d, slope)
        return self.p.lut(self.sets, kind, [p]), getattr(tables, kind + '_lut')(p)


def width(c, lo, hi):
    """A map width: mostly small, one case in four wide enough that the
    drivers pack fewer channel groups into a bank."""
    return int(c.rng.integers(40, 90)) if c.rng.integers(0, 4) == 0 else int(c.rng.integers(lo, hi))


def out_hw(h, w, k, s, p):
    return (h + 2 * p - k) // s + 1, (w + 2 * p - k) // s + 1


# Each generator makes one random case and returns (probe output, model output).

def case_conv2d(c):
    k = int(c.rng.choice([1, 2, 3, 5, 7]))
    s = int(c.rng.integers(1, 3))
    p = {1: 0, 2: int(c.rng.integers(0, 2)), 3: int(c.rng.integers(0, 2)), 5: 2, 7: 3}[k]
    ci, co = int(c.rng.choice([3, 8, 12, 30])), int(c.rng.choice([4, 8, 17]))
    h, w = int(c.rng.integers(k, 11)), width(c, k, 13)
    x = rand_map(c.rng, ci, h, w)
    src = c.p.map('in', x)
    tok, L = c.conv(k, ci, co)
    oh, ow = out_hw(h, w, k, s, p)
    got, _ = c.p.call('conv2d', (co, oh, ow), src, '&w', '&h', tok, k, ci, co, s, p, 'S', 'S')
    return got, ops.conv2d(x, L, s, p)


def case_depthwiseconv2d(c):
    k = int(c.rng.choice([1, 2, 3, 5, 7]))
    s = int(c.rng.integers(1, 3))
    p = {1: 0, 2: 0, 3: 1, 5: 2, 7: 3}[k]
    ci = int(c.rng.choice([3, 8, 16]))
    co = ci * int(c.rng.choice([1, 2])) if ci % 8 == 0 or ci < 8 else ci
    h, w = int(c.rng.integers(k, 11)), width(c, k, 13)
    x = rand_map(c.rng, ci, h, w)
    src = c.p.map('in', x)
    tok, D = c.dw(k, ci, co)
    oh, ow = out_hw(h, w, k, s, p)
    got, _ = c.p.call('depthwiseconv2d', (co, oh, ow), src, '&w', '&h', tok, k, ci, co, s, p,
                      'S', 'S')
    return got, ops.depthwiseconv2d(x, D, s, p)


def _lut_conv_shape(c, kernels=(1, 2, 3, 5)):
    k = int(c.rng.choice(kernels))
    p = {1: 0, 2: int(c.rng.integers(0, 2)), 3: int(c.rng.integers(0, 2)), 5: 2}[k]
    ci, co = int(c.rng.choice([3, 8, 20])), int(c.rng.choice([5, 8, 16]))
    h, w = int(c.rng.integers(k + 1, 10)), width(c, k + 1, 12)
    return k, p, ci, co, h, w


def case_conv2d_lut(c):
    k, p, ci, co, h, w = _lut_conv_shape(c)
    s = int(c.rng.integers(1, 3))
    x = rand_map(c.rng, ci, h, w)
    src = c.p.map('in', x)
    tok, L = c.conv(k, ci, co)
    lt, table = c.table()
    oh, ow = out_hw(h, w, k, s, p)
    got, _ = c.p.call('conv2d_lut', (co, oh, ow), src, '&w', '&h', tok, lt, k, ci, co, s, p,
                      'S', 'S')
    return got, ops.conv2d_lut(x, L, table, s, p)


def case_conv2d_lut_add(c):
    k, p, ci, co, h, w = _lut_conv_shape(c)
    # The addend is laid out like the input: both at least 8 channels, or equal.
    co = ci if ci < 8 or co < 8 else co
    s = int(c.rng.integers(1, 3))
    x = rand_map(c.rng, ci, h, w)
    oh, ow = out_hw(h, w, k, s, p)
    a = rand_map(c.rng, co, oh, ow)
    src, add = c.p.map('in', x), c.p.map('addend', a)
    tok, L = c.conv(k, ci, co)
    lt, table = c.table()
    at, arq = c.add_block(*clamps(c.rng))
    got, _ = c.p.call('conv2d_lut_add', (co, oh, ow), src, add, '&w', '&h', tok, lt, at, k, ci,
                      co, s, p, 'S', 'S')
    return got, ops.conv2d_lut_add(x, a, L, table, arq, s, p)


def case_conv2d_lut_maxpool2d(c):
    k, p, ci, co, h, w = _lut_conv_shape(c)
    pool = int(c.rng.choice([1, 2, 3, 5]))
    ps = int(c.rng.integers(1, 3))
    pp = int(c.rng.integers(0, (pool - 1) // 2 + 1)) if pool > 1 else 0
    h, w = h + pool, w + pool
    x = rand_map(c.rng, ci, h, w)
    src = c.p.map('in', x)
    tok, L = c.conv(k, ci, co)
    lt, table = c.table()
    want = ops.conv2d_lut_maxpool2d(x, L, table, p, pool, ps, pp)
    got, _ = c.p.call('conv2d_lut_maxpool2d', want.shape, src, '&w', '&h', tok, lt, k, p, pool,
                      ps, pp, ci, co, 'S', 'S')
    return got, want


def case_conv2d_add(c):
    k = int(c.rng.choice([1, 2, 3, 5]))
    p = {1: 0, 2: int(c.rng.integers(0, 2)), 3: int(c.rng.integers(0, 2)), 5: 2}[k]
    s = int(c.rng.integers(1, 3))
    ci = int(c.rng.choice([8, 16]))
    co = int(c.rng.choice([8, 12, 16]))
    h, w = int(c.rng.integers(k + 1, 10)), int(c.rng.integers(k + 1, 12))
    x = rand_map(c.rng, ci, h, w)
    oh, ow = out_hw(h, w, k, s, p)
    a = rand_map(c.rng, co, oh, ow)
    src, add = c.p.map('in', x), c.p.map('addend', a)
    tok, L = c.conv(k, ci, co, add_mult=int(c.rng.choice([32, 64, 100])))
    got, _ = c.p.call('conv2d_add', (co, oh, ow), src, add, '&w', '&h', tok, k, ci, co, s, p,
                      'S', 'S')
    return got, ops.conv2d_add(x, a, L, s, p)


def _chain_shape(c):
    h, w = int(c.rng.integers(1, 9)), width(c, 1, 11)
    return h, w, [int(c.rng.choice([1, 2, 3])) for _ in range(4)]


def case_conv2d_add_clip(c):
    h, w, ks = _chain_shape(c)
    ci = co = int(c.rng.choice([8, 16]))
    x, a = rand_map(c.rng, ci, h, w), rand_map(c.rng, co, h, w)
    src, add = c.p.map('in', x), c.p.map('addend', a)
    tok, L = c.conv(ks[0], ci, co)
    at, arq = c.add_block(*clamps(c.rng))
    got, _ = c.p.call('conv2d_add_clip', (co, h, w), src, add, '&w', '&h', tok, at, ks[0], ci, co,
                      0, 0, 'S', 'S')
    return got, ops.conv2d_add_clip(x, a, L, arq)


def case_conv2dx2(c):
    h, w, ks = _chain_shape(c)
    ci, m, co = int(c.rng.choice([3, 8, 16])), int(c.rng.choice([8, 24])), int(c.rng.choice([4, 8]))
    x = rand_map(c.rng, ci, h, w)
    src = c.p.map('in', x)
    t1, L1 = c.conv(ks[0], ci, m)
    t2, L2 = c.conv(ks[1], m, co)
    got, _ = c.p.call('conv2dx2', (co, h, w), src, '&w', '&h', t1, ks[0], t2, ks[1], ci, m, co,
                      'S', 'S')
    return got, ops.conv2dx2(x, L1, L2)


def case_conv2dx2_add(c):
    h, w, ks = _chain_shape(c)
    ci, m = int(c.rng.choice([8, 16])), int(c.rng.choice([8, 24]))
    co = ci
    x, a = rand_map(c.rng, ci, h, w), rand_map(c.rng, co, h, w)
    src, add = c.p.map('in', x), c.p.map('addend', a)
    t1, L1 = c.conv(ks[0], ci, m)
    t2, L2 = c.conv(ks[1], m, co, add_mult=64)
    got, _ = c.p.call('conv2dx2_add', (co, h, w), src, add, '&w', '&h', t1, ks[0], t2, ks[1], ci,
                      m, co, 'S', 'S')
    return got, ops.conv2dx2_add(x, a, L1, L2)


def case_conv2dx3(c):
    h, w, ks = _chain_shape(c)
    ci, m1, m2, co = 8, int(c.rng.choice([8, 16])), 8, int(c.rng.choice([8, 16]))
    x = rand_map(c.rng, ci, h, w)
    src = c.p.map('in', x)
    t1, L1 = c.conv(ks[0], ci, m1)
    t2, L2 = c.conv(ks[1], m1, m2)
    t3, L3 = c.conv(ks[2], m2, co)
    got, _ = c.p.call('conv2dx3', (co, h, w), src, '&w', '&h', t1, ks[0], ci, t2, ks[1], m1, t3,
                      ks[2], m2, co, 'S', 'S')
    return got, ops.conv2dx3(x, L1, L2, L3)


def case_conv2dx3_add(c):
    h, w, ks = _chain_shape(c)
    ci = co = int(c.rng.choice([8, 16]))
    m1, m2 = int(c.rng.choice([8, 24])), 8
    x, a = rand_map(c.rng, ci, h, w), rand_map(c.rng, co, h, w)
    src, add = c.p.map('in', x), c.p.map('addend', a)
    t1, L1 = c.conv(ks[0], ci, m1)
    t2, L2 = c.conv(ks[1], m1, m2)
    t3, L3 = c.conv(ks[2], m2, co, add_mult=int(c.rng.choice([32, 64])))
    got, _ = c.p.call('conv2dx3_add', (co, h, w), src, add, '&w', '&h', t1, ks[0], ci, t2, ks[1],
                      m1, t3, ks[2], m2, co, 'S', 'S')
    return got, ops.conv2dx3_add(x, a, L1, L2, L3)


def case_conv2dx2_add_clip(c):
    h, w, ks = _chain_shape(c)
    ci = co = int(c.rng.choice([8, 16]))
    m = int(c.rng.choice([8, 24]))
    x, a = rand_map(c.rng, ci, h, w), rand_map(c.rng, co, h, w)
    src, add = c.p.map('in', x), c.p.map('addend', a)
    t1, L1 = c.conv(ks[0], ci, m)
    t2, L2 = c.conv(ks[1], m, co)
    at, arq = c.add_block(*clamps(c.rng))
    got, _ = c.p.call('conv2dx2_add_clip', (co, h, w), src, add, '&w', '&h', t1, ks[0], ci, t2,
                      ks[1], m, at, co, 'S', 'S')
    return got, ops.conv2dx2_add_clip(x, a, L1, L2, arq)


def case_conv2dx3_add_clip(c):
    h, w, ks = _chain_shape(c)
    ci = co = 8
    m1, m2 = int(c.rng.choice([8, 16])), int(c.rng.choice([8, 24]))
    x, a = rand_map(c.rng, ci, h, w), rand_map(c.rng, co, h, w)
    src, add = c.p.map('in', x), c.p.map('addend', a)
    t1, L1 = c.conv(ks[0], ci, m1)
    t2, L2 = c.conv(ks[1], m1, m2)
    t3, L3 = c.conv(ks[2], m2, co)
    at, arq = c.add_block(*clamps(c.rng))
    got, _ = c.p.call('conv2dx3_add_clip', (co, h, w), src, add, '&w', '&h', t1, ks[0], ci, t2,
                      ks[1], m1, t3, ks[2], m2, at, co, 'S', 'S')
    return got, ops.conv2dx3_add_clip(x, a, L1, L2, L3, arq)


def case_conv2d_conv2dx3(c):
    h, w, ks = _chain_shape(c)
    ci, m = int(c.rng.choice([3, 8, 16])), int(c.rng.choice([8, 16]))
    x = rand_map(c.rng, ci, h, w)
    src = c.p.map('in', x)
    t1, L1 = c.conv(ks[0], ci, m)
    rest = [c.conv(k, m, m, add_mult=int(c.rng.choice([32, 64]))) for k in ks[1:]]
    got, _ = c.p.call('conv2d_conv2dx3', (m, h, w), src, '&w', '&h', t1, ks[0], rest[0][0], ks[1],
                      rest[1][0], ks[2], rest[2][0], ks[3], ci, m, 'S', 'S')
    return got, ops.conv2d_conv2dx3(x, L1, *(r[1] for r in rest))


def case_convtranspose2d_conv2d(c):
    k1, k2 = int(c.rng.choice([1, 2, 3])), int(c.rng.choice([1, 2, 3]))
    d = int(c.rng.choice([2, 3]))
    ci, m, co = int(c.rng.choice([3, 8, 16])), int(c.rng.choice([8, 16])), int(c.rng.choice([4, 8]))
    h, w = int(c.rng.integers(1, 6)), int(c.rng.integers(1, 7))
    x = rand_map(c.rng, ci, h, w)
    src = c.p.map('in', x)
    wt = c.rng.integers(-40, 41, size=ci * m * k1 * k1)
    t = np.concatenate([wt, c.rng.integers(-128, 128, size=m), trailer(c.rng, ci * k1 * k1 // (d * d) + 1)])
    hi, lo = clamps(c.rng)
    c.sets += 1
    tok = c.p.set(c.sets, 'convtranspose2d', (m + 7) // 8 * ((ci + 7) // 8), t, k1, ci, m, 64, 0,
                  hi, lo)
    T = ops.transpose_layer(t, k1, ci, m, 64, 0, hi, lo)
    t2, L2 = c.conv(k2, m, co)
    got, _ = c.p.call('convtranspose2d_conv2d', (co, d * h, d * w), src, '&w', '&h', tok, k1, t2,
                      k2, ci, m, co, d, 'S', 'S')
    return got, ops.convtranspose2d_conv2d(x, T, L2, d)


def case_conv2d_depthwiseconv2d_conv2d(c):
    h, w, ks = _chain_shape(c)
    ci, m, co = int(c.rng.choice([3, 8, 16])), int(c.rng.choice([8, 16])), int(c.rng.choice([4, 8]))
    x = rand_map(c.rng, ci, h, w)
    src = c.p.map('in', x)
    t1, L1 = c.conv(ks[0], ci, m)
    t2, D2 = c.dw(ks[1], m, m)
    t3, L3 = c.conv(ks[2], m, co)
    got, _ = c.p.call('conv2d_depthwiseconv2d_conv2d', (co, h, w), src, '&w', '&h', t1, ks[0], ci,
                      t2, ks[1], m, t3, ks[2], m, co, 'S', 'S')
    return got, ops.conv2d_depthwiseconv2d_conv2d(x, L1, D2, L3)


def case_conv2d_depthwiseconv2d_conv2d_add_clip(c):
    h, w, ks = _chain_shape(c)
    ci = co = int(c.rng.choice([8, 16]))
    m = int(c.rng.choice([8, 16]))
    x, a = rand_map(c.rng, ci, h, w), rand_map(c.rng, co, h, w)
    src, add = c.p.map('in', x), c.p.map('addend', a)
    t1, L1 = c.conv(ks[0], ci, m)
    t2, D2 = c.dw(ks[1], m, m)
    t3, L3 = c.conv(ks[2], m, co)
    at, arq = c.add_block(*clamps(c.rng))
    got, _ = c.p.call('conv2d_depthwiseconv2d_conv2d_add_clip', (co, h, w), src, add, '&w', '&h',
                      t1, ks[0], ci, t2, ks[1], m, t3, ks[2], m, at, co, 'S', 'S')
    return got, ops.conv2d_depthwiseconv2d_conv2d_add_clip(x, a, L1, D2, L3, arq)


def case_depthwiseconv2d_conv2d(c):
    h, w, ks = _chain_shape(c)
    ci = int(c.rng.choice([8, 16]))
    m = ci * int(c.rng.choice([1, 2]))
    co = int(c.rng.choice([4, 8, 16]))
    x = rand_map(c.rng, ci, h, w)
    src = c.p.map('in', x)
    t1, D1 = c.dw(ks[0], ci, m)
    t2, L2 = c.conv(ks[1], m, co)
    got, _ = c.p.call('depthwiseconv2d_conv2d', (co, h, w), src, '&w', '&h', t1, ks[0], ci, t2,
                      ks[1], m, co, 'S', 'S')
    return got, ops.depthwiseconv2d_conv2d(x, D1, L2)


def case_depthwiseconv2d_conv2d_add_clip(c):
    h, w, ks = _chain_shape(c)
    ci = co = int(c.rng.choice([8, 16]))
    x, a = rand_map(c.rng, ci, h, w), rand_map(c.rng, co, h, w)
    src, add = c.p.map('in', x), c.p.map('addend', a)
    t1, D1 = c.dw(ks[0], ci, ci)
    t2, L2 = c.conv(ks[1], ci, co)
    at, arq = c.add_block(*clamps(c.rng))
    got, _ = c.p.call('depthwiseconv2d_conv2d_add_clip', (co, h, w), src, add, '&w', '&h', t1,
                      ks[0], ci, t2, ks[1], ci, at, co, 'S', 'S')
    return got, ops.depthwiseconv2d_conv2d_add_clip(x, a, D1, L2, arq)


def case_convtranspose2d(c):
    k = int(c.rng.choice([1, 2, 3]))
    d = int(c.rng.choice([2, 3]))
    p = int(c.rng.integers(0, k))
    ci, co = int(c.rng.choice([3, 8, 16])), int(c.rng.choice([4, 8, 12]))
    h, w = int(c.rng.integers(1, 7)), int(c.rng.integers(1, 8))
    x = rand_map(c.rng, ci, h, w)
    src = c.p.map('in', x)
    wt = c.rng.integers(-40, 41, size=ci * co * k * k)
    t = np.concatenate([wt, c.rng.integers(-128, 128, size=co), trailer(c.rng, ci * k * k // (d * d) + 1)])
    hi, lo = clamps(c.rng)
    c.sets += 1
    tok = c.p.set(c.sets, 'convtranspose2d', (co + 7) // 8 * ((ci + 7) // 8), t, k, ci, co, 64,
                  0, hi, lo)
    T = ops.transpose_layer(t, k, ci, co, 64, 0, hi, lo)
    got, _ = c.p.call('convtranspose2d', (co, d * h, d * w), src, '&w', '&h', tok, k, ci, co, d,
                      p, 0, 'S', 'S')
    return got, ops.convtranspose2d(x, T, d, p)


def case_avgpool2d(c):
    k = int(c.rng.choice([1, 2, 3, 5, 7]))
    s = int(c.rng.integers(1, 3))
    p = int(c.rng.integers(0, (k - 1) // 2 + 1))
    ch = int(c.rng.choice([3, 8, 12]))
    h, w = int(c.rng.integers(k, 12)), width(c, k, 14)
    x = rand_map(c.rng, ch, h, w)
    src = c.p.map('in', x)
    hi, lo = clamps(c.rng) if c.rng.integers(0, 2) else (127, -128)
    c.sets += 1
    tok = c.p.set(c.sets, 'avgpool2d', 9, None, k, 64, 0, hi, lo)
    oh, ow = out_hw(h, w, k, s, p)
    got, _ = c.p.call('avgpool2d', (ch, oh, ow), src, '&w', '&h', tok, k, ch, s, p, 'S', 'S')
    return got, ops.avgpool2d(x, k, s, p, 64, 0, hi, lo)


def case_maxpool2d(c):
    k = int(c.rng.choice([2, 3, 5, 9]))
    s = int(c.rng.integers(1, 3))
    p = int(c.rng.integers(0, (k - 1) // 2 + 1))
    ch = int(c.rng.choice([3, 8, 12]))
    h, w = int(c.rng.integers(max(k, 2), 14)), int(c.rng.integers(k, 14))
    x = rand_map(c.rng, ch, h, w)
    src = c.p.map('in', x)
    c.sets += 1
    tok = c.p.point(c.sets, [0])
    oh, ow = out_hw(h, w, k, s, p)
    got, _ = c.p.call('maxpool2d', (ch, oh, ow), src, '&w', '&h', tok, k, ch, s, p, 'S', 'S')
    return got, ops.maxpool2d(x, k, s, p)


def case_upsample(c):
    f = int(c.rng.integers(1, 4))
    ch, h, w = int(c.rng.choice([3, 8, 12])), int(c.rng.integers(1, 6)), int(c.rng.integers(1, 7))
    x = rand_map(c.rng, ch, h, w)
    src = c.p.map('in', x)
    got, _ = c.p.call('upsample', (ch, f * h, f * w), src, '&w', '&h', ch, f, 0, 'S', 'S')
    return got, ops.upsample(x, f)


def case_linear(c):
    ci, co = int(c.rng.choice([5, 24, 30, 64, 200])), int(c.rng.choice([3, 8, 10, 20]))
    h, w = int(c.rng.integers(1, 3)), int(c.rng.integers(1, 4))
    x = rand_map(c.rng, ci, h, w)
    src = c.p.map('in', x)
    t = np.concatenate([c.rng.integers(-40, 41, size=ci * co), c.rng.integers(-128, 128, size=co),
                        trailer(c.rng, ci)[:4]])
    c.sets += 1
    tok = c.p.set(c.sets, 'linear', (co + 7) // 8 * ((ci + 23) // 24), t, ci, co)
    got, _ = c.p.call('linear', (co, h, w), src, '&w', '&h', tok, ci, co, 'S', 'S')
    return got, ops.linear(x, t, ci, co)


def case_batchnorm2d(c):
    ch = int(c.rng.choice([3, 8, 12]))
    h, w = int(c.rng.integers(1, 5)), int(c.rng.integers(1, 9))
    x = rand_map(c.rng, ch, h, w)
    src = c.p.map('in', x)
    t = np.concatenate([c.rng.integers(-128, 128, size=2 * ch), trailer(c.rng, 1)[:4],
                        [64, 0, 127, -128]])
    c.sets += 1
    tok = c.p.set(c.sets, 'batchnorm2d', (ch + 7) // 8, t, ch)
    got, _ = c.p.call('batchnorm2d', (ch, h, w), src, '&w', '&h', tok, ch, 'S')
    return got, ops.batchnorm2d(x, t, ch)


def case_layernorm(c):
    ch = int(c.rng.choice([8, 16, 24, 40, 127]))
    h, w = int(c.rng.integers(1, 4)), int(c.rng.integers(1, 40))
    # Mostly moderate values; one case in three the whole int8 range, where
    # the centring saturates.
    x = rand_map(c.rng, ch, h, w) if c.rng.integers(0, 3) == 0 else rand_map(c.rng, ch, h, w, -60, 60)
    src = c.p.map('in', x)
    t = np.concatenate([c.rng.integers(-128, 128, size=2 * ch),
                        [int(c.rng.integers(4, 8)), int(c.rng.integers(0, 3)), int(c.rng.integers(3, 6))]])
    e = (ch + 1) // 2 * 2
    c.sets += 1
    tok = c.p.set(c.sets, 'layernorm', 1, t, ch, block_bytes=max(768, 16 * e + 2))
    got, _ = c.p.call('layernorm', (ch, h, w), src, '&w', '&h', tok, ch, 'S')
    return got, ops.layernorm(x, t, ch)


def case_softmax(c):
    # Up to the driver's 258 values, where the 16-bit sum is nearly full.
    n = int(c.rng.integers(200, 259)) if c.rng.integers(0, 3) == 0 else int(c.rng.integers(1, 40))
    rows = int(c.rng.integers(1, 5))
    lo = int(c.rng.choice([-128, -40]))
    x = rand_map(c.rng, 1, rows, n, lo, int(c.rng.choice([-20, 127])))
    src = c.p.map('in', x)
    p = int(c.rng.integers(0, 6))
    c.sets += 1
    tok = c.p.lut(c.sets, 'softmax', [p])
    got, _ = c.p.call('softmax', (1, rows, n), src, '&w', '&h', tok, n, 'S')
    return got, ops.softmax(x, tables.softmax_lut(p), n)


def case_matmul_qk(c):
    d, n, rows = int(c.rng.choice([4, 8, 16])), int(c.rng.integers(1, 12)), int(c.rng.integers(1, 3))
    q, k = rand_map(c.rng, d, rows, n), rand_map(c.rng, d, rows, n)
    a, b = c.p.map('q', q), c.p.map('k', k)
    e = int(c.rng.integers(5, 12))
    c.sets += 1
    tok = c.p.point(c.sets, [e])
    got, _ = c.p.call('matmul_qk', (n, rows, n), a, b, '&w', '&h', tok, d, 'S', 'S')
    return got, ops.matmul_qk(q, k, e)


def case_matmul_av(c):
    d, n, rows = int(c.rng.choice([4, 8, 16])), int(c.rng.integers(1, 12)), int(c.rng.integers(1, 3))
    s, v = rand_map(c.rng, n, rows, n, 0, 127), rand_map(c.rng, d, rows, n)
    a, b = c.p.map('s', s), c.p.map('v', v)
    e = int(c.rng.integers(5, 12))
    c.sets += 1
    tok = c.p.point(c.sets, [e])
    got, _ = c.p.call('matmul_av', (d, rows, n), a, b, '&w', '&h', tok, d, 'S', 'S')
    return got, ops.matmul_av(s, v, e)


def case_lut(c):
    # Every input value once, so the whole table is compared.
    x = np.arange(-128, 128).reshape(8, 4, 8)
    src = c.p.map('in', x)
    lt, table = c.table()
    got, _ = c.p.call('lut', (8, 4, 8), src, '&w', '&h', lt, 8, 'S')
    return got, ops.lut(x, table)


def case_add(c):
    ch, h, w = int(c.rng.choice([3, 8, 12])), int(c.rng.integers(1, 5)), int(c.rng.integers(1, 9))
    a, b = rand_map(c.rng, ch, h, w), rand_map(c.rng, ch, h, w)
    s0, s1 = c.p.map('a', a), c.p.map('b', b)
    at, arq = c.add_block(*clamps(c.rng))
    got, _ = c.p.call('add', (ch, h, w), s0, s1, '&w', '&h', at, ch, 'S')
    return got, ops.add(a, b, arq)


def case_transpose(c):
    ch, h, w = int(c.rng.choice([3, 8, 12])), int(c.rng.integers(1, 4)), int(c.rng.integers(1, 12))
    x = rand_map(c.rng, ch, h, w)
    src = c.p.map('in', x)
    got, _ = c.p.call('transpose', (w, h, ch), src, '&w', '&h', ch, 'S')
    return got, ops.transpose(x)


def case_reshape(c):
    form = int(c.rng.choice([2, 3]))
    if form == 2:
        ch, h, w = int(c.rng.choice([3, 10, 20])), 1, 1
    else:
        ch, h, w = int(c.rng.choice([3, 8, 12])), int(c.rng.integers(1, 4)), int(c.rng.integers(1, 9))
    x = rand_map(c.rng, ch, h, w)
    src = c.p.map('in', x)
    want = ops.reshape(x, form, ch)
    got, _ = c.p.call('reshape', want.shape, src, '&w', '&h', ch, ch, form, 'S', 'S')
    return got, want


CASES = {name[5:]: f for name, f in globals().items() if name.startswith('case_')}


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    probe = sys.argv[1]
    names = sys.argv[2:] or sorted(CASES)
    failed = 0
    with tempfile.TemporaryDirectory() as folder:
        for name in names:
            rng = np.random.default_rng(sum(map(ord, name)))
            bad = []
            runs = 12
            for i in range(runs):
                got, want = CASES[name](Case(probe, folder, rng))
                want = np.asarray(want)
                if got.shape != want.shape:
                    bad.append('case %d: shape %s, model %s' % (i, got.shape, want.shape))
                    continue
                diff = np.argwhere(got != want)
                if diff.size:
                    at = tuple(diff[0])
                    bad.append('case %d: %d of %d values differ, first at %s: driver %d, model %d'
                               % (i, len(diff), got.size, at, got[at], want[at]))
            print('%-34s %s' % (name, 'bit-exact in %d cases' % runs if not bad else
                                '%d of %d cases differ' % (len(bad), runs)))
            for b in bad[:3]:
                print('    ' + b)
            failed += bool(bad)
    sys.exit(1 if failed else 0)


if __name__ == '__main__':
    main()
