"""The float YOLOX network evaluated in numpy, straight from its ONNX file.

Only the operators this network uses are implemented: Conv (dense and
depthwise), Relu, Add, Concat, MaxPool, Sigmoid, Resize (nearest, integer
scale), Reshape and Transpose.  Every intermediate tensor can be kept, which
is what calibration needs.
"""

import numpy as np
import onnx
from onnx import numpy_helper


def _attrs(node):
    return {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}


def conv2d(x, w, b, stride, pads, group):
    """x: (C, H, W) float32; w: (O, C/group, k, k); returns (O, H', W')."""
    c, h, wd = x.shape
    o, cg, kh, kw = w.shape
    top, left, bottom, right = pads[0], pads[1], pads[2], pads[3]
    xp = np.pad(x, ((0, 0), (top, bottom), (left, right)))
    ho = (h + top + bottom - kh) // stride + 1
    wo = (wd + left + right - kw) // stride + 1
    # Patches (C, kh, kw, ho, wo) by strided slicing.
    patches = np.empty((c, kh, kw, ho, wo), dtype=np.float32)
    for i in range(kh):
        for j in range(kw):
            patches[:, i, j] = xp[:, i:i + stride * ho:stride, j:j + stride * wo:stride]
    if group == 1:
        out = np.tensordot(w.reshape(o, -1), patches.reshape(c * kh * kw, -1), axes=1)
        out = out.reshape(o, ho, wo)
    elif group == c and cg == 1 and o == c:
        out = np.einsum('cij,cijhw->chw', w[:, 0], patches, optimize=True)
    else:
        raise NotImplementedError('grouped convolution with group %d' % group)
    if b is not None:
        out = out + b[:, None, None]
    return out.astype(np.float32)


def maxpool2d(x, k, stride, pads):
    c, h, wd = x.shape
    xp = np.pad(x, ((0, 0), (pads[0], pads[2]), (pads[1], pads[3])), constant_values=-np.inf)
    ho = (h + pads[0] + pads[2] - k) // stride + 1
    wo = (wd + pads[1] + pads[3] - k) // stride + 1
    out = np.full((c, ho, wo), -np.inf, dtype=np.float32)
    for i in range(k):
        for j in range(k):
            out = np.maximum(out, xp[:, i:i + stride * ho:stride, j:j + stride * wo:stride])
    return out


class FloatNet:
    def __init__(self, path):
        self.model = onnx.load(path)
        g = self.model.graph
        self.inits = {i.name: numpy_helper.to_array(i).astype(np.float32)
                      if numpy_helper.to_array(i).dtype.kind == 'f' else numpy_helper.to_array(i)
                      for i in g.initializer}
        self.nodes = list(g.node)
        self.input_name = g.input[0].name
        self.output_name = g.output[0].name

    def run(self, image_bgr_chw, keep=False):
        """image: (3, 416, 416) float32 in the network's own B, G, R 0..255.
        Returns (output (3549, 85), dict of tensors without the batch axis or None)."""
        env = {self.input_name: image_bgr_chw.astype(np.float32)}
        get = lambda n: env[n] if n in env else self.inits[n]
        for node in self.nodes:
            a = _attrs(node)
            op = node.op_type
            if op == 'Conv':
                w = get(node.input[1])
                b = get(node.input[2]) if len(node.input) > 2 else None
                y = conv2d(get(node.input[0]), w, b, a['strides'][0], a['pads'], a.get('group', 1))
            elif op == 'Relu':
                y = np.maximum(get(node.input[0]), 0)
            elif op == 'Sigmoid':
                y = 1.0 / (1.0 + np.exp(-get(node.input[0])))
            elif op == 'Add':
                y = get(node.input[0]) + get(node.input[1])
            elif op == 'MaxPool':
                y = maxpool2d(get(node.input[0]), a['kernel_shape'][0], a['strides'][0], a['pads'])
            elif op == 'Resize':
                s = int(get(node.input[2])[2])
                y = get(node.input[0]).repeat(s, axis=1).repeat(s, axis=2)
            elif op == 'Concat':
                axis = a['axis'] - 1  # tensors are kept without the batch axis
                y = np.concatenate([get(i) for i in node.input], axis=axis)
            elif op == 'Reshape':
                shape = [int(v) for v in get(node.input[1])][1:]
                y = get(node.input[0]).reshape(shape)
            elif op == 'Transpose':
                perm = [p - 1 for p in a['perm'][1:]]
                y = get(node.input[0]).transpose(perm)
            else:
                raise NotImplementedError(op)
            env[node.output[0]] = y.astype(np.float32)
        return env[self.output_name], (env if keep else None)
