#!/usr/bin/python3
"""Calibrates and quantises the float YOLOX network for the accelerator and
writes the network description, weight tables and map gains that the
generator and the diagnostics read.

  /usr/bin/python3 tools/quantise/quantise.py [--shared DIR] [--recipe NAME]
      [--seed S] [--calib N] [--correct N] [--eval] [--jobs J]
      [--out model/description/yolox]
  /usr/bin/python3 tools/quantise/quantise.py --eval --draws N
      [--recipes A,B,...] [--baseline A] [--seed S] [--jobs J]

Map scales are powers of two from a high percentile of each map's values on
the calibration pictures; weights are int8 with an 8-bit multiplier and shift
per layer, or per group of 8 output channels where the recipe says so; biases
are int8 with their own multiplier and shift.  A recipe may first rescale the
float network's maps exactly (gains.py: channels evened out, each map's range
put at the top of its int8 range) and round the weights adaptively
(rounding.py), after refitting each layer to the float network's own maps
(float_target).  Biases are then corrected layer by layer in network order:
each convolution is compared, on the same quantised input, with the float
convolution, and the per-channel mean difference is removed.  The recipes and
what they were measured to gain: docs/quantisation.md.

Everything drawn at random (which calibration pictures, which values of each
map, which pictures correct the biases and set the channel gains) comes from
--seed (sampling.py), so the same arguments give the same description, tables
and gains byte for byte.  --eval reports the mAP50 and mAP50:95 of the best
100 boxes of each evaluation picture and the agreement with the float
network's detections; --eval --draws N quantises every recipe with the seeds
S to S + N - 1 and reports, per recipe, the mean and range of each figure
and the paired difference from the baseline recipe with its standard error;
nothing is written then.
"""

import argparse
import math
import multiprocessing
import os
import sys
import time
from dataclasses import dataclass

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import needs  # noqa: E402

needs.modules('quantise', 'numpy', 'PIL', 'onnx')
import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402

import detections  # noqa: E402
import emit  # noqa: E402
import evaluate  # noqa: E402
import float_net  # noqa: E402
import gains  # noqa: E402
import graph  # noqa: E402
import int_sim  # noqa: E402
import pictures  # noqa: E402
import rounding  # noqa: E402
import sampling  # noqa: E402

INPUT_EXPONENT = 8      # the input tensor holds samples halved: one unit is 2.0
REQUANT_BYTES = ('acc_shift', 'acc_scale', 'bias_shift', 'bias_scale')
GAINS = ':gains'        # key of the map gains (gains.py) among a quantisation's layers
EQUALISE_PICTURES = 16  # calibration pictures whose channels set per-channel gains
HIGH_PERCENTILE = 99.99  # the percentile a recipe may take instead for some maps
HIGH = '@99.99'         # the key of a map's HIGH_PERCENTILE among the statistics
MAX_BOXES = 100         # the program reports at most this many boxes a picture
ROUNDING_COLUMNS = rounding.MAX_COLUMNS  # input positions of a picture behind the rounding's H


def unit(p):
    return 2.0 ** (p - 7)


def exponent_for(maxabs):
    """Smallest p >= 0 whose int8 range reaches maxabs."""
    if maxabs <= 0:
        return 0
    return max(0, 7 + math.ceil(math.log2(maxabs / 127.0)))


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


def per_channel(v, channels):
    """A layer's requantisation byte (an int) or its per-group bytes (an
    array of one per group of 8 output channels) as one value per channel."""
    if np.ndim(v) == 0:
        return v
    return np.repeat(np.asarray(v), 8)[:channels]


def group_max(a):
    """Largest magnitude of each group of 8 output channels (axis 0)."""
    m = np.abs(a).reshape(a.shape[0], -1).max(axis=1)
    m = np.concatenate([m, np.zeros(-m.size % 8)])
    return m.reshape(-1, 8).max(axis=1)


def quantise_conv(op, p_in, p_out, first_layer, grouped=False, group_bias=False):
    """int8 weights and requantisation bytes of one convolution.  grouped:
    one weight scale, acc_shift and acc_scale per group of 8 output channels
    instead of one per layer; group_bias: one bias_shift and bias_scale per
    group (the hardware's blocks carry both per group)."""
    w = op.attrs['w'].astype(np.float64)
    b = op.attrs['b'].astype(np.float64)
    in_unit = unit(p_in)
    if first_layer:
        w = w[:, ::-1]          # the input tensor is R, G, B; the network wants B, G, R
    layer = dict(stride=op.attrs['stride'], pad=op.attrs['pad'], in_unit=in_unit, out_unit=unit(p_out),
                 group_bias=group_bias or grouped, grouped=grouped)
    set_weights(layer, w)
    set_bias(layer, b)
    if op.kind == 'pred':
        layer['hi'], layer['lo'] = 127, -128
    else:
        layer['hi'], layer['lo'] = 127, 0   # rectifier, ceiling at the top of the map's range
    return layer


