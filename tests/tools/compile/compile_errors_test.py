"""tools/compile_network.py on networks it must refuse: each gives status 1,
one line on standard error that names the node and its operator (or the
file), no traceback, and writes nothing; a network beside them that it can
compile is compiled, so the refusals are not those of a broken compiler;
and 24 seeded byte mutations of that network are each compiled or refused in
one line, none left to a traceback or an internal error.

  /usr/bin/python3 tests/tools/compile/compile_errors_test.py REPO
Exit status 77 (skipped) without python3-onnx.
"""

import concurrent.futures
import os
import subprocess
import sys
import tempfile

try:
    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper
except ImportError:
    print('skipped: python3-onnx or numpy missing')
    sys.exit(77)

REPO = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', '..', '..')
TOOL = os.path.join(REPO, 'tools', 'compile_network.py')
rng = np.random.default_rng(23)


def tensor(name, *shape):
    return numpy_helper.from_array(rng.standard_normal(shape).astype(np.float32) * 0.1, name)


def model(nodes, inits, in_shape=(1, 8, 16, 16), out_shape=('n', 'c', 'h', 'w'), opset=13, in_dims=None, extra_inputs=()):
    dims = in_dims if in_dims is not None else list(in_shape)
    x = helper.make_tensor_value_info('x', TensorProto.FLOAT, dims)
    y = helper.make_tensor_value_info('y', TensorProto.FLOAT, out_shape)
    g = helper.make_graph(nodes, 'g', [x] + list(extra_inputs), [y], inits)
    m = helper.make_model(g, opset_imports=[helper.make_opsetid('', opset)])
    m.ir_version = 8
    return m.SerializeToString()


