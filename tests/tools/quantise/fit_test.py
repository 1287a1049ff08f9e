"""The refit of a layer to the float network's maps (recipes with
float_target): its sums are taken on the very positions the rounding's H is
taken on, it leaves a layer whose quantised input equals the float input as
it was, and it undoes a distortion of the input that a layer's weights and
bias can undo.  The float pass that runs beside bias correction computes
what the float network computes, map by map."""

import importlib.util
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '../../../tools/quantise'))
sys.path.insert(0, HERE)
if any(importlib.util.find_spec(m) is None for m in ('numpy', 'PIL', 'onnx')):
    sys.exit(77)  # skipped: numpy, PIL or onnx missing
import numpy as np  # noqa: E402
import float_net  # noqa: E402
import gains_test  # noqa: E402
import quantise  # noqa: E402
import rounding  # noqa: E402

# (depthwise, channels in, channels out, k, stride, pad, picture side, positions kept a picture)
CASES = [(False, 6, 5, 3, 1, 1, 20, 128),   # fewer positions kept than the picture has
         (False, 4, 3, 1, 2, 0, 9, 8192),    # all of them
         (True, 5, 5, 3, 2, 1, 24, 64)]


def layer_output(x, w, b, depthwise, stride, pad):
    return float_net.conv2d(x.astype(np.float32), w.astype(np.float32), b.astype(np.float32),
                            stride, [pad] * 4, x.shape[0] if depthwise else 1).astype(np.float64)


class Fit(unittest.TestCase):
    def setUp(self):
        self.rng = np.random.default_rng(11)

    def layers(self):
        for dw, c, o, k, stride, pad, side, cols in CASES:
            w = self.rng.normal(0, 0.5, (o, 1 if dw else c, k, k))
            b = self.rng.normal(0, 0.5, o)
            xf = [self.rng.gamma(1.5, 1.0, (c, side, side)) for _ in range(3)]
            yield (dw, k, stride, pad, cols), w, b, xf

    def test_sums_use_the_hessians_positions(self):
        for (dw, k, stride, pad, cols), w, b, xf in self.layers():
            xq = [np.rint(x * 4) / 4 for x in xf]
            h = rounding.float_sums(zip(xq, xf), k, stride, pad, dw, 3, cols)[0]
            np.testing.assert_array_equal(h, rounding.hessian(xq, k, stride, pad, dw, 3, cols))

    def test_an_exact_input_keeps_the_layer(self):
        for (dw, k, stride, pad, cols), w, b, xf in self.layers():
            sums = rounding.float_sums(zip(xf, xf), k, stride, pad, dw, 3, cols)
            w2, b2 = rounding.fit_to_float(w, b, sums, dw)
            np.testing.assert_allclose(w2, w, rtol=0, atol=1e-8)
            np.testing.assert_allclose(b2, b, rtol=0, atol=1e-8)

    def test_a_distorted_input_is_undone(self):
        for (dw, k, stride, pad, cols), w, b, xf in self.layers():
            c = xf[0].shape[0]
            scale = self.rng.uniform(0.5, 2.0, (c, 1, 1))
            xq = [x * scale + 0.3 + self.rng.normal(0, 0.01, x.shape) for x in xf]
            sums = rounding.float_sums(zip(xq, xf), k, stride, pad, dw, 3, cols)
            w2, b2 = rounding.fit_to_float(w, b, sums, dw)
            # Inside the picture (the padding is not distorted alike).
            inner = slice(1, -1)
            err = lambda ww, bb: sum(np.sum((layer_output(q, ww, bb, dw, stride, pad) -
                                             layer_output(f, w, b, dw, stride, pad))[:, inner, inner] ** 2)
                                     for q, f in zip(xq, xf))
            self.assertLess(err(w2, b2), 0.05 * err(w, b), (dw, k, stride))


class FloatPass(unittest.TestCase):
    def test_the_float_pass_is_the_float_networks(self):
        rng = np.random.default_rng(3)
        ops = gains_test.network(rng)
        x = rng.uniform(0, 255, (3, 12, 12)).astype(np.float32)
        want = gains_test.run(ops, x)
        q = {op.out: dict(stride=op.attrs['stride'], pad=op.attrs['pad'])
             for op in ops if op.kind in quantise.CONV_KINDS}
        env = {'images': x}
        for op in ops:
            env[op.out] = quantise.float_op(op, env, q)
            np.testing.assert_allclose(env[op.out], want[op.out], rtol=1e-5,
                                       atol=1e-5 * np.abs(want[op.out]).max(), err_msg=op.out)


if __name__ == '__main__':
    unittest.main()
