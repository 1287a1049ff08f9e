"""The quantised operator list written as a network description
(network.net), its tables (network.tables) and what the run needs beside
them (network.json), in the format of model/description/FORMAT.md.

The lines of the quantiser's nine operators are written as
tools/quantise/emit.py writes them; the other drivers' lines follow the
format's rule for new operators: `call <driver without zorv_>` with the
driver's own parameter names, `build <builder>` with the builder's.  A fused
group of operators (fusion.py) becomes one call of the fused driver, with
the sets of its members.
"""

import json

import numpy as np

import emit
from fusion import group_of

ROW_OUT = 'out'


def stride_for(channels, width):
    """Row stride of a map: the quantiser's rule where it holds the row."""
    s = emit._stride(width, False)
    while s < 8 * width:
        s *= 2
    return s


def _table_weighted_linear(layer):
    w = layer['w'][:, :, 0, 0]
    return np.concatenate([w.reshape(-1), layer['b'],
                           [layer['acc_shift'], layer['acc_scale'], layer['bias_shift'], layer['bias_scale']]])


def _table_bn(layer):
    w = layer['w'][:, 0, 0, 0]
    return np.concatenate([w, layer['b'], [layer['acc_shift'], layer['acc_scale'], layer['bias_shift'],
                                           layer['bias_scale'], 64, 0, 127, -128]])


def _table_convt(layer):
    return np.concatenate([layer['w'].reshape(-1), layer['b'],
                           [layer['acc_shift'], layer['acc_scale'], layer['bias_shift'], layer['bias_scale'],
                            64, 0, layer['hi'], layer['lo']]])


