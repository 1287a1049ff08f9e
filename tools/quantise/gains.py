"""Map gains: an exact rescaling of the float network that lets each map fill
its int8 range.

A map's unit is a power of two, so the calibration range of a map (its
99.9th percentile) lands anywhere between half and all of the int8 range it
gets: on average about a quarter of the range, half a bit, is never used.
A ReLU network is positively homogeneous, so every map can be multiplied by
a gain g >= 1 without changing what the network computes: the layer that
writes the map has its weights and bias multiplied by g, every layer that
reads it has the weights of those input channels divided by g.  The gain of
each map is chosen so that its range lands at the top of the int8 range of
its exponent.  A recipe may first even out the channels of each map (gains
of one per channel, `strength` below): a small channel then uses more of
the map's range, at the cost of some weight precision in the layers around
it.  What a map stands for changes (one unit is 2^(p - 7) / g of the float
tensor), which `compare_float.py` and `annotate.py` undo with the gains
written beside the description.

Constraints, from the operators that are not free to rescale:
  - the inputs and the output of an add share one gain (the add block only
    shifts), so the maps of a residual chain form one group, whose gain is
    the one that fills the group's maps best (the sum of log2 of the part of
    its range each map uses);
  - max pooling and upsampling keep their input's gains;
  - a channel join keeps each input's gains for its channels (the readers
    divide channel by channel);
  - the prediction layers, the sigmoids and the output stage have gain 1:
    the output cells keep their definition.
"""

import math

import numpy as np

# The largest gain given to a map: a map whose range is below the finest
# unit (exponent 0) could be scaled up further, but its writer's weights grow
# with the gain.
MAX_GAIN = 16.0


def _exponent_for(maxabs):
    if maxabs <= 0:
        return 0
    return max(0, 7 + math.ceil(math.log2(maxabs / 127.0)))


def _fill(value):
    """The part of its int8 range that a map of this range uses."""
    if value <= 0:
        return 1.0
    p = _exponent_for(value)
    return value / (127.0 * 2.0 ** (p - 7))


def _best_gain(ranges):
    """The gain in [1, MAX_GAIN] that fills the maps of these ranges best."""
    ranges = [r for r in ranges if r > 0]
    if not ranges:
        return 1.0
    candidates = {1.0}
    for r in ranges:
        for p in range(0, 24):
            g = 127.0 * 2.0 ** (p - 7) / r * (1 - 1e-9)
            if 1.0 <= g <= MAX_GAIN:
                candidates.add(g)
    return max(sorted(candidates), key=lambda g: sum(math.log2(_fill(g * r)) for r in ranges))


class _Groups:
    def __init__(self):
        self.parent = {}

    def find(self, a):
        self.parent.setdefault(a, a)
        while self.parent[a] != a:
            self.parent[a] = self.parent[self.parent[a]]
            a = self.parent[a]
        return a

    def union(self, a, b):
        self.parent[self.find(a)] = self.find(b)


def _members(ops, input_name='images'):
    """The groups of maps that share gains: {root conv: [float tensors]} and
    the root of every conv output."""
    groups = _Groups()
    source = {input_name: None}        # the conv output whose gain a map carries
    members = {}
    for op in ops:
        if op.kind in ('conv', 'dw'):
            source[op.out] = op.out
            members.setdefault(op.out, []).append(op.float_ref)
        elif op.kind == 'add':
            a, b = source[op.ins[0]], source[op.ins[1]]
            assert a and b, op.out
            groups.union(a, b)
            source[op.out] = a
            members.setdefault(a, []).append(op.float_ref)
        elif op.kind in ('clip', 'max', 'up'):
            source[op.out] = source[op.ins[0]]
        else:                          # pred, sig, joins, flat: no gain of their own
            source[op.out] = None
    out = {}
    for conv, refs in members.items():
        out.setdefault(groups.find(conv), []).extend(refs)
    return out, groups


def channel_ranges(net, ops, inputs, seed, percentile=99.9, per_picture=4096, high=(), high_percentile=99.99):
    """The percentile-th percentile of every channel of every map a gain can
    rescale (high_percentile for the outputs of the layer kinds in `high`),
    over float passes of `inputs` (float network inputs), from at most
    per_picture values of each channel of each picture."""
    refs = sorted({op.float_ref for op in ops if op.kind in ('conv', 'dw', 'add')})
    highs = {op.float_ref for op in ops if op.kind in high}
    samples = {r: [] for r in refs}
    for k, x in enumerate(inputs):
        _, env = net.run(x, keep=True)
        rng = np.random.default_rng([int(seed), 4, k])
        for r in refs:
            v = np.abs(env[r]).reshape(env[r].shape[0], -1)
            if v.shape[1] > per_picture:
                v = v[:, rng.choice(v.shape[1], per_picture, replace=False)]
            samples[r].append(v)
    return {r: np.percentile(np.concatenate(v, axis=1).astype(np.float64),
                             high_percentile if r in highs else percentile, axis=1)
            for r, v in samples.items()}


