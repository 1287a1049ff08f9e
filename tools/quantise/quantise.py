"""Calibrates and quantises the float YOLOX network for the accelerator and
writes the network description and weight tables that the generator turns
into the program's model code.

  /usr/bin/python3 tools/quantise/quantise.py [--shared DIR] [--calib N]
      [--correct N] [--eval] [--out model/description/yolox]

Map scales are powers of two from a high percentile of each map's values on
the calibration pictures; weights are int8 per layer with one 8-bit
multiplier and shift; biases are int8 with their own multiplier and shift.
Biases are then corrected layer by layer in network order: each convolution
is compared, on the same quantised input, with the float convolution, and the
per-channel mean difference is removed.
"""

import argparse
import math
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import needs  # noqa: E402

needs.modules('quantise', 'numpy', 'PIL', 'onnx')
import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402

import detections  # noqa: E402
import evaluate  # noqa: E402
import float_net  # noqa: E402
import graph  # noqa: E402
import int_sim  # noqa: E402
import pictures  # noqa: E402

PERCENTILE = 99.9
INPUT_EXPONENT = 8      # the input tensor holds samples halved: one unit is 2.0


def unit(p):
    return 2.0 ** (p - 7)


def exponent_for(maxabs):
    """Smallest p >= 0 whose int8 range reaches maxabs."""
    if maxabs <= 0:
        return 0
    return max(0, 7 + math.ceil(math.log2(maxabs / 127.0)))


# ---------------------------------------------------------------------------
# Calibration statistics from float passes.

def calibration_stats(net, ops, paths, rng):
    wanted = set()
    for op in ops:
        if op.float_ref:
            wanted.add(op.float_ref)
        if op.kind in ('conv', 'dw', 'pred'):
            wanted.add(op.attrs['pre'])
    samples = {t: [] for t in wanted}
    for path in paths:
        rgb, _ = pictures.letterbox(path)
        _, env = net.run(pictures.float_input(rgb), keep=True)
        for t in wanted:
            v = np.abs(env[t]).ravel()
            if v.size > 20000:
                v = rng.choice(v, 20000, replace=False)
            samples[t].append(v)
    return {t: float(np.percentile(np.concatenate(s), PERCENTILE)) for t, s in samples.items()}


# ---------------------------------------------------------------------------
# Exponents of every operator output.

def assign_exponents(ops, stats):
    p = {'images': INPUT_EXPONENT}
    for op in ops:
        if op.kind in ('conv', 'dw', 'pred'):
            p[op.out] = exponent_for(stats[op.float_ref])
        elif op.kind == 'add':
            p[op.out] = max(p[op.ins[0]], p[op.ins[1]], exponent_for(stats[op.float_ref]))
        elif op.kind in ('cat', 'catw'):
            p[op.out] = max(p[op.ins[0]], p[op.ins[1]])
        elif op.kind == 'sig':
            p[op.out] = 0
        else:  # clip, max, up, flat keep their input's scale
            p[op.out] = p[op.ins[0]]
    return p


# ---------------------------------------------------------------------------
# Quantisation of one convolution.

def product_scale(m):
    """acc_shift C and acc_scale B with B / 2^(C + 7) closest to m, B in 128..255."""
    c = math.ceil(math.log2(128.0 / m)) - 7
    b = round(m * 2.0 ** (c + 7))
    if b >= 256:
        b //= 2
        c -= 1
    assert 128 <= b <= 255 and -24 <= c <= 38, (m, b, c)
    return c, b


def bias_scale(max_units):
    """bias_shift A and bias_scale W: one bias step is W / 2^A output units,
    the finest step whose 127 steps still reach max_units."""
    if max_units < 1e-9:
        return 8, 0
    for a in range(24, -8, -1):
        w = math.ceil(max_units / 127.0 * 2.0 ** a)
        if w <= 255:
            return a, w
    raise ValueError('bias out of range')


def quantise_conv(op, p_in, p_out, first_layer):
    w = op.attrs['w'].astype(np.float64)
    b = op.attrs['b'].astype(np.float64)
    in_unit = unit(p_in)
    if first_layer:
        w = w[:, ::-1]          # the input tensor is R, G, B; the network wants B, G, R
    sw = max(np.abs(w).max() / 127.0, 1e-12)
    wq = np.clip(np.rint(w / sw), -127, 127).astype(np.int64)
    c, bscale = product_scale(sw * in_unit / unit(p_out))
    layer = dict(w=wq, acc_shift=c, acc_scale=bscale, stride=op.attrs['stride'], pad=op.attrs['pad'],
                 float_w=w, float_b=b, in_unit=in_unit, out_unit=unit(p_out))
    set_bias(layer, b)
    if op.kind == 'pred':
        layer['hi'], layer['lo'] = 127, -128
    else:
        layer['hi'], layer['lo'] = 127, 0   # rectifier, ceiling at the top of the map's range
    return layer


