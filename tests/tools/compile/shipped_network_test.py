"""The shipped network through the compiler is the quantiser's: with the same
draws (4 calibration pictures, 2 for bias correction, seed 0) both write the
same 102 convolution tables and build lines, and their descriptions give the
same output tensor on a picture (tools/compile/same_program.py).  The
compiler leaves out the quantiser's clips that clamp nothing, so the check is
on what the descriptions compute, not on their text.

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

try:
    import numpy  # noqa: F401
    import onnx  # noqa: F401
    import PIL  # noqa: F401
except ImportError:
    print('skipped: python3-onnx, numpy or PIL missing')
    sys.exit(77)
if not all(os.path.exists(p) for p in (MODEL, CALIB, PICTURE)):
    print('skipped: no shared data folder at %s' % SHARED)
    sys.exit(77)


def run(cmd):
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode:
        print(' '.join(cmd))
        print(r.stdout + r.stderr)
        sys.exit(1)
    return r.stdout


with tempfile.TemporaryDirectory() as d:
    run(['/usr/bin/python3', os.path.join(REPO, 'tools', 'quantise', 'quantise.py'), '--shared', SHARED,
         '--calib', '4', '--correct', '2', '--out', os.path.join(d, 'quantiser')])
    run(['/usr/bin/python3', os.path.join(REPO, 'tools', 'compile_network.py'), MODEL, '--calib', CALIB,
         '--out', os.path.join(d, 'compiled'), '--picture-input', '--no-fuse', '--name', 'yolox',
         '--limit', '4', '--correct', '2'])
    print(run(['/usr/bin/python3', os.path.join(REPO, 'tools', 'compile', 'same_program.py'),
               os.path.join(d, 'compiled', 'network.net'), os.path.join(d, 'quantiser.net'), PICTURE]).strip())