def set_weights(layer, w):
    """The int8 weights of float weights w (as the layer reads its input),
    their step and the product bytes acc_shift and acc_scale, per layer or
    per group of 8 output channels (layer['grouped'])."""
    in_unit, out_unit = layer['in_unit'], layer['out_unit']
    o = w.shape[0]
    if layer['grouped']:
        # A group without weights keeps the layer's scale: any scale gives it
        # zero sums, and a vanishing one has no product shift.
        peaks = group_max(w)
        sw = np.maximum(np.where(peaks > 0, peaks, np.abs(w).max()) / 127.0, 1e-12)
        scales = [product_scale(float(s) * in_unit / out_unit) for s in sw]
        c = np.array([x[0] for x in scales])
        bscale = np.array([x[1] for x in scales])
        sw_channel = per_channel(sw, o)[:, None, None, None]
    else:
        sw = max(np.abs(w).max() / 127.0, 1e-12)
        c, bscale = product_scale(sw * in_unit / out_unit)
        sw_channel = sw
    layer['w'] = np.clip(np.rint(w / sw_channel), -127, 127).astype(np.int64)
    layer['w_step'] = np.broadcast_to(np.ravel(sw_channel), (o,)).astype(np.float64)
    layer['acc_shift'], layer['acc_scale'] = c, bscale
    layer['float_w'] = w


def set_bias(layer, b_real):
    units = b_real / layer['out_unit']
    if layer['group_bias']:
        scales = [bias_scale(float(m)) for m in group_max(units)]
        a = np.array([x[0] for x in scales])
        wb = np.array([x[1] for x in scales])
    else:
        a, wb = bias_scale(float(np.abs(units).max()))
    layer['bias_shift'], layer['bias_scale'] = a, wb
    wb_c = per_channel(wb, units.size)
    step = np.where(wb_c > 0, wb_c / 2.0 ** per_channel(a, units.size), 1.0)
    layer['b'] = np.where(wb_c > 0, np.clip(np.rint(units / step), -128, 127), 0).astype(np.int64)
    layer['float_b'] = b_real


# ---------------------------------------------------------------------------
# Integer simulation of the whole operator list.

def run_op(op, env, q, p, pre=False, sums=None):
    """One operator's integer output; pre: a convolution's before its clamp;
    sums: a convolution's sums of weight x input, where known."""
    x = [env[i] for i in op.ins]
    if op.kind in ('conv', 'dw', 'pred'):
        layer = q[op.out]
        dw = op.kind == 'dw'
        s = int_sim.conv_sum(x[0], layer['w'], layer['stride'], layer['pad'], dw) if sums is None else sums
        o = layer['w'].shape[0]
        qv = int_sim.requantise(s, layer['b'], *(per_channel(layer[k], o) for k in REQUANT_BYTES))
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


def quantise_all(ops, p, recipe):
    q = {}
    first = True
    for op in ops:
        if op.kind in ('conv', 'dw', 'pred'):
            p_in = p[op.ins[0]]
            q[op.out] = quantise_conv(op, p_in, p[op.out], first, op.kind in recipe.group,
                                      op.kind in recipe.group_bias)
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

CONV_KINDS = ('conv', 'dw', 'pred')


def float_conv(op, layer, x):
    """The float convolution of `layer` on x (float units)."""
    return float_net.conv2d(x.astype(np.float32), layer['float_w'].astype(np.float32),
                            layer['float_b'].astype(np.float32), layer['stride'],
                            [layer['pad']] * 4, x.shape[0] if op.kind == 'dw' else 1)


def correction_terms(op, layer, env, q, p, run=None, float_layer=float_conv):
    """One input's per-channel sums of (quantised - float) output, where the
    float output is inside the map's range (and, for a layer marked
    active_only, above zero), and their counts."""
    x = env[op.ins[0]].astype(np.float64) * layer['in_unit']
    ref = float_layer(op, layer, x)
    qv = (run or run_op)(op, env, q, p, pre=True).astype(np.float64) * layer['out_unit']
    inside = (np.abs(ref) < 127 * layer['out_unit'])
    if layer.get('active_only'):
        inside &= ref > 0           # where the float layer's rectifier lets its output through
    return ((qv - ref) * inside).sum(axis=(1, 2)), inside.sum(axis=(1, 2))


