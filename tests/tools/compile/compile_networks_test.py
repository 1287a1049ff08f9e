"""The compiler on five small seeded networks that together take most of
its operators: a classifier (convolutions, max and average pooling, global
average pooling, a fully connected layer, softmax), a network of three
outputs (one of them a map a later layer reads too), a decoder (strided
convolutions, transposed convolutions of kernel 2 and 3, a channel join, an
add, a nearest resize) and a network of table activations (LeakyRelu, Tanh,
HardSigmoid, HardSwish, SiLU written as Mul(x, Sigmoid(x)), Sigmoid, Clip,
a standalone BatchNormalization, a padded max pooling), and grouped
convolutions (two groups; a channel multiplier of two).  Each is compiled
through the command (three files written); its integer model (the
compiler's own, on the quantised parameters) is compared with the float
network on an input it was not calibrated on: the signal-to-noise ratio is
printed and must pass a floor that a wrong mapping (a shifted window, a
swapped weight layout, a wrong scale) falls far below.  With --jobs 3 the
compiler writes the same files, with the default recipe and with
group-round (whose adaptive rounding is then shared out too).  With fusion the
network must take its fused drivers and give the same integer outputs:
fusion only regroups calls.

  /usr/bin/python3 tests/tools/compile/compile_networks_test.py REPO
Exit status 77 (skipped) without python3-onnx.
"""

import os
import subprocess
import sys
import tempfile
import types

try:
    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper
except ImportError:
    print('skipped: python3-onnx or numpy missing')
    sys.exit(77)

REPO = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                       os.path.join(os.path.dirname(__file__), '..', '..', '..'))
sys.path[:0] = [os.path.join(REPO, 'tools'), os.path.join(REPO, 'tools', 'compile'),
                os.path.join(REPO, 'tools', 'quantise')]
FLOOR_DB = 15.0
rng = np.random.default_rng(5)
def T(name, *shape, s=None):
    a = rng.standard_normal(shape).astype(np.float32)
    if s is None: s = 1.0/np.sqrt(np.prod(shape[1:]) if len(shape)>1 else 1)
    return numpy_helper.from_array((a*s).astype(np.float32), name)
