"""Writes the quantised network as a description (<out>.net) and its weight
tables (<out>.tables), in the format of model/description/FORMAT.md."""

import numpy as np

ROW_OPS = ('flat', 'catw')


def _stride(width, row):
    if row:
        return 'out'
    return 2048 if width > 104 else (1024 if width > 52 else 512)


def _groups(c):
    return (c + 7) // 8


def _float(v):
    return '%.9g' % float(np.float32(v))


REQUANT_BYTES = ('acc_shift', 'acc_scale', 'bias_shift', 'bias_scale')


def grouped(layer):
    """Whether the layer has requantisation bytes of its own per group."""
    return any(np.ndim(layer[k]) > 0 for k in REQUANT_BYTES)


def _group_bytes(layer):
    """(groups, 4): acc_shift, acc_scale, bias_shift, bias_scale of every group."""
    g = _groups(layer['w'].shape[0])
    return np.stack([np.broadcast_to(np.asarray(layer[k]), (g,)) for k in REQUANT_BYTES], axis=1)


def _table_conv(layer, depthwise):
    """Weights, biases, the trailer and, for a layer requantised per group,
    four bytes per group after it (the trailer holds group 0's)."""
    w = layer['w']
    body = w[:, 0].reshape(-1) if depthwise else w.reshape(-1)
    per_group = _group_bytes(layer)
    trailer = list(per_group[0]) + [64, 0, 127, -128]
    parts = [body, layer['b'], trailer]
    if grouped(layer):
        parts.append(per_group.reshape(-1))
    return np.concatenate(parts)


