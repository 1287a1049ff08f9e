"""The ONNX graph mapped onto the accelerator's drivers: a list of operators
(graph.Op, the quantiser's own record) in network order.

Every value of the float network that the accelerator holds is a map of C
channels, W x H pixels (numpy (C, H, W)).  Each ONNX tensor is one of
  map   1 x C x H x W, a feature map
  vec   1 x C (a 1 x 1 map after Flatten or Reshape)
  row   1 x C x L, a map flattened into one row of L pixels (the row maps)
  tok   1 x L x C, the same row read token by token (Transpose of a row)
  srow  1 x N, a softmax's one-channel row of N values
Reshape, Flatten, Transpose and Identity that only relabel one of these as
another produce no operator.  A node the drivers cannot run raises
CompileError naming the node, its operator and the reason.

Operator kinds (fields in attrs):
  conv, pred, dw   convolution with its rectifier clamp (conv), without (pred),
                   depthwise (dw); w, b, k, stride, pad, relu, lo_f, hi_f, pre
  convt            transposed convolution; w (I, O, k, k), b, k, stride, pad
  add, cat, catw, clip, max, up, sig, flat   as the quantiser's
  lut              table activation; fn (float function), name
  avg              average pooling; k, stride, pad
  linear           fully connected per pixel; w (O, I), b
  bn               per-channel scale and shift; scale, shift
  softmax          softmax of a one-channel row of n values; n
  flat2            channels into one row of pixels (reshape form 2)
  layernorm        normalisation over the channels of each pixel; gamma, beta, eps
  matmul_qk        attention scores of queries against keys; depth
  matmul_av        scores times values; depth
  transpose, split pixels and channels swapped; channels first..last taken
Every operator records the ONNX node it came from (attrs['node']).
"""

import math

import numpy as np

import float_eval
from graph import Op
from onnx_graph import CompileError

CONV_KERNELS = (1, 2, 3, 5, 7)
POOL_KERNELS = (1, 2, 3, 5, 9, 13)
AVG_KERNELS = (1, 2, 3, 5, 7)
MAX_RUN_WIDTH = 511
BANKS = 64
MAX_PAD = 15
MAX_STEP = 15
SOFTMAX_MAX = 258


def packing(run_width):
    n = 512 // (run_width + 4)
    for w in (32, 16, 8, 4, 2):
        if n >= w:
            return w
    return 1


def run_width(k, w, p):
    return w + 2 * p + (0 if k == 1 else (1 if k == 2 else 2))


