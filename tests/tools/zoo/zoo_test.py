"""The zoo of tools/zoo/make_zoo.py, end to end: every network compiled by
tools/compile_network.py, run on the emulator by `models --network`, equal
bit for bit to the integer model of the same description
(tools/quantise/int_ops/run_net.py) in every output and every map that
`--dump` writes, `--check` clean against the host twins,
its signal-to-noise ratio against the float network reported and held to a
floor, and the fused and `--no-fuse` compilations close to each other.  A
third compilation takes the quantiser's recipe `gall-round` (every
convolution, ordinary and depthwise, requantised per group of 8 outputs,
the members of fused drivers too; weights rounded adaptively), fused, and
is held to the same checks but the closeness.

  /usr/bin/python3 tests/tools/zoo/zoo_test.py SOURCE_DIR MODELS WORK_DIR [NAME...]

Status 77 (skipped) when the compiler or the program's --network is not
there, 1 when any network fails, 0 otherwise.  One line per network with
its figures.
"""

import json
import os
import shutil
import subprocess
import sys

import numpy as np

# A network whose output stays this far above its error is working; a wrong
# scale, a misplaced channel or a dropped layer brings a network of this
# size to around 0 dB.  The quantised zoo networks stand well above it.
SNR_FLOOR_DB = 10.0
# A fused driver computes what its standalone drivers compute one after the
# other with the same parameter sets, bit for bit; the compiler may quantise
# a fused pair differently (one rounding instead of two), which moves an
# output value by a unit or two of its map's scale.
FUSED_UNITS = 2


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    src, models, work = sys.argv[1:4]
    sys.path.insert(0, os.path.join(src, 'tools', 'zoo'))
    sys.path.insert(0, os.path.join(src, 'tools', 'quantise'))
    import make_zoo
    from float_eval import FloatGraph, snr_db
    from int_ops.run_net import Network

    compiler = os.path.join(src, 'tools', 'compile_network.py')
    if not os.path.exists(compiler):
        print('zoo: skipped, no tools/compile_network.py')
        sys.exit(77)
    usage = subprocess.run([models, '--help'], capture_output=True, text=True)
    if '--network' not in usage.stdout + usage.stderr:
        print('zoo: skipped, models has no --network')
        sys.exit(77)

    names = sys.argv[4:] or sorted(make_zoo.NETWORKS)
    os.makedirs(work, exist_ok=True)
    failures = []
    for name in names:
        make_zoo.write(work, name)
        onnx_path = os.path.join(work, name + '.onnx')
        calib = os.path.join(work, name + '_calib')
        tensor = os.path.join(work, name + '_input.npy')
        x = np.load(tensor)
        floats = FloatGraph(onnx_path).run(x)
        figures = {}
        for form, extra in (('fused', []), ('unfused', ['--no-fuse']),
                            ('gall-round', ['--recipe', 'gall-round'])):
            out = os.path.join(work, '%s_%s' % (name, form))
            run = subprocess.run(['/usr/bin/python3', compiler, onnx_path, '--calib', calib,
                                  '--out', out] + extra, capture_output=True, text=True)
            if run.returncode != 0:
                failures.append('%s (%s): compile failed: %s' % (name, form, run.stderr.strip()))
                break
            result = os.path.join(out, 'result.npy')
            run = subprocess.run([models, '--network', out, '--input-tensor', tensor,
                                  '--output-tensor', result], capture_output=True, text=True)
            if run.returncode != 0:
                failures.append('%s (%s): run failed (%d): %s' % (name, form, run.returncode,
                                                                  (run.stdout + run.stderr).strip()))
                break
            emulated = [np.load(result if i == 0 else result[:-4] + '_%d.npy' % i)
                        for i in range(len(floats))]
            net = Network(out)
            modelled = net.run(x)
            units = [2.0 ** (int(f.get('exponent', 7)) - 7)
                     for kw, _, f in net.lines if kw == 'output']
            for i, (e, m) in enumerate(zip(emulated, modelled)):
                if e.shape != m.shape or not np.array_equal(e, m):
                    diff = int(np.sum(e != m)) if e.shape == m.shape else -1
                    failures.append('%s (%s): output %d differs from the integer model (%s values)'
                                    % (name, form, i, diff if diff >= 0 else 'shape'))
            # Every map of the pass, as --dump writes it, against the model's.
            dump = os.path.join(out, 'dump')
            shutil.rmtree(dump, ignore_errors=True)
            run = subprocess.run([models, '--network', out, '--input-tensor', tensor,
                                  '--output-tensor', os.path.join(out, 'dumped.npy'), '--dump', dump],
                                 capture_output=True, text=True)
            if run.returncode != 0:
                failures.append('%s (%s): --dump status %d' % (name, form, run.returncode))
            else:
                manifest = json.load(open(os.path.join(dump, 'manifest.json')))
                for layer in [manifest['input']] + manifest['layers']:
                    got = np.load(os.path.join(dump, layer['file'])).astype(np.int64)
                    want = net.maps[layer['map']]
                    if got.shape != want.shape or not np.array_equal(got, want):
                        failures.append('%s (%s): map %s (%s) differs from the integer model'
                                        % (name, form, layer['map'], layer.get('driver', 'input')))
                        break
            check = subprocess.run([models, '--network', out, '--input-tensor', tensor,
                                    '--output-tensor', os.path.join(out, 'checked.npy'), '--check'],
                                   capture_output=True, text=True)
            if check.returncode != 0:
                failures.append('%s (%s): --check status %d: %s' % (
                    name, form, check.returncode, (check.stdout + check.stderr).strip()[-300:]))
            snrs = [snr_db(f, e) for f, e in zip(floats, emulated)]
            figures[form] = (emulated, snrs, units)
            for i, s in enumerate(snrs):
                if not s >= SNR_FLOOR_DB:
                    failures.append('%s (%s): output %d at %.1f dB, below the floor of %.0f dB'
                                    % (name, form, i, s, SNR_FLOOR_DB))
        if len(figures) == 3:
            fused, unfused = figures['fused'][0], figures['unfused'][0]
            between = [snr_db(u, f) for f, u in zip(fused, unfused)]
            for i, (f, u) in enumerate(zip(fused, unfused)):
                # Both in units of the coarser of the two outputs' scales.
                unit = max(figures['fused'][2][i], figures['unfused'][2][i])
                apart = float(np.max(np.abs(f.astype(np.float64) - u))) / unit if f.size else 0.0
                if f.shape != u.shape or not apart <= FUSED_UNITS:
                    failures.append('%s: fused and unfused output %d are %.1f units apart'
                                    % (name, i, apart))
            print('%-12s SNR against float: fused %s dB, unfused %s dB, gall-round %s dB; '
                  'fused against unfused %s dB'
                  % (name, ', '.join('%.1f' % s for s in figures['fused'][1]),
                     ', '.join('%.1f' % s for s in figures['unfused'][1]),
                     ', '.join('%.1f' % s for s in figures['gall-round'][1]),
                     ', '.join('%.1f' % s for s in between)))
    for f in failures:
        print('FAIL ' + f)
    sys.exit(1 if failures else 0)


if __name__ == '__main__':
    main()
