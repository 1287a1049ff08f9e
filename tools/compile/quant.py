"""Scales, quantised parameters and the integer model of the compiler's
operator list.

The recipe is the quantiser's (tools/quantise/quantise.py), run by its own
functions on this operator list (CompiledNetwork): its calibration, its map
gains and equalisation, per-group requantisation, adaptive rounding and bias
correction.  This module gives them what differs here: the exponents,
quantisation and integer model of the operator kinds the quantiser does not
know, the float layers bias correction compares with, and which of the
recipe's methods apply to a graph (check_gains, roundable).

The integer model is one function per operator kind (INT_OPS); the bit-exact
models of tools/quantise/int_ops, where present, replace the ones here that
they cover (see `use_int_ops`).
"""

import math

import numpy as np

import float_net
import int_sim
import quantise
from quantise import exponent_for, unit, product_scale, set_bias, per_channel

CONV_KINDS = ('conv', 'dw', 'pred')
WEIGHTED = CONV_KINDS + ('convt', 'linear', 'bn')
OLD_KINDS = ('conv', 'dw', 'pred', 'add', 'cat', 'catw', 'sig', 'flat', 'up')


# ---------------------------------------------------------------------------
# Exponents.

def assign_exponents(ops, stats, input_name, p_input):
    p = {input_name: p_input}
    for op in ops:
        k = op.kind
        if k in WEIGHTED or k in ('lut', 'layernorm'):
            ref = op.attrs.get('stats_ref', op.float_ref)
            p[op.out] = exponent_for(stats[ref] * op.attrs.get('ref_scale', 1.0))
        elif k == 'matmul_qk':
            p[op.out] = max(exponent_for(stats[op.float_ref]), p[op.ins[0]] + p[op.ins[1]] - 8)
        elif k == 'matmul_av':
            p[op.out] = max(exponent_for(stats[op.float_ref]), p[op.ins[0]] + p[op.ins[1]] - 8)
        elif k == 'add':
            p[op.out] = max(p[op.ins[0]], p[op.ins[1]], exponent_for(stats[op.float_ref]))
        elif k in ('cat', 'catw'):
            p[op.out] = max(p[op.ins[0]], p[op.ins[1]])
        elif k in ('sig', 'softmax'):
            p[op.out] = 0
        else:   # clip, max, up, flat, flat2, avg keep their input's scale
            p[op.out] = p[op.ins[0]]
    return p


# ---------------------------------------------------------------------------
# The average-pooling driver's gain.

