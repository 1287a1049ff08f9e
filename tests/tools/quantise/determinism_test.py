"""The quantiser gives the same network for the same seed, whatever the
process.  Its map statistics from two calibration pictures, computed under
two PYTHONHASHSEED values, must agree to the last bit (map scales are powers
of two, so a difference in the samples need not show in the tables), and
another seed must draw differently.  Run twice end to end, under different
hash seeds and worker counts, it must write the same description and tables
byte for byte.  The streaming percentile behind the statistics must equal
numpy's over the whole sample.

  /usr/bin/python3 tests/tools/quantise/determinism_test.py SOURCE_DIR SHARED_DIR

Exits 77 (skipped) when the float network, the pictures, python3-numpy or
python3-onnx are missing.
"""

import os
import subprocess
import sys
import tempfile

SKIP = 77

try:
    import numpy as np
except ImportError:
    print('skipped: python3-numpy is not installed')
    sys.exit(SKIP)


def quantise(source, shared, out, hash_seed, jobs, seed):
    env = dict(os.environ, PYTHONHASHSEED=str(hash_seed))
    subprocess.run([sys.executable, os.path.join(source, 'tools/quantise/quantise.py'),
                    '--shared', shared, '--calib', '2', '--correct', '1', '--seed', str(seed),
                    '--jobs', str(jobs), '--out', out],
                   env=env, check=True, stdout=subprocess.DEVNULL)
    with open(out + '.net', 'rb') as f, open(out + '.tables', 'rb') as g:
        return f.read(), g.read()


STATS = """
import sys
sys.path.insert(0, sys.argv[1] + '/tools/quantise')
import quantise
quantise.load(sys.argv[2])
stats = quantise.calibrate([(int(sys.argv[3]), [0, 1])], None, 1)[0]
for name in sorted(stats):
    print(name, float(stats[name]).hex())
"""


def statistics(source, shared, hash_seed, seed):
    env = dict(os.environ, PYTHONHASHSEED=str(hash_seed))
    return subprocess.run([sys.executable, '-c', STATS, source, shared, str(seed)], env=env,
                          check=True, capture_output=True, text=True).stdout


def check_percentile(sampling):
    """Equal-sized samples added and merged in any order give numpy's figure."""
    rng = np.random.default_rng(7)
    samples = [rng.standard_exponential(500).astype(np.float32) for _ in range(6)]
    expected = float(np.percentile(np.concatenate(samples).astype(np.float64), sampling.PERCENTILE))
    forward = sampling.Percentile(6)
    for s in samples:
        forward.add(s)
    halves = [sampling.Percentile(6), sampling.Percentile(6)]
    for i, s in enumerate(reversed(samples)):
        halves[i % 2].add(s)
    halves[1].merge(halves[0])
    for name, acc in (('in order', forward), ('merged', halves[1])):
        if abs(acc.value() - expected) > 1e-6 * expected:
            return 'percentile %s: %r, numpy %r' % (name, acc.value(), expected)
    return None


def main():
    source, shared = sys.argv[1], sys.argv[2]
    sys.path.insert(0, os.path.join(source, 'tools/quantise'))
    import sampling
    failure = check_percentile(sampling)
    if failure:
        print('FAIL:', failure)
        return 1
    try:
        import onnx  # noqa: F401
    except ImportError:
        print('skipped: python3-onnx is not installed')
        return SKIP
    if not (os.path.isfile(os.path.join(shared, 'models/yolox_nano_lite_relu.onnx'))
            and os.path.isdir(os.path.join(shared, 'pictures/calib'))):
        print('skipped: no float network and calibration pictures in %s' % shared)
        return SKIP
    stats = statistics(source, shared, 1, 3)
    if not stats or stats != statistics(source, shared, 2, 3):
        print('FAIL: the map statistics of seed 3 differ between hash seeds 1 and 2')
        return 1
    if stats == statistics(source, shared, 1, 4):
        print('FAIL: seeds 3 and 4 gave the same map statistics: the seed is not used')
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        first = quantise(source, shared, os.path.join(tmp, 'a'), 1, 1, 3)
        again = quantise(source, shared, os.path.join(tmp, 'b'), 2, 2, 3)
    for what, i in (('description', 0), ('tables', 1)):
        if first[i] != again[i]:
            print('FAIL: the %s differs between two runs with seed 3' % what)
            return 1
    print('same network byte for byte under two hash seeds; another seed draws differently')
    return 0


if __name__ == '__main__':
    sys.exit(main())