def set_bias(layer, b_real):
    units = b_real / layer['out_unit']
    a, wb = bias_scale(float(np.abs(units).max()))
    layer['bias_shift'], layer['bias_scale'] = a, wb
    step = wb / 2.0 ** a if wb else 1.0
    layer['b'] = np.clip(np.rint(units / step), -128, 127).astype(np.int64) if wb else \
        np.zeros_like(units, dtype=np.int64)
    layer['float_b'] = b_real


# ---------------------------------------------------------------------------
# Integer simulation of the whole operator list.

def run_op(op, env, q, p, pre=False):
    x = [env[i] for i in op.ins]
    if op.kind in ('conv', 'dw', 'pred'):
        layer = q[op.out]
        dw = op.kind == 'dw'
        s = int_sim.conv_sum(x[0], layer['w'], layer['stride'], layer['pad'], dw)
        qv = int_sim.requantise(s, layer['b'], layer['acc_shift'], layer['acc_scale'],
                                layer['bias_shift'], layer['bias_scale'])
        if pre:
            return qv
        return np.clip(qv, layer['lo'], layer['hi'])
    if op.kind == 'add':
        s0, s1, s2 = q[op.out]
        return int_sim.add(x[0], x[1], s0, s1, s2)
    if op.kind == 'cat':
        s0, s1, e = q[op.out]
        return int_sim.cat(x[0], x[1], s0, s1, e)
    if op.kind == 'catw':
        s0, s1, e = q[op.out]
        return int_sim.cat_host(x[0], x[1], s0, s1, e, axis=2)
    if op.kind == 'clip':
        lo, hi = q[op.out]
        return int_sim.clip(x[0], lo, hi, p[op.out])
    if op.kind == 'max':
        return int_sim.maxpool(x[0], op.attrs['k'], op.attrs['pad'])
    if op.kind == 'up':
        return int_sim.upsample2(x[0])
    if op.kind == 'sig':
        return int_sim.sigmoid(x[0], p[op.ins[0]])
    if op.kind == 'flat':
        c, h, w = x[0].shape
        return x[0].reshape(c, 1, h * w)
    raise NotImplementedError(op.kind)


def simulate(ops, q, p, tensor, final):
    env = {'images': tensor}
    for op in ops:
        env[op.out] = run_op(op, env, q, p).astype(np.int16)
    return env[final]


def join_params(p_a, p_b, p_out):
    return (p_out - p_a, p_out - p_b, 7)


def quantise_all(ops, p, stats):
    q = {}
    first = True
    for op in ops:
        if op.kind in ('conv', 'dw', 'pred'):
            p_in = p[op.ins[0]]
            q[op.out] = quantise_conv(op, p_in, p[op.out], first)
            first = False
        elif op.kind == 'add':
            s0, s1, s2 = p[op.out] - p[op.ins[0]], p[op.out] - p[op.ins[1]], 7
            q[op.out] = (s0, s1, s2)
        elif op.kind in ('cat', 'catw'):
            q[op.out] = join_params(p[op.ins[0]], p[op.ins[1]], p[op.out])
        elif op.kind == 'clip':
            u = unit(p[op.out])
            nonneg = op.float_ref is not None and _nonnegative(op, ops)
            lo = 0.0 if nonneg else -128 * u
            q[op.out] = (lo, 127 * u)
    return q


def _nonnegative(clip_op, ops):
    """Whether the clamped map is a rectified one (no head output)."""
    return not clip_op.out.startswith(('t540', 't552', 't564', 't566', 't567', 't568', 't569')) and \
        'catw' not in clip_op.out


# ---------------------------------------------------------------------------
# Bias correction, layer by layer in network order.

