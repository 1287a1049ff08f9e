"""The builders' side of the integer model: what each parameter builder and
lookup-table builder makes of a layer's table bytes.

Tables are numpy arrays of the table's bytes (any integer dtype; they are read
as signed or unsigned bytes as each format says).  The lookup-table builders
return the 256 signed entries, entry i for the input whose two's-complement
byte is i, computed with each floating-point step in the precision the
builders use.
"""

import math

import numpy as np

from .engine import Requant, signed8

INPUTS = np.array([i if i < 128 else i - 256 for i in range(256)], dtype=np.int64)


def _f32(v):
    return np.float32(v)


def _trunc_int(v):
    v = float(v)
    if math.isnan(v):
        return 0
    return int(max(min(v, 2 ** 31 - 1), -2 ** 31))


def _input_scale(p):
    return _f32(math.ldexp(1.0, int(p) & 0xFF) / 128.0)


def _expf(x):
    """Single-precision exponential: the double result rounded to single."""
    return _f32(math.exp(float(x)))


def sigmoid_lut(p):
    s = _input_scale(p)
    out = np.empty(256, dtype=np.int64)
    for i, v in enumerate(INPUTS):
        x = _f32(_f32(v) * s)
        t = _expf(-x)
        y = _f32(128.0 / (float(t) + 1.0) + 0.5)
        e = _trunc_int(math.floor(float(y)))
        out[i] = 127 if e == 128 else e
    return signed8(out)


def _gated(x, t, s):
    y = _f32((float(x) / (t + 1.0)) / float(s) + 0.5)
    return _trunc_int(math.floor(float(y)))


def silu_lut(p):
    s = _input_scale(p)
    out = np.empty(256, dtype=np.int64)
    for i, v in enumerate(INPUTS):
        x = _f32(_f32(v) * s)
        out[i] = _gated(x, float(_expf(-x)), s)
    return signed8(out)


def gelu_lut(p):
    s = _input_scale(p)
    out = np.empty(256, dtype=np.int64)
    for i, v in enumerate(INPUTS):
        x = _f32(_f32(v) * s)
        out[i] = _gated(x, math.exp(-1.702 * float(x)), s)
    return signed8(out)


def relu_lut():
    return np.maximum(INPUTS, 0)


def _shift_right(v, n):
    return v >> min(n, 31)


def leakyrelu_lut(d, slope):
    d = int(d) & 0xFF
    m = _f32(np.float32(128.0) * np.float32(slope))
    m = _f32(math.trunc(float(m) + 0.5)) if m >= 0 else _f32(math.trunc(float(m) - 0.5))
    out = np.empty(256, dtype=np.int64)
    for i, v in enumerate(INPUTS):
        r = int(v)
        if v < 0:
            r = _trunc_int(_f32(np.float32(v) * m)) >> 7
        out[i] = min(max(_shift_right(r, d), -128), 127)
    return signed8(out)


def prelu_lut(a, b, c, d):
    a, b, c, d = (int(x) & 0xFF for x in (a, b, c, d))
    out = np.empty(256, dtype=np.int64)
    for i, v in enumerate(INPUTS):
        r = int(v)
        if v < 0:
            t = c * ((r * a) >> 6)
            t = _shift_right(t, b - 7) if b > 7 else t * (1 << (7 - b))
            r = (t + 128) >> 8
        out[i] = min(max(_shift_right(r, d), -128), 127)
    return signed8(out)


def clip_lut(hi, lo):
    return signed8(np.where(INPUTS < lo, lo, np.where(INPUTS > hi, hi, INPUTS)))


def softmax_lut(p):
    s = float(_f32(math.ldexp(1.0, int(p) & 0xFF)))
    out = np.empty(256, dtype=np.int64)
    for i, v in enumerate(INPUTS):
        y = _f32(math.exp(s * (float(v) - 127.0) / 128.0) * 127.0)
        out[i] = _trunc_int(math.floor(float(y)))
    return signed8(out)


# --- Weight tables ---------------------------------------------------------

def conv_table(table, kernel, in_channels, out_channels, out_mult=64, add_mult=0, hi=127,
               lo=-128, group_requant=False):
    """Weights (O, I, k, k), biases (O,) and the final block's bytes of a
    make_conv2d_param table.  With group_requant the table ends in four bytes
    per group of eight outputs that replace the trailer's first four in that
    group's final block (requant=group of the description)."""
    t = np.asarray(table, dtype=np.int64)
    k, ci, co = kernel, in_channels, out_channels
    n = co * ci * k * k
    w = signed8(t[:n]).reshape(co, ci, k, k)
    return w, signed8(t[n:n + co]), _final_bytes(t[n + co:], co, out_mult, add_mult, hi, lo,
                                                 group_requant)


