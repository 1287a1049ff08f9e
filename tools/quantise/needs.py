"""One-line messages, instead of tracebacks, for what the tools need and
where it comes from: the Debian packages, and the shared data folder
(the float network and the calibration and evaluation pictures), which is
not part of this repository."""

import importlib
import os
import sys

# Debian package of each Python module the tools import.
_PACKAGES = {'numpy': 'python3-numpy', 'onnx': 'python3-onnx', 'PIL': 'python3-pil'}


def modules(tool, *names):
    """Exits with one line when a module is missing."""
    for name in names:
        try:
            importlib.import_module(name)
        except ImportError:
            sys.exit('%s: missing the Python module %s (Debian %s; tools/quantise/setup.sh '
                     'installs it; run with /usr/bin/python3)' % (tool, name, _PACKAGES[name]))


def shared(tool, folder, *paths):
    """Exits with one line when a path under the shared data folder is missing."""
    for path in paths:
        full = os.path.join(folder, path)
        if not os.path.exists(full):
            what = ('the float network' if path.endswith('.onnx') else 'pictures')
            sys.exit('%s: missing %s (%s; it comes with the shared data folder, not with this '
                     'repository: pass --shared DIR)' % (tool, os.path.normpath(full), what))


FLOAT_NETWORK = 'models/yolox_nano_lite_relu.onnx'


def model(tool, folder, path):
    """The float network's file: `path` (the tool's --model FILE), else the
    one under the shared data folder.  Exits with one line when it is
    missing."""
    if path is None:
        shared(tool, folder, FLOAT_NETWORK)
        return os.path.join(folder, FLOAT_NETWORK)
    if not os.path.isfile(path):
        sys.exit('%s: no float network at %s (--model FILE names an ONNX file)' % (tool, path))
    return path
