"""Fusion: neighbouring operators that one fused driver runs in one pass.

Each fused driver computes what its members compute one after the other
(every intermediate map requantised to int8 by its member's own blocks), so
the integer model of a group is the composition of its members' models and
quantisation does not change; only the description calls one driver where it
would call several.  A pair is fused when the second operator alone reads the
first one's map, that map is no output of the network, and the fused
driver's limits hold (kernels, steps, line-memory banks, row width).

  conv2d_lut              convolution without clamp, then a table (lut, sig)
  conv2d_add_clip         stride-1 'same' convolution, then an add of a map
  conv2d_lut_maxpool2d    stride-1 convolution, then an unpadded max pooling
  depthwiseconv2d_conv2d  stride-1 'same' depthwise, then a 'same' convolution
  conv2dx2                two stride-1 'same' convolutions
  conv2dx3                three of them
  conv2dx2_add_clip       two of them, then an add
  depthwiseconv2d_conv2d_add_clip          depthwise, convolution, add
  conv2d_depthwiseconv2d_conv2d            convolution, depthwise, convolution
  conv2d_depthwiseconv2d_conv2d_add_clip   the same, then an add (a bottleneck)
Longer groups are tried first.
"""

from dataclasses import dataclass, field

import numpy as np

from lower import packing

DENSE = ('conv', 'pred')


@dataclass
class Group:
    driver: str
    ops: list
    identity: list = field(default=None)


