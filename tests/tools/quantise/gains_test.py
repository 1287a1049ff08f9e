"""Map gains rescale a ReLU network without changing what it computes: on a
small network of every operator kind the gains touch (convolutions, a
depthwise convolution, a residual add, max pooling, a channel join, a
prediction layer and its sigmoid), the gained network's output equals the
float network's, each of its maps is the float map times its gain (channel
by channel), the maps fill their int8 range, and the prediction layer and
the sigmoid keep gain 1.  With per-channel gains as well."""

import math
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '../../../tools/quantise'))
try:
    import numpy as np
    import float_net
    import gains
    from graph import Op
except ImportError:
    sys.exit(77)  # skipped: numpy or onnx missing


def network(rng):
    def conv(kind, out, src, o, i, k, pad=0):
        w = rng.normal(0, 1.0 / math.sqrt(i * k * k), (o, 1 if kind == 'dw' else i, k, k))
        # Channels of very different sizes, as trained networks have them.
        w *= np.exp(rng.normal(0, 1.0, (o, 1, 1, 1)))
        return Op(kind, out, [src], float_ref=out,
                  attrs=dict(w=w.astype(np.float32), b=rng.normal(0, 0.3, o).astype(np.float32),
                             k=k, stride=1, pad=pad))
    return [
        conv('conv', 'a', 'images', 8, 3, 3, 1),
        conv('conv', 'b', 'a', 8, 8, 1),
        conv('dw', 'c', 'b', 8, 8, 3, 1),
        conv('conv', 'd', 'c', 8, 8, 1),
        Op('add', 'e_add', ['d', 'b'], float_ref='e'),
        Op('clip', 'e_add_clip', ['e_add'], float_ref='e'),
        Op('max', 'f_max', ['e_add_clip'], float_ref='f', attrs=dict(k=5, pad=2)),
        Op('clip', 'f_max_clip', ['f_max'], float_ref='f'),
        Op('cat', 'g_cat0', ['e_add_clip', 'f_max_clip'], float_ref='g'),
        Op('clip', 'g_cat0_clip', ['g_cat0'], float_ref='g'),
        conv('conv', 'i', 'g_cat0_clip', 8, 16, 1),
        conv('pred', 'j', 'i', 4, 8, 1),
        Op('sig', 'k_sig', ['j'], float_ref='k'),
    ]


def run(ops, x):
    env = {'images': x}
    for op in ops:
        a = [env[i] for i in op.ins]
        if op.kind in ('conv', 'dw', 'pred'):
            y = float_net.conv2d(a[0], op.attrs['w'], op.attrs['b'], op.attrs['stride'],
                                 [op.attrs['pad']] * 4, a[0].shape[0] if op.kind == 'dw' else 1)
            y = y if op.kind == 'pred' else np.maximum(y, 0)
        elif op.kind == 'add':
            y = a[0] + a[1]
        elif op.kind == 'cat':
            y = np.concatenate(a, axis=0)
        elif op.kind == 'max':
            y = float_net.maxpool2d(a[0], op.attrs['k'], 1, [op.attrs['pad']] * 4)
        elif op.kind == 'sig':
            y = 1.0 / (1.0 + np.exp(-np.clip(a[0], -60, 60)))
        else:
            y = a[0]
        env[op.out] = y.astype(np.float64)
    return env


class Gains(unittest.TestCase):
    def setUp(self):
        rng = np.random.default_rng(3)
        self.ops = network(rng)
        self.x = rng.uniform(0, 255, (3, 12, 12)).astype(np.float32)
        self.env = run(self.ops, self.x)
        refs = {op.float_ref for op in self.ops}
        self.stats = {r: float(np.percentile(np.abs(self.env[self._out(r)]), 99.9)) for r in refs}
        self.ranges = {r: np.percentile(np.abs(self.env[self._out(r)]).reshape(
            self.env[self._out(r)].shape[0], -1), 99.9, axis=1) for r in refs}

    def _out(self, ref):
        return next(op.out for op in self.ops if op.float_ref == ref)

    def check(self, strength):
        gain = gains.choose(self.ops, self.stats, self.ranges, strength)
        ops, stats = gains.apply(self.ops, self.stats, gain, self.ranges)
        env = run(ops, self.x)
        np.testing.assert_allclose(env['k_sig'], self.env['k_sig'], rtol=1e-5, atol=1e-6)
        for op in self.ops:
            g = np.asarray(gain[op.out], dtype=np.float64)
            g = g.reshape((-1, 1, 1)) if g.ndim else g
            np.testing.assert_allclose(env[op.out], self.env[op.out] * g, rtol=1e-4,
                                       atol=1e-4 * np.abs(env[op.out]).max(), err_msg=op.out)
        self.assertEqual(gain['j'], 1.0)
        self.assertEqual(gain['k_sig'], 1.0)
        # The residual group shares its gains, the join carries both halves'.
        np.testing.assert_array_equal(np.broadcast_to(gain['b'], (8,)), np.broadcast_to(gain['d'], (8,)))
        np.testing.assert_array_equal(np.broadcast_to(gain['g_cat0'], (16,))[8:],
                                      np.broadcast_to(gain['f_max'], (8,)))
        return gain, stats

    def test_one_gain_per_map_fills_the_range(self):
        gain, stats = self.check(0.0)
        for ref in ('a', 'c', 'i'):   # maps of a group of their own
            self.assertTrue(1.0 <= gain[ref] <= gains.MAX_GAIN)
            p = max(0, 7 + math.ceil(math.log2(stats[ref] / 127.0)))
            self.assertGreater(stats[ref], 0.999 * 127.0 * 2.0 ** (p - 7), ref)
        self.assertGreater(max(gain[r] for r in ('a', 'c', 'i')), 1.01)

    def test_per_channel_gains_even_the_channels(self):
        gain, _ = self.check(1.0)
        g = np.asarray(gain['a'])
        self.assertEqual(g.shape, (8,))
        evened = g * self.ranges['a']
        capped = g >= gains.MAX_GAIN * g.min() * 0.999
        # Every channel below the cap reaches the largest channel's range.
        np.testing.assert_allclose(evened[~capped], evened.max(), rtol=1e-9)
        self.assertLess(np.ptp(evened) / evened.max(), np.ptp(self.ranges['a']) / self.ranges['a'].max())


if __name__ == '__main__':
    unittest.main()
