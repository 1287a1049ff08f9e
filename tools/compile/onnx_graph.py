"""An ONNX network read, checked and simplified for the compiler.

`read(path)` loads the file, checks the opset, the one 1 x C x H x W input
and the outputs, folds every node whose inputs are all constants, drops
Identity nodes, and evaluates the float network once on a zero input to learn
every tensor's shape.  The result, a `Graph`, holds the remaining nodes in
order, the constants and the shapes; `Graph.run` evaluates the float network
on an input (numpy, float32), keeping every tensor, which calibration needs.
Everything that stops the compiler raises `CompileError` with one line.
"""

import os

import numpy as np

import float_eval


class CompileError(Exception):
    """One line for the user: the node, its operator and the reason."""

    def __init__(self, reason, node=None, op=None):
        where = ''
        if node is not None:
            where = 'node %s (%s): ' % (node or '<unnamed>', op)
        super().__init__(where + reason)


OPSET_RANGE = (11, 17)


class Node:
    __slots__ = ('name', 'op', 'inputs', 'outputs', 'attrs')

    def __init__(self, name, op, inputs, outputs, attrs):
        self.name, self.op, self.inputs, self.outputs, self.attrs = name, op, inputs, outputs, attrs

    def __repr__(self):
        return 'Node(%s %s %s -> %s)' % (self.op, self.name, self.inputs, self.outputs)


class Graph:
    def __init__(self, nodes, consts, input_name, input_shape, outputs, opset):
        self.nodes = nodes
        self.consts = consts
        self.input_name = input_name
        self.input_shape = tuple(input_shape)
        self.outputs = outputs
        self.opset = opset
        self.shapes = {}

    def run(self, x, keep=True):
        """Float pass: {tensor: value} of every tensor (with the batch axis)."""
        env = {self.input_name: np.asarray(x, dtype=np.float32).reshape(self.input_shape)}
        for n in self.nodes:
            try:
                ys = float_eval.evaluate(n, [env[i] if i in env else self.consts.get(i) for i in n.inputs],
                                         self.opset)
            except float_eval.Unsupported as e:
                raise CompileError(str(e), n.name, n.op)
            except (ValueError, IndexError, TypeError, KeyError, AttributeError) as e:
                raise CompileError('cannot be evaluated on inputs of shapes %s (%s)' % (
                    ', '.join('x'.join(map(str, np.shape(env.get(i, self.consts.get(i))))) for i in n.inputs if i),
                    str(e).splitlines()[0] if str(e) else type(e).__name__), n.name, n.op)
            for name, y in zip(n.outputs, ys):
                env[name] = y
        return env


def _load(path):
    import warnings
    warnings.simplefilter('ignore')
    import onnx
    from google.protobuf.message import DecodeError
    if not os.path.isfile(path):
        raise CompileError('%s: no such file' % path)
    with open(path, 'rb') as f:
        data = f.read()
    if not data:
        raise CompileError('%s: empty file, not an ONNX model' % path)
    try:
        model = onnx.load_model_from_string(data)
    except (DecodeError, ValueError, RuntimeError, TypeError) as e:
        raise CompileError('%s: not a readable ONNX model (%s)' % (path, str(e).splitlines()[0] if str(e) else
                                                                    type(e).__name__))
    except Exception as e:  # the protobuf runtime raises its own kinds
        raise CompileError('%s: not a readable ONNX model (%s)' % (path, type(e).__name__))
    if not model.graph.node:
        raise CompileError('%s: not an ONNX model with a graph (no nodes; truncated?)' % path)
    try:
        onnx.checker.check_model(model)
    except Exception as e:
        first = str(e).strip().splitlines()[0] if str(e).strip() else type(e).__name__
        if "Field 'shape' of 'type' is required" in first:
            return model    # an output without a declared shape: the float pass finds it
        raise CompileError('%s: malformed ONNX model (%s)' % (path, first))
    return model


def _dims(value_info):
    t = value_info.type.tensor_type
    if not t.HasField('shape'):
        return None
    out = []
    for d in t.shape.dim:
        out.append(d.dim_value if d.HasField('dim_value') else (d.dim_param or '?'))
    return out