def conv_banks(k, cin, w_in, p, depthwise):
    wr = run_width(k, w_in, p)
    pack = packing(wr)
    g = (cin + 7) // 8
    if k == 1 and not depthwise:
        tiles = (g + 2) // 3
        return 3 * ((tiles + pack - 1) // pack)
    depth = 1 if (k == 1 and depthwise) else (3 if k <= 3 else k)
    return depth * ((g + pack - 1) // pack)


class Lowering:
    def __init__(self, graph):
        self.g = graph
        self.ops = []
        self.val = {graph.input_name: (graph.input_name, 'map')}
        self.consumers = {}
        for n in graph.nodes:
            for i in n.inputs:
                self.consumers.setdefault(i, []).append(n)
        self.skip = set()
        self.outputs = set(graph.outputs)
        self.current = None

    # -- helpers -------------------------------------------------------------
    def err(self, n, reason):
        raise CompileError(reason, n.name, n.op)

    def const(self, n, i):
        if i >= len(n.inputs) or n.inputs[i] == '':
            return None
        name = n.inputs[i]
        if name not in self.g.consts:
            self.err(n, 'input %d (%s) must be a constant' % (i, name))
        return np.asarray(self.g.consts[name])

    def shape(self, t):
        return self.g.shapes[t]

    def act(self, n, i=0, forms=('map',)):
        t = n.inputs[i]
        if t in self.g.consts:
            self.err(n, 'input %s is a constant where the drivers need a map' % t)
        if t not in self.val:
            self.err(n, 'input %s is not a value the drivers hold' % t)
        name, form = self.val[t]
        if form not in forms:
            self.err(n, 'input %s is a %s tensor %s; this operator takes %s' %
                     (t, form, 'x'.join(map(str, self.shape(t))), ' or '.join(forms)))
        return name, form

    def chw(self, t):
        s = self.shape(t)
        return s[1], s[2], s[3]

    def only_consumer(self, t, op_types):
        cons = self.consumers.get(t, [])
        if len(cons) == 1 and cons[0].op in op_types and t not in self.outputs:
            return cons[0]
        return None

    def emit(self, kind, out, ins, float_ref, **attrs):
        attrs.setdefault('node', self.current)
        op = Op(kind, out, ins, float_ref=float_ref, attrs=attrs)
        self.ops.append(op)
        return op

    def clip_bounds(self, n):
        if n.op == 'Relu':
            return 0.0, math.inf
        lo = self.const(n, 1)
        hi = self.const(n, 2)
        lo = -math.inf if lo is None else float(lo)
        hi = math.inf if hi is None else float(hi)
        return lo, hi

    # -- the walk ------------------------------------------------------------
    def _fold_batchnorms(self):
        """A BatchNormalization that alone reads a convolution's output is
        folded into the convolution's weights and bias."""
        producer = {n.outputs[0]: n for n in self.g.nodes}
        kept = []
        for n in self.g.nodes:
            conv = producer.get(n.inputs[0]) if n.op == 'BatchNormalization' else None
            if conv is not None and conv.op in ('Conv', 'ConvTranspose') and \
                    len(self.consumers.get(conv.outputs[0], [])) == 1 and \
                    conv.outputs[0] not in self.outputs and \
                    all(i in self.g.consts for i in conv.inputs[1:] + n.inputs[1:5] if i) and \
                    not any(n.outputs[1:]):
                s, b, m, v = (np.asarray(self.g.consts[i], np.float64) for i in n.inputs[1:5])
                scale = s / np.sqrt(v + n.attrs.get('epsilon', 1e-5))
                w = np.asarray(self.g.consts[conv.inputs[1]], np.float64)
                o_axis = 0 if conv.op == 'Conv' else 1
                shape = [1] * w.ndim
                shape[o_axis] = -1
                o = w.shape[o_axis]
                bias = np.asarray(self.g.consts[conv.inputs[2]], np.float64) if len(conv.inputs) > 2 \
                    and conv.inputs[2] else np.zeros(o)
                wname, bname = conv.outputs[0] + '__w', conv.outputs[0] + '__b'
                self.g.consts[wname] = (w * scale.reshape(shape)).astype(np.float32)
                self.g.consts[bname] = ((bias - m) * scale + b).astype(np.float32)
                conv.inputs = [conv.inputs[0], wname, bname]
                old = conv.outputs[0]
                conv.outputs = [n.outputs[0]]
                self.g.shapes[n.outputs[0]] = self.g.shapes[n.outputs[0]]
                self.consumers.pop(old, None)
                continue
            kept.append(n)
        self.g.nodes = kept

    def run(self):
        self._fold_batchnorms()
        for n in self.g.nodes:
            if id(n) in self.skip:
                continue
            fn = getattr(self, 'op_' + n.op, None)
            if fn is None:
                self.err(n, 'operator %s is not in the compiler\'s list' % n.op)
            self.current = (n.name, n.op)
            fn(n)
        self._fold_maxpool_chains()
        self._drop_dead()
        self._check_widths()
        outs = []
        for o in self.g.outputs:
            if o not in self.val:
                raise CompileError('output %s: not a value the drivers hold' % o)
            outs.append((o,) + self.val[o])
        return self.ops, outs

    # -- convolutions --------------------------------------------------------
    def _activation_after(self, t):
        """(node, kind, bounds) of a Relu or Clip that alone reads t."""
        c = self.only_consumer(t, ('Relu', 'Clip'))
        if c is None:
            return None
        if c.op == 'Clip' and any(i not in self.g.consts for i in c.inputs[1:] if i):
            return None
        return c

    def _conv_geometry(self, n, k_shape, attrs):
        if len(k_shape) != 2:
            self.err(n, '%d-D kernel; the drivers take 2-D convolutions' % len(k_shape))
        if k_shape[0] != k_shape[1]:
            self.err(n, 'kernel %d x %d is not square' % tuple(k_shape))
        k = int(k_shape[0])
        if any(d != 1 for d in attrs.get('dilations', [1, 1])):
            self.err(n, 'dilations %s; the drivers take dilation 1' % list(attrs['dilations']))
        s = list(attrs.get('strides', [1, 1]))
        if s[0] != s[1]:
            self.err(n, 'steps %d and %d differ; the drivers take one step' % (s[0], s[1]))
        return k, int(s[0])

    def op_Conv(self, n):
        x, _ = self.act(n)
        c, h, w_in = self.chw(n.inputs[0])
        w = self.const(n, 1).astype(np.float32)
        b = self.const(n, 2)
        b = np.zeros(w.shape[0], np.float32) if b is None else b.astype(np.float32)
        a = n.attrs
        k, s = self._conv_geometry(n, w.shape[2:], a)
        group = a.get('group', 1)
        o = w.shape[0]
        depthwise = group != 1 and group == c and o == c and w.shape[1] == 1
        grouped = group != 1 and not depthwise
        if grouped and (c % group or o % group):
            self.err(n, 'group %d does not divide %d inputs and %d outputs' % (group, c, o))
        if k not in CONV_KERNELS:
            self.err(n, 'kernel %d x %d is past the convolution drivers (kernels 1, 2, 3, 5, 7)' % (k, k))
        if not 1 <= s <= MAX_STEP:
            self.err(n, 'step %d is past the drivers\' steps 1 to %d' % (s, MAX_STEP))
        pads = float_eval.conv_pads(a, (h, w_in), (k, k), (s, s))
        p = pads[0]
        same2 = k == 2 and s == 1 and list(pads) == [0, 0, 1, 1]
        # same2: the 2 x 2 'same' step of the convolution chains (zeros below
        # and right); it runs as a chain, with an identity second step where
        # nothing follows that the chain could take.
        if not same2 and pads[1] != p:
            self.err(n, 'paddings %s start differently on the two axes; the drivers pad one '
                        'amount on every side' % pads)
        _, ho, wo = self.chw(n.outputs[0])
        if not same2 and ((h + 2 * p - k) // s + 1 != ho or (w_in + 2 * p - k) // s + 1 != wo):
            self.err(n, 'paddings %s: the drivers pad %d on every side, which gives another '
                        'output size' % (pads, p))
        if same2 and (depthwise or w_in > 512 or 9 * ((c + 23) // 24) + 9 * ((w.shape[0] + 23) // 24) > BANKS):
            self.err(n, 'a 2 x 2 convolution padded below and right runs as a convolution chain, '
                        'which takes %s' % ('no depthwise step' if depthwise else 'at most 512 pixels '
                                            'and 64 banks'))
        need = {1: 0, 5: 2, 7: 3}.get(k)
        if need is not None and p != need:
            self.err(n, 'kernel %d with padding %d; the drivers take padding %d with this kernel'
                     % (k, p, need))
        if p > MAX_PAD:
            self.err(n, 'padding %d is past the drivers\' %d' % (p, MAX_PAD))
        wr = run_width(k, w_in, p)
        if wr > MAX_RUN_WIDTH:
            self.err(n, 'input width %d with padding %d needs runs of %d pixels, past the '
                        'accelerator\'s %d' % (w_in, p, wr, MAX_RUN_WIDTH))
        banks = conv_banks(k, c // group if grouped else c, w_in, p, depthwise)
        if banks > BANKS:
            self.err(n, '%d input channels at width %d need %d line-memory banks, past the %d '
                        'there are' % (c, w_in, banks, BANKS))
        act = self._activation_after(n.outputs[0])
        lo_f, hi_f = -math.inf, math.inf
        out = n.outputs[0]
        if act is not None:
            lo_f, hi_f = self.clip_bounds(act)
            self.skip.add(id(act))
            out = act.outputs[0]
        relu = act is not None and lo_f == 0.0 and hi_f == math.inf
        kind = 'dw' if depthwise else ('conv' if act is not None else 'pred')
        if grouped:
            # each group's channels taken out, convolved on their own, joined
            if same2:
                self.err(n, 'a grouped 2 x 2 convolution padded below and right')
            ci, co = c // group, o // group
            parts = []
            for j in range(group):
                xs = '%s_in%d' % (out, j)
                self.emit('split', xs, [x], None, first=j * ci, last=(j + 1) * ci - 1)
                part = '%s_g%d' % (out, j)
                self.emit(kind, part, [xs], None, w=w[j * co:(j + 1) * co], b=b[j * co:(j + 1) * co], k=k,
                          stride=s, pad=p, relu=relu, lo_f=lo_f, hi_f=hi_f, pre=n.outputs[0], same2=False,
                          stats_ref=out)
                parts.append(part)
            acc = parts[0]
            for j, other in enumerate(parts[1:]):
                t = '%s_cat%d' % (out, j)
                self.emit('cat', t, [acc, other], None)
                acc = t
            self.ops[-1].float_ref = out
            self.val[out] = (acc, 'map')
            return
        self.emit(kind, out, [x], out, w=w, b=b, k=k, stride=s, pad=p, relu=relu,
                  lo_f=lo_f, hi_f=hi_f, pre=n.outputs[0], same2=same2)
        self.val[out] = (out, 'map')

    def op_ConvTranspose(self, n):
        x, _ = self.act(n)
        c, h, w_in = self.chw(n.inputs[0])
        w = self.const(n, 1).astype(np.float32)
        b = self.const(n, 2)
        a = n.attrs
        if a.get('group', 1) != 1:
            self.err(n, 'group %d; the transposed-convolution driver takes group 1' % a['group'])
        if 'output_shape' in a:
            self.err(n, 'output_shape given; the compiler takes pads and output_padding')
        k, d = self._conv_geometry(n, w.shape[2:], a)
        o = w.shape[1]
        b = np.zeros(o, np.float32) if b is None else b.astype(np.float32)
        if k not in (2, 3):
            self.err(n, 'kernel %d x %d; the transposed-convolution driver takes kernels 2 and 3 '
                        '(1 needs a negative padding)' % (k, k))
        if d not in (2, 3):
            self.err(n, 'step %d; the transposed-convolution driver takes steps 2 and 3' % d)
        pads = list(a.get('pads', [0, 0, 0, 0]))
        opad = list(a.get('output_padding', [0, 0]))
        p = k - d - pads[0]
        ok = p >= 0 and all(k - d - pads[i] == p and pads[i + 2] - opad[i] == p for i in (0, 1))
        if not ok:
            self.err(n, 'paddings %s with output_padding %s: the driver makes a %d-fold larger '
                        'map whose first output sits at (kernel - step - padding); these do not '
                        'match' % (pads, opad, d))
        wr = run_width(k, d * w_in, p)
        if wr > MAX_RUN_WIDTH:
            self.err(n, 'output width %d needs runs of %d pixels, past the accelerator\'s %d'
                     % (d * w_in, wr, MAX_RUN_WIDTH))
        if 3 * ((c + 7) // 8) + 2 > BANKS:
            self.err(n, '%d input channels need more than the %d line-memory banks' % (c, BANKS))
        act = self._activation_after(n.outputs[0])
        lo_f, hi_f, out = -math.inf, math.inf, n.outputs[0]
        if act is not None:
            lo_f, hi_f = self.clip_bounds(act)
            self.skip.add(id(act))
            out = act.outputs[0]
        self.emit('convt', out, [x], out, w=w, b=b, k=k, stride=d, pad=p, relu=lo_f == 0.0,
                  lo_f=lo_f, hi_f=hi_f, pre=n.outputs[0])
        self.val[out] = (out, 'map')

    # -- elementwise ---------------------------------------------------------
    def op_Relu(self, n):
        self._clip(n, 0.0, math.inf)

    def op_Clip(self, n):
        lo, hi = self.clip_bounds(n)
        self._clip(n, lo, hi)

    def _clip(self, n, lo, hi):
        x, form = self.act(n, 0, ('map', 'vec', 'row', 'tok'))
        prev = self.ops[-1] if self.ops else None
        # Add followed by its own rectifier: the add block's clamp does it.
        if prev is not None and prev.kind == 'add' and prev.out == x and lo == 0.0 and hi == math.inf \
                and len(self.consumers.get(n.inputs[0], [])) == 1 and n.inputs[0] not in self.outputs:
            prev.attrs['lo'] = 0
            prev.out = n.outputs[0]
            prev.float_ref = n.outputs[0]
            self.val[n.outputs[0]] = (prev.out, form)
            return
        self.emit('clip', n.outputs[0], [x], n.outputs[0], lo_f=lo, hi_f=hi)
        self.val[n.outputs[0]] = (n.outputs[0], form)

    def _table(self, n, name, fn, src=None):
        x, form = self.act(n, 0, ('map', 'vec', 'row', 'tok')) if src is None else src
        self.emit('lut', n.outputs[0], [x], n.outputs[0], fn=fn, name=name)
        self.val[n.outputs[0]] = (n.outputs[0], form)

    def op_LeakyRelu(self, n):
        al = float(np.float32(n.attrs.get('alpha', 0.01)))
        self._table(n, 'leakyrelu', lambda v: np.where(v >= 0, v, v * al))

    def op_Tanh(self, n):
        self._table(n, 'tanh', np.tanh)

    def op_HardSigmoid(self, n):
        al, be = n.attrs.get('alpha', 0.2), n.attrs.get('beta', 0.5)
        self._table(n, 'hardsigmoid', lambda v: np.clip(al * v + be, 0, 1))

    def op_HardSwish(self, n):
        self._table(n, 'hardswish', lambda v: v * np.clip(v / 6.0 + 0.5, 0, 1))

    def op_Sigmoid(self, n):
        m = self.only_consumer(n.outputs[0], ('Mul',))
        if m is not None and n.inputs[0] in m.inputs and sorted(m.inputs) == sorted([n.inputs[0], n.outputs[0]]):
            # SiLU written as Mul(x, Sigmoid(x)): one table.
            self.skip.add(id(m))
            src = self.act(n, 0, ('map', 'vec', 'row', 'tok'))
            self.emit('lut', m.outputs[0], [src[0]], m.outputs[0], fn=lambda v: v / (1.0 + np.exp(-v)),
                      name='silu')
            self.val[m.outputs[0]] = (m.outputs[0], src[1])
            return
        x, form = self.act(n, 0, ('map', 'vec', 'row', 'tok'))
        t = n.outputs[0] + '_sig'
        self.emit('sig', t, [x], n.outputs[0])
        self.val[n.outputs[0]] = (t, form)

    def op_Mul(self, n):
        consts = [i for i in n.inputs if i in self.g.consts]
        acts = [i for i in n.inputs if i not in self.g.consts]
        if len(consts) == 1 and len(acts) == 1 and np.size(self.g.consts[consts[0]]) == 1:
            # A scale of attention scores goes into the queries' projection.
            x, form = self.act(n, n.inputs.index(acts[0]), ('tok', 'row', 'map', 'vec'))
            c = float(np.asarray(self.g.consts[consts[0]]).ravel()[0])
            by_out = {op.out: op for op in self.ops}
            qk = by_out.get(x)
            proj = by_out.get(qk.ins[0]) if qk is not None and qk.kind == 'matmul_qk' else None
            uses = sum(op.ins.count(qk.ins[0]) for op in self.ops) if proj is not None else 0
            if proj is not None and proj.kind == 'linear' and uses == 1:
                proj.attrs['w'] = proj.attrs['w'] * np.float32(c)
                proj.attrs['b'] = proj.attrs['b'] * np.float32(c)
                proj.attrs['ref_scale'] = abs(c) * proj.attrs.get('ref_scale', 1.0)
                qk.float_ref = n.outputs[0]
                self.val[n.outputs[0]] = (x, form)
                return
            self.err(n, 'Mul by the constant %g: the compiler folds a scale only into the query '
                        'projection of an attention product' % c)
        self.err(n, 'Mul of %s: the compiler maps Mul only as SiLU, Mul(x, Sigmoid(x)), and as the '
                    'scale of attention scores' % ' and '.join(n.inputs))

    def op_LayerNormalization(self, n):
        x, form = self.act(n, 0, ('tok', 'vec'))
        shape = self.shape(n.inputs[0])
        axis = n.attrs.get('axis', -1) % len(shape)
        if axis != len(shape) - 1:
            self.err(n, 'normalisation from axis %d; the layer-normalisation driver normalises the '
                        'last axis (the channels of each pixel)' % axis)
        c = shape[-1]
        pixels = shape[1] if form == 'tok' else 1
        if not 8 <= c <= 127:
            self.err(n, '%d values to normalise; the driver takes 8 to 127' % c)
        if pixels < 8:
            self.err(n, '%d pixels; the driver\'s transposition needs at least 8' % pixels)
        gamma = self.const(n, 1).astype(np.float64).reshape(-1)
        beta = self.const(n, 2)
        beta = np.zeros(c) if beta is None else beta.astype(np.float64).reshape(-1)
        if gamma.size != c or beta.size != c:
            self.err(n, 'scale or bias of another size than the normalised axis')
        self.emit('layernorm', n.outputs[0], [x], n.outputs[0], gamma=np.broadcast_to(gamma, (c,)).copy(),
                  beta=np.broadcast_to(beta, (c,)).copy(), eps=float(n.attrs.get('epsilon', 1e-5)), c=c)
        self.val[n.outputs[0]] = (n.outputs[0], form)

    def _attention_product(self, n):
        a, fa = self.act(n, 0, ('tok',))
        b, fb = self.act(n, 1, ('row', 'tok'))
        sa, sb = self.shape(n.inputs[0]), self.shape(n.inputs[1])
        if fb == 'row':
            # scores: queries (1, N, D) by keys transposed (1, D, N)
            if sa[2] != sb[1] or sa[1] != sb[2]:
                self.err(n, 'product of %s and %s: the score driver takes N queries against N keys'
                         % (sa, sb))
            self.emit('matmul_qk', n.outputs[0], [a, b], n.outputs[0], depth=sa[2], n=sa[1])
        else:
            # attention output: scores (1, N, N) by values (1, N, D)
            if sa[2] != sb[1] or sa[1] != sa[2]:
                self.err(n, 'product of %s and %s: the attention driver takes N x N scores against '
                            'N values' % (sa, sb))
            self.emit('matmul_av', n.outputs[0], [a, b], n.outputs[0], depth=sb[2], n=sa[1])
        if sa[1] < 8 or max(sa[2], sb[-1]) < 8:
            self.err(n, 'fewer than 8 tokens or features; the transpositions around the attention '
                        'softmax need 8')
        self.val[n.outputs[0]] = (n.outputs[0], 'tok')

    def op_Add(self, n):
        if any(i in self.g.consts for i in n.inputs):
            self.err(n, 'Add of a constant; the add driver adds two maps')
        x0, f0 = self.act(n, 0, ('map', 'vec', 'row', 'tok'))
        x1, f1 = self.act(n, 1, ('map', 'vec', 'row', 'tok'))
        if self.shape(n.inputs[0]) != self.shape(n.inputs[1]) or f0 != f1:
            self.err(n, 'shapes %s and %s: the add driver adds maps of one shape (no broadcasting)'
                     % (self.shape(n.inputs[0]), self.shape(n.inputs[1])))
        t = n.outputs[0] + '_add'
        self.emit('add', t, [x0, x1], n.outputs[0], lo=-128)
        self.val[n.outputs[0]] = (t, f0)

    def op_Concat(self, n):
        axis = n.attrs['axis']
        rank = len(self.shape(n.outputs[0]))
        axis = axis % rank
        forms = [self.act(n, i, ('map', 'row', 'vec', 'tok')) for i in range(len(n.inputs))]
        kinds = {f for _, f in forms}
        if len(n.inputs) == 1:
            self.val[n.outputs[0]] = forms[0]
            return
        if kinds <= {'map', 'vec'} and axis == 1:
            kind, out_form = 'cat', forms[0][1]
        elif kinds == {'row'} and axis == 2:
            kind, out_form = 'catw', 'row'
        elif kinds == {'tok'} and axis == 1:
            kind, out_form = 'catw', 'tok'
        elif kinds == {'row'} and axis == 1 or kinds == {'tok'} and axis == 2:
            kind, out_form = 'cat', forms[0][1]
        else:
            self.err(n, 'join on axis %d of %s tensors; the join driver joins channels or the '
                        'pixels of rows' % (axis, '/'.join(sorted(kinds))))
        acc = forms[0][0]
        for j, (other, _) in enumerate(forms[1:]):
            t = '%s_%s%d' % (n.outputs[0], kind, j)
            self.emit(kind, t, [acc, other], None)
            acc = t
        self.ops[-1].float_ref = n.outputs[0] if kind == 'cat' else None
        self.val[n.outputs[0]] = (acc, out_form)

    # -- pooling and resampling ---------------------------------------------
    def _pool_common(self, n, kernels, what):
        a = n.attrs
        k_shape = list(a['kernel_shape'])
        if len(k_shape) != 2 or k_shape[0] != k_shape[1]:
            self.err(n, 'window %s is not square' % k_shape)
        k = k_shape[0]
        s = list(a.get('strides', [1, 1]))
        if s[0] != s[1]:
            self.err(n, 'steps %s differ' % s)
        if a.get('ceil_mode', 0):
            self.err(n, 'ceil_mode 1; the drivers round the output size down')
        if any(d != 1 for d in a.get('dilations', [1, 1])):
            self.err(n, 'dilated windows')
        if k not in kernels:
            self.err(n, 'window %d x %d is past the %s driver (windows %s)'
                     % (k, k, what, ', '.join(map(str, kernels))))
        c, h, w = self.chw(n.inputs[0])
        pads = float_eval.conv_pads(a, (h, w), (k, k), s)
        p = pads[0]
        _, ho, wo = self.chw(n.outputs[0])
        if pads[1] != p or (h + 2 * p - k) // s[0] + 1 != ho or (w + 2 * p - k) // s[0] + 1 != wo:
            self.err(n, 'paddings %s; the driver pads one amount on every side' % pads)
        if p > MAX_PAD:
            self.err(n, 'padding %d is past the drivers\' %d' % (p, MAX_PAD))
        if not 1 <= s[0] <= MAX_STEP:
            self.err(n, 'step %d is past the drivers\' 1 to %d' % (s[0], MAX_STEP))
        return k, s[0], p, (c, h, w)

    def op_MaxPool(self, n):
        if len(n.outputs) > 1 and n.outputs[1]:
            self.err(n, 'the indices output is not computed by the drivers')
        x, _ = self.act(n)
        k, s, p, (c, h, w) = self._pool_common(n, POOL_KERNELS, 'max-pooling')
        if w + 2 * p + 12 > 512:
            self.err(n, 'width %d with padding %d is past the max-pooling driver\'s line' % (w, p))
        t = n.outputs[0] + '_max'
        self.emit('max', t, [x], n.outputs[0], k=k, pad=p, step=s, onnx_in=n.inputs[0])
        self.val[n.outputs[0]] = (t, 'map')

    def op_AveragePool(self, n):
        x, _ = self.act(n)
        k, s, p, (c, h, w) = self._pool_common(n, AVG_KERNELS, 'average-pooling')
        if p and not n.attrs.get('count_include_pad', 0):
            self.err(n, 'padding %d without count_include_pad; the driver divides by the whole '
                        'window' % p)
        if k >= 5 and p > (k - 1) // 2:
            self.err(n, 'padding %d is past the driver\'s %d for window %d' % (p, (k - 1) // 2, k))
        if w + 2 * p + 2 > MAX_RUN_WIDTH:
            self.err(n, 'width %d is past the accelerator\'s runs' % w)
        self.emit('avg', n.outputs[0], [x], n.outputs[0], k=k, stride=s, pad=p)
        self.val[n.outputs[0]] = (n.outputs[0], 'map')

    def op_GlobalAveragePool(self, n):
        x, _ = self.act(n)
        c, h, w = self.chw(n.inputs[0])
        if h != w:
            self.err(n, 'map %d x %d is not square; the average-pooling driver takes square '
                        'windows' % (w, h))
        factors, rest = [], h
        for f in (7, 5, 3, 2):
            while rest % f == 0:
                factors.append(f)
                rest //= f
        if rest != 1:
            self.err(n, 'map %d x %d: the average-pooling driver takes windows 2, 3, 5 and 7 (as '
                        'one or a chain of windows), not a factor of %d' % (w, h, rest))
        if w + 2 > MAX_RUN_WIDTH:
            self.err(n, 'width %d is past the accelerator\'s runs' % w)
        src = x
        for j, f in enumerate(factors):
            last = j == len(factors) - 1
            t = n.outputs[0] if last else '%s_avg%d' % (n.outputs[0], j)
            self.emit('avg', t, [src], n.outputs[0] if last else None, k=f, stride=f, pad=0)
            src = t
        if not factors:
            self.val[n.outputs[0]] = (x, 'map')
        else:
            self.val[n.outputs[0]] = (src, 'map')

    def op_Resize(self, n):
        x, _ = self.act(n)
        ins = [self.g.consts.get(i) if i else None for i in n.inputs]
        c, h, w = self.chw(n.inputs[0])
        try:
            scales, mode, coord, nearest = float_eval.resize_scales(ins, n.attrs, self.shape(n.inputs[0]),
                                                                    self.g.opset)
        except float_eval.Unsupported as e:
            self.err(n, str(e))
        if any(i and i not in self.g.consts for i in n.inputs[1:]):
            self.err(n, 'scales computed at run time; the compiler needs constant scales')
        if mode != 'nearest':
            self.err(n, 'mode %s; the upsampling driver repeats pixels (nearest)' % mode)
        f = scales[2]
        if scales[:2] != [1.0, 1.0] or scales[3] != f or not float(f).is_integer() or not 2 <= f <= 15:
            self.err(n, 'scales %s; the upsampling driver takes one whole factor 2 to 15 on height '
                        'and width' % scales)
        f = int(f)
        try:
            idx = float_eval.nearest_index(f * w, w, float(f), coord, nearest)
        except float_eval.Unsupported as e:
            self.err(n, str(e))
        if idx != [i // f for i in range(f * w)]:
            self.err(n, 'coordinate mode %s with %s picks other pixels than repeating each %d '
                        'times' % (coord, nearest, f))
        t = n.outputs[0] + '_up'
        self.emit('up', t, [x], n.outputs[0], factor=f)
        self.val[n.outputs[0]] = (t, 'map')

    op_Upsample = op_Resize

    def op_BatchNormalization(self, n):
        x, form = self.act(n, 0, ('map', 'vec'))
        if len(n.outputs) > 1 and any(n.outputs[1:]):
            self.err(n, 'training outputs (running mean and variance)')
        s, b, m, v = (self.const(n, i).astype(np.float64) for i in range(1, 5))
        eps = n.attrs.get('epsilon', 1e-5)
        scale = s / np.sqrt(v + eps)
        shift = b - m * scale
        # The batch-normalisation blocks clamp at the int8 range only: a
        # rectifier after it stays a clip of its own.
        out = n.outputs[0]
        self.emit('bn', out, [x], out, scale=scale.astype(np.float32), shift=shift.astype(np.float32),
                  pre=n.outputs[0])
        self.val[out] = (out, form)

    # -- dense ---------------------------------------------------------------
    def _linear(self, n, x, form, wt, bias):
        cin = wt.shape[1]
        cout = wt.shape[0]
        act = self._activation_after(n.outputs[0])
        out = n.outputs[0]
        lo_f, hi_f = -math.inf, math.inf
        if act is not None:
            lo_f, hi_f = self.clip_bounds(act)
            self.skip.add(id(act))
            out = act.outputs[0]
        t = out if act is None else n.outputs[0]
        self.emit('linear', t, [x], n.outputs[0], w=wt.astype(np.float32), b=bias.astype(np.float32),
                  cin=cin, cout=cout, pre=n.outputs[0])
        self.val[n.outputs[0]] = (t, form)
        if act is not None:
            self.emit('clip', out, [t], out, lo_f=lo_f, hi_f=hi_f)
            self.val[out] = (out, form)

    def op_Gemm(self, n):
        x, form = self.act(n, 0, ('vec',))
        a = n.attrs
        if a.get('transA', 0):
            self.err(n, 'transA 1; the linear driver takes the activations as rows')
        B = self.const(n, 1).astype(np.float64)
        if a.get('transB', 0):
            B = B.T
        wt = a.get('alpha', 1.0) * B.T
        C = self.const(n, 2)
        bias = np.zeros(wt.shape[0]) if C is None else np.broadcast_to(
            a.get('beta', 1.0) * np.asarray(C, np.float64).reshape(-1) if np.size(C) in (1, wt.shape[0])
            else self.err(n, 'bias of shape %s' % (np.shape(C),)), (wt.shape[0],))
        self._linear(n, x, form, wt, np.asarray(bias))

    def op_MatMul(self, n):
        if n.inputs[1] not in self.g.consts:
            return self._attention_product(n)
        x, form = self.act(n, 0, ('vec', 'tok'))
        B = self.const(n, 1).astype(np.float64)
        if B.ndim != 2:
            self.err(n, 'weights of %d axes; the linear driver takes a matrix' % B.ndim)
        self._linear(n, x, form, B.T, np.zeros(B.shape[1]))

    def op_Softmax(self, n):
        x, form = self.act(n, 0, ('vec', 'tok'))
        if form == 'tok':
            return self._token_softmax(n, x)
        shape = self.shape(n.inputs[0])
        axis = n.attrs.get('axis', -1 if self.g.opset >= 13 else 1) % len(shape)
        if axis != len(shape) - 1:
            self.err(n, 'softmax on axis %d; the softmax driver works on the last axis' % axis)
        nval = shape[-1]
        if nval > SOFTMAX_MAX:
            self.err(n, '%d values per row, past the softmax driver\'s %d' % (nval, SOFTMAX_MAX))
        t = n.outputs[0] + '_row'
        self.emit('flat2', t, [x], None, n=nval)
        self.emit('softmax', n.outputs[0], [t], n.outputs[0], n=nval)
        self.val[n.outputs[0]] = (n.outputs[0], 'srow')

    def _token_softmax(self, n, x):
        """Softmax over the channels of every pixel of a row map (attention
        scores: pixel = query, channel = key): transposed so that each query is
        a channel, each channel taken out as a one-channel row, the softmax
        driver on each row, the rows joined and transposed back."""
        shape = self.shape(n.inputs[0])
        axis = n.attrs.get('axis', -1) % len(shape)
        if axis != 2:
            self.err(n, 'softmax on axis %d of tokens; the compiler takes the last axis' % axis)
        queries, keys = shape[1], shape[2]
        if keys > SOFTMAX_MAX:
            self.err(n, '%d values per row, past the softmax driver\'s %d' % (keys, SOFTMAX_MAX))
        if queries < 8 or keys < 8:
            self.err(n, '%d x %d scores; the transposition needs at least 8 of each' % (queries, keys))
        o = n.outputs[0]
        t = o + '_t'
        self.emit('transpose', t, [x], None)
        rows = []
        for i in range(queries):
            r = '%s_q%d' % (o, i)
            self.emit('split', r, [t], None, first=i, last=i)
            sm = r + '_sm'
            self.emit('softmax', sm, [r], None, n=keys)
            rows.append(sm)
        acc = rows[0]
        for j, other in enumerate(rows[1:]):
            c = '%s_cat%d' % (o, j)
            self.emit('cat', c, [acc, other], None)
            acc = c
        self.emit('transpose', o, [acc], o)
        self.val[o] = (o, 'tok')

    # -- relabelling ---------------------------------------------------------
    def _relabel(self, n, src_t, dst_t):
        x, form = self.val[src_t] if src_t in self.val else self.act(n)
        s_in, s_out = self.shape(src_t), self.shape(dst_t)
        squeeze = lambda s: tuple(d for d in s if d != 1)
        if form in ('map', 'vec'):
            c, h, w = (s_in[1], s_in[2], s_in[3]) if form == 'map' else (s_in[1], 1, 1)
            if h == 1 and w == 1 and squeeze(s_out) == squeeze(s_in) and len(s_out) in (2, 4) \
                    and s_out[0] == 1 and s_out[1] == c:
                self.val[dst_t] = (x, 'map' if len(s_out) == 4 else 'vec')
                return True
            if form == 'map' and len(s_out) == 3 and s_out == (1, c, h * w) and n.op in ('Reshape',):
                t = dst_t + '_flat'
                self.emit('flat', t, [x], src_t)
                self.val[dst_t] = (t, 'row')
                return True
        if form == 'row' and len(s_out) == 3 and n.op == 'Transpose' and list(n.attrs.get('perm')) == [0, 2, 1]:
            self.val[dst_t] = (x, 'tok')
            return True
        if form == 'tok' and len(s_out) == 3 and n.op == 'Transpose' and list(n.attrs.get('perm')) == [0, 2, 1]:
            self.val[dst_t] = (x, 'row')
            return True
        if s_in == s_out:
            self.val[dst_t] = (x, form)
            return True
        return False

    def op_Reshape(self, n):
        self.act(n, 0, ('map', 'vec', 'row', 'tok', 'srow'))
        if not self._relabel(n, n.inputs[0], n.outputs[0]):
            self.err(n, 'reshape of %s to %s moves data; the compiler takes reshapes that only '
                        'relabel' % ('x'.join(map(str, self.shape(n.inputs[0]))),
                                     'x'.join(map(str, self.shape(n.outputs[0])))))

    op_Flatten = op_Reshape

    def op_Transpose(self, n):
        self.act(n, 0, ('map', 'vec', 'row', 'tok', 'srow'))
        if not self._relabel(n, n.inputs[0], n.outputs[0]):
            self.err(n, 'transpose %s of %s moves data; the compiler takes transposes that only '
                        'relabel' % (list(n.attrs.get('perm', [])), 'x'.join(map(str, self.shape(n.inputs[0])))))

    def op_Squeeze(self, n):
        self.op_Reshape(n)

    op_Unsqueeze = op_Squeeze

    def op_Identity(self, n):
        self.val[n.outputs[0]] = self.val[n.inputs[0]] if n.inputs[0] in self.val else self.act(n)

    # -- clean-up ------------------------------------------------------------
    def _fold_maxpool_chains(self):
        """Stride-1 'same' max poolings in a chain are one larger pooling of the
        chain's input: pooling k1 then k2 is pooling k1 + k2 - 1.  Each member
        is taken from the chain's start where the driver has that window."""
        by_out = {op.out: op for op in self.ops}
        for op in self.ops:
            if op.kind != 'max' or op.attrs['step'] != 1 or op.attrs['pad'] != op.attrs['k'] // 2:
                continue
            base, k = op.ins[0], op.attrs['k']
            chain = []
            src = by_out.get(base)
            while src is not None and src.kind == 'max' and src.attrs['step'] == 1 and \
                    src.attrs['pad'] == src.attrs['k'] // 2:
                k += src.attrs['k'] - 1
                base = src.ins[0]
                chain.append((base, k))
                src = by_out.get(base)
            for b, kk in reversed(chain):
                if kk in POOL_KERNELS:
                    op.ins = [b]
                    op.attrs['k'], op.attrs['pad'] = kk, kk // 2
                    break

    def _check_widths(self):
        """The row each run of the row-by-row drivers takes must fit a run
        (at most 511 pixels); the pixel-wise and host operators have no such
        limit."""
        import fusion
        shapes = fusion.shapes_of(self.ops, self.g.input_name, self.g.input_shape[1:])
        for op in self.ops:
            c, h, w = shapes[op.ins[0]]
            width = {'add': w, 'lut': w, 'sig': w, 'bn': w, 'up': op.attrs.get('factor', 2) * w,
                     'matmul_qk': op.attrs.get('depth', 0), 'matmul_av': w, 'softmax': w}.get(op.kind)
            if op.kind == 'cat' and c % 8 == 0 and shapes[op.ins[1]][0] >= 8:
                width = w     # the accelerator's join; the others are joined on the host
            if width is not None and width > MAX_RUN_WIDTH:
                name, onnx_op = op.attrs.get('node') or ('', '?')
                raise CompileError('%s of rows %d pixels wide, past the accelerator\'s runs of %d'
                                   % (op.kind, width, MAX_RUN_WIDTH), name, onnx_op)

    def _drop_dead(self):
        needed = {self.val[o][0] for o in self.g.outputs if o in self.val}
        kept = []
        for op in reversed(self.ops):
            if op.out in needed:
                kept.append(op)
                needed.update(op.ins)
        self.ops = kept[::-1]


def lower(graph):
    return Lowering(graph).run()
