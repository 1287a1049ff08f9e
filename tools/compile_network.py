#!/usr/bin/python3
"""Compiles a float ONNX network for the accelerator: maps every node onto
the layer library's drivers, calibrates and quantises it, and writes the
compiled network.

  /usr/bin/python3 tools/compile_network.py MODEL.onnx --calib DIR --out OUT
      [--no-fuse] [--picture-input] [--recipe NAME] [--name NAME] [--seed S] [--correct N]
      [--limit N] [--jobs J]

MODEL.onnx: opset 11 to 17, one input of 1 x C x H x W with fixed sizes, one
or more outputs.  DIR holds the calibration inputs: .npy float32 arrays of
the input's shape, and, where the input has 3 channels, pictures (.bmp,
.jpg, .jpeg, .png) letterboxed to the input's size and fed as the shipped
network takes them (B, G, R, 0 to 255).  OUT becomes a folder with
network.net (the description), network.tables (its tables), network.json
(the ONNX input's and outputs' names, shapes and layouts) and, with a recipe
of map gains, network.gains (what compare_float.py --gains reads).

--recipe NAME takes one of the quantiser's recipes (tools/quantise/quantise.py,
run by its own functions on this graph): by default its shipped recipe with
--picture-input, 'layer' otherwise; a recipe of map gains is refused on a
graph they do not rescale exactly (docs/compile.md).  --no-fuse takes the
standalone drivers only.  --picture-input compiles for
the program's own picture tensor (R, G, B halved, exponent 8) instead of the
ONNX input quantised by its own exponent: the first convolution takes the
channel order, as the shipped network does.

A node that no driver runs stops the compiler with one line naming the node,
its operator and the reason, status 1, and nothing written.  See
docs/compile.md.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, 'compile'), os.path.join(HERE, 'quantise'), HERE]

PICTURES = ('.bmp', '.jpg', '.jpeg', '.png')


def fail(message):
    sys.stderr.write('compile_network: %s\n' % message)
    sys.exit(1)


def calibration_inputs(folder, shape):
    """Sorted paths of the calibration inputs in folder."""
    from onnx_graph import CompileError
    if not os.path.isdir(folder):
        raise CompileError('--calib %s: no such folder' % folder)
    names = sorted(os.listdir(folder))
    paths = [os.path.join(folder, n) for n in names
             if n.lower().endswith('.npy') or (shape[1] == 3 and n.lower().endswith(PICTURES))]
    if not paths:
        raise CompileError('--calib %s: no calibration inputs (.npy arrays of %s%s)'
                           % (folder, 'x'.join(map(str, shape)), ', or pictures' if shape[1] == 3 else ''))
    return paths


def letterbox(path, h, w):
    """The picture scaled so that it fits h x w, at the top left, the rest 114
    (for 416 x 416 exactly the quantiser's letterbox)."""
    import numpy as np
    import pictures
    if h == w == pictures.SIDE:
        return pictures.letterbox(path)[0]
    from PIL import Image
    im = Image.open(path).convert('RGB')
    r = min(w / im.size[0], h / im.size[1])
    nw, nh = max(1, round(im.size[0] * r)), max(1, round(im.size[1] * r))
    im = im.resize((nw, nh), Image.BILINEAR)
    canvas = np.full((h, w, 3), pictures.FILL, dtype=np.uint8)
    canvas[:nh, :nw] = np.asarray(im)
    return canvas


def load_input(path, shape):
    """(float input of the ONNX shape, the picture as RGB uint8 or None)."""
    import numpy as np
    from onnx_graph import CompileError
    if path.lower().endswith('.npy'):
        try:
            a = np.load(path, allow_pickle=False)
        except Exception as e:
            raise CompileError('%s: not a readable .npy array (%s)' % (path, type(e).__name__))
        if a.dtype != np.float32:
            raise CompileError('%s: %s array, the calibration inputs are float32' % (path, a.dtype))
        if a.shape not in (tuple(shape), tuple(shape[1:])):
            raise CompileError('%s: shape %s, the input is %s' % (path, 'x'.join(map(str, a.shape)),
                                                                  'x'.join(map(str, shape))))
        return a.reshape(shape), None
    import pictures
    try:
        rgb = letterbox(path, shape[2], shape[3])
    except Exception as e:
        raise CompileError('%s: not a readable picture (%s)' % (path, type(e).__name__))
    return pictures.float_input(rgb)[None], rgb


def build(args):
    """Reads, maps, calibrates and quantises: everything but the writing."""
    import numpy as np
    import fusion
    import lower
    import onnx_graph
    import quant
    import quantise
    import sampling
    from onnx_graph import CompileError
    t0 = time.time()
    graph = onnx_graph.read(args.model)
    ops, outputs = lower.lower(graph)
    in_shape = graph.input_shape
    if args.picture_input and tuple(in_shape) != (1, 3, 416, 416):
        raise CompileError('--picture-input: the input is %s; the program\'s picture tensor is 1 x 3 x 416 x 416'
                           % ' x '.join(map(str, in_shape)))
    paths = calibration_inputs(args.calib, in_shape)
    if args.picture_input and any(not p.lower().endswith(PICTURES) for p in paths):
        raise CompileError('--picture-input calibrates on pictures only')
    groups = fusion.same2_groups(ops) if args.no_fuse else fusion.find_groups(
        ops, [t for _, t, _ in outputs], graph.input_name, in_shape[1:])
    chosen = sampling.calibration_pictures(args.seed, args.limit, len(paths))
    in_max = 0.0
    for i in chosen:
        in_max = max(in_max, float(np.abs(load_input(paths[i], in_shape)[0]).max()))
    if not np.isfinite(in_max):
        raise CompileError('calibration inputs with values that are not finite')
    p_in = quantise.INPUT_EXPONENT if args.picture_input else quantise.exponent_for(in_max)
    if p_in > 31:
        raise CompileError('input values up to 2^%d: past the scales an int8 map can have' % (p_in - 7))
    recipe = quant.recipe_for(getattr(args, 'recipe', None), args.picture_input)
    quant.compensate_avg_gain(ops)
    network = quant.CompiledNetwork(graph, ops, paths, in_shape, p_in, args.picture_input,
                                    lambda path: load_input(path, in_shape)[0],
                                    lambda path: input_tensor(path, in_shape, p_in, args.picture_input))
    if recipe.gains:
        quant.check_gains(ops, graph.input_name, recipe)
    # Calibration and the recipe are the quantiser's (tools/quantise/quantise.py).
    quantise.use(network)
    jobs = max(1, min(getattr(args, 'jobs', 1) or 1, len(chosen)))
    network.jobs = jobs
    pool = quantise._pool(jobs)
    try:
        stats = quantise.calibrate([(args.seed, chosen)], pool, jobs)[0]
    finally:
        if pool:
            pool.close()
    for t in quantise._shared['maps']:
        if not np.isfinite(stats[t]):
            raise CompileError('tensor %s: values that are not finite on the calibration inputs' % t)
    t1 = time.time()
    exact = quant.use_int_ops()
    p, q = quantise.quantise_recipe(recipe, args.seed, stats, chosen, args.correct, network)
    gain = q.pop(quantise.GAINS, None)   # what the maps stand for: network.gains, not the description
    t2 = time.time()
    out_meta = []
    for onnx_name, t, form in outputs:
        shape = graph.shapes[onnx_name]
        out_meta.append((onnx_name, t, form, shape, 'hwc' if form in ('tok', 'srow') else 'chw'))
    return dict(graph=graph, ops=ops, groups=groups, q=q, p=p, gain=gain, outputs=out_meta, chosen=chosen,
                exact=exact, times=(t0, t1, t2), paths=paths, picture=args.picture_input,
                corrected=quantise.correction_count(recipe, args.correct))


def input_tensor(path, shape, p_in, picture_input):
    """The integer input map of one calibration input, (C, H, W)."""
    import numpy as np
    import quantise
    x, rgb = load_input(path, shape)
    if picture_input:
        import pictures
        return pictures.program_tensor(rgb).transpose(2, 0, 1).astype(np.int16)
    return np.clip(np.rint(x[0] / quantise.unit(p_in)), -128, 127).astype(np.int16)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('model')
    ap.add_argument('--calib', required=True, help='folder of calibration inputs')
    ap.add_argument('--out', required=True, help='folder to write the compiled network to')
    ap.add_argument('--no-fuse', action='store_true', help='standalone drivers only')
    ap.add_argument('--picture-input', action='store_true',
                    help='the input map holds the program\'s picture tensor (R, G, B halved)')
    ap.add_argument('--name', default=None, help='network name (default: the file\'s)')
    ap.add_argument('--recipe', default=None,
                    help='the quantiser\'s recipe (tools/quantise/quantise.py; default: its shipped '
                         'recipe with --picture-input, else %s)' % 'layer')
    ap.add_argument('--seed', type=int, default=0, help='seed of every draw (default 0)')
    ap.add_argument('--correct', type=int, default=32, help='bias-correction inputs drawn (default 32)')
    ap.add_argument('--limit', type=int, default=None, help='calibrate on at most N inputs (drawn)')
    ap.add_argument('--jobs', type=int, default=1,
                    help='worker processes for the float passes and bias correction (default 1)')
    args = ap.parse_args()

    import needs
    needs.modules('compile_network', 'numpy', 'onnx')
    import writer
    from onnx_graph import CompileError

    try:
        b = build(args)
        graph, ops, groups, q, p = b['graph'], b['ops'], b['groups'], b['q'], b['p']
        out_meta, chosen, exact, (t0, t1, t2) = b['outputs'], b['chosen'], b['exact'], b['times']
        corrected = b['corrected']
        in_shape = graph.input_shape
        parent = os.path.dirname(os.path.abspath(args.out)) or '.'
        if not os.path.isdir(parent):
            raise CompileError('--out %s: the folder %s does not exist' % (args.out, parent))
        if os.path.exists(args.out) and not os.path.isdir(args.out):
            raise CompileError('--out %s: exists and is not a folder' % args.out)
        name = args.name or os.path.splitext(os.path.basename(args.model))[0].replace('-', '_')
        tmp = tempfile.mkdtemp(prefix='.compile-', dir=parent)
        try:
            w = writer.Writer(ops, q, p, graph.input_name, in_shape[1:], args.picture_input)
            header = ['%s, compiled by tools/compile_network.py%s.' % (os.path.basename(args.model),
                                                                     ' --no-fuse' if args.no_fuse else ''),
                      'Generated file: recompile with that tool, do not edit.']
            w.write(groups, out_meta, name, os.path.join(tmp, 'network.net'),
                    os.path.join(tmp, 'network.tables'), os.path.join(tmp, 'network.json'), header)
            if b['gain'] is not None:
                import gains   # map d_<n>_ is operator n's output, fused or not
                gains.write(os.path.join(tmp, 'network.gains'), ops, b['gain'])
            if os.path.isdir(args.out):
                old = tempfile.mkdtemp(prefix='.old-', dir=parent)
                os.rename(args.out, os.path.join(old, 'x'))
                os.rename(tmp, args.out)
                shutil.rmtree(old, ignore_errors=True)
            else:
                os.rename(tmp, args.out)
        except BaseException:
            shutil.rmtree(tmp, ignore_errors=True)
            raise
    except CompileError as e:
        fail(str(e))
    except MemoryError:
        fail('out of memory')
    except Exception as e:   # a fault of the compiler's own: still one line
        fail('internal error on %s (%s: %s); please report it with the model'
             % (args.model, type(e).__name__, str(e).splitlines()[0] if str(e) else ''))
    kinds = {}
    for op in ops:
        kinds[op.kind] = kinds.get(op.kind, 0) + 1
    print('%s: %d operators (%s), %d fused groups; calibrated on %d inputs (%.1f s), quantised%s '
          '(%.1f s); wrote %s (%.1f s)%s'
          % (os.path.basename(args.model), len(ops), ', '.join('%s %d' % kv for kv in sorted(kinds.items())),
             len(groups), len(chosen), t1 - t0,
             ' with bias correction on %d' % min(corrected, len(chosen)) if corrected else '',
             t2 - t1, args.out, time.time() - t0,
             '; integer models of %s from int_ops' % ', '.join(exact) if exact else ''))
    try:
        print(agreement(b))
    except Exception as e:   # a figure for the user only; the files are written
        print('(no signal-to-noise figure: %s)' % type(e).__name__)


def agreement(b):
    """One line: each output's integer model against the float network on
    the first calibration input, in dB."""
    import numpy as np
    import quant
    import quantise
    g, p = b['graph'], b['p']
    path = b['paths'][b['chosen'][0]]
    x, _ = load_input(path, g.input_shape)
    env = g.run(x)
    t = input_tensor(path, g.input_shape, p[g.input_name], b['picture'])
    got = quant.simulate(b['ops'], b['q'], p, g.input_name, t, [m for _, m, _, _, _ in b['outputs']])
    parts = []
    for name, m, form, shape, layout in b['outputs']:
        v = got[m].astype(np.float64) * quantise.unit(p[m])
        if layout == 'hwc':
            v = v.reshape(v.shape[0], -1).T
        ref = env[name].astype(np.float64)
        v = v.reshape(ref.shape)
        err = ((ref - v) ** 2).sum()
        parts.append('%s %.1f dB' % (name, 10 * np.log10((ref ** 2).sum() / err) if err > 0 else float('inf')))
    return 'integer model against float on %s: %s' % (os.path.basename(path), ', '.join(parts))


if __name__ == '__main__':
    main()
