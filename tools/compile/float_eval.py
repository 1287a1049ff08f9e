"""The float value of one ONNX node, in numpy (float32 where the operator
computes on floats), with ONNX semantics for the attributes the compiler
accepts.  Convolution and max pooling go through tools/quantise/float_net.py,
so the shipped network's float values are those the quantiser has always
seen.  Also evaluates the shape arithmetic that constant folding meets
(Shape, Gather, Unsqueeze, Concat, Cast, Slice and the like).
"""

import math

import numpy as np

import float_net


class Unsupported(Exception):
    pass


def constant_value(attrs):
    from onnx import numpy_helper
    if 'value' in attrs:
        return numpy_helper.to_array(attrs['value'])
    if 'value_float' in attrs:
        return np.array(attrs['value_float'], dtype=np.float32)
    if 'value_floats' in attrs:
        return np.array(attrs['value_floats'], dtype=np.float32)
    if 'value_int' in attrs:
        return np.array(attrs['value_int'], dtype=np.int64)
    if 'value_ints' in attrs:
        return np.array(attrs['value_ints'], dtype=np.int64)
    raise Unsupported('a Constant of a kind the compiler does not read')


def conv_pads(attrs, in_hw, kernel, strides, dilations=(1, 1)):
    """[top, left, bottom, right] from pads or auto_pad."""
    auto = attrs.get('auto_pad', b'NOTSET')
    auto = auto.decode() if isinstance(auto, bytes) else auto
    if auto in ('NOTSET', ''):
        p = list(attrs.get('pads', [0, 0, 0, 0]))
        return p if len(p) == 4 else [0, 0, 0, 0]
    if auto == 'VALID':
        return [0, 0, 0, 0]
    out = []
    for n, k, s, d in zip(in_hw, kernel, strides, dilations):
        o = -(-n // s)
        total = max(0, (o - 1) * s + (k - 1) * d + 1 - n)
        out.append(total)
    begins, ends = [], []
    for t in out:
        small, big = t // 2, t - t // 2
        if auto == 'SAME_UPPER':
            begins.append(small)
            ends.append(big)
        else:
            begins.append(big)
            ends.append(small)
    return [begins[0], begins[1], ends[0], ends[1]]


def _f32(v):
    return np.asarray(v, dtype=np.float32)


def _conv(x, w, b, a):
    k = w.shape[2:]
    strides = list(a.get('strides', [1, 1]))
    if any(d != 1 for d in a.get('dilations', [1, 1])):
        raise Unsupported('dilations %s; the drivers take dilation 1' % list(a['dilations']))
    pads = conv_pads(a, x.shape[2:], k, strides)
    group = a.get('group', 1)
    c = x.shape[1]
    if strides[0] != strides[1]:
        # float_net takes one step; unequal steps are refused by the mapping
        raise Unsupported('steps %s differ across the axes' % strides)
    if group != 1 and not (group == c and w.shape[0] == c and w.shape[1] == 1):
        if c % group or w.shape[0] % group or w.shape[1] != c // group:
            raise Unsupported('group %d does not divide %d inputs and %d outputs' % (group, c, w.shape[0]))
        ci, co = c // group, w.shape[0] // group
        parts = [float_net.conv2d(x[0, j * ci:(j + 1) * ci], _f32(w[j * co:(j + 1) * co]),
                                  None if b is None else _f32(b[j * co:(j + 1) * co]), strides[0], pads, 1)
                 for j in range(group)]
        return np.concatenate(parts, axis=0)[None]
    y = float_net.conv2d(x[0], _f32(w), None if b is None else _f32(b), strides[0], pads, group)
    return y[None]


def _convtranspose(x, w, b, a):
    """y[o, i*s + r - pt, j*s + q - pl] += x[c, i, j] * w[c, o, r, q]."""
    if a.get('group', 1) != 1:
        raise Unsupported('grouped transposed convolution')
    if any(d != 1 for d in a.get('dilations', [1, 1])):
        raise Unsupported('dilated transposed convolution')
    s = list(a.get('strides', [1, 1]))
    c, h, wd = x.shape[1:]
    _, o, kh, kw = w.shape
    pads = list(a.get('pads', [0, 0, 0, 0]))
    op = list(a.get('output_padding', [0, 0]))
    if 'output_shape' in a:
        raise Unsupported('transposed convolution given output_shape')
    full_h = (h - 1) * s[0] + kh + op[0]
    full_w = (wd - 1) * s[1] + kw + op[1]
    full = np.zeros((o, full_h, full_w), dtype=np.float64)
    xf = x[0].astype(np.float64)
    wf = w.astype(np.float64)
    for r in range(kh):
        for q in range(kw):
            contrib = np.tensordot(wf[:, :, r, q], xf, axes=([0], [0]))   # (o, h, w)
            full[:, r:r + s[0] * (h - 1) + 1:s[0], q:q + s[1] * (wd - 1) + 1:s[1]] += contrib
    y = full[:, pads[0]:full_h - pads[2], pads[1]:full_w - pads[3]]
    if b is not None:
        y = y + b[:, None, None]
    return _f32(y)[None]


def _pool_pads(a, x, k, s):
    return conv_pads(a, x.shape[2:], k, s)


def _maxpool(x, a):
    k = list(a['kernel_shape'])
    s = list(a.get('strides', [1, 1]))
    if k[0] != k[1] or s[0] != s[1]:
        raise Unsupported('non-square pooling')
    if a.get('ceil_mode', 0):
        raise Unsupported('ceil_mode 1')
    if any(d != 1 for d in a.get('dilations', [1, 1])):
        raise Unsupported('dilated pooling')
    return float_net.maxpool2d(x[0], k[0], s[0], _pool_pads(a, x, k, s))[None]


def _avgpool(x, a):
    k = list(a['kernel_shape'])
    s = list(a.get('strides', [1, 1]))
    if a.get('ceil_mode', 0):
        raise Unsupported('ceil_mode 1')
    pads = _pool_pads(a, x, k, s)
    xp = np.pad(x[0].astype(np.float64), ((0, 0), (pads[0], pads[2]), (pads[1], pads[3])))
    ones = np.pad(np.ones(x.shape[2:]), ((pads[0], pads[2]), (pads[1], pads[3])))
    c, hp, wp = xp.shape
    ho = (hp - k[0]) // s[0] + 1
    wo = (wp - k[1]) // s[1] + 1
    acc = np.zeros((c, ho, wo))
    cnt = np.zeros((ho, wo))
    for i in range(k[0]):
        for j in range(k[1]):
            acc += xp[:, i:i + s[0] * ho:s[0], j:j + s[1] * wo:s[1]]
            cnt += ones[i:i + s[0] * ho:s[0], j:j + s[1] * wo:s[1]]
    if a.get('count_include_pad', 0):
        cnt = np.full_like(cnt, k[0] * k[1])
    return _f32(acc / cnt)[None]


def resize_scales(node_inputs, a, in_shape, opset):
    """(scale_h, scale_w, mode, coordinate mode, nearest mode) of Resize/Upsample."""
    mode = a.get('mode', b'nearest')
    mode = mode.decode() if isinstance(mode, bytes) else mode
    coord = a.get('coordinate_transformation_mode', b'half_pixel')
    coord = coord.decode() if isinstance(coord, bytes) else coord
    nearest = a.get('nearest_mode', b'round_prefer_floor')
    nearest = nearest.decode() if isinstance(nearest, bytes) else nearest
    scales = sizes = None
    if len(node_inputs) > 2 and node_inputs[2] is not None and np.size(node_inputs[2]):
        scales = [float(v) for v in np.asarray(node_inputs[2]).ravel()]
    if len(node_inputs) > 3 and node_inputs[3] is not None and np.size(node_inputs[3]):
        sizes = [int(v) for v in np.asarray(node_inputs[3]).ravel()]
    if scales is None and sizes is not None:
        scales = [o / i for o, i in zip(sizes, in_shape)]
    if scales is None and len(node_inputs) > 1 and node_inputs[1] is not None and np.size(node_inputs[1]) == 4:
        scales = [float(v) for v in np.asarray(node_inputs[1]).ravel()]   # Upsample
    if scales is None:
        raise Unsupported('no scales or sizes')
    return scales, mode, coord, nearest


def nearest_index(out_n, in_n, scale, coord, nearest):
    """Source index of every output index of a nearest resize, ONNX rules."""
    idx = []
    for xo in range(out_n):
        if coord == 'asymmetric':
            xi = xo / scale
        elif coord in ('half_pixel', 'pytorch_half_pixel'):
            xi = (xo + 0.5) / scale - 0.5 if (coord == 'half_pixel' or out_n > 1) else 0.0
        elif coord == 'align_corners':
            xi = xo * (in_n - 1) / (out_n - 1) if out_n > 1 else 0.0
        else:
            raise Unsupported('coordinate_transformation_mode %s' % coord)
        if nearest == 'round_prefer_floor':
            v = math.ceil(xi - 0.5)
        elif nearest == 'round_prefer_ceil':
            v = math.floor(xi + 0.5)
        elif nearest == 'floor':
            v = math.floor(xi)
        elif nearest == 'ceil':
            v = math.ceil(xi)
        else:
            raise Unsupported('nearest_mode %s' % nearest)
        idx.append(min(max(int(v), 0), in_n - 1))
    return idx


def _resize(ins, a, opset):
    x = ins[0]
    scales, mode, coord, nearest = resize_scales(ins, a, x.shape, opset)
    if mode != 'nearest':
        raise Unsupported('resize mode %s; the upsampling driver repeats pixels (nearest)' % mode)
    if scales[0] != 1 or scales[1] != 1:
        raise Unsupported('resize of the batch or channel axis')
    oh, ow = int(math.floor(x.shape[2] * scales[2])), int(math.floor(x.shape[3] * scales[3]))
    iy = nearest_index(oh, x.shape[2], scales[2], coord, nearest)
    ix = nearest_index(ow, x.shape[3], scales[3], coord, nearest)
    if float(scales[2]).is_integer() and float(scales[3]).is_integer() and \
            iy == [i // int(scales[2]) for i in range(oh)] and ix == [i // int(scales[3]) for i in range(ow)]:
        return x.repeat(int(scales[2]), axis=2).repeat(int(scales[3]), axis=3)
    return x[:, :, iy][:, :, :, ix]


def _softmax(x, a, opset):
    axis = a.get('axis', -1 if opset >= 13 else 1)
    if opset < 13:
        # the input flattened to 2-D at axis
        shape = x.shape
        ax = axis % x.ndim
        flat = x.reshape(int(np.prod(shape[:ax])), -1).astype(np.float64)
        e = np.exp(flat - flat.max(axis=1, keepdims=True))
        return _f32(e / e.sum(axis=1, keepdims=True)).reshape(shape)
    xf = x.astype(np.float64)
    e = np.exp(xf - xf.max(axis=axis, keepdims=True))
    return _f32(e / e.sum(axis=axis, keepdims=True))


def _layernorm(x, scale, bias, a):
    axis = a.get('axis', -1) % x.ndim
    eps = a.get('epsilon', 1e-5)
    axes = tuple(range(axis, x.ndim))
    xf = x.astype(np.float64)
    mean = xf.mean(axis=axes, keepdims=True)
    var = ((xf - mean) ** 2).mean(axis=axes, keepdims=True)
    y = (xf - mean) / np.sqrt(var + eps) * scale
    if bias is not None:
        y = y + bias
    return _f32(y)


def _gemm(ins, a):
    A, B = ins[0], ins[1]
    C = ins[2] if len(ins) > 2 else None
    if a.get('transA', 0):
        A = A.T
    if a.get('transB', 0):
        B = B.T
    y = a.get('alpha', 1.0) * (A.astype(np.float64) @ B.astype(np.float64))
    if C is not None:
        y = y + a.get('beta', 1.0) * C
    return _f32(y)


def _slice(ins, a, opset):
    data, starts, ends = ins[0], ins[1], ins[2]
    axes = ins[3] if len(ins) > 3 and ins[3] is not None else list(range(len(starts)))
    steps = ins[4] if len(ins) > 4 and ins[4] is not None else [1] * len(starts)
    sl = [slice(None)] * data.ndim
    for s, e, ax, st in zip(starts, ends, axes, steps):
        sl[int(ax)] = slice(int(s), int(e) if abs(int(e)) < 2 ** 62 else None, int(st))
    return data[tuple(sl)]


def _np_dtype(onnx_type):
    from onnx import helper, mapping
    try:
        return helper.tensor_dtype_to_np_dtype(onnx_type)
    except AttributeError:
        return mapping.TENSOR_TYPE_TO_NP_TYPE[onnx_type]


def evaluate(node, ins, opset):
    """Output values (a list) of one node; ins holds None for absent inputs."""
    op, a = node.op, node.attrs
    x = ins[0] if ins else None
    if op in ('Conv',):
        return [_conv(x, ins[1], ins[2] if len(ins) > 2 else None, a)]
    if op == 'ConvTranspose':
        return [_convtranspose(x, ins[1], ins[2] if len(ins) > 2 else None, a)]
    if op == 'Relu':
        return [np.maximum(x, 0).astype(x.dtype)]
    if op == 'Clip':
        lo = ins[1] if len(ins) > 1 and ins[1] is not None else a.get('min', -np.inf)
        hi = ins[2] if len(ins) > 2 and ins[2] is not None else a.get('max', np.inf)
        return [np.minimum(np.maximum(x, lo), hi).astype(x.dtype)]
    if op == 'LeakyRelu':
        al = np.float32(a.get('alpha', 0.01))
        return [np.where(x >= 0, x, x * al).astype(np.float32)]
    if op == 'Sigmoid':
        return [(1.0 / (1.0 + np.exp(-x))).astype(np.float32)]
    if op == 'Tanh':
        return [np.tanh(x).astype(np.float32)]
    if op == 'HardSigmoid':
        al, be = a.get('alpha', 0.2), a.get('beta', 0.5)
        return [_f32(np.clip(al * x.astype(np.float64) + be, 0, 1))]
    if op == 'HardSwish':
        xf = x.astype(np.float64)
        return [_f32(xf * np.clip(xf / 6.0 + 0.5, 0, 1))]
    if op in ('Add', 'Sub', 'Mul', 'Div', 'Pow', 'Max', 'Min'):
        b = ins[1]
        f = {'Add': np.add, 'Sub': np.subtract, 'Mul': np.multiply, 'Pow': np.power,
             'Max': np.maximum, 'Min': np.minimum}.get(op)
        if op == 'Div':
            if np.asarray(x).dtype.kind in 'iu' and np.asarray(b).dtype.kind in 'iu':
                y = np.asarray(x) // np.asarray(b)
            else:
                y = np.asarray(x) / np.asarray(b)
        else:
            y = f(x, b)
        dt = np.result_type(np.asarray(x).dtype, np.asarray(b).dtype)
        return [np.asarray(y).astype(np.float32 if dt.kind == 'f' else dt)]
    if op in ('Sqrt', 'Exp', 'Neg', 'Reciprocal', 'Erf', 'Floor', 'Ceil', 'Abs'):
        if op == 'Erf':
            y = np.vectorize(math.erf)(np.asarray(x, dtype=np.float64))
        else:
            y = {'Sqrt': np.sqrt, 'Exp': np.exp, 'Neg': np.negative, 'Reciprocal': np.reciprocal,
                 'Floor': np.floor, 'Ceil': np.ceil, 'Abs': np.abs}[op](x)
        return [np.asarray(y).astype(np.asarray(x).dtype if op in ('Neg', 'Abs', 'Floor', 'Ceil')
                                     else np.float32)]
    if op == 'Concat':
        return [np.concatenate([np.asarray(i) for i in ins], axis=a['axis'])]
    if op == 'MaxPool':
        return [_maxpool(x, a)]
    if op == 'AveragePool':
        return [_avgpool(x, a)]
    if op == 'GlobalAveragePool':
        return [x.astype(np.float64).mean(axis=(2, 3), keepdims=True).astype(np.float32)]
    if op == 'GlobalMaxPool':
        return [x.max(axis=(2, 3), keepdims=True)]
    if op in ('Resize', 'Upsample'):
        return [_resize(ins, a, opset)]
    if op == 'BatchNormalization':
        s, b, m, v = (np.asarray(t, dtype=np.float64) for t in ins[1:5])
        eps = a.get('epsilon', 1e-5)
        shape = (1, -1) + (1,) * (x.ndim - 2)
        y = (x - m.reshape(shape)) / np.sqrt(v.reshape(shape) + eps) * s.reshape(shape) + b.reshape(shape)
        return [_f32(y)]
    if op == 'Gemm':
        return [_gemm(ins, a)]
    if op == 'MatMul':
        return [_f32(np.matmul(np.asarray(x, dtype=np.float64), np.asarray(ins[1], dtype=np.float64)))]
    if op == 'Softmax':
        return [_softmax(x, a, opset)]
    if op == 'LayerNormalization':
        return [_layernorm(x, ins[1], ins[2] if len(ins) > 2 else None, a)]
    if op == 'Reshape':
        shape = [int(v) for v in np.asarray(ins[1]).ravel()]
        if not a.get('allowzero', 0):
            shape = [x.shape[i] if v == 0 else v for i, v in enumerate(shape)]
        return [np.asarray(x).reshape(shape)]
    if op == 'Flatten':
        ax = a.get('axis', 1) % max(np.ndim(x), 1) if np.ndim(x) else 0
        s = np.shape(x)
        return [np.asarray(x).reshape(int(np.prod(s[:ax])), int(np.prod(s[ax:])))]
    if op == 'Transpose':
        perm = a.get('perm', list(range(np.ndim(x)))[::-1])
        return [np.asarray(x).transpose(perm)]
    if op == 'Identity':
        return [x]
    if op == 'Shape':
        s = np.array(np.shape(x), dtype=np.int64)
        return [s[a.get('start', 0):a.get('end', len(s))]]
    if op == 'Gather':
        return [np.take(np.asarray(x), np.asarray(ins[1]).astype(np.int64), axis=a.get('axis', 0))]
    if op == 'Unsqueeze':
        axes = a['axes'] if 'axes' in a else [int(v) for v in np.asarray(ins[1]).ravel()]
        y = np.asarray(x)
        nd = y.ndim + len(axes)
        for ax in sorted(v % nd for v in axes):
            y = np.expand_dims(y, ax)
        return [y]
    if op == 'Squeeze':
        axes = a.get('axes') if 'axes' in a else ([int(v) for v in np.asarray(ins[1]).ravel()]
                                                   if len(ins) > 1 and ins[1] is not None else None)
        y = np.asarray(x)
        return [np.squeeze(y, axis=tuple(v % y.ndim for v in axes)) if axes else np.squeeze(y)]
    if op == 'Cast':
        return [np.asarray(x).astype(_np_dtype(a['to']))]
    if op == 'ConstantOfShape':
        from onnx import numpy_helper
        v = numpy_helper.to_array(a['value']) if 'value' in a else np.zeros(1, dtype=np.float32)
        return [np.full([int(d) for d in np.asarray(x).ravel()], v.ravel()[0], dtype=v.dtype)]
    if op == 'Slice':
        return [_slice(ins, a, opset)]
    if op == 'ReduceMean':
        axes = a.get('axes')
        return [_f32(np.mean(x, axis=tuple(axes) if axes else None, keepdims=bool(a.get('keepdims', 1))))]
    if op == 'Range':
        return [np.arange(np.asarray(ins[0]), np.asarray(ins[1]), np.asarray(ins[2]))]
    if op == 'Expand':
        return [np.asarray(x) * np.ones([int(v) for v in np.asarray(ins[1]).ravel()], dtype=np.asarray(x).dtype)]
    raise Unsupported('operator %s is not in the compiler\'s list' % op)
