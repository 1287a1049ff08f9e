"""Integer-exact numpy model of what the accelerator computes for each
operator of the detection network.

Maps are int arrays of shape (C, H, W).  Every function reproduces the
accelerator's arithmetic for the operator as its driver runs it: 32-bit sums,
the accumulator's divide by 64, the product and bias scaling of the
requantisation bytes, the addend stage and the clamps.  The quantiser uses it
to calibrate and to correct biases; the program's own output is the judge of
whether it is exact (see check_against_program in quantise.py).
"""

import math

import numpy as np


def sat8(v):
    return np.clip(v, -128, 127)


def _per_channel(v, ndim):
    """A requantisation byte as numpy sees it beside a map of ndim axes: an int
    for the whole layer, or one value per channel shaped (O, 1, ...)."""
    a = np.asarray(v, dtype=np.int64)
    if a.ndim == 0:
        return int(a)
    return a.reshape(a.shape + (1,) * (ndim - 1))


def scale_by_exponent(v, shift_byte):
    """v * 2^(7 - shift) for shift <= 7, arithmetic v >> (shift - 7) above.
    shift_byte is one int, or one per channel (axis 0 of v)."""
    s = _per_channel(shift_byte, v.ndim)
    if isinstance(s, int):
        if s > 7:
            return v >> (s - 7)
        return v << (7 - s)
    return (v << np.maximum(7 - s, 0)) >> np.maximum(s - 7, 0)


def requantise(acc_sum, bias, acc_shift, acc_scale, bias_shift, bias_scale):
    """acc_sum: int64 (O, H, W) sum of weight x input; bias: int (O,).  The
    four requantisation bytes are ints for the whole layer or arrays with one
    value per output channel (the bytes of the channel's group).
    Returns Q, saturated to int8, before the addend stage."""
    y = (acc_sum + 32) >> 6
    t1 = scale_by_exponent(y * _per_channel(acc_scale, y.ndim), acc_shift)
    b = bias.astype(np.int64)
    t2 = scale_by_exponent(b * _per_channel(bias_scale, b.ndim), bias_shift)
    q = (t1 + 2 * t2[:, None, None] + 128) >> 8
    return sat8(q)


def conv_sum(x, w, stride, pad, depthwise=False):
    """Exact integer convolution sums, computed in float64 (exact below 2^53).
    x: (C, H, W) ints; w: (O, C, k, k) or (C, 1, k, k) for depthwise."""
    xf = np.pad(x.astype(np.float64), ((0, 0), (pad, pad), (pad, pad)))
    o, cg, kh, kw = w.shape
    c, h, wd = x.shape
    ho = (h + 2 * pad - kh) // stride + 1
    wo = (wd + 2 * pad - kw) // stride + 1
    patches = np.empty((c, kh, kw, ho, wo))
    for i in range(kh):
        for j in range(kw):
            patches[:, i, j] = xf[:, i:i + stride * ho:stride, j:j + stride * wo:stride]
    wf = w.astype(np.float64)
    if depthwise:
        s = np.einsum('cij,cijhw->chw', wf[:, 0], patches, optimize=True)
    else:
        s = np.tensordot(wf.reshape(o, -1), patches.reshape(c * kh * kw, -1), axes=1)
        s = s.reshape(o, ho, wo)
    return np.rint(s).astype(np.int64)


def conv(x, layer, depthwise=False):
    """layer: dict with w (int8 weights), b (int8 bias), acc_shift, acc_scale,
    bias_shift, bias_scale, hi, lo, stride, pad.  out_scale 64, no addend."""
    s = conv_sum(x, layer['w'], layer['stride'], layer['pad'], depthwise)
    q = requantise(s, layer['b'], layer['acc_shift'], layer['acc_scale'],
                   layer['bias_shift'], layer['bias_scale'])
    q = (q * 64 + 32) >> 6  # out_scale 64 and the zero addend: unchanged
    return np.clip(q, layer['lo'], layer['hi'])


def add(a, b, s0, s1, s2):
    """The add block built from the three shift bytes, clamps 127 / -128."""
    x = s0 + s2 - 7
    y = s1 + s2 - 7
    q = sat8(2 * a) if x == -2 else a.astype(np.int64)
    k = 127 if x < 0 else (64 >> x if x < 7 else 0)
    l = 127 if y < 0 else (64 >> y if y < 7 else 0)
    return sat8((k * q + l * b.astype(np.int64) + 32) >> 6)


def cat_channels_accel(a, b, s0, s1, e):
    """Channel join on the accelerator (first input a multiple of 8 channels,
    second at least 8): requantising copies with rounding."""
    def rescale(x, s):
        x = x.astype(np.int64)
        q = sat8(scale_by_exponent(x * 128, e - 1) + 128 >> 8)
        k = 64 >> s if s < 7 else 0
        return sat8((q * k + 32) >> 6)
    return np.concatenate([rescale(a, s0), rescale(b, s1)], axis=0)


def cat_host(a, b, s0, s1, e, axis=0):
    """The host join: m = 2^(7 - e) for e <= 6, truncating shifts; above 7
    the halving joins the shift."""
    def rescale(x, s):
        x = x.astype(np.int64)
        if e <= 7:
            return sat8((2 ** (7 - e) * x) >> s)
        return sat8(x >> (e - 7 + s))
    return np.concatenate([rescale(a, s0), rescale(b, s1)], axis=axis)


def cat(a, b, s0, s1, e):
    if a.shape[0] % 8 == 0 and b.shape[0] >= 8:
        return cat_channels_accel(a, b, s0, s1, e)
    return cat_host(a, b, s0, s1, e)


def clip_bounds(lo, hi, p):
    """Integer bounds of a clip layer: truncation of 128 * bound (the float
    widened to double), arithmetically shifted right by p, saturated."""
    def one(f):
        return int(sat8(np.int64(math.trunc(128.0 * float(np.float32(f)))) >> p))
    return one(lo), one(hi)


def clip(x, lo, hi, p):
    lower, upper = clip_bounds(lo, hi, p)
    return np.minimum(np.maximum(x, lower), upper)


def maxpool(x, k, pad):
    c, h, w = x.shape
    xp = np.pad(x, ((0, 0), (pad, pad), (pad, pad)), constant_values=-128)
    out = np.full((c, h, w), -128, dtype=x.dtype)
    for i in range(k):
        for j in range(k):
            out = np.maximum(out, xp[:, i:i + h, j:j + w])
    return out


def upsample2(x):
    return x.repeat(2, axis=1).repeat(2, axis=2)


def sigmoid_table(p):
    """The sigmoid table for input exponent p, entry for every v in -128..127,
    with each floating-point step in the precision the builder uses."""
    s = np.float32(2.0 ** p / 128.0)
    out = np.empty(256, dtype=np.int64)
    for v in range(-128, 128):
        x = np.float32(np.float32(v) * s)
        t = np.float32(np.exp(-x, dtype=np.float32))
        y = np.float32(128.0 / (float(t) + 1.0) + 0.5)
        e = int(math.floor(float(y)))
        out[v & 0xFF] = min(e, 127)
    return out


def sigmoid(x, p):
    return sigmoid_table(p)[x.astype(np.int64) & 0xFF]
