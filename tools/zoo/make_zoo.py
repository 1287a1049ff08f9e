#!/usr/bin/python3
"""Writes the zoo: small ONNX networks with seeded random weights that
together use every operator and fusion the compiler maps, each with its
calibration inputs and a test input.

  /usr/bin/python3 tools/zoo/make_zoo.py OUT [NAME...]

For every network NAME: OUT/NAME.onnx, OUT/NAME_calib/0.npy ... (float32
inputs of the input's shape) and OUT/NAME_input.npy (an input that is not
among the calibration ones).  The same seed gives the same bytes.
"""

import argparse
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

CALIB = 8


class Graph:
    """A graph under construction: nodes, initialisers and fresh names."""

    def __init__(self, name, seed):
        self.name, self.rng = name, np.random.default_rng(seed)
        self.nodes, self.inits, self.n = [], [], 0

    def fresh(self, base):
        self.n += 1
        return '%s_%d' % (base, self.n)

    def const(self, array, base='w'):
        name = self.fresh(base)
        self.inits.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def node(self, op, inputs, base=None, outputs=1, **attrs):
        outs = [self.fresh(base or op.lower()) for _ in range(outputs)]
        self.nodes.append(helper.make_node(op, inputs, outs, **attrs))
        return outs[0] if outputs == 1 else outs

    def weight(self, *shape, fan_in):
        return (self.rng.standard_normal(shape) * np.sqrt(2.0 / fan_in)).astype(np.float32)

    def bias(self, n):
        return (0.1 * self.rng.standard_normal(n)).astype(np.float32)

    def conv(self, x, cin, cout, k, stride=1, pad=None, group=1, bias=True):
        pad = (k - 1) // 2 if pad is None else pad
        pads = list(pad) if isinstance(pad, (list, tuple)) else [pad] * 4
        w = self.const(self.weight(cout, cin // group, k, k, fan_in=cin // group * k * k))
        ins = [x, w] + ([self.const(self.bias(cout), 'b')] if bias else [])
        return self.node('Conv', ins, 'conv', kernel_shape=[k, k], strides=[stride, stride],
                         pads=pads, group=group)

    def relu(self, x):
        return self.node('Relu', [x])

    def model(self, inp, shape, outputs, opset=13):
        g = helper.make_graph(
            self.nodes, self.name,
            [helper.make_tensor_value_info(inp, TensorProto.FLOAT, shape)],
            [helper.make_tensor_value_info(o, TensorProto.FLOAT, None) for o in outputs],
            self.inits)
        m = helper.make_model(g, opset_imports=[helper.make_opsetid('', opset)],
                              producer_name='make_zoo')
        m.ir_version = 8
        # The outputs' shapes, from shape inference over the graph.
        inferred = onnx.shape_inference.infer_shapes(m)
        known = {v.name: v for v in list(inferred.graph.value_info) + list(inferred.graph.output)}
        del m.graph.output[:]
        m.graph.output.extend(known[o] for o in outputs)
        onnx.checker.check_model(m)
        return m


def classifier():
    """Convolutions, ReLU and ReLU6, max and average pooling, global average
    pooling, Flatten, Gemm (its weights folded from constants) and Softmax."""
    g = Graph('classifier', 101)
    x = g.relu(g.conv('input', 3, 16, 3, stride=2))                  # 16 x 16
    x = g.node('Clip', [g.conv(x, 16, 16, 1), g.const(np.float32(0), 'lo'),
                        g.const(np.float32(6), 'hi')])
    x = g.node('MaxPool', [x], kernel_shape=[2, 2], strides=[2, 2])  # 8 x 8
    x = g.relu(g.conv(x, 16, 32, 3))
    x = g.node('AveragePool', [x], kernel_shape=[2, 2], strides=[2, 2])  # 4 x 4
    x = g.relu(g.conv(x, 32, 32, 1))
    x = g.node('GlobalAveragePool', [x])
    x = g.node('Flatten', [x], axis=1)
    # Weights and bias that the graph computes from constants, for the
    # compiler to fold: a transposed matrix and a sum of two vectors.
    w = g.node('Transpose', [g.const(g.weight(10, 32, fan_in=32))], perm=[1, 0])
    b = g.node('Add', [g.const(g.bias(10), 'b'), g.const(g.bias(10), 'b')])
    x = g.node('Gemm', [x, w, b])
    y = g.node('Softmax', [x], 'probabilities', axis=-1)
    return g.model('input', [1, 3, 32, 32], [y])


def decoder():
    """Strided convolutions down, ConvTranspose (2 x 2 and 3 x 3 with an
    output padding) up, skip joins by Add and Concat, Resize nearest x 2."""
    g = Graph('decoder', 202)
    c1 = g.relu(g.conv('input', 3, 16, 3))                        # 16 x 16 x 16
    c2 = g.relu(g.conv(c1, 16, 32, 3, stride=2))                  # 8 x 8 x 32
    c3 = g.relu(g.conv(c2, 32, 32, 3, stride=2))                  # 4 x 4 x 32
    w = g.const(g.weight(32, 32, 2, 2, fan_in=32))
    u1 = g.relu(g.node('ConvTranspose', [c3, w, g.const(g.bias(32), 'b')], 'up',
                       kernel_shape=[2, 2], strides=[2, 2]))     # 8 x 8 x 32
    j1 = g.node('Add', [u1, c2])
    w = g.const(g.weight(32, 16, 3, 3, fan_in=32))
    u2 = g.relu(g.node('ConvTranspose', [j1, w, g.const(g.bias(16), 'b')], 'up',
                       kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1],
                       output_padding=[1, 1]))                   # 16 x 16 x 16
    r = g.node('Resize', [j1, '', g.const(np.array([1, 1, 2, 2], dtype=np.float32), 'scales')],
               mode='nearest')                                   # 16 x 16 x 32
    j2 = g.node('Concat', [u2, r, c1], axis=1)                    # 16 x 16 x 64
    y = g.node('Sigmoid', [g.conv(j2, 64, 4, 3)], 'mask')
    return g.model('input', [1, 3, 16, 16], [y], opset=13)


def activations():
    """Every table activation after a convolution, and BatchNormalization
    after no convolution; two outputs."""
    g = Graph('activations', 303)
    x = g.node('LeakyRelu', [g.conv('input', 3, 8, 3)], alpha=0.1)
    x = g.node('Sigmoid', [g.conv(x, 8, 8, 3)])
    x = g.node('Tanh', [g.conv(x, 8, 16, 1)])
    x = g.node('HardSigmoid', [g.conv(x, 16, 8, 3)], alpha=0.2, beta=0.5)
    x = g.node('HardSwish', [g.conv(x, 8, 16, 3)])
    c = g.conv(x, 16, 16, 1)
    x = g.node('Mul', [c, g.node('Sigmoid', [c])], 'silu')
    first = g.node('Clip', [g.conv(x, 16, 8, 3), g.const(np.float32(-1), 'lo'),
                            g.const(np.float32(1), 'hi')], 'bounded')
    m = g.node('MaxPool', [x], kernel_shape=[3, 3], strides=[1, 1], pads=[1, 1, 1, 1])
    bn = g.node('BatchNormalization',
                [m, g.const((1 + 0.2 * g.rng.standard_normal(16)).astype(np.float32), 'gamma'),
                 g.const(g.bias(16), 'beta'), g.const(g.bias(16), 'mean'),
                 g.const((0.5 + g.rng.random(16)).astype(np.float32), 'var')], 'normalised')
    return g.model('input', [1, 3, 16, 16], [first, bn], opset=14)


def attention():
    """A transformer block on a 4 x 4 map of 16 features: LayerNormalization
    (opset 17), the attention pattern MatMul, scale, Softmax, MatMul, a
    residual Add and a projection; tokens by features out."""
    g = Graph('attention', 404)
    d, t = 16, 16
    x = g.conv('input', 8, d, 1)                                   # 1 x 16 x 4 x 4
    x = g.node('Reshape', [x, g.const(np.array([1, d, t], dtype=np.int64), 'shape')])
    x = g.node('Transpose', [x], perm=[0, 2, 1])                    # 1 x 16 tokens x 16
    ln = g.node('LayerNormalization',
                [x, g.const((1 + 0.2 * g.rng.standard_normal(d)).astype(np.float32), 'gamma'),
                 g.const(g.bias(d), 'beta')], 'ln', axis=-1, epsilon=1e-5)

    def proj(v):
        return g.node('MatMul', [v, g.const(g.weight(d, d, fan_in=d), 'wp')])
    q, k, v = proj(ln), proj(ln), proj(ln)
    kt = g.node('Transpose', [k], perm=[0, 2, 1])
    s = g.node('Mul', [g.node('MatMul', [q, kt]), g.const(np.float32(1 / np.sqrt(d)), 'scale')])
    a = g.node('Softmax', [s], 'attn', axis=-1)
    o = g.node('MatMul', [a, v])
    r = g.node('Add', [x, proj(o)])
    y = g.node('Identity', [r], 'tokens')
    return g.model('input', [1, 8, 4, 4], [y], opset=17)


def fusions():
    """Where every fused driver applies: a chain of two convolutions, a
    convolution with a residual add, a convolution with a table activation
    and max pooling, depthwise then pointwise (with and without the add)."""
    g = Graph('fusions', 505)
    x = g.relu(g.conv('input', 3, 16, 3))                          # 16 x 16 x 16
    x = g.relu(g.conv(g.relu(g.conv(x, 16, 16, 1)), 16, 16, 3))    # conv chain
    x = g.relu(g.node('Add', [g.conv(x, 16, 16, 3), x]))           # conv + add
    x = g.node('MaxPool', [g.node('Sigmoid', [g.conv(x, 16, 16, 3)])],
               kernel_shape=[2, 2], strides=[2, 2])               # conv + table + pool, 8 x 8
    dw = g.relu(g.conv(x, 16, 16, 3, group=16))                    # depthwise
    x = g.relu(g.conv(dw, 16, 24, 1))                              # + pointwise
    dw = g.relu(g.conv(x, 24, 24, 3, group=24))
    x = g.node('Add', [g.conv(dw, 24, 24, 1), x])                  # depthwise + pointwise + add
    x = g.node('MaxPool', [g.relu(g.conv(x, 24, 32, 3))], kernel_shape=[2, 2], strides=[2, 2])
    y = g.conv(x, 32, 8, 1)
    y = g.node('Identity', [y], 'features')
    return g.model('input', [1, 3, 16, 16], [y], opset=12)


def kernels():
    """Convolution kernels 2, 3, 5 and 7 with strides 1 and 2, symmetric
    paddings and the asymmetric one of a 2 x 2 "same" step, a 3 x 3 average pool with padding, and a
    transposed convolution followed by a convolution."""
    g = Graph('kernels', 606)
    x = g.relu(g.conv('input', 4, 8, 2, stride=2, pad=0))         # 24 -> 12
    x = g.relu(g.conv(x, 8, 8, 5, pad=2))
    x = g.relu(g.conv(x, 8, 16, 7, pad=3))
    x = g.relu(g.conv(x, 16, 16, 3, stride=2, pad=1))            # 12 -> 6
    x = g.relu(g.conv(x, 16, 16, 2, pad=0))                      # 6 -> 5
    # Padded below and right only (ONNX "same"), as the chain drivers pad a 2 x 2 step.
    x = g.relu(g.conv(x, 16, 16, 2, pad=[0, 0, 1, 1]))           # 5 -> 5
    x = g.node('AveragePool', [x], kernel_shape=[3, 3], strides=[1, 1], pads=[1, 1, 1, 1],
               count_include_pad=1)
    w = g.const(g.weight(16, 8, 2, 2, fan_in=16))
    x = g.relu(g.node('ConvTranspose', [x, w, g.const(g.bias(8), 'b')], 'up',
                      kernel_shape=[2, 2], strides=[2, 2]))      # 5 -> 10
    y = g.node('Identity', [g.conv(x, 8, 4, 3)], 'out')
    return g.model('input', [1, 4, 24, 24], [y], opset=11)


NETWORKS = {'classifier': classifier, 'decoder': decoder, 'activations': activations,
            'attention': attention, 'fusions': fusions, 'kernels': kernels}


def input_shape(model):
    return [d.dim_value for d in model.graph.input[0].type.tensor_type.shape.dim]


def write(out, name):
    model = NETWORKS[name]()
    onnx.save(model, os.path.join(out, name + '.onnx'))
    shape = input_shape(model)
    rng = np.random.default_rng(1000 + sorted(NETWORKS).index(name))
    calib = os.path.join(out, name + '_calib')
    os.makedirs(calib, exist_ok=True)
    for i in range(CALIB):
        np.save(os.path.join(calib, '%d.npy' % i), rng.standard_normal(shape).astype(np.float32))
    np.save(os.path.join(out, name + '_input.npy'), rng.standard_normal(shape).astype(np.float32))


def main():
    parser = argparse.ArgumentParser(description=__doc__.strip().split('\n\n')[0])
    parser.add_argument('out', metavar='OUT', help='the folder to write the networks into')
    parser.add_argument('names', metavar='NAME', nargs='*',
                        help='networks to write (default: all of %s)' % ', '.join(sorted(NETWORKS)))
    args = parser.parse_args()
    for name in args.names:
        if name not in NETWORKS:
            parser.error('no network %s (%s)' % (name, ', '.join(sorted(NETWORKS))))
    os.makedirs(args.out, exist_ok=True)
    for name in args.names or sorted(NETWORKS):
        write(args.out, name)


if __name__ == '__main__':
    main()