def conv(name, cin, cout, k, pads=None, **kw):
    pads = [k // 2] * 4 if pads is None else pads
    return (helper.make_node('Conv', ['x', name + '_w', name + '_b'], ['y'], name=name, kernel_shape=[k, k],
                             pads=pads, **kw), [tensor(name + '_w', cout, cin // kw.get('group', 1), k, k),
                                                tensor(name + '_b', cout)])


def one(node_and_inits, **kw):
    node, inits = node_and_inits
    return model([node], inits, **kw)




def good_model():
    n1, i1 = conv('c1', 8, 16, 3)
    n1.output[0] = 't'
    relu = helper.make_node('Relu', ['t'], ['u'], name='r1')
    gap = helper.make_node('GlobalAveragePool', ['u'], ['v'], name='gap')
    flat = helper.make_node('Flatten', ['v'], ['f'], name='flat')
    gemm = helper.make_node('Gemm', ['f', 'fc_w', 'fc_b'], ['y'], name='fc', transB=1)
    return model([n1, relu, gap, flat, gemm], i1 + [tensor('fc_w', 10, 16), tensor('fc_b', 10)],
                 out_shape=[1, 10])


def bad_cases():
    cases = []
    # an operator the compiler does not list
    lrn = helper.make_node('LRN', ['x'], ['y'], name='norm7', size=3)
    cases.append(('unlisted operator', model([lrn], []), ['norm7', 'LRN']))
    # a dynamic input shape
    n, i = conv('c1', 8, 8, 3)
    cases.append(('dynamic shape', model([n], i, in_dims=[1, 8, 'h', 'w']), ['x', 'dynamic']))
    # a 5-D input
    idn = helper.make_node('Relu', ['x'], ['y'], name='r')
    cases.append(('5-D input', model([idn], [], in_dims=[1, 2, 8, 16, 16], out_shape=[1, 2, 8, 16, 16]),
                  ['x', '5-D']))
    # kernel 9
    cases.append(('kernel 9', one(conv('big9', 8, 8, 9)), ['big9', 'Conv', 'kernel 9']))
    # dilation
    cases.append(('dilation', one(conv('dil', 8, 8, 3, pads=[2, 2, 2, 2], dilations=[2, 2])), ['dil', 'Conv']))
    # a kernel the drivers do not have
    cases.append(('kernel 4', one(conv('k4', 8, 8, 4, pads=[2, 2, 1, 1])), ['k4', 'Conv', 'kernel 4']))
    # padding the driver cannot express (starts differ on the two axes)
    cases.append(('asymmetric pads', one(conv('asym', 8, 8, 3, pads=[1, 0, 1, 2])), ['asym', 'Conv', 'pad']))
    # a map past the run width
    n, i = conv('wide', 8, 8, 3)
    cases.append(('width 600', model([n], i, in_shape=(1, 8, 4, 600)), ['wide', 'Conv', 'width']))
    # a table activation on a row past the run width (a 16 x 40 map flattened)
    shp = numpy_helper.from_array(np.array([1, 8, 640], np.int64), 'shp')
    rsh = helper.make_node('Reshape', ['x', 'shp'], ['f'], name='flat')
    tnh = helper.make_node('Tanh', ['f'], ['y'], name='tanh640')
    cases.append(('row of 640', model([rsh, tnh], [shp], in_shape=(1, 8, 16, 40), out_shape=[1, 8, 640]),
                  ['tanh640', 'Tanh', '640']))
    # bilinear resize
    sc = numpy_helper.from_array(np.array([1, 1, 2, 2], np.float32), 'sc')
    rs = helper.make_node('Resize', ['x', '', 'sc'], ['y'], name='up1', mode='linear')
    cases.append(('bilinear resize', model([rs], [sc]), ['up1', 'Resize', 'linear']))
    # softmax over channels of a map
    sm = helper.make_node('Softmax', ['x'], ['y'], name='sm', axis=1)
    cases.append(('softmax on a map', model([sm], []), ['sm', 'Softmax']))
    # two inputs
    x2 = helper.make_tensor_value_info('x2', TensorProto.FLOAT, [1, 8, 16, 16])
    add = helper.make_node('Add', ['x', 'x2'], ['y'], name='a')
    cases.append(('two inputs', model([add], [], extra_inputs=[x2]), ['2 inputs']))
    # an opset outside 11..17
    cases.append(('opset 9', model([idn], [], opset=9), ['opset 9']))
    # weights computed from the input
    cb = helper.make_node('Conv', ['x', 'c1_w', 'c1_b'], ['t'], name='c1', kernel_shape=[3, 3], pads=[1, 1, 1, 1])
    relu_t = helper.make_node('Relu', ['t'], ['u'], name='r1')
    wmul = helper.make_node('Conv', ['u', 'u', 'c1_b'], ['y'], name='cv', kernel_shape=[3, 3], pads=[1, 1, 1, 1])
    cases.append(('weights computed', model([cb, relu_t, wmul], conv('c1', 8, 8, 3)[1]), ['cv', 'Conv']))
    # an add of a constant (broadcast)
    bias = numpy_helper.from_array(np.ones((1, 8, 1, 1), np.float32), 'bias')
    addc = helper.make_node('Add', ['x', 'bias'], ['y'], name='addc')
    cases.append(('add of a constant', model([addc], [bias]), ['addc', 'Add', 'constant']))
    # a truncated and a garbage file
    g = good_model()
    cases.append(('truncated file', g[:len(g) // 2], ['ONNX']))
    cases.append(('not ONNX', b'\x00\x01garbage' * 10, ['ONNX']))
    # recipes: one that does not exist, and map gains on a graph they do not
    # rescale exactly (a global average pooling, a clamp to 6)
    cases.append(('unknown recipe', g, ['--recipe', 'eq51'], ['--recipe', 'eq51']))
    cases.append(('gains past a pool', g, ['gap', 'GlobalAveragePool', 'eq50-group-round'],
                  ['--recipe', 'eq50-group-round']))
    n6, i6 = conv('c6', 8, 8, 3)
    n6.output[0] = 't'
    six = helper.make_node('Clip', ['t', 'lo6', 'hi6'], ['y'], name='relu6')
    cases.append(('gains on relu6', model([n6, six], i6 + [numpy_helper.from_array(np.array(0, np.float32), 'lo6'),
                                                            numpy_helper.from_array(np.array(6, np.float32), 'hi6')]),
                  ['c6', 'Conv', 'clamp'], ['--recipe', 'gain']))
    return cases


def run(data, workdir, name, extra=()):
    path = os.path.join(workdir, name.replace(' ', '_') + '.onnx')
    with open(path, 'wb') as f:
        f.write(data)
    out = os.path.join(workdir, name.replace(' ', '_') + '_out')
    r = subprocess.run(['/usr/bin/python3', TOOL, path, '--calib', os.path.join(workdir, 'calib'), '--out', out,
                        '--correct', '1', *extra], capture_output=True, text=True, timeout=300)
    return r, out


def main():
    failures = []
    with tempfile.TemporaryDirectory() as d:
        os.mkdir(os.path.join(d, 'calib'))
        for j in range(2):
            np.save(os.path.join(d, 'calib', 'in%d.npy' % j), rng.standard_normal((1, 8, 16, 16)).astype(np.float32))
        cases = bad_cases()
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = list(pool.map(lambda c: run(c[1], d, c[0], c[3] if len(c) > 3 else ()), cases))
            good_r, good_out = pool.submit(run, good_model(), d, 'good').result()
        for (name, _, words, *_), (r, out) in zip(cases, results):
            lines = r.stderr.strip().splitlines()
            problems = []
            if r.returncode != 1:
                problems.append('status %d' % r.returncode)
            if len(lines) != 1:
                problems.append('%d lines on stderr' % len(lines))
            if 'Traceback' in r.stderr:
                problems.append('a traceback')
            missing = [w for w in words if w not in r.stderr]
            if missing:
                problems.append('no %s in the message' % missing)
            if os.path.exists(out) or any(n.startswith('.compile-') for n in os.listdir(d)):
                problems.append('something written')
            print('%-18s %s  %s' % (name, 'ok  ' if not problems else 'FAIL', lines[0] if lines else ''))
            if problems:
                failures.append('%s: %s' % (name, ', '.join(problems)))
        # the good network's bytes mutated: compiled or refused in one line, never a fault of the compiler
        data = good_model()
        mrng = np.random.default_rng(4)
        mutants = []
        for j in range(24):
            b = bytearray(data)
            for _ in range(int(mrng.integers(1, 6))):
                b[int(mrng.integers(0, len(b)))] = int(mrng.integers(0, 256))
            mutants.append(bytes(b))
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            mres = list(pool.map(lambda jb: run(jb[1], d, 'mutant%d' % jb[0]), enumerate(mutants)))
        outcome = {0: 0, 1: 0}
        for j, (r, _) in enumerate(mres):
            lines = r.stderr.strip().splitlines()
            if r.returncode not in (0, 1) or (r.returncode == 1 and len(lines) != 1) or \
                    'Traceback' in r.stderr or 'internal error' in r.stderr:
                failures.append('mutant %d: status %d, %s' % (j, r.returncode, r.stderr.strip()[-300:]))
            outcome[r.returncode] = outcome.get(r.returncode, 0) + 1
        print('%-18s %d compiled, %d refused in one line' % ('24 mutants', outcome[0], outcome[1]))
        files = sorted(os.listdir(good_out)) if os.path.isdir(good_out) else []
        if good_r.returncode != 0 or files != ['network.json', 'network.net', 'network.tables']:
            failures.append('the good network: status %d, files %s, %s' % (good_r.returncode, files,
                                                                         good_r.stderr.strip()[-300:]))
        else:
            print('%-18s ok    %s' % ('good classifier', good_r.stdout.strip()[:120]))
    if failures:
        print('\n'.join(failures))
        sys.exit(1)


if __name__ == '__main__':
    main()