def _same(op):
    a = op.attrs
    return a['stride'] == 1 and (a['k'] in (1, 3) and a['pad'] == a['k'] // 2 or a.get('same2', False))


def _ceil(a, b):
    return (a + b - 1) // b


def _try(a, b, shapes):
    """The fused driver for a then b, or None."""
    cin = shapes[a.ins[0]][0]
    width = shapes[a.ins[0]][2]
    gin = _ceil(cin, 8)
    if a.attrs.get('same2') or b.attrs.get('same2'):
        # only the plain chain takes the 2 x 2 'same' step
        if a.kind in DENSE and b.kind in DENSE and b.ins == [a.out] and _same(a) and _same(b):
            mid = a.attrs['w'].shape[0]
            if 9 * _ceil(cin, 24) + 9 * _ceil(mid, 24) <= 64 and width <= 512:
                return 'conv2dx2'
        return None
    if a.kind in DENSE and b.kind == 'add' and a.out in b.ins and b.ins[0] != b.ins[1] and _same(a):
        cout = a.attrs['w'].shape[0]
        if (min(cin, 8) == min(cout, 8)) and 9 * _ceil(cin, 24) + 2 <= 64 and width <= 512:
            return 'conv2d_add_clip'
    if a.kind == 'pred' and b.kind in ('lut', 'sig') and b.ins == [a.out] and a.attrs['k'] in (1, 2, 3, 5):
        k = a.attrs['k']
        banks = 3 * _ceil(cin, 24) if k == 1 else (5 if k == 5 else 3) * gin
        if banks + 2 <= 64:
            return 'conv2d_lut'
    if a.kind in DENSE and b.kind == 'max' and b.ins == [a.out] and a.attrs['stride'] == 1 and \
            a.attrs['k'] in (1, 2, 3, 5) and b.attrs['pad'] == 0 and b.attrs['k'] in (1, 2, 3, 5):
        cout = a.attrs['w'].shape[0]
        ring = 5 if a.attrs['k'] == 5 else 3
        if gin * ring + _ceil(cout, 8) * b.attrs['k'] <= 64:
            return 'conv2d_lut_maxpool2d'
    if a.kind == 'dw' and b.kind in DENSE and b.ins == [a.out] and _same(a) and _same(b):
        w = packing(width)
        if 3 * _ceil(gin, w) + 9 * _ceil(gin, 3 * w) + 9 * _ceil(_ceil(b.attrs['w'].shape[0], 8), 3 * w) <= 64:
            return 'depthwiseconv2d_conv2d'
    if a.kind in DENSE and b.kind in DENSE and b.ins == [a.out] and _same(a) and _same(b):
        mid = a.attrs['w'].shape[0]
        if 9 * _ceil(cin, 24) + 9 * _ceil(mid, 24) <= 64 and width <= 512:
            return 'conv2dx2'
    return None


def same2_groups(ops):
    """Without fusion: each 2 x 2 'same' convolution still runs as a chain,
    with an identity second step."""
    return [Group('conv2dx2', [op]) for op in ops if op.attrs.get('same2')]


def _addend_ok(first, last_conv, add, shapes):
    """An add after a chain: the chain's result as the first operand, the
    addend another map of the input's pixel size (it is read through the
    input's descriptor and row stride)."""
    if add.kind != 'add' or last_conv.out not in add.ins or add.ins[0] == add.ins[1]:
        return False
    cin = shapes[first.ins[0]][0]
    cout = shapes[last_conv.out][0]
    return min(cin, 8) == min(cout, 8)


def _try_long(seq, shapes):
    """The fused driver for three or four neighbours, or None."""
    a = seq[0]
    cin, width = shapes[a.ins[0]][0], shapes[a.ins[0]][2]
    w = packing(width)
    if any(op.attrs.get('same2') for op in seq if op.kind in ('conv', 'pred', 'dw')):
        return None
    if len(seq) == 4:
        b, c, d = seq[1:]
        if a.kind in DENSE and b.kind == 'dw' and c.kind in DENSE and _same(a) and _same(b) and _same(c) \
                and b.ins == [a.out] and c.ins == [b.out] and _addend_ok(a, c, d, shapes):
            g1 = _ceil(shapes[a.out][0], 8)
            if 9 * (_ceil(_ceil(cin, 8), 3 * w) + 2 * _ceil(g1, 3 * w)) + 2 <= 64:
                return 'conv2d_depthwiseconv2d_conv2d_add_clip'
        return None
    b, c = seq[1:]
    if a.kind == 'dw' and b.kind in DENSE and _same(a) and _same(b) and b.ins == [a.out] and \
            _addend_ok(a, b, c, shapes):
        if 9 * (_ceil(_ceil(cin, 8), w) + _ceil(_ceil(shapes[a.out][0], 8), 3 * w)) + 2 <= 64:
            return 'depthwiseconv2d_conv2d_add_clip'
    if a.kind in DENSE and b.kind in DENSE and _same(a) and _same(b) and b.ins == [a.out] and \
            _addend_ok(a, b, c, shapes) and width <= 512:
        if 9 * (_ceil(cin, 24) + _ceil(shapes[a.out][0], 24)) + 2 <= 64:
            return 'conv2dx2_add_clip'
    if a.kind in DENSE and b.kind == 'dw' and c.kind in DENSE and _same(a) and _same(b) and _same(c) \
            and b.ins == [a.out] and c.ins == [b.out]:
        g1, g2 = _ceil(shapes[a.out][0], 8), _ceil(shapes[b.out][0], 8)
        if 9 * (_ceil(_ceil(cin, 8), 3 * w) + _ceil(g1, 3 * w) + _ceil(g2, 3 * w)) <= 64:
            return 'conv2d_depthwiseconv2d_conv2d'
    if all(op.kind in DENSE and _same(op) for op in seq) and b.ins == [a.out] and c.ins == [b.out] \
            and width <= 512:
        if 9 * (_ceil(cin, 24) + _ceil(shapes[a.out][0], 24) + _ceil(shapes[b.out][0], 24)) <= 64:
            return 'conv2dx3'
    return None


def find_groups(ops, outputs, input_name, input_shape):
    """Pairs of neighbouring operators to fuse, in order.  An add that a
    convolution feeds gets the convolution as its first operand."""
    uses = {}
    for op in ops:
        for i in op.ins:
            uses[i] = uses.get(i, 0) + 1
    out_maps = set(outputs)
    shapes = {input_name: input_shape}
    for op in ops:
        shapes[op.out] = _shape(op, shapes)
    groups = []
    i = 0
    while i < len(ops):
        a = ops[i]
        b = ops[i + 1] if i + 1 < len(ops) else None
        driver = None
        for length in (4, 3):
            seq = ops[i:i + length]
            if len(seq) == length and all(uses.get(op.out) == 1 and op.out not in out_maps for op in seq[:-1]):
                driver = _try_long(seq, shapes)
                if driver is not None:
                    g = Group(driver, seq)
                    if driver.endswith('_add_clip') and seq[-1].ins[0] != seq[-2].out:
                        seq[-1].ins = [seq[-1].ins[1], seq[-1].ins[0]]
                    groups.append(g)
                    i += length
                    break
        if driver is not None:
            continue
        if b is not None and uses.get(a.out) == 1 and a.out not in out_maps:
            driver = _try(a, b, shapes)
        if driver is None:
            if a.attrs.get('same2'):
                groups.append(Group('conv2dx2', [a]))
            i += 1
            continue
        g = Group(driver, [a, b])
        if driver == 'conv2d_add_clip' and b.ins[0] != a.out:
            b.ins = [b.ins[1], b.ins[0]]
        if driver == 'conv2d_lut_maxpool2d':
            g.identity = [v for v in range(128)] + [v - 256 for v in range(128, 256)]
        groups.append(g)
        i += 2
    return groups


def group_of(groups, op):
    for g in groups:
        if g.ops[0] is op:
            return g
    return None


def _shape(op, shapes):
    c, h, w = shapes[op.ins[0]]
    a = op.attrs
    if op.kind in ('conv', 'pred', 'dw'):
        k, s, p = a['k'], a['stride'], a['pad']
        if a.get('same2'):
            return (a['w'].shape[0], h, w)
        return (a['w'].shape[0], (h + 2 * p - k) // s + 1, (w + 2 * p - k) // s + 1)
    if op.kind == 'convt':
        return (a['w'].shape[1], a['stride'] * h, a['stride'] * w)
    if op.kind in ('max', 'avg'):
        k, p = a['k'], a['pad']
        s = a.get('step', a.get('stride', 1))
        return (c, (h + 2 * p - k) // s + 1, (w + 2 * p - k) // s + 1)
    if op.kind == 'up':
        f = a.get('factor', 2)
        return (c, f * h, f * w)
    if op.kind == 'cat':
        return (c + shapes[op.ins[1]][0], h, w)
    if op.kind == 'catw':
        return (c, 1, w + shapes[op.ins[1]][2])
    if op.kind == 'flat':
        return (c, 1, h * w)
    if op.kind == 'flat2':
        return (1, 1, c * h * w)
    if op.kind == 'linear':
        return (a['cout'], h, w)
    if op.kind == 'transpose':
        return (w, h, c)
    if op.kind == 'split':
        return (a['last'] - a['first'] + 1, h, w)
    if op.kind == 'matmul_qk':
        return (w, h, w)
    if op.kind == 'matmul_av':
        return (a['depth'], h, w)
    return (c, h, w)


def shapes_of(ops, input_name, input_shape):
    shapes = {input_name: input_shape}
    for op in ops:
        shapes[op.out] = _shape(op, shapes)
    return shapes


def identity_table():
    return np.array([v for v in range(128)] + [v - 256 for v in range(128, 256)])
