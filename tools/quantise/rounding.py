"""Adaptive rounding of a convolution's weights: each weight rounded up or
down so that the layer's output on the calibration pictures stays close to
the float layer's on the same (quantised) input.

The weights of one output channel are rounded one input position at a time,
and the error each rounding makes is spread over the positions not yet
rounded, weighted by how the calibration inputs correlate (the inverse of
H = X X^T, X the input patches): the least-squares choice for the positions
left, given the ones already fixed.  The weight step of each channel stays
what the quantiser chose (the layer's or the group's largest weight over
127); only the rounding changes.  Bias correction, which runs after, removes
what is left of the mean error.
"""

import numpy as np

DAMPING = 0.01          # added to H's diagonal, relative to its mean: keeps H invertible
MAX_COLUMNS = 8192      # input positions sampled from each picture for H


def patches(x, k, stride, pad, depthwise, rng=None, columns=None, max_columns=MAX_COLUMNS):
    """Input patches of one picture's map x (C, H, W) as the convolution
    reads them: (C * k * k, N), or (C, k * k, N) for a depthwise one; at most
    max_columns output positions, drawn with rng when there are more, or the
    output positions `columns` (as columns_of drew them for another map)."""
    c, h, w = x.shape
    xp = np.pad(x, ((0, 0), (pad, pad), (pad, pad)))
    ho = (h + 2 * pad - k) // stride + 1
    wo = (w + 2 * pad - k) // stride + 1
    cols = np.empty((c, k, k, ho, wo))
    for i in range(k):
        for j in range(k):
            cols[:, i, j] = xp[:, i:i + stride * ho:stride, j:j + stride * wo:stride]
    cols = cols.reshape(c, k * k, ho * wo)
    if columns is not None:
        cols = cols[:, :, columns]
    elif rng is not None and ho * wo > max_columns:
        cols = cols[:, :, np.sort(rng.choice(ho * wo, max_columns, replace=False))]
    return cols if depthwise else cols.reshape(c * k * k, -1)


def hessian(maps, k, stride, pad, depthwise, seed, max_columns=MAX_COLUMNS):
    """H = X X^T over the pictures' input maps (float units): (d, d), or
    (C, k * k, k * k) for a depthwise convolution."""
    rng = np.random.default_rng([int(seed), 5])
    h = None
    for x in maps:
        p = patches(x, k, stride, pad, depthwise, rng, max_columns=max_columns)
        part = np.einsum('cin,cjn->cij', p, p) if depthwise else p @ p.T
        h = part if h is None else h + part
    return h


def columns_of(shape, k, stride, pad, rng, max_columns=MAX_COLUMNS):
    """The output positions patches(..., rng) draws for a map of this shape
    (the same draw from the same generator), or None for all of them."""
    _, h, w = shape
    n = ((h + 2 * pad - k) // stride + 1) * ((w + 2 * pad - k) // stride + 1)
    return np.sort(rng.choice(n, max_columns, replace=False)) if n > max_columns else None


def float_sums(pairs, k, stride, pad, depthwise, seed, max_columns=MAX_COLUMNS):
    """What a layer's least-squares fit to the float network needs, over the
    pictures' (quantised input, float input) map pairs (float units), on the
    positions hessian(..., seed) draws: H = Xq Xq^T (hessian's own), the
    cross term C = Xf Xq^T, the sums of Xq's and of Xf's columns and their
    count; depthwise: one of each per channel."""
    rng = np.random.default_rng([int(seed), 5])
    h = c = sq = sf = None
    n = 0
    for xq, xf in pairs:
        cols = columns_of(xq.shape, k, stride, pad, rng, max_columns)
        pq = patches(xq, k, stride, pad, depthwise, columns=cols)
        pf = patches(xf, k, stride, pad, depthwise, columns=cols)
        if depthwise:
            parts = (np.einsum('cin,cjn->cij', pq, pq), np.einsum('cin,cjn->cij', pf, pq))
        else:
            parts = (pq @ pq.T, pf @ pq.T)
        parts += (pq.sum(axis=-1), pf.sum(axis=-1))
        h, c, sq, sf = parts if h is None else (h + parts[0], c + parts[1], sq + parts[2], sf + parts[3])
        n += pq.shape[-1]
    return h, c, sq, sf, n


def _fit_rows(w, b, h, c, sq, sf, n):
    """w (O, d), b (O,): the weights and bias (W*, b*) whose output on the
    quantised inputs is closest, in least squares, to what (w, b) gives on
    the float inputs, drawn towards w by DAMPING (as rounding's H)."""
    d = w.shape[1]
    lam = DAMPING * max(float(np.mean(np.diag(h))), 1e-12)
    a = np.empty((d + 1, d + 1))
    a[:d, :d] = h + lam * np.eye(d)
    a[:d, d] = a[d, :d] = sq
    a[d, d] = max(n, 1)
    rhs = np.empty((w.shape[0], d + 1))
    rhs[:, :d] = w @ c + lam * w + np.outer(b, sq)
    rhs[:, d] = w @ sf + b * n
    try:
        x = np.linalg.solve(a, rhs.T).T
    except np.linalg.LinAlgError:
        return w, b
    return x[:, :d], x[:, d]


def fit_to_float(w, b, sums, depthwise):
    """Float weights (as w: (O, C, k, k) or (C, 1, k, k)) and bias fitted by
    _fit_rows to float_sums' terms."""
    h, c, sq, sf, n = sums
    o = w.shape[0]
    if depthwise:
        wf, bf = np.empty(w.shape), np.empty(o)
        for ch in range(o):
            x, y = _fit_rows(w[ch, 0].reshape(1, -1), b[ch:ch + 1], h[ch], c[ch], sq[ch], sf[ch], n)
            wf[ch, 0], bf[ch] = x.reshape(w.shape[2:]), y[0]
        return wf, bf
    x, y = _fit_rows(w.reshape(o, -1), b, h, c, sq, sf, n)
    return x.reshape(w.shape), y


def _round_rows(w, step, h):
    """w: (O, d) float weights, step: (O,) weight steps, h: (d, d).  The
    integer weights (O, d), within -127..127."""
    d = w.shape[1]
    h = h + DAMPING * max(float(np.mean(np.diag(h))), 1e-12) * np.eye(d)
    dead = np.diag(h) <= 0
    h[dead, dead] = 1.0
    try:
        u = np.linalg.cholesky(np.linalg.inv(h)).T     # upper: H^-1 = U^T U
    except np.linalg.LinAlgError:
        return np.clip(np.rint(w / step[:, None]), -127, 127).astype(np.int64)
    w = w.copy()
    out = np.empty(w.shape, dtype=np.int64)
    for j in range(d):
        q = np.clip(np.rint(w[:, j] / step), -127, 127)
        out[:, j] = q
        err = (w[:, j] - q * step) / u[j, j]
        w[:, j + 1:] -= err[:, None] * u[j, j + 1:][None, :]
    return out


def round_weights(w, step, h, depthwise):
    """Integer weights of a convolution (O, C, k, k), or (C, 1, k, k) for a
    depthwise one, from the float weights, each output channel's step and H."""
    o = w.shape[0]
    step = np.broadcast_to(np.asarray(step, dtype=np.float64), (o,))
    if depthwise:
        out = np.empty(w.shape, dtype=np.int64)
        for c in range(o):
            out[c, 0] = _round_rows(w[c:c + 1, 0].reshape(1, -1), step[c:c + 1], h[c]).reshape(w.shape[2:])
        return out
    return _round_rows(w.reshape(o, -1), step, h).reshape(w.shape)
