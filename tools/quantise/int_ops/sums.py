"""Exact sums of products of the convolution family, before any rounding.

The accumulator of a chain of runs sums every product of the kernel's taps,
lanes, tiles and pieces, so one exact sum per output stands for the whole
chain.  The sums are formed in float64, exact for these sizes (|sum| far
below 2^53), and returned as int64.
"""

import numpy as np


def pad_map(x, top, left, bottom, right, value=0):
    return np.pad(np.asarray(x, dtype=np.int64), ((0, 0), (top, bottom), (left, right)),
                  constant_values=value)


def windows(xp, kh, kw, stride, ho, wo):
    """(C, kh, kw, ho, wo) view of the padded map's windows."""
    c = xp.shape[0]
    out = np.empty((c, kh, kw, ho, wo), dtype=xp.dtype)
    for i in range(kh):
        for j in range(kw):
            out[:, i, j] = xp[:, i:i + stride * (ho - 1) + 1:stride, j:j + stride * (wo - 1) + 1:stride]
    return out


def out_size(n, k, before, after, stride):
    return (n + before + after - k) // stride + 1


def conv_sum(x, w, stride=1, pads=(0, 0, 0, 0)):
    """x (I, H, W), w (O, I, k, k); pads (top, left, bottom, right) of zeros."""
    o, ci, kh, kw = w.shape
    top, left, bottom, right = pads
    ho = out_size(x.shape[1], kh, top, bottom, stride)
    wo = out_size(x.shape[2], kw, left, right, stride)
    xp = pad_map(x[:ci], top, left, bottom, right)
    p = windows(xp, kh, kw, stride, ho, wo).astype(np.float64)
    s = np.tensordot(w.reshape(o, -1).astype(np.float64), p.reshape(ci * kh * kw, -1), axes=1)
    return np.rint(s).astype(np.int64).reshape(o, ho, wo)


def depthwise_sum(x, w, in_channels, stride=1, pads=(0, 0, 0, 0)):
    """w (N, k, k); output channel m reads input channel m mod in_channels."""
    n, kh, kw = w.shape
    top, left, bottom, right = pads
    src = np.asarray(x, dtype=np.int64)[np.arange(n) % in_channels]
    ho = out_size(x.shape[1], kh, top, bottom, stride)
    wo = out_size(x.shape[2], kw, left, right, stride)
    p = windows(pad_map(src, top, left, bottom, right), kh, kw, stride, ho, wo)
    return np.einsum('cij,cijhw->chw', w.astype(np.int64), p)


def same_pads(k):
    """The chains' "same" padding of a stride-1 step: (k - 1) / 2 around a
    3 x 3 window; a 2 x 2 window reads the pixel, its right neighbour and
    the row below, zero past the map."""
    if k == 2:
        return (0, 0, 1, 1)
    p = (k - 1) // 2
    return (p, p, p, p)


def zero_inserted(x, d):
    """U of the transposed convolution: input (x, y) at (d x + d - 1, d y + d - 1)
    of a d W x d H map of zeros."""
    c, h, w = x.shape
    u = np.zeros((c, d * h, d * w), dtype=np.int64)
    u[:, d - 1::d, d - 1::d] = x
    return u


def transpose_sum(x, w, step, pad):
    """Output (x, y) is the window of U rows y - p .. y - p + k - 1 (columns
    likewise) with the kernel turned by half a turn; w (I, O, k, k)."""
    ci, co, k, _ = w.shape
    u = zero_inserted(np.asarray(x, dtype=np.int64)[:ci], step)
    rot = w[:, :, ::-1, ::-1].transpose(1, 0, 2, 3)   # (O, I, k, k), block position (r, q)
    h, wd = u.shape[1], u.shape[2]
    # Windows start at row y - p; pad so that every output of the d H x d W map has one.
    up = pad_map(u, pad, pad, k, k)
    p = windows(up, k, k, 1, h, wd).astype(np.float64)
    s = np.tensordot(rot.reshape(co, -1).astype(np.float64), p.reshape(ci * k * k, -1), axes=1)
    return np.rint(s).astype(np.int64).reshape(co, h, wd)
