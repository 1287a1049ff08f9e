"""The float network of an ONNX file evaluated in numpy (float64), for the
operators the compiler maps: the reference the zoo's signal-to-noise ratios
are measured against.  Tensors keep their batch axis.

  FloatGraph(path).run(x) -> [outputs in ONNX order]
"""

import math

import numpy as np
import onnx
from onnx import numpy_helper


def _attrs(node):
    return {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}


def _windows(xp, kh, kw, sh, sw, ho, wo):
    n, c = xp.shape[:2]
    out = np.empty((n, c, kh, kw, ho, wo))
    for i in range(kh):
        for j in range(kw):
            out[:, :, i, j] = xp[:, :, i:i + sh * (ho - 1) + 1:sh, j:j + sw * (wo - 1) + 1:sw]
    return out


def conv(x, w, b, a):
    n, c, h, wd = x.shape
    o, cg, kh, kw = w.shape
    group = a.get('group', 1)
    sh, sw = a.get('strides', [1, 1])
    pads = a.get('pads', [0, 0, 0, 0])
    xp = np.pad(x, ((0, 0), (0, 0), (pads[0], pads[2]), (pads[1], pads[3])))
    ho = (h + pads[0] + pads[2] - kh) // sh + 1
    wo = (wd + pads[1] + pads[3] - kw) // sw + 1
    p = _windows(xp, kh, kw, sh, sw, ho, wo)
    og = o // group
    out = np.concatenate([
        np.einsum('ocij,ncijhw->nohw', w[g * og:(g + 1) * og], p[:, g * cg:(g + 1) * cg])
        for g in range(group)], axis=1)
    return out + (0 if b is None else b.reshape(1, -1, 1, 1))


def conv_transpose(x, w, b, a):
    n, ci, h, wd = x.shape
    _, co, kh, kw = w.shape
    sh, sw = a.get('strides', [1, 1])
    pads = a.get('pads', [0, 0, 0, 0])
    op = a.get('output_padding', [0, 0])
    full = np.zeros((n, co, (h - 1) * sh + kh + op[0], (wd - 1) * sw + kw + op[1]))
    for i in range(kh):
        for j in range(kw):
            full[:, :, i:i + sh * (h - 1) + 1:sh, j:j + sw * (wd - 1) + 1:sw] += \
                np.einsum('nchw,co->nohw', x, w[:, :, i, j])
    hout = full.shape[2] - pads[0] - pads[2]
    wout = full.shape[3] - pads[1] - pads[3]
    out = full[:, :, pads[0]:pads[0] + hout, pads[1]:pads[1] + wout]
    return out + (0 if b is None else b.reshape(1, -1, 1, 1))


def pool(x, a, kind):
    kh, kw = a['kernel_shape']
    sh, sw = a.get('strides', [1, 1])
    pads = a.get('pads', [0, 0, 0, 0])
    fill = -np.inf if kind == 'max' else 0.0
    xp = np.pad(x, ((0, 0), (0, 0), (pads[0], pads[2]), (pads[1], pads[3])), constant_values=fill)
    ho = (x.shape[2] + pads[0] + pads[2] - kh) // sh + 1
    wo = (x.shape[3] + pads[1] + pads[3] - kw) // sw + 1
    p = _windows(xp, kh, kw, sh, sw, ho, wo)
    if kind == 'max':
        return p.max(axis=(2, 3))
    if a.get('count_include_pad', 0) or not any(pads):
        return p.mean(axis=(2, 3))
    ones = np.pad(np.ones((1, 1) + x.shape[2:]), ((0, 0), (0, 0), (pads[0], pads[2]), (pads[1], pads[3])))
    return p.sum(axis=(2, 3)) / _windows(ones, kh, kw, sh, sw, ho, wo).sum(axis=(2, 3))


def softmax(x, axis):
    e = np.exp(x - x.max(axis=axis, keepdims=True))
    return e / e.sum(axis=axis, keepdims=True)