def avg_gain(k):
    """What the driver's window multiplier floor(256 / k^2) / 256 makes of an
    average: 1 for windows 1, 2 and 4 pixels wide, a little below for 3, 5, 7."""
    return 1.0 if k == 1 else (256 // (k * k)) * k * k / 256.0


def compensate_avg_gain(ops):
    """A weighted layer that alone reads an average pooling (or a chain of
    them) takes the pooling's gain into its float weights, so that it sees the
    average the float network has."""
    by_out = {op.out: op for op in ops}
    readers = {}
    for op in ops:
        for i in op.ins:
            readers.setdefault(i, []).append(op)
    for op in ops:
        if op.kind not in WEIGHTED:
            continue
        src, gain = by_out.get(op.ins[0]), 1.0
        while src is not None and src.kind == 'avg' and all(r.kind in WEIGHTED or r.kind == 'avg'
                                                            for r in readers.get(src.out, [])):
            gain *= avg_gain(src.attrs['k'])
            src = by_out.get(src.ins[0])
        if gain != 1.0:
            key = 'scale' if op.kind == 'bn' else 'w'
            op.attrs[key] = (op.attrs[key] / np.float32(gain)).astype(np.float32)
            op.attrs['avg_gain'] = gain


# ---------------------------------------------------------------------------
# Quantisation.

def _clamps(lo_f, hi_f, u):
    lo = -128 if not math.isfinite(lo_f) else int(max(-128, min(127, math.ceil(lo_f / u - 1e-9))))
    hi = 127 if not math.isfinite(hi_f) else int(max(-128, min(127, math.floor(hi_f / u + 1e-9))))
    return lo, hi


class _Conv:
    """A stand-in record for quantise.quantise_conv."""

    def __init__(self, kind, w, b, stride=1, pad=0):
        self.kind = kind
        self.attrs = dict(w=w, b=b, stride=stride, pad=pad)


def _quantise_weighted(op, p_in, p_out, first, recipe):
    a = op.attrs
    if op.kind in CONV_KINDS:
        layer = quantise.quantise_conv(op, p_in, p_out, first, op.kind in recipe.group,
                                       op.kind in recipe.group_bias)
    elif op.kind == 'linear':
        w = a['w'].reshape(a['w'].shape + (1, 1))
        layer = quantise.quantise_conv(_Conv('pred', w, a['b']), p_in, p_out, False)
    elif op.kind == 'bn':
        w = a['scale'].reshape(-1, 1, 1, 1)
        layer = quantise.quantise_conv(_Conv('pred', w, a['shift']), p_in, p_out, False)
    elif op.kind == 'convt':
        w = a['w'].astype(np.float64)
        in_unit = unit(p_in)
        sw = max(np.abs(w).max() / 127.0, 1e-12)
        c, bscale = product_scale(sw * in_unit / unit(p_out))
        layer = dict(w=np.clip(np.rint(w / sw), -127, 127).astype(np.int64), acc_shift=c,
                     acc_scale=bscale, stride=a['stride'], pad=a['pad'], float_w=w,
                     float_b=a['b'].astype(np.float64), in_unit=in_unit, out_unit=unit(p_out),
                     group_bias=False)
        set_bias(layer, a['b'].astype(np.float64))
    layer['lo'], layer['hi'] = _clamps(a.get('lo_f', -math.inf), a.get('hi_f', math.inf), unit(p_out))
    return layer


def lut_table(fn, p_in, p_out):
    """256 entries: entry i serves the input whose byte is i."""
    v = np.array([i if i < 128 else i - 256 for i in range(256)], dtype=np.float64)
    y = fn(v * unit(p_in)) / unit(p_out)
    return np.clip(np.floor(y + 0.5), -128, 127).astype(np.int64)


def _refuse(op, reason):
    from onnx_graph import CompileError
    name, onnx_op = op.attrs.get('node') or ('', '?')
    raise CompileError(reason, name, onnx_op)


def quantise_all(ops, p, recipe, input_name, picture_input):
    q = {}
    for op in ops:
        k = op.kind
        if k in WEIGHTED:
            first = picture_input and k in CONV_KINDS and op.ins[0] == input_name
            for key in ('w', 'b', 'scale', 'shift'):
                if key in op.attrs and not np.isfinite(op.attrs[key]).all():
                    _refuse(op, 'weights or biases that are not finite')
            try:
                q[op.out] = _quantise_weighted(op, p[op.ins[0]], p[op.out], first, recipe)
            except (AssertionError, ValueError, OverflowError):
                w = np.abs(op.attrs.get('w', op.attrs.get('scale'))).max()
                _refuse(op, 'weights up to %g from maps of unit %g to unit %g: past the range of the '
                            'requantisation\'s multiplier and shifts' % (w, unit(p[op.ins[0]]), unit(p[op.out])))
        elif k == 'add':
            q[op.out] = (p[op.out] - p[op.ins[0]], p[op.out] - p[op.ins[1]], 7)
        elif k in ('cat', 'catw'):
            q[op.out] = quantise.join_params(p[op.ins[0]], p[op.ins[1]], p[op.out])
        elif k == 'clip':
            u = unit(p[op.out])
            lo_f, hi_f = op.attrs['lo_f'], op.attrs['hi_f']
            lo = max(lo_f, -128 * u) if math.isfinite(lo_f) else -128 * u
            hi = min(hi_f, 127 * u) if math.isfinite(hi_f) else 127 * u
            q[op.out] = (lo, hi)
        elif k == 'lut':
            q[op.out] = lut_table(op.attrs['fn'], p[op.ins[0]], p[op.out])
        elif k in ('matmul_qk', 'matmul_av'):
            q[op.out] = 8 + p[op.out] - p[op.ins[0]] - p[op.ins[1]]
        elif k == 'layernorm':
            q[op.out] = quantise_layernorm(op, p[op.out])
    return q




def _log_2(x):
    """The integer maths' log_2: 6 up to 127, then one more per doubling, at most 14."""
    v = 6
    for bound in (127, 255, 511, 1023, 2047, 4095, 8191, 16383):
        if x > bound:
            v += 1
    return v


def _shift(v, s):
    return v >> s if s >= 0 else v << -s


def quantise_layernorm(op, po):
    """gamma and beta as int8 with their own exponents and the table's shift
    bytes g0, b0, o0.  The driver's result is sat(sat((n * g' + 32) >> 6) + b')
    for the normalised value n = z * 2^(6 - o0 + d), g' = (gamma_q * 128) >>
    (d + g0) and b' = (beta_q * 128) >> (b0 + o0), d bringing the largest g'
    to seven bits: z * gamma_q * 2^(7 - o0 - g0) + beta_q * 2^(7 - b0 - o0) in
    output units.  o0 + g0 is thus fixed by the exponents; o0 is chosen so that
    n holds every z (at most sqrt(C - 1)) with the finest step."""
    gamma, beta = op.attrs['gamma'], op.attrs['beta']
    g_exp = exponent_for(float(np.abs(gamma).max()))
    gq = np.clip(np.rint(gamma / unit(g_exp)), -127, 127).astype(np.int64)
    k_sum = 7 - g_exp + po
    # |z| is at most sqrt(C - 1): the finest step of n that still holds it
    ne_max = int(math.floor(math.log2(127.0 / math.sqrt(max(op.attrs['c'] - 1, 1)))))
    best = None
    for o0 in range(0, max(k_sum, 0) + 1):
        g0 = k_sum - o0
        largest = int(np.abs(np.array([_shift(int(v) * 128, g0) for v in gq])).max())
        d = _log_2(largest) - 6
        ne = 6 - o0 + d
        if ne <= ne_max and (best is None or ne > best[2]):
            best = (o0, g0, ne, d)
    if best is None:
        o0, g0, d = 0, max(k_sum, 0), 0
    else:
        o0, g0, _, d = best
    b_exp = exponent_for(float(np.abs(beta).max()))
    b0 = 7 - o0 - b_exp + po
    if b0 < 0:
        b0, b_exp = 0, 7 - o0 + po
    b0 = min(b0, 127)
    bq = np.clip(np.rint(beta / unit(b_exp)), -128, 127).astype(np.int64)
    return dict(gamma=gq, beta=bq, g0=g0, b0=b0, o0=o0, d=d, eps=op.attrs['eps'],
                table=np.concatenate([gq, bq, [g0, b0, o0]]))


# ---------------------------------------------------------------------------
# Integer model, one function per operator kind: f(op, xs, q, p, pre) -> ints.

def _int_conv(op, xs, q, p, pre):
    if op.attrs.get('same2'):
        layer = q[op.out]
        x = np.pad(xs[0].astype(np.int64), ((0, 0), (0, 1), (0, 1)))
        return _requant(int_sim.conv_sum(x, layer['w'], 1, 0), layer, pre)
    env = {op.ins[0]: xs[0]}
    return quantise.run_op(op, env, q, p, pre=pre)


def _requant(s, layer, pre):
    o = layer['w'].shape[0] if layer['w'].ndim == 4 else layer['w'].shape[1]
    qv = int_sim.requantise(s, layer['b'], *(per_channel(layer[k], o) for k in quantise.REQUANT_BYTES))
    if pre:
        return qv
    return np.clip(qv, layer['lo'], layer['hi'])


def convt_sum(x, w, d, p):
    """Sums of the transposed convolution as the drivers run it: input pixel
    v lands at d*v + d - 1 of a d-fold larger map, which is convolved with the
    half-turned kernel at padding p.  x: (I, H, W); w: (I, O, k, k)."""
    i_ch, h, wd = x.shape
    k = w.shape[2]
    u = np.zeros((i_ch, d * h, d * wd))
    u[:, d - 1::d, d - 1::d] = x
    rot = w[:, :, ::-1, ::-1].transpose(1, 0, 2, 3)      # (O, I, k, k)
    up = np.pad(u, ((0, 0), (p, p + k), (p, p + k)))
    ho, wo = d * h, d * wd
    out = np.zeros((rot.shape[0], ho, wo))
    for r in range(k):
        for c in range(k):
            out += np.tensordot(rot[:, :, r, c], up[:, r:r + ho, c:c + wo], axes=([1], [0]))
    return out


def _int_convt(op, xs, q, p, pre):
    layer = q[op.out]
    s = np.rint(convt_sum(xs[0].astype(np.float64), layer['w'].astype(np.float64), layer['stride'],
                          layer['pad'])).astype(np.int64)
    return _requant(s, layer, pre)


def _int_linear(op, xs, q, p, pre):
    layer = q[op.out]
    s = int_sim.conv_sum(xs[0], layer['w'], 1, 0)
    return _requant(s, layer, pre)


def _int_bn(op, xs, q, p, pre):
    layer = q[op.out]
    s = int_sim.conv_sum(xs[0], layer['w'], 1, 0, depthwise=True)
    return _requant(s, layer, pre)


def _int_old(op, xs, q, p, pre):
    env = dict(zip(op.ins, xs))
    return quantise.run_op(op, env, q, p, pre=pre)


def _int_add(op, xs, q, p, pre):
    """The add block, with the block's own lower clamp (0 where a rectifier
    follows the add)."""
    s0, s1, s2 = q[op.out]
    return np.maximum(int_sim.add(xs[0], xs[1], s0, s1, s2), op.attrs.get('lo', -128))


def _int_clip(op, xs, q, p, pre):
    lo, hi = q[op.out]
    return int_sim.clip(xs[0], lo, hi, p[op.out])


def maxpool(x, k, pad, step):
    c, h, w = x.shape
    xp = np.pad(x, ((0, 0), (pad, pad), (pad, pad)), constant_values=-128)
    ho, wo = (h + 2 * pad - k) // step + 1, (w + 2 * pad - k) // step + 1
    out = np.full((c, ho, wo), -128, dtype=np.int64)
    for i in range(k):
        for j in range(k):
            out = np.maximum(out, xp[:, i:i + step * ho:step, j:j + step * wo:step])
    return out


def _int_max(op, xs, q, p, pre):
    return maxpool(xs[0].astype(np.int64), op.attrs['k'], op.attrs['pad'], op.attrs['step'])


def _int_up(op, xs, q, p, pre):
    f = op.attrs.get('factor', 2)
    return xs[0].repeat(f, axis=1).repeat(f, axis=2)


def _int_lut(op, xs, q, p, pre):
    return q[op.out][xs[0].astype(np.int64) & 0xFF]


# Pieces of the 5 x 5 and 7 x 7 average windows: (rows, columns) each run sums.
_AVG_PIECES = {
    5: [((0, 3), (0, 3)), ((0, 3), (3, 5)), ((3, 5), (0, 3)), ((3, 5), (3, 5))],
    7: [((0, 3), (0, 3)), ((0, 3), (3, 6)), ((0, 3), (6, 7)), ((3, 6), (0, 3)), ((3, 6), (3, 6)),
        ((3, 6), (6, 7)), ((6, 7), (0, 3)), ((6, 7), (3, 6)), ((6, 7), (6, 7))],
}


def avgpool(x, k, step, pad):
    """The average-pooling driver: each run sums its taps, multiplies by
    n = 256 / k^2 and rounds; larger windows add their runs' rounded parts,
    saturating at every run."""
    x = x.astype(np.int64)
    c, h, w = x.shape
    xp = np.pad(x, ((0, 0), (pad, pad), (pad, pad)))
    ho, wo = (h + 2 * pad - k) // step + 1, (w + 2 * pad - k) // step + 1
    n = 256 // (k * k) if k > 1 else 256

    def window_sum(r0, r1, c0, c1):
        s = np.zeros((c, ho, wo), dtype=np.int64)
        for i in range(r0, r1):
            for j in range(c0, c1):
                s += xp[:, i:i + step * ho:step, j:j + step * wo:step]
        return s

    if k <= 3:
        return int_sim.sat8((n * window_sum(0, k, 0, k) + 128) >> 8)
    acc = None
    for (r0, r1), (c0, c1) in _AVG_PIECES[k]:
        part = int_sim.sat8((n * window_sum(r0, r1, c0, c1) + 128) >> 8)
        acc = part if acc is None else int_sim.sat8(part + acc)
    return acc


def _int_avg(op, xs, q, p, pre):
    return avgpool(xs[0], op.attrs['k'], op.attrs['stride'], op.attrs['pad'])


def _int_flat2(op, xs, q, p, pre):
    c, h, w = xs[0].shape
    return xs[0].reshape(1, 1, c * h * w)


def softmax_table(p_in):
    s = float(np.float32(2.0 ** p_in))
    out = np.empty(256, dtype=np.int64)
    for i in range(256):
        v = i if i < 128 else i - 256
        y = np.float32(math.exp(s * (v - 127.0) / 128.0) * 127.0)
        out[i] = int(math.floor(float(y)))
    return out


def softmax_rows(x, p_in):
    """The softmax driver on a one-channel map (1, H, N): per row, shift so
    that the maximum sits at 127, look the exponentials up, divide by their
    sum through a reciprocal multiplier."""
    table = softmax_table(p_in)
    out = np.empty_like(x, dtype=np.int64)
    for y in range(x.shape[1]):
        row = x[0, y].astype(np.int64)
        m = int(row.max())
        halving = 1 if m < 0 else 0
        bias = (127 - m) >> halving
        shifted = int_sim.sat8(row + (bias << halving))
        e = table[shifted & 0xFF]
        total = int(e.sum())
        t = 127 * total
        acc_shift, f = 0, 0
        for k in range(14, 0, -1):
            fk = math.trunc(math.ldexp(256.0, k) / t) if t > 0 else 256
            if fk < 256:
                acc_shift, f = k - 6, int(fk)
                break
        yv = (127 * e + 32) >> 6
        t1 = int_sim.scale_by_exponent(yv * f, acc_shift)
        out[0, y] = int_sim.sat8((t1 + 128) >> 8)
    return out


def _int_softmax(op, xs, q, p, pre):
    return softmax_rows(xs[0], p[op.ins[0]])


def _int_layernorm(op, xs, q, p, pre):
    """Close to the driver (its statistics and shared scale exponents aside)."""
    L = q[op.out]
    x = xs[0].astype(np.float64)
    mean = x.mean(axis=0, keepdims=True)
    dev = np.sqrt(((x - mean) ** 2).mean(axis=0, keepdims=True))
    z = np.where(dev > 0, (x - mean) / np.maximum(dev, 1e-12), 0.0)
    normal = int_sim.sat8(np.floor(z * 2.0 ** (6 - L['o0'] + L['d']) + 0.5)).astype(np.int64)
    g = np.array([_shift(int(v) * 128, L['d'] + L['g0']) for v in L['gamma']])[:, None, None]
    b = np.array([_shift(int(v) * 128, L['b0'] + L['o0']) for v in L['beta']])[:, None, None]
    return int_sim.sat8(int_sim.sat8((normal * g + 32) >> 6) + b)


def _int_layernorm_exact(op, xs, q, p, pre):
    from int_ops import ops
    return ops.layernorm(xs[0], q[op.out]['table'], op.attrs['c'])


def _lane_product(a, b):
    return np.clip((a * b + 32) >> 6, -128, 127)


def product_sum_to_byte(total, e):
    v = total << (7 - e) if e < 8 else total >> (e - 7)
    return int_sim.sat8(v)


def _int_matmul_qk(op, xs, q, p, pre):
    a, b = xs[0].astype(np.int64), xs[1].astype(np.int64)          # (D, rows, N)
    prod = _lane_product(a[:, :, :, None], b[:, :, None, :])        # (D, y, i, j)
    return product_sum_to_byte(prod.sum(axis=0), q[op.out]).transpose(2, 0, 1)


def _int_matmul_av(op, xs, q, p, pre):
    s, v = xs[0].astype(np.int64), xs[1].astype(np.int64)          # (N, rows, N), (D, rows, N)
    prod = _lane_product(s[None, :, :, :], v.transpose(0, 2, 1)[:, :, :, None])   # (D, j, y, i)
    return product_sum_to_byte(prod.sum(axis=1), q[op.out])


def _int_transpose(op, xs, q, p, pre):
    return xs[0].transpose(2, 1, 0)


def _int_split(op, xs, q, p, pre):
    return xs[0][op.attrs['first']:op.attrs['last'] + 1]


INT_OPS = {
    'layernorm': _int_layernorm, 'matmul_qk': _int_matmul_qk, 'matmul_av': _int_matmul_av,
    'transpose': _int_transpose, 'split': _int_split,
    'conv': _int_conv, 'dw': _int_conv, 'pred': _int_conv,
    'add': _int_add, 'cat': _int_old, 'catw': _int_old, 'sig': _int_old, 'flat': _int_old,
    'up': _int_up, 'clip': _int_clip, 'max': _int_max, 'lut': _int_lut, 'avg': _int_avg,
    'convt': _int_convt, 'linear': _int_linear, 'bn': _int_bn, 'flat2': _int_flat2,
    'softmax': _int_softmax,
}


def use_int_ops():
    """Takes the bit-exact integer models of tools/quantise/int_ops where
    that package exists and offers a model for a kind (a function
    `model(kind)` returning f(op, xs, q, p, pre) or None)."""
    try:
        import int_ops  # noqa: F401
    except ImportError:
        return []
    take = getattr(int_ops, 'model', None)
    replaced = []
    try:
        from int_ops import ops
        if hasattr(ops, 'layernorm'):
            INT_OPS['layernorm'] = _int_layernorm_exact
            replaced.append('layernorm')
    except ImportError:
        pass
    if take is None:
        return replaced
    for kind in list(INT_OPS):
        f = take(kind)
        if f is not None:
            INT_OPS[kind] = f
            replaced.append(kind)
    return replaced


def run_op(op, env, q, p, pre=False):
    return INT_OPS[op.kind](op, [env[i] for i in op.ins], q, p, pre)


def simulate(ops, q, p, input_name, tensor, wanted):
    env = {input_name: tensor}
    last_use = {}
    for i, op in enumerate(ops):
        for t in op.ins:
            last_use[t] = i
    for i, op in enumerate(ops):
        env[op.out] = run_op(op, env, q, p).astype(np.int16)
        for t in op.ins:
            if last_use.get(t) == i and t not in wanted:
                env.pop(t, None)
    return {w: env[w] for w in wanted}


# ---------------------------------------------------------------------------
# Bias correction (the quantiser's, extended to every weighted operator).

def _float_layer(op, layer, x):
    if op.kind in CONV_KINDS:
        pads = [0, 0, 1, 1] if op.attrs.get('same2') else [layer['pad']] * 4
        return float_net.conv2d(x.astype(np.float32), layer['float_w'].astype(np.float32),
                                layer['float_b'].astype(np.float32), layer['stride'],
                                pads, x.shape[0] if op.kind == 'dw' else 1)
    if op.kind == 'linear':
        return float_net.conv2d(x.astype(np.float32), layer['float_w'].astype(np.float32),
                                layer['float_b'].astype(np.float32), 1, [0] * 4, 1)
    if op.kind == 'bn':
        return float_net.conv2d(x.astype(np.float32), layer['float_w'].astype(np.float32),
                                layer['float_b'].astype(np.float32), 1, [0] * 4, x.shape[0])
    if op.kind == 'convt':
        s = convt_sum(x, layer['float_w'], layer['stride'], layer['pad'])
        return s + layer['float_b'][:, None, None]
    raise NotImplementedError(op.kind)


def _correction_terms(op, layer, env, q, p):
    """One input's per-channel sums of (quantised - float) and their counts."""
    return quantise.correction_terms(op, layer, env, q, p, run_op, _float_layer)


_BIAS_FIELDS = ('b', 'bias_shift', 'bias_scale', 'float_b')


def _correction_worker(conn, ops, q, p, input_name, tensors, rounds):
    try:
        _correct_some(conn, ops, q, p, input_name, tensors, rounds)
    except Exception as e:   # the parent stops the others and reports it
        conn.send(('error', '%s: %s' % (type(e).__name__, e)))
    conn.close()


def _hessian_parts(op, layer, envs, mine, total, seed):
    """This worker's terms of rounding.hessian, one per input it holds (its
    inputs are `mine` of `total`): the column draws of the other inputs are
    made too, so that every input gets the columns it gets in one process."""
    import rounding
    rng = np.random.default_rng([int(seed), 5])
    k, dw = op.attrs['k'], op.kind == 'dw'
    parts, held = [], dict(zip(mine, envs))
    for i in range(total):
        if i in held:
            x = held[i][op.ins[0]].astype(np.float64) * layer['in_unit']
            cols = rounding.patches(x, k, layer['stride'], layer['pad'], dw, rng)
            parts.append(np.einsum('cin,cjn->cij', cols, cols) if dw else cols @ cols.T)
        else:
            c, h, w = held[mine[0]][op.ins[0]].shape
            ho = (h + 2 * layer['pad'] - k) // layer['stride'] + 1
            wo = (w + 2 * layer['pad'] - k) // layer['stride'] + 1
            if ho * wo > rounding.MAX_COLUMNS:
                rng.choice(ho * wo, rounding.MAX_COLUMNS, replace=False)
    return parts


def _correct_some(conn, ops, q, p, input_name, tensors, rounds):
    mine, total, seed = rounds
    envs = [{input_name: t} for t in tensors]
    last_use = {}
    for i, op in enumerate(ops):
        for t in op.ins:
            last_use[t] = i
    for i, op in enumerate(ops):
        if op.kind in WEIGHTED:
            layer = q[op.out]
            if seed is not None and roundable(op):
                conn.send(_hessian_parts(op, layer, envs, mine, total, seed))
                layer['w'] = conn.recv()
            conn.send([_correction_terms(op, layer, env, q, p) for env in envs])
            layer.update(conn.recv())
        for env in envs:
            env[op.out] = run_op(op, env, q, p).astype(np.int16)
            for t in op.ins:
                if last_use.get(t) == i and t != input_name:
                    del env[t]


def _receive(links):
    parts = [link.recv() for link in links]
    for part in parts:
        if isinstance(part, tuple) and part and part[0] == 'error':
            raise RuntimeError('bias correction: ' + part[1])
    return parts


def correct_biases_parallel(ops, q, p, input_name, tensors, jobs, round_weights=False, seed=0):
    """correct_biases with the inputs shared among `jobs` forked workers;
    the per-input terms (and, with round_weights, the per-input terms of
    each layer's H) are summed in the inputs' order, so the weights and
    biases are those of correct_biases bit for bit."""
    import multiprocessing
    import rounding
    ctx = multiprocessing.get_context('fork')
    jobs = max(1, min(jobs, len(tensors)))
    links, procs = [], []
    for j in range(jobs):
        mine, theirs = ctx.Pipe()
        rounds = (list(range(j, len(tensors), jobs)), len(tensors), seed if round_weights else None)
        proc = ctx.Process(target=_correction_worker,
                           args=(theirs, ops, q, p, input_name, tensors[j::jobs], rounds))
        proc.start()
        links.append(mine)
        procs.append(proc)
    done = False
    try:
        for op in ops:
            if op.kind not in WEIGHTED:
                continue
            layer = q[op.out]
            if round_weights and roundable(op):
                parts = _receive(links)
                h = None
                for k in range(len(tensors)):
                    part = parts[k % jobs][k // jobs]
                    h = part if h is None else h + part
                layer['w'] = rounding.round_weights(layer['float_w'], layer['w_step'], h, op.kind == 'dw')
                for link in links:
                    link.send(layer['w'])
            parts = _receive(links)
            ordered = [parts[k % jobs][k // jobs] for k in range(len(tensors))]
            diffs, counts = 0.0, 0.0
            for d, c in ordered:
                diffs = diffs + d
                counts = counts + c
            set_bias(layer, layer['float_b'] - diffs / np.maximum(counts, 1))
            for link in links:
                link.send({k: layer[k] for k in _BIAS_FIELDS})
        done = True
    finally:
        for proc in procs:
            if not done:
                proc.terminate()
            proc.join()


def roundable(op):
    """Whether rounding.py rounds this operator's weights: the convolutions
    of symmetric padding."""
    return op.kind in CONV_KINDS and not op.attrs.get('same2')


def correct_biases(ops, q, p, input_name, tensors, round_weights=False, seed=0):
    """quantise.correct_biases on this operator list: for each weighted
    operator in network order (its weights first rounded adaptively with
    round_weights), the per-channel mean difference between its quantised
    output and the float layer on the same quantised input is removed from
    its bias."""
    quantise.correct_biases(ops, q, p, tensors, None, round_weights, seed, input_name=input_name,
                            run=run_op, float_layer=_float_layer, weighted=WEIGHTED, roundable=roundable)


# ---------------------------------------------------------------------------
# The quantiser's recipes on this operator list.

# The operator kinds through which map gains (gains.py) rescale exactly.
GAIN_KINDS = ('conv', 'dw', 'pred', 'add', 'cat', 'catw', 'sig', 'clip', 'max', 'up', 'flat')


def recipe_for(name, picture_input):
    """The quantiser's recipe of that name; by default its shipped recipe
    for the program's picture tensor, 'layer' for other inputs."""
    from onnx_graph import CompileError
    if name is None:
        name = quantise.SHIPPED_RECIPE if picture_input else 'layer'
    if name not in quantise.RECIPES:
        raise CompileError('--recipe %s: no such recipe (known: %s)' % (name, ', '.join(sorted(quantise.RECIPES))))
    return quantise.RECIPES[name]


def check_gains(ops, input_name, recipe):
    """Map gains are exact only where every operator commutes with a
    positive per-channel gain: convolutions with no clamp or a plain
    rectifier, adds, joins, max pooling, upsampling, and sigmoids that read a
    layer without a rectifier.  Anything else refuses the recipe."""
    for op in ops:
        bad = None
        if op.kind not in GAIN_KINDS:
            bad = 'its operator (%s) does not commute with map gains' % op.kind
        elif op.kind in ('conv', 'dw', 'clip'):
            lo, hi = op.attrs.get('lo_f', -math.inf), op.attrs.get('hi_f', math.inf)
            if math.isfinite(hi) or lo not in (0.0, -math.inf):
                bad = 'its clamp to [%g, %g] does not commute with map gains' % (lo, hi)
        if bad:
            _refuse(op, 'recipe %s: %s; take a recipe without gains (--recipe layer or group-round)'
                    % (recipe.name, bad))
    import gains
    try:
        gains.choose(ops, {op.float_ref: 1.0 for op in ops if op.float_ref}, None, 0.0, input_name)
    except (AssertionError, KeyError):
        from onnx_graph import CompileError
        raise CompileError('recipe %s: its map gains need the sigmoids and the flattened joins to read '
                           'layers without a rectifier; take a recipe without gains' % recipe.name)


class CompiledNetwork(quantise.Network):
    """The compiler's graph as the quantiser's calibration and recipes see it."""

    def __init__(self, graph, ops, paths, shape, p_in, picture_input, float_input, tensor):
        super().__init__(None, ops, None, paths)
        self.graph, self.shape, self.p_in, self.picture_input = graph, shape, p_in, picture_input
        self.input_name = graph.input_name
        self._float_input, self._tensor = float_input, tensor
        self.jobs = 1

    def float_input(self, i):
        return self._float_input(self.paths[i])

    def tensor(self, i):
        return self._tensor(self.paths[i])

    def run(self, x, keep=True):
        env = self.graph.run(x)
        return None, {k: (v[0] if np.ndim(v) == 4 and np.shape(v)[0] == 1 else v) for k, v in env.items()}

    def exponents(self, ops, stats):
        p = assign_exponents(ops, stats, self.input_name, self.p_in)
        for op in ops:
            if p[op.out] > 31:
                _refuse(op, 'values up to 2^%d: past the scales an int8 map can have' % (p[op.out] - 7))
        return p

    def quantise(self, ops, p, recipe):
        return quantise_all(ops, p, recipe, self.input_name, self.picture_input)

    def correct(self, ops, q, p, tensors, recipe, seed):
        if self.jobs > 1:
            correct_biases_parallel(ops, q, p, self.input_name, tensors, self.jobs, recipe.rounding, seed)
        else:
            correct_biases(ops, q, p, self.input_name, tensors, recipe.rounding, seed)