def float_op(op, fenv, q):
    """The float output of one operator of the (gained) operator list, as
    the float network computes it, from the float maps fenv; the first
    convolution reads the input tensor (as its layer's float weights do)."""
    x = [fenv[i] for i in op.ins]
    if op.kind in CONV_KINDS:
        dw = op.kind == 'dw'
        layer = q[op.out]
        if layer.get('first'):
            w, b = layer['float_w'], layer['float_b']
        else:
            w, b = op.attrs['w'], op.attrs['b']
        y = float_net.conv2d(x[0], np.asarray(w, dtype=np.float32), np.asarray(b, dtype=np.float32),
                             layer['stride'], [layer['pad']] * 4, x[0].shape[0] if dw else 1)
        return y if op.kind == 'pred' else np.maximum(y, 0)
    if op.kind == 'add':
        return x[0] + x[1]
    if op.kind == 'cat':
        return np.concatenate(x, axis=0)
    if op.kind == 'catw':
        return np.concatenate(x, axis=2)
    if op.kind == 'max':
        return float_net.maxpool2d(x[0], op.attrs['k'], 1, [op.attrs['pad']] * 4)
    if op.kind == 'up':
        return x[0].repeat(2, axis=1).repeat(2, axis=2)
    if op.kind == 'sig':
        return (1.0 / (1.0 + np.exp(-np.clip(x[0], -60, 60)))).astype(np.float32)
    if op.kind == 'flat':
        c, h, w = x[0].shape
        return x[0].reshape(c, 1, h * w)
    return x[0]                                  # clip: the float network's maps are not clamped


def fit_layer(op, layer, envs, fenvs, seed, cache, max_columns=rounding.MAX_COLUMNS):
    """Refits a convolution's float weights and bias (rounding.fit_to_float)
    so that, on its quantised inputs, it gives what the float layer gives
    on the float network's inputs; the layer's weight step and product bytes
    follow the new weights.  Returns the H of its inputs.  cache: the sums
    of the inputs already seen, by input and shape."""
    dw = op.kind == 'dw'
    key = (op.ins[0], op.attrs['k'], layer['stride'], layer['pad'], dw)
    if key not in cache:
        pairs = ((env[op.ins[0]].astype(np.float64) * layer['in_unit'], fenv[op.ins[0]].astype(np.float64))
                 for env, fenv in zip(envs, fenvs))
        cache[key] = rounding.float_sums(pairs, op.attrs['k'], layer['stride'], layer['pad'], dw, seed,
                                         max_columns)
    sums = cache[key]
    w, b = rounding.fit_to_float(layer['float_w'], layer['float_b'], sums, dw)
    set_weights(layer, w)
    set_bias(layer, b)
    return sums[0]


SUMS = ':sums'            # key of the current layer's sums among a picture's maps


def _with_sums(op, env, q, p, pre=False):
    return run_op(op, env, q, p, pre, env[SUMS])


def correct_biases(ops, q, p, tensors, final, round_weights=False, seed=0, input_name='images',
                   run=None, float_layer=float_conv, weighted=CONV_KINDS, roundable=None,
                   float_target=False, max_columns=rounding.MAX_COLUMNS):
    """With round_weights, each convolution's weights are first rounded
    adaptively (rounding.py) on the same pictures and quantised inputs.
    With float_target (the shipped network only), each convolution after
    the first is first refitted to the float network's own maps (fit_layer),
    which runs beside in float.  max_columns: input positions of each
    picture behind the rounding's H.

    A graph other than the shipped network's (tools/compile) passes its
    input's name, its integer model run(op, env, q, p, pre), its float
    layer float_layer(op, layer, x), the operator kinds that carry weights
    and roundable(op), whether rounding.py can round an operator's weights
    (default: every convolution)."""
    shared_sums = run is None       # the shipped network: each layer's sums computed once a picture
    run = run or run_op
    envs = [{input_name: t} for t in tensors]
    hessians, fitted = {}, {}       # layers that read the same input share their H
    fenvs = [{input_name: t.astype(np.float32) * np.float32(unit(INPUT_EXPONENT))} for t in tensors] \
        if float_target else []
    last_use = {}
    for i, op in enumerate(ops):
        for t in op.ins:
            last_use[t] = i
    for i, op in enumerate(ops):
        if op.kind in weighted:
            layer = q[op.out]
            h = None
            if float_target:
                if op.ins[0] == input_name:
                    layer['first'] = True
                else:
                    h = fit_layer(op, layer, envs, fenvs, seed, fitted, max_columns)
            if round_weights and (roundable(op) if roundable else op.kind in CONV_KINDS):
                if h is None:
                    key = (op.ins[0], op.attrs['k'], layer['stride'], layer['pad'], op.kind == 'dw')
                    if key not in hessians:
                        hessians[key] = rounding.hessian(
                            [env[op.ins[0]].astype(np.float64) * layer['in_unit'] for env in envs],
                            op.attrs['k'], layer['stride'], layer['pad'], op.kind == 'dw', seed, max_columns)
                    h = hessians[key]
                layer['w'] = rounding.round_weights(layer['float_w'], layer['w_step'], h, op.kind == 'dw')
            diffs, counts = 0.0, 0.0
            for env in envs:
                if shared_sums:
                    env[SUMS] = int_sim.conv_sum(env[op.ins[0]], layer['w'], layer['stride'], layer['pad'],
                                                 op.kind == 'dw')
                d, c = correction_terms(op, layer, env, q, p, _with_sums if shared_sums else run, float_layer)
                diffs = diffs + d
                counts = counts + c
            delta = diffs / np.maximum(counts, 1)
            set_bias(layer, layer['float_b'] - delta)
        for env in envs:
            if SUMS in env:
                env[op.out] = _with_sums(op, env, q, p).astype(np.int16)
                del env[SUMS]
            else:
                env[op.out] = run(op, env, q, p).astype(np.int16)
            for t in op.ins:
                if last_use.get(t) == i and t != input_name:
                    del env[t]
        for fenv in fenvs:
            fenv[op.out] = float_op(op, fenv, q).astype(np.float32)
            for t in op.ins:
                if last_use.get(t) == i and t != input_name:
                    del fenv[t]


