"""One function per driver of the network description, bit for bit what the
driver computes on the accelerator emulator (the C++ driver in layers/accel/
is the reference; tests/tools/int_ops/drivers_test.py compares the two).

Maps are integer arrays (C, H, W) of int8 values.  Parameter sets come in as
the objects of the builders' side:

  Conv      conv_layer(table, kernel, in_channels, out_channels, ...)
  Depthwise depthwise_layer(table, kernel, in_channels, out_channels, ...)
  Transpose transpose_layer(table, kernel, in_channels, out_channels, ...)
  Requant   an add block (tables.add_block), the bytes of a one-tap run
  lut       the 256 entries of a table (tables.*_lut, or a table's bytes)

Sizes follow the drivers: a convolution stores (W + 2p - k) / s + 1, the
chains keep the map's size, a transposed convolution multiplies it by its
step, and so on.
"""

import math
from collections import namedtuple

import numpy as np

from . import engine, sums, tables
from .engine import Requant, signed8, stage

Conv = namedtuple('Conv', 'w b rq kernel')
Depthwise = namedtuple('Depthwise', 'w b rq kernel in_channels')
Transpose = namedtuple('Transpose', 'w b rq kernel')


def conv_layer(table, kernel, in_channels, out_channels, out_mult=64, add_mult=0, hi=127,
               lo=-128, group_requant=False):
    w, b, rq = tables.conv_table(table, kernel, in_channels, out_channels, out_mult, add_mult,
                                 hi, lo, group_requant)
    return Conv(w, b, rq, kernel)


def depthwise_layer(table, kernel, in_channels, out_channels, out_mult=64, add_mult=0, hi=127,
                    lo=-128, group_requant=False):
    w, b, rq = tables.depthwise_table(table, kernel, out_channels, out_mult, add_mult, hi, lo,
                                      group_requant)
    return Depthwise(w, b, rq, kernel, in_channels)


def transpose_layer(table, kernel, in_channels, out_channels, out_mult=64, add_mult=0, hi=127,
                    lo=-128):
    w, b, rq = tables.transpose_table(table, kernel, in_channels, out_channels, out_mult,
                                      add_mult, hi, lo)
    return Transpose(w, b, rq, kernel)


def _i64(x):
    return np.asarray(x, dtype=np.int64)


def _sym(p):
    return (p, p, p, p)


# --- Convolutions -------------------------------------------------------------

def conv2d(x, L, step=1, pad=0, addend=None, lut=None):
    """zorv_conv2d: the chain's exact sum through the final block."""
    return stage(sums.conv_sum(_i64(x), L.w, step, _sym(pad)), L.b, L.rq, addend, lut)


def depthwiseconv2d(x, D, step=1, pad=0, addend=None):
    return stage(sums.depthwise_sum(_i64(x), D.w, D.in_channels, step, _sym(pad)), D.b, D.rq,
                 addend)


def conv2d_lut(x, L, lut, step=1, pad=0):
    """The table stage after the final block's addend stage, before its clamps.
    The addend is the zero line, so add_mult adds nothing."""
    return conv2d(x, L, step, pad, lut=lut)


def add_run(a, b, rq):
    """One one-tap run of an add block: a through the identity weights, b
    through the addend stage."""
    return stage(64 * _i64(a), 0, rq, addend=_i64(b))


def conv2d_lut_add(x, addend, L, lut, add_rq, step=1, pad=0):
    return add_run(conv2d_lut(x, L, lut, step, pad), addend, add_rq)


