"""The float network rewritten as the accelerator's operator sequence.

Walks the ONNX graph and produces the list of operators that the generated
program calls: convolutions with their rectifier, depthwise convolutions,
adds, channel joins, clamps, max poolings, upsamplings, sigmoids, flattening
and the joins of the output stage.  The operator list refers to float tensors
by their ONNX names, so calibration can read their values from a float pass.
"""

from dataclasses import dataclass, field

import onnx

from float_net import _attrs


@dataclass
class Op:
    kind: str                 # conv, dw, pred, add, cat, clip, max, up, sig, flat, catw
    out: str                  # tensor name (ONNX name where one exists)
    ins: list                 # input tensor names
    float_ref: str = None     # ONNX tensor whose float values this output stands for
    attrs: dict = field(default_factory=dict)


def build_ops(net):
    g = net.model.graph
    consumers = {}
    for n in g.node:
        for i in n.input:
            consumers.setdefault(i, []).append(n)
    producer = {n.output[0]: n for n in g.node}
    ops = []
    alias = {}            # ONNX tensor -> our tensor that holds it
    skip = set()
    name = lambda t: alias.get(t, t)

    def clip_after(t, ref):
        out = t + '_clip'
        ops.append(Op('clip', out, [t], float_ref=ref))
        return out

    for n in g.node:
        if id(n) in skip:
            continue
        a = _attrs(n)
        op = n.op_type
        if op == 'Conv':
            w = net.inits[n.input[1]]
            group = a.get('group', 1)
            cons = consumers.get(n.output[0], [])
            relu = len(cons) == 1 and cons[0].op_type == 'Relu'
            out = cons[0].output[0] if relu else n.output[0]
            if relu:
                skip.add(id(cons[0]))
            kind = 'dw' if group > 1 else ('conv' if relu else 'pred')
            ops.append(Op(kind, out, [name(n.input[0])], float_ref=out,
                          attrs=dict(w=w, b=net.inits[n.input[2]], k=w.shape[2],
                                     stride=a['strides'][0], pad=a['pads'][0], relu=relu,
                                     pre=n.output[0])))
        elif op == 'Relu':
            raise ValueError('unfused Relu ' + n.name)
        elif op == 'Add':
            t = n.output[0] + '_add'
            ops.append(Op('add', t, [name(i) for i in n.input], float_ref=n.output[0]))
            alias[n.output[0]] = clip_after(t, n.output[0])
        elif op == 'MaxPool':
            # A chain of 3 x 3 poolings: the 2nd, 4th and 6th outputs equal
            # poolings of 5, 9 and 13 of the chain's input.
            src = n.input[0]
            if src in producer and producer[src].op_type == 'MaxPool':
                depth = 1
                p = producer[src]
                while p.input[0] in producer and producer[p.input[0]].op_type == 'MaxPool':
                    depth += 1
                    p = producer[p.input[0]]
                base = p.input[0]
                depth += 1
            else:
                base, depth = src, 1
            if depth % 2 == 0:
                k = 2 * depth + 1
                t = n.output[0] + '_max'
                ops.append(Op('max', t, [name(base)], float_ref=n.output[0],
                              attrs=dict(k=k, pad=k // 2)))
                alias[n.output[0]] = clip_after(t, n.output[0])
        elif op == 'Resize':
            t = n.output[0] + '_up'
            ops.append(Op('up', t, [name(n.input[0])], float_ref=n.output[0]))
            alias[n.output[0]] = clip_after(t, n.output[0])
        elif op == 'Sigmoid':
            t = n.output[0] + '_sig'
            ops.append(Op('sig', t, [name(n.input[0])], float_ref=n.output[0]))
            alias[n.output[0]] = clip_after(t, n.output[0])
        elif op == 'Concat' and a['axis'] == 1:
            ins = [name(i) for i in n.input]
            acc = ins[0]
            for j, other in enumerate(ins[1:]):
                t = '%s_cat%d' % (n.output[0], j)
                ops.append(Op('cat', t, [acc, other], float_ref=None))
                acc = t
            ops[-1].float_ref = n.output[0]
            alias[n.output[0]] = clip_after(acc, n.output[0])
        elif op == 'Reshape':
            t = n.output[0] + '_flat'
            ops.append(Op('flat', t, [name(n.input[0])], float_ref=n.input[0]))
            alias[n.output[0]] = clip_after(t, n.input[0])
        elif op == 'Concat' and a['axis'] == 2:
            ins = [name(i) for i in n.input]
            acc = ins[0]
            for j, other in enumerate(ins[1:]):
                t = '%s_catw%d' % (n.output[0], j)
                ops.append(Op('catw', t, [acc, other]))
                acc = t
            alias[n.output[0]] = clip_after(acc, None)
        elif op == 'Transpose':
            alias[n.output[0]] = name(n.input[0])
        else:
            raise NotImplementedError(op)
    return ops, name(g.output[0].name)