def correct_biases(ops, q, p, tensors, final):
    envs = [{'images': t} for t in tensors]
    last_use = {}
    for i, op in enumerate(ops):
        for t in op.ins:
            last_use[t] = i
    for i, op in enumerate(ops):
        if op.kind in ('conv', 'dw', 'pred'):
            layer = q[op.out]
            diffs, counts = 0.0, 0.0
            for env in envs:
                x = env[op.ins[0]].astype(np.float64) * layer['in_unit']
                ref = float_net.conv2d(x.astype(np.float32), layer['float_w'].astype(np.float32),
                                       layer['float_b'].astype(np.float32), layer['stride'],
                                       [layer['pad']] * 4, x.shape[0] if op.kind == 'dw' else 1)
                qv = run_op(op, env, q, p, pre=True).astype(np.float64) * layer['out_unit']
                inside = (np.abs(ref) < 127 * layer['out_unit'])
                diffs = diffs + ((qv - ref) * inside).sum(axis=(1, 2))
                counts = counts + inside.sum(axis=(1, 2))
            delta = diffs / np.maximum(counts, 1)
            set_bias(layer, layer['float_b'] - delta)
        for env in envs:
            env[op.out] = run_op(op, env, q, p).astype(np.int16)
            for t in op.ins:
                if last_use.get(t) == i and t != 'images':
                    del env[t]


# ---------------------------------------------------------------------------
# Evaluation.

def evaluate_networks(net, ops, q, p, final, shared, limit=None):
    img_dir = os.path.join(shared, 'pictures/eval/images')
    lab_dir = os.path.join(shared, 'pictures/eval/labels')
    names = sorted(os.listdir(img_dir))[:limit]
    fdets, qdets, truths = {}, {}, {}
    for name in names:
        path = os.path.join(img_dir, name)
        w, h = Image.open(path).size
        rgb, scale = pictures.letterbox(path)
        fout, _ = net.run(pictures.float_input(rgb))
        fdets[name] = detections.decode(fout)
        x = pictures.program_tensor(rgb).transpose(2, 0, 1).astype(np.int16)
        cells = simulate(ops, q, p, x, final)       # (85, 1, 3549)
        qout = cells[:, 0, :].T.astype(np.float64) * unit(p[final])
        qdets[name] = detections.decode(qout)
        truths[name] = evaluate.read_labels(
            os.path.join(lab_dir, os.path.splitext(name)[0] + '.txt'), w * scale, h * scale)
    fm = evaluate.average_precision(fdets, truths)
    qm = evaluate.average_precision(qdets, truths)
    # The float network's own confident detections as ground truth.
    ftruth = {n: [(d[1], *d[2:]) for d in ds if d[0] >= 0.3] for n, ds in fdets.items()}
    agree = evaluate.average_precision(qdets, ftruth)
    return fm, qm, agree


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument('--shared', default=os.path.join(here, '../../../shared'))
    ap.add_argument('--calib', type=int, default=64)
    ap.add_argument('--correct', type=int, default=32)
    ap.add_argument('--eval', action='store_true')
    ap.add_argument('--eval-limit', type=int, default=None)
    ap.add_argument('--no-correction', action='store_true')
    ap.add_argument('--out', default=os.path.join(here, '../../model/description/yolox'))
    args = ap.parse_args()
    needs.shared('quantise', args.shared, 'models/yolox_nano_lite_relu.onnx', 'pictures/calib',
                 *(['pictures/eval/images', 'pictures/eval/labels'] if args.eval else []))

    t0 = time.time()
    net = float_net.FloatNet(os.path.join(args.shared, 'models/yolox_nano_lite_relu.onnx'))
    ops, final = graph.build_ops(net)
    calib_dir = os.path.join(args.shared, 'pictures/calib')
    calib = [os.path.join(calib_dir, n) for n in sorted(os.listdir(calib_dir))]
    rng = np.random.default_rng(0)
    stats = calibration_stats(net, ops, calib[:args.calib], rng)
    p = assign_exponents(ops, stats)
    q = quantise_all(ops, p, stats)
    print('calibrated on %d pictures (%.0f s)' % (args.calib, time.time() - t0), flush=True)
    if not args.no_correction:
        tensors = [pictures.program_tensor(pictures.letterbox(path)[0]).transpose(2, 0, 1).astype(np.int16)
                   for path in calib[:args.correct]]
        correct_biases(ops, q, p, tensors, final)
        print('biases corrected on %d pictures (%.0f s)' % (args.correct, time.time() - t0), flush=True)
    if args.eval:
        fm, qm, agree = evaluate_networks(net, ops, q, p, final, args.shared, args.eval_limit)
        print('mAP50 float %.3f  int8 %.3f  (%.1f %%)  int8 vs float detections %.3f' %
              (fm, qm, 100 * qm / max(fm, 1e-9), agree), flush=True)
    import emit  # noqa: E402
    emit.write(ops, q, p, final, args.out)
    print('wrote %s.net and %s.tables (%.0f s)' % (args.out, args.out, time.time() - t0))


if __name__ == '__main__':
    main()