def maxpool2d(x, kernel, step=1, pad=0):
    """zorv_maxpool2d: -128 padding; K = 1 pads no rows (output row j / s from
    input row j) and keeps the columns."""
    x = _i64(x)
    if kernel == 1:
        xp = sums.pad_map(x, 0, pad, 0, pad, -128)
        return xp[:, ::step, ::step][:, :(x.shape[1] - 1) // step + 1,
                                     :(x.shape[2] + 2 * pad - 1) // step + 1]
    ho = sums.out_size(x.shape[1], kernel, pad, pad, step)
    wo = sums.out_size(x.shape[2], kernel, pad, pad, step)
    xp = sums.pad_map(x, pad, pad, pad, pad, -128)
    return sums.windows(xp, kernel, kernel, step, ho, wo).max(axis=(1, 2))


def conv2d_lut_maxpool2d(x, L, lut, pad, pool, pool_step, pool_pad):
    return maxpool2d(conv2d_lut(x, L, lut, 1, pad), pool, pool_step, pool_pad)


def conv2d_add(x, addend, L, step=1, pad=0):
    """The final block adds the addend with its add_mult."""
    return conv2d(x, L, step, pad, addend=addend)


def _same(x, L, addend=None):
    return stage(sums.conv_sum(_i64(x), L.w, 1, sums.same_pads(L.kernel)), L.b, L.rq, addend)


def _same_dw(x, D, addend=None):
    return stage(sums.depthwise_sum(_i64(x), D.w, D.in_channels, 1, sums.same_pads(D.kernel)),
                 D.b, D.rq, addend)


def conv2d_add_clip(x, addend, L, add_rq):
    return add_run(_same(x, L), addend, add_rq)


def conv2dx2(x, L1, L2):
    return _same(_same(x, L1), L2)


def conv2dx2_add(x, addend, L1, L2):
    return _same(_same(x, L1), L2, addend)


def conv2dx3(x, L1, L2, L3):
    return _same(_same(_same(x, L1), L2), L3)


def conv2dx3_add(x, addend, L1, L2, L3):
    return _same(_same(_same(x, L1), L2), L3, addend)


def conv2dx2_add_clip(x, addend, L1, L2, add_rq):
    return add_run(conv2dx2(x, L1, L2), addend, add_rq)


def conv2dx3_add_clip(x, addend, L1, L2, L3, add_rq):
    return add_run(conv2dx3(x, L1, L2, L3), addend, add_rq)


def conv2d_conv2dx3(x, L1, L2, L3, L4):
    x1 = _same(x, L1)
    x2 = _same(x1, L2, x1)
    x3 = _same(x2, L3, x1)
    return _same(x3, L4, x1)


def depthwiseconv2d_conv2d(x, D1, L2):
    return _same(_same_dw(x, D1), L2)


def depthwiseconv2d_conv2d_add_clip(x, addend, D1, L2, add_rq):
    return add_run(depthwiseconv2d_conv2d(x, D1, L2), addend, add_rq)


def conv2d_depthwiseconv2d_conv2d(x, L1, D2, L3):
    return _same(_same_dw(_same(x, L1), D2), L3)


def conv2d_depthwiseconv2d_conv2d_add_clip(x, addend, L1, D2, L3, add_rq):
    return add_run(conv2d_depthwiseconv2d_conv2d(x, L1, D2, L3), addend, add_rq)


def convtranspose2d(x, T, step, pad):
    return stage(sums.transpose_sum(_i64(x), T.w, step, pad), T.b, T.rq)


def convtranspose2d_conv2d(x, T, L2, step):
    return _same(convtranspose2d(x, T, step, (T.kernel - 1) // 2), L2)


# --- Pooling and resampling ---------------------------------------------------

# The pieces of the large average windows, in run order: (row range, column
# range) of the window that each run sums.
_AVG_PIECES = {
    5: [((0, 3), (0, 3)), ((0, 3), (3, 5)), ((3, 5), (0, 3)), ((3, 5), (3, 5))],
    7: [((r0, r1), (c0, c1)) for (r0, r1) in ((0, 3), (3, 6), (6, 7))
        for (c0, c1) in ((0, 3), (3, 6), (6, 7))],
}
_AVG_FIRST_BYTES = {1: (6, 128), 2: (7, 64), 3: (7, 28), 5: (7, 10), 7: (7, 5)}


def avgpool2d(x, kernel, step=1, pad=0, out_mult=64, add_mult=0, hi=127, lo=-128):
    """zorv_avgpool2d with the blocks of make_avgpool2d_param: every run sums
    its taps (weights 64) and scales by 256 / K^2 with rounding; K = 5 and 7
    add the rounded partial averages of their runs, run by run."""
    x = _i64(x)
    k = kernel
    ho = sums.out_size(x.shape[1], k, pad, pad, step)
    wo = sums.out_size(x.shape[2], k, pad, pad, step)
    # Room below and right for windows that reach past the padded map.
    xp = sums.pad_map(x, pad, pad, pad + k, pad + k)
    win = sums.windows(xp, k, k, step, ho, wo)
    shift, scale = _AVG_FIRST_BYTES[k]
    if k <= 3:
        rq = Requant(shift, scale, 6, 0, out_mult, add_mult, hi, lo)
        return stage(64 * win.sum(axis=(1, 2)), 0, rq)
    pieces = _AVG_PIECES[k]
    acc = None
    for n, ((r0, r1), (c0, c1)) in enumerate(pieces):
        last = n == len(pieces) - 1
        rq = Requant(shift, scale, 6, 0, out_mult, add_mult if n == 0 else 64,
                     hi if last else 127, lo if last else -128)
        s = 64 * win[:, r0:r1, c0:c1].sum(axis=(1, 2))
        # The first run's addend is a result bank that add_mult (0) ignores.
        acc = stage(s, 0, rq, addend=None if acc is None else acc)
    return acc


def global_avgpool(x, **kw):
    """Global average pooling as one window over the whole map (K = H = W)."""
    c, h, w = x.shape
    assert h == w, 'a square map'
    return avgpool2d(x, h, 1, 0, **kw)


def upsample(x, factor=2):
    return _i64(x).repeat(factor, axis=1).repeat(factor, axis=2)


# --- Dense layers ---------------------------------------------------------------

def linear(x, table, in_channels, out_channels):
    """zorv_linear: every pixel's Cin channels into Cout outputs."""
    w, b, rq = tables.linear_table(table, in_channels, out_channels)
    xs = _i64(x)[:in_channels]
    c, h, wd = xs.shape
    acc = np.tensordot(w.astype(np.float64), xs.reshape(c, -1).astype(np.float64), axes=1)
    acc = np.rint(acc).astype(np.int64).reshape(out_channels, h, wd)
    return stage(acc, b, rq)


def batchnorm2d(x, table, channels):
    gamma, beta, rq = tables.batchnorm_table(table, channels)
    x = _i64(x)
    g = gamma[:channels].reshape(-1, 1, 1)
    return stage(g * x, beta[:channels], rq)


def product_sum_to_byte(total, exponent):
    e = int(exponent) & 0xFF
    s = engine.stat_sum16(total)
    v = s * (1 << (7 - e)) if e < 8 else s >> min(e - 7, 31)
    return engine.sat8(v)


def matmul_qk(q, k, exponent):
    """Scores: channel j of pixel i of row y is the sum over the D channels
    of clamp((q_i k_j + 32) >> 6); q, k (D, rows, N); result (N, rows, N)."""
    q, k = _i64(q), _i64(k)
    prod = engine.lane_product(q[:, :, :, None], k[:, :, None, :])   # (D, y, i, j)
    return product_sum_to_byte(prod.sum(axis=0), exponent).transpose(2, 0, 1)


def matmul_av(s, v, exponent):
    """Channel c of pixel i of row y: sum over j of clamp((s(i, j) v(j, c) + 32) >> 6);
    s (N, rows, N) with channel j, v (D, rows, N); result (D, rows, N)."""
    s, v = _i64(s), _i64(v)
    # prod[c, j, y, i] = clamp((s[j, y, i] v[c, y, j] + 32) >> 6)
    prod = engine.lane_product(s[None, :, :, :],
                               v.transpose(0, 2, 1)[:, :, :, None])
    return product_sum_to_byte(prod.sum(axis=1), exponent)


# --- Normalisation and softmax ----------------------------------------------------

def _lane_stats(v, n):
    """Mean * 256 and deviation * 256 of lines of n values (axis 0), as the
    statistics of a run deliver them."""
    total = engine.wrap32(v.sum(axis=0))
    sq = engine.wrap32((v * v).sum(axis=0))
    mean = np.fix(engine.wrap32(total * 256) / n).astype(np.int64)
    spread = engine.wrap32(engine.wrap32(n * sq) - engine.wrap32(total * total))
    root = np.where(spread > 0, np.floor(np.sqrt(np.maximum(spread, 0).astype(np.float64))), 0)
    dev = np.fix(engine.wrap32(root.astype(np.int64) * 256) / n).astype(np.int64)
    return mean, dev


def layernorm(x, table, channels):
    """zorv_layernorm: every pixel normalised over its C channels, then
    gamma and beta per channel, in the driver's four runs per line of eight
    pixels (the eight share the scale block's exponent)."""
    gamma, beta, o0, d = tables.layernorm_table(table, channels)
    x = _i64(x)[:channels]
    c, h, w = x.shape
    groups = (w + 7) // 8
    lanes = np.zeros((c, h, groups * 8), dtype=np.int64)
    lanes[:, :, :w] = x
    mean, dev = _lane_stats(lanes, c)                       # (h, lanes)
    bias = np.minimum(-(np.fix(mean / 256).astype(np.int64)), 127)
    centred = engine.sat8(lanes + signed8(bias)[None])
    # The shared exponent: the smallest nonzero deviation of the real lanes of
    # each group of eight.
    real = np.arange(groups * 8) < w
    devm = np.where(real[None, :] & (dev > 0), dev, np.iinfo(np.int64).max)
    smallest = devm.reshape(h, groups, 8).min(axis=2)
    smallest = np.where(smallest == np.iinfo(np.int64).max, 0, smallest)
    k = np.vectorize(tables.log_2)(smallest) + 7
    k = np.where(k + o0 - 14 - d < 0, d + 14 - o0, k)
    k_l = np.repeat(k, 8, axis=1)                           # (h, lanes)
    weight = np.where(dev > 0, np.minimum((np.int64(1) << np.clip(k_l, 0, 62)) // np.maximum(dev, 1),
                                          127), 0)
    weight = signed8(weight)
    a = engine.round_accumulator(weight[None] * centred)
    t1 = engine.apply_exponent(engine.wrap32(a * 128), (k_l + o0 - d - 14)[None])
    normal = engine.sat8(engine.wrap32(t1 + 128) >> 8)
    g = gamma[:c].reshape(-1, 1, 1)
    b = beta[:c].reshape(-1, 1, 1)
    out = engine.sat8(engine.sat8((normal * g + 32) >> 6) + b)
    return out[:, :, :w]


def softmax(x, lut, n):
    """zorv_softmax along each row of n values of a one-channel map (1, H, N)."""
    lut = signed8(np.asarray(lut))
    x = _i64(x)[0, :, :n]
    rows = x.shape[0]
    out = np.empty((1, rows, n), dtype=np.int64)
    for y in range(rows):
        v = x[y]
        mx = int(v.max())
        halving = 1 if mx < 0 else 0
        bias = int(signed8((127 - mx) >> halving))
        shifted = stage(64 * v, bias, Requant(6, 128, 7 - halving, 128, 64, 0, 127, -128), lut=lut)
        total = int(engine.stat_sum16(int(shifted.sum())))
        t = 127 * total
        shift, scale = _reciprocal(t)
        wgt = int(signed8(t if total == 0 else int(t / total)))
        out[0, y] = stage(wgt * shifted, 0, Requant(shift, scale, 7, 128, 64, 0, 127, -128))
    return out


def _reciprocal(t):
    """The driver's acc_shift and acc_scale multiplying by about 2^(k + 8) / t."""
    if t <= 0:
        return 0, 0
    for k in range(14, 0, -1):
        f = math.trunc(math.ldexp(256.0, k) / t)
        if f < 256:
            return k - 6, int(f)
    return 0, 0


# --- Tables, adds and host operations -------------------------------------------

def lut(x, table):
    return engine.table_stage(_i64(x), table)


def add(a, b, add_rq):
    return add_run(a, b, add_rq)


def transpose(x):
    """zorv_transpose: pixels and channels swap within each row."""
    return _i64(x).transpose(2, 1, 0)


def reshape(x, form=3, new_width=None):
    """zorv_reshape.  Form 2: the channel planes end to end, read as a
    one-channel map of new_width pixels (the channels of a 1 x 1 map into
    one row); any other form: each group's rows end to end in one row."""
    c, h, w = x.shape
    if form == 2:
        flat = _i64(x).reshape(1, 1, c * h * w)
        return flat[:, :, :c * h * w if new_width is None else new_width]
    return _i64(x).reshape(c, 1, h * w)