# ---------------------------------------------------------------------------
# Recipes: the choices a quantisation makes, named so that they can be judged
# against each other over several draws.

@dataclass(frozen=True)
class Recipe:
    name: str
    what: str
    calib: int = None          # calibration pictures drawn; None: all of them
    group: tuple = ()          # layer kinds requantised per group of 8 outputs
    group_bias: tuple = ()     # layer kinds with only their bias scale per group
    gains: bool = False        # every free map rescaled to fill its int8 range (gains.py)
    equalise: float = 0.0      # strength of the per-channel gains (gains.py), 0: none
    rounding: bool = False     # weights rounded adaptively before bias correction (rounding.py)
    high: tuple = ()           # layer kinds whose maps take the HIGH_PERCENTILE
    correct: int = None        # bias-correction pictures, where not --correct's
    float_target: bool = False  # each layer refitted to the float network's maps (fit_layer)
    equalise_pictures: int = EQUALISE_PICTURES  # calibration pictures behind the per-channel gains
    columns: int = ROUNDING_COLUMNS  # input positions of a picture behind the rounding's H
    active_only: bool = False  # rectified layers' biases corrected where the float output is positive


RECIPES = {r.name: r for r in (
    Recipe('layer-64', 'per-layer requantisation, 64 calibration pictures', calib=64),
    Recipe('layer', 'per-layer requantisation, every calibration picture'),
    Recipe('group', 'as layer, ordinary convolutions requantised per group', group=('conv',)),
    Recipe('group-bias', 'as group, and per-group bias scales in depthwise and prediction layers',
           group=('conv',), group_bias=('dw', 'pred')),
    Recipe('gain', 'as layer, every free map rescaled to fill its int8 range', gains=True),
    Recipe('eq25', 'as gain, channels equalised with strength 0.25', gains=True, equalise=0.25),
    Recipe('eq50', 'as gain, channels equalised with strength 0.5', gains=True, equalise=0.5),
    Recipe('eq75', 'as gain, channels equalised with strength 0.75', gains=True, equalise=0.75),
    Recipe('eq100', 'as gain, channels equalised with strength 1', gains=True, equalise=1.0),
    Recipe('eq50-group', 'as eq50, ordinary convolutions requantised per group', group=('conv',),
           gains=True, equalise=0.5),
    Recipe('eq100-group', 'as eq100, ordinary convolutions requantised per group', group=('conv',),
           gains=True, equalise=1.0),
    Recipe('round', 'as layer, weights rounded adaptively', rounding=True),
    Recipe('group-round', 'as group, weights rounded adaptively', group=('conv',), rounding=True),
    Recipe('gall-round', 'as group-round, every layer requantised per group',
           group=('conv', 'dw', 'pred'), rounding=True),
    Recipe('gain-group-round', 'as gain-group, weights rounded adaptively', group=('conv',),
           gains=True, rounding=True),
    Recipe('eq50-group-round', 'as eq50-group, weights rounded adaptively', group=('conv',),
           gains=True, equalise=0.5, rounding=True),
    Recipe('eq25-group-round', 'as eq50-group-round, strength 0.25', group=('conv',),
           gains=True, equalise=0.25, rounding=True),
    Recipe('eq50-group-round-c64', 'as eq50-group-round, biases corrected on 64 pictures',
           group=('conv',), gains=True, equalise=0.5, rounding=True, correct=64),
    Recipe('eq50-group-round-dw', 'as eq50-group-round, depthwise maps from the 99.99th percentile',
           group=('conv',), gains=True, equalise=0.5, rounding=True, high=('dw',)),
    Recipe('eq50-group-round-dw-c64', 'as eq50-group-round-dw, biases corrected on 64 pictures',
           group=('conv',), gains=True, equalise=0.5, rounding=True, high=('dw',), correct=64),
    Recipe('eq50-group-dw-c64', 'as eq50-group-round-dw-c64, weights rounded to nearest',
           group=('conv',), gains=True, equalise=0.5, high=('dw',), correct=64),
    Recipe('eq25-group-round-dw-c64', 'as eq50-group-round-dw-c64, strength 0.25',
           group=('conv',), gains=True, equalise=0.25, rounding=True, high=('dw',), correct=64),
    Recipe('eq50-group-round-gall', 'as eq50-group-round, every layer requantised per group',
           group=('conv', 'dw', 'pred'), gains=True, equalise=0.5, rounding=True),
    Recipe('eq50-group-round-gall-c64', 'as eq50-group-round-gall, biases corrected on 64 pictures',
           group=('conv', 'dw', 'pred'), gains=True, equalise=0.5, rounding=True, correct=64),
    Recipe('gain-group', 'as gain, ordinary convolutions requantised per group', group=('conv',),
           gains=True),
    Recipe('eq50-group-round-gall-c64-ft', 'as eq50-group-round-gall-c64, each layer refitted to the '
           'float network\'s maps from its quantised input', group=('conv', 'dw', 'pred'), gains=True,
           equalise=0.5, rounding=True, correct=64, float_target=True),
    Recipe('eq50-group-round-gall-c64-e64', 'as eq50-group-round-gall-c64, channel gains from 64 pictures',
           group=('conv', 'dw', 'pred'), gains=True, equalise=0.5, rounding=True, correct=64,
           equalise_pictures=64),
    Recipe('eq50-group-round-gall-c128', 'as eq50-group-round-gall-c64, on all 128 pictures, 1024 positions '
           'of each behind the rounding', group=('conv', 'dw', 'pred'), gains=True, equalise=0.5,
           rounding=True, correct=128, columns=1024),
    Recipe('eq50-group-round-gall-c128-e128', 'as eq50-group-round-gall-c128, channel gains from all 128 '
           'pictures', group=('conv', 'dw', 'pred'), gains=True, equalise=0.5, rounding=True, correct=128,
           columns=1024, equalise_pictures=128),
    Recipe('eq50-group-round-gall-c128-e128-ft', 'as eq50-group-round-gall-c128-e128, each layer refitted '
           'to the float network\'s maps', group=('conv', 'dw', 'pred'), gains=True, equalise=0.5,
           rounding=True, correct=128, columns=1024, equalise_pictures=128, float_target=True),
    Recipe('eq50-group-round-gall-c64-act', 'as eq50-group-round-gall-c64, rectified layers\' biases '
           'corrected where the float output is positive', group=('conv', 'dw', 'pred'), gains=True,
           equalise=0.5, rounding=True, correct=64, active_only=True),
    Recipe('eq50-group-round-gall-c128-act', 'as eq50-group-round-gall-c128, rectified layers\' biases '
           'corrected where the float output is positive', group=('conv', 'dw', 'pred'), gains=True,
           equalise=0.5, rounding=True, correct=128, columns=1024, active_only=True),
    Recipe('eq50-group-round-gall-c64-dw', 'as eq50-group-round-gall-c64, depthwise maps from the 99.99th '
           'percentile', group=('conv', 'dw', 'pred'), gains=True, equalise=0.5, rounding=True, correct=64,
           high=('dw',)),
    Recipe('eq75-group-round-gall-c64', 'as eq50-group-round-gall-c64, strength 0.75',
           group=('conv', 'dw', 'pred'), gains=True, equalise=0.75, rounding=True, correct=64),
    Recipe('eq25-group-round-gall-c64', 'as eq50-group-round-gall-c64, strength 0.25',
           group=('conv', 'dw', 'pred'), gains=True, equalise=0.25, rounding=True, correct=64),
)}
SHIPPED_RECIPE = 'eq50-group-round-gall-c64'


