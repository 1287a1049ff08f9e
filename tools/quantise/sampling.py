"""What the quantiser draws at random, drawn reproducibly.

Every draw comes from its own numpy generator, seeded by the run's seed, the
purpose of the draw and, for map samples, the picture's index among the
calibration pictures (sorted by name).  Nothing depends on the order in
which Python happens to walk a set or a dict, on the process, or on how the
pictures are shared among worker processes: the same seed gives the same
samples, and so the same map scales, byte for byte.

  calibration pictures   a subset of the pictures when fewer than all are asked for
  map samples            per picture, every map in name order, at most 20000 values each
  correction pictures    the subset of the calibration pictures that bias correction uses
  channel samples        (gains.py) per picture, the values that set per-channel gains
  rounding positions     (rounding.py) the input positions of each picture behind H
"""

import math

import numpy as np

PERCENTILE = 99.9
SAMPLES_PER_MAP = 20000

_PICTURES, _SAMPLES, _CORRECTION = 1, 2, 3


def _stream(seed, purpose, *more):
    return np.random.default_rng([int(seed), purpose, *more])


def calibration_pictures(seed, count, total):
    """Indices of the calibration pictures: all of them in order when count
    is None or at least total, else `count` drawn without repetition."""
    if count is None or count >= total:
        return list(range(total))
    return sorted(_stream(seed, _PICTURES).choice(total, count, replace=False).tolist())


def correction_pictures(seed, count, calib):
    """The bias-correction pictures: `count` of the calibration pictures."""
    if count >= len(calib):
        return list(calib)
    chosen = _stream(seed, _CORRECTION).choice(len(calib), count, replace=False)
    return [calib[i] for i in sorted(chosen.tolist())]


def wanted_maps(ops):
    """Names of the float tensors whose magnitudes set scales, in name order."""
    wanted = set()
    for op in ops:
        if op.float_ref:
            wanted.add(op.float_ref)
        if op.kind in ('conv', 'dw', 'pred'):
            wanted.add(op.attrs['pre'])
    return sorted(wanted)


def picture_samples(env, maps, seed, picture):
    """Magnitudes sampled from every map of one float pass: {map: values}."""
    rng = _stream(seed, _SAMPLES, picture)
    out = {}
    for t in maps:
        v = np.abs(env[t]).ravel()
        if v.size > SAMPLES_PER_MAP:
            v = rng.choice(v, SAMPLES_PER_MAP, replace=False)
        out[t] = v
    return out


class Percentile:
    """The PERCENTILE-th percentile (linear interpolation between ranks, as
    numpy's default) of the values of `pictures` equal-sized samples, keeping
    only the top values that the two ranks can come from.  The result does
    not depend on the order in which samples are added or merged."""

    def __init__(self, pictures):
        self.pictures = pictures
        self.top = None
        self.keep = None

    def _shrink(self, values):
        if values.size > self.keep:
            values = np.partition(values, values.size - self.keep)[values.size - self.keep:]
        return values

    def _ranks(self, per_picture):
        n = self.pictures * per_picture
        pos = PERCENTILE / 100.0 * (n - 1)
        lower = math.floor(pos)
        return n, pos, lower

    def add(self, values):
        values = np.asarray(values, dtype=np.float32)
        if self.keep is None:
            self.per_picture = values.size
            n, _, lower = self._ranks(values.size)
            self.keep = n - lower
        assert values.size == self.per_picture, 'samples of one map differ in size'
        self.top = values if self.top is None else np.concatenate([self.top, values])
        self.top = self._shrink(self.top)

    def merge(self, other):
        if other.top is None:
            return
        if self.top is None:
            self.top, self.keep, self.per_picture = other.top, other.keep, other.per_picture
            return
        self.top = self._shrink(np.concatenate([self.top, other.top]))

    def value(self, percentile=PERCENTILE):
        """The PERCENTILE-th percentile, or a higher one: the values kept
        for PERCENTILE hold every rank above it."""
        assert percentile >= PERCENTILE
        n, _, lower = self._ranks(self.per_picture)
        assert self.top.size == self.keep, 'samples of fewer pictures than planned'
        pos = percentile / 100.0 * (n - 1)
        at = math.floor(pos) - lower
        top = np.sort(self.top.astype(np.float64))
        a = top[at]
        b = top[at + 1] if top.size > at + 1 else a
        return float(a + (b - a) * (pos - math.floor(pos)))