class FloatGraph:
    def __init__(self, path):
        self.model = onnx.load(path)
        g = self.model.graph
        self.inits = {i.name: numpy_helper.to_array(i) for i in g.initializer}
        self.input = g.input[0].name
        self.outputs = [o.name for o in g.output]

    def run(self, x, keep=False):
        env = dict((k, v.astype(np.float64) if v.dtype.kind == 'f' else v)
                   for k, v in self.inits.items())
        env[self.input] = np.asarray(x, dtype=np.float64)
        for node in self.model.graph.node:
            ins = [env[i] if i else None for i in node.input]
            a = _attrs(node)
            env[node.output[0]] = self._op(node.op_type, ins, a)
        self.env = env if keep else None
        return [env[o] for o in self.outputs]

    @staticmethod
    def _op(op, ins, a):
        x = ins[0]
        if op == 'Conv':
            return conv(x, ins[1], ins[2] if len(ins) > 2 else None, a)
        if op == 'ConvTranspose':
            return conv_transpose(x, ins[1], ins[2] if len(ins) > 2 else None, a)
        if op == 'Relu':
            return np.maximum(x, 0)
        if op == 'Clip':
            lo = ins[1] if len(ins) > 1 and ins[1] is not None else a.get('min', -np.inf)
            hi = ins[2] if len(ins) > 2 and ins[2] is not None else a.get('max', np.inf)
            return np.clip(x, lo, hi)
        if op == 'LeakyRelu':
            return np.where(x < 0, a.get('alpha', 0.01) * x, x)
        if op == 'Sigmoid':
            return 1 / (1 + np.exp(-x))
        if op == 'Tanh':
            return np.tanh(x)
        if op == 'HardSigmoid':
            return np.clip(a.get('alpha', 0.2) * x + a.get('beta', 0.5), 0, 1)
        if op == 'HardSwish':
            return x * np.clip(x / 6 + 0.5, 0, 1)
        if op == 'Mul':
            return x * ins[1]
        if op == 'Add':
            return x + ins[1]
        if op == 'Sub':
            return x - ins[1]
        if op == 'Div':
            return x / ins[1]
        if op == 'Concat':
            return np.concatenate(ins, axis=a['axis'])
        if op == 'MaxPool':
            return pool(x, a, 'max')
        if op == 'AveragePool':
            return pool(x, a, 'avg')
        if op == 'GlobalAveragePool':
            return x.mean(axis=(2, 3), keepdims=True)
        if op in ('Resize', 'Upsample'):
            scales = ins[2] if op == 'Resize' else ins[1]
            if op == 'Resize' and (scales is None or scales.size == 0):
                scales = ins[3] / np.array(x.shape)
            sh, sw = int(round(scales[2])), int(round(scales[3]))
            return x.repeat(sh, axis=2).repeat(sw, axis=3)
        if op == 'BatchNormalization':
            g, b, m, v = (t.reshape(1, -1, 1, 1) for t in ins[1:5])
            return (x - m) / np.sqrt(v + a.get('epsilon', 1e-5)) * g + b
        if op == 'Gemm':
            A = x.T if a.get('transA', 0) else x
            B = ins[1].T if a.get('transB', 0) else ins[1]
            y = a.get('alpha', 1.0) * A @ B
            return y + (a.get('beta', 1.0) * ins[2] if len(ins) > 2 and ins[2] is not None else 0)
        if op == 'MatMul':
            return x @ ins[1]
        if op == 'Softmax':
            return softmax(x, a.get('axis', -1))
        if op == 'LayerNormalization':
            axis = a.get('axis', -1)
            axes = tuple(range(axis % x.ndim, x.ndim))
            m = x.mean(axis=axes, keepdims=True)
            v = ((x - m) ** 2).mean(axis=axes, keepdims=True)
            y = (x - m) / np.sqrt(v + a.get('epsilon', 1e-5)) * ins[1]
            return y + (ins[2] if len(ins) > 2 and ins[2] is not None else 0)
        if op == 'Reshape':
            shape = [int(s) for s in ins[1]]
            shape = [x.shape[i] if s == 0 else s for i, s in enumerate(shape)]
            return x.reshape(shape)
        if op == 'Flatten':
            axis = a.get('axis', 1)
            return x.reshape(int(np.prod(x.shape[:axis])), -1)
        if op == 'Transpose':
            return x.transpose(a.get('perm', list(range(x.ndim))[::-1]))
        if op == 'Identity':
            return x
        raise NotImplementedError(op)


def snr_db(reference, value):
    """Signal-to-noise ratio of value against the reference, in dB."""
    ref = np.asarray(reference, dtype=np.float64).reshape(-1)
    err = ref - np.asarray(value, dtype=np.float64).reshape(-1)
    noise = float(np.sum(err * err))
    signal = float(np.sum(ref * ref))
    return math.inf if noise == 0 else 10 * math.log10(signal / noise)