def write(ops, q, p, final, out):
    names = {'images': 'input'}
    shapes = {'images': (3, 416, 416)}
    rows = {'images': False}
    maps, sets, tables, builds, calls = [], [], [], [], []
    blobs = []
    for n, op in enumerate(ops, start=1):
        d = 'd_%d_' % n
        names[op.out] = d
        a = [names[i] for i in op.ins]
        c, h, w = shapes[op.ins[0]]
        row_in = rows[op.ins[0]]
        sin = 'in' if op.ins[0] == 'images' else _stride(w, row_in)
        size = 'size=%dx%d' % (w, h)
        if op.kind in ('conv', 'dw', 'pred'):
            layer = q[op.out]
            k, s, pad = op.attrs['k'], layer['stride'], layer['pad']
            o = layer['w'].shape[0]
            ho, wo = (h + 2 * pad - k) // s + 1, (w + 2 * pad - k) // s + 1
            shapes[op.out], rows[op.out] = (o, ho, wo), False
            sout = _stride(wo, False)
            dw = op.kind == 'dw'
            table = _table_conv(layer, dw)
            requant = ' requant=group' if grouped(layer) else ''
            if dw:
                entries = _groups(o)
                builds.append('build dw set=%d table=%d k=%d cin=%d cout=%d out_mult=64 add_mult=0 hi=%d lo=%d%s'
                              % (n, n, k, o, o, layer['hi'], layer['lo'], requant))
                calls.append('call dw out=%s in=%s set=%d %s k=%d c=%d step=%d pad=%d sin=%s sout=%s'
                             % (d, a[0], n, size, k, o, s, pad, sin, sout))
            else:
                t = (c + 23) // 24 if k == 1 else (c + 7) // 8
                entries = _groups(o) * t
                builds.append('build conv set=%d table=%d k=%d cin=%d cout=%d out_mult=64 add_mult=0 hi=%d lo=%d%s'
                              % (n, n, k, c, o, layer['hi'], layer['lo'], requant))
                calls.append('call conv out=%s in=%s set=%d %s k=%d cin=%d cout=%d step=%d pad=%d sin=%s sout=%s'
                             % (d, a[0], n, size, k, c, o, s, pad, sin, sout))
        elif op.kind == 'add':
            shapes[op.out], rows[op.out] = (c, h, w), False
            table, entries = np.array(q[op.out]), 1
            builds.append('build add set=%d table=%d hi=127 lo=-128' % (n, n))
            calls.append('call add out=%s in=%s in2=%s set=%d %s c=%d stride=%s' % (d, a[0], a[1], n, size, c, sin))
        elif op.kind in ('cat', 'catw'):
            c2, h2, w2 = shapes[op.ins[1]]
            table, entries = np.array(q[op.out]), 2
            builds.append('build cat set=%d table=%d hi=127 lo=-128' % (n, n))
            if op.kind == 'cat':
                shapes[op.out], rows[op.out] = (c + c2, h, w), False
                calls.append('call cat out=%s in=%s in2=%s set=%d %s c1=%d w1=%d h1=%d c2=%d w2=%d h2=%d mode=1 stride=%s'
                             % (d, a[0], a[1], n, size, c, w, h, c2, w2, h2, sin))
            else:
                shapes[op.out], rows[op.out] = (c, 1, w + w2), True
                calls.append('call cat out=%s in=%s in2=%s set=%d %s c1=%d w1=%d h1=-1 c2=%d w2=%d h2=-1 mode=2 stride=out'
                             % (d, a[0], a[1], n, size, c, w, c2, w2))
        elif op.kind == 'clip':
            shapes[op.out], rows[op.out] = (c, h, w), row_in
            lo, hi = q[op.out]
            table, entries = np.array([p[op.out]]), 1
            builds.append('point set=%d table=%d' % (n, n))
            calls.append('call clip out=%s in=%s set=%d %s lo=%s hi=%s c=%d stride=%s'
                         % (d, a[0], n, size, _float(lo), _float(hi), c, sin))
        elif op.kind == 'max':
            shapes[op.out], rows[op.out] = (c, h, w), False
            table, entries = np.array([0]), 1
            builds.append('point set=%d table=%d' % (n, n))
            calls.append('call max out=%s in=%s set=%d %s k=%d c=%d pad=%d'
                         % (d, a[0], n, size, op.attrs['k'], c, op.attrs['pad']))
        elif op.kind == 'up':
            shapes[op.out], rows[op.out] = (c, 2 * h, 2 * w), False
            table = None
            calls.append('call up out=%s in=%s %s c=%d' % (d, a[0], size, c))
        elif op.kind == 'sig':
            shapes[op.out], rows[op.out] = (c, h, w), False
            table, entries = np.array([p[op.ins[0]]]), 1
            builds.append('build sigmoid set=%d table=%d' % (n, n))
            calls.append('call sig out=%s in=%s set=%d %s c=%d' % (d, a[0], n, size, c))
        elif op.kind == 'flat':
            shapes[op.out], rows[op.out] = (c, 1, w * h), True
            table = None
            calls.append('call flat out=%s in=%s %s c=%d sin=%s sout=out' % (d, a[0], size, c, sin))
        else:
            raise NotImplementedError(op.kind)
        oc, oh, ow = shapes[op.out]
        # What one unit of the map stands for, and the float tensor it
        # approximates, for the program's dumps and the float comparison.
        meaning = ' exponent=%d' % p[op.out]
        if op.float_ref:
            meaning += ' float=%s' % op.float_ref
        if rows[op.out]:
            maps.append('map %s channels=%d stride=out%s row' % (d, oc, meaning))
        else:
            maps.append('map %s channels=%d stride=%d%s' % (d, oc, _stride(ow, False), meaning))
        if table is not None:
            sets.append('set %d entries=%d' % (n, entries))
            blob = np.asarray(table, dtype=np.int64)
            assert blob.min() >= -128 and blob.max() <= 255, (op.out, blob.min(), blob.max())
            tables.append('table %d bytes=%d' % (n, blob.size))
            blobs.append((blob & 0xFF).astype(np.uint8))
    with open(out + '.net', 'w') as f:
        f.write('# YOLOX-Nano (lite, ReLU), quantised by tools/quantise/quantise.py.\n')
        f.write('# Generated file: regenerate with that tool, do not edit.\n')
        f.write('network yolox\n\n')
        f.write('input exponent=%d\n' % p['images'])
        f.write('\n'.join(maps) + '\n\n')
        f.write('\n'.join(sets) + '\n\n')
        f.write('\n'.join(tables) + '\n\n')
        f.write('\n'.join(builds) + '\n\n')
        f.write('\n'.join(calls) + '\n\n')
        f.write('output in=%s exponent=%d\n' % (names[final], p[final]))
    with open(out + '.tables', 'wb') as f:
        for b in blobs:
            f.write(b.tobytes())