def read(path):
    import onnx
    from onnx import numpy_helper
    model = _load(path)
    opset = None
    for imp in model.opset_import:
        if imp.domain in ('', 'ai.onnx'):
            opset = imp.version
    if opset is None or not OPSET_RANGE[0] <= opset <= OPSET_RANGE[1]:
        raise CompileError('%s: opset %s, the compiler reads opsets %d to %d'
                           % (path, opset, OPSET_RANGE[0], OPSET_RANGE[1]))
    g = model.graph
    consts = {}
    for init in g.initializer:
        try:
            consts[init.name] = numpy_helper.to_array(init)
        except Exception as e:
            raise CompileError('initializer %s: unreadable (%s)' % (init.name, str(e).splitlines()[0] if str(e)
                                                                     else type(e).__name__))
    inputs = [i for i in g.input if i.name not in consts]
    if len(inputs) != 1:
        raise CompileError('the network has %d inputs; the compiler takes networks of one input of '
                           '1 x C x H x W' % len(inputs))
    inp = inputs[0]
    if inp.type.tensor_type.elem_type != onnx.TensorProto.FLOAT:
        raise CompileError('input %s: element type %s, the compiler takes float32 inputs'
                           % (inp.name, onnx.TensorProto.DataType.Name(inp.type.tensor_type.elem_type)))
    dims = _dims(inp)
    if dims is None or len(dims) != 4:
        raise CompileError('input %s: %s, the compiler takes one input of 1 x C x H x W'
                           % (inp.name, 'no shape' if dims is None else '%d-D shape %s' %
                              (len(dims), ' x '.join(map(str, dims)))))
    if any(not isinstance(d, int) or d <= 0 for d in dims):
        raise CompileError('input %s: dynamic shape %s, the compiler needs fixed sizes'
                           % (inp.name, ' x '.join(map(str, dims))))
    if dims[0] != 1:
        raise CompileError('input %s: batch %d, the compiler takes a batch of 1' % (inp.name, dims[0]))
    if not g.output:
        raise CompileError('the network has no output')
    nodes = []
    for n in g.node:
        if n.domain not in ('', 'ai.onnx'):
            raise CompileError('operator of domain %s, the compiler maps the standard operators only'
                               % n.domain, n.name, n.op_type)
        attrs = {a.name: onnx.helper.get_attribute_value(a) for a in n.attribute}
        if n.op_type == 'Constant':
            try:
                consts[n.output[0]] = float_eval.constant_value(attrs)
            except float_eval.Unsupported as e:
                raise CompileError(str(e), n.name, n.op_type)
            continue
        nodes.append(Node(n.name, n.op_type, list(n.input), list(n.output), attrs))
    graph = Graph(nodes, consts, inp.name, dims, [o.name for o in g.output], opset)
    _fold_constants(graph)
    _drop_identities(graph)
    _shapes(graph)
    return graph


def _fold_constants(graph):
    """Nodes whose inputs are all constants become constants."""
    kept = []
    for n in graph.nodes:
        if all(i == '' or i in graph.consts for i in n.inputs) and n.op != 'RandomNormal':
            try:
                ys = float_eval.evaluate(n, [graph.consts.get(i) for i in n.inputs], graph.opset)
            except float_eval.Unsupported as e:
                raise CompileError(str(e), n.name, n.op)
            except (ValueError, IndexError, TypeError, KeyError, AttributeError) as e:
                raise CompileError('constant folding failed (%s)' % (str(e).splitlines()[0] if str(e)
                                                                     else type(e).__name__), n.name, n.op)
            for name, y in zip(n.outputs, ys):
                graph.consts[name] = y
        else:
            kept.append(n)
    graph.nodes = kept


def _drop_identities(graph):
    alias = {}
    kept = []
    outputs = set(graph.outputs)
    for n in graph.nodes:
        n.inputs = [alias.get(i, i) for i in n.inputs]
        if n.op == 'Identity' and n.outputs[0] not in outputs:
            alias[n.outputs[0]] = n.inputs[0]
            continue
        kept.append(n)
    graph.nodes = kept


def _shapes(graph):
    env = graph.run(np.zeros(graph.input_shape, dtype=np.float32))
    graph.shapes = {k: tuple(v.shape) for k, v in env.items()}
    for k, v in graph.consts.items():
        graph.shapes.setdefault(k, tuple(np.shape(v)))
    for o in graph.outputs:
        if o not in env and o not in graph.consts:
            raise CompileError('output %s: no node computes it' % o)
        if o in graph.consts and o not in env:
            raise CompileError('output %s: a constant, not computed from the input' % o)