def choose(ops, stats, ranges=None, strength=0.0, input_name='images'):
    """Gain of every operator output: a float for a map of one gain, an array
    of one gain per channel for a channel join of maps of different gains,
    or, with per-channel ranges and strength > 0, for every map: channel c
    of a group whose channels reach r_c (the largest of its maps') gets
    (max r / r_c)^strength, at most MAX_GAIN, before the group's fill."""
    members, groups = _members(ops, input_name)
    best = {}
    for root, refs in members.items():
        if ranges is not None and strength > 0:
            r = np.max([ranges[t] for t in refs], axis=0)
            e = np.clip((r.max() / np.maximum(r, 1e-12 * r.max())) ** strength, 1.0, MAX_GAIN)
            scaled = [float(np.max(e * ranges[t])) for t in refs]
            best[root] = e * _best_gain(scaled)
        else:
            best[root] = _best_gain([stats[t] for t in refs])

    gain, channels = {input_name: 1.0}, {input_name: 3}
    for op in ops:
        if op.kind in ('conv', 'dw', 'pred'):
            channels[op.out] = op.attrs['w'].shape[0]
            gain[op.out] = 1.0 if op.kind == 'pred' else best[groups.find(op.out)]
        elif op.kind == 'add':
            ga, gb = gain[op.ins[0]], gain[op.ins[1]]
            assert np.allclose(ga, gb), op.out
            gain[op.out], channels[op.out] = ga, channels[op.ins[0]]
        elif op.kind in ('cat', 'catw'):
            a, b = op.ins
            if op.kind == 'catw':
                assert np.all(np.asarray(gain[a]) == 1.0) and np.all(np.asarray(gain[b]) == 1.0), op.out
                gain[op.out], channels[op.out] = 1.0, channels[a]
                continue
            channels[op.out] = channels[a] + channels[b]
            ga = np.broadcast_to(np.asarray(gain[a], dtype=np.float64), (channels[a],))
            gb = np.broadcast_to(np.asarray(gain[b], dtype=np.float64), (channels[b],))
            both = np.concatenate([ga, gb])
            gain[op.out] = float(both[0]) if np.all(both == both[0]) else both
        elif op.kind == 'sig':
            assert np.all(np.asarray(gain[op.ins[0]]) == 1.0), op.out
            gain[op.out], channels[op.out] = 1.0, channels[op.ins[0]]
        else:                          # clip, max, up, flat
            gain[op.out], channels[op.out] = gain[op.ins[0]], channels[op.ins[0]]
    return gain


def apply(ops, stats, gain, ranges=None):
    """The operator list with every convolution's weights and bias rescaled
    by the gains, and the map statistics as the rescaled maps have them (for
    a map of per-channel gains: the largest gained channel range)."""
    out_ops, out_stats = [], dict(stats) if stats is not None else None
    for op in ops:
        if op.kind in ('conv', 'dw', 'pred'):
            g_out = np.asarray(gain[op.out], dtype=np.float64)
            g_in = np.asarray(gain[op.ins[0]], dtype=np.float64)
            w = op.attrs['w'].astype(np.float64)
            o = w.shape[0]
            g_out_c = np.broadcast_to(g_out, (o,))
            if op.kind == 'dw':
                factor = g_out_c / np.broadcast_to(g_in, (o,))
                w = w * factor[:, None, None, None]
            else:
                g_in_c = np.broadcast_to(g_in, (w.shape[1],))
                w = w * g_out_c[:, None, None, None] / g_in_c[None, :, None, None]
            b = op.attrs['b'].astype(np.float64) * g_out_c
            attrs = dict(op.attrs, w=w.astype(np.float32), b=b.astype(np.float32))
            out_ops.append(type(op)(op.kind, op.out, list(op.ins), op.float_ref, attrs))
            if op.kind != 'pred' and stats is not None:
                out_stats[op.float_ref] = _gained(stats, ranges, op.float_ref, gain[op.out])
        else:
            if op.kind == 'add' and stats is not None:
                out_stats[op.float_ref] = _gained(stats, ranges, op.float_ref, gain[op.out])
            out_ops.append(op)
    return out_ops, out_stats


def _gained(stats, ranges, ref, g):
    if np.ndim(g) == 0:
        return stats[ref] * float(g)
    return float(np.max(np.asarray(g) * ranges[ref]))


def write(path, ops, gain):
    """Writes the gains file beside a description (JSON, maps in call order)."""
    import json
    with open(path, 'w') as f:
        f.write('{\n' + ',\n'.join('"%s": %s' % (name, json.dumps(g))
                                     for name, g in map_gains(ops, gain).items()) + '\n}\n')


def read(path):
    """{map name: gain (a number or one per channel)} of a gains file."""
    import json
    with open(path) as f:
        return json.load(f)


def from_file(ops, path):
    """The gain of every operator output from a gains file (op n writes map
    d_<n>_; a map the file does not name has gain 1)."""
    named = read(path)
    return {'images': 1.0, **{op.out: named.get('d_%d_' % n, 1.0) for n, op in enumerate(ops, start=1)}}


def map_gains(ops, gain):
    """{description map name: gain} for the maps whose gain is not 1, as
    compare_float.py reads them: a number, or a list of one per channel."""
    out = {}
    for n, op in enumerate(ops, start=1):
        g = gain[op.out]
        if np.ndim(g) == 0:
            if float(g) != 1.0:
                out['d_%d_' % n] = float(g)
        else:
            out['d_%d_' % n] = [float(v) for v in g]
    return out