# ---------------------------------------------------------------------------
# Work shared with worker processes.  The pool is forked after `_shared` is
# filled, so the float network and the pictures are not sent to each worker.

_shared = {}


class Network:
    """What calibration and a recipe need of a network: its operator list,
    its input's name, the float input and the integer input tensor of each
    calibration input (by index), float passes (run(x, keep=True) -> (out,
    {float tensor: values}), as FloatNet's) and its own exponents,
    quantisation and bias correction.  This one is the shipped network's
    (graph.py's operators); tools/compile gives its own graph's."""
    input_name = 'images'

    def __init__(self, net, ops, final, paths):
        self.net, self.ops, self.final, self.paths = net, ops, final, paths

    def float_input(self, i):
        return pictures.float_input(pictures.letterbox(self.paths[i])[0])

    def tensor(self, i):
        return pictures.program_tensor(pictures.letterbox(self.paths[i])[0]).transpose(2, 0, 1).astype(np.int16)

    def run(self, x, keep=True):
        return self.net.run(x, keep=keep)

    def exponents(self, ops, stats):
        return assign_exponents(ops, stats)

    def quantise(self, ops, p, recipe):
        return quantise_all(ops, p, recipe)

    def correct(self, ops, q, p, tensors, recipe, seed):
        if recipe.active_only:
            for op in ops:
                if op.kind in ('conv', 'dw'):
                    q[op.out]['active_only'] = True
        correct_biases(ops, q, p, tensors, self.final, recipe.rounding, seed,
                       float_target=recipe.float_target, max_columns=recipe.columns)