def depthwise_table(table, kernel, out_channels, out_mult=64, add_mult=0, hi=127, lo=-128,
                    group_requant=False):
    """Weights (N, k, k), biases and final bytes of a make_depthwiseconv2d_param table."""
    t = np.asarray(table, dtype=np.int64)
    k, co = kernel, out_channels
    n = co * k * k
    w = signed8(t[:n]).reshape(co, k, k)
    return w, signed8(t[n:n + co]), _final_bytes(t[n + co:], co, out_mult, add_mult, hi, lo,
                                                 group_requant)


def transpose_table(table, kernel, in_channels, out_channels, out_mult=64, add_mult=0, hi=127,
                    lo=-128):
    """Weights (I, O, k, k) as ONNX ConvTranspose holds them, biases, final bytes."""
    t = np.asarray(table, dtype=np.int64)
    k, ci, co = kernel, in_channels, out_channels
    n = ci * co * k * k
    w = signed8(t[:n]).reshape(ci, co, k, k)
    return w, signed8(t[n:n + co]), _final_bytes(t[n + co:], co, out_mult, add_mult, hi, lo, False)


def _final_bytes(trailer, co, out_mult, add_mult, hi, lo, group_requant):
    shifts = [trailer[0], trailer[1], trailer[2], trailer[3]]
    if group_requant:
        groups = trailer[8:].reshape(-1, 4)
        assert groups.shape[0] == (co + 7) // 8, 'four requantisation bytes per group'
        lanes = np.repeat(groups, 8, axis=0)[:co]
        shifts = [lanes[:, 0], lanes[:, 1], lanes[:, 2], lanes[:, 3]]
    return Requant(shifts[0], shifts[1], shifts[2], shifts[3], out_mult, add_mult, hi, lo)


def linear_table(table, cin, cout):
    """make_linear_param: weights (Cout, Cin), biases, and the blocks' bytes
    (out_scale 64, add_scale 64, the full int8 range)."""
    t = np.asarray(table, dtype=np.int64)
    w = signed8(t[:cin * cout]).reshape(cout, cin)
    b = signed8(t[cin * cout:cin * cout + cout])
    r = t[cin * cout + cout:cin * cout + cout + 4]
    return w, b, Requant(r[0], r[1], r[2], r[3], 64, 64, 127, -128)


def batchnorm_table(table, channels):
    t = np.asarray(table, dtype=np.int64)
    c = channels
    g = (c + 7) // 8 * 8
    # Lanes past C take the bytes that follow gamma and beta.
    padded = np.concatenate([t, np.zeros(max(0, 2 * c + g - len(t)), dtype=np.int64)])
    gamma = signed8(padded[:g])
    beta = signed8(padded[c:c + g])
    r = t[2 * c:2 * c + 4]
    return gamma, beta, Requant(r[0], r[1], r[2], r[3], 64, 0, 127, -128)


def log_2(x):
    for bound, v in ((16383, 14), (8191, 13), (4095, 12), (2047, 11), (1023, 10), (511, 9),
                     (255, 8), (127, 7)):
        if x > bound:
            return v
    return 6


def layernorm_table(table, elements):
    """make_layernorm_param: the per-pixel gamma and beta bytes, o0 and d."""
    t = np.asarray(table, dtype=np.int64)
    n = elements
    g0, b0, o0 = (int(v) & 0xFF for v in t[2 * n:2 * n + 3])
    gam = signed8(t[:n])
    bet = signed8(t[n:2 * n])
    largest = int(np.max(np.abs(np.array([_shift_right(int(v) * 128, g0) for v in gam])))) if n else 0
    d = log_2(largest) - 6
    gamma = signed8(np.array([_shift_right(int(v) * 128, d + g0) for v in gam], dtype=np.int64))
    beta = signed8(np.array([_shift_right(int(v) * 128, b0 + o0) for v in bet], dtype=np.int64))
    return gamma, beta, int(signed8(o0)), int(signed8(d))


def _power_multiplier(n):
    if n < 0:
        return 127
    return 0 if n >= 7 else 64 >> n


def add_block(table, hi=127, lo=-128, swap=False, subtract=False):
    """make_add_param (and its swapped form): the one-tap block's bytes.  The
    first operand passes the identity weights; returns the Requant."""
    s0, s1, s2 = (int(v) & 0xFF for v in np.asarray(table)[:3])
    x, y = s0 + s2 - 7, s1 + s2 - 7
    if swap:
        x, y = y, x
    add = _power_multiplier(y)
    if subtract:
        add = 0x80 if y < 0 else (0 if y > 6 else (-(64 >> y)) & 0xFF)
    return Requant(5 if x == -2 else 6, 128, 6, 128, _power_multiplier(x), add, hi, lo)


def cat_blocks(table):
    """make_cat_param: the two inputs' requantising copy blocks."""
    s0, s1, e = (int(v) & 0xFF for v in np.asarray(table)[:3])
    def one(s):
        return Requant(e - 1, 128, 6, 0, 64 >> s if s < 7 else 0, 0, 127, -128)
    return one(s0), one(s1)