def conv_entries(k, cin, cout):
    t = (cin + 23) // 24 if k == 1 else (cin + 7) // 8
    pieces = {1: 1, 2: 1, 3: 1, 5: 4, 7: 9}[k]
    return ((cout + 7) // 8) * t * pieces


class Writer:
    def __init__(self, ops, q, p, input_name, input_shape, picture_input):
        self.ops, self.q, self.p = ops, q, p
        self.input_name = input_name
        self.picture = picture_input
        c, h, w = input_shape
        self.names = {input_name: 'input'}
        self.shapes = {input_name: (c, h, w)}
        self.rows = {input_name: False}
        self.strides = {input_name: 'in' if picture_input else stride_for(c, w)}
        self.maps, self.sets, self.tables, self.builds, self.calls = [], [], [], [], []
        self.blobs = []

    # -- pieces --------------------------------------------------------------
    def sin(self, t):
        return self.strides[t]

    def add_set(self, n, entries, table=None):
        self.sets.append('set %d entries=%d' % (n, entries))
        if table is not None:
            blob = np.asarray(table, dtype=np.int64)
            assert blob.min() >= -128 and blob.max() <= 255, (n, blob.min(), blob.max())
            self.tables.append('table %d bytes=%d' % (n, blob.size))
            self.blobs.append((blob & 0xFF).astype(np.uint8))

    def set_map(self, n, op, shape, row=False):
        d = 'd_%d_' % n
        self.names[op.out] = d
        self.shapes[op.out], self.rows[op.out] = shape, row
        oc, oh, ow = shape
        self.strides[op.out] = ROW_OUT if row else stride_for(oc, ow)
        meaning = ' exponent=%d' % self.p[op.out]
        if op.float_ref:
            meaning += ' float=%s' % op.float_ref
        if row:
            self.maps.append('map %s channels=%d stride=out%s row' % (d, oc, meaning))
        else:
            self.maps.append('map %s channels=%d stride=%d%s' % (d, oc, self.strides[op.out], meaning))
        return d

    # -- one operator, standalone -------------------------------------------
    def conv_set(self, n, op):
        """Set n built for a convolution op; returns (k, cin, cout, stride, pad, shape)."""
        layer = self.q[op.out]
        c, h, w = self.shapes[op.ins[0]]
        k, s, pad = op.attrs['k'], layer['stride'], layer['pad']
        o = layer['w'].shape[0]
        shape = (o, (h + 2 * pad - k) // s + 1, (w + 2 * pad - k) // s + 1)
        if op.attrs.get('same2'):
            shape = (o, h, w)
        dw = op.kind == 'dw'
        table = emit._table_conv(layer, dw)
        requant = ' requant=group' if emit.grouped(layer) else ''
        if dw:
            entries = ((o + 7) // 8) * {1: 1, 2: 1, 3: 1, 5: 4, 7: 9}[k]
            self.builds.append('build dw set=%d table=%d k=%d cin=%d cout=%d out_mult=64 add_mult=0 hi=%d lo=%d%s'
                               % (n, n, k, o, o, layer['hi'], layer['lo'], requant))
        else:
            entries = conv_entries(k, c, o)
            self.builds.append('build conv set=%d table=%d k=%d cin=%d cout=%d out_mult=64 add_mult=0 hi=%d lo=%d%s'
                               % (n, n, k, c, o, layer['hi'], layer['lo'], requant))
        self.add_set(n, entries, table)
        return k, c, o, s, pad, shape

    def table_set(self, n, op):
        """A table set for a sig or lut op: (set lines, lut set number)."""
        if op.kind == 'sig':
            self.add_set(n, 1, [self.p[op.ins[0]]])
            self.builds.append('build sigmoid set=%d table=%d' % (n, n))
        else:
            self.add_set(n, 1, self.q[op.out])
            self.builds.append('point set=%d table=%d' % (n, n))

    def add_set_of(self, n, op):
        self.add_set(n, 1, np.array(self.q[op.out]))
        self.builds.append('build add set=%d table=%d hi=127 lo=%d' % (n, n, op.attrs.get('lo', -128)))

    def standalone(self, n, op):
        a = [self.names[i] for i in op.ins]
        c, h, w = self.shapes[op.ins[0]]
        sin = self.sin(op.ins[0])
        size = 'size=%dx%d' % (w, h)
        k = op.kind
        if k in ('conv', 'dw', 'pred'):
            kk, cin, o, s, pad, shape = self.conv_set(n, op)
            d = self.set_map(n, op, shape)
            sout = self.strides[op.out]
            if k == 'dw':
                self.calls.append('call dw out=%s in=%s set=%d %s k=%d c=%d step=%d pad=%d sin=%s sout=%s'
                                  % (d, a[0], n, size, kk, o, s, pad, sin, sout))
            else:
                self.calls.append('call conv out=%s in=%s set=%d %s k=%d cin=%d cout=%d step=%d pad=%d sin=%s sout=%s'
                                  % (d, a[0], n, size, kk, cin, o, s, pad, sin, sout))
        elif k == 'add':
            self.add_set_of(n, op)
            d = self.set_map(n, op, (c, h, w), self.rows[op.ins[0]])
            self.calls.append('call add out=%s in=%s in2=%s set=%d %s c=%d stride=%s' % (d, a[0], a[1], n, size, c, sin))
        elif k in ('cat', 'catw'):
            c2, h2, w2 = self.shapes[op.ins[1]]
            self.add_set(n, 2, np.array(self.q[op.out]))
            self.builds.append('build cat set=%d table=%d hi=127 lo=-128' % (n, n))
            if k == 'cat':
                d = self.set_map(n, op, (c + c2, h, w), self.rows[op.ins[0]])
                self.calls.append('call cat out=%s in=%s in2=%s set=%d %s c1=%d w1=%d h1=%d c2=%d w2=%d h2=%d mode=1 stride=%s'
                                  % (d, a[0], a[1], n, size, c, w, h, c2, w2, h2, sin))
            else:
                d = self.set_map(n, op, (c, 1, w + w2), True)
                self.calls.append('call cat out=%s in=%s in2=%s set=%d %s c1=%d w1=%d h1=-1 c2=%d w2=%d h2=-1 mode=2 stride=out'
                                  % (d, a[0], a[1], n, size, c, w, c2, w2))
        elif k == 'clip':
            lo, hi = self.q[op.out]
            self.add_set(n, 1, [self.p[op.out]])
            self.builds.append('point set=%d table=%d' % (n, n))
            d = self.set_map(n, op, (c, h, w), self.rows[op.ins[0]])
            self.calls.append('call clip out=%s in=%s set=%d %s lo=%s hi=%s c=%d stride=%s'
                              % (d, a[0], n, size, emit._float(lo), emit._float(hi), c, sin))
        elif k == 'max':
            kk, pad, s = op.attrs['k'], op.attrs['pad'], op.attrs['step']
            self.add_set(n, 1, [0])
            self.builds.append('point set=%d table=%d' % (n, n))
            shape = (c, (h + 2 * pad - kk) // s + 1, (w + 2 * pad - kk) // s + 1)
            d = self.set_map(n, op, shape)
            more = ''
            if s != 1:
                more += ' step=%d' % s
            if sin != 512 or self.strides[op.out] != 512:
                more += ' sin=%s sout=%s' % (sin, self.strides[op.out])
            self.calls.append('call max out=%s in=%s set=%d %s k=%d c=%d pad=%d%s' % (d, a[0], n, size, kk, c, pad, more))
        elif k == 'up':
            f = op.attrs.get('factor', 2)
            d = self.set_map(n, op, (c, f * h, f * w))
            more = '' if f == 2 else ' factor=%d' % f
            if sin != 512 or self.strides[op.out] != 512:
                more += ' sin=%s sout=%s' % (sin, self.strides[op.out])
            self.calls.append('call up out=%s in=%s %s c=%d%s' % (d, a[0], size, c, more))
        elif k == 'sig':
            self.table_set(n, op)
            d = self.set_map(n, op, (c, h, w), self.rows[op.ins[0]])
            more = '' if sin == 512 else ' stride=%s' % sin
            self.calls.append('call sig out=%s in=%s set=%d %s c=%d%s' % (d, a[0], n, size, c, more))
        elif k == 'lut':
            self.table_set(n, op)
            d = self.set_map(n, op, (c, h, w), self.rows[op.ins[0]])
            self.calls.append('call lut out=%s in=%s lut=%d %s channels=%d stride=%s' % (d, a[0], n, size, c, sin))
        elif k == 'flat':
            d = self.set_map(n, op, (c, 1, w * h), True)
            self.calls.append('call flat out=%s in=%s %s c=%d sin=%s sout=out' % (d, a[0], size, c, sin))
        elif k == 'flat2':
            nval = c * h * w
            d = self.set_map(n, op, (1, 1, nval))
            self.calls.append('call flat out=%s in=%s %s c=%d new_width=%d form=2 sin=%s sout=%s'
                              % (d, a[0], size, c, nval, sin, self.strides[op.out]))
        elif k == 'avg':
            kk, s, pad = op.attrs['k'], op.attrs['stride'], op.attrs['pad']
            self.add_set(n, {5: 4, 7: 9}.get(kk, 1))
            self.builds.append('build avgpool2d set=%d kernel=%d out_mult=64 add_mult=0 hi=127 lo=-128' % (n, kk))
            shape = (c, (h + 2 * pad - kk) // s + 1, (w + 2 * pad - kk) // s + 1)
            d = self.set_map(n, op, shape)
            self.calls.append('call avgpool2d out=%s in=%s set=%d %s kernel=%d channels=%d step=%d pad=%d '
                              'src_stride=%s dst_stride=%s' % (d, a[0], n, size, kk, c, s, pad, sin, self.strides[op.out]))
        elif k == 'linear':
            layer = self.q[op.out]
            cin, cout = op.attrs['cin'], op.attrs['cout']
            self.add_set(n, ((cout + 7) // 8) * ((cin + 23) // 24), _table_weighted_linear(layer))
            self.builds.append('build linear set=%d table=%d cin=%d cout=%d' % (n, n, cin, cout))
            d = self.set_map(n, op, (cout, h, w), self.rows[op.ins[0]])
            self.calls.append('call linear out=%s in=%s set=%d %s in_channels=%d out_channels=%d src_stride=%s dst_stride=%s'
                              % (d, a[0], n, size, cin, cout, sin, self.strides[op.out]))
        elif k == 'bn':
            self.add_set(n, (c + 7) // 8, _table_bn(self.q[op.out]))
            self.builds.append('build batchnorm2d set=%d table=%d channels=%d' % (n, n, c))
            d = self.set_map(n, op, (c, h, w), self.rows[op.ins[0]])
            self.calls.append('call batchnorm2d out=%s in=%s set=%d %s channels=%d stride=%s' % (d, a[0], n, size, c, sin))
        elif k == 'convt':
            layer = self.q[op.out]
            kk, dstep, pad = op.attrs['k'], op.attrs['stride'], op.attrs['pad']
            o = layer['w'].shape[1]
            self.add_set(n, ((o + 7) // 8) * ((c + 7) // 8), _table_convt(layer))
            self.builds.append('build convtranspose2d set=%d table=%d kernel=%d in_channels=%d out_channels=%d '
                               'out_mult=64 add_mult=0 hi=%d lo=%d' % (n, n, kk, c, o, layer['hi'], layer['lo']))
            d = self.set_map(n, op, (o, dstep * h, dstep * w))
            self.calls.append('call convtranspose2d out=%s in=%s set=%d %s kernel=%d in_channels=%d out_channels=%d '
                              'step=%d pad=%d reserved=0 src_stride=%s dst_stride=%s'
                              % (d, a[0], n, size, kk, c, o, dstep, pad, sin, self.strides[op.out]))
        elif k == 'layernorm':
            self.add_set(n, -(-(16 * (op.attrs['c'] + op.attrs['c'] % 2) + 2) // 768), self.q[op.out]['table'])
            self.builds.append('build layernorm set=%d table=%d elements=%d' % (n, n, c))
            d = self.set_map(n, op, (c, h, w), self.rows[op.ins[0]])
            self.calls.append('call layernorm out=%s in=%s set=%d %s channels=%d stride=%s' % (d, a[0], n, size, c, sin))
        elif k in ('matmul_qk', 'matmul_av'):
            self.add_set(n, 1, [self.q[op.out]])
            self.builds.append('point set=%d table=%d' % (n, n))
            depth = op.attrs['depth']
            oc = w if k == 'matmul_qk' else depth
            d = self.set_map(n, op, (oc, h, w), True)
            self.calls.append('call %s out=%s in=%s in2=%s set=%d %s depth=%d src_stride=%s dst_stride=%s'
                              % (k, d, a[0], a[1], n, size, depth if k == 'matmul_qk' else depth, sin,
                                 self.strides[op.out]))
        elif k == 'transpose':
            d = self.set_map(n, op, (w, h, c), self.rows[op.ins[0]])
            self.calls.append('call transpose out=%s in=%s %s channels=%d stride=%s' % (d, a[0], size, c, sin))
        elif k == 'split':
            f, l = op.attrs['first'], op.attrs['last']
            d = self.set_map(n, op, (l - f + 1, h, w), self.rows[op.ins[0]])
            self.calls.append('call split out=%s in=%s %s channels=%d first=%d last=%d stride=%s'
                              % (d, a[0], size, c, f, l, sin))
        elif k == 'softmax':
            self.add_set(n, 1, [self.p[op.ins[0]]])
            self.builds.append('build softmax_lut set=%d table=%d' % (n, n))
            d = self.set_map(n, op, (c, h, w), self.rows[op.ins[0]])
            self.calls.append('call softmax out=%s in=%s lut=%d %s n=%d stride=%s' % (d, a[0], n, size, op.attrs['n'], sin))
        else:
            raise NotImplementedError(k)

    # -- a fused group --------------------------------------------------------
    def fused(self, n, group):
        """One call for the group; set numbers n, n + 1, ... go to its members
        in order; the group's output map is the last member's."""
        driver, members = group.driver, group.ops
        first, last = members[0], members[-1]
        a = self.names[first.ins[0]]
        c, h, w = self.shapes[first.ins[0]]
        sin = self.sin(first.ins[0])
        size = 'size=%dx%d' % (w, h)
        if driver == 'conv2d_lut':
            kk, cin, o, s, pad, shape = self.conv_set(n, first)
            self.table_set(n + 1, last)
            self.shapes[first.out] = shape
            d = self.set_map(n + 1, last, shape)
            self.calls.append('call conv2d_lut out=%s in=%s set=%d lut=%d %s kernel=%d in_channels=%d out_channels=%d '
                              'step=%d pad=%d src_stride=%s dst_stride=%s'
                              % (d, a, n, n + 1, size, kk, cin, o, s, pad, sin, self.strides[last.out]))
        elif driver == 'conv2d_add_clip':
            kk, cin, o, s, pad, shape = self.conv_set(n, first)
            self.add_set_of(n + 1, last)
            addend = [i for i in last.ins if i != first.out][0]
            d = self.set_map(n + 1, last, shape)
            self.calls.append('call conv2d_add_clip out=%s in=%s in2=%s set=%d addset=%d %s kernel=%d in_channels=%d '
                              'out_channels=%d unused1=0 unused2=0 src_stride=%s dst_stride=%s'
                              % (d, a, self.names[addend], n, n + 1, size, kk, cin, o, sin, self.strides[last.out]))
        elif driver == 'conv2dx2':
            k1, cin, m, _, _, shape1 = self.conv_set(n, first)
            self.shapes[first.out] = shape1
            if len(members) == 1:
                # the identity step: weights 64 on the diagonal, exact requantisation
                k2, o, shape = 1, m, shape1
                eye = dict(w=(64 * np.eye(m, dtype=np.int64)).reshape(m, m, 1, 1), b=np.zeros(m, np.int64),
                           acc_shift=6, acc_scale=128, bias_shift=8, bias_scale=0)
                self.add_set(n + 1, conv_entries(1, m, m), emit._table_conv(eye, False))
                self.builds.append('build conv set=%d table=%d k=1 cin=%d cout=%d out_mult=64 add_mult=0 '
                                   'hi=127 lo=-128' % (n + 1, n + 1, m, m))
            else:
                k2, _, o, _, _, shape = self.conv_set(n + 1, last)
            d = self.set_map(n + 1, last, shape)
            self.calls.append('call conv2dx2 out=%s in=%s set=%d set2=%d %s kernel1=%d kernel2=%d in_channels=%d '
                              'mid_channels=%d out_channels=%d src_stride=%s dst_stride=%s'
                              % (d, a, n, n + 1, size, k1, k2, cin, m, o, sin, self.strides[last.out]))
        elif driver == 'depthwiseconv2d_conv2d':
            k1, cin, m, _, _, shape1 = self.conv_set(n, first)
            self.shapes[first.out] = shape1
            k2, _, o, _, _, shape = self.conv_set(n + 1, last)
            d = self.set_map(n + 1, last, shape)
            self.calls.append('call depthwiseconv2d_conv2d out=%s in=%s set=%d set2=%d %s kernel1=%d in_channels=%d '
                              'kernel2=%d mid_channels=%d out_channels=%d src_stride=%s dst_stride=%s'
                              % (d, a, n, n + 1, size, k1, cin, k2, m, o, sin, self.strides[last.out]))
        elif driver == 'conv2d_lut_maxpool2d':
            kk, cin, o, s, pad, shape1 = self.conv_set(n, first)
            self.add_set(n + 1, 1, group.identity)
            self.builds.append('point set=%d table=%d' % (n + 1, n + 1))
            pk, ps = last.attrs['k'], last.attrs['step']
            shape = (o, (shape1[1] - pk) // ps + 1, (shape1[2] - pk) // ps + 1)
            d = self.set_map(n + 1, last, shape)
            self.calls.append('call conv2d_lut_maxpool2d out=%s in=%s set=%d lut=%d %s kernel=%d pad=%d pool=%d '
                              'pool_step=%d pool_pad=0 in_channels=%d out_channels=%d src_stride=%s dst_stride=%s'
                              % (d, a, n, n + 1, size, kk, pad, pk, ps, cin, o, sin, self.strides[last.out]))
        elif driver in ('conv2dx3', 'conv2d_depthwiseconv2d_conv2d', 'depthwiseconv2d_conv2d_add_clip',
                        'conv2dx2_add_clip', 'conv2d_depthwiseconv2d_conv2d_add_clip'):
            convs = [m for m in members if m.kind != 'add']
            add = members[-1] if members[-1].kind == 'add' else None
            ks, chans = [], [c]
            for j, m in enumerate(convs):
                kk, _, o, _, _, shape = self.conv_set(n + j, m)
                self.shapes[m.out] = shape
                ks.append(kk)
                chans.append(o)
            sets = ' '.join(('set=%d' if j == 0 else 'set%d=%%d' % (j + 1)) % (n + j) for j in range(len(convs)))
            used = len(convs)
            in2 = ''
            if add is not None:
                self.add_set_of(n + used, add)
                addend = [i for i in add.ins if i != convs[-1].out][0]
                in2 = ' in2=%s' % self.names[addend]
                sets += ' addset=%d' % (n + used)
                used += 1
            d = self.set_map(n + used - 1, last, shape)
            if len(convs) == 3:
                args = ('kernel1=%d in_channels=%d kernel2=%d mid1_channels=%d kernel3=%d mid2_channels=%d '
                        'out_channels=%d' % (ks[0], chans[0], ks[1], chans[1], ks[2], chans[2], chans[3]))
            else:
                args = ('kernel1=%d in_channels=%d kernel2=%d mid_channels=%d out_channels=%d'
                        % (ks[0], chans[0], ks[1], chans[1], chans[2]))
            self.calls.append('call %s out=%s in=%s%s %s %s %s src_stride=%s dst_stride=%s'
                              % (driver, d, a, in2, sets, size, args, sin, self.strides[last.out]))
            for op in members[:-1]:
                self.names[op.out] = None
            return used
        else:
            raise NotImplementedError(driver)
        for op in members[:-1]:
            # inner maps never leave the accelerator: no map line of their own
            self.names[op.out] = None
        return 2

    # -- the whole network ---------------------------------------------------
    def write(self, groups, outputs, name, net_path, tables_path, json_path, header):
        n = 1
        done = set()
        for op in self.ops:
            if id(op) in done:
                continue
            g = group_of(groups, op)
            if g is None:
                self.standalone(n, op)
                n += 1
            else:
                n += self.fused(n, g)
                done.update(id(m) for m in g.ops)
        out_lines, meta_out = [], []
        for onnx_name, t, form, shape, layout in outputs:
            line = 'output in=%s exponent=%d' % (self.names[t], self.p[t])
            if not self.picture:
                line += ' float=%s shape=%s layout=%s' % (onnx_name, 'x'.join(map(str, shape)), layout)
            out_lines.append(line)
            meta_out.append(dict(name=onnx_name, shape=list(shape), layout=layout, map=self.names[t],
                                 exponent=self.p[t]))
        c, h, w = self.shapes[self.input_name]
        with open(net_path, 'w') as f:
            for line in header:
                f.write('# %s\n' % line)
            f.write('network %s\n\n' % name)
            if self.picture:
                f.write('input exponent=%d\n' % self.p[self.input_name])
            else:
                f.write('input channels=%d width=%d height=%d stride=%d exponent=%d float=%s\n'
                        % (c, w, h, self.strides[self.input_name], self.p[self.input_name], self.input_name))
            f.write('\n'.join(self.maps) + '\n\n')
            f.write('\n'.join(self.sets) + '\n\n')
            f.write('\n'.join(self.tables) + '\n\n')
            f.write('\n'.join(self.builds) + '\n\n')
            f.write('\n'.join(self.calls) + '\n\n')
            f.write('\n'.join(out_lines) + '\n')
        with open(tables_path, 'wb') as f:
            for b in self.blobs:
                f.write(b.tobytes())
        meta = dict(input=dict(name=self.input_name, shape=[1, c, h, w], exponent=self.p[self.input_name],
                               picture=self.picture),
                    outputs=meta_out, calls=len(self.calls))
        with open(json_path, 'w') as f:
            json.dump(meta, f, indent=1)
            f.write('\n')