def load(shared, model_file=None):
    """Reads the float network (model_file, else the shared folder's) and
    lists the calibration pictures, by name."""
    net = float_net.FloatNet(model_file or os.path.join(shared, needs.FLOAT_NETWORK))
    ops, final = graph.build_ops(net)
    calib_dir = os.path.join(shared, 'pictures/calib')
    calib = [os.path.join(calib_dir, n) for n in sorted(os.listdir(calib_dir))]
    use(Network(net, ops, final, calib), shared=shared)


def use(network, **more):
    """Makes `network` the one calibrated and quantised (before a pool forks)."""
    _shared.update(net=network.net, ops=network.ops, final=network.final, network=network,
                   maps=sampling.wanted_maps(network.ops), calib=network.paths, **more)


def _pool(jobs):
    if jobs <= 1:
        return None
    return multiprocessing.get_context('fork').Pool(jobs)


def _map(pool, fn, items):
    return pool.map(fn, items, chunksize=1) if pool else [fn(i) for i in items]


def _calibrate_pictures(job):
    """Percentile accumulators over some calibration pictures for every plan
    (seed, picture indices) that uses them: {(plan, map): Percentile}."""
    indices, plans = job
    network, maps = _shared['network'], _shared['maps']
    acc = {}
    for i in indices:
        users = [(k, seed) for k, (seed, chosen) in enumerate(plans) if i in chosen]
        if not users:
            continue
        _, env = network.run(network.float_input(i), keep=True)
        for seed in sorted({seed for _, seed in users}):
            samples = sampling.picture_samples(env, maps, seed, i)
            for k, _ in (u for u in users if u[1] == seed):
                for t in maps:
                    key = (k, t)
                    if key not in acc:
                        acc[key] = sampling.Percentile(len(plans[k][1]))
                    acc[key].add(samples[t])
    return acc


def calibrate(plans, pool, jobs):
    """Map statistics for each plan (seed, sorted picture indices), from one
    float pass per picture however many plans use it."""
    plans = [(seed, frozenset(chosen)) for seed, chosen in plans]
    everything = sorted(set().union(*(chosen for _, chosen in plans)))
    chunks = [(everything[j::jobs], plans) for j in range(max(jobs, 1))]
    merged = {}
    for acc in _map(pool, _calibrate_pictures, chunks):
        for key, part in acc.items():
            if key in merged:
                merged[key].merge(part)
            else:
                merged[key] = part
    out = [{t: merged[(k, t)].value() for t in _shared['maps']} for k in range(len(plans))]
    for k, stats in enumerate(out):
        stats.update({t + HIGH: merged[(k, t)].value(HIGH_PERCENTILE) for t in _shared['maps']})
    return out


def correction_count(recipe, correct):
    """Pictures the biases are corrected on: the recipe's own count where it
    names one, else `correct` (0: no correction)."""
    return recipe.correct if correct and recipe.correct else correct


def quantise_recipe(recipe, seed, stats, calib, correct, network=None):
    """Exponents and quantised layers for one draw, biases corrected on
    `correct` of the calibration pictures (indices `calib`); of `network`
    (default: the one `use` named)."""
    network = network or _shared['network']
    ops = network.ops
    if recipe.high:
        stats = dict(stats)
        for op in ops:
            if op.kind in recipe.high:
                stats[op.float_ref] = stats[op.float_ref + HIGH]
    correct = correction_count(recipe, correct)
    gain = None
    if recipe.gains:
        ranges = None
        if recipe.equalise:
            chosen = sampling.correction_pictures(seed, recipe.equalise_pictures, calib)
            inputs = [network.float_input(i) for i in chosen]
            # More pictures, fewer values of each: the same memory.
            per_picture = 4096 * EQUALISE_PICTURES // max(recipe.equalise_pictures, EQUALISE_PICTURES)
            ranges = gains.channel_ranges(network, ops, inputs, seed, per_picture=per_picture,
                                          high=recipe.high, high_percentile=HIGH_PERCENTILE)
        gain = gains.choose(ops, stats, ranges, recipe.equalise, network.input_name)
        ops, stats = gains.apply(ops, stats, gain, ranges)
    p = network.exponents(ops, stats)
    q = network.quantise(ops, p, recipe)
    if gain is not None:
        q[GAINS] = gain
    if correct:
        tensors = [network.tensor(i) for i in sampling.correction_pictures(seed, correct, calib)]
        network.correct(ops, q, p, tensors, recipe, seed)
    return p, q


# ---------------------------------------------------------------------------
# Evaluation: mAP at IoU 0.5 on the evaluation pictures, and the agreement
# with the float network (its own confident detections taken as the truth).

def _float_eval_picture(name):
    img_dir = os.path.join(_shared['shared'], 'pictures/eval/images')
    lab_dir = os.path.join(_shared['shared'], 'pictures/eval/labels')
    path = os.path.join(img_dir, name)
    w, h = Image.open(path).size
    rgb, scale = pictures.letterbox(path)
    fout, _ = _shared['net'].run(pictures.float_input(rgb))
    truth = evaluate.read_labels(os.path.join(lab_dir, os.path.splitext(name)[0] + '.txt'), w * scale, h * scale)
    x = pictures.program_tensor(rgb).transpose(2, 0, 1).astype(np.int16)
    return detections.decode(fout)[:MAX_BOXES], truth, x


