"""The arithmetic of one accelerator run, for whole maps at once.

Maps are integer numpy arrays of shape (C, H, W).  A run's lane value (a sum
of products, a maximum or a lane product) goes through the same stages in
every driver: the accumulator rounding, the requantisation by the block's
eight bytes, the addend stage, the table stage and the clamps.  Everything
is 32-bit two's-complement arithmetic with arithmetic right shifts, as the
run engine computes it; numpy int64 holds the values and wrap32 folds them
back where the engine would wrap.
"""

import numpy as np


def wrap32(v):
    v = np.asarray(v, dtype=np.int64)
    return ((v + (1 << 31)) & 0xFFFFFFFF) - (1 << 31)


def sat8(v):
    return np.clip(v, -128, 127)


def signed8(b):
    """A byte (any int) read as a signed byte."""
    b = np.asarray(b, dtype=np.int64) & 0xFF
    return np.where(b > 127, b - 256, b)


def unsigned8(b):
    return np.asarray(b, dtype=np.int64) & 0xFF


def _lanes(v, ndim):
    """A byte of the block as numpy sees it beside a map of ndim axes: one
    value for the whole map, or one per channel (axis 0)."""
    a = np.asarray(v, dtype=np.int64)
    if a.ndim == 0:
        return a
    return a.reshape(a.shape + (1,) * (ndim - 1))


def shift_left(v, d):
    d = np.asarray(d, dtype=np.int64)
    return np.where(d >= 32, 0, wrap32(np.asarray(v, dtype=np.int64) << np.minimum(d, 31)))


def shift_right(v, d):
    v = np.asarray(v, dtype=np.int64)
    d = np.asarray(d, dtype=np.int64)
    return np.where(d >= 32, np.where(v < 0, -1, 0), v >> np.minimum(d, 31))


def apply_exponent(v, e):
    """Right by e - 7 when the exponent byte e is above 7, else left by 7 - e."""
    e = np.asarray(e, dtype=np.int64)
    return np.where(e > 7, shift_right(v, np.maximum(e - 7, 0)), shift_left(v, np.maximum(7 - e, 0)))


class Requant:
    """The eight requantisation bytes of a block: acc_shift, acc_scale,
    bias_shift, bias_scale, out_scale, add_scale, clip_max, clip_min.  Each is
    one int or one value per output channel."""

    def __init__(self, acc_shift, acc_scale, bias_shift, bias_scale, out_scale=64, add_scale=0,
                 clip_max=127, clip_min=-128):
        self.acc_shift = signed8(acc_shift)
        self.acc_scale = unsigned8(acc_scale)
        self.bias_shift = signed8(bias_shift)
        self.bias_scale = unsigned8(bias_scale)
        self.out_scale = unsigned8(out_scale)
        self.add_scale = unsigned8(add_scale)
        self.clip_max = signed8(clip_max)
        self.clip_min = signed8(clip_min)

    @classmethod
    def of(cls, bytes8):
        return cls(*[bytes8[i] for i in range(8)])


def round_accumulator(a, acc_round=0):
    a = wrap32(a)
    if acc_round == 0:
        return wrap32(a + 32) >> 6
    if acc_round == 1:
        return wrap32(a + 8) >> 4
    return wrap32(a + 2) >> 2


def requantise(a, bias, rq):
    """Q of a rounded accumulator value a (C, H, W) and the lanes' bias bytes
    (one per channel, or a scalar)."""
    n = a.ndim
    t1 = apply_exponent(wrap32(a * _lanes(rq.acc_scale, n)), _lanes(rq.acc_shift, n))
    b = _lanes(signed8(bias), n) if np.ndim(bias) else signed8(bias)
    t2 = apply_exponent(b * _lanes(rq.bias_scale, n), _lanes(rq.bias_shift, n))
    return sat8(wrap32(wrap32(t1 + wrap32(2 * t2)) + 128) >> 8)


def addend_stage(q, rq, addend=None, max_stage=False):
    n = q.ndim
    a = 0 if addend is None else np.asarray(addend, dtype=np.int64)
    if max_stage:
        return np.maximum((q * _lanes(rq.out_scale, n) + 32) >> 6, a)
    return (q * _lanes(rq.out_scale, n) + a * _lanes(rq.add_scale, n) + 32) >> 6


def table_stage(q, lut):
    lut = signed8(np.asarray(lut))
    return lut[np.asarray(q, dtype=np.int64) & 0xFF]


def clamp_stage(q, rq):
    n = q.ndim
    q = np.minimum(q, _lanes(rq.clip_max, n))
    return np.maximum(q, _lanes(rq.clip_min, n))


def stage(acc, bias, rq, addend=None, lut=None, max_stage=False, acc_round=0):
    """The whole output stage of a run from its accumulated lane values."""
    acc = np.asarray(acc, dtype=np.int64)
    q = requantise(round_accumulator(acc, acc_round), bias, rq)
    q = addend_stage(q, rq, addend, max_stage)
    if lut is not None:
        q = table_stage(q, lut)
    return signed8(clamp_stage(q, rq))


def lane_product(a, b):
    """The lane product run with the built-in bytes: clamp((a b + 32) >> 6)."""
    return sat8((np.asarray(a, dtype=np.int64) * np.asarray(b, dtype=np.int64) + 32) >> 6)


def stat_sum16(total):
    """A lane sum as ai_stat_sum delivers it: its low 16 bits, sign-extended."""
    t = np.asarray(total, dtype=np.int64) & 0xFFFF
    return np.where(t > 32767, t - 65536, t)
