"""The shipped network through the compiler is the quantiser's: both run the
quantiser's shipped recipe (map gains with equalised channels, per-group
requantisation, adaptive rounding, bias correction) by default, and with the
same draws (4 calibration pictures, 2 for bias correction, seed 0) they write
the same 102 convolution tables and build lines (requant=group among them),
and their descriptions give the same output tensor on two pictures
(tools/compile/same_program.py).  The compiler leaves out the quantiser's
clips that clamp nothing, so the check is on what the descriptions compute,
not on their text.  (With every draw, as shipped, the same holds against
model/description/yolox.net; that takes minutes and is docs/compile.md's
recipe, not a test.)

  /usr/bin/python3 tests/tools/compile/shipped_network_test.py REPO SHARED
Exit status 77 (skipped) without python3-onnx or the shared data folder.
"""

import os
import subprocess
import sys
import tempfile

REPO = os.path.abspath(sys.argv[1])
SHARED = os.path.abspath(sys.argv[2])
MODEL = os.path.join(SHARED, 'models', 'yolox_nano_lite_relu.onnx')
CALIB = os.path.join(SHARED, 'pictures', 'calib')
PICTURE = os.path.join(SHARED, 'pictures', 'demo', 'astronaut.bmp')
COFFEE = os.path.join(SHARED, 'pictures', 'demo', 'coffee.bmp')

try:
    import numpy  # noqa: F401
    import onnx  # noqa: F401
    import PIL  # noqa: F401
except ImportError:
    print('skipped: python3-onnx, numpy or PIL missing')
    sys.exit(77)
if not all(os.path.exists(p) for p in (MODEL, CALIB, PICTURE, COFFEE)):
    print('skipped: no shared data folder at %s' % SHARED)
    sys.exit(77)


def run(*cmds):
    """Runs the commands side by side; their outputs, or exit 1 on a failure."""
    procs = [(cmd, subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
             for cmd in cmds]
    outs, failed = [], False
    for cmd, proc in procs:
        out = proc.communicate()[0]
        outs.append(out)
        if proc.returncode:
            print(' '.join(cmd))
            print(out)
            failed = True
    if failed:
        sys.exit(1)
    return outs


with tempfile.TemporaryDirectory() as d:
    run(['/usr/bin/python3', os.path.join(REPO, 'tools', 'quantise', 'quantise.py'), '--shared', SHARED,
         '--calib', '4', '--correct', '2', '--out', os.path.join(d, 'quantiser')],
        ['/usr/bin/python3', os.path.join(REPO, 'tools', 'compile_network.py'), MODEL, '--calib', CALIB,
         '--out', os.path.join(d, 'compiled'), '--picture-input', '--no-fuse', '--name', 'yolox',
         '--limit', '4', '--correct', '2'])
    print(run(['/usr/bin/python3', os.path.join(REPO, 'tools', 'compile', 'same_program.py'),
               os.path.join(d, 'compiled', 'network.net'), os.path.join(d, 'quantiser.net'), PICTURE,
               COFFEE])[0].strip())