def float_reference(pool, limit=None):
    """What every quantisation is compared with: the float detections (the
    best MAX_BOXES of each picture, as the program reports them), the labels
    and the program's input tensors of the evaluation pictures."""
    names = sorted(os.listdir(os.path.join(_shared['shared'], 'pictures/eval/images')))[:limit]
    done = _map(pool, _float_eval_picture, names)
    ref = dict(names=names,
               fdets={n: d[0] for n, d in zip(names, done)},
               truths={n: d[1] for n, d in zip(names, done)},
               tensors={n: d[2] for n, d in zip(names, done)})
    ref['fmap'], ref['fmap95'] = evaluate.mean_aps(evaluate.class_table(ref['fdets'], ref['truths']))
    ref['ftruth'] = {n: [(d[1], *d[2:]) for d in ds if d[0] >= 0.3] for n, ds in ref['fdets'].items()}
    return ref


def score(q, p, ref):
    """(mAP50, mAP50:95, agreement with the float detections) of a quantised
    network, its detections limited as the float network's are."""
    ops, final = _shared['ops'], _shared['final']
    qdets = {}
    for name in ref['names']:
        cells = simulate(ops, q, p, ref['tensors'][name], final)       # (85, 1, 3549)
        qout = cells[:, 0, :].T.astype(np.float64) * unit(p[final])
        qdets[name] = detections.decode(qout)[:MAX_BOXES]
    m50, m95 = evaluate.mean_aps(evaluate.class_table(qdets, ref['truths']))
    return m50, m95, evaluate.average_precision(qdets, ref['ftruth'])


FIGURES = ('mAP50', 'mAP50:95', 'agreement')


def _judge_draw(job):
    recipe, seed, stats, calib, correct = job
    t0 = time.time()
    p, q = quantise_recipe(recipe, seed, stats, calib, correct)
    t1 = time.time()
    figures = score(q, p, _shared['ref'])
    return (*figures, t1 - t0, time.time() - t1)


def judge(recipes, baseline, seeds, args, pool):
    """Quantises every recipe with every seed and reports mean and range of
    the mAP50, the mAP50:95 and the agreement, and the paired differences
    from baseline."""
    total = len(_shared['calib'])
    t0 = time.time()
    plans = {}
    for r in recipes:
        for seed in seeds:
            chosen = tuple(sampling.calibration_pictures(seed, args.calib or r.calib, total))
            plans.setdefault((seed, chosen), len(plans))
    stats = calibrate(list(plans), pool, args.jobs)
    print('calibrated %d draws (%.0f s)' % (len(plans), time.time() - t0), flush=True)
    _shared['ref'] = float_reference(pool, args.eval_limit)
    print('float network mAP50 %.4f mAP50:95 %.4f on %d pictures (%.0f s)'
          % (_shared['ref']['fmap'], _shared['ref']['fmap95'], len(_shared['ref']['names']),
             time.time() - t0), flush=True)
    jobs = []
    for r in recipes:
        for seed in seeds:
            chosen = tuple(sampling.calibration_pictures(seed, args.calib or r.calib, total))
            jobs.append((r, seed, stats[plans[(seed, chosen)]], chosen, args.correct))
    if pool:   # the pool was forked before the float reference existed
        pool.close()
        pool = _pool(args.jobs)
    results = _map(pool, _judge_draw, jobs)
    if pool:
        pool.close()
    table = {}
    for (r, seed, *_), res in zip(jobs, results):
        table.setdefault(r.name, []).append(res)
    quant_times = [res[3] for res in results]
    print('one quantisation (calibration statistics aside): %.0f s mean, %.0f to %.0f s; '
          'one evaluation %.0f s' % (np.mean(quant_times), min(quant_times), max(quant_times),
                                     np.mean([res[4] for res in results])))
    print('seeds %s; calibration on %s of the %d pictures, bias correction on %d of those'
          % (', '.join(map(str, seeds)), args.calib or 'each recipe\'s count (all where none)',
             total, args.correct))
    report(recipes, baseline, table, _shared['ref'])


def _mean_range(values):
    v = np.asarray(values)
    return '%.4f [%.4f, %.4f]' % (v.mean(), v.min(), v.max())


def _paired(values, base):
    d = np.asarray(values) - np.asarray(base)
    se = d.std(ddof=1) / math.sqrt(d.size) if d.size > 1 else float('nan')
    return '%+.4f ± %.4f' % (d.mean(), se)