class B:
    def __init__(s): s.nodes=[]; s.inits=[]; s.n=0
    def name(s, p): s.n+=1; return '%s%d'%(p,s.n)
    def conv(s, x, cin, cout, k, stride=1, pad=None, group=1, act=None):
        n=s.name('conv'); pad=k//2 if pad is None else pad
        s.inits += [T(n+'_w', cout, cin//group, k, k), T(n+'_b', cout, s=0.1)]
        s.nodes.append(helper.make_node('Conv',[x,n+'_w',n+'_b'],[n],name=n,kernel_shape=[k,k],strides=[stride,stride],pads=[pad]*4,group=group))
        return s.act(n, act)
    def act(s, x, act):
        if act is None: return x
        n=s.name(act.lower() if isinstance(act,str) else 'act')
        if act=='Relu6':
            lo=numpy_helper.from_array(np.array(0,np.float32),n+'_lo'); hi=numpy_helper.from_array(np.array(6,np.float32),n+'_hi')
            s.inits+=[lo,hi]; s.nodes.append(helper.make_node('Clip',[x,n+'_lo',n+'_hi'],[n],name=n)); return n
        if act=='SiLU':
            sg=n+'_s'; s.nodes.append(helper.make_node('Sigmoid',[x],[sg],name=sg)); s.nodes.append(helper.make_node('Mul',[x,sg],[n],name=n)); return n
        s.nodes.append(helper.make_node(act,[x],[n],name=n)); return n
    def op(s, op, ins, **kw):
        n=s.name(op.lower()); s.nodes.append(helper.make_node(op, ins, [n], name=n, **kw)); return n
    def model(s, path, in_shape, out, opset=13):
        x=helper.make_tensor_value_info('x',TensorProto.FLOAT,list(in_shape))
        outs=[helper.make_tensor_value_info(o,TensorProto.FLOAT,None) for o in (out if isinstance(out,list) else [out])]
        g=helper.make_graph(s.nodes,'g',[x],outs,s.inits)
        m=helper.make_model(g,opset_imports=[helper.make_opsetid('',opset)]); m.ir_version=8
        m=onnx.shape_inference.infer_shapes(m)
        onnx.save(m,path)


def make(d):
    """Writes the three networks and their calibration inputs into d."""
    # classifier
    b=B(); x=b.conv('x',3,16,3,2,act='Relu'); x=b.op('MaxPool',[x],kernel_shape=[2,2],strides=[2,2]); x=b.conv(x,16,32,3,1,act='Relu'); x=b.conv(x,32,32,1,act='Relu')
    x=b.op('AveragePool',[x],kernel_shape=[2,2],strides=[2,2]); x=b.conv(x,32,64,3,act='Relu6'); x=b.op('GlobalAveragePool',[x]); x=b.op('Flatten',[x])
    n='fc'; b.inits+=[T('fc_w',10,64),T('fc_b',10,s=.1)]; b.nodes.append(helper.make_node('Gemm',[x,'fc_w','fc_b'],['logits'],name='fc',transB=1)); y=b.op('Softmax',['logits'],axis=-1)
    b.model(d+'/classifier.onnx',(1,3,32,32),y)
    # decoder
    b=B(); e1=b.conv('x',4,16,3,act='Relu'); e2=b.conv(e1,16,32,3,2,act='Relu'); e3=b.conv(e2,32,32,3,2,act='Relu')
    n='up1'; b.inits+=[T(n+'_w',32,32,2,2),T(n+'_b',32,s=.1)]; b.nodes.append(helper.make_node('ConvTranspose',[e3,n+'_w',n+'_b'],[n],name=n,kernel_shape=[2,2],strides=[2,2])); u=b.act(n,'Relu')
    c=b.op('Concat',[u,e2],axis=1); d2=b.conv(c,64,32,3,act='Relu')
    n='up2'; b.inits+=[T(n+'_w',32,16,3,3),T(n+'_b',16,s=.1)]; b.nodes.append(helper.make_node('ConvTranspose',[d2,n+'_w',n+'_b'],[n],name=n,kernel_shape=[3,3],strides=[2,2],pads=[1,1,1,1],output_padding=[1,1])); u2=b.act(n,'Relu')
    a=b.op('Add',[u2,e1]); sc=numpy_helper.from_array(np.array([1,1,2,2],np.float32),'sc'); b.inits.append(sc)
    r=b.op('Resize',[a,'','sc'],mode='nearest'); y=b.conv(r,16,2,1)
    b.model(d+'/decoder.onnx',(1,4,32,32),y)
    # activations
    b=B(); x=b.conv('x',8,16,3,act='LeakyRelu'); x=b.conv(x,16,16,3,act='Tanh'); x=b.conv(x,16,16,1,act='HardSigmoid'); x=b.conv(x,16,16,3,act='HardSwish'); x=b.conv(x,16,16,3,group=16,act='SiLU'); x=b.conv(x,16,16,1,act='Sigmoid')
    n='bn'; b.inits+=[numpy_helper.from_array(rng.uniform(.5,2,16).astype(np.float32),n+'_s'),numpy_helper.from_array(rng.uniform(-.5,.5,16).astype(np.float32),n+'_b'),numpy_helper.from_array(rng.uniform(-.2,.2,16).astype(np.float32),n+'_m'),numpy_helper.from_array(rng.uniform(.5,1.5,16).astype(np.float32),n+'_v')]
    b.nodes.append(helper.make_node('BatchNormalization',[x,n+'_s',n+'_b',n+'_m',n+'_v'],[n],name=n)); x=b.act(n,'Relu'); x2=b.op('MaxPool',[x],kernel_shape=[3,3],strides=[1,1],pads=[1,1,1,1]); y=b.conv(x2,16,4,1)
    b.model(d+'/activations.onnx',(1,8,24,24),y)
    # three outputs: a head, logits after pooling, and an inner map that a later layer also reads
    b=B(); r1=b.conv('x',8,16,3,act='Relu'); r2=b.conv(r1,16,16,1,act='Relu'); heads=b.conv(r2,16,4,1)
    gp=b.op('GlobalAveragePool',[r2]); f=b.op('Flatten',[gp])
    b.inits+=[T('fc2_w',6,16),T('fc2_b',6,s=.1)]; b.nodes.append(helper.make_node('Gemm',[f,'fc2_w','fc2_b'],['logits'],name='fc2',transB=1))
    b.model(d+'/branches.onnx',(1,8,16,16),[heads,'logits',r1])
    # calibration inputs
    for nm,shape in (('classifier',(1,3,32,32)),('decoder',(1,4,32,32)),('activations',(1,8,24,24)),('branches',(1,8,16,16))):
        os.makedirs(d+'/calib_'+nm,exist_ok=True)
        for j in range(8): np.save(d+'/calib_%s/in%d.npy'%(nm,j), rng.standard_normal(shape).astype(np.float32))
    # grouped convolutions: two groups, and a channel multiplier of two (group = channels)
    b=B(); x=b.conv('x',8,16,3,group=2,act='Relu'); x=b.conv(x,16,32,3,group=16,act='Relu'); y=b.conv(x,32,4,1)
    b.model(d+'/groups.onnx',(1,8,12,12),y)
    os.makedirs(d+'/calib_groups',exist_ok=True)
    grng = np.random.default_rng(12)
    for j in range(8): np.save(d+'/calib_groups/in%d.npy'%j, grng.standard_normal((1,8,12,12)).astype(np.float32))


FUSED = {'classifier': {'conv2dx2'}, 'activations': {'conv2d_lut'}, 'decoder': set(), 'branches': set(),
         'groups': {'split'}}


def snr(ref, got):
    return 10 * np.log10((ref ** 2).sum() / max(((ref - got) ** 2).sum(), 1e-30))


def main():
    import compile_network
    import quant
    import quantise
    failures = []
    with tempfile.TemporaryDirectory() as d:
        make(d)
        for name in ('classifier', 'decoder', 'activations', 'branches', 'groups'):
            model, calib = os.path.join(d, name + '.onnx'), os.path.join(d, 'calib_' + name)
            out = os.path.join(d, name + '_out')
            r = subprocess.run(['/usr/bin/python3', os.path.join(REPO, 'tools', 'compile_network.py'), model,
                                '--calib', calib, '--out', out, '--correct', '4'], capture_output=True, text=True)
            files = sorted(os.listdir(out)) if os.path.isdir(out) else []
            if r.returncode or files != ['network.json', 'network.net', 'network.tables']:
                failures.append('%s: status %d, files %s, %s' % (name, r.returncode, files, r.stderr.strip()))
                continue
            # the same bytes from worker processes (calibration and bias correction shared out,
            # and with the recipe group-round the adaptive rounding's terms too)
            for recipe, first in ((None, out), ('group-round', None)):
                extra = ['--recipe', recipe] if recipe else []
                if first is None:
                    first = out + '_' + recipe
                    subprocess.run(['/usr/bin/python3', os.path.join(REPO, 'tools', 'compile_network.py'), model,
                                    '--calib', calib, '--out', first, '--correct', '4'] + extra,
                                   capture_output=True, text=True)
                r2 = subprocess.run(['/usr/bin/python3', os.path.join(REPO, 'tools', 'compile_network.py'), model,
                                     '--calib', calib, '--out', first + '_jobs', '--correct', '4', '--jobs', '3']
                                    + extra, capture_output=True, text=True)
                same = r2.returncode == 0 and os.path.isdir(first) and all(
                    open(os.path.join(first, f), 'rb').read() == open(os.path.join(first + '_jobs', f), 'rb').read()
                    for f in ('network.net', 'network.tables', 'network.json'))
                if not same:
                    failures.append('%s: --jobs 3 %swrote other files (%s)'
                                    % (name, 'with %s ' % recipe if recipe else '', r2.stderr.strip()))
            lines = open(os.path.join(out, 'network.net')).read().splitlines()
            calls = [line.split()[1] for line in lines if line.startswith('call ')]
            outs = [line for line in lines if line.startswith('output ')]
            want = [o.name for o in onnx.load(model).graph.output]
            if [o.split('float=')[1].split()[0] for o in outs] != want:
                failures.append('%s: output lines %s, the network\'s outputs %s' % (name, outs, want))
            missing = FUSED[name] - set(calls)
            if missing:
                failures.append('%s: the compiled network calls no %s' % (name, ', '.join(sorted(missing))))
            results = {}
            for fuse in (False, True):
                args = types.SimpleNamespace(model=model, calib=calib, no_fuse=not fuse, picture_input=False,
                                             seed=0, correct=4, limit=None)
                b = compile_network.build(args)
                g = b['graph']
                x = np.random.default_rng(99).standard_normal(g.input_shape).astype(np.float32)
                env = g.run(x)
                p_in = b['p'][g.input_name]
                t = np.clip(np.rint(x[0] / quantise.unit(p_in)), -128, 127).astype(np.int16)
                for onnx_name, mp, form, shape, layout in b['outputs']:
                    got = quant.simulate(b['ops'], b['q'], b['p'], g.input_name, t, [mp])[mp]
                    results.setdefault(onnx_name, []).append(got)
                    v = got.astype(np.float64) * quantise.unit(b['p'][mp])
                    if layout == 'hwc':
                        v = v.reshape(v.shape[0], -1).T
                    s = snr(env[onnx_name].astype(np.float64), v.reshape(env[onnx_name].shape))
                    print('%-12s %-6s output %s %s: %.1f dB against float' % (
                        name, 'fused' if fuse else 'plain', onnx_name, 'x'.join(map(str, shape)), s))
                    if s < FLOOR_DB:
                        failures.append('%s %s: %.1f dB, below %.0f' % (name, onnx_name, s, FLOOR_DB))
            for onnx_name, (plain, fused) in results.items():
                if not np.array_equal(plain, fused):
                    failures.append('%s %s: fused and plain integer outputs differ' % (name, onnx_name))
    if failures:
        print('\n'.join(failures))
        sys.exit(1)


if __name__ == '__main__':
    main()