def report(recipes, baseline, table, ref=None):
    """Per figure: each recipe's mean and range over the draws (and its ratio
    to the float network's), and the paired difference from baseline."""
    base = table[baseline.name]
    floats = {'mAP50': ref['fmap'], 'mAP50:95': ref['fmap95']} if ref else {}
    for k, figure in enumerate(FIGURES):
        print('%-12s %-28s %-8s %s' % (figure, 'mean [range]', 'x float', '- ' + baseline.name))
        for r in recipes:
            values = [x[k] for x in table[r.name]]
            ratio = '%.4f' % (np.mean(values) / floats[figure]) if figure in floats else ''
            paired = _paired(values, [x[k] for x in base]) if r is not baseline else ''
            print('  %-10s %-28s %-8s %s' % (r.name, _mean_range(values), ratio, paired))
    for r in recipes:
        for k, figure in enumerate(FIGURES):
            print('%-11s per draw %-9s %s' % (r.name, figure, ' '.join('%.4f' % x[k] for x in table[r.name])))


# ---------------------------------------------------------------------------

def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('--shared', default=os.path.join(here, '../../../shared'))
    ap.add_argument('--recipe', default=SHIPPED_RECIPE, choices=sorted(RECIPES))
    ap.add_argument('--seed', type=int, default=0, help='seed of every draw (default 0)')
    ap.add_argument('--calib', type=int, default=None,
                    help='calibration pictures drawn (default: the recipe\'s; all for most)')
    ap.add_argument('--correct', type=int, default=32, help='bias-correction pictures drawn')
    ap.add_argument('--no-correction', action='store_true')
    ap.add_argument('--eval', action='store_true')
    ap.add_argument('--eval-limit', type=int, default=None)
    ap.add_argument('--draws', type=int, default=0,
                    help='with --eval: judge --recipes over this many seeds (seed, seed + 1, ...)')
    ap.add_argument('--recipes', default='layer,' + SHIPPED_RECIPE,
                    help='recipes judged by --draws, comma-separated')
    ap.add_argument('--baseline', default=None, help='recipe the others are paired with (default: first)')
    ap.add_argument('--jobs', type=int, default=1, help='worker processes')
    ap.add_argument('--out', default=os.path.join(here, '../../model/description/yolox'))
    ap.add_argument('--model', metavar='FILE', default=None,
                    help='the float network (ONNX; default: the shared folder\'s)')
    args = ap.parse_args()
    model_file = needs.model('quantise', args.shared, args.model)
    needs.shared('quantise', args.shared, 'pictures/calib',
                 *(['pictures/eval/images', 'pictures/eval/labels'] if args.eval else []))
    if args.draws and not args.eval:
        ap.error('--draws judges recipes: it needs --eval')
    if args.no_correction:
        args.correct = 0

    t0 = time.time()
    load(args.shared, model_file)
    ops, final = _shared['ops'], _shared['final']
    pool = _pool(args.jobs)

    if args.draws:
        try:
            recipes = [RECIPES[n] for n in args.recipes.split(',')]
            baseline = RECIPES[args.baseline] if args.baseline else recipes[0]
        except KeyError as e:
            ap.error('unknown recipe %s (known: %s)' % (e, ', '.join(RECIPES)))
        if baseline not in recipes:
            recipes.insert(0, baseline)
        judge(recipes, baseline, [args.seed + d for d in range(args.draws)], args, pool)
        return

    recipe = RECIPES[args.recipe]
    chosen = sampling.calibration_pictures(args.seed, args.calib or recipe.calib, len(_shared['calib']))
    stats = calibrate([(args.seed, chosen)], pool, args.jobs)[0]
    print('recipe %s (%s), seed %d: calibrated on %d pictures (%.0f s)'
          % (recipe.name, recipe.what, args.seed, len(chosen), time.time() - t0), flush=True)
    p, q = quantise_recipe(recipe, args.seed, stats, chosen, args.correct)
    corrected = correction_count(recipe, args.correct)
    print('biases corrected on %d pictures (%.0f s)' % (min(corrected, len(chosen)), time.time() - t0),
          flush=True)
    if pool:
        pool.close()
    if args.eval:
        t1 = time.time()
        pool = _pool(args.jobs)
        ref = float_reference(pool, args.eval_limit)
        if pool:
            pool.close()
        qm, qm95, agree = score(q, p, ref)
        print('mAP50 float %.4f  int8 %.4f  (%.1f %%)  mAP50:95 float %.4f  int8 %.4f  (%.1f %%)  '
              'int8 vs float detections %.4f  (%.0f s)'
              % (ref['fmap'], qm, 100 * qm / max(ref['fmap'], 1e-9), ref['fmap95'], qm95,
                 100 * qm95 / max(ref['fmap95'], 1e-9), agree, time.time() - t1), flush=True)
    emit.write(ops, q, p, final, args.out)
    out = os.path.relpath(args.out)
    # The maps' gains, for compare_float.py; a network without them has none.
    if GAINS in q:
        gains.write(args.out + '.gains', ops, q[GAINS])
    elif os.path.exists(args.out + '.gains'):
        os.remove(args.out + '.gains')
    print('wrote %s.net, %s.tables%s (%.0f s)'
          % (out, out, ' and %s.gains' % out if GAINS in q else '', time.time() - t0))


if __name__ == '__main__':
    main()
